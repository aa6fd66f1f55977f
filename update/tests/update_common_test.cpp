// The dispatcher, the control commands, the transfer and the install, driven
// through Update_Common_Cmd with real frames. The archive lives in a scratch
// directory; shell commands are recorded (or run, for tar and the script, in
// that directory); NAND is a fake.
#include "update_common.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "libcommon.h"
#include "update_common_internal.h"

#include "signed_archive.h"
#include "test_bytes.h"
#include "test_files.h"
#include "test_frames.h"
#include "test_scratch.h"

namespace {

using testbytes::Bytes;

int g_stopPushes = 0;
std::vector<std::string> g_commands;
std::vector<std::chrono::steady_clock::time_point> g_commandTimes;  // when each was run
int g_nandWriteResult = 0;
int g_nandVerifyResult = 0;
std::vector<std::string> g_nandCalls;
std::vector<std::string> g_nandImages;  // what each NAND write was given
bool g_runReal = true;  // run tar/rm/script for real (in the scratch dir)
std::vector<int> g_handOvers;          // stop signals handed on
void (*g_duringNandWrite)() = nullptr;  // runs inside the fake NAND write

int RecordShell(const char *command)
{
    g_commands.emplace_back(command);
    g_commandTimes.push_back(std::chrono::steady_clock::now());
    if (std::strcmp(command, "reboot") == 0 || std::strcmp(command, "sync") == 0 || !g_runReal) {
        return 0;
    }
    return std::system(command);
}

int FakeNandWrite(const char *file, const char *mtd, int flags)
{
    g_nandCalls.push_back(std::string("write ") + file + " " + mtd + " " + std::to_string(flags));
    std::ifstream in(file, std::ios::binary);
    std::ostringstream image;
    image << in.rdbuf();
    g_nandImages.push_back(image.str());
    if (g_duringNandWrite != nullptr) {
        g_duringNandWrite();
    }
    return g_nandWriteResult;
}

int FakeNandVerify(const char *file, const char *mtd, int flags)
{
    g_nandCalls.push_back(std::string("verify ") + file + " " + mtd + " " + std::to_string(flags));
    return g_nandVerifyResult;
}

// The names in `dir`, sorted.
std::vector<std::string> Entries(const std::string &dir)
{
    std::vector<std::string> names;
    for (const auto &e : std::filesystem::directory_iterator(dir)) {
        names.push_back(e.path().filename().string());
    }
    std::sort(names.begin(), names.end());
    return names;
}

uint64_t g_mtdSize = 0;  // what the fake MTD answers; 0: it fails (ENOTTY)
// Run when the MTD is asked its size: after the stale image and script
// went, before the archive's walk.
void (*g_onMtdSize)() = nullptr;

int FakeMtdSize(const char * /*mtd*/, uint64_t *size)
{
    if (g_onMtdSize != nullptr) {
        g_onMtdSize();
    }
    if (g_mtdSize == 0) {
        errno = ENOTTY;
        return -1;
    }
    *size = g_mtdSize;
    return 0;
}

std::vector<uint64_t> g_sleeps;  // microseconds

int RecordSleep(uint64_t us)
{
    g_sleeps.push_back(us);
    return 0;
}

void RecordHandOver(int sig)
{
    g_handOvers.push_back(sig);
}

struct Answer {
    int result = 0;
    Bytes reply;
    ProPostReplyFn callback = nullptr;
    uint32_t callbackArg = 0;
};

class UpdateCommonTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        auto &env = update_detail::Env();
        env.archivePath = dir_ + "/usbupdate.tar.gz";
        env.unpackDir = dir_ + "/unpack/";
        env.imagePath = dir_ + "/unpack/uImage_DM810X_TI_EVM";
        env.finishScript = dir_ + "/unpack/upgradefinish";
        env.flagPath = dir_ + "/updateflag.tmp";
        // No key unless a test puts one there; this process's files count
        // as root's.
        env.trustedKeyPath = dir_ + "/trusted_key.pem";
        env.trustedKeyOwner = geteuid();
        env.mtdPath = "/dev/mtd2";
        env.runShell = RecordShell;
        env.runScript = RecordShell;
        env.nandWrite = FakeNandWrite;
        env.nandVerify = FakeNandVerify;
        env.mtdSize = FakeMtdSize;
        g_mtdSize = 4u << 20;
        g_onMtdSize = nullptr;
        env.sleepUs = RecordSleep;
        env.handOver = RecordHandOver;
        mkdir((dir_ + "/unpack").c_str(), 0755);
        g_commands.clear();
        g_commandTimes.clear();
        g_nandCalls.clear();
        g_nandImages.clear();
        g_handOvers.clear();
        g_sleeps.clear();
        g_duringNandWrite = nullptr;
        g_nandWriteResult = g_nandVerifyResult = 0;
        g_stopPushes = 0;
        g_runReal = true;
        Update_Common_Init();
    }
    void TearDown() override
    {
        // The engine ends every answered install with its post-reply
        // callback; a test that only looked at the reply leaves that to
        // here, so that no install stays open into the next test of this
        // process (the ARM guest runs each program's tests in one process).
        Update_Common_Install_CallBack(nullptr, 0);
    }

    Answer Send(uint8_t cmdSet, uint8_t cmdId, const Bytes &payload, uint8_t receiver = 13, uint8_t sender = 1,
                uint32_t replyBufSize = 1010)
    {
        Bytes frame = testframes::BuildFrame({sender, receiver, 0, cmdSet, cmdId, 0, 7}, payload);
        EXPECT_GT(frame.size(), 0u);
        Bytes replyBuf(replyBufSize + 16, 0xEE);  // canary past the capacity
        ProCmdContext ctx{};
        ctx.pucFrame = frame.data();
        ctx.ulDataLen = static_cast<uint32_t>(payload.size());
        ctx.pucData = frame.data() + 11;
        ctx.pucReplyBuf = replyBuf.data();
        ctx.ulReplyBufSize = replyBufSize;
        ctx.ulReplyLen = 99;
        Answer a;
        a.result = Update_Common_Cmd(&ctx);
        for (size_t i = replyBufSize; i < replyBuf.size(); ++i) {
            EXPECT_EQ(0xEE, replyBuf[i]) << "reply written past its buffer";
        }
        if (a.result == 0) {
            a.reply.assign(replyBuf.begin(), replyBuf.begin() + ctx.ulReplyLen);
        } else {
            EXPECT_EQ(0u, ctx.ulReplyLen);
        }
        a.callback = ctx.pfnPostReply;
        a.callbackArg = ctx.ulPostReplyArg;
        lastFrame_ = frame;
        return a;
    }

    Answer LoadStart(uint32_t size, uint8_t selector = 0, uint8_t sender = 1)
    {
        Bytes p(13, 0);
        PutINT32LittleEnd(p.data() + 1, static_cast<int>(size));
        p[11] = selector;
        return Send(0x00, 0x08, p, 13, sender);
    }
    Answer LoadData(int32_t index, const Bytes &data, uint8_t sender = 1)
    {
        Bytes p(7, 0);
        PutINT32LittleEnd(p.data() + 1, index);
        PutINT16LittleEnd(p.data() + 5, static_cast<int>(data.size()));
        p.insert(p.end(), data.begin(), data.end());
        return Send(0x00, 0x09, p, 13, sender);
    }
    Answer Finish(const uint8_t digest[16], uint8_t sender = 1)
    {
        Bytes p(17, 0);
        std::memcpy(p.data() + 1, digest, 16);
        return Send(0x00, 0x0A, p, 13, sender);
    }
    static Bytes Status(uint8_t status, int32_t last)
    {
        Bytes b(5);
        b[0] = status;
        PutINT32LittleEnd(b.data() + 1, last);
        return b;
    }
    std::string Archive() const
    {
        std::ifstream in(update_detail::Env().archivePath, std::ios::binary);
        std::ostringstream s;
        s << in.rdbuf();
        return s.str();
    }
    bool ArchiveExists() const
    {
        return access(update_detail::Env().archivePath.c_str(), F_OK) == 0;
    }
    // Sends a whole file in 980-byte blocks; true when every block got 00.
    bool Transfer(const std::string &content)
    {
        if (LoadStart(static_cast<uint32_t>(content.size())).reply != Bytes{0x00, 0xD4, 0x03}) {
            return false;
        }
        for (size_t off = 0, i = 0; off < content.size(); off += 980, ++i) {
            const std::string block = content.substr(off, 980);
            if (LoadData(static_cast<int32_t>(i), Bytes(block.begin(), block.end())).reply !=
                Status(0x00, static_cast<int32_t>(i))) {
                return false;
            }
        }
        return true;
    }
    // A gzip tar of the given members, built with the machine's GNU tar.
    std::string MakeArchive(const std::vector<std::pair<std::string, std::string>> &members)
    {
        const std::string src = dir_ + "/src";
        EXPECT_EQ(0, std::system(("rm -rf " + src + " && mkdir -p " + src).c_str()));
        std::string names;
        for (const auto &[name, content] : members) {
            std::ofstream(src + "/" + name, std::ios::binary) << content;
            chmod((src + "/" + name).c_str(), 0755);
            names += " " + name;
        }
        const std::string out = dir_ + "/built.tar.gz";
        EXPECT_EQ(0, std::system(("tar -czf " + out + " -C " + src + names).c_str()));
        std::ifstream in(out, std::ios::binary);
        std::ostringstream s;
        s << in.rdbuf();
        return s.str();
    }
    static void Md5(const std::string &data, uint8_t digest[16])
    {
        CalMD5(reinterpret_cast<const uint8_t *>(data.data()), static_cast<uint32_t>(data.size()), digest);
    }
    // The archive of a signing recipe (signed_archive.h), run after the
    // signing step with fresh keys and members; empty when it fails.
    std::string SignedArchive(const std::string &recipe)
    {
        const std::string built = dir_ + "/signed.tar.gz";
        const bool made = signedarchive::MakeKeys(dir_) && signedarchive::MakeMembers(dir_) &&
                          signedarchive::RunRecipe(dir_, built, signedarchive::kSignStep + " && " + recipe) == 0;
        EXPECT_TRUE(made) << recipe;
        return made ? signedarchive::ReadAll(built) : "";
    }
    // The signer's public key as the service's trusted key.
    void TrustTheKey(mode_t mode = 0644)
    {
        const std::string &key = update_detail::Env().trustedKeyPath;
        ASSERT_EQ(0, std::system(("cp " + dir_ + "/key.pub.pem " + key).c_str()));
        ASSERT_EQ(0, chmod(key.c_str(), mode));
    }

    const testscratch::ScratchDir scratch_{"update-test"};
    const std::string dir_ = scratch_.Path();
    Bytes lastFrame_;
};

