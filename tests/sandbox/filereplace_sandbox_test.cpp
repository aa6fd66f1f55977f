// Whole-file writes (WriteFile, WriteFile_No_Sync, AesEncryptToFile) where
// they can fail half-way: on a small full tmpfs mounted inside the sandbox,
// and on targets that are not plain files (a pty, a pipe, a kernel
// attribute). The calls are made by this (sandboxed) test process itself.
#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <sys/mount.h>
#include <sys/inotify.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <grp.h>
#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "crypto.h"
#include "fileutil.h"
#include "sandbox.h"

namespace {

constexpr const char *kSmall = "/mnt/small";
constexpr uid_t kNobody = 65534;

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
        sbx::UndoBinds();
        umount2(kSmall, MNT_DETACH);
        rmdir(kSmall);
        Crypto_ClearKeys();
    }
    // Fills what is left of the small file system but `spare` pages.
    static void Fill(off_t spare)
    {
        const int fd = open("/mnt/small/filler", O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        ASSERT_GE(fd, 0);
        const std::string page(4096, 'f');
        while (write(fd, page.data(), page.size()) > 0) {
        }
        const std::string byte("f");
        while (write(fd, byte.data(), 1) > 0) {
        }
        struct stat st{};
        ASSERT_EQ(0, fstat(fd, &st));
        ASSERT_EQ(0, ftruncate(fd, st.st_size - spare * 4096));
        close(fd);
    }
};

ino_t Inode(const std::string &path)
{
    struct stat st{};
    return stat(path.c_str(), &st) == 0 ? st.st_ino : 0;
}

// What a write did to the file that was there.
enum class Outcome { Replaced, InPlace, Kept };

