// sdireg against /dev/gv7600 answered by the ioctl interposer
// (dev_gv7600.cpp), which keeps a register array in a state file: what one
// run writes the next run reads.
#include <gtest/gtest.h>

#include <unistd.h>

#include <sstream>
#include <string>
#include <vector>

#include "sandbox.h"

namespace {

// "<request> <note> <result>" of each answered ioctl.
std::vector<std::string> Ioctls()
{
    // One entry per log line, in log order, so a test can compare the whole run with a literal
    // list.
    std::vector<std::string> calls;
    for (const auto &line : sbx::IoctlLog()) {
        std::istringstream fields(line);
        std::string ns, pid, path, request, result, word, note;
        // The first four fields sit at fixed places. Only the request is kept of them: the pid
        // differs from run to run and could not be matched against a literal.
        fields >> ns >> pid >> path >> request;
        std::vector<std::string> rest;
        // The note may be several words, so the rest is collected first and its last word taken as
        // the result: "read 0x1f=0xa5 0" splits into the note "read 0x1f=0xa5" and the result "0".
        while (fields >> word) {
            rest.push_back(word);
        }
        result = rest.empty() ? "" : rest.back();
        // Written as i + 1 < size because size() - 1 would wrap around on a line with nothing
        // after the request.
        for (size_t i = 0; i + 1 < rest.size(); ++i) {
            note += (i != 0 ? " " : "") + rest[i];
        }
        calls.push_back(request + " " + note + " " + result);
    }
    return calls;
}

// Each Sdireg() call is a new process, so the register state file is what carries a value from one
// call to the next within a test.
class SdiregTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        sbx::PutFile("/dev/gv7600", "");
        // A register file left by an earlier test would hide the preset values, and an old log
        // would shift the entries that tests pick by index.
        unlink("/tmp/vou-devices/gv7600.regs");
        unlink("/tmp/ioctl.log");
    }
    void TearDown() override
    {
        unlink("/dev/gv7600");
        unlink("/tmp/vou-devices/gv7600.regs");
    }
    static sbx::Result Sdireg(const std::vector<std::string> &args, const std::vector<std::string> &extraEnv = {})
    {
        std::vector<std::string> argv{sbx::Program("sdireg")};
        argv.insert(argv.end(), args.begin(), args.end());
        auto env = sbx::InterposerEnv();
        // Every run gets the preset, including the one that reads a register back after a write;
        // the write test therefore relies on stored values winning over it.
        env.emplace_back("VOU_GV7600_PRESET=0x1f=0xa5,0x20=0xfffe,0xffff=0x1234");
        env.insert(env.end(), extraEnv.begin(), extraEnv.end());
        return sbx::Run(argv, env);
    }
};

// One row: the address as typed, the exact standard output, and the single ioctl expected in the
// log.
struct Read {
    const char *addr;
    const char *out;
    const char *logged;
};

TEST_F(SdiregTest, ReadsPrintAddressAndValue)
{
    // The first three rows are one address in hex, decimal and octal. Further down, 4294967297 is
    // 2^32 + 1: saturated to 0xffffffff it leaves 0xffff, where a 64-bit conversion would leave
    // 0x1. -0xffe1 becomes 0xffff001f, hence 0x1f.
    const Read reads[] = {
        {"0x1f", "0x1f: 0xa5(165)\n", "0x80044700 read 0x1f=0xa5 0"},
        {"31", "0x1f: 0xa5(165)\n", "0x80044700 read 0x1f=0xa5 0"},
        {"037", "0x1f: 0xa5(165)\n", "0x80044700 read 0x1f=0xa5 0"},
        // The value is unsigned 16-bit: never a negative decimal.
        {"0x20", "0x20: 0xfffe(65534)\n", "0x80044700 read 0x20=0xfffe 0"},
        // Addresses keep their low 16 bits.
        {"0x1001f", "0x1f: 0xa5(165)\n", "0x80044700 read 0x1f=0xa5 0"},
        {"-1", "0xffff: 0x1234(4660)\n", "0x80044700 read 0xffff=0x1234 0"},
        {"reg", "0x0: 0x0(0)\n", "0x80044700 read 0x0=0x0 0"},
        // As the board's 32-bit strtoul converts: overflow saturates, a
        // minus sign negates in 32 bits, a space after the sign is no number.
        {"4294967297", "0xffff: 0x1234(4660)\n", "0x80044700 read 0xffff=0x1234 0"},
        {"-0xffe1", "0x1f: 0xa5(165)\n", "0x80044700 read 0x1f=0xa5 0"},
        {"- 31", "0x0: 0x0(0)\n", "0x80044700 read 0x0=0x0 0"},
    };
    for (const auto &c : reads) {
        // The log grows across runs; without this the comparison below, which wants exactly one
        // entry, would fail from the second row on.
        unlink("/tmp/ioctl.log");
        const auto r = Sdireg({c.addr});
        EXPECT_EQ(0, r.status) << c.addr;
        EXPECT_EQ(c.out, r.out) << c.addr;
        EXPECT_EQ("", r.err) << c.addr;
        EXPECT_EQ(std::vector<std::string>{c.logged}, Ioctls()) << c.addr;
    }
}