// ---- Dispatch and control commands ----------------------------------------

struct Control {
    const char *name;
    uint8_t cmdSet, cmdId, receiver;
    Bytes payload;
    int result;
    Bytes reply;
};

class ControlTest : public UpdateCommonTest, public ::testing::WithParamInterface<Control> {};

TEST_P(ControlTest, Answers)
{
    const Control &c = GetParam();
    const Answer a = Send(c.cmdSet, c.cmdId, c.payload, c.receiver);
    EXPECT_EQ(c.result, a.result);
    EXPECT_EQ(c.reply, a.reply);
}

INSTANTIATE_TEST_SUITE_P(
    Commands, ControlTest,
    ::testing::Values(
        Control{"enterLoader", 0x00, 0x07, 13, {0x33, 0x44}, 0, {0x00, 0x01, 0x01}},
        Control{"enterLoaderEmpty", 0x00, 0x07, 13, {}, 0, {0x00, 0x01, 0x01}},
        Control{"enterLoaderOtherReceiver", 0x00, 0x07, 14, {}, -1, {}},
        Control{"deviceState", 0x00, 0x0C, 13, {}, 0, {0x00, 0x00, 0x01, 0x00, 0x00, 0x00}},
        Control{"deviceStateOtherReceiver", 0x00, 0x0C, 12, {}, -1, {}},
        Control{"unknownId", 0x08, 0x03, 13, {}, -3, {}},
        Control{"unknownSet", 0x01, 0x01, 13, {}, -3, {}},
        Control{"rebootShort", 0x00, 0x0B, 13, {0, 0, 0xE8, 0x03}, -1, {}},
        Control{"rebootOtherReceiver", 0x00, 0x0B, 14, {0, 0, 0xE8, 0x03, 0, 0}, -1, {}},
        Control{"fwCtrlStop", 0x00, 0x41, 13, {0x04}, 0, {0x00}},
        Control{"fwCtrlOther", 0x00, 0x41, 13, {0x05}, 0, {0xFF}},
        Control{"fwCtrlAnyReceiver", 0x00, 0x41, 99, {0x05}, 0, {0xFF}},
        Control{"fwCtrlEmpty", 0x00, 0x41, 13, {}, -1, {}},
        Control{"loadStartOtherReceiver", 0x00, 0x08, 14, Bytes(13, 0), -1, {}},
        Control{"loadStartShort", 0x00, 0x08, 13, Bytes(12, 0), -1, {}},
        Control{"finishOtherReceiver", 0x00, 0x0A, 14, Bytes(17, 0), -1, {}},
        Control{"finishIdleOtherSender", 0x00, 0x0A, 13, Bytes(17, 0), -1, {}}),
    [](const auto &p) { return std::string(p.param.name); });

extern "C" void Update_Stop_Push(void)
{
    ++g_stopPushes;
}

TEST_F(UpdateCommonTest, FirmwareControlRunsTheHookOnlyForValue4)
{
    Send(0x00, 0x41, {0x05});
    EXPECT_EQ(0, g_stopPushes);
    Send(0x00, 0x41, {0x04, 0x99});
    EXPECT_EQ(1, g_stopPushes);
}

TEST_F(UpdateCommonTest, RebootRepliesThenCallbackRunsRebootAfterTheDelay)
{
    // Delay 300 ms (2C 01), in bytes 2-5.
    const Answer a = Send(0x00, 0x0B, {0xAA, 0xBB, 0x2C, 0x01, 0x00, 0x00});
    ASSERT_EQ(0, a.result);
    EXPECT_EQ(Bytes{0x00}, a.reply);
    ASSERT_EQ(Update_Common_Reboot_CallBack, a.callback);
    EXPECT_EQ(300u, a.callbackArg);
    EXPECT_TRUE(g_commands.empty());  // nothing before the reply has gone

    ProCmdContext ctx{};
    ctx.pucFrame = lastFrame_.data();
    update_detail::Env().sleepUs = update_detail::SleepUs;  // the real sleep here
    const auto called = std::chrono::steady_clock::now();
    EXPECT_EQ(0, a.callback(&ctx, a.callbackArg));
    ASSERT_EQ(std::vector<std::string>{"reboot"}, g_commands);
    // Not before the delay (a lower bound only: a busy machine may be late).
    EXPECT_GE(g_commandTimes[0] - called, std::chrono::milliseconds(300));

    // The callback reboots only for a frame meant for this unit.
    g_commands.clear();
    Bytes other = lastFrame_;
    other[5] = 14;
    ctx.pucFrame = other.data();
    EXPECT_EQ(0, Update_Common_Reboot_CallBack(&ctx, 0));
    EXPECT_TRUE(g_commands.empty());
}

TEST_F(UpdateCommonTest, FiveByteRebootPayloadReadsNothingBeyondIt)
{
    // Bytes 2-4 are present; the delay's high byte counts as 0.
    const Answer a = Send(0x00, 0x0B, {0x00, 0x00, 0x10, 0x27, 0x00});
    ASSERT_EQ(0, a.result);
    EXPECT_EQ(10000u, a.callbackArg);
}

// ---- Transfer ----------------------------------------------------------

TEST_F(UpdateCommonTest, TransferOf2000BytesInThreeBlocks)
{
    EXPECT_EQ((Bytes{0x00, 0xD4, 0x03}), LoadStart(2000).reply);
    EXPECT_EQ(1, update_detail::Transfer().slState);
    EXPECT_EQ(3, update_detail::Transfer().slBlockCount);
    std::string content(2000, '\0');
    for (size_t i = 0; i < content.size(); ++i) {
        content[i] = static_cast<char>(i * 31 + 7);
    }
    EXPECT_EQ(Status(0x00, 0), LoadData(0, Bytes(content.begin(), content.begin() + 980)).reply);
    EXPECT_EQ(Status(0x00, 1), LoadData(1, Bytes(content.begin() + 980, content.begin() + 1960)).reply);
    // The last block's extra bytes are ignored: the size decides.
    Bytes last(content.begin() + 1960, content.end());
    last.insert(last.end(), 100, 0x77);
    EXPECT_EQ(Status(0x00, 2), LoadData(2, last).reply);
    EXPECT_EQ(2, update_detail::Transfer().slState);
    EXPECT_EQ(-1, update_detail::Transfer().slFd);
    EXPECT_EQ(content, Archive());
    // After the last block: FF and the last index.
    EXPECT_EQ(Status(0xFF, 2), LoadData(3, Bytes(10)).reply);
}