// A replacement needs room for a second copy beside the old file. Without
// it the file is written in place, growing first: a rewrite that fits once
// still succeeds (a 40,000-byte file on 64 KiB with 24 KiB free; a file
// that grows by the one page left); one that cannot grow the file fails
// with its old bytes whole, whether no page or only a part of the growth was
// left. Nothing is left behind.
TEST_F(FileReplace, FullFileSystem)
{
    constexpr off_t kNoFill = -1;
    struct Case {
        const char *name;
        size_t oldSize, newSize;
        off_t sparePages;
        int result;
        Outcome outcome;
    };
    const Case cases[] = {
        {"room for two copies", 8192, 16384, kNoFill, 0, Outcome::Replaced},
        {"room for one copy", 40000, 40000, kNoFill, 0, Outcome::InPlace},
        {"full, shrinking", 16384, 8192, 0, 0, Outcome::InPlace},
        {"room for the growth, not for a copy", 4096, 8192, 1, 0, Outcome::InPlace},
        {"full, growing by a page", 4096, 8192, 0, -1, Outcome::Kept},
        {"full, growing by two pages", 8192, 16384, 0, -1, Outcome::Kept},
        {"room for half the growth", 4096, 12288, 1, -1, Outcome::Kept},
    };
    const std::string path = std::string(kSmall) + "/settings.bin";
    for (const Case &c : cases) {
        for (const Named &w : Writers()) {
            SCOPED_TRACE(std::string(c.name) + ", " + w.name);
            unlink("/mnt/small/filler");
            unlink(path.c_str());
            const std::string old(c.oldSize, 'o');
            sbx::PutFile(path, old, 0640);
            if (c.sparePages != kNoFill) {
                Fill(c.sparePages);
            }
            const ino_t before = Inode(path);
            const std::string fresh(c.newSize, 'n');
            EXPECT_EQ(c.result, w.write(path, fresh));
            const std::string now = sbx::ReadFile(path);
            EXPECT_EQ(c.outcome == Outcome::Replaced, Inode(path) != before);
            if (c.outcome == Outcome::Kept) {
                EXPECT_EQ(old.size(), now.size());
                EXPECT_TRUE(old == now) << "the old content is lost";
            } else {
                EXPECT_EQ(fresh.size(), now.size());
                EXPECT_TRUE(old.substr(0, now.size()) != now) << "the old content is still there";
            }
            EXPECT_EQ(static_cast<mode_t>(S_IFREG | 0640), Mode(path));
            std::vector<std::string> names{"settings.bin"};
            if (c.sparePages != kNoFill) {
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

struct Owned {
    uid_t uid;
    mode_t mode;
};

// Owner and mode of a path itself (a link is not followed).
Owned OwnerAndMode(const std::string &path)
{
    struct stat st{};
    return lstat(path.c_str(), &st) == 0 ? Owned{st.st_uid, st.st_mode} : Owned{static_cast<uid_t>(-1), 0};
}

// Runs `flip` as nobody in a loop of its own process until it is killed.
pid_t FlipAsNobody(const std::function<void()> &flip)
{
    const pid_t child = fork();
    if (child == 0) {
        if (setgroups(0, nullptr) != 0 || setgid(kNobody) != 0 || setuid(kNobody) != 0) {
            _exit(2);
        }
        for (;;) {
            flip();
        }
    }
    return child;
}

// A link that now names one place, now another: made beside it, renamed
// over it.
void PointAt(const std::string &link, const char *target)
{
    const std::string next = link + ".next";
    unlink(next.c_str());
    if (symlink(target, next.c_str()) == 0) {
        rename(next.c_str(), link.c_str());
    }
}

// What is wrong after one of root's writes in the flipped folders, or "":
// it failed, it landed in both candidate files or in none, a file of root's
// or nobody's changed owner or mode, a name came into or went out of root's
// folder.
std::string Breach(int result, const std::string &data, const std::string &mineFile, const std::string &rootFile,
                   int &landedMine, int &landedRoots)
{
    const bool mine = sbx::ReadFile(mineFile) == data, roots = sbx::ReadFile(rootFile) == data;
    landedMine += mine;
    landedRoots += roots;
    if (result != 0) {
        return "the write failed";
    }
    if (mine == roots) {
        return mine ? "written to both files" : "written to neither file";
    }
    const struct {
        std::string path;
        uid_t uid;
        mode_t mode;
    } files[] = {
        {"/mnt/small/root/file", 0, 0600},
        {"/mnt/small/root/fresh", 0, 0600},
        {"/mnt/small/pub/own/file", kNobody, 0666},
    };
    for (const auto &f : files) {
        const Owned o = OwnerAndMode(f.path);
        if (o.uid != f.uid || o.mode != (S_IFREG | f.mode)) {
            char seen[64];
            std::snprintf(seen, sizeof seen, "uid %u, mode 0%o", static_cast<unsigned>(o.uid),
                          static_cast<unsigned>(o.mode & 07777));
            return f.path + " is now " + seen;
        }
    }
    if (Names("/mnt/small/root") != std::vector<std::string>{"file", "fresh"}) {
        return "names came into or went out of root's folder";
    }
    return "";
}

// Root writes through a path that runs through a link of another user's
// (nobody's) folder, while that user flips the link between a file or
// folder of its own and root's. Each write lands in exactly one file, the
// one it opened; no file changes owner or mode, and no name comes into or
// goes out of root's folder. Each case runs kRounds writes; the checks of
// owner, mode and names come after every one. A writer that replaced the
// file it found by name again, after opening it, was caught here within
// 1,526 rounds at most in 30 runs of each case (about 200 on average).
TEST_F(FileReplace, LinksFlippedByAnotherUserLeadNowhereElse)
{
    if (geteuid() != 0) {
        GTEST_SKIP() << "needs root to act as another user";
    }
    constexpr int kRounds = 4000;
    const std::string rootDir = std::string(kSmall) + "/root", pub = std::string(kSmall) + "/pub";
    const std::string own = pub + "/own";
    struct Case {
        const char *name;
        std::string path, link;      // what root writes; the link nobody flips
        const char *mine, *roots;    // the link's two targets
        std::string mineFile, rootFile;  // where a write may land
    };
    const Case cases[] = {
        {"a link to the file", pub + "/link", pub + "/link", "own/file", "/mnt/small/root/file", own + "/file",
         rootDir + "/file"},
        {"a link to the folder", pub + "/dir/file", pub + "/dir", "own", "/mnt/small/root", own + "/file",
         rootDir + "/file"},
        {"a link to the folder, a new file", pub + "/dir/fresh", pub + "/dir", "own", "/mnt/small/root",
         own + "/fresh", rootDir + "/fresh"},
    };
    const mode_t savedMask = umask(022);
    ASSERT_EQ(0, mkdir(rootDir.c_str(), 0755));
    ASSERT_EQ(0, mkdir(pub.c_str(), 0755));
    ASSERT_EQ(0, mkdir(own.c_str(), 0755));
    ASSERT_EQ(0, chown(pub.c_str(), kNobody, kNobody));
    ASSERT_EQ(0, chown(own.c_str(), kNobody, kNobody));
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        for (const std::string &f : {rootDir + "/file", rootDir + "/fresh", own + "/file", own + "/fresh"}) {
            unlink(f.c_str());  // fresh, whatever an earlier case did to them
        }
        sbx::PutFile(rootDir + "/file", "root's own", 0600);
        sbx::PutFile(rootDir + "/fresh", "root's own", 0600);
        sbx::PutFile(own + "/file", "nobody's own", 0666);
        ASSERT_EQ(0, chown((own + "/file").c_str(), kNobody, kNobody));
        PointAt(c.link, c.roots);
        const pid_t flipper = FlipAsNobody([&c] {
            PointAt(c.link, c.mine);
            PointAt(c.link, c.roots);
        });
        ASSERT_GT(flipper, 0);
        int landedMine = 0, landedRoots = 0, round = 0;
        for (std::string fault; round < kRounds && fault.empty(); ++round) {
            const std::string data = "round " + std::to_string(round);
            fault = Breach(WriteFile_No_Sync(c.path.c_str(), Data(data), static_cast<uint32_t>(data.size())), data,
                           c.mineFile, c.rootFile, landedMine, landedRoots);
            EXPECT_EQ("", fault) << "round " << round;
            unlink((own + "/fresh").c_str());  // a new file again next time
        }
        kill(flipper, SIGKILL);
        int status = 0;
        waitpid(flipper, &status, 0);
        EXPECT_TRUE(WIFSIGNALED(status)) << "the flipper ended by itself: " << status;
        std::printf("%s: %d rounds, %d written to nobody's file, %d to root's\n", c.name, round, landedMine,
                    landedRoots);
        EXPECT_GT(landedMine, 0) << "the link never led to nobody's file";
        EXPECT_GT(landedRoots, 0) << "the link never led to root's file";
        unlink(c.link.c_str());
    }
    umask(savedMask);
}

// Runs `act` in a child of uid and gid 65534; its exit status, 255 when the
// child could not become that user.
pid_t StartAsNobody(const std::function<int()> &act)
{
    const pid_t child = fork();
    if (child == 0) {
        if (setgroups(0, nullptr) != 0 || setgid(kNobody) != 0 || setuid(kNobody) != 0) {
            _exit(255);
        }
        _exit(act());
    }
    return child;
}

int WaitFor(pid_t child)
{
    int status = -1;
    if (child <= 0 || waitpid(child, &status, 0) != child || !WIFEXITED(status)) {
        return -1;
    }
    return WEXITSTATUS(status);
}

// A folder every user may write, sticky, as /tmp on the unit.
constexpr const char *kShared = "/mnt/small/tmp";

// What a watcher of another user's got: names it saw appear, and how many
// of them it could open.
struct Watched {
    int seen = 0, opened = 0;
};

// The first processor this process may run on, alone.
cpu_set_t OneCpu()
{
    cpu_set_t all, one;
    CPU_ZERO(&all);
    CPU_ZERO(&one);
    sched_getaffinity(0, sizeof all, &all);
    for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
        if (CPU_ISSET(cpu, &all)) {
            CPU_SET(cpu, &one);
            break;
        }
    }
    return one;
}

// Another user watches the shared folder and opens every name that appears
// in it (created or renamed there), while root rewrites its own 0600 file
// there 2,000 times: it never gets a descriptor, neither of a new file
// beside the target (whose content it would read once written) nor of the
// file. Root's "done" ends the watch, after every earlier event. Where the
// machine allows it, the watcher shares root's one processor at a real-time
// priority, so that each new name wakes it before root's next step: a new
// file made open to others, even for a moment, is then opened nearly every
// time (2,000 of 2,000 with the mode set after the create), where otherwise
// only a few of them are.
TEST_F(FileReplace, AnotherUserNeverOpensTheNewFile)
{
    if (geteuid() != 0) {
        GTEST_SKIP() << "needs root to act as another user";
    }
    constexpr int kWrites = 2000;
    const mode_t savedMask = umask(022);
    ASSERT_EQ(0, mkdir(kShared, 01777));
    ASSERT_EQ(0, chmod(kShared, 01777));
    const std::string target = std::string(kShared) + "/secret";
    sbx::PutFile(target, "root's old secret", 0600);
    int ready[2], report[2];
    ASSERT_EQ(0, pipe(ready));
    ASSERT_EQ(0, pipe(report));
    const cpu_set_t one = OneCpu();
    cpu_set_t saved;
    ASSERT_EQ(0, sched_getaffinity(0, sizeof saved, &saved));
    // The watcher takes the processor and the priority from its start.
    ASSERT_EQ(0, sched_setaffinity(0, sizeof one, &one));
    const struct sched_param realTime{1}, normal{0};
    const bool sharp = sched_setscheduler(0, SCHED_FIFO, &realTime) == 0;
    const pid_t watcher = StartAsNobody([&] {
        const int in = inotify_init();
        if (in < 0 || inotify_add_watch(in, kShared, IN_CREATE | IN_MOVED_TO) < 0 || write(ready[1], "r", 1) != 1) {
            return 1;
        }
        Watched w;
        alignas(struct inotify_event) char buf[4096];
        for (bool done = false; !done;) {
            const ssize_t n = read(in, buf, sizeof buf);
            if (n <= 0) {
                return 1;
            }
            for (ssize_t at = 0; at < n;) {
                const auto *e = reinterpret_cast<const struct inotify_event *>(buf + at);
                at += static_cast<ssize_t>(sizeof *e + e->len);
                const std::string name = e->len > 0 ? e->name : "";
                if (name == "done") {
                    done = true;
                    break;
                }
                ++w.seen;
                const int fd = open((std::string(kShared) + "/" + name).c_str(), O_RDONLY | O_NONBLOCK);
                if (fd >= 0) {
                    ++w.opened;
                    close(fd);
                }
            }
        }
        return write(report[1], &w, sizeof w) == sizeof w ? 0 : 1;
    });
    if (sharp) {
        sched_setscheduler(0, SCHED_OTHER, &normal);
    }
    ASSERT_GT(watcher, 0);
    close(ready[1]);
    close(report[1]);
    char r = 0;
    ASSERT_EQ(1, read(ready[0], &r, 1)) << "the watcher did not start";
    int failed = 0;
    for (int i = 0; i < kWrites; ++i) {
        const std::string data = "root's secret " + std::to_string(i);
        failed += WriteFile_No_Sync(target.c_str(), Data(data), static_cast<uint32_t>(data.size())) != 0;
    }
    sbx::PutFile(std::string(kShared) + "/done", "", 0644);
    sched_setaffinity(0, sizeof saved, &saved);
    Watched w;
    EXPECT_EQ(static_cast<ssize_t>(sizeof w), read(report[0], &w, sizeof w));
    EXPECT_EQ(0, WaitFor(watcher));
    close(ready[0]);
    close(report[0]);
    umask(savedMask);
    std::printf("the watcher (%s) saw %d names appear and opened %d\n",
                sharp ? "real-time, on root's processor" : "on root's processor", w.seen, w.opened);
    EXPECT_EQ(0, failed);
    EXPECT_EQ(2 * kWrites, w.seen) << "each write: a new file, renamed over the target";
    EXPECT_EQ(0, w.opened) << "another user opened root's new content";
    EXPECT_EQ(static_cast<mode_t>(S_IFREG | 0600), Mode(target));
}

// A new file beside the target ends with the target's mode, or fopen's for
// a new target, whatever mode it was made with.
TEST_F(FileReplace, NewFileBesideEndsWithTheFinalMode)
{
    const mode_t savedMask = umask(027);
    const std::string path = std::string(kSmall) + "/file";
    for (const mode_t mode : {0400, 0640, 0664, 0666, 0755}) {
        sbx::PutFile(path, "old", 0600);
        ASSERT_EQ(0, chmod(path.c_str(), mode));
        EXPECT_EQ(0, WriteFile_No_Sync(path.c_str(), Data("new"), 3));
        EXPECT_EQ(S_IFREG | mode, Mode(path)) << std::oct << mode;
        unlink(path.c_str());
    }
    EXPECT_EQ(0, WriteFile_No_Sync(path.c_str(), Data("new"), 3));
    EXPECT_EQ(static_cast<mode_t>(S_IFREG | 0640), Mode(path)) << "a new file, umask 027";
    umask(savedMask);
}

// Names another user took beside the target in the shared folder, dangling
// symbolic links, make no write fail: the 100 names a writer that counted
// from its pid would have tried next, 1,000 random names of the form the
// new files take, and, with /dev/urandom answering only zero bytes, the one
// name the writer then tries every time (the write then goes in place,
// through the target's own descriptor). The links are never followed.
TEST_F(FileReplace, NamesTakenByAnotherUserBlockNoWrite)
{
    if (geteuid() != 0) {
        GTEST_SKIP() << "needs root to act as another user";
    }
    enum class Plant { kPidCount, kRandom, kZeroRandom };
    struct Case {
        const char *name;
        Plant plant;
        Outcome outcome;
    };
    const Case cases[] = {
        {"100 links at the names counted from the pid", Plant::kPidCount, Outcome::Replaced},
        {"1,000 links at random names", Plant::kRandom, Outcome::Replaced},
        {"every name tried taken", Plant::kZeroRandom, Outcome::InPlace},
    };
    ASSERT_EQ(0, mkdir(kShared, 01777));
    ASSERT_EQ(0, chmod(kShared, 01777));
    const std::string target = std::string(kShared) + "/settings";
    const std::string prefix = std::string(kShared) + "/.settings.wf-";
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        sbx::PutFile(target, "the old settings", 0644);
        const ino_t before = Inode(target);
        // The writer is a child: the names counted from its pid start at the
        // count its first write in the same folder shows.
        int go[2], result[2];
        ASSERT_EQ(0, pipe(go));
        ASSERT_EQ(0, pipe(result));
        const pid_t writer = fork();
        ASSERT_GE(writer, 0);
        if (writer == 0) {
            const int in = inotify_init();
            inotify_add_watch(in, kShared, IN_CREATE);
            WriteFile_No_Sync((std::string(kShared) + "/probe").c_str(), Data("p"), 1);
            alignas(struct inotify_event) char buf[4096];
            const ssize_t n = read(in, buf, sizeof buf);
            const auto *e = reinterpret_cast<const struct inotify_event *>(buf);
            const std::string self = ".probe.wf-" + std::to_string(getpid()) + "-";
            const std::string first = n > 0 && e->len > 0 ? e->name : "";
            const long next = first.rfind(self, 0) == 0 ? std::atol(first.c_str() + self.size()) + 1 : 0;
            char r = 0;
            if (write(result[1], &next, sizeof next) != sizeof next || read(go[0], &r, 1) != 1) {
                _exit(2);
            }
            _exit(WriteFile_No_Sync(target.c_str(), Data("the new settings"), 16) == 0 ? 0 : 1);
        }
        long next = -1;
        ASSERT_EQ(static_cast<ssize_t>(sizeof next), read(result[0], &next, sizeof next));
        const pid_t planter = StartAsNobody([&] {
            int made = 0;
            if (c.plant == Plant::kPidCount) {
                for (long n = next; n < next + 100; ++n) {
                    made += symlink("/nowhere", (prefix + std::to_string(writer) + "-" + std::to_string(n)).c_str()) == 0;
                }
                return made == 100 ? 0 : 1;
            }
            if (c.plant == Plant::kZeroRandom) {
                return symlink("/nowhere", (prefix + "aaaaaaaaaaaa").c_str()) == 0 ? 0 : 1;
            }
            const std::string letters = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
            srand(1234);
            for (int i = 0; i < 1000; ++i) {
                std::string name = prefix;
                for (int j = 0; j < 12; ++j) {
                    name += letters[static_cast<size_t>(rand()) % letters.size()];
                }
                made += symlink("/nowhere", name.c_str()) == 0;
            }
            return made == 1000 ? 0 : 1;
        });
        ASSERT_EQ(0, WaitFor(planter)) << "the links could not be planted";
        if (c.plant == Plant::kZeroRandom) {
            sbx::Bind("/dev/zero", "/dev/urandom");
        }
        ASSERT_EQ(1, write(go[1], "g", 1));
        EXPECT_EQ(0, WaitFor(writer)) << "the write failed";
        sbx::UndoBinds();
        for (const int fd : {go[0], go[1], result[0], result[1]}) {
            close(fd);
        }
        EXPECT_EQ("the new settings", sbx::ReadFile(target));
        EXPECT_EQ(c.outcome == Outcome::Replaced, Inode(target) != before);
        EXPECT_FALSE(sbx::Exists("/nowhere")) << "a link was followed";
        sbx::Run({"/bin/sh", "-c", std::string("rm -f ") + kShared + "/.settings.wf-* " + kShared + "/probe"});
        EXPECT_EQ((std::vector<std::string>{"settings"}), Names(kShared));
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
