// The update service's install, reboot delay and stops, the real binary in
// the sandbox, and its start-up script S90update run against it. The test
// plays the host on the pty bound at /dev/ttyGS0; /dev/mtd2 and
// /dev/watchdog are answered by the ioctl interposer; reboot is a stub.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <fcntl.h>
#include <grp.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/vfs.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "forged_tar.h"
#include "frame_peer.h"
#include "libcommon.h"
#include "sandbox.h"
#include "signed_archive.h"
#include "simlink.h"

namespace {

using sbx::Bytes;
using sbx::Host;
using sbx::NowMs;
using sbx::Reply;
using namespace std::chrono_literals;

constexpr const char *kScript = "/opt/tmp/init.d/S90update";  // a copy of the source tree's
constexpr const char *kLog = "/var/log/update.log";
constexpr const char *kHandOverLine = "receive sigint!process quit,let kernel feed watchdog!!!";
constexpr const char *kStopHeldLine = "INFO: stop requested: the service ends once the install has finished";
constexpr size_t kMtdSize = 16 * 16384;

long long MonoNs()
{
    struct timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<long long>(ts.tv_sec) * 1000000000LL + ts.tv_nsec;
}

// Polls `done` until it holds or 20 s have gone by.
bool WaitUntil(const std::function<bool()> &done)
{
    for (const long long end = NowMs() + 20000; NowMs() < end; std::this_thread::sleep_for(20ms)) {
        if (done()) {
            return true;
        }
    }
    return done();
}

std::vector<long long> Times(const std::string &notePrefix)
{
    std::vector<long long> times;
    for (const auto &c : sbx::IoctlCalls("/dev/watchdog")) {
        if (c.note.rfind(notePrefix, 0) == 0) {
            times.push_back(c.ns);
        }
    }
    return times;
}

class UpdateInstall : public ::testing::Test {
protected:
    void SetUp() override
    {
        std::system("rm -rf /mnt/userdata /tmp/uImage_DM810X_TI_EVM /tmp/upgradefinish /tmp/ran /tmp/go "
                    "/tmp/script-started /var/update.pid /var/log /tmp/stubs/* /tmp/ioctl.log /tmp/vou-devices/*");
        mkdir("/mnt/userdata", 0755);
        mkdir("/mnt/userdata/tmp", 0755);
        pty_ = sbx::BindPty("/dev/ttyGS0");
        sbx::BindStub("/usr/sbin/reboot");
        sbx::PutFile("/dev/watchdog", "");
        EraseNand();
        host_ = std::make_unique<Host>(pty_.master);
    }
    void TearDown() override
    {
        service_.reset();
        sbx::ClosePty(pty_);
        sbx::UndoBinds();
        unlink("/dev/ttyGS0");
    }
    static void EraseNand() { sbx::PutFile("/dev/mtd2", std::string(kMtdSize, '\xff')); }
    static std::vector<std::string> Env()
    {
        auto env = sbx::InterposerEnv();
        env.emplace_back("VOU_MTD_GEOMETRY=" + std::to_string(kMtdSize) + ":16384:512");
        env.emplace_back("VOU_WDT_TIMEOUT=5");
        return env;
    }
    bool Answers(int tries = 50)
    {
        for (int i = 0; i < tries; ++i) {
            if (host_->Ask(0x00, 0x0C, {}, 13, 1, 200).got) {
                return true;
            }
        }
        return false;
    }
    void Start()
    {
        service_ = std::make_unique<sbx::Process>(std::vector<std::string>{sbx::Program("update")}, Env());
        ASSERT_TRUE(Answers()) << "update does not answer; output: " << service_->out();
    }
    bool Transfer(const std::string &content)
    {
        if (host_->LoadStart(content.size()).payload != Bytes{0x00, 0xD4, 0x03}) {
            return false;
        }
        return host_->LoadData(content, 1,
                               [](size_t, const Reply &r) { return !r.payload.empty() && r.payload[0] == 0x00; });
    }
    static Bytes FinishFrame(const std::string &archive)
    {
        Bytes p(17, 0);
        CalMD5(reinterpret_cast<const uint8_t *>(archive.data()), static_cast<uint32_t>(archive.size()),
               p.data() + 1);
        return Host::Frame(0x00, 0x0A, p);
    }
    Bytes Install(const std::string &archive)
    {
        if (!Transfer(archive)) {
            return {};
        }
        host_->SendRaw(FinishFrame(archive));
        return host_->Read(30000).payload;
    }
    static std::string MakeArchive(const std::vector<std::pair<std::string, std::string>> &members)
    {
        std::string archive = sbx::MakeArchive(members);
        EXPECT_FALSE(archive.empty()) << "tar failed";
        return archive;
    }
    // A finishing script that waits for /tmp/go, so a test can act while
    // the install is under way.
    static std::string HeldArchive()
    {
        return MakeArchive({{"uImage_DM810X_TI_EVM", "HELD-IMAGE"},
                            {"upgradefinish", "#!/bin/sh\ntouch /tmp/script-started\n"
                                              "while [ ! -e /tmp/go ]; do sleep 0.05; done\nexit 0\n"}});
    }

