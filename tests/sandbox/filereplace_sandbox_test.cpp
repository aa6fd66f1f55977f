// Whole-file writes (WriteFile, WriteFile_No_Sync, AesEncryptToFile) where
// they can fail half-way: on a small full tmpfs mounted inside the sandbox,
// and on targets that are not plain files (a pty, a pipe, a kernel
// attribute). The calls are made by this (sandboxed) test process itself.
#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <functional>
#include <string>
#include <vector>

#include "crypto.h"
#include "fileutil.h"
#include "sandbox.h"

namespace {

constexpr const char *kSmall = "/mnt/small";

using Writer = std::function<int(const std::string &, const std::string &)>;

struct Named {
    const char *name;
    Writer write;
};

const uint8_t kKey[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};

const uint8_t *Data(const std::string &s)
{
    return reinterpret_cast<const uint8_t *>(s.data());
}

std::vector<Named> Writers()
{
    return {
        {"WriteFile", [](const std::string &p, const std::string &d) {
             return WriteFile(p.c_str(), Data(d), static_cast<uint32_t>(d.size()));
         }},
        {"WriteFile_No_Sync", [](const std::string &p, const std::string &d) {
             return WriteFile_No_Sync(p.c_str(), Data(d), static_cast<uint32_t>(d.size()));
         }},
        {"AesEncryptToFile", [](const std::string &p, const std::string &d) {
             return AesEncryptToFile(Data(d), static_cast<uint32_t>(d.size()), p.c_str());
         }},
    };
}

std::vector<std::string> Names(const std::string &dir)
{
    std::vector<std::string> names;
    DIR *d = opendir(dir.c_str());
    for (struct dirent *e; d != nullptr && (e = readdir(d)) != nullptr;) {
        if (std::string(e->d_name) != "." && std::string(e->d_name) != "..") {
            names.push_back(e->d_name);
        }
    }
    if (d != nullptr) {
        closedir(d);
    }
    std::sort(names.begin(), names.end());
    return names;
}

mode_t Mode(const std::string &path)
{
    struct stat st{};
    return stat(path.c_str(), &st) == 0 ? st.st_mode : 0;
}

class FileReplace : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_EQ(0, Crypto_SetAesUserKey(kKey));
        ASSERT_EQ(0, mkdir(kSmall, 0755));
        // Sixteen pages: the sandbox's own /mnt tmpfs, never the machine's.
        ASSERT_EQ(0, mount("small", kSmall, "tmpfs", MS_NOSUID | MS_NODEV, "size=64k,mode=0755")) << errno;
    }
    void TearDown() override
    {
        umount2(kSmall, MNT_DETACH);
        rmdir(kSmall);
        Crypto_ClearKeys();
    }
    // Fills what is left of the small file system.
    static void Fill()
    {
        const int fd = open("/mnt/small/filler", O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        ASSERT_GE(fd, 0);
        const std::string page(4096, 'f');
        while (write(fd, page.data(), page.size()) > 0) {
        }
        const std::string byte("f");
        while (write(fd, byte.data(), 1) > 0) {
        }
        close(fd);
    }
};

// A write that does not fit leaves the old content, its mode and nothing
// else behind; a write that fits replaces it.
TEST_F(FileReplace, FullFileSystemKeepsTheOldContent)
{
    const std::string path = std::string(kSmall) + "/settings.bin";
    const std::string old(8192, 'o');
    for (const Named &w : Writers()) {
        SCOPED_TRACE(w.name);
        unlink("/mnt/small/filler");
        sbx::PutFile(path, old, 0640);
        Fill();
        struct statvfs before{};
        ASSERT_EQ(0, statvfs(kSmall, &before));

        EXPECT_EQ(-1, w.write(path, std::string(16384, 'n')));
        EXPECT_EQ(old, sbx::ReadFile(path));
        EXPECT_EQ(static_cast<mode_t>(S_IFREG | 0640), Mode(path));
        EXPECT_EQ((std::vector<std::string>{"filler", "settings.bin"}), Names(kSmall));
        struct statvfs after{};
        ASSERT_EQ(0, statvfs(kSmall, &after));
        EXPECT_EQ(before.f_bfree, after.f_bfree) << "nothing left behind";

        // With room again the file is replaced, mode kept.
        unlink("/mnt/small/filler");
        const std::string fresh(16384, 'n');
        EXPECT_EQ(0, w.write(path, fresh));
        EXPECT_EQ(fresh.size(), sbx::ReadFile(path).size());
        EXPECT_EQ(static_cast<mode_t>(S_IFREG | 0640), Mode(path));
        EXPECT_EQ((std::vector<std::string>{"settings.bin"}), Names(kSmall));
    }
}

