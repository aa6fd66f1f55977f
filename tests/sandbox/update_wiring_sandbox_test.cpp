// How the update service is wired together, checked on the real binary in the
// sandbox: its own watchdog (armed through the fake /dev/watchdog, whose
// requests the ioctl interposer answers and logs with monotonic timestamps),
// the hand-over on SIGINT and SIGUSR1 (also at each step of start-up), and a
// start without the serial gadget port, where the USB network link must
// still be served.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <map>
#include <cstdlib>
#include <iostream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "frame_peer.h"
#include "sandbox.h"

namespace {

using sbx::Bytes;
using sbx::Host;

constexpr const char *kQuitLine = "receive sigint!process quit,let kernel feed watchdog!!!\n";
const Bytes kDeviceState = {0x00, 0x00, 0x01, 0x00, 0x00, 0x00};

using Call = sbx::IoctlCall;

// The watchdog requests that process `pid` made, in order.
std::vector<Call> WatchdogCalls(pid_t pid)
{
    std::vector<Call> calls;
    for (const auto &c : sbx::IoctlCalls("/dev/watchdog")) {
        if (c.pid == std::to_string(pid)) {
            calls.push_back(c);
        }
    }
    return calls;
}

std::vector<Call> Feeds(const std::vector<Call> &calls)
{
    return sbx::WithRequest(calls, "0x80045705");
}

// Waits (patiently: the machine is shared) until `pid` has fed n times.
std::vector<Call> WaitForFeeds(pid_t pid, size_t n)
{
    for (int i = 0; i < 600; ++i) {
        auto calls = WatchdogCalls(pid);
        if (Feeds(calls).size() >= n) {
            return calls;
        }
        usleep(50000);
    }
    return WatchdogCalls(pid);
}

class UpdateWiring : public ::testing::Test {
protected:
    void SetUp() override
    {
        std::system("rm -rf /mnt/userdata /var/update.pid /tmp/stubs/* /tmp/ioctl.log /tmp/vou-devices/*");
        mkdir("/mnt/userdata", 0755);
        mkdir("/mnt/userdata/tmp", 0755);
        sbx::BindStub("/usr/sbin/reboot");
        sbx::PutFile("/dev/watchdog", "");
        sbx::PutFile("/dev/mtd2", std::string(16 * 16384, '\xff'));
    }
    void TearDown() override
    {
        service_.reset();
        sbx::ClosePty(pty_);
        sbx::UndoBinds();
        unlink("/dev/ttyGS0");
    }
    // The driver's time-out before any request is 60 s: only a request for
    // 5 s makes the service print 5.
    void Start()
    {
        service_ = std::make_unique<sbx::Process>(std::vector<std::string>{sbx::Program("update")},
                                                  sbx::InterposerEnv());
    }
    sbx::Pty pty_;
    std::unique_ptr<sbx::Process> service_;
};

// The service arms its watchdog for 5 s, feeds it every 500 ms while it
// serves, and a signal hands feeding over to the kernel and ends it with 255.
class UpdateWatchdogSignal : public UpdateWiring, public ::testing::WithParamInterface<int> {};

TEST_P(UpdateWatchdogSignal, ArmsFeedsAndHandsOver)
{
    pty_ = sbx::BindPty("/dev/ttyGS0");
    Host host(pty_.master);
    Start();
    ASSERT_TRUE(service_->WaitForOutput("watchdog timeout:5\n", 20000)) << service_->out();
    const auto calls = WaitForFeeds(service_->pid(), 6);
    EXPECT_EQ(kDeviceState, host.Ask(0x00, 0x0C, {}).payload);  // serving meanwhile

    ASSERT_GE(calls.size(), 2u);
    EXPECT_EQ("set=5", calls[0].note);
    EXPECT_EQ("get=5", calls[1].note);
    const auto feeds = Feeds(calls);
    ASSERT_GE(feeds.size(), 6u);
    for (const auto &f : feeds) {
        EXPECT_EQ("keepalive:arg=0", f.note);
        EXPECT_EQ(0, f.result);
    }
    // Arming feeds once and the loop feeds at once after it; from then on
    // each feed follows a 500 ms sleep. Only the lower bound is checked: a
    // busy machine may stretch the period, never shorten it.
    for (size_t i = 2; i < feeds.size(); ++i) {
        EXPECT_GE(feeds[i].ns - feeds[i - 1].ns, 495'000'000LL) << "feed " << i;
    }

    service_->Signal(GetParam());
    EXPECT_EQ(255, service_->Wait());
    EXPECT_NE(std::string::npos, service_->out().find(kQuitLine)) << service_->out();
    const auto after = WatchdogCalls(service_->pid());
    ASSERT_FALSE(after.empty());
    EXPECT_EQ("kernelfeed:arg=0", after.back().note);
    EXPECT_EQ(1, std::count_if(after.begin(), after.end(), [](const Call &c) { return c.request == "0x4004571e"; }));
}

INSTANTIATE_TEST_SUITE_P(Signals, UpdateWatchdogSignal, ::testing::Values(SIGINT, SIGUSR1),
                         [](const auto &p) { return std::string(p.param == SIGINT ? "SIGINT" : "SIGUSR1"); });

// The steps (sim/interposer/steps.cpp) that process `pid` logged, each
// named "<step>#<n>" for its n-th time.
std::vector<std::string> StepsOf(pid_t pid)
{
    std::vector<std::string> steps;
    std::map<std::string, int> seen;
    for (const auto &s : sbx::StepLog("/tmp/steps.log", pid)) {
        steps.push_back(s.step + "#" + std::to_string(++seen[s.step]));
    }
    return steps;
}

bool Ended(pid_t pid)
{
    const std::string stat = sbx::ReadFile("/proc/" + std::to_string(pid) + "/stat");
    const auto paren = stat.rfind(')');
    return paren == std::string::npos || stat.substr(paren + 1, 3) == " Z ";
}

// A stop at any moment of start-up ends the service with the watchdog handed
// over to the kernel, or never opened: armed and left unfed, it would reset
// the board. Every step the service makes on the board's paths until it
// serves and feeds (sim/interposer/steps.cpp) is a case: the thread that
// makes it waits there while SIGINT comes, and goes on a moment later.
TEST_F(UpdateWiring, AStopAtEachStepOfStartUpHandsTheWatchdogOver)
{
    pty_ = sbx::BindPty("/dev/ttyGS0");
    Host host(pty_.master);
    auto env = sbx::InterposerEnv();
    env.push_back("VOU_STEP_LOG=/tmp/steps.log");
    unlink("/tmp/steps.log");
    service_ = std::make_unique<sbx::Process>(std::vector<std::string>{sbx::Program("update")}, env);
    ASSERT_TRUE(service_->WaitForOutput("watchdog timeout:5\n", 20000)) << service_->out();
    WaitForFeeds(service_->pid(), 3);
    EXPECT_EQ(kDeviceState, host.Ask(0x00, 0x0C, {}).payload);
    std::vector<std::string> steps;
    for (const auto &step : StepsOf(service_->pid())) {
        if (step.substr(step.size() - 2) != "#3" && std::find(steps.begin(), steps.end(), step) == steps.end()) {
            steps.push_back(step);  // a step the loops repeat: its first two times
        }
    }
    service_->Signal(SIGINT);
    ASSERT_EQ(255, service_->Wait());
    ASSERT_NE(steps.end(), std::find(steps.begin(), steps.end(), "open /dev/watchdog#1"))
        << "pid " << service_->pid() << ", steps logged:\n" << sbx::ReadFile("/tmp/steps.log");
    std::ostringstream list;
    for (const auto &step : steps) {
        list << "  " << step << "\n";
    }
    std::cout << "steps of start-up:\n" << list.str();

    env.push_back("VOU_STEP_GATE=/tmp/gate");
    for (const auto &step : steps) {
        SCOPED_TRACE(step);
        std::system("rm -rf /tmp/gate /tmp/steps.log /tmp/ioctl.log /var/update.pid");
        mkdir("/tmp/gate", 0755);
        auto stepEnv = env;
        stepEnv.push_back("VOU_STEP_PAUSE=" + step);
        service_ = std::make_unique<sbx::Process>(std::vector<std::string>{sbx::Program("update")}, stepEnv);
        const pid_t pid = service_->pid();
        bool paused = false;
        for (int i = 0; i < 400 && !(paused = sbx::Exists("/tmp/gate/paused")); ++i) {
            usleep(50000);
        }
        ASSERT_TRUE(paused) << service_->out();
        service_->Signal(SIGINT);
        for (int i = 0; i < 40 && !Ended(pid); ++i) {
            usleep(50000);
        }
        sbx::PutFile("/tmp/gate/go", "");
        const int status = service_->Wait(20000);
        const auto calls = WatchdogCalls(pid);
        const auto made = StepsOf(pid);
        const bool opened = !calls.empty() || std::find(made.begin(), made.end(), "open /dev/watchdog#1") != made.end();
        if (opened) {
            EXPECT_EQ(255, status) << service_->out();
            // A feed the feeder was making meanwhile may be logged after it.
            EXPECT_EQ(1u, sbx::WithRequest(calls, "0x4004571e").size());
            EXPECT_NE(std::string::npos, service_->out().find(kQuitLine)) << service_->out();
        } else {
            EXPECT_TRUE(status == 255 || status == 128 + SIGINT) << status;
        }
    }
}

// Without /dev/ttyGS0 the service still starts, keeps its watchdog fed and
// answers on the USB network link (usb0 in a network namespace of the
// test's own).
TEST_F(UpdateWiring, WithoutTheGadgetPortItStillFeedsAndServesTheNetworkLink)
{
    ASSERT_EQ("", sbx::EnterUsbNetNamespace());
    unlink("/dev/ttyGS0");
    ASSERT_FALSE(sbx::Exists("/dev/ttyGS0"));
    Start();
    ASSERT_TRUE(service_->WaitForOutput("watchdog timeout:5\n", 20000)) << service_->out();

    const int udp = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(udp, 0);
    const struct sockaddr_in unit = sbx::UsbNetUnit(9310);
    const Bytes request = Host::Frame(0x00, 0x0C, {}, 13, 2, 0x4711);
    Bytes reply;
    // The link is bound during start-up: ask until it answers.
    for (int i = 0; i < 100 && reply.empty(); ++i) {
        sendto(udp, request.data(), request.size(), 0, reinterpret_cast<const sockaddr *>(&unit), sizeof unit);
        struct pollfd pfd = {udp, POLLIN, 0};
        if (poll(&pfd, 1, 200) > 0) {
            uint8_t buf[2048];
            const ssize_t n = recv(udp, buf, sizeof buf, 0);
            if (n >= 13 && Host::Answers(Bytes(buf, buf + n), request)) {
                reply.assign(buf + 11, buf + n - 2);
            }
        }
    }
    close(udp);
    EXPECT_EQ(kDeviceState, reply) << service_->out();

    const auto feeds = Feeds(WaitForFeeds(service_->pid(), 4));
    EXPECT_GE(feeds.size(), 4u);
    EXPECT_EQ(std::string::npos, service_->out().find("ERROR")) << service_->out();
    service_->Signal(SIGINT);
    EXPECT_EQ(255, service_->Wait());  // it was running all along, armed
}

}  // namespace
