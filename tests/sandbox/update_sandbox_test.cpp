// The update service, the real binary, inside the sandbox. The test holds the
// master of the pty bound at /dev/ttyGS0 and plays the host: it sends request
// frames and reads the replies. /dev/mtd2 and /dev/watchdog are files answered
// by the ioctl interposer; reboot is a stub that records its calls.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <sys/socket.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "libcommon.h"
#include "frame_peer.h"
#include "sandbox.h"

namespace {

using sbx::Bytes;
using sbx::Host;
using sbx::NowMs;
using sbx::Reply;
using namespace std::chrono_literals;

constexpr const char *kArchive = "/mnt/userdata/tmp/usbupdate.tar.gz";

Bytes Status(uint8_t status, int32_t last)
{
    Bytes b(5);
    b[0] = status;
    PutINT32LittleEnd(b.data() + 1, last);
    return b;
}

std::string Slurp(const std::string &path)
{
    return sbx::ReadFile(path);
}

class UpdateTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        std::system("rm -rf /mnt/userdata /tmp/uImage_DM810X_TI_EVM /tmp/upgradefinish /tmp/ran /var/update.pid "
                    "/tmp/stubs/* /tmp/ioctl.log /tmp/vou-devices/*");
        mkdir("/mnt/userdata", 0755);
        mkdir("/mnt/userdata/tmp", 0755);
        pty_ = sbx::BindPty("/dev/ttyGS0");
        sbx::BindStub("/usr/sbin/reboot");
        sbx::PutFile("/dev/watchdog", "");
        sbx::PutFile("/dev/mtd2", std::string(kMtdSize, '\xff'));
        host_ = std::make_unique<Host>(pty_.master);
    }
    void TearDown() override
    {
        service_.reset();
        umount2("/mnt/userdata/tmp", MNT_DETACH);
        sbx::ClosePty(pty_);
        sbx::UndoBinds();
        unlink("/dev/ttyGS0");
    }
    std::vector<std::string> Env() const
    {
        auto env = sbx::InterposerEnv();
        env.emplace_back("VOU_MTD_GEOMETRY=" + std::to_string(kMtdSize) + ":16384:512");
        env.emplace_back("VOU_WDT_TIMEOUT=5");
        return env;
    }
    // Starts the service and waits until it answers on the serial channel.
    void Start(const std::vector<std::string> &args = {})
    {
        std::vector<std::string> argv{sbx::Program("update")};
        argv.insert(argv.end(), args.begin(), args.end());
        service_ = std::make_unique<sbx::Process>(argv, Env());
        for (int i = 0; i < 50; ++i) {
            if (host_->Ask(0x00, 0x0C, {}, 13, 1, 200).got) {
                return;
            }
        }
        FAIL() << "update does not answer; output: " << service_->out();
    }
    bool Transfer(const std::string &content, uint8_t sender = 1)
    {
        if (host_->LoadStart(content.size(), sender).payload != Bytes{0x00, 0xD4, 0x03}) {
            return false;
        }
        return host_->LoadData(content, sender, [](size_t i, const Reply &r) {
            return r.payload == Status(0, static_cast<int32_t>(i));
        });
    }
    Reply Finish(const std::string &archive, bool corrupt = false)
    {
        uint8_t digest[16];
        CalMD5(reinterpret_cast<const uint8_t *>(archive.data()), static_cast<uint32_t>(archive.size()), digest);
        digest[0] ^= corrupt ? 1 : 0;
        Bytes p(17, 0);
        std::memcpy(p.data() + 1, digest, 16);
        return host_->Ask(0x00, 0x0A, p, 13, 1, 30000);
    }
    // A gzip tar built with GNU tar from the given members (in a scratch
    // directory outside the service's paths).
    static std::string MakeArchive(const std::vector<std::pair<std::string, std::string>> &members)
    {
        std::string archive = sbx::MakeArchive(members);
        EXPECT_FALSE(archive.empty()) << "tar failed";
        return archive;
    }

    static constexpr size_t kMtdSize = 16 * 16384;
    sbx::Pty pty_;
    std::unique_ptr<Host> host_;
    std::unique_ptr<sbx::Process> service_;
};

