// The host side against a unit played in process: a fake link that answers
// the update command set the way the unit's transfer handlers do, and can lose
// requests or replies, stay silent, or answer garbage.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <atomic>
#include <deque>
#include <thread>
#include <fstream>
#include <set>
#include <cstring>
#include <memory>

#include "updater.h"

#include "test_frames.h"
#include "test_scratch.h"

namespace {

using vou::Bytes;

struct FakeUnit : vou::Link {
    // Faults, counted over the requests the fake has seen (1-based).
    int dropRequestEvery = 0;  // lose every n-th request
    int dropReplyEvery = 0;    // lose every n-th reply
    int storeFailAt = -1;      // answer FF to this block index once
    bool silent = false;       // never answers
    bool garbage = false;      // answers bytes that are no frame
    uint8_t finishStatus = 0x00;
    uint8_t loadStartStatus = 0x00;
    bool badDigestCheck = true;
    int restartLoses = 0;  // requests after an install answered 00 that find no service (a restart)
    int goneAtRequest = 0; // the device goes away as this request (1-based) is sent: every send from then fails
    // Another session's load start (another link, another host): after this
    // block is written, or just before the finish.
    int otherStartAfterBlock = -1;
    bool otherStartBeforeFinish = false;

    Bytes file;
    uint32_t size = 0, count = 0;
    int32_t last = -1;
    int state = 0;
    int requests = 0, replies = 0;
    std::deque<uint8_t> toHost;
    std::vector<int> blocksSeen;
    bool rebooted = false;
    int reboots = 0, stateRequests = 0;
    uint32_t rebootDelay = 0;
    bool installed = false;