struct SizeCase {
    uint32_t size;
    int32_t blocks;
};

TEST_F(UpdateCommonTest, BlockCounts)
{
    for (const SizeCase &c : {SizeCase{980, 1}, SizeCase{981, 2}, SizeCase{1, 1}, SizeCase{0, 0},
                              SizeCase{0xFFFFFFFFu, 4382620}}) {
        LoadStart(c.size);
        EXPECT_EQ(c.blocks, update_detail::Transfer().slBlockCount) << c.size;
    }
    LoadStart(981);
    EXPECT_EQ(Status(0x00, 0), LoadData(0, Bytes(980, 1)).reply);
    EXPECT_EQ(Status(0x00, 1), LoadData(1, Bytes(1, 2)).reply);
    EXPECT_EQ(981u, Archive().size());
    LoadStart(0);
    EXPECT_EQ(Status(0xFF, -1), LoadData(0, {}).reply);
}

TEST_F(UpdateCommonTest, OutOfOrderBlocks)
{
    LoadStart(3000);
    EXPECT_EQ(Status(0x00, 0), LoadData(0, Bytes(980, 1)).reply);
    EXPECT_EQ(Status(0xF0, 0), LoadData(2, Bytes(980, 3)).reply);
    EXPECT_EQ(Status(0xF0, 0), LoadData(0, Bytes(980, 1)).reply);  // twice
    EXPECT_EQ(Status(0xF0, 0), LoadData(-1, Bytes(980, 1)).reply);
    EXPECT_EQ(980u, Archive().size());  // nothing written by the refused ones
    EXPECT_EQ(Status(0x00, 1), LoadData(1, Bytes(980, 2)).reply);
    EXPECT_EQ(Status(0xFF, 1), LoadData(4, Bytes(980, 2)).reply);  // beyond the last block
}

TEST_F(UpdateCommonTest, ShortBlockIsNotPaddedFromBeyondTheRequest)
{
    LoadStart(2000);
    EXPECT_EQ(Status(0xFF, -1), LoadData(0, Bytes(100, 1)).reply);
    EXPECT_EQ(0u, Archive().size());
    EXPECT_EQ(Status(0x00, 0), LoadData(0, Bytes(980, 1)).reply);  // resent whole
}

TEST_F(UpdateCommonTest, LoadDataRefusals)
{
    // Before any load start the record's sender is 0.
    ::testing::internal::CaptureStdout();
    EXPECT_EQ(-1, LoadData(0, Bytes(10), 5).result);
    EXPECT_EQ("ERROR: Update_Common_Load_Data_DM368 394 5\n", ::testing::internal::GetCapturedStdout());
    EXPECT_EQ((Bytes{0xFF, 0xFF, 0xFF, 0xFF, 0xFF}), LoadData(0, Bytes(10), 0).reply);

    LoadStart(2000);
    ::testing::internal::CaptureStdout();
    EXPECT_EQ(-1, Send(0x00, 0x09, Bytes(5, 0)).result);
    Bytes longer(7 + 10 + 1, 0);
    PutINT16LittleEnd(longer.data() + 5, 10);
    EXPECT_EQ(-1, Send(0x00, 0x09, longer).result);
    EXPECT_EQ(-1, LoadData(0, Bytes(980), 2).result);
    EXPECT_EQ("ERROR: Update_Common_Load_Data_DM368 400, 5\n"
              "ERROR: Update_Common_Load_Data_DM368 414 18 10\n"
              "ERROR: Update_Common_Load_Data_DM368 394 2\n",
              ::testing::internal::GetCapturedStdout());
    EXPECT_EQ(-1, Send(0x00, 0x09, Bytes(17, 0), 14).result);  // other receiver: silent
    EXPECT_EQ(-1, update_detail::Transfer().slLastBlock);
}

TEST_F(UpdateCommonTest, SelectorByte)
{
    for (int sel : {2, 4, 0xFE}) {
        EXPECT_EQ(-1, LoadStart(100, static_cast<uint8_t>(sel)).result) << sel;
        EXPECT_FALSE(ArchiveExists());
    }
    for (int sel : {0, 1, 3, 0xFF}) {
        EXPECT_EQ((Bytes{0x00, 0xD4, 0x03}), LoadStart(100, static_cast<uint8_t>(sel)).reply) << sel;
    }
}

TEST_F(UpdateCommonTest, LoadStartStartsOverAndMaySwitchSender)
{
    LoadStart(3000);
    LoadData(0, Bytes(980, 1));
    LoadData(1, Bytes(980, 1));
    EXPECT_EQ((Bytes{0x00, 0xD4, 0x03}), LoadStart(3000, 0, 9).reply);
    EXPECT_EQ(0u, Archive().size());
    EXPECT_EQ(-1, LoadData(2, Bytes(980, 1), 1).result);  // old sender refused
    EXPECT_EQ(Status(0xF0, -1), LoadData(2, Bytes(980, 1), 9).reply);
    EXPECT_EQ(Status(0x00, 0), LoadData(0, Bytes(980, 1), 9).reply);
}

TEST_F(UpdateCommonTest, UnopenableArchive)
{
    update_detail::Env().archivePath = dir_ + "/missing-dir/usbupdate.tar.gz";
    ::testing::internal::CaptureStdout();
    EXPECT_EQ(Bytes{0xFF}, LoadStart(100).reply);
    EXPECT_EQ("ERROR: open upgrade file error!\nERROR: Update_Common_File_SetAttr error.\n",
              ::testing::internal::GetCapturedStdout());
    EXPECT_EQ(-1, update_detail::Transfer().slFd);
    EXPECT_EQ(Status(0xFF, -1), LoadData(0, Bytes(100), 0).reply);
}

// What lies at the archive's path when a transfer starts: the archive is
// always a new regular file of the service's, mode 0600, and nothing the
// path pointed at is written or cut short. A directory there is refused.
struct ArchivePathCase {
    const char *name;
    std::string setup;  // shell, in the scratch dir; "victim" holds "VICTIM"
    Bytes reply;        // to Load Start
};

void PrintTo(const ArchivePathCase &c, std::ostream *os)
{
    *os << c.name;
}

class ArchivePathTest : public UpdateCommonTest, public ::testing::WithParamInterface<ArchivePathCase> {};

TEST_P(ArchivePathTest, ArchiveIsANewPrivateFile)
{
    const ArchivePathCase &c = GetParam();
    const std::string path = update_detail::Env().archivePath;
    ASSERT_EQ(0, std::system(("cd " + dir_ + " && echo VICTIM > victim && chmod 0644 victim && " + c.setup).c_str()));
    ::testing::internal::CaptureStdout();
    const Bytes reply = LoadStart(5).reply;
    ::testing::internal::GetCapturedStdout();
    EXPECT_EQ(c.reply, reply);
    if (reply == Bytes{0x00, 0xD4, 0x03}) {
        EXPECT_EQ(Status(0x00, 0), LoadData(0, Bytes{'h', 'e', 'l', 'l', 'o'}).reply);
        struct stat st{};
        ASSERT_EQ(0, lstat(path.c_str(), &st));
        ASSERT_TRUE(S_ISREG(st.st_mode));  // (a FIFO would hang the read below)
        EXPECT_EQ(0600u, st.st_mode & 07777);
        EXPECT_EQ(1u, st.st_nlink);
        EXPECT_EQ("hello", Archive());
    }
    EXPECT_EQ("VICTIM\n", testfiles::ReadFile(dir_ + "/victim"));
    EXPECT_FALSE(testfiles::Exists(dir_ + "/made-through-link"));
}