TEST_F(UpdateTest, ControlCommandsOverTheSerialGadget)
{
    Start();
    const Bytes request = Host::Frame(0x00, 0x0C, {}, 13, 1, 0x0102);
    ASSERT_TRUE(host_->SendRaw(request));
    const Reply r = host_->Read(request);
    ASSERT_TRUE(r.got);
    EXPECT_EQ((Bytes{0x00, 0x00, 0x01, 0x00, 0x00, 0x00}), r.payload);
    // The reply answers the request: addresses swapped, same sequence, set,
    // id and type, ack flag set.
    EXPECT_EQ(13, r.frame[4]);
    EXPECT_EQ(1, r.frame[5]);
    EXPECT_EQ(0x02, r.frame[6]);
    EXPECT_EQ(0x01, r.frame[7]);
    EXPECT_EQ(0xA0, r.frame[8]);
    EXPECT_EQ(0x00, r.frame[9]);
    EXPECT_EQ(0x0C, r.frame[10]);

    EXPECT_EQ((Bytes{0x00, 0x01, 0x01}), host_->Ask(0x00, 0x07, {0x09}).payload);
    // Refused and unknown commands get no answer; the next one still does.
    EXPECT_FALSE(host_->Ask(0x00, 0x07, {}, 14, 1, 300).got);
    EXPECT_FALSE(host_->Ask(0x08, 0x03, {}, 13, 1, 300).got);
    EXPECT_EQ(Bytes{0xFF}, host_->Ask(0x00, 0x41, {0x05}).payload);
}

TEST_F(UpdateTest, ParametersPersistAcrossARestart)
{
    Start();
    EXPECT_EQ(Bytes{0x00}, host_->Ask(0x08, 0x01, {0x1A, 0x01, 0x05}).payload);
    EXPECT_EQ(Bytes{0xFF}, host_->Ask(0x08, 0x01, {0x14, 0x01, 0x05}).payload);  // read only
    EXPECT_EQ(Bytes{0x00}, host_->Ask(0x08, 0x01, {0x1A, 0x03, 0x07}).payload);  // cut item: ignored
    Reply r = host_->Ask(0x08, 0x02, {0x1A, 0x33, 0x1A});
    EXPECT_EQ((Bytes{0xFF, 0x1A, 0x01, 0x05, 0x1A, 0x01, 0x05}), r.payload);

    service_->Signal(SIGKILL);
    service_->Wait();
    Start();
    EXPECT_EQ((Bytes{0x00, 0x1A, 0x01, 0x05}), host_->Ask(0x08, 0x02, {0x1A}).payload);
}

TEST_F(UpdateTest, SecondInstanceIsRefused)
{
    Start({"-t", "0"});
    for (const auto &args : {std::vector<std::string>{}, std::vector<std::string>{"--task", "7"}}) {
        std::vector<std::string> argv{sbx::Program("update")};
        argv.insert(argv.end(), args.begin(), args.end());
        const auto r = sbx::Run(argv, Env());
        EXPECT_EQ(255, r.status);
        EXPECT_EQ("update already run,exit!\n", r.out);
    }
    EXPECT_TRUE(host_->Ask(0x00, 0x0C, {}).got);  // the first one keeps serving
}

TEST_F(UpdateTest, FullUpdateThenReboot)
{
    Start();
    std::string image(40000, '\0');
    for (size_t i = 0; i < image.size(); ++i) {
        image[i] = static_cast<char>((i * 7) ^ (i >> 8));
    }
    const std::string archive =
        MakeArchive({{"uImage_DM810X_TI_EVM", image}, {"upgradefinish", "#!/bin/sh\necho done > /tmp/ran\n"}});
    ASSERT_TRUE(Transfer(archive));
    const Reply r = Finish(archive);
    ASSERT_TRUE(r.got);
    EXPECT_EQ(Bytes{0x00}, r.payload);
    EXPECT_EQ(image, Slurp("/dev/mtd2").substr(0, image.size()));
    EXPECT_EQ("done\n", Slurp("/tmp/ran"));
    EXPECT_FALSE(sbx::Exists(kArchive));
    EXPECT_TRUE(service_->WaitForOutput("INFO: Usbupdate_Deal_DM368\n", 2000));
    EXPECT_EQ(Bytes{0x00}, Finish(archive).payload);  // replayed

    const long long asked = NowMs();
    EXPECT_EQ(Bytes{0x00}, host_->Ask(0x00, 0x0B, {0, 0, 0xE8, 0x03, 0, 0}).payload);
    while (sbx::StubCalls("/usr/sbin/reboot").empty() && NowMs() - asked < 10000) {
        std::this_thread::sleep_for(50ms);
    }
    EXPECT_EQ(1u, sbx::StubCalls("/usr/sbin/reboot").size());
    EXPECT_GE(NowMs() - asked, 1000);  // not before the delay
}