    bool Send(const Bytes &frame) override
    {
        ++requests;
        if (goneAtRequest > 0 && requests >= goneAtRequest) {
            return false;
        }
        if (dropRequestEvery > 0 && requests % dropRequestEvery == 0) {
            return true;
        }
        if (silent || (installed && restartLoses-- > 0)) {
            return true;
        }
        if (garbage) {
            toHost.insert(toHost.end(), {0x12, 0x55, 0x03, 0x00, 0x99, 0x55, 0x55});
            return true;
        }
        EXPECT_EQ(0x55, frame[0]);
        const Bytes p(frame.begin() + 11, frame.end() - 2);
        const uint8_t set = frame[9], id = frame[10];
        Bytes r;
        if (set == 0 && id == 0x0A && otherStartBeforeFinish) {
            OtherStart();
        }
        if (set == 0 && id == 0x08) {
            GetINT32LittleEnd(&size, p.data() + 1);
            count = (size + 979) / 980;
            last = -1;
            file.assign(size, 0);
            state = 1;
            r = loadStartStatus == 0 ? Bytes{0x00, 0xD4, 0x03} : Bytes{loadStartStatus};
        } else if (set == 0 && id == 0x09) {
            uint32_t idx = 0;
            GetINT32LittleEnd(&idx, p.data() + 1);
            blocksSeen.push_back(static_cast<int>(idx));
            uint8_t st = 0;
            if (state != 1 || static_cast<int32_t>(idx) >= static_cast<int32_t>(count)) {  // signed, as the unit
                st = 0xFF;
            } else if (static_cast<int32_t>(idx) != last + 1) {
                st = 0xF0;
            } else if (static_cast<int>(idx) == storeFailAt) {
                storeFailAt = -1;
                st = 0xFF;
            } else {
                const uint32_t off = idx * 980, len = std::min<uint32_t>(980, size - off);
                std::copy(p.begin() + 7, p.begin() + 7 + len, file.begin() + off);
                last = static_cast<int32_t>(idx);
                if (idx + 1 == count) {
                    state = 2;
                }
                if (static_cast<int>(idx) == otherStartAfterBlock) {
                    OtherStart();
                }
            }
            r = {st, 0, 0, 0, 0};
            PutINT32LittleEnd(r.data() + 1, last);
        } else if (set == 0 && id == 0x0A) {
            uint8_t d[16];
            CalMD5(file.data(), static_cast<uint32_t>(file.size()), d);
            if (state != 2 || std::memcmp(d, p.data() + 1, 16) != 0) {
                r = {0xF2};
            } else {
                r = {finishStatus};
                installed = finishStatus == 0x00;
            }
        } else if (set == 0 && id == 0x0B) {
            rebooted = true;
            ++reboots;
            GetINT32LittleEnd(&rebootDelay, p.data() + 2);
            r = {0x00};
        } else if (set == 0 && id == 0x0C) {
            ++stateRequests;
            r = {0, 0, 1, 0, 0, 0};
        } else {
            return true;
        }
        ++replies;
        if (dropReplyEvery > 0 && replies % dropReplyEvery == 0) {
            return true;
        }
        const ProSendHeader head = {frame[5], frame[4], 1, set, id, 1,
                                    static_cast<uint16_t>(frame[6] | (frame[7] << 8))};
        const Bytes out = testframes::BuildFrame(head, r);
        toHost.insert(toHost.end(), out.begin(), out.end());
        return true;
    }
    // The other session's transfer: open, nothing written yet.
    void OtherStart()
    {
        state = 1;
        last = -1;
        file.assign(size, 0);
    }
    int Recv(uint8_t *buf, int cap, int) override
    {
        int n = 0;
        while (n < cap && !toHost.empty()) {
            buf[n++] = toHost.front();
            toHost.pop_front();
        }
        return n;  // never waits: an empty queue is a time-out
    }
    std::string Gone() const override
    {
        return goneAtRequest > 0 && requests >= goneAtRequest ? "/dev/ttyFAKE: hung up" : "";
    }
};

Bytes Archive(size_t size)
{
    Bytes a(size);
    for (size_t i = 0; i < size; ++i) {
        a[i] = static_cast<uint8_t>((i * 131) ^ (i >> 9));
    }
    return a;
}

// The fake answers at once, inside Send: a reply is never late, and a deadline
// only runs out for a request or reply the fake loses (or never answers).
// Cases where it loses nothing get a deadline far beyond any stall of a busy
// machine, so that they can demand zero resends; cases that lose some wait
// briefly for what never comes.
constexpr int kNeverLate = 5000;
constexpr int kLost = 50;

vou::PushOptions Opts(int window, int replyTimeoutMs = kNeverLate)
{
    vou::PushOptions o;
    o.window = window;
    o.replyTimeoutMs = replyTimeoutMs;
    o.retries = 3;
    return o;
}

struct LinkCase {
    const char *name;
    int window, dropRequestEvery, dropReplyEvery, storeFailAt;
    size_t size;
};

class PushTest : public ::testing::TestWithParam<LinkCase> {};

TEST_P(PushTest, CompletesWithTheRightContent)
{
    const LinkCase &c = GetParam();
    FakeUnit unit;
    unit.dropRequestEvery = c.dropRequestEvery;
    unit.dropReplyEvery = c.dropReplyEvery;
    unit.storeFailAt = c.storeFailAt;
    vou::Session session(unit);
    const Bytes a = Archive(c.size);
    uint64_t lastProgress = 0;
    const bool lossy = c.dropRequestEvery != 0 || c.dropReplyEvery != 0;
    const vou::PushResult r = vou::PushArchive(session, a, Opts(c.window, lossy ? kLost : kNeverLate),
                                               [&](const vou::PushProgress &p) {
        EXPECT_GE(p.bytesConfirmed, lastProgress);
        lastProgress = p.bytesConfirmed;
    });
    ASSERT_EQ(vou::kExitOk, r.exitCode) << r.message;
    EXPECT_EQ(a, unit.file);
    EXPECT_EQ(c.size, lastProgress);
    EXPECT_EQ((c.size + 979) / 980, r.blocks);
    if (c.dropRequestEvery == 0 && c.dropReplyEvery == 0 && c.storeFailAt < 0) {
        EXPECT_EQ(0, r.resends);
        EXPECT_EQ(r.blocks, unit.blocksSeen.size());  // nothing sent twice
    }
}

INSTANTIATE_TEST_SUITE_P(
    Links, PushTest,
    ::testing::Values(LinkCase{"stopAndWait", 1, 0, 0, -1, 20000}, LinkCase{"window8", 8, 0, 0, -1, 20000},
                      LinkCase{"oneBlock", 8, 0, 0, -1, 980}, LinkCase{"oneByteOver", 4, 0, 0, -1, 981},
                      LinkCase{"oneByte", 1, 0, 0, -1, 1},
                      LinkCase{"lostRequestsStopAndWait", 1, 7, 0, -1, 30000},
                      LinkCase{"lostRequestsWindow", 8, 7, 0, -1, 30000},
                      LinkCase{"lostRepliesWindow", 8, 0, 5, -1, 30000},
                      LinkCase{"lostBothWindow", 16, 11, 13, -1, 60000},
                      LinkCase{"storeFailsOnce", 8, 0, 0, 5, 20000}),
    [](const auto &p) { return std::string(p.param.name); });

struct FailCase {
    const char *name;
    bool silent, garbage;
    uint8_t loadStartStatus, finishStatus;
    int exitCode;
};

class PushFailTest : public ::testing::TestWithParam<FailCase> {};

TEST_P(PushFailTest, EndsWithItsExitCodeAndAMessage)
{
    const FailCase &c = GetParam();
    FakeUnit unit;
    unit.silent = c.silent;
    unit.garbage = c.garbage;
    unit.loadStartStatus = c.loadStartStatus;
    unit.finishStatus = c.finishStatus;
    vou::Session session(unit);
    const vou::PushResult r =
        vou::PushArchive(session, Archive(5000), Opts(4, c.silent || c.garbage ? 10 : kNeverLate), nullptr);
    EXPECT_EQ(c.exitCode, r.exitCode) << r.message;
    EXPECT_FALSE(r.message.empty());
}

INSTANTIATE_TEST_SUITE_P(
    Outcomes, PushFailTest,
    ::testing::Values(FailCase{"noAnswer", true, false, 0, 0, vou::kExitNoAnswer},
                      FailCase{"garbage", false, true, 0, 0, vou::kExitGarbled},
                      FailCase{"loadStartFails", false, false, 0xFF, 0, vou::kExitFailed},
                      FailCase{"digest", false, false, 0, 0xF2, vou::kExitDigest},
                      FailCase{"unpack", false, false, 0, 0xF1, vou::kExitUnpack},
                      FailCase{"nandWrite", false, false, 0, 0xFD, vou::kExitNandWrite},
                      FailCase{"nandVerify", false, false, 0, 0xCF, vou::kExitNandVerify},
                      FailCase{"script", false, false, 0, 0xE0, vou::kExitScript},
                      FailCase{"unknown", false, false, 0, 0x42, vou::kExitUnknownStatus}),
    [](const auto &p) { return std::string(p.param.name); });

// The device goes away as one request is sent, stop-and-wait over 2500
// bytes: load start is request 1, blocks 0 to 2 requests 2 to 4, finish 5.
// Exit 3 and one message: the link went away, what the unit confirmed.
struct GoneCase {
    const char *name;
    int goneAtRequest;
    const char *says;
};

class PushGoneTest : public ::testing::TestWithParam<GoneCase> {};

TEST_P(PushGoneTest, SaysWhatTheUnitConfirmed)
{
    const GoneCase &c = GetParam();
    FakeUnit unit;
    unit.goneAtRequest = c.goneAtRequest;
    vou::Session session(unit);
    const vou::PushResult r = vou::PushArchive(session, Archive(2500), Opts(1), nullptr);
    EXPECT_EQ(vou::kExitLink, r.exitCode) << r.message;
    EXPECT_TRUE(r.linkGone);
    EXPECT_EQ(0u, r.message.rfind("the unit's USB link went away (cable pulled or unit reset): /dev/ttyFAKE: hung up; ", 0))
        << r.message;
    EXPECT_NE(std::string::npos, r.message.find(c.says)) << r.message;
    EXPECT_EQ(c.goneAtRequest, unit.requests) << "nothing sent after the device went away";
}

INSTANTIATE_TEST_SUITE_P(
    Pulls, PushGoneTest,
    ::testing::Values(GoneCase{"atLoadStart", 1, "; the unit confirmed 0 of 3 blocks (0 of 2500 bytes); plug it in "
                                                 "again and push again"},
                      GoneCase{"atThirdBlock", 4, "; the unit confirmed 2 of 3 blocks (1960 of 2500 bytes); "},
                      GoneCase{"atFinish", 5, "; all 3 blocks (2500 bytes) were confirmed and the finish command was "
                                              "waiting; the install's answer was lost"}),
    [](const auto &p) { return std::string(p.param.name); });

TEST(Push, ALinkFailureWithTheDeviceStillThereIsNoPull)
{
    struct Refusing : FakeUnit {
        bool Send(const Bytes &) override { return false; }
    } refusing;
    vou::Session session(refusing);
    const vou::PushResult r = vou::PushArchive(session, Archive(2500), Opts(1), nullptr);
    EXPECT_EQ(vou::kExitLink, r.exitCode) << r.message;
    EXPECT_FALSE(r.linkGone);
    EXPECT_EQ(std::string::npos, r.message.find("went away")) << r.message;
}

// A load start from elsewhere restarts the unit's one transfer: the push
// stops, names the take-over and does not ask for the push to be run again,
// whether it comes amid the blocks or between the last block and the finish.
// An F2 with no transfer open on the unit stays a digest refusal.
TEST(Push, TransferRestartedElsewhereIsATakeOver)
{
    struct Case {
        const char *name;
        int afterBlock;
        bool beforeFinish;
        uint8_t finishStatus;
        int exitCode;
    };
    for (const Case c : {Case{"amidTheBlocks", 3, false, 0x00, vou::kExitTakenOver},
                         Case{"beforeTheFinish", -1, true, 0x00, vou::kExitTakenOver},
                         Case{"digestRefused", -1, false, 0xF2, vou::kExitDigest}}) {
        FakeUnit unit;
        unit.otherStartAfterBlock = c.afterBlock;
        unit.otherStartBeforeFinish = c.beforeFinish;
        unit.finishStatus = c.finishStatus;
        vou::Session session(unit);
        const vou::PushResult r = vou::PushArchive(session, Archive(9800), Opts(1), nullptr);
        EXPECT_EQ(c.exitCode, r.exitCode) << c.name << ": " << r.message;
        if (c.exitCode == vou::kExitTakenOver) {
            EXPECT_NE(std::string::npos, r.message.find("restarted by another session")) << c.name << r.message;
            EXPECT_EQ(std::string::npos, r.message.find("again")) << c.name << r.message;
            EXPECT_EQ(-1, unit.last) << c.name << ": the other transfer was written into";
        }
    }
}

TEST(Push, BlockRefusedWithoutRetriesLeftEndsWithFF)
{
    FakeUnit unit;
    vou::Session session(unit);
    // With no retries left, one FF (the unit could not store the block) ends the push.
    unit.storeFailAt = 2;
    vou::PushOptions o = Opts(4);
    o.retries = 0;
    const vou::PushResult r = vou::PushArchive(session, Archive(5000), o, nullptr);
    EXPECT_EQ(vou::kExitFailed, r.exitCode);
    EXPECT_NE(std::string::npos, r.message.find("block 2")) << r.message;
}

TEST(Push, RebootAfterInstall)
{
    FakeUnit unit;
    vou::Session session(unit);
    vou::PushOptions o = Opts(4);
    o.reboot = true;
    o.rebootDelayMs = 1500;
    const vou::PushResult r = vou::PushArchive(session, Archive(3000), o, nullptr);
    ASSERT_EQ(vou::kExitOk, r.exitCode) << r.message;
    EXPECT_TRUE(unit.rebooted);
    EXPECT_EQ(1500u, unit.rebootDelay);
}

// A finishing script that restarts the service (a bundle's): the requests
// right after the install find no service. The reboot request goes once,
// when the service answers again, or not at all when it does not within the
// wait.
TEST(Push, RebootWaitsForTheServiceToAnswerAgain)
{
    struct Case {
        const char *name;
        int restartLoses, serviceWaitMs, exitCode, reboots;
        const char *says;
    };
    for (const Case &c : {Case{"answersAtOnce", 0, 2000, vou::kExitOk, 1, "reboot in 0 ms"},
                          Case{"restarts", 5, 2000, vou::kExitOk, 1, "answered again after"},
                          Case{"neverBack", 1000, 300, vou::kExitNoAnswer, 0, "reboot not requested"}}) {
        SCOPED_TRACE(c.name);
        FakeUnit unit;
        unit.restartLoses = c.restartLoses;
        vou::Session session(unit);
        vou::PushOptions o = Opts(4, kLost);
        o.reboot = true;
        o.serviceWaitMs = c.serviceWaitMs;
        const vou::PushResult r = vou::PushArchive(session, Archive(3000), o, nullptr);
        EXPECT_EQ(c.exitCode, r.exitCode) << r.message;
        EXPECT_EQ(c.reboots, unit.reboots);
        EXPECT_NE(std::string::npos, r.message.find(c.says)) << r.message;
        EXPECT_NE(std::string::npos, r.message.find("installed")) << r.message;
        if (c.exitCode == vou::kExitOk) {
            EXPECT_GT(unit.stateRequests, 0) << "the service was not asked for its state";
        }
    }
}

TEST(Status, EveryCodeHasItsOwnExitCodeAndOutcome)
{
    std::set<int> exits;
    for (const auto &s : vou::StatusTable()) {
        EXPECT_TRUE(exits.insert(s.exitCode).second) << std::hex << int(s.code);
        EXPECT_EQ(s.exitCode, vou::DescribeStatus(s.code).exitCode);
        EXPECT_GT(std::strlen(s.outcome), 5u);
    }
    EXPECT_EQ(8u, exits.size());
    EXPECT_EQ(0, exits.count(vou::kExitUnknownStatus));
    EXPECT_EQ(vou::kExitUnknownStatus, vou::DescribeStatus(0x42).exitCode);
    EXPECT_NE(std::string::npos, std::string(vou::DescribeStatus(0xF2).outcome).find("send it again"));
    // A unit with a trusted key answers F2 to an archive its key did not sign.
    EXPECT_NE(std::string::npos, std::string(vou::DescribeStatus(0xF2).outcome).find("not signed by that key"));
    // The unit also answers F1 for an archive without the image.
    EXPECT_NE(std::string::npos, std::string(vou::DescribeStatus(0xF1).outcome).find("no uImage_DM810X_TI_EVM"));
}

// A failed NAND write or verify leaves the kernel partition in an unknown
// state: the message must keep the operator from rebooting into it and send
// them back to the push. With --reboot the tool must not ask for one either.
TEST(Status, NandFailuresWarnAgainstARebootAndAskForAnotherPush)
{
    for (const uint8_t code : {uint8_t{0xFD}, uint8_t{0xCF}}) {
        FakeUnit unit;
        unit.finishStatus = code;
        vou::Session session(unit);
        vou::PushOptions o = Opts(4);
        o.reboot = true;
        const vou::PushResult r = vou::PushArchive(session, Archive(3000), o, nullptr);
        EXPECT_FALSE(unit.rebooted) << std::hex << int(code);
        for (const char *phrase : {"kernel partition /dev/mtd2 may now be partly written",
                                   "do not reboot the unit", "run the push again"}) {
            EXPECT_NE(std::string::npos, std::string(vou::DescribeStatus(code).outcome).find(phrase))
                << std::hex << int(code) << ": " << vou::DescribeStatus(code).outcome;
            EXPECT_NE(std::string::npos, r.message.find(phrase)) << r.message;
        }
    }
}

TEST(Payloads, MatchTheCommandLayouts)
{
    EXPECT_EQ((Bytes{0, 0xD0, 0x07, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}), vou::LoadStartPayload(2000));
    const uint8_t data[3] = {7, 8, 9};
    EXPECT_EQ((Bytes{0, 2, 0, 0, 0, 3, 0, 7, 8, 9}), vou::LoadDataPayload(2, data, 3));
    EXPECT_EQ((Bytes{0, 0, 0xE8, 0x03, 0, 0}), vou::RebootPayload(1000));
    uint8_t d[16];
    for (int i = 0; i < 16; ++i) {
        d[i] = static_cast<uint8_t>(i + 1);
    }
    const Bytes f = vou::FinishPayload(d);
    ASSERT_EQ(17u, f.size());
    EXPECT_EQ(0, f[0]);
    EXPECT_EQ(1, f[1]);
    EXPECT_EQ(16, f[16]);
}

struct InputCase {
    const char *name;
    const char *setup;  // shell run in a scratch directory
    uint64_t limit;
    bool ok;
    const char *message;
};

class ArchiveInputTest : public ::testing::TestWithParam<InputCase> {};

TEST_P(ArchiveInputTest, IsReadOrRefusedWithAReason)
{
    const InputCase &c = GetParam();
    const testscratch::ScratchDir dir("vou-host");
    const std::string path = dir.Path("a.tar.gz");
    ASSERT_EQ(0, std::system(("cd " + dir.Path() + " && " + c.setup).c_str()));
    Bytes content;
    std::string err;
    const int rc = vou::ReadArchive(path, content, err, c.limit);
    EXPECT_EQ(c.ok ? vou::kExitOk : vou::kExitBadInput, rc) << err;
    if (!c.ok) {
        EXPECT_NE(std::string::npos, err.find(c.message)) << err;
    }
}

INSTANTIATE_TEST_SUITE_P(
    Inputs, ArchiveInputTest,
    ::testing::Values(InputCase{"plain", "printf abc > a.tar.gz", 0xFFFFFFFFull, true, ""},
                      InputCase{"missing", "true", 0xFFFFFFFFull, false, "No such file"},
                      InputCase{"directory", "mkdir a.tar.gz", 0xFFFFFFFFull, false, "not a regular file"},
                      InputCase{"empty", ": > a.tar.gz", 0xFFFFFFFFull, false, "empty"},
                      // A sparse file one byte over 4 GiB - 1 takes no room.
                      InputCase{"over32Bits", "truncate -s 4294967296 a.tar.gz", 0xFFFFFFFFull, false,
                                "32-bit"},
                      InputCase{"overTheLimit", "printf abcd > a.tar.gz", 3, false, "32-bit"}),
    [](const auto &p) { return std::string(p.param.name); });

// The tty's other side closed (a pty's master, as a USB tty whose device is
// unplugged): the link says so on the first read or write, with the device,
// instead of waiting (a wait would be the minute given). A quiet tty is not
// gone.
TEST(SerialLink, AHungUpTtyIsGoneAtOnce)
{
    for (const bool writeFirst : {false, true}) {
        const int master = posix_openpt(O_RDWR | O_NOCTTY);
        ASSERT_GE(master, 0) << std::strerror(errno);
        ASSERT_EQ(0, grantpt(master));
        ASSERT_EQ(0, unlockpt(master));
        const std::string path = ptsname(master);
        std::string err;
        std::unique_ptr<vou::Link> link = vou::OpenSerialLink(path, err);
        ASSERT_NE(nullptr, link) << err;
        uint8_t buf[64];
        EXPECT_EQ(0, link->Recv(buf, sizeof buf, 0));
        EXPECT_EQ("", link->Gone());
        close(master);
        if (writeFirst) {
            EXPECT_FALSE(link->Send(Bytes(20, 0x55)));
            EXPECT_EQ(path + ": write: " + std::strerror(EIO), link->Gone());
        } else {
            EXPECT_EQ(-1, link->Recv(buf, sizeof buf, 60000));
            EXPECT_EQ(0u, link->Gone().rfind(path + ": hung up", 0)) << link->Gone();
            EXPECT_FALSE(link->Send(Bytes(20, 0x55)));
        }
    }
}

TEST(SerialLink, RefusesWhatIsNotATty)
{
    std::string err;
    EXPECT_EQ(nullptr, vou::OpenSerialLink("/dev/null", err));
    EXPECT_NE(std::string::npos, err.find("not a tty")) << err;
    EXPECT_EQ(nullptr, vou::OpenSerialLink("/etc/hostname", err));
    EXPECT_NE(std::string::npos, err.find("not a tty")) << err;
    EXPECT_EQ(nullptr, vou::OpenSerialLink("/nonexistent/tty", err));
    EXPECT_NE(std::string::npos, err.find("No such file")) << err;
}

TEST(UdpLink, RefusesAMalformedAddress)
{
    std::string err;
    EXPECT_EQ(nullptr, vou::OpenUdpLink(":9310", err));
    EXPECT_EQ(nullptr, vou::OpenUdpLink("999.1.1.1", err));
    EXPECT_NE(nullptr, vou::OpenUdpLink("127.0.0.1:9", err));
}

// A unit whose service is not (yet, or again) bound: the request's datagram
// finds no socket and the error comes back to the host's. That is a request
// without an answer, as on a serial line, not a broken link.
TEST(UdpLink, NoSocketOnTheUnitIsNoAnswerNotALinkFailure)
{
    const int sock = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(sock, 0);
    struct sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(0, bind(sock, reinterpret_cast<struct sockaddr *>(&addr), sizeof addr));
    socklen_t alen = sizeof addr;
    ASSERT_EQ(0, getsockname(sock, reinterpret_cast<struct sockaddr *>(&addr), &alen));
    close(sock);  // the port is free now: nobody listens there
    std::string err;
    auto link = vou::OpenUdpLink("127.0.0.1:" + std::to_string(ntohs(addr.sin_port)), err);
    ASSERT_NE(nullptr, link) << err;
    vou::Session session(*link);
    Bytes reply;
    EXPECT_EQ(vou::kExitNoAnswer, session.Ask(0x00, 0x0C, {}, reply, 200, 3, err)) << err;
    EXPECT_NE(std::string::npos, err.find("3 attempts")) << err;
}

// The UDP link against the fake unit served on a loopback socket: one frame a
// datagram each way.
TEST(UdpLink, PushesThroughDatagrams)
{
    const int sock = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(sock, 0);
    struct sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(0, bind(sock, reinterpret_cast<struct sockaddr *>(&addr), sizeof addr));
    socklen_t alen = sizeof addr;
    ASSERT_EQ(0, getsockname(sock, reinterpret_cast<struct sockaddr *>(&addr), &alen));
    FakeUnit unit;
    std::atomic<bool> stop{false};
    std::thread server([&] {
        uint8_t buf[2048];
        while (!stop) {
            struct pollfd pfd = {sock, POLLIN, 0};
            if (poll(&pfd, 1, 20) <= 0) {
                continue;
            }
            struct sockaddr_in from{};
            socklen_t flen = sizeof from;
            const ssize_t n = recvfrom(sock, buf, sizeof buf, 0, reinterpret_cast<struct sockaddr *>(&from), &flen);
            if (n <= 0) {
                continue;
            }
            unit.Send(Bytes(buf, buf + n));
            const Bytes reply(unit.toHost.begin(), unit.toHost.end());
            unit.toHost.clear();
            if (!reply.empty()) {
                sendto(sock, reply.data(), reply.size(), 0, reinterpret_cast<struct sockaddr *>(&from), flen);
            }
        }
    });
    std::string err;
    auto link = vou::OpenUdpLink("127.0.0.1:" + std::to_string(ntohs(addr.sin_port)), err);
    ASSERT_NE(nullptr, link) << err;
    vou::Session session(*link);
    vou::PushOptions o = Opts(8);
    o.replyTimeoutMs = 2000;
    const Bytes a = Archive(50000);
    const vou::PushResult r = vou::PushArchive(session, a, o, nullptr);
    stop = true;
    server.join();
    close(sock);
    EXPECT_EQ(vou::kExitOk, r.exitCode) << r.message;
    EXPECT_EQ(a, unit.file);
}

}  // namespace