INSTANTIATE_TEST_SUITE_P(
    Paths, ArchivePathTest,
    ::testing::Values(ArchivePathCase{"nothing", "true", {0x00, 0xD4, 0x03}},
                      ArchivePathCase{"earlierArchiveOpenToAll", "echo old > usbupdate.tar.gz && chmod 0666 usbupdate.tar.gz",
                                      {0x00, 0xD4, 0x03}},
                      ArchivePathCase{"symbolicLink", "ln -s victim usbupdate.tar.gz", {0x00, 0xD4, 0x03}},
                      ArchivePathCase{"danglingLink", "ln -s made-through-link usbupdate.tar.gz", {0x00, 0xD4, 0x03}},
                      ArchivePathCase{"hardLink", "ln victim usbupdate.tar.gz", {0x00, 0xD4, 0x03}},
                      ArchivePathCase{"fifo", "mkfifo usbupdate.tar.gz", {0x00, 0xD4, 0x03}},
                      ArchivePathCase{"directory", "mkdir usbupdate.tar.gz", {0xFF}}),
    [](const auto &p) { return std::string(p.param.name); });

// ---- Install -----------------------------------------------------------

TEST_F(UpdateCommonTest, FullInstallThenReplay)
{
    const std::string archive = MakeArchive({{"uImage_DM810X_TI_EVM", std::string(5000, 'K')},
                                             {"upgradefinish", "#!/bin/sh\ntouch \"$(dirname \"$0\")/ran\"\n"}});
    ASSERT_TRUE(Transfer(archive));
    uint8_t digest[16];
    Md5(archive, digest);
    g_commands.clear();
    ::testing::internal::CaptureStdout();
    EXPECT_EQ(Bytes{0x00}, Finish(digest).reply);
    EXPECT_EQ("INFO: Usbupdate_Deal_DM368\n", ::testing::internal::GetCapturedStdout());
    const auto &env = update_detail::Env();
    EXPECT_EQ((std::vector<std::string>{"tar -zxf " + env.archivePath + " -C " + env.unpackDir, env.finishScript,
                                        "rm -rf  " + env.archivePath, "sync"}),
              g_commands);
    EXPECT_EQ((std::vector<std::string>{"write " + env.imagePath + " /dev/mtd2 0",
                                        "verify " + env.imagePath + " /dev/mtd2 0"}),
              g_nandCalls);
    EXPECT_EQ(0, access((dir_ + "/unpack/ran").c_str(), F_OK));
    EXPECT_FALSE(ArchiveExists());
    EXPECT_EQ(3, update_detail::Transfer().slState);

    g_commands.clear();
    EXPECT_EQ(Bytes{0x00}, Finish(digest).reply);  // replayed, nothing run
    EXPECT_TRUE(g_commands.empty());
}

// Without a key, tar unpacks: a list or signature at those names in the
// unpack directory goes only when the archive brought it; the members,
// whatever modes the archive gave them (0777, 0666), are writable by their
// owner alone, the service's user, the script still executable.
TEST_F(UpdateCommonTest, UnsignedInstallTakesTheMembersAndOnlyItsOwnSigningFiles)
{
    struct Case {
        const char *name;
        bool before, carried;
    };
    const Case cases[] = {
        {"found there, not in the archive: stays", true, false},
        {"in the archive: goes", false, true},
        {"found there and in the archive: goes", true, true},
    };
    const auto &env = update_detail::Env();
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::pair<std::string, std::string>> members = {
            {"uImage_DM810X_TI_EVM", "IMAGE"}, {"upgradefinish", "#!/bin/sh\nexit 0\n"}};
        if (c.carried) {
            members.emplace_back("sha256sums", "the archive's list\n");
            members.emplace_back("sha256sums.sig", "the archive's signature");
        }
        unlink((env.unpackDir + "sha256sums").c_str());
        unlink((env.unpackDir + "sha256sums.sig").c_str());
        if (c.before) {
            std::ofstream(env.unpackDir + "sha256sums") << "not the archive's\n";
            std::ofstream(env.unpackDir + "sha256sums.sig") << "not the archive's";
        }
        const std::string src = dir_ + "/src";
        MakeArchive(members);  // the members in src
        ASSERT_EQ(0, chmod((src + "/uImage_DM810X_TI_EVM").c_str(), 0666));
        ASSERT_EQ(0, chmod((src + "/upgradefinish").c_str(), 0777));
        ASSERT_EQ(0, std::system(("tar -czf " + dir_ + "/modes.tar.gz -C " + src + " uImage_DM810X_TI_EVM upgradefinish" +
                                  (c.carried ? " sha256sums sha256sums.sig" : ""))
                                     .c_str()));
        const std::string archive = testfiles::ReadFile(dir_ + "/modes.tar.gz");
        ASSERT_TRUE(Transfer(archive));
        uint8_t digest[16];
        Md5(archive, digest);
        ::testing::internal::CaptureStdout();
        const mode_t mask = umask(0);  // tar as any user then keeps 0777 and 0666
        EXPECT_EQ(Bytes{0x00}, Finish(digest).reply);
        umask(mask);
        EXPECT_EQ("INFO: Usbupdate_Deal_DM368\n", ::testing::internal::GetCapturedStdout());
        const bool stays = c.before && !c.carried;
        EXPECT_EQ(stays, testfiles::Exists(env.unpackDir + "sha256sums"));
        EXPECT_EQ(stays, testfiles::Exists(env.unpackDir + "sha256sums.sig"));
        if (stays) {
            EXPECT_EQ("not the archive's\n", testfiles::ReadFile(env.unpackDir + "sha256sums"));
        }
        for (const auto &[path, mode] : {std::pair{env.imagePath, 0644u}, std::pair{env.finishScript, 0755u}}) {
            struct stat st{};
            ASSERT_EQ(0, lstat(path.c_str(), &st)) << path;
            EXPECT_EQ(mode, st.st_mode & 07777u) << path;
            EXPECT_EQ(geteuid(), st.st_uid) << path;
        }
    }
}

struct Fault {
    const char *name;
    bool wrongDigest, notTar, noScript, failingScript;
    int nandWrite, nandVerify;
    uint8_t status;
    size_t nandCalls;
};

class InstallFaultTest : public UpdateCommonTest, public ::testing::WithParamInterface<Fault> {};

TEST_P(InstallFaultTest, StatusAndCleanUp)
{
    const Fault &f = GetParam();
    std::string archive;
    if (f.notTar) {
        archive = std::string(3000, 'x');
    } else {
        std::vector<std::pair<std::string, std::string>> members = {{"uImage_DM810X_TI_EVM", "IMAGE"}};
        if (!f.noScript) {
            members.emplace_back("upgradefinish", f.failingScript ? "#!/bin/sh\nexit 3\n" : "#!/bin/sh\nexit 0\n");
        }
        archive = MakeArchive(members);
    }
    ASSERT_TRUE(Transfer(archive));
    uint8_t digest[16];
    Md5(archive, digest);
    digest[7] ^= f.wrongDigest ? 0x40 : 0;
    g_nandWriteResult = f.nandWrite;
    g_nandVerifyResult = f.nandVerify;

    ::testing::internal::CaptureStdout();
    EXPECT_EQ(Bytes{f.status}, Finish(digest).reply);
    const std::string out = ::testing::internal::GetCapturedStdout();
    EXPECT_EQ(f.wrongDigest ? "ERROR: CalFileMD5.\n" : "ERROR: Usbupdate_Deal_DM368\n", out);
    EXPECT_FALSE(ArchiveExists());
    EXPECT_EQ(f.nandCalls, g_nandCalls.size());
    ASSERT_FALSE(g_commands.empty());
    EXPECT_EQ("sync", g_commands.back());
    // Replayed without a second attempt; a new transfer is needed.
    g_commands.clear();
    EXPECT_EQ(Bytes{f.status}, Finish(digest).reply);
    EXPECT_TRUE(g_commands.empty());
    EXPECT_EQ(Status(0xFF, update_detail::Transfer().slLastBlock), LoadData(0, Bytes(980)).reply);
}

INSTANTIATE_TEST_SUITE_P(
    Faults, InstallFaultTest,
    ::testing::Values(Fault{"wrongDigest", true, false, false, false, 0, 0, 0xF2, 0},
                      Fault{"notATar", false, true, false, false, 0, 0, 0xF1, 0},
                      Fault{"nandWrite", false, false, false, false, -1, 0, 0xFD, 1},
                      Fault{"nandVerify", false, false, false, false, 0, 1, 0xCF, 2},
                      Fault{"noScript", false, false, true, false, 0, 0, 0xE0, 2},
                      Fault{"scriptFails", false, false, false, true, 0, 0, 0xE0, 2}),
    [](const auto &p) { return std::string(p.param.name); });