struct InstallFault {
    const char *name;
    bool corruptDigest, notTar, noScript;
    uint8_t status;
};

class UpdateFaultTest : public UpdateTest, public ::testing::WithParamInterface<InstallFault> {};

TEST_P(UpdateFaultTest, AnswersAndLeavesNoArchive)
{
    const InstallFault &f = GetParam();
    Start();
    std::vector<std::pair<std::string, std::string>> members = {{"uImage_DM810X_TI_EVM", "IMAGE-DATA"}};
    if (!f.noScript) {
        members.emplace_back("upgradefinish", "#!/bin/sh\nexit 0\n");
    }
    const std::string archive = f.notTar ? std::string(2500, 'z') : MakeArchive(members);
    ASSERT_TRUE(Transfer(archive));
    EXPECT_EQ(Bytes{f.status}, Finish(archive, f.corruptDigest).payload);
    EXPECT_FALSE(sbx::Exists(kArchive));
    if (f.notTar || f.corruptDigest) {
        EXPECT_EQ(std::string(kMtdSize, '\xff'), Slurp("/dev/mtd2"));  // NAND untouched
    }
    EXPECT_EQ(Bytes{f.status}, Finish(archive, f.corruptDigest).payload);
    EXPECT_TRUE(host_->Ask(0x00, 0x0C, {}).got);  // still serving
}

INSTANTIATE_TEST_SUITE_P(Faults, UpdateFaultTest,
                         ::testing::Values(InstallFault{"wrongDigest", true, false, false, 0xF2},
                                           InstallFault{"notATar", false, true, false, 0xF1},
                                           InstallFault{"noFinishScript", false, false, true, 0xE0}),
                         [](const auto &p) { return std::string(p.param.name); });

TEST_F(UpdateTest, NoiseAndCorruptFramesAreDropped)
{
    Start();
    const std::string content(3000, 'n');
    Bytes start(13, 0);
    PutINT32LittleEnd(start.data() + 1, 3000);
    // A false start byte right before a frame swallows that frame's first
    // bytes, so the frame is lost: the host's resend gets the answer.
    host_->SendRaw({0x00, 0x13, 0x37, 0x55, 0x02});
    EXPECT_FALSE(host_->Ask(0x00, 0x08, start, 13, 1, 500).got);
    EXPECT_EQ((Bytes{0x00, 0xD4, 0x03}), host_->Ask(0x00, 0x08, start).payload);
    for (int i = 0; i < 4; ++i) {
        const std::string part = content.substr(static_cast<size_t>(i) * 980, 980);
        Bytes p(7, 0);
        PutINT32LittleEnd(p.data() + 1, i);
        PutINT16LittleEnd(p.data() + 5, static_cast<int>(part.size()));
        p.insert(p.end(), part.begin(), part.end());
        Bytes frame = Host::Frame(0x00, 0x09, p);
        Bytes bad = frame;
        bad[20] ^= 0x10;  // fails the frame check
        host_->SendRaw(bad);
        host_->SendRaw({0xAA, 0xBB});
        host_->SendRaw(frame);
        EXPECT_EQ(Status(0, i), host_->Read(frame).payload) << i;
    }
    EXPECT_EQ(content, Slurp(kArchive));
}

