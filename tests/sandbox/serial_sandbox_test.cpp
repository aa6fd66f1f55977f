// The console pair and the modem-status test of the serial port, with
// /dev/console and /dev/tty1 bound to ptys and TIOCCONS answered (never
// issued) by the ioctl interposer.
#include <gtest/gtest.h>

#include <termios.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "sandbox.h"

namespace {

class ConsoleTest : public ::testing::Test {
protected:
    void TearDown() override
    {
        sbx::ClosePty(console_);
        sbx::ClosePty(tty1_);
        sbx::UndoBinds();
        unlink("/dev/console");
        unlink("/dev/tty1");
        unlink("/tmp/ioctl.log");
    }
    sbx::Result Probe(const std::vector<std::string> &ops, std::vector<std::string> env = sbx::InterposerEnv())
    {
        std::vector<std::string> argv{sbx::Program("serial_probe")};
        argv.insert(argv.end(), ops.begin(), ops.end());
        return sbx::Run(argv, env);
    }
    // "path note" of each TIOCCONS the interposer answered.
    std::vector<std::string> ConsoleRequests()
    {
        std::vector<std::string> got;
        for (const auto &line : sbx::IoctlLog()) {
            if (line.find(" 0x0000541d ") != std::string::npos) {
                got.push_back(line.substr(line.find(" /dev/") + 1, line.find(" 0x") - line.find(" /dev/") - 1));
            }
        }
        return got;
    }
    sbx::Pty console_, tty1_;
};

TEST_F(ConsoleTest, RedirectsToTty1AndBackWithSavedSettings)
{
    console_ = sbx::BindPty("/dev/console");
    tty1_ = sbx::BindPty("/dev/tty1");
    struct termios t{};
    tcgetattr(console_.slaveHold, &t);
    t.c_lflag |= ICANON | ECHO;
    tcsetattr(console_.slaveHold, TCSANOW, &t);

    const auto r = Probe({"enable", "disable", "mangle", "enable", "disable", "enable"});
    EXPECT_EQ(0, r.status);
    EXPECT_EQ("enable=-1\ndisable=0\nenable=0\ndisable=0\nenable=0\n", r.out);
    EXPECT_EQ((std::vector<std::string>{"/dev/tty1", "/dev/console", "/dev/tty1", "/dev/console"}),
              ConsoleRequests());
    struct termios after{};
    tcgetattr(console_.slaveHold, &after);
    EXPECT_EQ(static_cast<tcflag_t>(ICANON | ECHO), after.c_lflag & (ICANON | ECHO));
}

// A daemon (a session leader without a terminal) that moves the console
// must not acquire /dev/console or /dev/tty1 as its controlling terminal: a
// hang-up or Ctrl-C there would end it.
TEST_F(ConsoleTest, DaemonAcquiresNoControllingTerminal)
{
    console_ = sbx::BindPty("/dev/console");
    tty1_ = sbx::BindPty("/dev/tty1");
    const auto r = Probe({"setsid", "ctty", "disable", "ctty", "enable", "ctty", "disable", "ctty"});
    EXPECT_EQ(0, r.status);
    EXPECT_EQ("setsid=0\nctty=none\ndisable=0\nctty=none\nenable=0\nctty=none\ndisable=0\nctty=none\n", r.out);
    EXPECT_EQ((std::vector<std::string>{"/dev/tty1", "/dev/console", "/dev/tty1"}), ConsoleRequests());
}

TEST_F(ConsoleTest, MissingDevices)
{
    // No console: nothing saved, nothing redirected.
    tty1_ = sbx::BindPty("/dev/tty1");
    auto r = Probe({"disable", "enable"});
    EXPECT_EQ("disable=-1\nenable=-1\n", r.out);
    EXPECT_TRUE(ConsoleRequests().empty());
    sbx::ClosePty(tty1_);
    sbx::UndoBinds();
    unlink("/dev/tty1");

    // No tty1: the settings are saved, so the console can still be restored.
    console_ = sbx::BindPty("/dev/console");
    r = Probe({"disable", "enable"});
    EXPECT_EQ("disable=-1\nenable=0\n", r.out);
    EXPECT_EQ((std::vector<std::string>{"/dev/console"}), ConsoleRequests());
}

TEST_F(ConsoleTest, RefusedRedirectionIsNotLookedAt)
{
    console_ = sbx::BindPty("/dev/console");
    tty1_ = sbx::BindPty("/dev/tty1");
    auto env = sbx::InterposerEnv();
    env.emplace_back("VOU_TIOCCONS_FAIL=1");
    EXPECT_EQ("disable=0\nenable=0\n", Probe({"disable", "enable"}, env).out);
}

TEST_F(ConsoleTest, ProbeRefusesToRunWithoutTheInterposer)
{
    console_ = sbx::BindPty("/dev/console");
    tty1_ = sbx::BindPty("/dev/tty1");
    const auto r = Probe({"disable"}, {});
    EXPECT_EQ(3, r.status);
    EXPECT_TRUE(ConsoleRequests().empty());
}

TEST_F(ConsoleTest, AcmValidWhileTheGadgetAnswersModemStatus)
{
    console_ = sbx::BindPty("/dev/ttyGS0");
    auto env = sbx::InterposerEnv();
    env.emplace_back("VOU_ACM_PATHS=/dev/ttyGS0");
    EXPECT_EQ("acm=1\n", Probe({"acm:/dev/ttyGS0"}, env).out);
    env.emplace_back("VOU_ACM_GONE=1");
    EXPECT_EQ("acm=0\n", Probe({"acm:/dev/ttyGS0"}, env).out);
    sbx::UndoBinds();
    unlink("/dev/ttyGS0");
}

}  // namespace
