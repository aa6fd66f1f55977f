#include "fileutil.h"

#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/sysmacros.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "fileutil_internal.h"
#include "test_bytes.h"
#include "test_files.h"
#include "test_scratch.h"

namespace {

using testbytes::Bytes;

TEST(ExchgINT8UHLBit, SwapsTheNibbles)
{
    const std::pair<uint8_t, uint8_t> cases[] = {
        {0x12, 0x21}, {0xA5, 0x5A}, {0x00, 0x00}, {0xFF, 0xFF}, {0x0F, 0xF0}, {0x80, 0x08},
    };
    for (const auto &[in, out] : cases) {
        EXPECT_EQ(out, ExchgINT8UHLBit(in)) << int(in);
    }
}

TEST(PrintHex, LowerCaseBytesEachWithABlank)
{
    const uint8_t bytes[] = {0x00, 0x1F, 0xAB};
    testing::internal::CaptureStdout();
    PrintHex(bytes, 3);
    PrintHex(bytes, 0);
    EXPECT_EQ("00 1f ab \n\n", testing::internal::GetCapturedStdout());
}

TEST(StrTo, ConvertsInPlace)
{
    struct Case {
        const char *in, *upper, *lower;
    };
    for (const Case c : {Case{"abc1", "ABC1", "abc1"}, Case{"ABC1", "ABC1", "abc1"}, Case{"", "", ""},
                         Case{"MiXeD-_ z", "MIXED-_ Z", "mixed-_ z"}, Case{"\xe9t\xc9", "\xe9T\xc9", "\xe9t\xc9"}}) {
        std::string up = c.in, low = c.in;
        Str_To_Upper(up.data());
        Str_To_Lower(low.data());
        EXPECT_EQ(c.upper, up) << c.in;
        EXPECT_EQ(c.lower, low) << c.in;
    }
    Str_To_Upper(nullptr);
    Str_To_Lower(nullptr);
}

TEST(GetBaseName, PointsIntoTheSameString)
{
    struct Case {
        const char *path;
        size_t offset;
    };
    for (const Case c : {Case{"/a/b/c.txt", 5}, Case{"c.txt", 0}, Case{"dir/", 4}, Case{"/", 1}, Case{"", 0}}) {
        EXPECT_EQ(c.path + c.offset, GetBaseName(c.path)) << c.path;
    }
    EXPECT_EQ(nullptr, GetBaseName(nullptr));
}

class Files : public ::testing::Test {
protected:
    std::string Path(const std::string &name) const { return dir_ + "/" + name; }
    static void Put(const std::string &path, const std::string &content)
    {
        std::ofstream(path, std::ios::binary) << content;
    }
    static std::string Content(const std::string &path) { return testfiles::ReadFile(path); }
    const testscratch::ScratchDir scratch_{"fileutil_test"};
    const std::string dir_ = scratch_.Path();
};

TEST_F(Files, ReadFileWantsExactlyTheLength)
{
    const std::string fifty(50, 'r');
    const std::string file = Path("fifty");
    Put(file, fifty);
    Bytes buf(100, 0);
    EXPECT_EQ(0, ReadFile(file.c_str(), buf.data(), 50));
    EXPECT_EQ(0, ReadFile(file.c_str(), buf.data(), 10));  // from the start, the rest unread
    std::fill(buf.begin(), buf.end(), 0);
    EXPECT_EQ(-1, ReadFile(file.c_str(), buf.data(), 100));
    EXPECT_EQ(fifty, std::string(buf.begin(), buf.begin() + 50)) << "the short file is still read";
    EXPECT_EQ(-1, ReadFile(file.c_str(), buf.data(), 0));
    EXPECT_EQ(-1, ReadFile(Path("missing").c_str(), buf.data(), 1));
    EXPECT_EQ(-1, ReadFile(nullptr, buf.data(), 1));
    EXPECT_EQ(-1, ReadFile(file.c_str(), nullptr, 1));
}

TEST_F(Files, WriteFileCreatesOrTruncates)
{
    const uint8_t data[] = {'n', 'e', 'w', 0, 0xFF};
    for (auto write : {&WriteFile_No_Sync, &WriteFile}) {
        const std::string file = Path("out");
        Put(file, "a much longer earlier content");
        EXPECT_EQ(0, write(file.c_str(), data, sizeof data));
        EXPECT_EQ(std::string(reinterpret_cast<const char *>(data), sizeof data), Content(file));

        // A length of 0 fails, but the file has been emptied.
        EXPECT_EQ(-1, write(file.c_str(), data, 0));
        EXPECT_TRUE(IfFileExist(file.c_str()));
        EXPECT_EQ(0, GetFileSize(file.c_str()));
        const std::string fresh = Path("fresh");
        EXPECT_EQ(-1, write(fresh.c_str(), data, 0));
        EXPECT_EQ(1, IfFileExist(fresh.c_str()));

        // Null data touches nothing.
        Put(file, "kept");
        EXPECT_EQ(-1, write(file.c_str(), nullptr, 4));
        EXPECT_EQ("kept", Content(file));
        EXPECT_EQ(-1, write(nullptr, data, 1));
        EXPECT_EQ(-1, write(Path("no/such/dir").c_str(), data, 1));
        unlink(fresh.c_str());
    }
    // A write that does not go through whole: a full device of our own (1:7,
    // as /dev/full), so that a writer that wrongly replaced device nodes
    // would replace this one and never the machine's.
    const std::string full = Path("full");
    ASSERT_EQ(0, mknod(full.c_str(), S_IFCHR | 0666, makedev(1, 7))) << strerror(errno);
    EXPECT_EQ(-1, WriteFile_No_Sync(full.c_str(), data, sizeof data));
    struct stat st {};
    ASSERT_EQ(0, lstat(full.c_str(), &st));
    EXPECT_TRUE(S_ISCHR(st.st_mode)) << "the device node was replaced";
}

ino_t Inode(const std::string &path)
{
    struct stat st{};
    return stat(path.c_str(), &st) == 0 ? st.st_ino : 0;
}

std::vector<std::string> Names(const std::string &dir)
{
    std::vector<std::string> names;
    DIR *d = opendir(dir.c_str());
    for (struct dirent *e; d != nullptr && (e = readdir(d)) != nullptr;) {
        if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0) {
            names.push_back(e->d_name);
        }
    }
    if (d != nullptr) {
        closedir(d);
    }
    std::sort(names.begin(), names.end());
    return names;
}