TEST_F(UpdateTest, KilledMidTransferThenStartedAgain)
{
    Start();
    Bytes start(13, 0);
    PutINT32LittleEnd(start.data() + 1, 5000);
    host_->Ask(0x00, 0x08, start);
    Bytes p(7 + 980, 1);
    PutINT32LittleEnd(p.data() + 1, 0);
    PutINT16LittleEnd(p.data() + 5, 980);
    EXPECT_EQ(Status(0, 0), host_->Ask(0x00, 0x09, p).payload);
    service_->Signal(SIGKILL);
    EXPECT_EQ(128 + SIGKILL, service_->Wait());

    Start();
    // Nothing is kept across a restart: the host starts the transfer over.
    const std::string content(2000, 'r');
    ASSERT_TRUE(Transfer(content));
    EXPECT_EQ(content, Slurp(kArchive));
}

TEST_F(UpdateTest, FullStorageRefusesTheBlockUntilThereIsRoom)
{
    // A small file system under the archive's directory.
    ASSERT_EQ(0, mount("tmpfs", "/mnt/userdata/tmp", "tmpfs", 0, "size=8k"));
    Start();
    Bytes start(13, 0);
    PutINT32LittleEnd(start.data() + 1, 20000);
    EXPECT_EQ((Bytes{0x00, 0xD4, 0x03}), host_->Ask(0x00, 0x08, start).payload);
    int32_t last = -1;
    Bytes answer;
    for (int i = 0; i < 20; ++i) {
        Bytes p(7 + 980, static_cast<uint8_t>(i));
        PutINT32LittleEnd(p.data() + 1, i);
        PutINT16LittleEnd(p.data() + 5, 980);
        answer = host_->Ask(0x00, 0x09, p).payload;
        if (answer.empty() || answer[0] != 0) {
            break;
        }
        last = i;
    }
    ASSERT_EQ(Status(0xFF, last), answer);  // nothing advanced
    ASSERT_GE(last, 0);
    EXPECT_TRUE(host_->Ask(0x00, 0x0C, {}).got);

    // Room is made: the refused block, sent again, is taken, and so is the
    // rest; the file holds every block once, in order.
    ASSERT_EQ(0, mount(nullptr, "/mnt/userdata/tmp", nullptr, MS_REMOUNT, "size=64k"));
    std::string want;
    for (int i = 0; i < 21; ++i) {
        const size_t len = i < 20 ? 980 : 20000 - 20 * 980;
        if (i <= last) {
            want.append(len, static_cast<char>(i));
            continue;
        }
        Bytes p(7 + len, static_cast<uint8_t>(i));
        PutINT32LittleEnd(p.data() + 1, i);
        PutINT16LittleEnd(p.data() + 5, static_cast<int>(len));
        EXPECT_EQ(Status(0x00, i), host_->Ask(0x00, 0x09, p).payload) << "block " << i;
        want.append(len, static_cast<char>(i));
    }
    EXPECT_EQ(want, Slurp(kArchive));
}

// GNU tar, run as the service runs it, writes nothing outside the unpack
// directory: members climbing out with "../", absolute names, and a symlink
// pointing outside followed by a file through it. Every target lies in the
// sandbox's own tmpfs, so even a tar that misbehaved would leave the machine
// alone.
TEST_F(UpdateTest, HostileArchiveWritesNothingOutsideTmp)
{
    Start();
    mkdir("/opt/tmp/outside", 0755);
    ASSERT_EQ(0, std::system(
        "python3 - <<'PY'\n"
        "import io, tarfile\n"
        "def add(t, name, data=b'x', **kw):\n"
        "    i = tarfile.TarInfo(name); i.size = len(data); i.mode = 0o755\n"
        "    for k, v in kw.items(): setattr(i, k, v)\n"
        "    t.addfile(i, io.BytesIO(data) if i.type == tarfile.REGTYPE else None)\n"
        "with tarfile.open('/opt/tmp/hostile.tar.gz', 'w:gz', format=tarfile.GNU_FORMAT) as t:\n"
        "    add(t, 'uImage_DM810X_TI_EVM', b'IMAGE')\n"
        "    add(t, '../opt/tmp/outside/climbed')\n"
        "    add(t, '/opt/tmp/outside/absolute')\n"
        "    add(t, 'lnk', type=tarfile.SYMTYPE, linkname='/opt/tmp/outside', size=0)\n"
        "    add(t, 'lnk/through')\n"
        "    add(t, 'upgradefinish', b'#!/bin/sh\\nexit 0\\n')\n"
        "PY"));
    const std::string archive = Slurp("/opt/tmp/hostile.tar.gz");
    ASSERT_TRUE(Transfer(archive));
    const Reply r = Finish(archive);
    ASSERT_TRUE(r.got);
    // GNU tar refuses the hostile members and says so in its status.
    EXPECT_EQ(Bytes{0xF1}, r.payload);
    for (const char *name : {"climbed", "absolute", "through"}) {
        EXPECT_FALSE(sbx::Exists(std::string("/opt/tmp/outside/") + name)) << name;
    }
    EXPECT_FALSE(sbx::Exists("/opt/tmp/climbed"));
}