struct Write {
    const char *addr;
    const char *value;
    // Kept apart from addr because the written address may be wider than 16 bits: 0x10021 is read
    // back at 0x21.
    const char *readAddr;
    const char *readBack;
};

TEST_F(SdiregTest, WritesAreSilentAndReadBack)
{
    const Write writes[] = {
        {"0x1f", "0x10", "0x1f", "0x1f: 0x10(16)\n"},
        // 1 + 2^16 keeps its low 16 bits.
        {"0x1f", "65537", "0x1f", "0x1f: 0x1(1)\n"},
        {"0x10021", "0177777", "0x21", "0x21: 0xffff(65535)\n"},
        {"5", "-2", "5", "0x5: 0xfffe(65534)\n"},
    };
    for (const auto &c : writes) {
        auto r = Sdireg({c.addr, c.value});
        EXPECT_EQ(0, r.status) << c.addr << " " << c.value;
        EXPECT_EQ("", r.out) << c.addr << " " << c.value;
        r = Sdireg({c.readAddr});
        EXPECT_EQ(c.readBack, r.out) << c.addr << " " << c.value;
    }
    // The log is not cleared between rows and each row adds a write and then a read, so row n's
    // write is entry 2n: 0 for the first row, 2 for the second.
    EXPECT_EQ("0x40044701 write 0x1f=0x10 0", Ioctls().at(0));
    EXPECT_EQ("0x40044701 write 0x1f=0x1 0", Ioctls().at(2));
}

TEST_F(SdiregTest, WrongArgumentCountPrintsUsageAndSucceeds)
{
    // The usage text names the program by the path it was started with, and is expected on
    // standard error although the exit status is 0.
    const std::string usage = "\nUsage:\t" + sbx::Program("sdireg") +
                              " { regaddr } [ regval ]\n"
                              "\tregaddr : spi reg address\n"
                              "\tregval  : spi reg value\n\n";
    for (const auto &args : std::vector<std::vector<std::string>>{{}, {"1", "2", "3"}}) {
        const auto r = Sdireg(args);
        EXPECT_EQ(0, r.status) << args.size();
        EXPECT_EQ("", r.out) << args.size();
        EXPECT_EQ(usage, r.err) << args.size();
    }
    EXPECT_TRUE(Ioctls().empty());
}

TEST_F(SdiregTest, DriverAbsentOrFailing)
{
    struct Failing {
        std::vector<std::string> args;
        std::vector<std::string> env;
        const char *out;
    };
    const Failing cases[] = {
        {{"0x1f"}, {"VOU_GV7600_FAIL=5"}, "get gv7600 reg val failed\n"},
        {{"0x1f", "1"}, {"VOU_GV7600_FAIL=5"}, "set gv7600 reg val failed\n"},
    };
    for (const auto &c : cases) {
        const auto r = Sdireg(c.args, c.env);
        // An exit status keeps only its low eight bits, so -1 would arrive here as 255.
        EXPECT_EQ(255, r.status) << c.out;
        EXPECT_EQ(c.out, r.out);
    }
    // The failed write changed nothing.
    EXPECT_EQ("0x1f: 0xa5(165)\n", Sdireg({"0x1f"}).out);

    // Second half: the same arguments with the device node gone and no failure requested. The
    // messages must match those of a refused ioctl, again on standard output.
    unlink("/dev/gv7600");
    for (const auto &c : cases) {
        const auto r = Sdireg(c.args);
        EXPECT_EQ(255, r.status) << c.out;
        EXPECT_EQ(c.out, r.out);
        EXPECT_EQ("", r.err);
    }
}

}  // namespace