// A new file gets the mode fopen gives it; a link stays a link and its
// target gets the content.
TEST_F(FileReplace, NewFilesAndLinks)
{
    const mode_t saved = umask(022);
    const std::string target = std::string(kSmall) + "/target";
    const std::string link = std::string(kSmall) + "/link";
    for (const Named &w : Writers()) {
        SCOPED_TRACE(w.name);
        unlink(target.c_str());
        unlink(link.c_str());
        EXPECT_EQ(0, w.write(target, "0123456789abcdef"));
        EXPECT_EQ(static_cast<mode_t>(S_IFREG | 0644), Mode(target));
        ASSERT_EQ(0, symlink("target", link.c_str()));
        EXPECT_EQ(0, w.write(link, std::string(32, 'x')));
        struct stat st{};
        ASSERT_EQ(0, lstat(link.c_str(), &st));
        EXPECT_TRUE(S_ISLNK(st.st_mode));
        EXPECT_EQ(32u, sbx::ReadFile(target).size());
        EXPECT_EQ((std::vector<std::string>{"link", "target"}), Names(kSmall));
    }
    umask(saved);
}

// Device nodes and pipes are written in place, as before: the bytes reach
// whoever is behind the node, and the node stays what it was.
TEST_F(FileReplace, NonRegularTargetsAreWrittenInPlace)
{
    sbx::Pty pty = sbx::BindPty("/dev/ttyTEST");
    EXPECT_EQ(0, WriteFile_No_Sync("/dev/ttyTEST", Data("to the pty"), 10));
    EXPECT_TRUE(S_ISCHR(Mode("/dev/ttyTEST")));
    char buf[64] = "";
    ssize_t n = -1;
    for (int i = 0; i < 200 && n <= 0; ++i) {
        n = read(pty.master, buf, sizeof buf);
        usleep(10000);
    }
    EXPECT_EQ("to the pty", std::string(buf, n > 0 ? static_cast<size_t>(n) : 0));
    sbx::ClosePty(pty);
    sbx::UndoBinds();
    unlink("/dev/ttyTEST");

    const std::string fifo = std::string(kSmall) + "/fifo";
    ASSERT_EQ(0, mkfifo(fifo.c_str(), 0600));
    // The reading end first (without waiting for a writer), so the write's
    // open finds a reader and nothing here can block.
    const int reader = open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(reader, 0);
    EXPECT_EQ(0, WriteFile(fifo.c_str(), Data("through the pipe"), 16));
    n = read(reader, buf, sizeof buf);
    close(reader);
    EXPECT_EQ("through the pipe", std::string(buf, n > 0 ? static_cast<size_t>(n) : 0));
    EXPECT_TRUE(S_ISFIFO(Mode(fifo)));
}

// A kernel attribute looks like a regular file but is written in place: our
// own thread's name, in /proc.
TEST_F(FileReplace, KernelAttributesAreWrittenInPlace)
{
    char saved[32] = "";
    ASSERT_EQ(0, prctl(PR_GET_NAME, saved));
    const std::string comm = "/proc/self/task/" + std::to_string(gettid()) + "/comm";
    EXPECT_EQ(0, WriteFile_No_Sync(comm.c_str(), Data("replaced"), 8));
    char now[32] = "";
    ASSERT_EQ(0, prctl(PR_GET_NAME, now));
    EXPECT_STREQ("replaced", now);
    prctl(PR_SET_NAME, saved);
}

}  // namespace