// A file with one link is replaced as a whole (a new inode); one with other
// links is cut and written in place, so every name and a descriptor opened
// before see the new content.
TEST_F(Files, ReplacedOnlyWithoutOtherLinks)
{
    struct Case {
        bool linked;
        bool sameInode;
    };
    const std::string file = Path("config"), other = Path("config.link");
    for (const Case c : {Case{false, false}, Case{true, true}}) {
        for (auto write : {&WriteFile_No_Sync, &WriteFile}) {
            SCOPED_TRACE(c.linked ? "two links" : "one link");
            unlink(other.c_str());
            Put(file, "an older and longer content");
            if (c.linked) {
                ASSERT_EQ(0, link(file.c_str(), other.c_str()));
            }
            const ino_t before = Inode(file);
            const int reader = open(file.c_str(), O_RDONLY | O_CLOEXEC);
            ASSERT_GE(reader, 0);
            ASSERT_EQ(0, write(file.c_str(), reinterpret_cast<const uint8_t *>("fresh"), 5));
            EXPECT_EQ("fresh", Content(file));
            EXPECT_EQ(c.sameInode, before == Inode(file));
            char seen[64] = "";
            const ssize_t n = pread(reader, seen, sizeof seen, 0);
            close(reader);
            if (c.linked) {
                EXPECT_EQ("fresh", Content(other));
                EXPECT_EQ("fresh", std::string(seen, n > 0 ? static_cast<size_t>(n) : 0));
            }
        }
    }
}