    sbx::Pty pty_;
    std::unique_ptr<Host> host_;
    std::unique_ptr<sbx::Process> service_;
};

// A second archive that carries neither the image nor the script must not
// flash and run what the first one left in /tmp.
TEST_F(UpdateInstall, LeftoversOfAnEarlierInstallAreNotInstalledAgain)
{
    Start();
    const std::string first =
        MakeArchive({{"uImage_DM810X_TI_EVM", "OLD-IMAGE"}, {"upgradefinish", "#!/bin/sh\necho old > /tmp/ran\n"}});
    ASSERT_EQ(Bytes{0x00}, Install(first));
    ASSERT_EQ("OLD-IMAGE", sbx::ReadFile("/dev/mtd2").substr(0, 9));
    EraseNand();
    unlink("/tmp/ran");

    EXPECT_EQ(Bytes{0xF1}, Install(MakeArchive({{"readme", "no image, no script"}})));
    EXPECT_EQ(std::string(kMtdSize, '\xff'), sbx::ReadFile("/dev/mtd2"));
    EXPECT_FALSE(sbx::Exists("/tmp/ran"));
    EXPECT_TRUE(service_->WaitForOutput("/tmp/uImage_DM810X_TI_EVM after unpacking", 2000)) << service_->out();
}

// 4,294,968 ms is the first delay whose microseconds no longer fit 32 bits.
// Wrapped, it became 704 us and the unit rebooted at once; it must be slept.
TEST_F(UpdateInstall, RebootDelayBeyond32BitMicrosecondsIsNotCutShort)
{
    Start();
    Bytes payload = {0, 0, 0, 0, 0, 0};
    PutINT32LittleEnd(payload.data() + 2, 4294968);
    EXPECT_EQ(Bytes{0x00}, host_->Ask(0x00, 0x0B, payload).payload);
    std::this_thread::sleep_for(2s);
    EXPECT_TRUE(sbx::StubCalls("/usr/sbin/reboot").empty());
}

// ---- Signed archives ---------------------------------------------------------

constexpr const char *kKeyPath = "/etc/update/trusted_key.pem";
constexpr const char *kSigDir = "/opt/tmp/sig";  // keys, members, archives

// The unit with /etc writable in this test's mount namespace only (an
// overlay whose upper layer lies in the sandbox's /tmp), so that the
// trusted key can be put in place.
class SignedInstall : public UpdateInstall {
protected:
    void SetUp() override
    {
        UpdateInstall::SetUp();
        std::system("rm -rf /tmp/etc /opt/tmp/sig && mkdir -p /tmp/etc/upper /tmp/etc/work /opt/tmp/sig");
        ASSERT_EQ(0, mount("overlay", "/etc", "overlay", 0, "lowerdir=/etc,upperdir=/tmp/etc/upper,workdir=/tmp/etc/work"))
            << std::strerror(errno);
        ASSERT_FALSE(sbx::Exists(kKeyPath)) << "this machine has a trusted key of its own";
        ASSERT_TRUE(signedarchive::MakeKeys(kSigDir));
        ASSERT_TRUE(signedarchive::MakeMembers(kSigDir));
    }
    void TearDown() override
    {
        UpdateInstall::TearDown();
        umount2("/etc", MNT_DETACH);
    }
    // The signer's public key as the unit's trusted key, with this mode and owner.
    static void PutKey(mode_t mode = 0644, uid_t owner = 0)
    {
        sbx::PutFile(kKeyPath, sbx::ReadFile(std::string(kSigDir) + "/key.pub.pem"), mode);
        ASSERT_EQ(0, chown(kKeyPath, owner, 0));
        ASSERT_EQ(0, chmod(kKeyPath, mode));
    }
    // The archive of a recipe run after the signing step; "%PACK%" stands
    // for the host tool's pack command.
    static std::string Make(std::string recipe)
    {
        const std::string out = std::string(kSigDir) + "/update.tar.gz";
        if (const size_t at = recipe.find("%PACK%"); at != std::string::npos) {
            recipe.replace(at, 6, sbx::Program("vou-update") + " pack");
        }
        unlink(out.c_str());
        EXPECT_EQ(0, signedarchive::RunRecipe(kSigDir, out, signedarchive::kSignStep + " && " + recipe)) << recipe;
        return sbx::ReadFile(out);
    }
    // The service with an erased MTD of `size` bytes.
    void StartWithMtd(size_t size)
    {
        sbx::PutFile("/dev/mtd2", std::string(size, '\xff'));
        auto env = sbx::InterposerEnv();
        env.emplace_back("VOU_MTD_GEOMETRY=" + std::to_string(size) + ":16384:512");
        env.emplace_back("VOU_WDT_TIMEOUT=5");
        service_ = std::make_unique<sbx::Process>(std::vector<std::string>{sbx::Program("update")}, env);
        ASSERT_TRUE(Answers()) << "update does not answer; output: " << service_->out();
    }
    static std::string Image() { return sbx::ReadFile(std::string(kSigDir) + "/src/uImage_DM810X_TI_EVM"); }
    bool Installed() const
    {
        return sbx::ReadFile("/dev/mtd2").compare(0, Image().size(), Image()) == 0 && sbx::Exists("/tmp/ran");
    }
    // Refused: NAND untouched, nothing unpacked, the script not run, the
    // archive gone.
    void ExpectRefusedLeavingNothing() const
    {
        EXPECT_EQ(std::string(kMtdSize, '\xff'), sbx::ReadFile("/dev/mtd2"));
        EXPECT_FALSE(sbx::Exists("/tmp/ran"));
        EXPECT_FALSE(sbx::Exists("/tmp/uImage_DM810X_TI_EVM"));
        EXPECT_FALSE(sbx::Exists("/tmp/upgradefinish"));
        EXPECT_FALSE(sbx::Exists("/mnt/userdata/tmp/usbupdate.tar.gz"));
    }
};

struct SignedUnitCase {
    const char *name;
    std::string recipe;
    uint8_t status;
    const char *line;  // the service's line about the archive
};

void PrintTo(const SignedUnitCase &c, std::ostream *os)
{
    *os << c.name;
}

class SignedArchiveTest : public SignedInstall, public ::testing::WithParamInterface<SignedUnitCase> {};

TEST_P(SignedArchiveTest, InstallsOnlyWhatTheTrustedKeySigned)
{
    const SignedUnitCase &c = GetParam();
    PutKey();
    Start();
    const std::string archive = Make(c.recipe);
    ASSERT_FALSE(archive.empty());
    EXPECT_EQ(Bytes{c.status}, Install(archive));
    EXPECT_TRUE(service_->WaitForOutput(c.line, 2000)) << service_->out();
    if (c.status == 0x00) {
        EXPECT_TRUE(Installed());
    } else {
        ExpectRefusedLeavingNothing();
    }
    // The host tool's verify says what the unit says, for the same reason.
    const sbx::Result verify = sbx::Run({sbx::Program("vou-update"), "verify", "--key",
                                         std::string(kSigDir) + "/key.pub.pem", std::string(kSigDir) + "/update.tar.gz"});
    EXPECT_EQ(c.status == 0x00, verify.status == 0) << verify.err;
    const std::string refusal = "ERROR: signed archive refused: ";
    if (const std::string line = c.line; line.rfind(refusal, 0) == 0) {
        EXPECT_NE(std::string::npos, verify.err.find(line.substr(refusal.size()))) << verify.err;
    }
}

const std::string kTarAll = "tar -czf \"$OUT\" -C \"$SRC\" " + signedarchive::kMembers;

INSTANTIATE_TEST_SUITE_P(
    Archives, SignedArchiveTest,
    ::testing::Values(
        SignedUnitCase{"packedWithTheKey",
                       "%PACK% --key \"$KEY\" -o \"$OUT\" uImage_DM810X_TI_EVM upgradefinish", 0x00,
                       "INFO: archive signed by the trusted key"},
        SignedUnitCase{"standardToolsRecipe", kTarAll, 0x00, "INFO: archive signed by the trusted key"},
        SignedUnitCase{"unsigned", "tar -czf \"$OUT\" -C \"$SRC\" uImage_DM810X_TI_EVM upgradefinish", 0xF2,
                       "ERROR: signed archive refused: the archive is not signed"},
        SignedUnitCase{"packedWithoutKey", "%PACK% -o \"$OUT\" uImage_DM810X_TI_EVM upgradefinish", 0xF2,
                       "ERROR: signed archive refused: the archive is not signed"},
        SignedUnitCase{"tamperedImage", "echo x >> uImage_DM810X_TI_EVM && " + kTarAll, 0xF2,
                       "ERROR: signed archive refused: the SHA-256 of member \"uImage_DM810X_TI_EVM\" differs"},
        SignedUnitCase{"unlistedMember", "echo x > extra && " + kTarAll + " extra", 0xF2,
                       "ERROR: signed archive refused: member \"extra\" is not listed"},
        SignedUnitCase{"linkMember", "ln -s /etc/passwd lnk && " + kTarAll + " lnk", 0xF2,
                       "ERROR: signed archive refused: symbolic link member \"lnk\""},
        SignedUnitCase{"wrongKey",
                       "openssl pkeyutl -sign -rawin -inkey \"$OTHER_KEY\" -in sha256sums -out sha256sums.sig && " +
                           kTarAll,
                       0xF2, "ERROR: signed archive refused: the signature of sha256sums does not verify"},
        SignedUnitCase{"truncatedSignature",
                       "head -c 32 sha256sums.sig > s && mv s sha256sums.sig && " + kTarAll, 0xF2,
                       "ERROR: signed archive refused: sha256sums.sig holds 32 bytes"},
        // tar pads to a 10,240-byte record; a record of zeros more is not
        // tar's and is refused unread beyond it.
        SignedUnitCase{"zerosBeyondTheRecord",
                       "tar -cf t -C \"$SRC\" " + signedarchive::kMembers +
                           " && head -c 10240 /dev/zero >> t && gzip -c t > \"$OUT\"",
                       0xF2, "ERROR: signed archive refused: zeros after the end-of-archive marker"},
        SignedUnitCase{"posixUstarFormat",
                       "tar --format=ustar -czf \"$OUT\" -C \"$SRC\" " + signedarchive::kMembers, 0x00,
                       "INFO: archive signed by the trusted key"}),
    [](const auto &p) { return std::string(p.param.name); });

struct KeyFileCase {
    const char *name;
    mode_t mode;
    uid_t owner;
    const char *reason;
    // Shell, in the keys' directory, writing the key file's text to "k";
    // empty: the signer's public key as it is.
    std::string content = "";
};

void PrintTo(const KeyFileCase &c, std::ostream *os)
{
    *os << c.name;
}

class TrustedKeyFileTest : public SignedInstall, public ::testing::WithParamInterface<KeyFileCase> {};

// A key file that cannot be trusted refuses every install, signed or not.
TEST_P(TrustedKeyFileTest, RefusesEveryInstall)
{
    const KeyFileCase &c = GetParam();
    PutKey(c.mode, c.owner);
    if (!c.content.empty()) {
        ASSERT_EQ(0, signedarchive::RunRecipe(kSigDir, "", c.content)) << c.content;
        sbx::PutFile(kKeyPath, sbx::ReadFile(std::string(kSigDir) + "/k"), c.mode);
    }
    Start();
    for (const std::string &recipe :
         {kTarAll, std::string("tar -czf \"$OUT\" -C \"$SRC\" uImage_DM810X_TI_EVM upgradefinish")}) {
        EXPECT_EQ(Bytes{0xF2}, Install(Make(recipe))) << recipe;
        ExpectRefusedLeavingNothing();
    }
    EXPECT_TRUE(service_->WaitForOutput(std::string("ERROR: trusted key ") + kKeyPath + ": " + c.reason +
                                            ": every install is refused",
                                        2000))
        << service_->out();
}

const char *const kTwoBlocks = "2 PEM blocks: the key file holds one public key alone";

INSTANTIATE_TEST_SUITE_P(Files, TrustedKeyFileTest,
                         ::testing::Values(KeyFileCase{"ownerNotRoot", 0644, 1000, "not owned by root (owner uid 1000)"},
                                           KeyFileCase{"writableByOthers", 0666, 0,
                                                       "writable by group or others (mode 0666)"},
                                           // The owner's key first or last, and something else beside
                                           // it that nobody looked at.
                                           KeyFileCase{"anotherKeyFirst", 0644, 0, kTwoBlocks,
                                                       "cat other.pub.pem key.pub.pem > k"},
                                           KeyFileCase{"secondKeyAppended", 0644, 0, kTwoBlocks,
                                                       "cat key.pub.pem other.pub.pem > k"},
                                           KeyFileCase{"privateKeyThenPublic", 0644, 0,
                                                       "2 PEM blocks, a private key among them: the key file "
                                                       "holds one public key alone",
                                                       "cat key.pem key.pub.pem > k"},
                                           KeyFileCase{"derWithTrailingBytes", 0644, 0,
                                                       "bytes after the public key in its PEM block",
                                                       "openssl pkey -pubin -in key.pub.pem -outform DER > d && "
                                                       "printf xx >> d && { echo '-----BEGIN PUBLIC KEY-----'; "
                                                       "base64 d; echo '-----END PUBLIC KEY-----'; } > k"}),
                         [](const auto &p) { return std::string(p.param.name); });

// The key is read at each install: put in place while the service runs,
// it takes effect at once; without it, unsigned archives install as ever.
TEST_F(SignedInstall, KeyTakesEffectWithoutARestart)
{
    Start();
    const std::string recipe = "tar -czf \"$OUT\" -C \"$SRC\" uImage_DM810X_TI_EVM upgradefinish";
    EXPECT_EQ(Bytes{0x00}, Install(Make(recipe)));
    EXPECT_TRUE(Installed());
    std::system("rm -f /tmp/ran /tmp/uImage_DM810X_TI_EVM /tmp/upgradefinish");
    EraseNand();
    PutKey();
    EXPECT_EQ(Bytes{0xF2}, Install(Make(recipe)));
    ExpectRefusedLeavingNothing();
}

// ---- Hostile archives, with the unit's tar GNU's or BusyBox's ---------------

// Archives that a signed archive becomes when someone without the key edits
// what the signature does not cover: tar header fields, entries, padding.
// Each is sent to the real service holding the trusted key, with GNU tar and
// then BusyBox tar as the unit's tar, each behind a wrapper that logs its
// calls. What is signed is all that counts: an edited attribute changes
// nothing on the unit, a header the walk cannot vouch for is refused before
// anything is written, and tar is never run for a signed install.
// Binds the unit's tar of a run, "gnu" or "busybox", over /usr/bin/tar;
// every call goes to /tmp/stubs/tar.log first.
void BindUnitTar(const std::string &kind)
{
    std::string tar = "/usr/bin/busybox tar";
    if (kind == "gnu") {
        sbx::PutFile("/tmp/stubs/gnutar", sbx::ReadFile("/usr/bin/tar"), 0755);
        tar = "/tmp/stubs/gnutar";
    }
    sbx::PutFile("/tmp/stubs/tar", "#!/bin/sh\necho \"$*\" >> /tmp/stubs/tar.log\nexec " + tar + " \"$@\"\n", 0755);
    sbx::Bind("/tmp/stubs/tar", "/usr/bin/tar");
}

// The wrapper is the tar the service runs: an unsigned install (no key)
// goes through it.
class UnitTarTest : public SignedInstall, public ::testing::WithParamInterface<const char *> {};

TEST_P(UnitTarTest, UnsignedInstallsRunIt)
{
    const std::string archive = Make("tar -czf \"$OUT\" -C \"$SRC\" uImage_DM810X_TI_EVM upgradefinish");
    BindUnitTar(GetParam());
    Start();
    EXPECT_EQ(Bytes{0x00}, Install(archive));
    EXPECT_TRUE(Installed());
    EXPECT_EQ(1u, sbx::StubCalls("/usr/bin/tar").size());
}

INSTANTIATE_TEST_SUITE_P(Tars, UnitTarTest, ::testing::Values("gnu", "busybox"));

// An unsigned archive an ordinary user packed (uid and gid 1000), its script
// mode 0777 and its image 0666: tar, run as root, gives both members that
// owner and mode, but before either is used the service makes them root's,
// writable by root alone, the script still executable. The script records
// what it sees. A list and a signature in /tmp that the archive did not
// carry (not its own) stay.
class UnsignedMembersTest : public UpdateInstall, public ::testing::WithParamInterface<const char *> {};

TEST_P(UnsignedMembersTest, AreRootsAndWritableByRootAlone)
{
    const std::string src = "/opt/tmp/unsigned";
    sbx::PutFile(src + "/uImage_DM810X_TI_EVM", "IMAGE-OF-UID-1000", 0666);
    sbx::PutFile(src + "/upgradefinish",
                 "#!/bin/sh\nstat -c '%n %u:%g %a' /tmp/upgradefinish /tmp/uImage_DM810X_TI_EVM > /tmp/seen\n", 0777);
    ASSERT_EQ(0, chmod((src + "/uImage_DM810X_TI_EVM").c_str(), 0666));
    ASSERT_EQ(0, chmod((src + "/upgradefinish").c_str(), 0777));
    const sbx::Result packed = sbx::Run({"/usr/bin/tar", "--owner=1000", "--group=1000", "-czf", src + ".tar.gz", "-C",
                                         src, "uImage_DM810X_TI_EVM", "upgradefinish"});
    ASSERT_EQ(0, packed.status) << packed.err;
    const std::string listed = sbx::Run({"/usr/bin/tar", "--numeric-owner", "-tvzf", src + ".tar.gz"}).out;
    ASSERT_NE(std::string::npos, listed.find("1000/1000")) << listed;
    sbx::PutFile("/tmp/sha256sums", "not the archive's list\n");
    sbx::PutFile("/tmp/sha256sums.sig", "not the archive's signature");
    BindUnitTar(GetParam());
    Start();
    EXPECT_EQ(Bytes{0x00}, Install(sbx::ReadFile(src + ".tar.gz"))) << service_->out();
    EXPECT_EQ("/tmp/upgradefinish 0:0 755\n/tmp/uImage_DM810X_TI_EVM 0:0 644\n", sbx::ReadFile("/tmp/seen"));
    EXPECT_EQ("IMAGE-OF-UID-1000", sbx::ReadFile("/dev/mtd2").substr(0, 17));
    EXPECT_EQ("not the archive's list\n", sbx::ReadFile("/tmp/sha256sums"));
    EXPECT_EQ("not the archive's signature", sbx::ReadFile("/tmp/sha256sums.sig"));
    std::system("rm -rf /opt/tmp/unsigned /opt/tmp/unsigned.tar.gz /tmp/seen /tmp/sha256sums /tmp/sha256sums.sig");
}

// A member that unpacks as a symbolic link (here to a file of uid 1000, as
// another user could put one at the name) is never followed: the file it
// names keeps its owner and mode, nothing is written to NAND or run, and
// the answer is F1.
TEST_P(UnsignedMembersTest, ALinkAtAMembersNameIsNotFollowed)
{
    const std::string src = "/opt/tmp/unsigned", victim = "/opt/tmp/victim";
    sbx::PutFile(victim, "#!/bin/sh\ntouch /tmp/ran\n", 0777);
    ASSERT_EQ(0, chmod(victim.c_str(), 0777));
    ASSERT_EQ(0, chown(victim.c_str(), 1000, 1000));
    sbx::PutFile(src + "/uImage_DM810X_TI_EVM", "IMAGE", 0644);
    ASSERT_EQ(0, symlink(victim.c_str(), (src + "/upgradefinish").c_str()));
    const sbx::Result packed = sbx::Run({"/usr/bin/tar", "-czf", src + ".tar.gz", "-C", src, "uImage_DM810X_TI_EVM",
                                         "upgradefinish"});
    ASSERT_EQ(0, packed.status) << packed.err;
    BindUnitTar(GetParam());
    Start();
    EXPECT_EQ(Bytes{0xF1}, Install(sbx::ReadFile(src + ".tar.gz"))) << service_->out();
    EXPECT_TRUE(service_->WaitForOutput("ERROR: Usbupdate_Deal_DM368: open /tmp/upgradefinish: ", 2000))
        << service_->out();
    struct stat st{};
    ASSERT_EQ(0, lstat(victim.c_str(), &st));
    EXPECT_EQ(1000u, st.st_uid);
    EXPECT_EQ(0777u, st.st_mode & 07777);
    EXPECT_EQ(std::string(kMtdSize, '\xff'), sbx::ReadFile("/dev/mtd2"));
    EXPECT_FALSE(sbx::Exists("/tmp/ran"));
    std::system("rm -rf /opt/tmp/unsigned /opt/tmp/unsigned.tar.gz /opt/tmp/victim /tmp/upgradefinish");
}

INSTANTIATE_TEST_SUITE_P(Tars, UnsignedMembersTest, ::testing::Values("gnu", "busybox"));

struct HostileCase {
    const char *name;
    std::string recipe;  // after the signing step: writes the plain tar to $OUT
    forgedtar::Forge forge;
    uint8_t status;
    const char *line;         // the service's line about the archive
    std::string plant = "";   // shell, run before the install (a link in the unpack directory)
};

void PrintTo(const HostileCase &c, std::ostream *os)
{
    *os << c.name;
}

class HostileArchiveTest : public SignedInstall,
                           public ::testing::WithParamInterface<std::tuple<const char *, HostileCase>> {
protected:
    static std::string Forged(const HostileCase &c)
    {
        const std::string plain = std::string(kSigDir) + "/forged.tar";
        unlink(plain.c_str());
        EXPECT_EQ(0, signedarchive::RunRecipe(kSigDir, plain, signedarchive::kSignStep + " && " + c.recipe)) << c.recipe;
        forgedtar::Tar tar{sbx::ReadFile(plain)};
        c.forge(tar);
        sbx::PutFile(plain, tar.bytes);
        const std::string out = std::string(kSigDir) + "/update.tar.gz";
        EXPECT_EQ(0, std::system(("gzip -n -c " + plain + " > " + out).c_str()));
        return sbx::ReadFile(out);
    }
    // Installed with the unit's own modes and owner, the unpack directory
    // as it was.
    static void ExpectInstalledAsTheUnitChooses(const struct stat &tmpBefore)
    {
        for (const auto &[path, mode] : {std::pair{"/tmp/uImage_DM810X_TI_EVM", 0644u}, std::pair{"/tmp/upgradefinish", 0700u}}) {
            struct stat st{};
            ASSERT_EQ(0, lstat(path, &st)) << path;
            EXPECT_TRUE(S_ISREG(st.st_mode)) << path;
            EXPECT_EQ(mode, st.st_mode & 07777u) << path;
            EXPECT_EQ(0u, st.st_uid) << path;
        }
        struct stat tmp{};
        ASSERT_EQ(0, stat("/tmp", &tmp));
        EXPECT_EQ(tmpBefore.st_mode, tmp.st_mode) << "the unpack directory's mode changed";
        EXPECT_EQ(tmpBefore.st_uid, tmp.st_uid) << "the unpack directory's owner changed";
    }
};

TEST_P(HostileArchiveTest, OnlyTheSignedBytesCount)
{
    const auto &[tarKind, c] = GetParam();
    PutKey();
    const std::string archive = Forged(c);
    ASSERT_FALSE(archive.empty());
    sbx::PutFile("/opt/tmp/victim", "VICTIM");
    if (!c.plant.empty()) {
        ASSERT_EQ(0, std::system(c.plant.c_str())) << c.plant;
    }
    BindUnitTar(tarKind);
    struct stat tmpBefore{};
    ASSERT_EQ(0, stat("/tmp", &tmpBefore));
    Start();
    EXPECT_EQ(Bytes{c.status}, Install(archive));
    EXPECT_TRUE(service_->WaitForOutput(c.line, 2000)) << service_->out();
    EXPECT_TRUE(sbx::StubCalls("/usr/bin/tar").empty()) << "tar ran for a signed install";
    EXPECT_EQ("VICTIM", sbx::ReadFile("/opt/tmp/victim")) << "written through a planted link";
    if (c.status == 0x00) {
        EXPECT_TRUE(Installed());
        ExpectInstalledAsTheUnitChooses(tmpBefore);
    } else {
        ExpectRefusedLeavingNothing();
    }
}

const std::string kPlainTarAll = "tar -cf \"$OUT\" -C \"$SRC\" " + signedarchive::kMembers;
const char *const kSigned = "INFO: archive signed by the trusted key";
const char *const kRefused = "ERROR: signed archive refused: ";

INSTANTIATE_TEST_SUITE_P(
    Archives, HostileArchiveTest,
    ::testing::Combine(
        ::testing::Values("gnu", "busybox"),
        ::testing::Values(
            // Unsigned attributes: with tar they were applied as root.
            HostileCase{"scriptNotExecutable", "chmod 0644 upgradefinish && " + kPlainTarAll, forgedtar::kAsIs, 0x00,
                        kSigned},
            HostileCase{"scriptWritableByAUser", "chmod 0777 upgradefinish && tar --owner=1000 --group=1000 -cf \"$OUT\" -C \"$SRC\" " + signedarchive::kMembers,
                        forgedtar::kAsIs, 0x00, kSigned},
            HostileCase{"dotEntryOpenToAUser",
                        "chmod 0777 \"$SRC\" && tar --owner=1000 --group=1000 -cf \"$OUT\" -C \"$SRC\" .",
                        forgedtar::kAsIs, 0x00, kSigned},
            HostileCase{"dotEntryClosed", "chmod 0000 \"$SRC\" && tar -cf \"$OUT\" -C \"$SRC\" .",
                        forgedtar::kAsIs, 0x00, kSigned},
            // Names read otherwise by tar than by the check.
            HostileCase{"prefixOnTheScript", kPlainTarAll, forgedtar::Field(345, "sub", 1), 0xF2,
                        "ERROR: signed archive refused: member \"upgradefinish\": the tar prefix field is not empty"},
            HostileCase{"prefixOnTheDotEntry", "tar -cf \"$OUT\" -C \"$SRC\" .", forgedtar::Field(345, "upgradefinish"),
                        0xF2, "ERROR: signed archive refused: member \"./\": the tar prefix field is not empty"},
            HostileCase{"linkPlantedAtTheScript", kPlainTarAll, forgedtar::kAsIs, 0x00, kSigned,
                        "ln -s /opt/tmp/victim /tmp/upgradefinish"},
            HostileCase{"linkPlantedAtTheImage", kPlainTarAll, forgedtar::kAsIs, 0x00, kSigned,
                        "ln -s /opt/tmp/victim /tmp/uImage_DM810X_TI_EVM"},
            // Unbounded work: zeros without end, a member that claims
            // half a gigabyte.
            HostileCase{"zerosWithoutEnd", kPlainTarAll,
                        [](forgedtar::Tar &tar) { tar.bytes += std::string(400 * 10240, '\0'); }, 0xF2,
                        "ERROR: signed archive refused: zeros after the end-of-archive marker"},
            HostileCase{"hugeUnlistedMember", "head -c 1000 /dev/urandom > extra && " + kPlainTarAll + " extra",
                        [](forgedtar::Tar &tar) {
                            tar.SetField(4, 124, "03777777777");
                            tar.bytes.resize(tar.HeaderAt(4) + 512 + 1000);
                        },
                        0xF2, "ERROR: signed archive refused: member \"extra\" is not listed in sha256sums"},
            // Headers the unit's tar would refuse half-way.
            HostileCase{"mtimeNotOctal", kPlainTarAll, forgedtar::Field(138, "x"), 0xF2,
                        "ERROR: signed archive refused: member \"uImage_DM810X_TI_EVM\": unreadable mtime field"},
            HostileCase{"v7Magic", kPlainTarAll, forgedtar::Field(257, std::string(8, '\0')), 0xF2,
                        "ERROR: signed archive refused: member \"uImage_DM810X_TI_EVM\": the tar magic"},
            HostileCase{"signedChecksum", kPlainTarAll,
                        [](forgedtar::Tar &tar) {
                            tar.SetField(0, 296, "\xe9");
                            tar.Rechecksum(0, true);
                        },
                        0xF2, "ERROR: signed archive refused: the tar header of member \"uImage_DM810X_TI_EVM\" is damaged"})),
    [](const auto &p) { return std::string(std::get<0>(p.param)) + "_" + std::get<1>(p.param).name; });

// ---- Other users of the unit -----------------------------------------------

constexpr uid_t kNobody = 65534;

// The names in `dir`, sorted.
std::vector<std::string> Entries(const std::string &dir)
{
    std::vector<std::string> names;
    std::istringstream in(sbx::Run({"/bin/ls", "-A", dir}).out);
    for (std::string name; std::getline(in, name);) {
        names.push_back(name);
    }
    std::sort(names.begin(), names.end());
    return names;
}

// A process of uid 65534 that puts its own file at the image's name and a
// link to its own script at the script's name whenever they are free, until
// it is ended; /tmp open to all, sticky, as on the unit.
class UserAtTheNames {
public:
    UserAtTheNames()
    {
        sbx::PutFile("/opt/tmp/user-script", "#!/bin/sh\ntouch /tmp/pwned\n", 0755);
        pid_ = fork();
        if (pid_ == 0) {
            if (setgroups(0, nullptr) != 0 || setgid(kNobody) != 0 || setuid(kNobody) != 0) {
                _exit(2);
            }
            for (;;) {
                const int fd = open("/tmp/uImage_DM810X_TI_EVM", O_WRONLY | O_CREAT | O_EXCL, 0666);
                if (fd >= 0) {
                    (void)!write(fd, "EVIL", 4);
                    close(fd);
                }
                (void)!symlink("/opt/tmp/user-script", "/tmp/upgradefinish");
            }
        }
    }
    ~UserAtTheNames()
    {
        if (pid_ > 0) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
    }
    UserAtTheNames(const UserAtTheNames &) = delete;
    UserAtTheNames &operator=(const UserAtTheNames &) = delete;
    // Whether the user has put something at either name since it started.
    static bool Acted()
    {
        struct stat st{};
        return lstat("/tmp/uImage_DM810X_TI_EVM", &st) == 0 && st.st_uid == kNobody;
    }

private:
    pid_t pid_ = -1;
};

class OtherUsers : public SignedInstall {
protected:
    void SetUp() override
    {
        SignedInstall::SetUp();
        ASSERT_EQ(0, chmod("/tmp", 01777));
    }
    void TearDown() override
    {
        chmod("/tmp", 0755);
        SignedInstall::TearDown();
    }
};

// A user who re-creates the image's and the script's names in a loop while
// the service installs blocks nothing and gets nothing in: each install
// answers 00 with the signed bytes at both names, the service's own, with
// its modes, and the user's script never runs.
TEST_F(OtherUsers, RecreatingTheMembersNamesChangesNothing)
{
    // An image of 8 MiB: inflating it, while the user's loop runs, takes long
    // enough for the loop to be scheduled many times over. Zeros, no U-Boot
    // image: packed with --force.
    constexpr size_t kMtd = 16u << 20;
    PutKey();
    const std::string archive = Make("head -c 8388608 /dev/zero > uImage_DM810X_TI_EVM && "
                                     "%PACK% --force --key \"$KEY\" -o \"$OUT\" uImage_DM810X_TI_EVM upgradefinish");
    ASSERT_FALSE(archive.empty());
    StartWithMtd(kMtd);
    std::vector<std::string> expected = Entries("/tmp");
    for (const char *name : {"ran", "uImage_DM810X_TI_EVM", "upgradefinish"}) {
        expected.emplace_back(name);
    }
    std::sort(expected.begin(), expected.end());
    const UserAtTheNames user;
    ASSERT_TRUE(WaitUntil(UserAtTheNames::Acted)) << "the user's loop does not run";
    for (int round = 1; round <= 3; ++round) {
        SCOPED_TRACE("install " + std::to_string(round));
        sbx::PutFile("/dev/mtd2", std::string(kMtd, '\xff'));
        unlink("/tmp/ran");
        const Bytes reply = Install(archive);
        if (reply != Bytes{0x00}) {
            service_->WaitForOutput("ERROR: Usbupdate_Deal_DM368\n", 2000);
        }
        ASSERT_EQ(Bytes{0x00}, reply) << service_->out();
        EXPECT_TRUE(Installed());
        EXPECT_EQ(Image(), sbx::ReadFile("/tmp/uImage_DM810X_TI_EVM"));
        EXPECT_EQ(sbx::ReadFile(std::string(kSigDir) + "/src/upgradefinish"), sbx::ReadFile("/tmp/upgradefinish"));
        for (const auto &[path, mode] : {std::pair{"/tmp/uImage_DM810X_TI_EVM", 0644u}, std::pair{"/tmp/upgradefinish", 0700u}}) {
            struct stat st{};
            ASSERT_EQ(0, lstat(path, &st)) << path;
            EXPECT_TRUE(S_ISREG(st.st_mode)) << path;
            EXPECT_EQ(mode, st.st_mode & 07777u) << path;
            EXPECT_EQ(0u, st.st_uid) << path;
        }
        EXPECT_FALSE(sbx::Exists("/tmp/pwned")) << "the user's script ran";
        EXPECT_EQ(expected, Entries("/tmp")) << "something of the install was left";
    }
}

// /tmp a tmpfs with 1 MiB free, the MTD 2 MiB: an archive is refused at the
// header of a member that could not stay, before anything of it is written,
// and a list and signature that come first are judged before any member.
// Nothing of the archive is left, and /tmp has its room back.
struct RoomCase {
    const char *name;
    std::string recipe;  // after the signing step, in the members' folder
    uint8_t status;
    const char *line;
};

void PrintTo(const RoomCase &c, std::ostream *os)
{
    *os << c.name;
}

class SmallTmpTest : public SignedInstall, public ::testing::WithParamInterface<RoomCase> {
protected:
    static constexpr size_t kBigMtd = 2u << 20;
    void SetUp() override
    {
        SignedInstall::SetUp();
        struct statfs fs{};
        ASSERT_EQ(0, statfs("/tmp", &fs));
        const unsigned long long usedKiB = (fs.f_blocks - fs.f_bfree) * fs.f_bsize / 1024;
        ASSERT_EQ(0, mount("tmpfs", "/tmp", nullptr, MS_REMOUNT | MS_NOSUID,
                           ("size=" + std::to_string(usedKiB + 1024) + "k").c_str()))
            << std::strerror(errno);
    }
    void TearDown() override
    {
        mount("tmpfs", "/tmp", nullptr, MS_REMOUNT | MS_NOSUID, "size=512m");
        SignedInstall::TearDown();
    }
    static unsigned long long Free()
    {
        struct statfs fs{};
        EXPECT_EQ(0, statfs("/tmp", &fs));
        return fs.f_bavail * fs.f_bsize;
    }
};

TEST_P(SmallTmpTest, NothingLargeIsWrittenBeforeTheVerdict)
{
    const RoomCase &c = GetParam();
    PutKey();
    const std::string archive = Make(c.recipe);
    ASSERT_FALSE(archive.empty());
    StartWithMtd(kBigMtd);
    const std::vector<std::string> before = Entries("/tmp");
    const unsigned long long freeBefore = Free();
    EXPECT_EQ(Bytes{c.status}, Install(archive));
    EXPECT_TRUE(service_->WaitForOutput(c.line, 2000)) << service_->out();
    EXPECT_EQ(std::string(kBigMtd, '\xff'), sbx::ReadFile("/dev/mtd2"));
    EXPECT_FALSE(sbx::Exists("/tmp/ran"));
    EXPECT_EQ(before, Entries("/tmp")) << "something of the archive was left";
    EXPECT_GE(Free() + 64 * 1024, freeBefore) << "/tmp did not get its room back";
}

// An image of 1.5 MiB fits the MTD, not /tmp; one of 4 MiB fits neither.
std::string ImageOf(const char *bytes)
{
    return std::string("head -c ") + bytes + " /dev/zero > uImage_DM810X_TI_EVM && ";
}
const std::string kListLast = "tar -czf \"$OUT\" -C \"$SRC\" " + signedarchive::kMembers;
const std::string kListFirst =
    "tar -czf \"$OUT\" -C \"$SRC\" sha256sums sha256sums.sig uImage_DM810X_TI_EVM upgradefinish";
const std::string kOtherKeySigns =
    "sha256sum uImage_DM810X_TI_EVM upgradefinish > sha256sums && "
    "openssl pkeyutl -sign -rawin -inkey \"$OTHER_KEY\" -in sha256sums -out sha256sums.sig && ";

INSTANTIATE_TEST_SUITE_P(
    Archives, SmallTmpTest,
    ::testing::Values(
        RoomCase{"unsignedImageLargerThanTheMtd",
                 ImageOf("4194304") + "tar -czf \"$OUT\" -C \"$SRC\" uImage_DM810X_TI_EVM upgradefinish", 0xF2,
                 "ERROR: signed archive refused: member \"uImage_DM810X_TI_EVM\" is too large for /dev/mtd2 "
                 "(4194304 bytes, it holds 2097152)"},
        RoomCase{"listFirstSignedByAnotherKey", ImageOf("1572864") + kOtherKeySigns + kListFirst, 0xF2,
                 "ERROR: signed archive refused: the signature of sha256sums does not verify"},
        RoomCase{"listLastImageBeyondTheFreeSpace", ImageOf("1572864") + signedarchive::kSignStep + " && " + kListLast,
                 0xF1, "ERROR: Usbupdate_Deal_DM368: no room for uImage_DM810X_TI_EVM in /tmp/"},
        RoomCase{"scriptOver16MiB",
                 "head -c 16777217 /dev/zero >> upgradefinish && " + signedarchive::kSignStep + " && " + kListFirst,
                 0xF2, "ERROR: signed archive refused: member \"upgradefinish\" is too large for a finishing script"}),
    [](const auto &p) { return std::string(p.param.name); });

// ---- The start-up script ---------------------------------------------------

constexpr const char *kBusyBoxApplets = "/tmp/busybox-bin";

// BusyBox's sh runs its own applets before PATH, so its "reboot" is never a
// bound stub: it signals process 1. Nothing in the sandbox can: no signal
// (not even 0, which tests for a process) reaches process 1 or every
// process, and reboot(2) is refused before it looks at its arguments (bad
// magic numbers: EINVAL from a kernel that got the call).
TEST(SandboxGuard, NothingSignalsProcessOneOrReboots)
{
    errno = 0;
    EXPECT_EQ(-1, kill(1, 0));
    EXPECT_EQ(EPERM, errno);
    errno = 0;
    EXPECT_EQ(-1, kill(-1, 0));
    EXPECT_EQ(EPERM, errno);
    errno = 0;
    EXPECT_EQ(-1, syscall(SYS_reboot, 0, 0, 0, nullptr));
    EXPECT_EQ(EPERM, errno);
    const sbx::Result r = sbx::Run({"/usr/bin/busybox", "kill", "-0", "1"});
    EXPECT_NE(0, r.status);
    EXPECT_NE(std::string::npos, r.err.find("Operation not permitted")) << r.err;
    EXPECT_EQ(0, kill(getpid(), 0));  // any other process still can be
}

// Every case runs twice: under Debian's dash with GNU tools on PATH (a
// workstation with the packages), and as on the unit, with BusyBox's sh as
// /bin/sh and a PATH of BusyBox's applets alone. The service then runs its
// finishing scripts, tar and sync with them too.
class InitScript : public UpdateInstall, public ::testing::WithParamInterface<const char *> {
protected:
    static bool UnitShell() { return std::string(GetParam()) == "busybox"; }
    // /usr/bin is this test's own layer by now: /bin/sh becomes BusyBox
    // there, and the applets get a folder of their own.
    static void UseBusyBox()
    {
        std::system((std::string("rm -rf ") + kBusyBoxApplets + " && mkdir -p " + kBusyBoxApplets +
                     " && /usr/bin/busybox --install -s " + kBusyBoxApplets)
                        .c_str());
        ASSERT_TRUE(sbx::Exists(std::string(kBusyBoxApplets) + "/ls"));
        ASSERT_EQ(0, unlink("/usr/bin/sh")) << std::strerror(errno);
        ASSERT_EQ(0, symlink("/usr/bin/busybox", "/usr/bin/sh")) << std::strerror(errno);
    }
    // Runs a command of the workstation's (GNU tar and the like), whatever
    // /bin/sh is.
    static int Workstation(const std::string &command)
    {
        return sbx::Run({"/usr/bin/dash", "-c", command}, {}, 60000).status;
    }
    static void SetUpTestSuite()
    {
        // The service outlives the script that starts it: as its new parent
        // this test reaps it and sees its exit status.
        ASSERT_EQ(0, prctl(PR_SET_CHILD_SUBREAPER, 1));
    }
    void SetUp() override
    {
        UpdateInstall::SetUp();
        // The script starts /usr/bin/update: /usr/bin gets a writable layer,
        // in this test's mount namespace only, with the build's program
        // bound at that name.
        std::system("rm -rf /tmp/usrbin && mkdir -p /tmp/usrbin/upper /tmp/usrbin/work");
        ASSERT_EQ(0, mount("overlay", "/usr/bin", "overlay", 0,
                           "lowerdir=/usr/bin,upperdir=/tmp/usrbin/upper,workdir=/tmp/usrbin/work"))
            << std::strerror(errno);
        // /usr/sbin/reboot leads into /usr/bin on this machine (Debian's is a
        // link to systemctl), where the stub was bound: bound again over the
        // layer, or the service's reboot would reach the machine's own.
        sbx::BindStub("/usr/sbin/reboot");
        const auto [script, content] = sbx::StartedByShell(sbx::Program("update"));
        if (script) {
            sbx::PutFile("/usr/bin/update", content, 0755);
        } else {
            sbx::PutFile("/usr/bin/update", "", 0755);
            sbx::Bind(content, "/usr/bin/update");
        }
        const char *source = std::getenv("VOU_SOURCE_DIR");
        ASSERT_NE(nullptr, source);
        sbx::PutFile(kScript, sbx::ReadFile(std::string(source) + "/update/S90update"), 0755);
        if (UnitShell()) {
            ASSERT_NO_FATAL_FAILURE(UseBusyBox());
        }
    }
    void TearDown() override
    {
        // Only a service that is still this test's child: a pid file's
        // number may have gone to another process of the machine by now.
        const pid_t pid = Pid();
        if (pid > 0 && waitpid(pid, nullptr, WNOHANG) == 0) {
            kill(pid, SIGKILL);
            waitpid(pid, nullptr, 0);
        }
        UpdateInstall::TearDown();
        umount2("/usr/bin", MNT_DETACH);
    }
    static sbx::Result Script(const std::string &action, const std::vector<std::string> &extraEnv = {})
    {
        auto env = Env();
        if (UnitShell()) {
            env.emplace_back(std::string("PATH=") + kBusyBoxApplets);
        }
        env.insert(env.end(), extraEnv.begin(), extraEnv.end());
        return sbx::Run({kScript, action}, env, 60000);
    }
    static pid_t Pid() { return static_cast<pid_t>(std::atoi(sbx::ReadFile("/var/update.pid").c_str())); }
    // Reaps the service (this test is its parent by now): its exit status,
    // or -1 when it is still running and `wait` is false.
    static int Reap(pid_t pid, bool wait = true)
    {
        int status = 0;
        if (waitpid(pid, &status, wait ? 0 : WNOHANG) != pid) {
            return -1;
        }
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }
    // Reaps the service once it has ended, within 20 s; -1 (and the service
    // killed) when it has not.
    static int ReapWithin(pid_t pid)
    {
        int status = -1;
        if (!WaitUntil([&] { return (status = Reap(pid, false)) != -1; })) {
            kill(pid, SIGKILL);
            Reap(pid);
        }
        return status;
    }
    static std::string Log() { return sbx::ReadFile(kLog); }
    // Starts the service with the script and sends it a held archive: the
    // install waits in its finishing script. The service's pid goes to `pid`.
    void StartHeldInstall(pid_t &pid)
    {
        ASSERT_EQ(0, Script("start").status);
        ASSERT_TRUE(Answers());
        pid = Pid();
        const std::string archive = HeldArchive();
        ASSERT_TRUE(Transfer(archive));
        host_->SendRaw(FinishFrame(archive));
        ASSERT_TRUE(WaitUntil([] { return sbx::Exists("/tmp/script-started"); }));
    }
};

TEST_P(InitScript, StartStatusRestartStop)
{
    sbx::Result r = Script("status");
    EXPECT_EQ(1, r.status);
    EXPECT_EQ("update is not running\n", r.out);
    EXPECT_EQ(0, Script("stop").status);  // nothing to stop

    r = Script("start");
    EXPECT_EQ(0, r.status);
    EXPECT_EQ("Starting update\n", r.out);
    ASSERT_TRUE(Answers());
    const pid_t first = Pid();
    EXPECT_EQ("update: already running\n", Script("start").out);
    r = Script("status");
    EXPECT_EQ(0, r.status);
    EXPECT_EQ("update is running (pid " + std::to_string(first) + ")\n", r.out);

    r = Script("restart");
    EXPECT_EQ(0, r.status) << r.err;
    EXPECT_EQ("Stopping update\nStarting update\n", r.out);
    EXPECT_EQ(255, Reap(first, false));  // ended before the new one started
    ASSERT_TRUE(Answers());
    const pid_t second = Pid();
    EXPECT_NE(first, second);

    r = Script("stop");
    EXPECT_EQ(0, r.status) << r.err;
    EXPECT_EQ("Stopping update\n", r.out);
    EXPECT_EQ("", r.err);
    EXPECT_EQ(255, Reap(second, false));  // ended when stop returned
    EXPECT_EQ(1, Script("status").status);
    EXPECT_EQ(2u, Times("kernelfeed").size());  // each instance handed the watchdog over
}

// force-reload, which LSB init scripts must offer, restarts the service;
// an unknown action is refused with the list of actions.
TEST_P(InitScript, ForceReloadRestartsAndUsageNamesIt)
{
    ASSERT_EQ(0, Script("start").status);
    ASSERT_TRUE(Answers());
    const pid_t first = Pid();
    sbx::Result r = Script("force-reload");
    EXPECT_EQ(0, r.status) << r.err;
    EXPECT_EQ("Stopping update\nStarting update\n", r.out);
    EXPECT_EQ(255, Reap(first, false));
    ASSERT_TRUE(Answers());
    const pid_t second = Pid();
    EXPECT_NE(first, second);
    EXPECT_EQ(0, Script("stop").status);
    EXPECT_EQ(255, Reap(second, false));

    r = Script("reload");
    EXPECT_EQ(1, r.status);
    EXPECT_NE(std::string::npos, r.err.find("{start|stop|restart|force-reload|status}")) << r.err;
}

// A stop during an install: the install goes on to its end with the
// watchdog fed, the host gets its answer, and then the service hands the
// watchdog over and ends. `stop` waits a bounded time and says so, and why,
// when the service has not ended.
TEST_P(InitScript, StopDuringAnInstallEndsTheServiceAfterIt)
{
    pid_t pid = 0;
    ASSERT_NO_FATAL_FAILURE(StartHeldInstall(pid));

    sbx::Result r = Script("stop", {"UPDATE_STOP_WAIT=1"});
    EXPECT_EQ(1, r.status);
    EXPECT_EQ("Stopping update\n", r.out);
    EXPECT_EQ("update: still running (pid " + std::to_string(pid) +
                  ") 1s after SIGINT: it ends once the install under way has answered (it said so in "
                  "/var/log/update.log)\n",
              r.err);
    EXPECT_EQ(0, Script("status").status);
    ASSERT_TRUE(WaitUntil([] { return Log().find(kStopHeldLine) != std::string::npos; })) << Log();

    // The feeder keeps feeding after the stop, and nothing is handed over
    // while the install runs.
    const long long stopSeen = MonoNs();
    ASSERT_TRUE(WaitUntil([&] { return !Times("keepalive").empty() && Times("keepalive").back() > stopSeen; }));
    EXPECT_TRUE(Times("kernelfeed").empty());

    const long long go = MonoNs();
    sbx::PutFile("/tmp/go", "");
    EXPECT_EQ(Bytes{0x00}, host_->Read(30000).payload);  // the host learns the outcome
    EXPECT_EQ(255, Reap(pid));
    EXPECT_EQ("HELD-IMAGE", sbx::ReadFile("/dev/mtd2").substr(0, 10));
    const auto handOvers = Times("kernelfeed");
    ASSERT_EQ(1u, handOvers.size());
    EXPECT_GT(handOvers[0], go);
    EXPECT_NE(std::string::npos, Log().find(std::string(kHandOverLine) + "\n")) << Log();
    EXPECT_EQ(1, Script("status").status);

    // Started again, it serves.
    EXPECT_EQ("Starting update\n", Script("start").out);
    EXPECT_TRUE(Answers());
}

// With time enough, `stop` returns once the service has ended after the install.
TEST_P(InitScript, StopWaitsForTheInstallToEnd)
{
    pid_t pid = 0;
    ASSERT_NO_FATAL_FAILURE(StartHeldInstall(pid));

    sbx::Result stop;
    int exitWhenStopReturned = -1;
    std::thread stopper([&] {
        stop = Script("stop", {"UPDATE_STOP_WAIT=30"});
        exitWhenStopReturned = Reap(pid, false);
    });
    const bool held = WaitUntil([] { return Log().find(kStopHeldLine) != std::string::npos; });
    sbx::PutFile("/tmp/go", "");
    stopper.join();
    EXPECT_EQ(0, stop.status) << stop.err;
    EXPECT_EQ("Stopping update\n", stop.out);
    EXPECT_EQ(255, exitWhenStopReturned);
    EXPECT_EQ(Bytes{0x00}, host_->Read(30000).payload);
    EXPECT_EQ(1, Script("status").status);
    EXPECT_TRUE(held) << Log();
}

// The finishing script restarts the service (to run the update binary its
// archive carried): the install is answered at once, the old instance hands
// the watchdog over and ends, and the restart leaves a new one serving.
TEST_P(InitScript, RestartFromTheFinishingScriptLeavesANewInstance)
{
    ASSERT_EQ(0, Script("start", {"UPDATE_STOP_WAIT=20"}).status);
    ASSERT_TRUE(Answers());
    const pid_t first = Pid();
    const std::string archive = MakeArchive(
        {{"uImage_DM810X_TI_EVM", "RESTART-IMAGE"},
         {"upgradefinish", std::string("#!/bin/sh\n") + kScript + " restart > /tmp/restart.out 2>&1\n"
                           "echo $? > /tmp/restart.status\n"}});
    ASSERT_TRUE(Transfer(archive));
    const long long sent = NowMs();
    host_->SendRaw(FinishFrame(archive));
    EXPECT_EQ(Bytes{0x00}, host_->Read(30000).payload);
    EXPECT_LT(NowMs() - sent, 10000) << "the finish waited for the stop";
    EXPECT_EQ("0\n", sbx::ReadFile("/tmp/restart.status")) << sbx::ReadFile("/tmp/restart.out");
    EXPECT_EQ(255, ReapWithin(first));
    EXPECT_EQ(1u, Times("kernelfeed").size());
    ASSERT_TRUE(WaitUntil([&] { return Pid() != first && Script("status").status == 0; })) << Log();
    EXPECT_TRUE(Answers());
    EXPECT_EQ("RESTART-IMAGE", sbx::ReadFile("/dev/mtd2").substr(0, 13));
}

// Started in the background by a non-interactive shell, the service inherits
// SIGINT ignored; without a watchdog to hand over (no device, or a driver that
// will not tell its time-out) nothing else installs a handler, yet a stop
// must still end it.
TEST_P(InitScript, StopEndsAServiceWithoutAWatchdog)
{
    struct Case {
        const char *name;
        bool device;
        const char *refuse;
    };
    for (const Case &c : {Case{"noDevice", false, ""}, Case{"readBackRefused", true, "gettimeout"}}) {
        SCOPED_TRACE(c.name);
        unlink("/dev/watchdog");
        if (c.device) {
            sbx::PutFile("/dev/watchdog", "");
        }
        const std::vector<std::string> env{"UPDATE_STOP_WAIT=10", std::string("VOU_WDT_REFUSE=") + c.refuse};
        ASSERT_EQ(0, Script("start", env).status);
        ASSERT_TRUE(Answers());
        const pid_t pid = Pid();
        const long long asked = NowMs();
        const sbx::Result r = Script("stop", env);
        EXPECT_EQ(0, r.status) << r.err;
        EXPECT_LT(NowMs() - asked, 5000);
        EXPECT_EQ(128 + SIGINT, ReapWithin(pid));
        EXPECT_EQ(1, Script("status").status);
    }
}

// The pid file may name a process that is not the service (it ended and
// its number went to another): stop and status leave that one alone.
TEST_P(InitScript, APidFileNamingAnotherProcessIsLeftAlone)
{
    sbx::Process other({"/bin/sleep", "30"});
    sbx::PutFile("/var/update.pid", std::to_string(other.pid()) + std::string(1, '\0'));
    const sbx::Result status = Script("status");
    EXPECT_EQ(1, status.status);
    EXPECT_EQ("update is not running\n", status.out);
    EXPECT_EQ(0, Script("stop").status);
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(0, kill(other.pid(), 0)) << "stop signalled a process that is not the service";
    EXPECT_EQ("Starting update\n", Script("start").out);
    EXPECT_TRUE(Answers());
}

// A second stop while the finishing script runs ends the script: the install
// answers E0 (what the NAND got stays), the service hands the watchdog over
// and ends, and the second stop returns.
TEST_P(InitScript, SecondStopEndsAHungFinishingScript)
{
    pid_t pid = 0;
    ASSERT_NO_FATAL_FAILURE(StartHeldInstall(pid));
    EXPECT_EQ(1, Script("stop", {"UPDATE_STOP_WAIT=1"}).status);
    const sbx::Result r = Script("stop", {"UPDATE_STOP_WAIT=20"});
    EXPECT_EQ(0, r.status) << r.err;
    EXPECT_EQ(Bytes{0xE0}, host_->Read(30000).payload);
    EXPECT_EQ(255, ReapWithin(pid));
    EXPECT_EQ(1u, Times("kernelfeed").size());
    EXPECT_EQ("HELD-IMAGE", sbx::ReadFile("/dev/mtd2").substr(0, 10));
    EXPECT_NE(std::string::npos, Log().find("INFO: stop requested again: ending the finishing script")) << Log();
}

// The first thread of a process can end (and show as a zombie) while its
// other threads run on: the service counts as gone, and stop returns, only
// once every thread has ended and so its lock and watchdog are released.
TEST_P(InitScript, StopWaitsForEveryThreadOfTheService)
{
    const char *helper = std::getenv("VOU_HELPER_sbx_slow_exit");
    ASSERT_NE(nullptr, helper);
    sbx::Bind(helper, "/usr/bin/update");
    ASSERT_EQ(0, Script("start").status);
    ASSERT_TRUE(WaitUntil([] { return Log().find("sbx_slow_exit: serving") != std::string::npos; })) << Log();
    const pid_t pid = Pid();
    const sbx::Result r = Script("stop", {"UPDATE_STOP_WAIT=20"});
    EXPECT_EQ(0, r.status) << r.err;
    EXPECT_EQ(7, Reap(pid, false)) << "stop returned while a thread of the service still ran";
}

}  // namespace