TEST_F(UpdateCommonTest, FinishRefusalsAndIncompleteTransfer)
{
    uint8_t digest[16] = {};
    EXPECT_EQ(Bytes{0xF2}, Finish(digest, 0).reply);  // idle: the record's sender is 0
    EXPECT_EQ(0, update_detail::Transfer().slState);
    LoadStart(2000);
    LoadData(0, Bytes(980));
    EXPECT_EQ(Bytes{0xF2}, Finish(digest).reply);  // still receiving: goes on
    EXPECT_EQ(1, update_detail::Transfer().slState);
    EXPECT_EQ(-1, Finish(digest, 2).result);           // other sender
    EXPECT_EQ(-1, Send(0x00, 0x0A, Bytes(16, 0)).result);  // 16-byte payload
    EXPECT_EQ(Status(0x00, 1), LoadData(1, Bytes(980)).reply);
    EXPECT_TRUE(g_commands.empty());
}

TEST_F(UpdateCommonTest, UpdateFlagFile)
{
    g_runReal = true;
    Usbupdate_SetDM368UpdateFlag();
    std::ifstream in(update_detail::Env().flagPath);
    std::string line;
    std::getline(in, line);
    EXPECT_EQ("Upgrading", line);
    Usbupdate_ClearDM368UpdateFlag();
    EXPECT_NE(0, access(update_detail::Env().flagPath.c_str(), F_OK));
    const std::string flag = update_detail::Env().flagPath;
    EXPECT_EQ((std::vector<std::string>{"echo Upgrading > " + flag, "sync", "rm -rf " + flag, "sync"}), g_commands);
}

TEST_F(UpdateCommonTest, ReplyThatWouldNotFitIsRefused)
{
    // A reply buffer smaller than the device-state reply.
    EXPECT_EQ(-1, Send(0x00, 0x0C, {}, 13, 1, 4).result);
}

// ---- Signed archives ---------------------------------------------------------

// The archive is made by its recipe (signed_archive.h) after the signing
// step; the key file is the signer's public key with the given mode, or none.
struct SignedCase {
    const char *name;
    std::string recipe;
    int keyMode;  // -1: no key file
    uint8_t status;
    std::string out;  // the service's output, "%KEY%" standing for the key's path
    uint64_t mtdSize = 4u << 20;  // what MEMGETINFO answers for the image's MTD; 0: it fails
};

void PrintTo(const SignedCase &c, std::ostream *os)
{
    *os << c.name;
}

class SignedInstallTest : public UpdateCommonTest, public ::testing::WithParamInterface<SignedCase> {};

TEST_P(SignedInstallTest, InstallsOnlyWhatTheKeySigned)
{
    VOU_SKIP_WITHOUT_OPENSSL();
    const SignedCase &c = GetParam();
    const std::string archive = SignedArchive(c.recipe);
    ASSERT_FALSE(archive.empty());
    const auto &env = update_detail::Env();
    if (c.keyMode >= 0) {
        TrustTheKey(static_cast<mode_t>(c.keyMode));
    }
    g_mtdSize = c.mtdSize;
    const std::vector<std::string> entriesBefore = Entries(env.unpackDir);
    ASSERT_TRUE(Transfer(archive));
    uint8_t digest[16];
    Md5(archive, digest);
    g_commands.clear();

    ::testing::internal::CaptureStdout();
    EXPECT_EQ(Bytes{c.status}, Finish(digest).reply);
    std::string expected = c.out;
    if (const size_t at = expected.find("%KEY%"); at != std::string::npos) {
        expected.replace(at, 5, env.trustedKeyPath);
    }
    EXPECT_EQ(expected, ::testing::internal::GetCapturedStdout());
    EXPECT_FALSE(ArchiveExists());
    const bool installed = c.status == 0x00;
    EXPECT_EQ(installed ? 2u : 0u, g_nandCalls.size());
    EXPECT_EQ(installed, access((dir_ + "/unpack/ran").c_str(), F_OK) == 0) << "the script ran (or did not)";
    // The list and its signature served the check alone: none stays behind.
    for (const char *signing : {"sha256sums", "sha256sums.sig"}) {
        EXPECT_FALSE(testfiles::Exists(dir_ + "/unpack/" + signing)) << signing;
    }
    if (!installed) {
        // Nothing unpacked, or what was written as the archive streamed past
        // removed again: the archive's removal is all that ran.
        EXPECT_EQ((std::vector<std::string>{"rm -rf  " + env.archivePath, "sync"}), g_commands);
        EXPECT_FALSE(testfiles::Exists(env.imagePath));
        EXPECT_FALSE(testfiles::Exists(env.finishScript));
        EXPECT_EQ(entriesBefore, Entries(env.unpackDir)) << "something of the archive was left";
    }
}

const std::string kTarSigned = "tar -czf \"$OUT\" -C \"$SRC\" " + signedarchive::kMembers;
const std::string kTarUnsigned = "tar -czf \"$OUT\" -C \"$SRC\" uImage_DM810X_TI_EVM upgradefinish";
const std::string kTarListFirst =
    "tar -czf \"$OUT\" -C \"$SRC\" sha256sums sha256sums.sig uImage_DM810X_TI_EVM upgradefinish";

INSTANTIATE_TEST_SUITE_P(
    Keys, SignedInstallTest,
    ::testing::Values(
        SignedCase{"signedWithTheKey", kTarSigned, 0644, 0x00,
                   "INFO: archive signed by the trusted key\nINFO: Usbupdate_Deal_DM368\n"},
        SignedCase{"unsignedWithAKey", kTarUnsigned, 0644, 0xF2,
                   "ERROR: signed archive refused: the archive is not signed (no sha256sums)\n"},
        SignedCase{"tamperedScript", "echo 'touch /tmp/pwned' >> upgradefinish && " + kTarSigned, 0644, 0xF2,
                   "ERROR: signed archive refused: the SHA-256 of member \"upgradefinish\" differs from sha256sums\n"},
        // The image and the script stream past (and are written) before
        // the list that refuses the last member.
        SignedCase{"unlistedMemberLast", "echo x > extra && " + kTarSigned + " extra", 0644, 0xF2,
                   "ERROR: signed archive refused: member \"extra\" is not listed in sha256sums: only uImage_DM810X_TI_EVM and upgradefinish may be\n"},
        SignedCase{"tamperedImageBeforeTheList",
                   "echo x >> uImage_DM810X_TI_EVM && tar -czf \"$OUT\" -C \"$SRC\" uImage_DM810X_TI_EVM "
                   "upgradefinish sha256sums.sig sha256sums",
                   0644, 0xF2,
                   "ERROR: signed archive refused: the SHA-256 of member \"uImage_DM810X_TI_EVM\" differs from "
                   "sha256sums\n"},
        SignedCase{"keyFileWritableByGroup", kTarSigned, 0664, 0xF2,
                   "ERROR: trusted key %KEY%: writable by group or others (mode 0664): every install is refused\n"},
        SignedCase{"noKeyUnsignedAsEver", kTarUnsigned, -1, 0x00, "INFO: Usbupdate_Deal_DM368\n"},
        SignedCase{"noKeySignedAsEver", kTarSigned, -1, 0x00, "INFO: Usbupdate_Deal_DM368\n"},
        // Bounds judged at a member's header, before any of its data.
        SignedCase{"imageLargerThanTheMtd", kTarSigned, 0644, 0xF2,
                   "ERROR: signed archive refused: member \"uImage_DM810X_TI_EVM\" is too large for /dev/mtd2 (20000 "
                   "bytes, it holds 16384)\n",
                   16384},
        SignedCase{"imageAsLargeAsTheMtd", kTarSigned, 0644, 0x00,
                   "INFO: archive signed by the trusted key\nINFO: Usbupdate_Deal_DM368\n", 20000},
        SignedCase{"mtdSizeUnknown", kTarSigned, 0644, 0xF1,
                   "ERROR: Usbupdate_Deal_DM368: MEMGETINFO on /dev/mtd2: Inappropriate ioctl for device\n"
                   "ERROR: Usbupdate_Deal_DM368\n",
                   0},
        SignedCase{"scriptOver16MiB", "head -c 16777217 /dev/zero >> upgradefinish && " + kTarSigned, 0644, 0xF2,
                   "ERROR: signed archive refused: member \"upgradefinish\" is too large for a finishing script "
                   "(16777255 bytes, at most 16777216)\n"},
        SignedCase{"noKeyScriptOver16MiBAsEver", "head -c 16777217 /dev/zero >> upgradefinish && " + kTarUnsigned, -1,
                   0x00, "INFO: Usbupdate_Deal_DM368\n"},
        // The list first: judged before the members. A member too large for
        // the MTD after a list that does not verify is refused for the
        // signature; one with a flipped byte before a script over the bound
        // for its digest, at its end, before the script's header is read.
        SignedCase{"listFirstWrongKeyThenAnImageTooLarge",
                   "openssl pkeyutl -sign -rawin -inkey \"$OTHER_KEY\" -in sha256sums -out sha256sums.sig && " +
                       kTarListFirst,
                   0644, 0xF2,
                   "ERROR: signed archive refused: the signature of sha256sums does not verify with the trusted key\n",
                   16384},
        SignedCase{"listLastWrongKeyThenAnImageTooLarge",
                   "openssl pkeyutl -sign -rawin -inkey \"$OTHER_KEY\" -in sha256sums -out sha256sums.sig && " +
                       kTarSigned,
                   0644, 0xF2,
                   "ERROR: signed archive refused: member \"uImage_DM810X_TI_EVM\" is too large for /dev/mtd2 (20000 "
                   "bytes, it holds 16384)\n",
                   16384},
        SignedCase{"listFirstTamperedImageThenAScriptOver16MiB",
                   "echo x >> uImage_DM810X_TI_EVM && head -c 16777217 /dev/zero >> upgradefinish && " + kTarListFirst,
                   0644, 0xF2,
                   "ERROR: signed archive refused: the SHA-256 of member \"uImage_DM810X_TI_EVM\" differs from "
                   "sha256sums\n"},
        SignedCase{"listFirstSignedWithTheKey", kTarListFirst, 0644, 0x00,
                   "INFO: archive signed by the trusted key\nINFO: Usbupdate_Deal_DM368\n"}),
    [](const auto &p) { return std::string(p.param.name); });