// Written in place (a file with a second link), a file grows before it is
// overwritten: under a file size limit of 6,000 bytes (SIGXFSZ ignored, so
// a write beyond it fails with EFBIG), a 4,096-byte file that should grow to
// 8,192 bytes fails and keeps its old bytes, whether the limit stops the
// growth at once or half-way; a write within the limit succeeds.
TEST_F(Files, InPlaceWriteThatCannotGrowKeepsTheOldContent)
{
    struct Case {
        size_t oldSize, newSize;
        int result;
    };
    const Case cases[] = {
        {4096, 8192, -1},  // growth stops half-way, at the limit
        {6000, 8192, -1},  // no byte of growth fits
        {4096, 5000, 0},
        {4096, 100, 0},
    };
    const std::string file = Path("linked"), other = Path("linked.2");
    for (const Case &c : cases) {
        SCOPED_TRACE(std::to_string(c.oldSize) + " -> " + std::to_string(c.newSize));
        unlink(other.c_str());
        const std::string old(c.oldSize, 'o');
        Put(file, old);
        ASSERT_EQ(0, link(file.c_str(), other.c_str()));
        const pid_t child = fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            const struct rlimit size{6000, 6000};
            signal(SIGXFSZ, SIG_IGN);
            const Bytes fresh(c.newSize, 'n');
            const bool limited = setrlimit(RLIMIT_FSIZE, &size) == 0;
            _exit(limited ? (WriteFile_No_Sync(file.c_str(), fresh.data(), static_cast<uint32_t>(fresh.size())) == 0
                                 ? 0
                                 : 1)
                          : 2);
        }
        int status = 0;
        ASSERT_EQ(child, waitpid(child, &status, 0));
        ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) != 2) << status;
        EXPECT_EQ(c.result == 0 ? 0 : 1, WEXITSTATUS(status));
        const std::string now = Content(file);
        if (c.result == 0) {
            EXPECT_EQ(std::string(c.newSize, 'n'), now);
        } else {
            EXPECT_EQ(old.size(), now.size());
            EXPECT_TRUE(old == now) << "the old content is lost";
        }
        EXPECT_EQ(now, Content(other)) << "one file, two names";
    }
}

// A writer that dies half-way (here: killed by its file size limit) leaves
// its new file beside the target; the next write of the same target removes
// it, and one whose pid lives again (ours: after a reboot pids repeat).
// What stays: the file of a writer at work (it holds the file's lock),
// another target's, and names outside the pattern.
TEST_F(Files, LeftoverOfADeadWriterGoesWithTheNextWrite)
{
    const std::string target = Path("settings");
    Put(target, "old");
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        const struct rlimit size{4096, 4096}, core{0, 0};
        setrlimit(RLIMIT_CORE, &core);
        setrlimit(RLIMIT_FSIZE, &size);
        const Bytes big(65536, 'b');
        WriteFile_No_Sync(target.c_str(), big.data(), static_cast<uint32_t>(big.size()));
        _exit(0);
    }
    int status = 0;
    ASSERT_EQ(child, waitpid(child, &status, 0));
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGXFSZ) << status;
    ASSERT_EQ(2u, Names(dir_).size()) << "the dead writer's file is left beside the target";
    EXPECT_EQ("old", Content(target));

    const std::string dead = std::to_string(child), self = std::to_string(getpid());
    Put(Path(".settings.wf-" + self + "-8"), "left before a reboot");
    const std::string atWork = ".settings.wf-" + self + "-7";
    const std::vector<std::string> kept = {
        atWork, ".other.wf-" + dead + "-0", ".settings.wf-" + dead + "-x", ".settings.wf-" + dead,
        "settings.wf-" + dead + "-0", ".settings.wf-" + dead + "-0.bak", ".settings.wf--0",
    };
    for (const std::string &name : kept) {
        Put(Path(name), "x");
    }
    const int held = open(Path(atWork).c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(held, 0);
    ASSERT_EQ(0, flock(held, LOCK_EX));
    EXPECT_EQ(0, WriteFile_No_Sync(target.c_str(), reinterpret_cast<const uint8_t *>("new"), 3));
    close(held);
    EXPECT_EQ("new", Content(target));
    std::vector<std::string> want = kept;
    want.push_back("settings");
    std::sort(want.begin(), want.end());
    EXPECT_EQ(want, Names(dir_));
}

// Writers of one file at once never take each other's new file for a
// leftover: every write succeeds, and the file holds one of them whole.
TEST_F(Files, ConcurrentWritersOfOneFileAllSucceed)
{
    const std::string target = Path("shared");
    Put(target, "start");
    constexpr int kThreads = 4, kWrites = 300;
    std::vector<std::thread> threads;
    std::vector<int> failures(kThreads, 0);
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            const Bytes data(100 + t, static_cast<uint8_t>('a' + t));
            for (int i = 0; i < kWrites; ++i) {
                failures[t] += WriteFile_No_Sync(target.c_str(), data.data(), static_cast<uint32_t>(data.size())) != 0;
            }
        });
    }
    for (auto &th : threads) {
        th.join();
    }
    for (int t = 0; t < kThreads; ++t) {
        EXPECT_EQ(0, failures[t]) << "thread " << t;
    }
    const std::string now = Content(target);
    ASSERT_GE(now.size(), 100u);
    EXPECT_EQ(std::string(now.size(), static_cast<char>('a' + now.size() - 100)), now);
    EXPECT_EQ((std::vector<std::string>{"shared"}), Names(dir_));
}

