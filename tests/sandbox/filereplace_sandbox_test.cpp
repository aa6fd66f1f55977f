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
#include <sys/wait.h>
#include <grp.h>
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

ino_t Inode(const std::string &path)
{
    struct stat st{};
    return stat(path.c_str(), &st) == 0 ? st.st_ino : 0;
}

// What a write did to the file that was there.
enum class Outcome { Replaced, InPlace, Cut };

// A replacement needs room for a second copy beside the old file. Without
// it the file is cut and written in place, as it always was: a rewrite that
// fits once still succeeds (a 40,000-byte file on 64 KiB with 24 KiB free);
// one that fits nowhere fails with the file cut, and nothing is left behind.
TEST_F(FileReplace, FullFileSystem)
{
    struct Case {
        const char *name;
        size_t oldSize, newSize;
        bool fill;
        int result;
        Outcome outcome;
    };
    const Case cases[] = {
        {"room for two copies", 8192, 16384, false, 0, Outcome::Replaced},
        {"room for one copy", 40000, 40000, false, 0, Outcome::InPlace},
        {"room for none", 8192, 16384, true, -1, Outcome::Cut},
    };
    const std::string path = std::string(kSmall) + "/settings.bin";
    for (const Case &c : cases) {
        for (const Named &w : Writers()) {
            SCOPED_TRACE(std::string(c.name) + ", " + w.name);
            unlink("/mnt/small/filler");
            const std::string old(c.oldSize, 'o');
            sbx::PutFile(path, old, 0640);
            if (c.fill) {
                Fill();
            }
            const ino_t before = Inode(path);
            EXPECT_EQ(c.result, w.write(path, std::string(c.newSize, 'n')));
            const std::string now = sbx::ReadFile(path);
            EXPECT_EQ(c.outcome == Outcome::Replaced, Inode(path) != before);
            EXPECT_EQ(c.outcome == Outcome::Cut ? now.size() < c.newSize : now.size() == c.newSize, true)
                << now.size();
            EXPECT_TRUE(old != now) << "the old content is gone";
            EXPECT_EQ(static_cast<mode_t>(S_IFREG | 0640), Mode(path));
            std::vector<std::string> names{"settings.bin"};
            if (c.fill) {
                names.insert(names.begin(), "filler");
            }
            EXPECT_EQ(names, Names(kSmall)) << "nothing left behind";
        }
    }
}

// The caller needs the right to write the file itself, as a shell's ">"
// does: as nobody, in a directory open to all, another user's file it may
// not write and its own read-only file are refused and kept. Another user's
// file it may write is written in place and keeps its owner; its own file
// is replaced, owner and mode kept.
TEST_F(FileReplace, CallerNeedsTheRightToWriteTheFile)
{
    if (geteuid() != 0) {
        GTEST_SKIP() << "needs root to act as another user";
    }
    constexpr uid_t kNobody = 65534;
    struct Case {
        uid_t owner;
        mode_t mode;
        int result;
        Outcome outcome;
    };
    const Case cases[] = {
        {0, 0644, -1, Outcome::InPlace},
        {kNobody, 0444, -1, Outcome::InPlace},
        {0, 0666, 0, Outcome::InPlace},
        {kNobody, 0640, 0, Outcome::Replaced},
    };
    ASSERT_EQ(0, chmod(kSmall, 0777));
    const std::string path = std::string(kSmall) + "/shared";
    const std::string old = "the old content", fresh(32, 'n');
    for (const Case &c : cases) {
        for (const Named &w : Writers()) {
            SCOPED_TRACE(std::string(w.name) + " on a file of uid " + std::to_string(c.owner) + ", mode 0" +
                         std::to_string(c.mode >> 6) + std::to_string((c.mode >> 3) & 7) +
                         std::to_string(c.mode & 7));
            sbx::PutFile(path, old, c.mode);
            ASSERT_EQ(0, chown(path.c_str(), c.owner, c.owner));
            const ino_t before = Inode(path);
            const pid_t child = fork();
            ASSERT_GE(child, 0);
            if (child == 0) {
                const bool nobody = setgroups(0, nullptr) == 0 && setgid(kNobody) == 0 && setuid(kNobody) == 0;
                _exit(nobody ? (w.write(path, fresh) == 0 ? 0 : 1) : 2);
            }
            int status = -1;
            ASSERT_EQ(child, waitpid(child, &status, 0));
            ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) != 2) << status;
            EXPECT_EQ(c.result == 0 ? 0 : 1, WEXITSTATUS(status));
            const std::string now = sbx::ReadFile(path);
            EXPECT_EQ(c.result == 0 ? fresh.size() : old.size(), now.size());
            EXPECT_EQ(c.result == 0, now != old);
            EXPECT_EQ(c.outcome == Outcome::Replaced, Inode(path) != before);
            struct stat st{};
            ASSERT_EQ(0, stat(path.c_str(), &st));
            EXPECT_EQ(c.owner, st.st_uid);
            EXPECT_EQ(c.owner, st.st_gid);
            EXPECT_EQ(S_IFREG | c.mode, st.st_mode);
            EXPECT_EQ((std::vector<std::string>{"shared"}), Names(kSmall));
            unlink(path.c_str());
        }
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