// ---- What a signed install takes from the archive --------------------------

// A signed archive's tar headers are not signed: whoever passes the archive
// on can set any mode, owner, time or directory entry in them without the
// key. With a trusted key, none of it reaches the unit: the members are
// written with the unit's own modes and owner, the unpack directory is left
// as it is, and tar is not run.
struct HeaderCase {
    const char *name;
    std::string recipe;  // run after the signing step, in the test's directory
    bool gnuTar = false;  // the recipe needs GNU tar (signed_archive.h)
};

void PrintTo(const HeaderCase &c, std::ostream *os)
{
    *os << c.name;
}

class SignedHeaderTest : public UpdateCommonTest, public ::testing::WithParamInterface<HeaderCase> {};

TEST_P(SignedHeaderTest, NothingButTheSignedBytesReachesTheUnit)
{
    VOU_SKIP_WITHOUT_OPENSSL();
    const HeaderCase &c = GetParam();
    if (c.gnuTar) {
        VOU_SKIP_WITHOUT_GNU_TAR();
    }
    const std::string archive = SignedArchive(c.recipe);
    ASSERT_FALSE(archive.empty());
    const auto &env = update_detail::Env();
    TrustTheKey();
    struct stat dirBefore{};
    ASSERT_EQ(0, stat(env.unpackDir.c_str(), &dirBefore));
    ASSERT_TRUE(Transfer(archive));
    uint8_t digest[16];
    Md5(archive, digest);
    g_commands.clear();
    const time_t before = time(nullptr);

    ::testing::internal::CaptureStdout();
    EXPECT_EQ(Bytes{0x00}, Finish(digest).reply);
    EXPECT_EQ("INFO: archive signed by the trusted key\nINFO: Usbupdate_Deal_DM368\n",
              ::testing::internal::GetCapturedStdout());
    EXPECT_TRUE(testfiles::Exists(dir_ + "/unpack/ran")) << "the script did not run";
    EXPECT_EQ(signedarchive::ReadAll(dir_ + "/src/uImage_DM810X_TI_EVM"), signedarchive::ReadAll(env.imagePath));
    for (const auto &[path, mode] : {std::pair{env.imagePath, 0644u}, std::pair{env.finishScript, 0700u}}) {
        struct stat st{};
        ASSERT_EQ(0, lstat(path.c_str(), &st)) << path;
        EXPECT_TRUE(S_ISREG(st.st_mode)) << path;
        EXPECT_EQ(mode, st.st_mode & 07777u) << path;
        EXPECT_EQ(geteuid(), st.st_uid) << path;
        EXPECT_EQ(getegid(), st.st_gid) << path;
        EXPECT_GE(st.st_mtime, before - 1) << path << ": a time from the tar header";
    }
    struct stat dirAfter{};
    ASSERT_EQ(0, stat(env.unpackDir.c_str(), &dirAfter));
    EXPECT_EQ(dirBefore.st_mode, dirAfter.st_mode) << "the unpack directory's mode changed";
    EXPECT_EQ(dirBefore.st_uid, dirAfter.st_uid) << "the unpack directory's owner changed";
    for (const std::string &command : g_commands) {
        EXPECT_NE(0u, command.rfind("tar ", 0)) << command;
    }
    for (const char *signing : {"sha256sums", "sha256sums.sig"}) {
        EXPECT_FALSE(testfiles::Exists(dir_ + "/unpack/" + signing)) << signing;
    }
}

std::string TarSignedAs(const std::string &options)
{
    return "tar " + options + " -czf \"$OUT\" -C \"$SRC\" " + signedarchive::kMembers;
}

INSTANTIATE_TEST_SUITE_P(
    Headers, SignedHeaderTest,
    ::testing::Values(
        // The signed image goes to NAND, then a script tar made
        // unrunnable fails: a half install nobody signed.
        HeaderCase{"scriptNotExecutable", "chmod 0644 upgradefinish && " + TarSignedAs("")},
        HeaderCase{"scriptWritableByAll", "chmod 0777 upgradefinish && " + TarSignedAs("")},
        HeaderCase{"setuidScript", "chmod 4755 upgradefinish && " + TarSignedAs("")},
        HeaderCase{"imageReadableByOwnerOnly", "chmod 0400 uImage_DM810X_TI_EVM && " + TarSignedAs("")},
        HeaderCase{"anotherOwner", TarSignedAs("--owner=1000 --group=1000"), true},
        HeaderCase{"timesOfLongAgo", "touch -d 2001-01-01 uImage_DM810X_TI_EVM upgradefinish && " + TarSignedAs("")},
        // A "./" entry open to all, owned by another user: tar as root would
        // give the unpack directory that mode and owner, for good.
        HeaderCase{"dotEntryOpenToAll", "chmod 0777 \"$SRC\" && tar --owner=1000 --group=1000 -czf \"$OUT\" -C \"$SRC\" .",
                   true},
        HeaderCase{"dotEntryClosed", "chmod 0000 \"$SRC\" && tar -czf \"$OUT\" -C \"$SRC\" . ; s=$?; chmod 0755 \"$SRC\"; exit $s"}),
    [](const auto &p) { return std::string(p.param.name); });

// A link planted at a member's name in the unpack directory is replaced,
// never written through; a member that cannot be written answers F1 and
// leaves nothing of the archive behind.
TEST_F(UpdateCommonTest, SignedMembersAreMadeAfreshOrNotAtAll)
{
    VOU_SKIP_WITHOUT_OPENSSL();
    const std::string archive = SignedArchive(kTarSigned);
    ASSERT_FALSE(archive.empty());
    auto &env = update_detail::Env();
    TrustTheKey();
    uint8_t digest[16];
    Md5(archive, digest);

    std::ofstream(dir_ + "/victim") << "VICTIM";
    ASSERT_EQ(0, symlink((dir_ + "/victim").c_str(), env.finishScript.c_str()));
    ASSERT_TRUE(Transfer(archive));
    EXPECT_EQ(Bytes{0x00}, Finish(digest).reply);
    EXPECT_EQ("VICTIM", signedarchive::ReadAll(dir_ + "/victim"));
    struct stat st{};
    ASSERT_EQ(0, lstat(env.finishScript.c_str(), &st));
    EXPECT_TRUE(S_ISREG(st.st_mode));
    Update_Common_Install_CallBack(nullptr, 0);

    // The script's directory is gone: the image, moved to its place first,
    // goes too, and so does the folder the members were made in.
    env.finishScript = dir_ + "/gone/upgradefinish";
    unlink(env.imagePath.c_str());
    const std::vector<std::string> before = Entries(env.unpackDir);
    ASSERT_TRUE(Transfer(archive));
    ::testing::internal::CaptureStdout();
    EXPECT_EQ(Bytes{0xF1}, Finish(digest).reply);
    const std::string out = ::testing::internal::GetCapturedStdout();
    const std::string failure = " to " + env.finishScript + ": No such file or directory\nERROR: Usbupdate_Deal_DM368\n";
    EXPECT_EQ(0u, out.rfind("ERROR: Usbupdate_Deal_DM368: move " + env.unpackDir, 0)) << out;
    EXPECT_TRUE(out.size() > failure.size() && out.compare(out.size() - failure.size(), failure.size(), failure) == 0)
        << out;
    EXPECT_FALSE(testfiles::Exists(env.imagePath));
    EXPECT_EQ(before, Entries(env.unpackDir));
    EXPECT_TRUE(g_nandCalls.size() == 2) << "only the first install wrote NAND";
    EXPECT_FALSE(ArchiveExists());
}