// A write that needs only the target's descriptor, as one through "wb"
// does, still succeeds when that is the last one the process may open: no
// new file beside it then, the file is written in place.
TEST_F(Files, LastFreeDescriptorStillWrites)
{
    const std::string file = Path("rewritten");
    Put(file, "old content");
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // Descriptors come lowest first: with the limit just above the
        // lowest free one, exactly one more can be opened.
        const int lowest = dup(0);
        close(lowest);
        const struct rlimit files{static_cast<rlim_t>(lowest + 1), static_cast<rlim_t>(lowest + 1)};
        const bool limited = lowest >= 0 && setrlimit(RLIMIT_NOFILE, &files) == 0;
        _exit(limited ? (WriteFile_No_Sync(file.c_str(), reinterpret_cast<const uint8_t *>("new"), 3) == 0 ? 0 : 1)
                      : 2);
    }
    int status = 0;
    ASSERT_EQ(child, waitpid(child, &status, 0));
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) != 2) << status;
    EXPECT_EQ(0, WEXITSTATUS(status));
    EXPECT_EQ("new", Content(file));
    EXPECT_EQ((std::vector<std::string>{"rewritten"}), Names(dir_));
}

TEST_F(Files, SizeAndExistenceFollowLinks)
{
    const std::string file = Path("f");
    Put(file, std::string(1234, 'x'));
    ASSERT_EQ(0, symlink(file.c_str(), Path("link").c_str()));
    ASSERT_EQ(0, symlink(Path("gone").c_str(), Path("dangling").c_str()));
    struct Case {
        std::string path;
        int exists, size;
    };
    for (const Case &c : {Case{file, 1, 1234}, Case{Path("link"), 1, 1234}, Case{Path("dangling"), 0, -1},
                          Case{Path("missing"), 0, -1}}) {
        EXPECT_EQ(c.exists, IfFileExist(c.path.c_str())) << c.path;
        EXPECT_EQ(c.size, GetFileSize(c.path.c_str())) << c.path;
    }
    EXPECT_EQ(1, IfFileExist(dir_.c_str()));
    EXPECT_GE(GetFileSize(dir_.c_str()), 0);
    EXPECT_EQ(0, IfFileExist(nullptr));
    EXPECT_EQ(-1, GetFileSize(nullptr));
}

// Sizes beyond the signed 32-bit result: -1, never a size cut to its low 32
// bits (4 GiB + 100 would give 100, 3 GiB a negative number). Sparse files,
// so nothing is written.
TEST_F(Files, SizesAboveTheSigned32BitRangeGiveMinusOne)
{
    struct Case {
        long long size;
        int expected;
    };
    const Case cases[] = {
        {0, 0},
        {2147483647LL, 2147483647},
        {2147483648LL, -1},
        {3LL << 30, -1},
        {(4LL << 30) + 100, -1},
        {(8LL << 30) + 5, -1},
    };
    const std::string file = Path("sparse");
    for (const Case &c : cases) {
        Put(file, "");
        ASSERT_EQ(0, truncate(file.c_str(), static_cast<off_t>(c.size))) << c.size;
        EXPECT_EQ(c.expected, GetFileSize(file.c_str())) << c.size;
    }
}

struct timeval Tv(long sec, long usec)
{
    struct timeval tv{};
    tv.tv_sec = sec;
    tv.tv_usec = usec;
    return tv;
}

TEST(DebugLogLine, BracketedClockThenTabThenMessage)
{
    struct Case {
        struct timeval at;
        const char *msg, *line;
    };
    const Case cases[] = {
        {Tv(5, 123), "hello", "[         5.123   ]\thello\n"},
        {Tv(1394003289, 999999), "x", "[1394003289.999999]\tx\n"},
        {Tv(0, 0), "", "[         0.0     ]\t\n"},
        {Tv(42, 7), "a;b\"c$d `e` $(f) %s %n", "[        42.7     ]\ta;b\"c$d `e` $(f) %s %n\n"},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(c.line, lc_detail::DebugLogLine(c.at, c.msg)) << c.msg;
    }
}

