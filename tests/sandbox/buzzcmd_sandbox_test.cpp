// buzzcmd against a pty bound at /dev/ttyO1: the test holds the master and
// reads exactly what the peer node would receive.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdint>
#include <vector>

#include "sandbox.h"

#include "test_bytes.h"

namespace {

using testbytes::Bytes;

// The check bytes are passed in as literals rather than computed here, so an error in a checksum
// routine cannot slip into both sides of the comparison.
Bytes Frame(uint8_t value, uint8_t checkLo, uint8_t checkHi)
{
    return {0x55, 0x0E, 0x04, 0x66, 0x0D, 0x0E, 0x00, 0x00, 0x40, 0x09, 0x10, value, checkLo, checkHi};
}

// Collects bytes until read() returns zero or an error. The master must therefore not block when
// it is empty, or a test expecting no bytes would hang.
Bytes Drain(int fd)
{
    Bytes got;
    uint8_t buf[256];
    for (ssize_t n; (n = read(fd, buf, sizeof buf)) > 0;) {
        got.insert(got.end(), buf, buf + n);
    }
    return got;
}

class BuzzcmdTest : public ::testing::Test {
protected:
    // Runs after tests that already closed the pty or never bound one, so both cleanup calls must
    // cope with nothing to release. The unlink removes the plain file one test leaves, which would
    // break the missing-port test.
    void TearDown() override
    {
        sbx::ClosePty(pty_);
        sbx::UndoBinds();
        unlink("/dev/ttyO1");
    }
    sbx::Result Buzz(const std::vector<std::string> &args, const std::vector<std::string> &env = {})
    {
        std::vector<std::string> argv{sbx::Program("buzzcmd")};
        argv.insert(argv.end(), args.begin(), args.end());
        return sbx::Run(argv, env);
    }
    sbx::Pty pty_;
};

struct Sent {
    const char *arg;
    Bytes frame;
};

TEST_F(BuzzcmdTest, WritesTheControlFrameForEachValue)
{
    // "2abc" expects the same frame as "2", since trailing text after a valid number is ignored.
    // Binding anew for every value keeps one run's bytes out of the next comparison.
    for (const Sent &c : {Sent{"1", Frame(1, 0xC9, 0x63)}, Sent{"2", Frame(2, 0x52, 0x51)},
                          Sent{"3", Frame(3, 0xDB, 0x40)}, Sent{"2abc", Frame(2, 0x52, 0x51)}}) {
        pty_ = sbx::BindPty("/dev/ttyO1");
        const auto r = Buzz({c.arg});
        EXPECT_EQ(0, r.status) << c.arg;
        EXPECT_EQ("", r.out) << c.arg;
        EXPECT_EQ(c.frame, Drain(pty_.master)) << c.arg;
        sbx::ClosePty(pty_);
        sbx::UndoBinds();
    }
}

struct Refused {
    std::vector<std::string> args;
    const char *message;
};

TEST_F(BuzzcmdTest, RefusesBadArgumentsWithoutSending)
{
    pty_ = sbx::BindPty("/dev/ttyO1");
    // The values cover both sides of the range 1 to 3, text without digits, and a number too big
    // for 64 bits. The port is drained once after the loop, so a byte sent by any case fails the
    // test.
    const Refused cases[] = {
        {{}, "args num err\n"},      {{"1", "2"}, "args num err\n"}, {{"0"}, "para err\n"},
        {{"4"}, "para err\n"},       {{"-1"}, "para err\n"},         {{"abc"}, "para err\n"},
        {{""}, "para err\n"},        {{"99999999999999999999"}, "para err\n"},
    };
    for (const auto &c : cases) {
        const auto r = Buzz(c.args);
        EXPECT_EQ(255, r.status) << c.message;
        EXPECT_EQ(c.message, r.out);
    }
    EXPECT_TRUE(Drain(pty_.master).empty());
}

TEST_F(BuzzcmdTest, MissingPortIsReported)
{
    ASSERT_FALSE(sbx::Exists("/dev/ttyO1"));
    const auto r = Buzz({"1"});
    EXPECT_EQ(255, r.status);
    EXPECT_EQ("Serial_Init err\n", r.out);
}

TEST_F(BuzzcmdTest, PortThatIsNotATerminalIsReported)
{
    // An empty regular file can be opened but is no terminal, so this reaches a later failure than
    // the missing node does, with the same message expected.
    sbx::PutFile("/dev/ttyO1", "");
    const auto r = Buzz({"1"});
    EXPECT_EQ(255, r.status);
    EXPECT_EQ("Serial_Init err\n", r.out);
}

// A write the port does not take whole must not be reported as success.
TEST_F(BuzzcmdTest, FailedWriteIsReported)
{
    pty_ = sbx::BindPty("/dev/ttyO1");
    for (const char *mode : {"VOU_FAIL_WRITE=/dev/ttyO1", "VOU_SHORT_WRITE=/dev/ttyO1"}) {
        auto env = sbx::InterposerEnv();
        env.emplace_back(mode);
        const auto r = Buzz({"3"}, env);
        EXPECT_EQ(255, r.status) << mode;
        EXPECT_EQ("Serial_Write err\n", r.out) << mode;
    }
}

}  // namespace
