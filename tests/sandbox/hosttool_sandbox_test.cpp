// The host tool vou-update against the real update service in the sandbox:
// the tool on /dev/ttyACM0, the service on /dev/ttyGS0, a relay between the
// two ptys that can lose, corrupt or alter frames (simlink.h).
#include <gtest/gtest.h>

#include <sys/mount.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "sandbox.h"
#include "simlink.h"
#include "test_gzip.h"

namespace {

constexpr const char *kArchive = "/opt/tmp/update.tar.gz";
constexpr const char *kMark = "/mnt/userdata/mark";
constexpr const char *kOnUnit = "/mnt/userdata/tmp/usbupdate.tar.gz";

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
    const sbx::Result r =
        sim::RunTool({"-w", std::to_string(c.window), "-t", "400", "-r", "8", "push", kArchive});
    EXPECT_EQ(0, r.status) << r.out << r.err;
    EXPECT_TRUE(NandHolds(image));
    const sim::LinkCounters n = relay_->Counters();
    EXPECT_GT(n.blocksDropped + n.blocksCorrupted + n.repliesDropped, 0);  // the faults did happen
    EXPECT_EQ(std::string::npos, r.out.find(" 0 resend rounds")) << r.out;
}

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
    f.killAfterBlocks = 30;
    Up(f);
    relay_->onKill = [this] { unit_->Kill(); };
    const std::string image = Image(150000);
    ASSERT_FALSE(sim::MakeArchive({{"uImage_DM810X_TI_EVM", image}, {"upgradefinish", kScript}}).empty());
    const sbx::Result first = sim::RunTool({"-w", "4", "-t", "300", "-r", "2", "push", kArchive});
    EXPECT_EQ(4, first.status) << first.out << first.err;
    EXPECT_NE(std::string::npos, first.err.find("stopped answering")) << first.err;
    EXPECT_NE(std::string::npos, first.err.find("run the push again")) << first.err;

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
    Up({}, {}, [] {
        std::string file = "VPAR";
        auto le32 = [&file](uint32_t v) {
            for (int i = 0; i < 4; ++i) {
                file.push_back(static_cast<char>(v >> (8 * i)));
            }
        };
        le32(1);
        le32(64);
        for (uint32_t i = 0; i < 64; ++i) {
            le32(0x100u * i + 10 + i);  // low byte 10 + index
        }
        uint32_t crc = 0xFFFFFFFFu;
        for (const char c : file) {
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
    EXPECT_NE(std::string::npos, r.out.find("parameter 20 = 29\n")) << r.out;  // index 19
    EXPECT_NE(std::string::npos, r.out.find("parameter 26 = 35\n")) << r.out;  // index 25
}

long long RealtimeNs()
{
    struct timespec ts{};
    clock_gettime(CLOCK_REALTIME, &ts);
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
    for (int i = 0; i < 200 && sbx::StubCalls("/usr/sbin/reboot").empty(); ++i) {
        usleep(50000);
    }
    ASSERT_EQ(1u, sbx::StubCalls("/usr/sbin/reboot").size());
    // The unit answered before it slept the delay, and the request left
    // after `asked`: the reboot cannot come sooner than 1500 ms after it.
    const long long ran = std::atoll(sbx::ReadFile("/tmp/stubs/reboot.at").c_str());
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
    const sbx::Result r = sbx::Run(argv, {}, 30000);
    EXPECT_EQ(c.exitCode, r.status) << r.out << r.err;
    EXPECT_NE(std::string::npos, r.err.find(c.message)) << r.err;
    EXPECT_FALSE(sbx::Exists(kOnUnit));  // no transfer was opened
}

INSTANTIATE_TEST_SUITE_P(
    Inputs, BadInputTest,
    ::testing::Values(BadInputCase{"missingArchive", {"-d", sim::kHostTty, "push", "/opt/tmp/none.tar.gz"}, 2,
                                   "No such file"},
                      BadInputCase{"emptyArchive", {"-d", sim::kHostTty, "push", "/opt/tmp/empty.tar.gz"}, 2,
                                   "empty archive"},
                      BadInputCase{"deviceNotATty", {"-d", "/dev/null", "state"}, 2, "not a tty"},
                      BadInputCase{"deviceMissing", {"-d", "/dev/ttyUSB7", "state"}, 3, "No such file"},
                      BadInputCase{"noLink", {"state"}, 1, "give a link"},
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