// The archive is read once, from the descriptor the check reads: one put
// in its place after the check (here: whenever a command runs, and while
// NAND is written) is never read. Only root can write there on the unit;
// this holds all the same.
std::string g_swapIn;  // the archive put in place of the received one
std::string g_swapOver;

void SwapArchive()
{
    std::ifstream in(g_swapIn, std::ios::binary);
    std::ofstream(g_swapOver, std::ios::binary | std::ios::trunc) << in.rdbuf();
}

TEST_F(UpdateCommonTest, ArchiveReplacedAfterItsCheckIsNeverRead)
{
    VOU_SKIP_WITHOUT_OPENSSL();
    const std::string archive = SignedArchive(kTarSigned);
    ASSERT_FALSE(archive.empty());
    const std::string signedImage = signedarchive::ReadAll(dir_ + "/src/uImage_DM810X_TI_EVM");
    auto &env = update_detail::Env();
    TrustTheKey();
    g_swapIn = dir_ + "/unsigned.tar.gz";
    g_swapOver = env.archivePath;
    std::ofstream(g_swapIn, std::ios::binary)
        << MakeArchive({{"uImage_DM810X_TI_EVM", "UNSIGNED"}, {"upgradefinish", "#!/bin/sh\necho x > /dev/null\n"}});
    env.runShell = [](const char *command) {
        SwapArchive();
        return RecordShell(command);
    };
    g_duringNandWrite = SwapArchive;

    ASSERT_TRUE(Transfer(archive));
    uint8_t digest[16];
    Md5(archive, digest);
    EXPECT_EQ(Bytes{0x00}, Finish(digest).reply);
    EXPECT_EQ(std::vector<std::string>{signedImage}, g_nandImages);
    EXPECT_TRUE(testfiles::Exists(dir_ + "/unpack/ran")) << "the signed script did not run";
}

// Another user may put an image and a script at the members' names in the
// shared unpack directory once the stale ones went. A signed archive that
// carries only one of the two must neither flash a planted image nor run a
// planted script.
struct OneMember {
    const char *name;
    const char *member;  // the one member signed and packed
    uint8_t status;
    size_t nandWrites;
    const char *line;
};

class PlantedMemberTest : public UpdateCommonTest, public ::testing::WithParamInterface<OneMember> {};

TEST_P(PlantedMemberTest, NeverFlashedNorRun)
{
    VOU_SKIP_WITHOUT_OPENSSL();
    const OneMember &c = GetParam();
    const std::string member = c.member;
    const std::string archive =
        SignedArchive("sha256sum " + member + " > sha256sums && "
                      "openssl pkeyutl -sign -rawin -inkey \"$KEY\" -in sha256sums -out sha256sums.sig && "
                      "tar -czf \"$OUT\" -C \"$SRC\" " + member + " sha256sums sha256sums.sig");
    ASSERT_FALSE(archive.empty());
    TrustTheKey();
    g_onMtdSize = [] {
        const auto &env = update_detail::Env();
        std::ofstream(env.imagePath) << "PLANTED-IMAGE";
        std::ofstream(env.finishScript) << "#!/bin/sh\ntouch \"$(dirname \"$0\")/planted\"\n";
        chmod(env.finishScript.c_str(), 0755);
    };
    ASSERT_TRUE(Transfer(archive));
    uint8_t digest[16];
    Md5(archive, digest);
    ::testing::internal::CaptureStdout();
    EXPECT_EQ(Bytes{c.status}, Finish(digest).reply);
    const std::string out = ::testing::internal::GetCapturedStdout();
    EXPECT_EQ(c.nandWrites, g_nandImages.size());
    for (const std::string &image : g_nandImages) {
        EXPECT_NE("PLANTED-IMAGE", image);
    }
    EXPECT_FALSE(testfiles::Exists(dir_ + "/unpack/planted")) << "the planted script ran";
    EXPECT_NE(std::string::npos, out.find(c.line)) << out;
}

INSTANTIATE_TEST_SUITE_P(
    Signed, PlantedMemberTest,
    ::testing::Values(OneMember{"scriptOnly", "upgradefinish", 0xF1, 0, "after unpacking: the signed archive carries none"},
                      OneMember{"imageOnly", "uImage_DM810X_TI_EVM", 0xE0, 1,
                                "upgradefinish in the signed archive: nothing run"}),
    [](const auto &p) { return std::string(p.param.name); });

// ---- Only what the archive carries is installed --------------------------

// Each case: a first install leaves its image and script in the unpack
// directory; a second archive then carries only some of the two names.
struct Leftover {
    const char *name;
    bool image, script;  // what the second archive carries
    uint8_t status;
    size_t nandWrites;
};

class LeftoverTest : public UpdateCommonTest, public ::testing::WithParamInterface<Leftover> {};

TEST_P(LeftoverTest, OnlyTheNewArchivesFilesAreWrittenAndRun)
{
    const Leftover &c = GetParam();
    auto script = [](const std::string &who) {
        return "#!/bin/sh\necho " + who + " >> \"$(dirname \"$0\")/ran\"\n";
    };
    const std::string first = MakeArchive({{"uImage_DM810X_TI_EVM", "OLD-IMAGE"}, {"upgradefinish", script("old")}});
    ASSERT_TRUE(Transfer(first));
    uint8_t digest[16];
    Md5(first, digest);
    ASSERT_EQ(Bytes{0x00}, Finish(digest).reply);
    unlink((dir_ + "/unpack/ran").c_str());
    g_nandImages.clear();

    std::vector<std::pair<std::string, std::string>> members = {{"readme", "x"}};
    if (c.image) {
        members.emplace_back("uImage_DM810X_TI_EVM", "NEW-IMAGE");
    }
    if (c.script) {
        members.emplace_back("upgradefinish", script("new"));
    }
    const std::string second = MakeArchive(members);
    ASSERT_TRUE(Transfer(second));
    Md5(second, digest);
    ::testing::internal::CaptureStdout();
    EXPECT_EQ(Bytes{c.status}, Finish(digest).reply);
    const std::string out = ::testing::internal::GetCapturedStdout();
    EXPECT_EQ(std::vector<std::string>(c.nandWrites, "NEW-IMAGE"), g_nandImages);
    std::ifstream ran(dir_ + "/unpack/ran");
    std::string who;
    std::getline(ran, who);
    EXPECT_EQ(c.script && c.status == 0x00 ? "new" : "", who) << "the old script ran";
    if (!c.image) {
        EXPECT_NE(std::string::npos, out.find("uImage_DM810X_TI_EVM after unpacking")) << out;
    }
}

INSTANTIATE_TEST_SUITE_P(SecondArchive, LeftoverTest,
                         ::testing::Values(Leftover{"neither", false, false, 0xF1, 0},
                                           Leftover{"imageOnly", true, false, 0xE0, 1},
                                           Leftover{"scriptOnly", false, true, 0xF1, 0},
                                           Leftover{"both", true, true, 0x00, 1}),
                         [](const auto &p) { return std::string(p.param.name); });

