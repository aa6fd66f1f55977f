// The host tool vou-update against the real update service in the sandbox:
// the tool on /dev/ttyACM0, the service on /dev/ttyGS0, a relay between the
// two ptys that can lose, corrupt or alter frames (simlink.h).
#include <gtest/gtest.h>

#include <sys/mount.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <termios.h>

#include <poll.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <regex>
#include <cstring>
#include <functional>
#include <regex>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "sandbox.h"
#include "simlink.h"
#include "test_gzip.h"

namespace {

// Each test pushes one archive, or sends one command, through the real tool and judges the outcome
// by three things: the tool's exit status, the text it prints, and what is left in the sandbox's
// files. Up() builds a unit and a relay and keeps them in the fixture; a test then puts an archive
// at kArchive and runs the tool as a separate process. The result on the unit is read from
// /dev/mtd2, from the mark the finishing script leaves, and from the uploaded copy, which must be
// gone. The parameterised suites vary the faults, the unit's environment or the arguments around
// this same path.
constexpr const char *kArchive = "/opt/tmp/update.tar.gz";
constexpr const char *kMark = "/mnt/userdata/mark";
constexpr const char *kOnUnit = "/mnt/userdata/tmp/usbupdate.tar.gz";

// When the unit runs this script, the mark holds "finished" and a newline, so comparing that file
// shows that the finishing step really ran.
const std::string kScript = std::string("#!/bin/sh\necho finished > ") + kMark + "\n";

class HostToolTest : public ::testing::Test {
protected:
    // `prepare` runs after the unit's files are laid out, before it starts.
    void Up(const sim::LinkFaults &faults = {}, const std::vector<std::string> &unitEnv = {},
            const std::function<void()> &prepare = {})
    {
        unit_ = std::make_unique<sim::Unit>();
        relay_ = std::make_unique<sim::Relay>(faults);
        relay_->Start();
        if (prepare) {
            prepare();
        }
        unit_->Start(unitEnv);
        ASSERT_TRUE(sim::WaitForUnit()) << unit_->Output();
    }
    void TearDown() override
    {
        relay_.reset();
        unit_.reset();
        sbx::UndoBinds();
    }
    std::string Image(size_t size = 60000) const { return sim::UImage(sim::Filler(size, 99)); }
    bool NandHolds(const std::string &image) const
    {
        return sbx::ReadFile("/dev/mtd2").compare(0, image.size(), image) == 0;
    }
    std::unique_ptr<sim::Unit> unit_;
    std::unique_ptr<sim::Relay> relay_;
};

TEST_F(HostToolTest, CleanPushInstallsAndReboots)
{
    Up();
    const std::string image = Image(200000);
    ASSERT_FALSE(sim::MakeArchive({{"uImage_DM810X_TI_EVM", image}, {"upgradefinish", kScript}}).empty());
    const sbx::Result r = sim::RunTool({"--reboot", "0", "push", kArchive});
    EXPECT_EQ(0, r.status) << r.out << r.err;
    EXPECT_NE(std::string::npos, r.out.find("the unit answered 00: installed")) << r.out;
    EXPECT_NE(std::string::npos, r.out.find("0 resend rounds")) << r.out;
    EXPECT_NE(std::string::npos, r.err.find("sent 100%")) << r.err;  // plain progress lines off a terminal
    EXPECT_TRUE(NandHolds(image));
    EXPECT_EQ("finished\n", sbx::ReadFile(kMark));
    EXPECT_FALSE(sbx::Exists(kOnUnit));
    // The reboot may come after the tool has exited, so this polls for up to 100 x 50 ms = 5 s.
    // The check below then also catches a second call.
    for (int i = 0; i < 100 && sbx::StubCalls("/usr/sbin/reboot").empty(); ++i) {
        usleep(50000);
    }
    EXPECT_EQ(1u, sbx::StubCalls("/usr/sbin/reboot").size());
}

// A unit with a trusted key: the tool's signed archive installs; its
// unsigned one is refused with F2, and the message says the signature may be
// why.
TEST_F(HostToolTest, PushToAUnitWithATrustedKey)
{
    std::system("rm -rf /tmp/etc /opt/tmp/keys && mkdir -p /tmp/etc/upper /tmp/etc/work /opt/tmp/keys");
    ASSERT_EQ(0, mount("overlay", "/etc", "overlay", 0, "lowerdir=/etc,upperdir=/tmp/etc/upper,workdir=/tmp/etc/work"))
        << std::strerror(errno);
    struct Unmount {
        ~Unmount() { umount2("/etc", MNT_DETACH); }
    } unmount;
    const std::string tool = sbx::Program("vou-update");
    ASSERT_EQ(0, sbx::Run({tool, "keygen", "/opt/tmp/keys/k.pem", "/opt/tmp/keys/k.pub.pem"}).status);
    sbx::PutFile("/etc/update/trusted_key.pem", sbx::ReadFile("/opt/tmp/keys/k.pub.pem"), 0644);
    const std::string image = Image(100000);
    sbx::PutFile("/opt/tmp/keys/image", image);
    sbx::PutFile("/opt/tmp/keys/script", kScript, 0755);
    Up();

    const std::vector<std::string> pack = {tool, "pack", "-o", kArchive, "/opt/tmp/keys/image", "/opt/tmp/keys/script"};
    ASSERT_EQ(0, sbx::Run(pack).status);
    sbx::Result r = sim::RunTool({"push", kArchive});
    EXPECT_EQ(12, r.status) << r.out << r.err;
    EXPECT_NE(std::string::npos, r.out.find("archive not signed")) << r.out;
    EXPECT_NE(std::string::npos, r.err.find("this archive is not signed")) << r.err;
    EXPECT_NE(std::string::npos, r.err.find("not signed by that key")) << r.err;
    EXPECT_FALSE(NandHolds(image));

    // Signed, but by a key the unit does not trust: the message says so,
    // and not that the archive lacks a signature.
    ASSERT_EQ(0, sbx::Run({tool, "keygen", "/opt/tmp/keys/o.pem", "/opt/tmp/keys/o.pub.pem"}).status);
    std::vector<std::string> otherPack = pack;
    otherPack.insert(otherPack.begin() + 2, {"--key", "/opt/tmp/keys/o.pem"});
    ASSERT_EQ(0, sbx::Run(otherPack).status);
    r = sim::RunTool({"push", kArchive});
    EXPECT_EQ(12, r.status) << r.out << r.err;
    EXPECT_NE(std::string::npos, r.out.find("archive signed")) << r.out;
    EXPECT_NE(std::string::npos, r.err.find("this archive is signed, so a unit that trusts a key trusts another"))
        << r.err;
    EXPECT_EQ(std::string::npos, r.err.find("not signed")) << r.err;
    EXPECT_FALSE(NandHolds(image));

    std::vector<std::string> signedPack = pack;
    signedPack.insert(signedPack.begin() + 2, {"--key", "/opt/tmp/keys/k.pem"});
    ASSERT_EQ(0, sbx::Run(signedPack).status);
    r = sim::RunTool({"push", kArchive});
    EXPECT_EQ(0, r.status) << r.out << r.err;
    EXPECT_TRUE(NandHolds(image));
    EXPECT_EQ("finished\n", sbx::ReadFile(kMark));
}

struct LossCase {
    const char *name;
    // The three "Every" values go to the relay unchanged; the cases below set 0 for a fault they
    // leave out.
    int window, dropBlockEvery, corruptBlockEvery, dropReplyEvery;
};

class LossyLinkTest : public HostToolTest, public ::testing::WithParamInterface<LossCase> {};

TEST_P(LossyLinkTest, PushCompletesWithTheRightImage)
{
    const LossCase &c = GetParam();
    sim::LinkFaults f;
    f.dropBlockEvery = c.dropBlockEvery;
    f.corruptBlockEvery = c.corruptBlockEvery;
    f.dropReplyEvery = c.dropReplyEvery;
    Up(f);
    const std::string image = Image(100000);
    ASSERT_FALSE(sim::MakeArchive({{"uImage_DM810X_TI_EVM", image}, {"upgradefinish", kScript}}).empty());
    // The short timeout makes the tool notice a lost frame soon, and the 8 retries leave room for
    // several losses in a row.
    const sbx::Result r =
        sim::RunTool({"-w", std::to_string(c.window), "-t", "400", "-r", "8", "push", kArchive});
    EXPECT_EQ(0, r.status) << r.out << r.err;
    EXPECT_TRUE(NandHolds(image));
    const sim::LinkCounters n = relay_->Counters();
    EXPECT_GT(n.blocksDropped + n.blocksCorrupted + n.repliesDropped, 0);  // the faults did happen
    // The leading space matters: "10 resend rounds" contains "0 resend rounds", but not with a
    // space in front of the 0.
    EXPECT_EQ(std::string::npos, r.out.find(" 0 resend rounds")) << r.out;
}

// Window 1 has a single block under way at a time, while 8 and 16 make the tool recover with
// further blocks outstanding. The last case mixes all three faults. The names become part of the
// test names, so they must be unique and made of letters, digits or underscores.
INSTANTIATE_TEST_SUITE_P(Faults, LossyLinkTest,
                         ::testing::Values(LossCase{"dropStopAndWait", 1, 9, 0, 0},
                                           LossCase{"dropWindow", 8, 9, 0, 0},
                                           LossCase{"corruptWindow", 8, 0, 11, 0},
                                           LossCase{"lostRepliesWindow", 8, 0, 0, 7},
                                           LossCase{"everythingWindow16", 16, 13, 17, 19}),
                         [](const auto &p) { return std::string(p.param.name); });

TEST_F(HostToolTest, UnitKilledMidPushIsReportedAndARerunSucceeds)
{
    sim::LinkFaults f;
    // The archive has to fill more than 30 blocks, or the push would end before the kill.
    f.killAfterBlocks = 30;
    Up(f);
    // Set after Up(), which creates the relay, and before the push, whose blocks trigger the kill.
    relay_->onKill = [this] { unit_->Kill(); };
    const std::string image = Image(150000);
    ASSERT_FALSE(sim::MakeArchive({{"uImage_DM810X_TI_EVM", image}, {"upgradefinish", kScript}}).empty());
    const sbx::Result first = sim::RunTool({"-w", "4", "-t", "300", "-r", "2", "push", kArchive});
    EXPECT_EQ(4, first.status) << first.out << first.err;
    EXPECT_NE(std::string::npos, first.err.find("stopped answering")) << first.err;
    EXPECT_NE(std::string::npos, first.err.find("run the push again")) << first.err;

    // Only the unit is restarted; the relay and the archive stay as they were, as when a user
    // simply repeats the command.
    unit_->Start();
    ASSERT_TRUE(sim::WaitForUnit());
    const sbx::Result again = sim::RunTool({"-w", "4", "push", kArchive});
    EXPECT_EQ(0, again.status) << again.out << again.err;
    EXPECT_TRUE(NandHolds(image));
    EXPECT_EQ("finished\n", sbx::ReadFile(kMark));
}

struct StatusCase {
    const char *name;
    bool tamper, notTar, noScript, scriptFails;
    // One NAME=value setting for the unit's process; the empty string means none.
    const char *unitEnv;
    int exitCode;
    const char *message;
};

class FailureStatusTest : public HostToolTest, public ::testing::WithParamInterface<StatusCase> {};

TEST_P(FailureStatusTest, ReachesTheUserAsMessageAndExitCode)
{
    const StatusCase &c = GetParam();
    sim::LinkFaults f;
    f.tamperBlock = c.tamper ? 3 : -1;
    std::vector<std::string> env;
    if (*c.unitEnv != '\0') {
        env.emplace_back(c.unitEnv);
    }
    Up(f, env);
    std::vector<std::pair<std::string, std::string>> members = {{"uImage_DM810X_TI_EVM", Image(300000)}};
    if (!c.noScript) {
        members.emplace_back("upgradefinish", c.scriptFails ? "#!/bin/sh\nexit 3\n" : kScript);
    }
    if (c.notTar) {
        sbx::PutFile(kArchive, sim::Filler(5000, 1));
    } else {
        ASSERT_FALSE(sim::MakeArchive(members).empty());
    }
    // What the tool refuses before sending is sent all the same, for the unit's answer.
    const sbx::Result r = c.notTar || c.noScript ? sim::RunTool({"--force", "push", kArchive})
                                                 : sim::RunTool({"push", kArchive});
    EXPECT_EQ(c.exitCode, r.status) << r.out << r.err;
    EXPECT_NE(std::string::npos, r.err.find(c.message)) << r.err;
    EXPECT_FALSE(sbx::Exists(kOnUnit));
}

// Each unit status has its own exit code: F2 gives 12, F1 13, FD 14, CF 15 and E0 16. A missing
// script and a failing one share E0. In nandVerify the write itself succeeds and only reading back
// block 0 is corrupted, so the verification has to find it.
INSTANTIATE_TEST_SUITE_P(
    Statuses, FailureStatusTest,
    ::testing::Values(
        StatusCase{"digestMismatch", true, false, false, false, "", 12, "status F2): digest mismatch"},
        StatusCase{"notATar", false, true, false, false, "", 13, "status F1): unpacking failed"},
        StatusCase{"noFinishScript", false, false, true, false, "", 16, "status E0): finishing script failed"},
        StatusCase{"scriptFails", false, false, false, true, "", 16, "status E0): finishing script failed"},
        // The writer moves a piece past a failing block: every block must fail.
        StatusCase{"nandWrite", false, false, false, false,
                   "VOU_MTD_WRITE_EIO=0,1,2,3,4,5,6,7,8,9,10,11,12,13,14,15,16,17,18,19,20,21,22,23,24,25,26,27,28,"
                   "29,30,31",
                   14,
                   "status FD): NAND write failed"},
        StatusCase{"nandVerify", false, false, false, false, "VOU_MTD_READ_CORRUPT=0", 15,
                   "status CF): NAND verification failed"}),
    [](const auto &p) { return std::string(p.param.name); });

struct ControlCase {
    const char *name;
    std::vector<std::string> args;
    int exitCode;
    const char *out;  // expected on stdout (or, for failures, stderr)
};

class ControlTest : public HostToolTest, public ::testing::WithParamInterface<ControlCase> {};

TEST_P(ControlTest, AnswersAsTheUnitDoes)
{
    const ControlCase &c = GetParam();
    Up();
    const sbx::Result r = sim::RunTool(c.args, 20000);
    EXPECT_EQ(c.exitCode, r.status) << r.out << r.err;
    EXPECT_NE(std::string::npos, (r.out + r.err).find(c.out)) << r.out << r.err;
}

// Exit 1 covers what is wrong with the request itself, such as an unknown command or writing a
// read-only item, while 10 goes with a refusal that carries the unit's status.
INSTANTIATE_TEST_SUITE_P(
    Commands, ControlTest,
    ::testing::Values(
        ControlCase{"state", {"state"}, 0, "device state: status 00, state 1"},
        ControlCase{"loader", {"loader"}, 0, "loader: the unit answered 00"},
        ControlCase{"version", {"version"}, 0, "hardware DE01"},
        ControlCase{"info", {"info"}, 0, "product VOU-DM810X"},
        ControlCase{"paramRead", {"param-get", "20", "26"}, 0, "parameter 26 = "},
        ControlCase{"paramWrite", {"param-set", "26=9"}, 0, "param-set: the unit answered 00"},
        ControlCase{"paramWriteReadOnly", {"param-set", "20=1"}, 1, "item 20 is read-only"},
        ControlCase{"fwctlStop", {"fwctl", "4"}, 0, "fwctl: the unit answered 00"},
        ControlCase{"fwctlRefused", {"fwctl", "5"}, 10, "status FF"},
        ControlCase{"unknownCommand", {"frobnicate"}, 1, "unknown command"}),
    [](const auto &p) { return std::string(p.param.name); });

TEST_F(HostToolTest, ParameterWrittenIsReadBack)
{
    Up();
    // Writing and reading are two runs of the tool, so the value cannot come from the tool's own
    // memory.
    EXPECT_EQ(0, sim::RunTool({"param-set", "26=42"}).status);
    const sbx::Result r = sim::RunTool({"param-get", "26"});
    EXPECT_EQ(0, r.status);
    EXPECT_NE(std::string::npos, r.out.find("parameter 26 = 42")) << r.out;
}

// The unit's parameter store preloaded with a different value at every index
// (its file format: "VPAR", version 1, count 64, the values, CRC-32; all
// little-endian): each item shows the value of its own index.
TEST_F(HostToolTest, ParameterReadShowsEachItemsOwnValue)
{
    // The file has to be written in `prepare`: earlier, the unit's files are not laid out yet;
    // later, the unit is already running.
    Up({}, {}, [] {
        std::string file = "VPAR";
        auto le32 = [&file](uint32_t v) {
            for (int i = 0; i < 4; ++i) {
                // Lowest byte first: 64 becomes 40 00 00 00 in hex.
                file.push_back(static_cast<char>(v >> (8 * i)));
            }
        };
        le32(1);
        le32(64);
        for (uint32_t i = 0; i < 64; ++i) {
            // Index 19 gets 0x1300 + 29 = 0x131D and index 25 gets 0x1900 + 35 = 0x1923. The tool
            // is expected to show 29 and 35, the low bytes. These run from 10 to 73 without
            // repeating, so a value read from a neighbouring index shows up.
            le32(0x100u * i + 10 + i);  // low byte 10 + index
        }
        // The usual reflected CRC-32: it starts with all ones, shifts right one bit at a time, and
        // is inverted at the end. It covers the 268 bytes from the magic to the last value and is
        // appended only after the loop, so it does not include itself.
        uint32_t crc = 0xFFFFFFFFu;
        for (const char c : file) {
            // The cast keeps a byte of 0x80 or more from being sign-extended into the upper bits
            // of the CRC.
            crc ^= static_cast<uint8_t>(c);
            for (int bit = 0; bit < 8; ++bit) {
                crc = (crc & 1u) != 0 ? (crc >> 1) ^ 0xEDB88320u : crc >> 1;
            }
        }
        le32(~crc);
        sbx::PutFile("/mnt/userdata/para.bin", file);
    });
    const sbx::Result r = sim::RunTool({"param-get", "20", "26"});
    EXPECT_EQ(0, r.status) << r.out << r.err;
    // The newline in the pattern keeps a longer number such as 290 from passing as 29. Item
    // numbers start at 1, so item 20 is index 19.
    EXPECT_NE(std::string::npos, r.out.find("parameter 20 = 29\n")) << r.out;  // index 19
    EXPECT_NE(std::string::npos, r.out.find("parameter 26 = 35\n")) << r.out;  // index 25
}

long long RealtimeNs()
{
    struct timespec ts{};
    clock_gettime(CLOCK_REALTIME, &ts);
    // Nanoseconds since the epoch, the same scale as `date +%s%N`, so the two can be subtracted.
    // The product needs 64 bits.
    return static_cast<long long>(ts.tv_sec) * 1000000000LL + ts.tv_nsec;
}

TEST_F(HostToolTest, RebootCommandRunsRebootAfterTheDelay)
{
    Up();
    // The stub notes when it ran (the wall clock, which `date` reads too).
    sbx::PutFile("/tmp/stubs/reboot", "#!/bin/sh\ndate +%s%N >> /tmp/stubs/reboot.at\necho \"$*\" >> /tmp/stubs/reboot.log\n",
                 0755);
    const long long asked = RealtimeNs();
    const sbx::Result r = sim::RunTool({"reboot", "1500"});
    EXPECT_EQ(0, r.status) << r.err;
    // Waits up to 200 x 50 ms = 10 s. The stub writes reboot.at before reboot.log, so a logged
    // call means its time is already there.
    for (int i = 0; i < 200 && sbx::StubCalls("/usr/sbin/reboot").empty(); ++i) {
        usleep(50000);
    }
    ASSERT_EQ(1u, sbx::StubCalls("/usr/sbin/reboot").size());
    // The unit answered before it slept the delay, and the request left
    // after `asked`: the reboot cannot come sooner than 1500 ms after it.
    const long long ran = std::atoll(sbx::ReadFile("/tmp/stubs/reboot.at").c_str());
    // Only the lower bound is checked, since a slow machine may delay the reboot further.
    EXPECT_GE(ran - asked, 1500LL * 1000000) << "reboot ran " << (ran - asked) / 1000000 << " ms after the request";
}

struct BadInputCase {
    const char *name;
    std::vector<std::string> argv;  // after the program
    int exitCode;
    const char *message;
};

class BadInputTest : public HostToolTest, public ::testing::WithParamInterface<BadInputCase> {};

TEST_P(BadInputTest, ClearMessageAndNonZeroExitNothingSent)
{
    const BadInputCase &c = GetParam();
    Up();
    sbx::PutFile("/opt/tmp/empty.tar.gz", "");
    std::vector<std::string> argv{sbx::Program("vou-update")};
    argv.insert(argv.end(), c.argv.begin(), c.argv.end());
    std::system("ln -sfn /dev/ttyACM0 /opt/tmp/unit-tty");
    const sbx::Result r = sbx::Run(argv, {}, 30000);
    EXPECT_EQ(c.exitCode, r.status) << r.out << r.err;
    EXPECT_NE(std::string::npos, r.err.find(c.message)) << r.err;
    EXPECT_FALSE(sbx::Exists(kOnUnit));  // no transfer was opened
    if (c.exitCode == 1) {  // a usage error: its line and where the help is, not the help
        EXPECT_EQ(std::string::npos, r.err.find("Exit codes:")) << r.err;
        EXPECT_NE(std::string::npos, r.err.find("'vou-update --help'")) << r.err;
        EXPECT_LE(std::count(r.err.begin(), r.err.end(), '\n'), 2) << r.err;
    }
}

INSTANTIATE_TEST_SUITE_P(
    Inputs, BadInputTest,
    ::testing::Values(BadInputCase{"missingArchive", {"-d", sim::kHostTty, "push", "/opt/tmp/none.tar.gz"}, 2,
                                   "No such file"},
                      BadInputCase{"emptyArchive", {"-d", sim::kHostTty, "push", "/opt/tmp/empty.tar.gz"}, 2,
                                   "empty archive"},
                      BadInputCase{"deviceNotATty", {"-d", "/dev/null", "state"}, 2, "not a tty"},
                      BadInputCase{"deviceMissing", {"-d", "/dev/ttyUSB7", "state"}, 2, "No such file"},
                      BadInputCase{"noLink", {"state"}, 1, "give a link"},
                      BadInputCase{"unknownCommandNoLink", {"frobnicate"}, 1, "unknown command frobnicate"},
                      BadInputCase{"unknownOption", {"-d", sim::kHostTty, "--frob", "state"}, 1, "unrecognized option"},
                      BadInputCase{"addressUnparsable", {"-u", "10.77.0.300", "state"}, 1, "not an address of the unit"},
                      BadInputCase{"portUnparsable", {"-u", "10.77.0.1:x9", "state"}, 1, "not an address of the unit"},
                      BadInputCase{"linkTwice", {"-d", sim::kHostTty, "-d", sim::kHostTty, "state"}, 1, "given twice"},
                      BadInputCase{"sameDeviceByTwoPaths", {"-d", sim::kHostTty, "-d", "/opt/tmp/unit-tty", "push", kArchive},
                                   1, "/dev/ttyACM0 and /opt/tmp/unit-tty are the same device"},
                      BadInputCase{"noCommand", {"-d", sim::kHostTty}, 1, "no command given"},
                      BadInputCase{"pushWithoutArchive", {"-d", sim::kHostTty, "push"}, 1, "push: give one archive"},
                      BadInputCase{"windowTooLarge", {"-d", sim::kHostTty, "-w", "65", "state"}, 1, "--window: 1..64"},
                      BadInputCase{"windowZero", {"-d", sim::kHostTty, "-w", "0", "state"}, 1, "--window: 1..64"},
                      BadInputCase{"timeoutTooShort", {"-d", sim::kHostTty, "-t", "9", "state"}, 1, "--timeout"},
                      BadInputCase{"retriesTooMany", {"-d", sim::kHostTty, "-r", "101", "state"}, 1, "--retries"},
                      BadInputCase{"finishTimeoutNotANumber", {"-d", sim::kHostTty, "-f", "10s", "push", "x"}, 1,
                                   "--finish-timeout"},
                      BadInputCase{"rebootNegative", {"-d", sim::kHostTty, "-R", "-1", "state"}, 1, "--reboot"}),
    [](const auto &p) { return std::string(p.param.name); });

TEST_F(HostToolTest, UnitNotRunningIsATimeOutNotAHang)
{
    unit_ = std::make_unique<sim::Unit>();
    relay_ = std::make_unique<sim::Relay>(sim::LinkFaults{});
    relay_->Start();
    const sbx::Result r = sim::RunTool({"-t", "200", "state"}, 20000);
    EXPECT_EQ(4, r.status) << r.out << r.err;
    EXPECT_NE(std::string::npos, r.err.find("did not answer")) << r.err;
    ASSERT_FALSE(sim::MakeArchive({{"uImage_DM810X_TI_EVM", Image(1000)}, {"upgradefinish", kScript}}).empty());
    const sbx::Result p = sim::RunTool({"-t", "200", "-r", "1", "push", kArchive}, 20000);
    EXPECT_EQ(4, p.status) << p.out << p.err;
    EXPECT_NE(std::string::npos, p.err.find("nothing was sent")) << p.err;
}

// The cable pulled while a command waits for the unit: the tool's tty hangs
// up. The tool ends at once with exit 3 and one message that says the link
// went away, what the unit confirmed of a push, and what to do; time-outs of
// ten minutes show a tool that waits them out instead (the run is ended long
// before and its status is the kill's).
constexpr int kVersion = 0x01, kFinish = 0x0A;  // command ids of the update set

struct PullCase {
    const char *name;
    int pullAfterBlocks;  // the cable is pulled after this many blocks,
    int pullOnCommand;    // or as this command goes to the unit
    bool json;
    std::vector<std::string> command;
    const char *says;  // what the message says of the push
};

class CablePullTest : public HostToolTest, public ::testing::WithParamInterface<PullCase> {};

TEST_P(CablePullTest, EndsAtOnceSayingTheLinkWentAway)
{
    const PullCase &c = GetParam();
    sim::LinkFaults f;
    f.killAfterBlocks = c.pullAfterBlocks;
    f.killOnCommand = c.pullOnCommand;
    Up(f);
    // Bytes still in the unit's tty when the cable goes are lost with it, as
    // on a real gadget: a pull "as the finish goes" waits until the unit has
    // the request (it unpacks the archive), so that it lands during the install.
    std::thread pullLater;
    relay_->onKill = [this, &c, &pullLater] {
        if (c.pullOnCommand != kFinish) {
            relay_->Unplug();
            return;
        }
        pullLater = std::thread([this] {
            for (int i = 0; i < 400 && !sbx::Exists("/tmp/uImage_DM810X_TI_EVM"); ++i) {
                usleep(10000);
            }
            relay_->Unplug();
        });
    };
    const std::string image = Image(150000);
    ASSERT_FALSE(sim::MakeArchive({{"uImage_DM810X_TI_EVM", image}, {"upgradefinish", kScript}}).empty());
    std::vector<std::string> args = {"-w", "4", "-t", "600000", "-f", "600000", "-r", "100"};
    args.insert(args.end(), c.command.begin(), c.command.end());
    const sbx::Result r = sim::RunTool(args, 60000);
    EXPECT_EQ(3, r.status) << r.out << r.err;
    const std::regex gone("the unit's USB link went away \\(cable pulled or unit reset\\): /dev/ttyACM0: [^\\n]*");
    std::smatch m;
    ASSERT_TRUE(std::regex_search(r.err, m, gone)) << r.err;
    EXPECT_EQ(std::string::npos, r.err.find("went away", static_cast<size_t>(m.position() + m.length())))
        << "one message: " << r.err;
    EXPECT_TRUE(std::regex_search(m.str(), std::regex(c.says))) << m.str();
    if (c.json) {
        EXPECT_TRUE(std::regex_search(r.out, std::regex("\\{\"event\":\"result\",[^\\n]*\"exit\":3,[^\\n]*"
                                                        "\"reason\":\"link-gone\"")))
            << r.out;
    }
    // The unit goes on without the host: an install under way completes.
    for (int i = 0; i < 400 && c.pullOnCommand == kFinish && !sbx::Exists(kMark); ++i) {
        usleep(50000);
    }
    EXPECT_EQ(c.pullOnCommand == kFinish, NandHolds(image)) << unit_->Output();
    if (pullLater.joinable()) {
        pullLater.join();
    }
}

INSTANTIATE_TEST_SUITE_P(
    Pulls, CablePullTest,
    ::testing::Values(
        PullCase{"midPush", 30, -1, false, {"push", kArchive},
                 "the unit confirmed [0-9]+ of [0-9]+ blocks \\([0-9]+ of [0-9]+ bytes\\); [^;]*push again"},
        PullCase{"midPushJson", 30, -1, true, {"--json", "push", kArchive},
                 "the unit confirmed [0-9]+ of [0-9]+ blocks"},
        PullCase{"midPushRecorded", 30, -1, false, {"--pcap", "/tmp/pull.pcap", "push", kArchive},
                 "the unit confirmed [0-9]+ of [0-9]+ blocks"},
        PullCase{"duringInstall", -1, kFinish, false, {"push", kArchive},
                 "all [0-9]+ blocks \\([0-9]+ bytes\\) were confirmed[^;]*; the install's answer was lost[^;]*; "
                 "[^;]*push again"},
        PullCase{"version", -1, kVersion, false, {"version"}, "; plug it in again and run the command again"}),
    [](const auto &p) { return std::string(p.param.name); });

// Options come before or after the command, as the README and the man page
// write them; "--" ends them.
struct OrderCase {
    const char *name;
    std::vector<std::string> argv;  // after the program
    const char *out;
};

class OptionOrderTest : public HostToolTest, public ::testing::WithParamInterface<OrderCase> {};

TEST_P(OptionOrderTest, ParsesAsDocumented)
{
    const OrderCase &c = GetParam();
    Up();
    ASSERT_FALSE(sim::MakeArchive({{"uImage_DM810X_TI_EVM", Image(30000)}, {"upgradefinish", kScript}}).empty());
    std::vector<std::string> argv{sbx::Program("vou-update")};
    argv.insert(argv.end(), c.argv.begin(), c.argv.end());
    const sbx::Result r = sbx::Run(argv, {}, 60000);
    EXPECT_EQ(0, r.status) << r.out << r.err;
    EXPECT_NE(std::string::npos, r.out.find(c.out)) << r.out << r.err;
    const bool reboot = std::find(c.argv.begin(), c.argv.end(), "--reboot") != c.argv.end();
    for (int i = 0; reboot && i < 200 && sbx::StubCalls("/usr/sbin/reboot").empty(); ++i) {
        usleep(50000);
    }
    EXPECT_EQ(reboot ? 1u : 0u, sbx::StubCalls("/usr/sbin/reboot").size());
}

INSTANTIATE_TEST_SUITE_P(
    Orders, OptionOrderTest,
    ::testing::Values(
        OrderCase{"readmePush", {"-d", sim::kHostTty, "push", kArchive, "--reboot", "1000"}, "reboot in 1000 ms"},
        OrderCase{"linkAfterTheCommand", {"state", "-d", sim::kHostTty, "-t", "500"}, "device state: status 00"},
        OrderCase{"mixed", {"-w", "4", "push", "-d", sim::kHostTty, kArchive, "-q"}, "window 4"},
        OrderCase{"doubleDashEndsOptions", {"-d", sim::kHostTty, "param-get", "--", "20"}, "parameter 20 = "},
        OrderCase{"manStopAndWaitQuiet", {"-d", sim::kHostTty, "-w", "1", "-q", "push", kArchive}, "window 1"},
        OrderCase{"manCapture", {"-d", sim::kHostTty, "--pcap", "/opt/tmp/push.pcap", "push", kArchive},
                  "the unit answered 00: installed"}),
    [](const auto &p) { return std::string(p.param.name); });

// --version: the package's version, the latest entry of debian/changelog.
TEST(HostToolVersion, IsThePackagesVersion)
{
    std::ifstream changelog(std::string(std::getenv("VOU_SOURCE_DIR")) + "/debian/changelog");
    std::string head;
    std::getline(changelog, head);
    std::smatch m;
    ASSERT_TRUE(std::regex_search(head, m, std::regex(R"(^vou-board \(([0-9.]+)\))"))) << head;
    const sbx::Result r = sbx::Run({sbx::Program("vou-update"), "--version"});
    EXPECT_EQ(0, r.status) << r.err;
    EXPECT_EQ("vou-update " + m[1].str() + "\n", r.out);
}

// A device the user may not open: bad input, with the hint that a serial
// device wants the dialout group.
TEST_F(HostToolTest, DeviceWithoutPermissionIsBadInputWithTheGroupHint)
{
    Up();
    ASSERT_EQ(0, chmod(sim::kHostTty, 0600)) << std::strerror(errno);
    const sbx::Result r = sbx::Run({"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups",
                                    "--inh-caps=-all", "--bounding-set=-all", sbx::Program("vou-update"), "-d",
                                    sim::kHostTty, "state"});
    EXPECT_EQ(2, r.status) << r.out << r.err;
    EXPECT_NE(std::string::npos, r.err.find("Permission denied")) << r.err;
    EXPECT_NE(std::string::npos, r.err.find("dialout")) << r.err;
}

// One session a unit: while a push holds the tty, a second tool is refused
// at once and told who holds it, list says busy, and the push goes on
// undisturbed; once it has ended the tty is free again.
TEST_F(HostToolTest, SecondSessionOnABusyTtyIsRefusedNamingTheHolder)
{
    sim::LinkFaults paced;
    paced.bytesPerSecond = 11520;  // 115200 8N1: a push of seconds
    Up(paced);
    const std::string image = Image(100000);
    ASSERT_FALSE(sim::MakeArchive({{"uImage_DM810X_TI_EVM", image}, {"upgradefinish", kScript}}).empty());
    // (A Process keeps no standard error: the text goes to a file.)
    sbx::Process push({"/bin/sh", "-c", "exec \"$0\" -d /dev/ttyACM0 --json push \"$1\" 2>/tmp/push.err",
                       sbx::Program("vou-update"), kArchive});
    ASSERT_TRUE(push.WaitForOutput("\"event\":\"progress\",\"bytes\":9", 30000)) << push.out();

    const std::string holder = "(pid " + std::to_string(push.pid()) + " (";  // its name follows
    const sbx::Result second = sim::RunTool({"-t", "200", "-r", "0", "state"});
    EXPECT_EQ(3, second.status) << second.out << second.err;
    EXPECT_NE(std::string::npos, second.err.find("/dev/ttyACM0: busy")) << second.err;
    EXPECT_NE(std::string::npos, second.err.find(holder)) << second.err;
    // A program that takes no lock is kept out too (TIOCEXCL), unless privileged.
    ASSERT_EQ(0, chmod(sim::kHostTty, 0666)) << std::strerror(errno);
    const sbx::Result plain = sbx::Run({"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups",
                                        "--inh-caps=-all", "--bounding-set=-all", "/bin/sh", "-c",
                                        "exec 3<>/dev/ttyACM0 && echo opened"});
    EXPECT_NE(0, plain.status) << plain.out << plain.err;
    EXPECT_NE(std::string::npos, plain.err.find("busy")) << plain.err;
    const sbx::Result list = sbx::Run({sbx::Program("vou-update"), "-t", "200", "list", sim::kHostTty});
    EXPECT_EQ(4, list.status) << list.out << list.err;
    EXPECT_NE(std::string::npos, list.out.find("no unit: /dev/ttyACM0: busy")) << list.out;

    EXPECT_EQ(0, push.Wait(120000)) << push.out();
    EXPECT_TRUE(NandHolds(image));
    const sbx::Result after = sim::RunTool({"state"});
    EXPECT_EQ(0, after.status) << after.out << after.err;
}

// The tty's own settings come back however the tool ends: a command that
// succeeds, one the unit refuses, a push ended by SIGTERM.
TEST_F(HostToolTest, TtySettingsComeBackOnEveryExit)
{
    sim::LinkFaults paced;
    paced.bytesPerSecond = 11520;
    Up(paced);
    ASSERT_FALSE(sim::MakeArchive({{"uImage_DM810X_TI_EVM", Image(100000)}, {"upgradefinish", kScript}}).empty());
    const int fd = open(sim::kHostTty, O_RDWR | O_NOCTTY | O_NONBLOCK);
    ASSERT_GE(fd, 0) << std::strerror(errno);
    struct termios mine {};
    ASSERT_EQ(0, tcgetattr(fd, &mine));
    mine.c_lflag |= ICANON | ECHO | ISIG;  // a cooked line, as a terminal program leaves it
    mine.c_iflag |= ICRNL | IXON;
    mine.c_oflag |= OPOST | ONLCR;
    cfsetispeed(&mine, B9600);
    cfsetospeed(&mine, B9600);
    ASSERT_EQ(0, tcsetattr(fd, TCSANOW, &mine));
    const auto same = [fd, &mine](const char *how) {
        struct termios now {};
        ASSERT_EQ(0, tcgetattr(fd, &now));
        EXPECT_EQ(mine.c_lflag, now.c_lflag) << how;
        EXPECT_EQ(mine.c_iflag, now.c_iflag) << how;
        EXPECT_EQ(mine.c_oflag, now.c_oflag) << how;
        EXPECT_EQ(mine.c_cflag, now.c_cflag) << how;
        EXPECT_EQ(B9600, cfgetospeed(&now)) << how;
    };
    EXPECT_EQ(0, sim::RunTool({"state"}).status);
    same("after a command that succeeded");
    EXPECT_EQ(10, sim::RunTool({"fwctl", "5"}).status);
    same("after a refusal");
    // (A Process keeps no standard error: the text goes to a file.)
    sbx::Process push({"/bin/sh", "-c", "exec \"$0\" -d /dev/ttyACM0 --json push \"$1\" 2>/tmp/push.err",
                       sbx::Program("vou-update"), kArchive});
    ASSERT_TRUE(push.WaitForOutput("\"event\":\"progress\",\"bytes\":9", 30000)) << push.out();
    push.Signal(SIGTERM);
    EXPECT_EQ(143, push.Wait(20000)) << push.out();
    same("after SIGTERM");
    close(fd);
}

// SIGINT on a push to one unit: it says what the unit confirmed, the JSON
// lines end with a result, exit 130.
TEST_F(HostToolTest, InterruptedPushSaysWhereItWasLeft)
{
    sim::LinkFaults paced;
    paced.bytesPerSecond = 11520;
    Up(paced);
    ASSERT_FALSE(sim::MakeArchive({{"uImage_DM810X_TI_EVM", Image(100000)}, {"upgradefinish", kScript}}).empty());
    sbx::Process push({"/bin/sh", "-c", "exec \"$0\" -d /dev/ttyACM0 --json push \"$1\" 2>/tmp/push.err",
                       sbx::Program("vou-update"), kArchive});
    ASSERT_TRUE(push.WaitForOutput("\"event\":\"progress\",\"bytes\":9", 30000)) << push.out();
    push.Signal(SIGINT);
    EXPECT_EQ(130, push.Wait(20000)) << push.out();
    const std::string err = sbx::ReadFile("/tmp/push.err");
    EXPECT_TRUE(std::regex_search(err, std::regex("interrupted by SIGINT at block [1-9][0-9]* of [0-9]+ \\([0-9]+ of "
                                                  "[0-9]+ bytes confirmed\\)")))
        << err;
    const std::string out = push.out();
    const std::string last = out.substr(out.rfind('\n', out.size() - 2) + 1);
    EXPECT_EQ(0u, last.rfind("{\"event\":\"result\",\"command\":\"push\",\"exit\":130,\"outcome\":\"interrupted\"", 0))
        << out;
}

// While the unit installs, the tool shows that it works: a line off a
// terminal, and an install line about once a second under --json.
TEST_F(HostToolTest, InstallPhaseIsShown)
{
    Up();
    const std::string slow = "#!/bin/sh\nsleep 3\necho finished > " + std::string(kMark) + "\n";
    ASSERT_FALSE(sim::MakeArchive({{"uImage_DM810X_TI_EVM", Image(30000)}, {"upgradefinish", slow}}).empty());
    const sbx::Result r = sim::RunTool({"--json", "push", kArchive});
    EXPECT_EQ(0, r.status) << r.out << r.err;
    EXPECT_NE(std::string::npos, r.err.find("installing on the unit (digest, unpacking, NAND, finishing script): 0s "
                                            "of at most 120s\n"))
        << r.err;
    // The script alone takes 3 s: the first line, then one after each second.
    size_t lines = 0;
    for (size_t at = 0; (at = r.out.find("{\"event\":\"install\",\"elapsed_ms\":", at)) != std::string::npos; ++at) {
        ++lines;
    }
    EXPECT_GE(lines, 3u) << r.out;
    EXPECT_NE(std::string::npos, r.out.find(",\"timeout_ms\":120000}")) << r.out;
}


// On a terminal: the install's time redrawn in place, its line closed at
// the end; an interrupted push closes the bar's line before it says where it
// was left.
TEST_F(HostToolTest, TerminalLinesAreClosed)
{
    sim::LinkFaults paced;
    paced.bytesPerSecond = 11520;
    Up(paced);
    const std::string slow = "#!/bin/sh\nsleep 2\n";
    ASSERT_FALSE(sim::MakeArchive({{"uImage_DM810X_TI_EVM", Image(5000)}, {"upgradefinish", slow}}).empty());
    const std::string tool = sbx::Program("vou-update");
    int status = -1;
    std::string screen = sbx::Screen("/dev/ttyUSB8", [&] {
        status = sbx::Run({"/bin/sh", "-c", "exec \"$0\" -d /dev/ttyACM0 push \"$1\" 2>/dev/ttyUSB8", tool, kArchive})
                     .status;
    });
    EXPECT_EQ(0, status) << screen;
    size_t redraws = 0;
    for (size_t at = 0; (at = screen.find("\rinstalling on the unit", at)) != std::string::npos; ++at) {
        ++redraws;
    }
    EXPECT_GE(redraws, 2u) << screen;
    EXPECT_EQ('\n', screen.back()) << screen;

    ASSERT_FALSE(sim::MakeArchive({{"uImage_DM810X_TI_EVM", Image(100000)}, {"upgradefinish", kScript}}).empty());
    screen = sbx::Screen("/dev/ttyUSB9", [&] {
        sbx::Process push({"/bin/sh", "-c", "exec \"$0\" -d /dev/ttyACM0 push \"$1\" 2>/dev/ttyUSB9", tool, kArchive});
        for (int i = 0; i < 1500 && sbx::ReadFile(kOnUnit).size() < 5000; ++i) {  // blocks reached the unit
            usleep(20000);
        }
        push.Signal(SIGINT);
        status = push.Wait(20000);
    });
    EXPECT_EQ(130, status) << screen;
    const size_t said = screen.find("vou-update: interrupted by SIGINT at block ");
    ASSERT_NE(std::string::npos, said) << screen;
    EXPECT_NE(std::string::npos, screen.rfind("\r[", said)) << screen;  // a bar was drawn
    EXPECT_EQ('\n', screen[said - 1]) << screen;
}

// ---- Archives the tool refuses before it opens the link -------------------

// A U-Boot image with one byte of it replaced.
std::string WithByte(std::string image, size_t at, char value)
{
    image[at] = value;
    return image;
}

struct BadArchiveCase {
    const char *name;
    // Writes the archive to kArchive.
    std::function<void(const std::string &image)> make;
    const char *message;
};

void Members(const std::vector<std::pair<std::string, std::string>> &members)
{
    ASSERT_FALSE(sim::MakeArchive(members).empty());
}

class BadArchiveTest : public HostToolTest, public ::testing::WithParamInterface<BadArchiveCase> {};

// Refused with exit 2 and its reason, before any frame: the unit never saw
// a load start, which would have created its archive file.
TEST_P(BadArchiveTest, RefusedBeforeAnythingIsSent)
{
    const BadArchiveCase &c = GetParam();
    Up();
    c.make(Image(20000));
    const sbx::Result r = sim::RunTool({"push", kArchive});
    EXPECT_EQ(2, r.status) << r.out << r.err;
    EXPECT_NE(std::string::npos, r.err.find("refused, nothing sent")) << r.err;
    EXPECT_NE(std::string::npos, r.err.find(c.message)) << r.err;
    EXPECT_NE(std::string::npos, r.err.find("--force")) << r.err;
    EXPECT_EQ(std::string::npos, r.out.find("pushing")) << r.out;
    EXPECT_FALSE(sbx::Exists(kOnUnit));
}

const std::string kImageName = "uImage_DM810X_TI_EVM", kScriptName = "upgradefinish";

INSTANTIATE_TEST_SUITE_P(
    Archives, BadArchiveTest,
    ::testing::Values(
        BadArchiveCase{"textFile", [](const std::string &) { sbx::PutFile(kArchive, "an update, honest\n"); },
                       "not a gzip file"},
        BadArchiveCase{"randomBytes", [](const std::string &) { sbx::PutFile(kArchive, sim::Filler(5000, 1)); },
                       "not a gzip file"},
        BadArchiveCase{"gzipOfText",
                       [](const std::string &) { sbx::PutFile(kArchive, testgzip::Gzip(std::string(3000, 't'))); },
                       "not of a tar archive"},
        BadArchiveCase{"noScript", [](const std::string &image) { Members({{kImageName, image}}); },
                       "no member upgradefinish"},
        BadArchiveCase{"noImage", [](const std::string &) { Members({{kScriptName, kScript}}); },
                       "no member uImage_DM810X_TI_EVM"},
        BadArchiveCase{"swappedMembers",
                       [](const std::string &image) { Members({{kImageName, kScript}, {kScriptName, image}}); },
                       "the members look swapped"},
        BadArchiveCase{"extraMember",
                       [](const std::string &image) {
                           Members({{kImageName, image}, {kScriptName, kScript}, {"README", "read me\n"}});
                       },
                       "member \"README\""},
        BadArchiveCase{"badMagic",
                       [](const std::string &image) {
                           Members({{kImageName, WithByte(image, 0, 0x28)}, {kScriptName, kScript}});
                       },
                       "not a U-Boot image (no magic 0x27051956"},
        BadArchiveCase{"badHeaderCrc",  // a byte of the image name
                       [](const std::string &image) {
                           Members({{kImageName, WithByte(image, 40, '#')}, {kScriptName, kScript}});
                       },
                       "damaged header (header CRC"},
        BadArchiveCase{"badDataCrc",
                       [](const std::string &image) {
                           Members({{kImageName, WithByte(image, 64 + 9999, static_cast<char>(image[64 + 9999] ^ 1))},
                                    {kScriptName, kScript}});
                       },
                       "damaged data (data CRC"},
        BadArchiveCase{"truncatedImage",
                       [](const std::string &image) {
                           Members({{kImageName, image.substr(0, image.size() - 1)}, {kScriptName, kScript}});
                       },
                       "truncated U-Boot image (its header gives 20000 data bytes, 19999 follow)"},
        BadArchiveCase{"imageCutInItsHeader",
                       [](const std::string &image) { Members({{kImageName, image.substr(0, 63)}, {kScriptName, kScript}}); },
                       "truncated in its header"},
        BadArchiveCase{"scriptWithoutInterpreterLine",
                       [](const std::string &image) { Members({{kImageName, image}, {kScriptName, "reboot\n"}}); },
                       "upgradefinish: not a finishing script (no \"#!\" line)"},
        BadArchiveCase{"signedInPart",
                       [](const std::string &image) {
                           Members({{kImageName, image}, {kScriptName, kScript}, {"sha256sums", "x\n"}});
                       },
                       "signed only in part: sha256sums without sha256sums.sig"}),
    [](const auto &p) { return std::string(p.param.name); });

// --force sends what the checks refuse: here an image whose data CRC is
// wrong, which the unit then writes to NAND as it is.
TEST_F(HostToolTest, ForceSendsARefusedArchive)
{
    Up();
    const std::string image = Image(20000);
    const std::string damaged = WithByte(image, 64 + 5, static_cast<char>(image[64 + 5] ^ 1));
    Members({{kImageName, damaged}, {kScriptName, kScript}});
    const sbx::Result r = sim::RunTool({"--force", "push", kArchive});
    EXPECT_EQ(0, r.status) << r.out << r.err;
    EXPECT_NE(std::string::npos, r.err.find("damaged data (data CRC")) << r.err;
    EXPECT_NE(std::string::npos, r.err.find("sent all the same (--force)")) << r.err;
    EXPECT_TRUE(NandHolds(damaged));
    EXPECT_EQ("finished\n", sbx::ReadFile(kMark));
}

}  // namespace