// Both channels at once: the serial gadget and the USB network link on usb0
// in a network namespace of the test's own. One handler runs at a time, so a
// long install on one channel holds the other's commands until it ends.
TEST_F(UpdateTest, BothChannelsShareOneCommandAtATime)
{
    ASSERT_EQ("", sbx::EnterUsbNetNamespace());
    Start();

    const int udp = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(udp, 0);
    const struct sockaddr_in unit = sbx::UsbNetUnit(9310);
    auto askUdp = [&](uint8_t cmdSet, uint8_t cmdId, const Bytes &payload, int timeoutMs) {
        const Bytes frame = Host::Frame(cmdSet, cmdId, payload, 13, 2);
        sendto(udp, frame.data(), frame.size(), 0, reinterpret_cast<const sockaddr *>(&unit), sizeof unit);
        struct pollfd pfd = {udp, POLLIN, 0};
        Bytes reply;
        if (poll(&pfd, 1, timeoutMs) > 0) {
            uint8_t buf[2048];
            const ssize_t n = recv(udp, buf, sizeof buf, 0);
            if (n >= 13) {
                reply.assign(buf + 11, buf + n - 2);
            }
        }
        return reply;
    };
    EXPECT_EQ((Bytes{0x00, 0x00, 0x01, 0x00, 0x00, 0x00}), askUdp(0x00, 0x0C, {}, 5000));

    // A finishing script that waits for a go-ahead file.
    const std::string archive = MakeArchive(
        {{"uImage_DM810X_TI_EVM", "IMG"},
         {"upgradefinish", "#!/bin/sh\ntouch /tmp/script-started\n"
                           "while [ ! -e /tmp/go ]; do sleep 0.05; done\nexit 0\n"}});
    ASSERT_TRUE(Transfer(archive));
    uint8_t digest[16];
    CalMD5(reinterpret_cast<const uint8_t *>(archive.data()), static_cast<uint32_t>(archive.size()), digest);
    Bytes p(17, 0);
    std::memcpy(p.data() + 1, digest, 16);
    host_->SendRaw(Host::Frame(0x00, 0x0A, p));
    // A generous bound: the install may be slow, but it must get there.
    for (int i = 0; i < 1500 && !sbx::Exists("/tmp/script-started"); ++i) {
        std::this_thread::sleep_for(20ms);
    }
    ASSERT_TRUE(sbx::Exists("/tmp/script-started")) << "the finishing script never started; " << service_->out();
    // While the install holds the command mutex the other channel gets no answer.
    EXPECT_TRUE(askUdp(0x00, 0x0C, {}, 700).empty());
    sbx::PutFile("/tmp/go", "");
    EXPECT_EQ(Bytes{0x00}, host_->Read(10000).payload);
    // The held request was answered once the install ended.
    struct pollfd pfd = {udp, POLLIN, 0};
    ASSERT_EQ(1, poll(&pfd, 1, 5000));
    uint8_t buf[2048];
    const ssize_t n = recv(udp, buf, sizeof buf, 0);
    ASSERT_GE(n, 13);
    EXPECT_EQ((Bytes{0x00, 0x00, 0x01, 0x00, 0x00, 0x00}), Bytes(buf + 11, buf + n - 2));
    close(udp);
}

}  // namespace
