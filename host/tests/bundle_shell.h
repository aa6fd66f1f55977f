// SPDX-License-Identifier: LicenseRef-vou-board
// What the bundle installer's tests share: the two ways the unit's scripts
// are run (the machine's sh and tools, or BusyBox's sh with its applets
// alone, as on the unit), and small helpers for scratch files and commands.
#pragma once

#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <ostream>
#include <string>

#include <gtest/gtest.h>

namespace bundletest {

// Writes `text` to `path`, making its folders, with `mode`.
inline void Write(const std::string &path, const std::string &text,
                  std::filesystem::perms mode = std::filesystem::perms(0644))
{
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
    std::filesystem::permissions(path, mode);
}

// The exit status of `command`, or 128 + the signal that ended it.
inline int Shell(const std::string &command)
{
    const int status = std::system(command.c_str());
    if (WIFSIGNALED(status)) {
        return 128 + WTERMSIG(status);
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// How the unit's tools are found: the machine's own, or BusyBox's applets.
struct Tools {
    const char *label;
    bool busybox;
};
inline void PrintTo(const Tools &t, std::ostream *os)
{
    *os << t.label;
}
inline auto BothTools()
{
    return ::testing::Values(Tools{"coreutils", false}, Tools{"busybox", true});
}

// Links every BusyBox applet into `dir` (made here). False when this
// machine has no /bin/busybox: the caller skips.
inline bool InstallBusyBox(const std::string &dir)
{
    if (access("/bin/busybox", X_OK) != 0) {
        return false;
    }
    std::filesystem::create_directories(dir);
    EXPECT_EQ(0, Shell("/bin/busybox --install -s " + dir));
    return true;
}

}  // namespace bundletest
