// The watchdog against a fake /dev/watchdog: a plain file in the sandbox's
// /dev, its requests answered and logged (with monotonic timestamps) by the
// ioctl interposer (sim/interposer/dev_watchdog.cpp). sbx_watchdog runs the
// library calls as steps (see progs/sbx_watchdog.cpp).
#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <cstdlib>

#include <algorithm>
#include <sstream>
#include <string>
#include <vector>

#include "sandbox.h"

namespace {

constexpr const char *kStepLog = "/tmp/steps.log";  // the interposer's, when asked for
constexpr const char *kQuitLine = "receive sigint!process quit,let kernel feed watchdog!!!\n";

using Call = sbx::IoctlCall;

// The answered watchdog requests, in order.
std::vector<Call> WatchdogCalls()
{
    return sbx::IoctlCalls("/dev/watchdog");
}

std::vector<std::string> Notes(const std::vector<Call> &calls)
{
    std::vector<std::string> notes;
    for (const auto &c : calls) {
        notes.push_back(c.note);
    }
    return notes;
}

std::vector<Call> Feeds(const std::vector<Call> &calls)
{
    return sbx::WithRequest(calls, "0x80045705");
}

class Watchdog : public ::testing::Test {
protected:
    void SetUp() override { sbx::PutFile("/dev/watchdog", "", 0600); }
    void TearDown() override
    {
        unlink("/dev/watchdog");
        unlink("/tmp/ioctl.log");
        unlink(kStepLog);
    }
    static std::vector<std::string> Env(const std::vector<std::string> &extra = {})
    {
        auto env = sbx::InterposerEnv();
        env.insert(env.end(), extra.begin(), extra.end());
        return env;
    }
    static std::vector<std::string> Argv(const std::vector<std::string> &steps)
    {
        std::vector<std::string> argv{sbx::Program("sbx_watchdog")};
        argv.insert(argv.end(), steps.begin(), steps.end());
        return argv;
    }
    // Waits (patiently: this machine may be slow) until n feeds are logged.
    static std::vector<Call> WaitForFeeds(size_t n)
    {
        for (int i = 0; i < 600; ++i) {
            auto calls = WatchdogCalls();
            if (Feeds(calls).size() >= n) {
                return calls;
            }
            usleep(50000);
        }
        return WatchdogCalls();
    }
};

TEST_F(Watchdog, FeederArmsFiveSecondsAndFeedsEveryHalfSecond)
{
    sbx::Process feeder(Argv({"thread", "policy", "wait"}), Env());
    ASSERT_TRUE(feeder.WaitForOutput("watchdog timeout:5\n", 20000)) << feeder.out();
    const auto calls = WaitForFeeds(8);
    feeder.Signal(SIGINT);
    EXPECT_EQ(255, feeder.Wait());

    EXPECT_NE(std::string::npos, feeder.out().find("create=0\n"));
    EXPECT_NE(std::string::npos, feeder.out().find("thread policy=FIFO prio=99\n")) << feeder.out();
    EXPECT_EQ(std::string::npos, feeder.out().find("refused")) << feeder.out();
    ASSERT_GE(calls.size(), 10u);
    EXPECT_EQ("0xc0045706", calls[0].request);
    EXPECT_EQ("set=5", calls[0].note);
    EXPECT_EQ("0x80045707", calls[1].request);
    EXPECT_EQ("get=5", calls[1].note);
    const auto feeds = Feeds(calls);
    ASSERT_GE(feeds.size(), 8u);
    for (const auto &f : feeds) {
        EXPECT_EQ("keepalive:arg=0", f.note);
    }
    // The first two feeds (Watchdog_Init's, then the loop's) come with no
    // sleep between them; after that one sleep of 500 ms separates feeds.
    // Upper bounds are generous: this machine is shared and noisy.
    EXPECT_LT(feeds[1].ns - feeds[0].ns, 450'000'000LL);
    std::vector<long long> periods;
    for (size_t i = 2; i < feeds.size(); ++i) {
        periods.push_back(feeds[i].ns - feeds[i - 1].ns);
        EXPECT_GE(periods.back(), 495'000'000LL) << "feed " << i;
        EXPECT_LE(periods.back(), 3'000'000'000LL) << "feed " << i;
    }
    std::sort(periods.begin(), periods.end());
    EXPECT_LE(periods[periods.size() / 2], 1'000'000'000LL) << "median period";

    // SIGINT: one hand-over request, after the feeds, and the line.
    const auto after = WatchdogCalls();
    ASSERT_FALSE(after.empty());
    EXPECT_EQ("0x4004571e", after.back().request);
    EXPECT_EQ("kernelfeed:arg=0", after.back().note);
    EXPECT_EQ(1, std::count_if(after.begin(), after.end(), [](const Call &c) { return c.request == "0x4004571e"; }));
    EXPECT_NE(std::string::npos, feeder.out().find(kQuitLine));
}

TEST_F(Watchdog, SignalsHandFeedingToTheKernel)
{
    for (const int sig : {SIGINT, SIGUSR1}) {
        unlink("/tmp/ioctl.log");
        sbx::Process p(Argv({"init", "5", "wait"}), Env());
        ASSERT_TRUE(p.WaitForOutput("ready\n", 20000)) << p.out();
        p.Signal(sig);
        EXPECT_EQ(255, p.Wait()) << sig;
        EXPECT_EQ("watchdog timeout:5\ninit=0\nready\n" + std::string(kQuitLine), p.out()) << sig;
        EXPECT_EQ(std::vector<std::string>({"set=5", "get=5", "keepalive:arg=0", "kernelfeed:arg=0"}),
                  Notes(WatchdogCalls()))
            << sig;
    }
}

TEST_F(Watchdog, ExplicitOperations)
{
    // The device may well get descriptor 0: it is acted on like any other.
    for (const bool onZero : {false, true}) {
        unlink("/tmp/ioctl.log");
        std::vector<std::string> steps{"init", "7", "fds", "feed", "feed", "delete", "delete", "feed", "fds", "wait"};
        if (onZero) {
            steps.insert(steps.begin(), "closestdin");
        }
        sbx::Process p(Argv(steps), Env());
        ASSERT_TRUE(p.WaitForOutput("ready\n", 20000)) << p.out();
        p.Signal(SIGINT);
        EXPECT_EQ(255, p.Wait());
        EXPECT_EQ("watchdog timeout:7\ninit=0\nwdfds=1 cloexec=1\nfeed=0\nfeed=0\ndelete=0\ndelete=0\nfeed=-1\n"
                  "wdfds=0 cloexec=0\nready\n" + std::string(kQuitLine),
                  p.out())
            << "on descriptor 0: " << onZero;
        // One hand-over, by the first delete; none from the signal after it.
        EXPECT_EQ(std::vector<std::string>(
                      {"set=7", "get=7", "keepalive:arg=0", "keepalive:arg=0", "keepalive:arg=0", "kernelfeed:arg=0"}),
                  Notes(WatchdogCalls()))
            << "on descriptor 0: " << onZero;
    }
}

TEST_F(Watchdog, SignalOnDescriptorZeroStillHandsOver)
{
    sbx::Process p(Argv({"closestdin", "init", "5", "wait"}), Env());
    ASSERT_TRUE(p.WaitForOutput("ready\n", 20000)) << p.out();
    p.Signal(SIGUSR1);
    EXPECT_EQ(255, p.Wait());
    EXPECT_EQ(std::vector<std::string>({"set=5", "get=5", "keepalive:arg=0", "kernelfeed:arg=0"}),
              Notes(WatchdogCalls()));
}

struct DriverCase {
    const char *what;
    std::vector<std::string> env;
    std::string out;
    std::vector<std::string> notes;
};

TEST_F(Watchdog, WhatTheDriverAnswers)
{
    const DriverCase cases[] = {
        {"time-out refused: the driver's own is read back", {"VOU_WDT_MAX=3", "VOU_WDT_TIMEOUT=2"},
         "watchdog timeout:2\ninit=0\nfeed=0\ndelete=0\n", {"set=5", "get=2", "keepalive:arg=0", "keepalive:arg=0", "kernelfeed:arg=0"}},
        {"time-out clamped", {"VOU_WDT_CLAMP=4"}, "watchdog timeout:4\ninit=0\nfeed=0\ndelete=0\n",
         {"set=5", "get=4", "keepalive:arg=0", "keepalive:arg=0", "kernelfeed:arg=0"}},
        {"read-back refused: handed to the kernel, closed and forgotten", {"VOU_WDT_REFUSE=gettimeout"},
         "init=-1\nfeed=-1\ndelete=0\nwdfds=0 cloexec=0\n", {"set=5", "get=refused", "kernelfeed:arg=0"}},
        {"feeds refused", {"VOU_WDT_REFUSE=keepalive"}, "watchdog timeout:5\ninit=0\nfeed=-1\ndelete=0\n",
         {"set=5", "get=5", "keepalive:arg=0", "keepalive:arg=0", "kernelfeed:arg=0"}},
        {"hand-over refused: ignored", {"VOU_WDT_REFUSE=kernelfeed,settimeout"},
         "watchdog timeout:60\ninit=0\nfeed=0\ndelete=0\nwdfds=0 cloexec=0\n",
         {"set=5", "get=60", "keepalive:arg=0", "keepalive:arg=0", "kernelfeed:arg=0"}},
    };
    for (const auto &c : cases) {
        unlink("/tmp/ioctl.log");
        std::vector<std::string> steps{"init", "5", "feed", "delete"};
        if (c.out.find("wdfds") != std::string::npos) {
            steps.push_back("fds");
        }
        const auto r = sbx::Run(Argv(steps), Env(c.env));
        EXPECT_EQ(0, r.status) << c.what;
        EXPECT_EQ(c.out, r.out) << c.what;
        EXPECT_EQ(c.notes, Notes(WatchdogCalls())) << c.what;
    }
}

// The threads of `pid` that tried to open the device, in order: one tid per
// "open /dev/watchdog" step in the interposer's step log (written once the
// open has returned, refused or not).
std::vector<int> OpenTries(pid_t pid, const std::string &log)
{
    std::vector<int> tids;
    for (const auto &s : sbx::StepLog(log, pid)) {
        if (s.step == "open /dev/watchdog") {
            tids.push_back(s.tid);
        }
    }
    return tids;
}

// Voluntary context switches of thread `tid` of `pid` (one per sleep of its
// loop); -1 when the thread is gone.
long Sleeps(pid_t pid, int tid)
{
    std::istringstream status(
        sbx::ReadFile("/proc/" + std::to_string(pid) + "/task/" + std::to_string(tid) + "/status"));
    for (std::string line; std::getline(status, line);) {
        if (line.rfind("voluntary_ctxt_switches:", 0) == 0) {
            return std::atol(line.c_str() + line.find(':') + 1);
        }
    }
    return -1;
}

TEST_F(Watchdog, WithoutTheDeviceTheProcessLivesOn)
{
    unlink("/dev/watchdog");
    unlink(kStepLog);
    sbx::Process p(Argv({"init", "5", "feed", "delete", "thread", "wait"}), Env({std::string("VOU_STEP_LOG=") + kStepLog}));
    ASSERT_TRUE(p.WaitForOutput("ready\n", 20000)) << p.out();
    // Two tries: "init" on the main thread, then the feeder's one. Only once
    // the feeder's has returned may the device appear (a thread that is
    // merely asleep may not have tried yet: under qemu-user a new thread
    // waits on the emulator's locks first).
    std::vector<int> tries;
    for (int i = 0; i < 2000 && (tries = OpenTries(p.pid(), kStepLog)).size() < 2; ++i) {
        usleep(10000);
    }
    ASSERT_EQ(2u, tries.size()) << sbx::ReadFile(kStepLog);
    EXPECT_EQ(p.pid(), tries[0]);
    const int feeder = tries[1];
    ASSERT_NE(p.pid(), feeder) << "the second try was not the feeder's";
    // A device appearing later is never opened: the feeder tried once. Its
    // loop goes round twice more (two more sleeps) meanwhile.
    sbx::PutFile("/dev/watchdog", "", 0600);
    const long before = Sleeps(p.pid(), feeder);
    ASSERT_GE(before, 0) << "the feeder thread is gone";
    for (int i = 0; i < 3000 && Sleeps(p.pid(), feeder) < before + 2; ++i) {
        usleep(10000);
    }
    ASSERT_GE(Sleeps(p.pid(), feeder), before + 2) << "the feeder's loop stopped going round";
    // No handler was installed: SIGINT ends the still running process as
    // signals do by default.
    p.Signal(SIGINT);
    EXPECT_EQ(128 + SIGINT, p.Wait());
    EXPECT_EQ("init=-1\nfeed=-1\ndelete=0\ncreate=0\nready\n", p.out());
    EXPECT_TRUE(WatchdogCalls().empty());
    EXPECT_EQ(tries, OpenTries(p.pid(), kStepLog));
}

TEST_F(Watchdog, RefusedReadBackInstallsNoHandler)
{
    sbx::Process p(Argv({"init", "5", "wait"}), Env({"VOU_WDT_REFUSE=gettimeout"}));
    ASSERT_TRUE(p.WaitForOutput("ready\n", 20000)) << p.out();
    p.Signal(SIGINT);
    EXPECT_EQ(128 + SIGINT, p.Wait());
    EXPECT_EQ("init=-1\nready\n", p.out());
    EXPECT_EQ(std::vector<std::string>({"set=5", "get=refused", "kernelfeed:arg=0"}), Notes(WatchdogCalls()));
}

// The open armed the watchdog, so a refused read-back must not simply close
// it: on a driver that keeps running after close nobody would feed it. The
// hand-over is logged only while the descriptor is still open (the
// interposer answers requests on open descriptors only), so its note shows
// it came before the close.
TEST_F(Watchdog, RefusedReadBackHandsTheArmedDeviceToTheKernel)
{
    for (const bool handOverRefused : {false, true}) {
        unlink("/tmp/ioctl.log");
        const std::string refuse = handOverRefused ? "gettimeout,kernelfeed" : "gettimeout";
        const auto r = sbx::Run(Argv({"init", "5", "fds", "init", "5", "fds"}), Env({"VOU_WDT_REFUSE=" + refuse}));
        EXPECT_EQ(0, r.status);
        // Each Init opens afresh (the first closed the device) and is refused.
        EXPECT_EQ("init=-1\nwdfds=0 cloexec=0\ninit=-1\nwdfds=0 cloexec=0\n", r.out) << refuse;
        EXPECT_EQ(std::vector<std::string>(
                      {"set=5", "get=refused", "kernelfeed:arg=0", "set=5", "get=refused", "kernelfeed:arg=0"}),
                  Notes(WatchdogCalls()))
            << refuse;
    }
}

// Watchdog devices allow one open (the stand-in refuses a second one with
// EBUSY, as softdog does). A second Init while the device is open must keep
// the armed descriptor and configure it again: failing and forgetting it
// would stop every feed while the device stays armed.
TEST_F(Watchdog, SecondInitReusesTheOpenDevice)
{
    sbx::Process p(Argv({"init", "5", "init", "7", "fds", "feed", "wait"}), Env());
    ASSERT_TRUE(p.WaitForOutput("ready\n", 20000)) << p.out();
    p.Signal(SIGINT);
    EXPECT_EQ(255, p.Wait());
    EXPECT_EQ("watchdog timeout:5\ninit=0\nwatchdog timeout:7\ninit=0\nwdfds=1 cloexec=1\nfeed=0\nready\n" +
                  std::string(kQuitLine),
              p.out());
    EXPECT_EQ(std::vector<std::string>({"set=5", "get=5", "keepalive:arg=0", "set=7", "get=7", "keepalive:arg=0",
                                        "keepalive:arg=0", "kernelfeed:arg=0"}),
              Notes(WatchdogCalls()));

    // After Watchdog_Delete the next Init opens the device again.
    unlink("/tmp/ioctl.log");
    const auto r = sbx::Run(Argv({"init", "5", "delete", "init", "6", "fds", "delete"}), Env());
    EXPECT_EQ("watchdog timeout:5\ninit=0\ndelete=0\nwatchdog timeout:6\ninit=0\nwdfds=1 cloexec=1\ndelete=0\n",
              r.out);
    EXPECT_EQ(std::vector<std::string>({"set=5", "get=5", "keepalive:arg=0", "kernelfeed:arg=0", "set=6", "get=6",
                                        "keepalive:arg=0", "kernelfeed:arg=0"}),
              Notes(WatchdogCalls()));
}

// The stand-in's one-open rule itself, which the test above relies on.
TEST_F(Watchdog, StandInRefusesASecondOpen)
{
    const auto r = sbx::Run(Argv({"init", "5", "open", "fds"}), Env());
    EXPECT_EQ("watchdog timeout:5\ninit=0\nopen=-1 errno=16\nwdfds=1 cloexec=1\n", r.out);
    EXPECT_EQ("open=busy", Notes(WatchdogCalls()).back());
}

TEST_F(Watchdog, FeederWithoutRealTimeRightsStillFeeds)
{
    sbx::Process p(Argv({"nort", "thread", "policy", "wait"}), Env());
    ASSERT_TRUE(p.WaitForOutput("ready\n", 20000)) << p.out();
    ASSERT_TRUE(p.WaitForOutput("watchdog timeout:5\n", 20000)) << p.out();
    const auto calls = WaitForFeeds(4);
    p.Signal(SIGUSR1);
    EXPECT_EQ(255, p.Wait());
    const std::string &out = p.out();
    EXPECT_NE(std::string::npos, out.find("nort=0\n")) << out;
    // The feeder's own line may come before or after "create=0".
    EXPECT_NE(std::string::npos, out.find("watchdog feeder: real-time scheduling refused, feeding at normal priority\n"))
        << out;
    EXPECT_NE(std::string::npos, out.find("create=0\n")) << out;
    EXPECT_NE(std::string::npos, out.find("thread policy=OTHER prio=0\n")) << out;
    EXPECT_GE(Feeds(calls).size(), 4u);
    EXPECT_NE(std::string::npos, out.find(kQuitLine));
    EXPECT_EQ("kernelfeed:arg=0", WatchdogCalls().back().note);
}

}  // namespace
