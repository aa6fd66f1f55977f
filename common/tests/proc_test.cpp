#include "proc.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sched.h>
#include <signal.h>
#include <sys/msg.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "proc_internal.h"
#include "test_files.h"
#include "test_scratch.h"

namespace {

struct timeval Tv(long sec, long usec)
{
    struct timeval tv{};
    tv.tv_sec = sec;
    tv.tv_usec = usec;
    return tv;
}

struct ElapsedCase {
    const char *what;
    struct timeval start, now;
    uint32_t timeoutMs;
    int expected;
};

TEST(IsTimeOut2, FollowsTheTruncatingSignedArithmetic)
{
    const ElapsedCase cases[] = {
        {"-999 us truncates to 0 ms: exactly 1000", Tv(10, 999), Tv(11, 0), 1000, 1},
        {"-999 us truncates to 0 ms: not 1001", Tv(10, 999), Tv(11, 0), 1001, 0},
        {"one microsecond counts as 1 ms", Tv(10, 999999), Tv(11, 0), 1, 1},
        {"one microsecond is not 2 ms", Tv(10, 999999), Tv(11, 0), 2, 0},
        {"-999001 us truncates to -999 ms", Tv(9, 999001), Tv(10, 0), 1, 1},
        {"-999001 us truncates to -999 ms, not 2", Tv(9, 999001), Tv(10, 0), 2, 0},
        {"same instant, time-out 0", Tv(5, 5), Tv(5, 5), 0, 1},
        {"same instant, time-out 1", Tv(5, 5), Tv(5, 5), 1, 0},
        {"sub-millisecond forward", Tv(5, 0), Tv(5, 999), 1, 0},
        {"clock set back one second", Tv(11, 0), Tv(10, 0), 3600000, 1},
        {"clock set back half a second", Tv(10, 500000), Tv(10, 1), 3600000, 1},
        {"long wait reached", Tv(100, 0), Tv(160, 0), 60000, 1},
        {"long wait not yet", Tv(100, 1000), Tv(160, 0), 60000, 0},
        // (now - start) * 1000 above INT32_MAX wraps in the signed sum; the
        // unsigned compare still sees it as long past.
        {"span past the signed 32-bit range", Tv(0, 0), Tv(2147484, 0), 2147483647u, 1},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(c.expected, IsTimeOut2(&c.start, &c.now, c.timeoutMs)) << c.what;
    }
    const struct timeval t = Tv(1, 0);
    EXPECT_EQ(0, IsTimeOut2(nullptr, &t, 0));
    EXPECT_EQ(0, IsTimeOut2(&t, nullptr, 0));
}

TEST(IsTimeOut, AgainstTheWallClock)
{
    EXPECT_EQ(0, IsTimeOut(nullptr, 0));
    struct timeval now{};
    ASSERT_EQ(0, GetCurrentTime(&now));
    EXPECT_EQ(1, IsTimeOut(&now, 0));
    EXPECT_EQ(0, IsTimeOut(&now, 3600000));
    // A start in the future: the clock was set back past it.
    const struct timeval future = Tv(now.tv_sec + 1, now.tv_usec);
    EXPECT_EQ(1, IsTimeOut(&future, 3600000));
    const struct timeval longAgo = Tv(now.tv_sec - 10, now.tv_usec);
    EXPECT_EQ(1, IsTimeOut(&longAgo, 5000));
    EXPECT_EQ(-1, GetCurrentTime(nullptr));
    // The same precise clock before and after: time() would read the coarse
    // one, which lags by up to a tick just after a second begins.
    const long before = now.tv_sec;
    const long seconds = GetCurrentTime_S();
    struct timeval after{};
    gettimeofday(&after, nullptr);
    EXPECT_LE(before, seconds);
    EXPECT_LE(seconds, static_cast<long>(after.tv_sec));
}

uint32_t MonotonicMs()
{
    struct timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<uint32_t>(ts.tv_sec) * 1000u + static_cast<uint32_t>(ts.tv_nsec / 1000000);
}

TEST(GetTickCount, IsTheMonotonicClockInMilliseconds)
{
    const uint32_t before = MonotonicMs();
    const uint32_t tick = getTickCount();
    const uint32_t after = MonotonicMs();
    // Compared as differences, as callers must across the 2^32 wrap.
    EXPECT_LE(tick - before, after - before);
    usleep(20000);
    EXPECT_GE(getTickCount() - tick, 20u);
}

std::string Show(const DateTime &t)
{
    char text[32];
    std::snprintf(text, sizeof text, "%04u-%02u-%02u %02u:%02u:%02u", t.usYear, t.ucMonth, t.ucDay, t.ucHour,
                  t.ucMin, t.ucSec);
    return text;
}

class LocalZone : public ::testing::Test {
protected:
    void SetZone(const char *tz)
    {
        setenv("TZ", tz, 1);
        tzset();
    }
    void TearDown() override
    {
        if (saved_.empty()) {
            unsetenv("TZ");
        } else {
            setenv("TZ", saved_.c_str(), 1);
        }
        tzset();
    }
    std::string saved_ = std::getenv("TZ") != nullptr ? std::getenv("TZ") : "";
};

TEST_F(LocalZone, GetTimeBreaksDownTheLocalTime)
{
    for (const auto &[zone, offsetSec] : {std::pair{"UTC0", 0L}, std::pair{"EST5", -5L * 3600}}) {
        SetZone(zone);
        // The precise clock read before and after: the record shows one of
        // the seconds between them (a second may begin in between).
        struct timeval before{}, after{};
        DateTime got{};
        gettimeofday(&before, nullptr);
        Get_Time(&got);
        gettimeofday(&after, nullptr);
        std::vector<std::string> accepted;
        bool matches = false;
        for (time_t t = before.tv_sec; t <= after.tv_sec; ++t) {
            const time_t shifted = t + offsetSec;
            struct tm expect{};
            gmtime_r(&shifted, &expect);
            const DateTime want{static_cast<uint16_t>(expect.tm_year + 1900), static_cast<uint8_t>(expect.tm_mon + 1),
                                static_cast<uint8_t>(expect.tm_mday),         static_cast<uint8_t>(expect.tm_hour),
                                static_cast<uint8_t>(expect.tm_min),          static_cast<uint8_t>(expect.tm_sec)};
            matches = matches || Show(want) == Show(got);
            accepted.push_back(Show(want));
        }
        EXPECT_TRUE(matches) << zone << ": got " << Show(got) << ", expected one of "
                             << ::testing::PrintToString(accepted);
    }
}

// Fake wall clocks for Get_Time: a fixed reading, and one that fails (as
// the unit's 32-bit gettimeofday does past January 2038).
time_t g_fakeSeconds = 0;
int FakeClock(struct timeval *ptNow)
{
    ptNow->tv_sec = g_fakeSeconds;
    ptNow->tv_usec = 0;
    return 0;
}
int BrokenClock(struct timeval *)
{
    errno = EOVERFLOW;
    return -1;
}

// A reading that cannot be had or broken down gives the record of no date,
// every field 0 (month 0 is no month), whatever the record held before.
TEST_F(LocalZone, GetTimeWithoutAClockGivesTheRecordOfNoDate)
{
    struct Case {
        lc_detail::WallClockFn clock;
        time_t seconds;
        const char *want;
    };
    const Case cases[] = {
        {FakeClock, 1394003289, "2014-03-05 07:08:09"},
        {BrokenClock, 0, "0000-00-00 00:00:00"},
        // A year beyond the C library's int (only with a 64-bit time_t).
        {FakeClock, sizeof(time_t) > 4 ? static_cast<time_t>(INT64_C(1) << 60) : 0,
         sizeof(time_t) > 4 ? "0000-00-00 00:00:00" : "1970-01-01 00:00:00"},
    };
    SetZone("UTC0");
    const lc_detail::WallClockFn saved = lc_detail::g_pfnWallClock;
    for (const Case &c : cases) {
        g_fakeSeconds = c.seconds;
        lc_detail::g_pfnWallClock = c.clock;
        DateTime got{};
        std::memset(&got, 0xA5, sizeof got);
        Get_Time(&got);
        EXPECT_EQ(c.want, Show(got)) << c.seconds;
    }
    lc_detail::g_pfnWallClock = saved;
}

TEST_F(LocalZone, SetTimeConvertsTheRecordAsLocalTime)
{
    struct Case {
        const char *zone;
        DateTime when;
        time_t epoch;
    };
    const char *cet = "CET-1CEST,M3.5.0,M10.5.0/3";
    const Case cases[] = {
        {"UTC0", {2014, 3, 5, 7, 8, 9}, 1394003289},
        {cet, {2014, 7, 1, 12, 0, 0}, 1404208800},  // summer time: UTC+2
        {cet, {2014, 1, 1, 12, 0, 0}, 1388574000},  // winter time: UTC+1
    };
    for (const auto &c : cases) {
        SetZone(c.zone);
        time_t epoch = 0;
        ASSERT_EQ(0, lc_detail::DateTimeToEpoch(&c.when, &epoch)) << c.zone;
        EXPECT_EQ(c.epoch, epoch) << c.zone;
    }
    EXPECT_EQ(-1, Set_Time(nullptr));
}

// A fresh directory under the build's temporary area, removed afterwards.
class TempDir : public ::testing::Test {
protected:
    std::string Path(const char *name) const { return dir_ + "/" + name; }
    static std::string Content(const std::string &path) { return testfiles::ReadFile(path); }
    // Runs fn in a child process and returns its exit status.
    template <typename Fn>
    static int InChild(Fn fn)
    {
        const pid_t pid = fork();
        if (pid == 0) {
            _exit(fn());
        }
        int status = 0;
        waitpid(pid, &status, 0);
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
    const testscratch::ScratchDir scratch_{"proc_test"};
    const std::string dir_ = scratch_.Path();
};

// Descriptors of this process open on path.
std::vector<int> FdsOn(const std::string &path)
{
    std::vector<int> fds;
    DIR *d = opendir("/proc/self/fd");
    for (struct dirent *e; d != nullptr && (e = readdir(d)) != nullptr;) {
        char target[PATH_MAX] = "";
        const std::string link = std::string("/proc/self/fd/") + e->d_name;
        const ssize_t n = readlink(link.c_str(), target, sizeof target - 1);
        if (n > 0 && std::string(target, static_cast<size_t>(n)) == path) {
            fds.push_back(std::atoi(e->d_name));
        }
    }
    if (d != nullptr) {
        closedir(d);
    }
    return fds;
}

using AlreadyRunning = TempDir;

// Content through a descriptor of ours that is already open: opening and
// closing the file again would drop this process's record locks on it.
std::string ContentVia(int fd)
{
    char buf[128];
    const ssize_t n = pread(fd, buf, sizeof buf, 0);
    return n < 0 ? std::string() : std::string(buf, static_cast<size_t>(n));
}

TEST_F(AlreadyRunning, TakesTheLockAndWritesThePidWithItsZeroByte)
{
    const std::string pidFile = Path("svc.pid");
    {
        std::ofstream(pidFile) << "a much longer earlier content of the file";
    }
    EXPECT_EQ(0, already_running(pidFile.c_str()));
    const auto fds = FdsOn(pidFile);
    ASSERT_EQ(1u, fds.size());
    const std::string expected = std::to_string(getpid()) + std::string(1, '\0');
    EXPECT_EQ(expected, ContentVia(fds[0]));
    // The lock's descriptor is not inherited by programs the process starts.
    EXPECT_NE(0, fcntl(fds[0], F_GETFD) & FD_CLOEXEC);

    // A second process is refused; the same process may ask again, and the
    // file is written anew.
    EXPECT_EQ(1, InChild([&] { return already_running(pidFile.c_str()); }));
    ASSERT_EQ(static_cast<ssize_t>(20), pwrite(fds[0], "garbage garbage garb", 20, 0));
    EXPECT_EQ(0, already_running(pidFile.c_str()));
    EXPECT_EQ(expected, ContentVia(fds[0]));
    EXPECT_EQ(1, InChild([&] { return already_running(pidFile.c_str()); }));
}

TEST_F(AlreadyRunning, LockEndsWithItsHolder)
{
    const std::string pidFile = Path("svc.pid");
    EXPECT_EQ(0, InChild([&] { return already_running(pidFile.c_str()); }));
    EXPECT_EQ(0, already_running(pidFile.c_str()));
}

TEST_F(AlreadyRunning, RefusesWhatCannotBeOpened)
{
    EXPECT_EQ(1, already_running(Path("missing/svc.pid").c_str()));
    EXPECT_EQ(1, already_running(nullptr));
}

using LockFileTest = TempDir;

TEST_F(LockFileTest, ConflictsOnlyWithAnotherProcess)
{
    const std::string file = Path("lock");
    const int fd = open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(0, LockFile(fd));
    const int again = open(file.c_str(), O_RDWR | O_CLOEXEC);
    EXPECT_EQ(0, LockFile(again));
    EXPECT_EQ(1, InChild([&] {
        const int other = open(file.c_str(), O_RDWR);
        return LockFile(other) == -1 ? 1 : 0;
    }));
    EXPECT_EQ(-1, LockFile(-1));
    const int readOnly = open(file.c_str(), O_RDONLY | O_CLOEXEC);
    EXPECT_EQ(-1, LockFile(readOnly));  // a write lock needs a writable descriptor
    close(readOnly);
    close(again);
    close(fd);
}

bool SigpipeBlocked()
{
    sigset_t set;
    pthread_sigmask(SIG_BLOCK, nullptr, &set);
    return sigismember(&set, SIGPIPE) == 1;
}

TEST(ThreadSignalMaskPipe, BlocksSigpipeInTheCallingThreadOnly)
{
    ASSERT_FALSE(SigpipeBlocked());
    int result = -1;
    bool blocked = false;
    int writeErrno = 0;
    std::thread worker([&] {
        result = ThreadSignal_MaskPipe();
        blocked = SigpipeBlocked();
        int fds[2];
        if (pipe(fds) == 0) {
            close(fds[0]);
            const char byte = 'x';
            if (write(fds[1], &byte, 1) < 0) {
                writeErrno = errno;  // instead of the process ending
            }
            close(fds[1]);
        }
    });
    worker.join();
    EXPECT_EQ(0, result);
    EXPECT_TRUE(blocked);
    EXPECT_EQ(EPIPE, writeErrno);
    EXPECT_FALSE(SigpipeBlocked());
}

TEST(SetMutexAttrRecu, SameThreadMayLockAgain)
{
    pthread_mutex_t mutex;
    ASSERT_EQ(0, Set_Mutex_Attr_Recu(&mutex));
    ASSERT_EQ(0, pthread_mutex_lock(&mutex));
    ASSERT_EQ(0, pthread_mutex_trylock(&mutex));
    auto otherThreadGets = [&] {
        int got = -1;
        std::thread([&] {
            got = pthread_mutex_trylock(&mutex);
            if (got == 0) {
                pthread_mutex_unlock(&mutex);
            }
        }).join();
        return got;
    };
    EXPECT_EQ(EBUSY, otherThreadGets());
    pthread_mutex_unlock(&mutex);
    EXPECT_EQ(EBUSY, otherThreadGets());  // still held once
    pthread_mutex_unlock(&mutex);
    EXPECT_EQ(0, otherThreadGets());
    pthread_mutex_destroy(&mutex);
    EXPECT_EQ(-1, Set_Mutex_Attr_Recu(nullptr));
}

// The queue lives in a private IPC namespace where this process may have one,
// so a queue 1234 of the machine is never seen. Where that is refused the
// test runs only when no queue 1234 exists, and removes the one it created.
class ProcMsgQueue : public ::testing::Test {
protected:
    void SetUp() override
    {
        lc_detail::ForgetProcMsg();
        if (unshare(CLONE_NEWIPC) != 0 && msgget(PROC_MSG_KEY, 0) >= 0) {
            GTEST_SKIP() << "a message queue with key 1234 already exists here";
        }
    }
    void TearDown() override
    {
        const int id = msgget(PROC_MSG_KEY, 0);
        if (id >= 0 && created_) {
            msgctl(id, IPC_RMID, nullptr);
        }
        lc_detail::ForgetProcMsg();
    }
    int Init()
    {
        const int result = InitProcMsg();
        created_ = created_ || result == 0;
        return result;
    }
    static ProcMsg Msg(int32_t type, uint8_t fill)
    {
        ProcMsg m{};
        m.slType = type;
        for (size_t i = 0; i < sizeof m.aucData; ++i) {
            m.aucData[i] = static_cast<uint8_t>(fill + i);
        }
        return m;
    }
    bool created_ = false;
};

TEST_F(ProcMsgQueue, RefusesBeforeTheQueueIsOpen)
{
    ProcMsg m = Msg(1, 0);
    EXPECT_EQ(-1, ProcMsgSend(&m));
    EXPECT_EQ(-1, ProcMsgRecv(&m));
}

TEST_F(ProcMsgQueue, PassesWholeBodiesByType)
{
    ASSERT_EQ(0, Init());
    ProcMsg m{};
    EXPECT_EQ(-1, ProcMsgRecv(&m)) << "empty queue answers at once";
    EXPECT_EQ(-1, ProcMsgSend(nullptr));
    EXPECT_EQ(-1, ProcMsgRecv(nullptr));
    ProcMsg zeroType = Msg(0, 1);
    EXPECT_EQ(-1, ProcMsgSend(&zeroType));

    for (const auto &[type, fill] : {std::pair{3, 30}, std::pair{1, 10}, std::pair{2, 20}, std::pair{5, 50}}) {
        const ProcMsg out = Msg(type, static_cast<uint8_t>(fill));
        ASSERT_EQ(0, ProcMsgSend(&out));
    }
    struct Want {
        int32_t asked, type;
        uint8_t fill;
    };
    // Exact type; any type (first sent); lowest type up to the magnitude.
    for (const Want w : {Want{2, 2, 20}, Want{0, 3, 30}, Want{-4, 1, 10}, Want{-4, -1, 0}, Want{0, 5, 50}}) {
        ProcMsg in{};
        in.slType = w.asked;
        if (w.type < 0) {
            EXPECT_EQ(-1, ProcMsgRecv(&in)) << w.asked;
            continue;
        }
        ASSERT_EQ(0, ProcMsgRecv(&in)) << w.asked;
        const ProcMsg expect = Msg(w.type, w.fill);
        EXPECT_EQ(w.type, in.slType);
        EXPECT_EQ(0, std::memcmp(expect.aucData, in.aucData, sizeof in.aucData)) << w.asked;
    }
}

TEST_F(ProcMsgQueue, BodyIsTheKernelsMessageText)
{
    // Another program on the unit reads the queue with its own record: the
    // kernel's long type word followed by the 108 body bytes.
    ASSERT_EQ(0, Init());
    const ProcMsg out = Msg(7, 0x40);
    ASSERT_EQ(0, ProcMsgSend(&out));
    struct {
        long mtype;
        uint8_t mtext[PROC_MSG_DATA_LEN + 4];
    } raw{};
    const int id = msgget(PROC_MSG_KEY, 0);
    ASSERT_GE(id, 0);
    struct msqid_ds info{};
    ASSERT_EQ(0, msgctl(id, IPC_STAT, &info));
    EXPECT_EQ(0666u, info.msg_perm.mode & 0777u);
    ASSERT_EQ(static_cast<ssize_t>(PROC_MSG_DATA_LEN), msgrcv(id, &raw, sizeof raw.mtext, 0, IPC_NOWAIT));
    EXPECT_EQ(7, raw.mtype);
    EXPECT_EQ(0, std::memcmp(out.aucData, raw.mtext, PROC_MSG_DATA_LEN));
}

int CountFds()
{
    int n = 0;
    DIR *d = opendir("/proc/self/fd");
    for (struct dirent *e; d != nullptr && (e = readdir(d)) != nullptr;) {
        n += e->d_name[0] != '.';
    }
    if (d != nullptr) {
        closedir(d);
    }
    return n;
}

// A plain UDP socket on a loopback address, playing the peer.
struct Peer {
    explicit Peer(uint32_t hostAddr)
    {
        fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        struct sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(hostAddr);
        ok = bind(fd, reinterpret_cast<struct sockaddr *>(&a), sizeof a) == 0;
        socklen_t len = sizeof a;
        getsockname(fd, reinterpret_cast<struct sockaddr *>(&a), &len);
        port = ntohs(a.sin_port);
        struct timeval wait = Tv(5, 0);
        setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
    }
    ~Peer() { close(fd); }
    int fd = -1;
    bool ok = false;
    uint16_t port = 0;
};

constexpr uint32_t kLoopback = 0x7F000001;     // 127.0.0.1
constexpr uint32_t kOddLoopback = 0x7F010203;  // 127.1.2.3: each octet tells its place

uint16_t LocalPort(const P2PSocket *s)
{
    struct sockaddr_in a{};
    socklen_t len = sizeof a;
    getsockname(s->slFd, reinterpret_cast<struct sockaddr *>(&a), &len);
    return ntohs(a.sin_port);
}

TEST(P2PSocket, ExchangesDatagramsWithHostOrderAddresses)
{
    P2PSocket *sock = P2PSocket_Create(0);
    ASSERT_NE(nullptr, sock);
    EXPECT_NE(0, fcntl(sock->slFd, F_GETFL) & O_NONBLOCK);
    const uint16_t port = LocalPort(sock);
    Peer peer(kOddLoopback);
    ASSERT_TRUE(peer.ok);

    uint8_t buf[64];
    uint32_t addr = 0;
    uint16_t fromPort = 0;
    EXPECT_EQ(-1, P2PSocket_Rec(sock, buf, sizeof buf, &addr, &fromPort)) << "nothing waiting";

    // Peer -> socket: the sender reported in host order.
    struct sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_addr.s_addr = htonl(kLoopback);
    to.sin_port = htons(port);
    ASSERT_EQ(5, sendto(peer.fd, "hello", 5, 0, reinterpret_cast<struct sockaddr *>(&to), sizeof to));
    int got = -1;
    for (int i = 0; i < 500 && got < 0; ++i) {  // delivery on loopback is prompt; poll patiently
        got = P2PSocket_Rec(sock, buf, sizeof buf, &addr, &fromPort);
        if (got < 0) {
            usleep(10000);
        }
    }
    ASSERT_EQ(5, got);
    EXPECT_EQ(0, std::memcmp("hello", buf, 5));
    EXPECT_EQ(kOddLoopback, addr);
    EXPECT_EQ(peer.port, fromPort);

    // Socket -> peer at a host-order address and port.
    const uint8_t data[] = {1, 2, 3, 4, 5, 6, 7};
    EXPECT_EQ(7, P2PSocket_Send(sock, data, sizeof data, kOddLoopback, peer.port));
    struct sockaddr_in from{};
    socklen_t fromLen = sizeof from;
    ASSERT_EQ(7, recvfrom(peer.fd, buf, sizeof buf, 0, reinterpret_cast<struct sockaddr *>(&from), &fromLen));
    EXPECT_EQ(0, std::memcmp(data, buf, sizeof data));
    EXPECT_EQ(port, ntohs(from.sin_port));

    // Null out-pointers still give the count; a long datagram is cut.
    ASSERT_EQ(10, sendto(peer.fd, "0123456789", 10, 0, reinterpret_cast<struct sockaddr *>(&to), sizeof to));
    got = -1;
    for (int i = 0; i < 500 && got < 0; ++i) {
        got = P2PSocket_Rec(sock, buf, 4, nullptr, nullptr);
        if (got < 0) {
            usleep(10000);
        }
    }
    EXPECT_EQ(4, got);
    EXPECT_EQ(0, std::memcmp("0123", buf, 4));
    EXPECT_EQ(-1, P2PSocket_Rec(sock, buf, sizeof buf, nullptr, nullptr)) << "the rest is gone";

    EXPECT_EQ(0, P2PSocket_Delete(sock));
}

TEST(P2PSocket, FailuresLeaveNothingOpen)
{
    Peer holder(kLoopback);
    ASSERT_TRUE(holder.ok);
    // Bound to 127.0.0.1:p, the port conflicts with INADDR_ANY:p.
    const int before = CountFds();
    EXPECT_EQ(nullptr, P2PSocket_Create(holder.port));
    EXPECT_EQ(before, CountFds());

    uint8_t buf[4] = {};
    EXPECT_EQ(-1, P2PSocket_Delete(nullptr));
    EXPECT_EQ(-1, P2PSocket_Rec(nullptr, buf, sizeof buf, nullptr, nullptr));
    EXPECT_EQ(-1, P2PSocket_Send(nullptr, buf, sizeof buf, kLoopback, holder.port));
}

}  // namespace