namespace {

// A board-software update in one push: the host tool packs the unit bundle
// with the kernel image; the archive's finishing script puts the bundle's
// files in place by renames and restarts the service, which answers the
// install first and is then replaced by an instance of the new program.
class BundleUpdate : public InitScript {
protected:
    void TearDown() override
    {
        InitScript::TearDown();
        for (const char *dir : {"/etc", "/usr/share"}) {
            umount2(dir, MNT_DETACH);
        }
    }
    // Lays out the unit for a bundle update and packs one: the update
    // archive's path. `script` tells whether /usr/bin/update starts the
    // program through a launcher (the armhf run).
    std::string PackBundle(bool &script)
    {
        // /etc and /usr/share get writable layers too, as /usr/bin has; the
        // program at /usr/bin/update is a file there, not a bind (no rename
        // can replace a mount point).
        for (const char *dir : {"/etc", "/usr/share"}) {
            const std::string layer = std::string("/tmp/layer") + (dir[1] == 'e' ? "-etc" : "-share");
            Workstation("mkdir -p " + layer + "/upper " + layer + "/work");
            EXPECT_EQ(0, mount("overlay", dir, "overlay", 0,
                               ("lowerdir=" + std::string(dir) + ",upperdir=" + layer + "/upper,workdir=" + layer +
                                "/work")
                                   .c_str()))
                << dir << ": " << std::strerror(errno);
        }
        umount2("/usr/bin/update", MNT_DETACH);
        const auto [launched, content] = sbx::StartedByShell(sbx::Program("update"));
        script = launched;
        EXPECT_EQ(0, Workstation("cp " + (script ? std::string("/dev/null") : content) + " /usr/bin/update"));
        if (script) {
            sbx::PutFile("/usr/bin/update", content, 0755);
        }
        // The bundle: the same program (a new file), the other programs of
        // the unit's package, the init script, a mark. They are this
        // machine's programs (or launcher scripts): a unit would not run
        // them, and pack says so unless told --any-programs.
        Workstation("rm -rf /opt/tmp/bundle && mkdir -p /opt/tmp/bundle/usr/bin /opt/tmp/bundle/etc/init.d "
                    "/opt/tmp/bundle/usr/share/vou-board");
        EXPECT_EQ(0, Workstation("cp -p /usr/bin/update /opt/tmp/bundle/usr/bin/update"));
        for (const char *program : {"buzzcmd", "outmode", "sdireg"}) {
            sbx::PutFile(std::string("/opt/tmp/bundle/usr/bin/") + program, sbx::ReadFile(sbx::Program(program)), 0755);
        }
        sbx::PutFile("/opt/tmp/bundle/etc/init.d/S90update", sbx::ReadFile(kScript), 0755);
        sbx::PutFile("/opt/tmp/bundle/usr/bin/bundle-mark", "v2\n", 0644);
        EXPECT_EQ(0, Workstation("cd /opt/tmp/bundle && find . -type f ! -name bundle.sha256 | sed 's|^\\./||' | LC_ALL=C sort | "
                                 "xargs sha256sum > usr/share/vou-board/bundle.sha256 && "
                                 "tar --owner=0 --group=0 -czf ../bundle.tar.gz ."));
        sbx::PutFile("/opt/tmp/uImage", sim::UImage("BUNDLE-IMAGE"));
        std::vector<std::string> pack = {sbx::Program("vou-update"), "pack", "--bundle", "/opt/tmp/bundle.tar.gz",
                                         "-o", kBundleArchive, "/opt/tmp/uImage"};
        const sbx::Result refused = sbx::Run(pack);
        EXPECT_EQ(2, refused.status) << refused.err;
        EXPECT_NE(std::string::npos, refused.err.find("/opt/tmp/bundle.tar.gz: usr/bin/")) << refused.err;
        EXPECT_NE(std::string::npos, refused.err.find("the unit cannot run it")) << refused.err;
        EXPECT_FALSE(sbx::Exists(kBundleArchive));
        pack.insert(pack.begin() + 4, "--any-programs");
        const sbx::Result packed = sbx::Run(pack);
        EXPECT_EQ(0, packed.status) << packed.err;
        return kBundleArchive;
    }
    // Pushes the update archive at `packed` to the running service: answered
    // 00, the instance that answered ends, and a new one serves.
    void PushAndRestart(const std::string &packed)
    {
        const pid_t first = Pid();
        const std::string archive = sbx::ReadFile(packed);
        ASSERT_TRUE(Transfer(archive));
        host_->SendRaw(FinishFrame(archive));
        EXPECT_EQ(Bytes{0x00}, host_->Read(30000).payload) << Log();
        EXPECT_EQ(255, ReapWithin(first));
        ASSERT_TRUE(WaitUntil([&] { return Pid() != first && Script("status").status == 0; })) << Log();
        EXPECT_TRUE(Answers());
    }
    // What every bundle update leaves: the new files, the image in NAND,
    // and the installer's word in the log.
    static void ExpectInstalled()
    {
        EXPECT_EQ("v2\n", sbx::ReadFile("/usr/bin/bundle-mark"));
        const std::string image = sim::UImage("BUNDLE-IMAGE");
        EXPECT_EQ(image, sbx::ReadFile("/dev/mtd2").substr(0, image.size()));
        EXPECT_NE(std::string::npos, Log().find("upgradefinish: installed the 7 files of the bundle")) << Log();
    }
    static constexpr const char *kBundleArchive = "/opt/tmp/bundle-update.tar.gz";
};

TEST_P(BundleUpdate, ABundleUpdateInstallsTheNewProgramAndRestartsWithIt)
{
    bool script = false;
    const std::string packed = PackBundle(script);
    ASSERT_FALSE(HasFailure());

    struct stat before{};
    ASSERT_EQ(0, stat("/usr/bin/update", &before));
    ASSERT_EQ(0, Script("start", {"UPDATE_STOP_WAIT=20"}).status);
    ASSERT_TRUE(Answers());
    ASSERT_NO_FATAL_FAILURE(PushAndRestart(packed));
    ExpectInstalled();
    // The service that answers now runs the bundle's file.
    struct stat after{};
    ASSERT_EQ(0, stat("/usr/bin/update", &after));
    EXPECT_NE(before.st_ino, after.st_ino) << "the program was not replaced by a rename";
    if (!script) {
        struct stat running{};
        ASSERT_EQ(0, stat(("/proc/" + std::to_string(Pid()) + "/exe").c_str(), &running));
        EXPECT_EQ(after.st_ino, running.st_ino) << "the new instance runs the old program";
    }
}

INSTANTIATE_TEST_SUITE_P(Shells, BundleUpdate, ::testing::Values("dash", "busybox"),
                         [](const auto &p) { return std::string(p.param); });

// The host tool pushes a bundle with --reboot, over either link: the
// instance that answered the install ends, and the reboot request reaches
// the new one, which serves. Prints the time from the push's start to the
// reboot request answered. The parameter names the link; the shell is dash
// with GNU tools (BusyBox's sh runs its own reboot applet, which the
// sandbox's guard refuses, rather than the stub).
class BundlePushWithReboot : public BundleUpdate {};

TEST_P(BundlePushWithReboot, TheRebootRequestReachesTheNewService)
{
    const bool udp = std::string(GetParam()) == "usbnet";
    std::vector<std::string> link = {sbx::Program("vou-update")};
    std::unique_ptr<sim::Relay> cable;
    if (udp) {
        ASSERT_EQ("", sbx::EnterUsbNetNamespace());
        link.insert(link.end(), {"-u", "10.77.0.1"});
    } else {
        cable = std::make_unique<sim::Relay>(sim::LinkFaults{});
        cable->Start();
        link.insert(link.end(), {"-d", sim::kHostTty});
    }
    bool script = false;
    const std::string packed = PackBundle(script);
    ASSERT_FALSE(HasFailure());
    ASSERT_EQ(0, Script("start", {"UPDATE_STOP_WAIT=20"}).status);
    std::vector<std::string> state = link;
    state.insert(state.end(), {"-r", "20", "-t", "200", "state"});
    ASSERT_EQ(0, sbx::Run(state).status) << Log();
    const pid_t first = Pid();

    std::vector<std::string> push = link;
    push.insert(push.end(), {"-q", "--reboot", "0", "push", packed});
    const long long started = NowMs();
    const sbx::Result r = sbx::Run(push, {}, 90000);
    const long long took = NowMs() - started;
    EXPECT_EQ(0, r.status) << r.out << r.err << Log();
    EXPECT_NE(std::string::npos, r.out.find("reboot in 0 ms")) << r.out;
    const size_t wait = r.out.find("the service answered again after ");
    std::printf("bundle push with --reboot over %s: %lld ms from the push's start to the reboot request answered (%s)\n",
                GetParam(), took, wait == std::string::npos ? "" : r.out.substr(wait, r.out.find(';', wait) - wait).c_str());
    RecordProperty("push_to_reboot_ms", std::to_string(took));

    EXPECT_EQ(255, ReapWithin(first));  // the instance that answered the install handed over and ended
    EXPECT_NE(first, Pid());
    ASSERT_TRUE(WaitUntil([] { return !sbx::StubCalls("/usr/sbin/reboot").empty(); })) << r.out << Log();
    EXPECT_EQ(1u, sbx::StubCalls("/usr/sbin/reboot").size());
    ExpectInstalled();
    EXPECT_EQ(0, sbx::Run(state).status) << "the new service does not serve";
    EXPECT_EQ(0, Script("status").status);
}

INSTANTIATE_TEST_SUITE_P(Links, BundlePushWithReboot, ::testing::Values("serial", "usbnet"),
                         [](const auto &p) { return std::string(p.param); });

// A bundle install cut by a power cut half way through its renames (its
// journal left beside the manifest): the next start of the service finishes
// it, the new program serves and takes the next push.
TEST_P(BundleUpdate, StartFinishesABundleInstallCutHalfWay)
{
    bool script = false;
    const std::string packed = PackBundle(script);
    ASSERT_FALSE(HasFailure());
    sbx::PutFile("/etc/init.d/S90update", "#!/bin/sh\necho old init script\n", 0755);
    ASSERT_EQ(0, Workstation("rm -rf /opt/tmp/finish && mkdir -p /opt/tmp/finish && tar -xzf " + packed +
                             " -C /opt/tmp/finish upgradefinish"));
    std::vector<std::string> shellEnv;
    if (UnitShell()) {
        shellEnv.emplace_back(std::string("PATH=") + kBusyBoxApplets);
    }

    // Cut after one step more each time, from the old set each time, until
    // the init script, the first file renamed, is the new one.
    struct stat before{};
    ASSERT_EQ(0, stat("/usr/bin/update", &before));
    for (int n = 1; sbx::ReadFile("/etc/init.d/S90update") != sbx::ReadFile(kScript); ++n) {
        ASSERT_LT(n, 100);
        Workstation("rm -rf /usr/share/vou-board /usr/bin/.*.vou-* /etc/init.d/.*.vou-*");
        std::vector<std::string> env = shellEnv;
        env.push_back("VOU_BUNDLE_STOP_AT=" + std::to_string(n));
        const sbx::Result cut = sbx::Run({"/bin/sh", "/opt/tmp/finish/upgradefinish"}, env);
        ASSERT_NE(0, cut.status) << cut.out << cut.err;
    }
    ASSERT_EQ("", sbx::ReadFile("/usr/bin/bundle-mark")) << "the cut came after the renames";

    ASSERT_EQ(0, Script("start", {"UPDATE_STOP_WAIT=20"}).status);
    ASSERT_TRUE(Answers()) << Log();
    EXPECT_EQ("v2\n", sbx::ReadFile("/usr/bin/bundle-mark"));
    EXPECT_NE(0, access("/usr/share/vou-board/bundle.journal", F_OK)) << "the journal stays";
    EXPECT_NE(0, access("/usr/bin/.update.vou-new", F_OK));
    EXPECT_NE(0, access("/usr/bin/.update.vou-old", F_OK));
    struct stat after{};
    ASSERT_EQ(0, stat("/usr/bin/update", &after));
    EXPECT_NE(before.st_ino, after.st_ino) << "the new program was not put in place";
    // The next push: the same bundle again, answered 00, restarted with it.
    ASSERT_NO_FATAL_FAILURE(PushAndRestart(packed));
}

// A power cut while the installer writes its journal, before the journal
// takes its name: the copy is all that was written, and the next start of
// the service drops it; the old set serves.
TEST_P(BundleUpdate, StartDropsAJournalCutBeforeItTookItsName)
{
    bool script = false;
    const std::string packed = PackBundle(script);
    ASSERT_FALSE(HasFailure());
    ASSERT_EQ(0, Workstation("rm -rf /opt/tmp/finish && mkdir -p /opt/tmp/finish && tar -xzf " + packed +
                             " -C /opt/tmp/finish upgradefinish"));
    std::vector<std::string> env{"VOU_BUNDLE_STOP_AT=1"};
    if (UnitShell()) {
        env.emplace_back(std::string("PATH=") + kBusyBoxApplets);
    }
    const std::string program = sbx::ReadFile("/usr/bin/update");
    const sbx::Result cut = sbx::Run({"/bin/sh", "/opt/tmp/finish/upgradefinish"}, env);
    ASSERT_NE(0, cut.status) << cut.out << cut.err;
    constexpr const char *kJournalCopy = "/usr/share/vou-board/.bundle.journal.vou-new";
    ASSERT_EQ(0, access(kJournalCopy, F_OK)) << "the cut came after the journal took its name";
    ASSERT_NE(0, access("/usr/share/vou-board/bundle.journal", F_OK));

    ASSERT_EQ(0, Script("start", {"UPDATE_STOP_WAIT=20"}).status);
    ASSERT_TRUE(Answers()) << Log();
    EXPECT_NE(0, access(kJournalCopy, F_OK)) << "the journal's copy stays";
    EXPECT_EQ(program, sbx::ReadFile("/usr/bin/update"));
    EXPECT_EQ("", sbx::ReadFile("/usr/bin/bundle-mark"));
}

INSTANTIATE_TEST_SUITE_P(Shells, InitScript, ::testing::Values("dash", "busybox"),
                         [](const auto &p) { return std::string(p.param); });

}  // namespace