TEST_F(Files, DebugLogLinesOfConcurrentCallersDoNotMix)
{
    const std::string log = Path("debuglog.txt");
    constexpr int kThreads = 6, kLines = 150;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            // Long lines, so that mixing would show within one line.
            const std::string msg = "thread " + std::to_string(t) + " " + std::string(600, static_cast<char>('a' + t));
            for (int i = 0; i < kLines; ++i) {
                struct timeval now{};
                gettimeofday(&now, nullptr);
                lc_detail::DebugAppendLog(log.c_str(), now, msg.c_str());
            }
        });
    }
    for (auto &th : threads) {
        th.join();
    }
    const std::regex shape(R"(\[ *[0-9]{1,10}\.[0-9]{1,6} *\]\tthread ([0-9]) ([a-z])\2{599})");
    std::map<int, int> perThread;
    std::istringstream in(Content(log));
    int lines = 0;
    for (std::string line; std::getline(in, line); ++lines) {
        std::smatch m;
        ASSERT_TRUE(std::regex_match(line, m, shape)) << line.substr(0, 80);
        ASSERT_EQ(line.size(), 20u + 9u + 600u);
        ++perThread[std::stoi(m[1])];
    }
    EXPECT_EQ(kThreads * kLines, lines);
    for (int t = 0; t < kThreads; ++t) {
        EXPECT_EQ(kLines, perThread[t]) << t;
    }
}

TEST_F(Files, DebugLogAppendsAndSkipsAnUnopenableFile)
{
    const std::string log = Path("debuglog.txt");
    Put(log, "earlier\n");
    lc_detail::DebugAppendLog(log.c_str(), Tv(5, 123), "one");
    lc_detail::DebugAppendLog(log.c_str(), Tv(6, 0), "two");
    EXPECT_EQ("earlier\n[         5.123   ]\tone\n[         6.0     ]\ttwo\n", Content(log));
    const std::string nowhere = Path("no/dir/debuglog.txt");
    lc_detail::DebugAppendLog(nowhere.c_str(), Tv(5, 123), "lost");
    EXPECT_EQ(0, IfFileExist(Path("no").c_str()));
}

}  // namespace

namespace {

// Every file system of kernel attributes mounted on this machine (the ARM
// guest mounts all seven) is taken for one, and its statfs type is the
// value this test knows for it, read off the running kernel. The scratch
// folder's file system is not one.
TEST(PseudoFileSystems, EachMountedOneIsKnownByItsType)
{
    const std::map<std::string, unsigned long> kTypes = {
        {"proc", 0x9fa0},         {"sysfs", 0x62656572},  {"debugfs", 0x64626720}, {"tracefs", 0x74726163},
        {"securityfs", 0x73636673}, {"cgroup", 0x27e0eb}, {"cgroup2", 0x63677270},
    };
    std::map<std::string, std::string> mounted;  // type -> its first mount point
    std::ifstream mounts("/proc/mounts");
    std::string device, dir, type, rest;
    while (mounts >> device >> dir >> type && std::getline(mounts, rest)) {
        if (kTypes.count(type) != 0 && mounted.count(type) == 0) {
            mounted[type] = dir;
        }
    }
    ASSERT_EQ(1u, mounted.count("proc"));
    ASSERT_EQ(1u, mounted.count("sysfs"));
    for (const auto &[name, magic] : kTypes) {
        if (mounted.count(name) == 0) {
            std::printf("note: no %s mounted here\n", name.c_str());
            continue;
        }
        SCOPED_TRACE(name + " at " + mounted[name]);
        const int fd = open(mounted[name].c_str(), O_RDONLY | O_DIRECTORY);
        ASSERT_LE(0, fd) << std::strerror(errno);
        struct statfs fs{};
        EXPECT_EQ(0, fstatfs(fd, &fs));
        EXPECT_EQ(magic, static_cast<unsigned long>(fs.f_type));
        EXPECT_TRUE(lc_detail::OnPseudoFileSystem(fd));
        close(fd);
    }
    testscratch::ScratchDir dir_("pseudo-fs");
    const int fd = open(dir_.Path().c_str(), O_RDONLY | O_DIRECTORY);
    ASSERT_LE(0, fd);
    EXPECT_FALSE(lc_detail::OnPseudoFileSystem(fd));
    close(fd);
}

}  // namespace