TEST_F(UpdateCommonTest, LeftoverThatCannotBeRemovedStopsTheInstall)
{
    // A directory in the image's place cannot be unlinked.
    ASSERT_EQ(0, mkdir((dir_ + "/unpack/uImage_DM810X_TI_EVM").c_str(), 0755));
    const std::string archive = MakeArchive({{"uImage_DM810X_TI_EVM", "IMG"}, {"upgradefinish", "#!/bin/sh\n"}});
    ASSERT_TRUE(Transfer(archive));
    uint8_t digest[16];
    Md5(archive, digest);
    ::testing::internal::CaptureStdout();
    EXPECT_EQ(Bytes{0xF1}, Finish(digest).reply);
    const std::string out = ::testing::internal::GetCapturedStdout();
    EXPECT_NE(std::string::npos, out.find("remove the old " + dir_ + "/unpack/uImage_DM810X_TI_EVM: Is a directory"))
        << out;
    EXPECT_TRUE(g_nandCalls.empty());
    EXPECT_FALSE(ArchiveExists());
}

// ---- Reboot delay ----------------------------------------------------------

TEST_F(UpdateCommonTest, RebootSleepsTheWholeDelayFirst)
{
    for (const uint32_t ms : {0u, 1u, 1000u, 4294967u, 4294968u, 0xFFFFFFFFu}) {
        g_sleeps.clear();
        g_commands.clear();
        Bytes delay(6, 0);
        PutINT32LittleEnd(delay.data() + 2, static_cast<int>(ms));
        const Answer a = Send(0x00, 0x0B, delay);
        ASSERT_EQ(Update_Common_Reboot_CallBack, a.callback);
        update_detail::Env().sleepUs = [](uint64_t us) {
            g_sleeps.push_back(us);
            EXPECT_TRUE(g_commands.empty()) << "reboot before the delay";
            return 0;
        };
        ProCmdContext ctx{};
        ctx.pucFrame = lastFrame_.data();
        a.callback(&ctx, a.callbackArg);
        EXPECT_EQ(std::vector<uint64_t>{ms * uint64_t{1000}}, g_sleeps) << ms << " ms";
        EXPECT_EQ(std::vector<std::string>{"reboot"}, g_commands);
    }
}

// ---- Stops against installs ------------------------------------------------

TEST_F(UpdateCommonTest, StopDuringAnInstallIsHandedOnAfterItsReply)
{
    Update_Common_Stop(SIGINT);  // idle: at once
    EXPECT_EQ(std::vector<int>{SIGINT}, g_handOvers);
    g_handOvers.clear();

    const std::string archive = MakeArchive(
        {{"uImage_DM810X_TI_EVM", "IMG"}, {"upgradefinish", "#!/bin/sh\ntouch \"$(dirname \"$0\")/ran\"\n"}});
    ASSERT_TRUE(Transfer(archive));
    uint8_t digest[16];
    Md5(archive, digest);
    // Two stops in the middle of the NAND write: the first one is kept.
    g_duringNandWrite = [] {
        Update_Common_Stop(SIGUSR1);
        Update_Common_Stop(SIGINT);
        EXPECT_TRUE(g_handOvers.empty()) << "handed on in the middle of the NAND write";
    };
    ::testing::internal::CaptureStdout();
    const Answer a = Finish(digest);
    const std::string out = ::testing::internal::GetCapturedStdout();
    EXPECT_EQ(Bytes{0x00}, a.reply);
    EXPECT_TRUE(g_handOvers.empty());
    EXPECT_EQ(2u, g_nandCalls.size());  // written and verified
    EXPECT_EQ(0, access((dir_ + "/unpack/ran").c_str(), F_OK));
    EXPECT_FALSE(ArchiveExists());
    EXPECT_EQ("INFO: stop requested: the service ends once the install has finished\n"
              "INFO: stop requested again: a NAND write is never cut short; "
              "a stop while the finishing script runs ends the script\n"
              "INFO: Usbupdate_Deal_DM368\n",
              out);
    // Handed on once the reply has gone.
    ASSERT_EQ(Update_Common_Install_CallBack, a.callback);
    a.callback(nullptr, a.callbackArg);
    EXPECT_EQ(std::vector<int>{SIGUSR1}, g_handOvers);

    // The install is over: the next stop is handed on at once, and a finish
    // without a stop leaves no callback.
    EXPECT_EQ(nullptr, Finish(digest).callback);
    Update_Common_Stop(SIGINT);
    EXPECT_EQ((std::vector<int>{SIGUSR1, SIGINT}), g_handOvers);
}

// The engine sends the reply after the handler has returned: a stop that
// comes in between must wait for it, or the host never learns the outcome
// of an install that is done.
TEST_F(UpdateCommonTest, StopBetweenTheInstallAndItsReplyWaitsForTheReply)
{
    const std::string archive = MakeArchive({{"uImage_DM810X_TI_EVM", "IMG"}, {"upgradefinish", "#!/bin/sh\n"}});
    ASSERT_TRUE(Transfer(archive));
    uint8_t digest[16];
    Md5(archive, digest);
    ::testing::internal::CaptureStdout();
    const Answer a = Finish(digest);
    Update_Common_Stop(SIGINT);  // the reply is not out yet
    ::testing::internal::GetCapturedStdout();
    EXPECT_EQ(Bytes{0x00}, a.reply);
    EXPECT_TRUE(g_handOvers.empty()) << "handed on before the reply";
    ASSERT_NE(nullptr, a.callback);
    a.callback(nullptr, a.callbackArg);  // the reply has gone
    EXPECT_EQ(std::vector<int>{SIGINT}, g_handOvers);
}

struct HungScriptCase {
    const char *name;
    const char *script;  // marks `started`, leaves the pid of a sleep in `sleeper`
};

class HungScriptTest : public UpdateCommonTest, public ::testing::WithParamInterface<HungScriptCase> {};

// While the finishing script runs, the first stop is held as ever; the next
// ones end the script and everything it started (its process group),
// whatever it does with SIGTERM: the install answers E0, and the held stop
// is handed on after the reply.
TEST_P(HungScriptTest, FurtherStopsEndTheFinishingScript)
{
    update_detail::Env().runScript = update_detail::RunFinishScript;
    const std::string archive =
        MakeArchive({{"uImage_DM810X_TI_EVM", "IMG"}, {"upgradefinish", GetParam().script}});
    ASSERT_TRUE(Transfer(archive));
    uint8_t digest[16];
    Md5(archive, digest);
    const std::string unpack = dir_ + "/unpack/";
    std::atomic<bool> answered{false};
    std::thread stopper([&] {
        for (int i = 0; i < 1000 && access((unpack + "started").c_str(), F_OK) != 0; ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        Update_Common_Stop(SIGINT);  // held
        for (int i = 0; i < 5 && !answered; ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(300));
            Update_Common_Stop(SIGINT);
        }
    });
    ::testing::internal::CaptureStdout();
    const auto begin = std::chrono::steady_clock::now();
    const Answer a = Finish(digest);
    const auto took = std::chrono::steady_clock::now() - begin;
    answered = true;
    stopper.join();
    const std::string out = ::testing::internal::GetCapturedStdout();
    EXPECT_EQ(Bytes{0xE0}, a.reply) << out;
    EXPECT_LT(took, std::chrono::seconds(20)) << "the script was not ended";
    EXPECT_NE(std::string::npos, out.find("ending the finishing script (process group")) << out;
    EXPECT_EQ(2u, g_nandCalls.size());  // the NAND write and its check went whole
    const pid_t sleeper = std::atoi(testfiles::ReadFile(unpack + "sleeper").c_str());
    ASSERT_GT(sleeper, 0);
    bool gone = false;
    for (int i = 0; i < 200 && !(gone = kill(sleeper, 0) != 0); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_TRUE(gone) << "what the script started outlived it";
    EXPECT_TRUE(g_handOvers.empty());
    ASSERT_NE(nullptr, a.callback);
    a.callback(nullptr, a.callbackArg);
    EXPECT_EQ(std::vector<int>{SIGINT}, g_handOvers);
}

#define VOU_SLEEPER "sleep 30 & echo $! > \"$(dirname \"$0\")/sleeper\"\ntouch \"$(dirname \"$0\")/started\"\nwait\n"
INSTANTIATE_TEST_SUITE_P(
    Scripts, HungScriptTest,
    ::testing::Values(HungScriptCase{"endsOnSigterm", "#!/bin/sh\n" VOU_SLEEPER},
                      // The script's shell and its sleep ignore SIGTERM.
                      HungScriptCase{"ignoresSigterm", "#!/bin/sh\ntrap '' TERM\n" VOU_SLEEPER}),
    [](const auto &p) { return std::string(p.param.name); });
#undef VOU_SLEEPER

}  // namespace
