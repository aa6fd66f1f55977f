// SPDX-License-Identifier: LicenseRef-vou-board
// Captures of the simulated board read back through tshark and our Lua
// dissector (wire/wireshark/vou.lua): the host tool's own capture of a push,
// the cable's capture with a corrupted frame, a refused finish, the tap
// between the tool and the unit, and the USB network link.
//
// tshark runs as root here: Debian's init.lua sets
// run_user_scripts_when_superuser = true, so -X lua_script: is honoured.
#include <gtest/gtest.h>

#include <poll.h>
#include <signal.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <cstdlib>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "frame_peer.h"
#include "test_bytes.h"
#include "libcommon.h"
#include "sandbox.h"
#include "simlink.h"

namespace {

// Tests push this path after calling Archive(); the bytes Archive() returns serve for the
// emptiness check and for the expected size, block count and digest.
constexpr const char *kArchive = "/opt/tmp/update.tar.gz";
constexpr const char *kScript = "#!/bin/sh\nexit 0\n";

using Rows = std::vector<std::vector<std::string>>;
using testbytes::Bytes;

std::string Dissector()
{
    // Without VOU_SOURCE_DIR the script is looked up relative to the working directory, which then
    // has to be the source root.
    const char *src = std::getenv("VOU_SOURCE_DIR");
    return std::string(src != nullptr ? src : ".") + "/wire/wireshark/vou.lua";
}

// With the package installed, tshark loads its copy of the dissector from a
// Lua plugin folder first, and the checkout's copy given by -X gives way to
// it. The captures are to be read through the checkout's copy: an installed
// vou.lua is covered by an empty file in the sandbox (before any test runs).
class HideInstalledDissector : public ::testing::Environment {
public:
    void SetUp() override
    {
        const sbx::Result folders = sbx::Run({"/usr/bin/tshark", "-G", "folders"});
        std::istringstream lines(folders.out);
        for (std::string line; std::getline(lines, line);) {
            // "Global Lua Plugins:<blanks><folder>"
            const size_t label = line.find("Lua Plugins:");
            const size_t folder = line.find('/');
            if (label == std::string::npos || folder == std::string::npos) {
                continue;
            }
            const std::string installed = line.substr(folder) + "/vou.lua";
            if (sbx::Exists(installed)) {
                ASSERT_EQ(0, mount("/dev/null", installed.c_str(), nullptr, MS_BIND, nullptr))
                    << "bind /dev/null over " << installed << ": " << std::strerror(errno);
            }
        }
    }
};
const auto *const kHideInstalled = ::testing::AddGlobalTestEnvironment(new HideInstalledDissector);

// tshark's -T fields output, one row a packet, one column a field ("" when
// absent; repeated fields joined with ',').
Rows Tshark(const std::string &pcap, const std::vector<std::string> &fields, const std::string &filter = "")
{
    // Columns come out in the order of the -e options, so callers index a row by the position of
    // the field in their list. A value containing '|' would be split into two cells and shift
    // those after it.
    std::vector<std::string> argv{"/usr/bin/tshark", "-n", "-r", pcap, "-X", "lua_script:" + Dissector(),
                                  "-T", "fields", "-E", "separator=|", "-E", "occurrence=a", "-E", "aggregator=,"};
    for (const auto &f : fields) {
        argv.insert(argv.end(), {"-e", f});
    }
    if (!filter.empty()) {
        argv.insert(argv.end(), {"-Y", filter});
    }
    const sbx::Result r = sbx::Run(argv, {}, 60000);
    // These are EXPECTs because an ASSERT cannot be used in a function that returns a value. Rows
    // are still returned after a failure, so callers check the row count before indexing.
    EXPECT_EQ(0, r.status) << r.err;
    EXPECT_EQ(std::string::npos, r.err.find("Lua: Error")) << r.err;
    Rows rows;
    std::istringstream lines(r.out);
    for (std::string line; std::getline(lines, line);) {
        std::vector<std::string> cols;
        std::istringstream cells(line);
        for (std::string c; std::getline(cells, c, '|');) {
            cols.push_back(c);
        }
        // getline yields no cell after a final separator: with three fields, "0|2|" gives just "0"
        // and "2". Padding restores the missing empty column, so indexing up to the number of
        // fields stays in range.
        cols.resize(fields.size());
        rows.push_back(cols);
    }
    return rows;
}

// Gives lower-case hex, two digits a byte, to match the text of the dissector's digest field. The
// four-byte buffer has room for the two digits and the terminator.
std::string Md5Hex(const std::string &bytes)
{
    uint8_t d[16];
    CalMD5(reinterpret_cast<const uint8_t *>(bytes.data()), static_cast<uint32_t>(bytes.size()), d);
    std::string s;
    char x[4];
    for (uint8_t b : d) {
        std::snprintf(x, sizeof x, "%02x", b);
        s += x;
    }
    return s;
}

class CaptureTest : public ::testing::Test {
protected:
    void Up(const sim::LinkFaults &faults = {}, const std::string &cablePcap = "")
    {
        sbx::PutFile("/opt/dvr_rdk/ti810x/etc/version", "1.2.3.4\n");
        unit_ = std::make_unique<sim::Unit>();
        relay_ = std::make_unique<sim::Relay>(faults);
        std::string err;
        if (!cablePcap.empty()) {
            ASSERT_TRUE(relay_->Record(cablePcap, err)) << err;
        }
        relay_->Start();
        unit_->Start();
        ASSERT_TRUE(sim::WaitForUnit()) << unit_->Output();
    }
    void TearDown() override
    {
        relay_.reset();
        unit_.reset();
        sbx::UndoBinds();
    }
    std::string Archive(size_t imageSize)
    {
        return sim::MakeArchive({{"uImage_DM810X_TI_EVM", sim::UImage(sim::Filler(imageSize, 5))}, {"upgradefinish", kScript}});
    }
    std::unique_ptr<sim::Unit> unit_;
    std::unique_ptr<sim::Relay> relay_;
};

// The tool's own capture of a clean push: every request and reply, decoded.
TEST_F(CaptureTest, PushCaptureDecodesEveryCommandAndReply)
{
    Up();
    const std::string archive = Archive(3000);
    ASSERT_FALSE(archive.empty());
    const sbx::Result r = sim::RunTool({"--pcap", "/tmp/push.pcap", "-w", "1", "push", kArchive});
    ASSERT_EQ(0, r.status) << r.out << r.err;
    const Rows rows = Tshark("/tmp/push.pcap", {"vou_cap.direction", "vou_cap.kind", "vou.cmd_set", "vou.cmd_id",
                                                "vou.command", "vou.ack", "vou.hcheck.status", "vou.fcheck.status",
                                                "vou.status", "vou.load.size", "vou.load.block_size",
                                                "vou.load.index", "vou.load.data_len", "vou.load.last",
                                                "vou.finish.md5"});
    // Rounds up to whole blocks of 980 bytes: 980 bytes make one block, 981 make two. The row
    // count is then a request and a reply for the start, for each block and for the finish.
    const size_t blocks = (archive.size() + 979) / 980;
    ASSERT_EQ(2 * (blocks + 2), rows.size());
    for (const auto &row : rows) {
        EXPECT_EQ("0", row[1]);                       // kind: a whole frame
        EXPECT_EQ("1", row[6]);                       // header check good
        EXPECT_EQ("1", row[7]);                       // frame check good
    }
    // The start request carries the archive size and has no status, so that column is empty. The
    // reply below carries the status and the block size of 980 on which the arithmetic here rests.
    EXPECT_EQ((std::vector<std::string>{"0", "0", "0x00", "0x08", "load start", "0", "1", "1", "",
                                        std::to_string(archive.size()), "", "", "", "", ""}),
              rows[0]);
    EXPECT_EQ((std::vector<std::string>{"1", "0", "0x00", "0x08", "load start", "1", "1", "1", "0x00", "", "980",
                                        "", "", "", ""}),
              rows[1]);
    // Rows 0 and 1 are the start, so block 0 is at rows 2 and 3 and block 1 at 4 and 5. This needs
    // every reply to follow its request directly. The last block holds the remainder: 2500 bytes
    // would give lengths 980, 980 and 540. Each reply names the block it answers in its last-index
    // column.
    for (size_t b = 0; b < blocks; ++b) {
        const auto &req = rows[2 + 2 * b], &rep = rows[3 + 2 * b];
        const size_t len = b + 1 < blocks ? 980 : archive.size() - 980 * b;
        EXPECT_EQ("load data", req[4]);
        EXPECT_EQ(std::to_string(b), req[11]);
        EXPECT_EQ(std::to_string(len), req[12]);
        EXPECT_EQ("0x00", rep[8]);
        EXPECT_EQ(std::to_string(b), rep[13]);
    }
    const auto &fin = rows[rows.size() - 2], &finRep = rows.back();
    EXPECT_EQ("finish", fin[4]);
    // The digest in the finish request covers the whole archive, not the last block.
    EXPECT_EQ(Md5Hex(archive), fin[14]);
    EXPECT_EQ("0x00", finRep[8]);
}

}  // namespace

namespace {

// The version and product records in the replies of `version` and `info`.
TEST_F(CaptureTest, VersionAndProductRecordsAreDecoded)
{
    Up();
    ASSERT_EQ(0, sim::RunTool({"--pcap", "/tmp/version.pcap", "version"}).status);
    ASSERT_EQ(0, sim::RunTool({"--pcap", "/tmp/info.pcap", "info"}).status);
    // The vou.ack filter drops the request, leaving the single reply whose record is compared.
    const Rows v = Tshark("/tmp/version.pcap", {"vou.command", "vou.status", "vou.version.hw_name",
                                                "vou.version.hw_id", "vou.version.fw", "vou.version.max_len",
                                                "vou.version.end"},
                          "vou.ack == 1");
    ASSERT_EQ(1u, v.size());
    EXPECT_EQ((std::vector<std::string>{"version", "0x00", "DE01", "0x02010000", "1.2.3.4", "1023", "1"}), v[0]);
    const Rows i = Tshark("/tmp/info.pcap", {"vou.command", "vou.status", "vou.product.name",
                                             "vou.product.hw_name", "vou.product.hw_id", "vou.product.app_version"},
                          "vou.ack == 1");
    ASSERT_EQ(1u, i.size());
    EXPECT_EQ((std::vector<std::string>{"product information", "0x00", "VOU-DM810X", "DE01", "0x02010000",
                                        "1.2.3.4"}),
              i[0]);
}

// The cable's capture keeps the frames it corrupted, flagged, as the unit got them.
TEST_F(CaptureTest, CorruptedFramesAreKeptAndFlagged)
{
    sim::LinkFaults f;
    f.corruptBlockEvery = 7;
    Up(f, "/tmp/cable.pcap");
    ASSERT_FALSE(Archive(20000).empty());
    const sbx::Result r = sim::RunTool({"-w", "1", "-t", "300", "push", kArchive});
    ASSERT_EQ(0, r.status) << r.out << r.err;
    // The counters are copied out before the relay is destroyed, and the capture is read after
    // that, because the last records reach the file on destruction.
    const sim::LinkCounters c = relay_->Counters();
    relay_.reset();  // the capture's last records
    // Guards against an archive with too few blocks to trigger the fault, which would let the
    // comparisons below pass on empty sets.
    ASSERT_GT(c.blocksCorrupted, 0);
    const Rows bad = Tshark("/tmp/cable.pcap",
                            {"vou_cap.direction", "vou_cap.kind", "vou.command", "vou.hcheck.status",
                             "vou.fcheck.status"},
                            "vou.fcheck.bad");
    ASSERT_EQ(static_cast<size_t>(c.blocksCorrupted), bad.size());
    for (const auto &row : bad) {
        // A corrupted block is seen going towards the unit with a good header check and a bad
        // frame check; kind 1 marks that combination.
        EXPECT_EQ((std::vector<std::string>{"0", "1", "load data", "1", "0"}), row);
    }
    // Forwarded blocks include the corrupted ones, hence the subtraction. The ack condition keeps
    // replies out of the count.
    const Rows good = Tshark("/tmp/cable.pcap", {"vou_cap.kind"}, "vou.command == \"load data\" && !vou.fcheck.bad && vou.ack == 0");
    EXPECT_EQ(static_cast<size_t>(c.blocksForwarded - c.blocksCorrupted), good.size());
}

// A finish refused with F2 (a data byte altered on the way, frame check made
// to match): the status byte is named and flagged.
TEST_F(CaptureTest, RefusedFinishShowsItsStatus)
{
    sim::LinkFaults f;
    f.tamperBlock = 1;
    Up(f);
    ASSERT_FALSE(Archive(5000).empty());
    const sbx::Result r = sim::RunTool({"--pcap", "/tmp/refused.pcap", "push", kArchive});
    ASSERT_EQ(12, r.status) << r.out << r.err;
    const Rows rows = Tshark("/tmp/refused.pcap", {"vou_cap.direction", "vou.command", "vou.status"},
                             "vou.status.failed");
    // The finish's F2, then the tool's check that no other transfer is open
    // (a block at index -2, refused FF: none is).
    ASSERT_EQ(2u, rows.size());
    EXPECT_EQ((std::vector<std::string>{"1", "finish", "0xf2"}), rows[0]);
    EXPECT_EQ("0xff", rows[1][2]);
    EXPECT_NE("finish", rows[1][1]);
    const sbx::Result text = sbx::Run({"/usr/bin/tshark", "-n", "-r", "/tmp/refused.pcap", "-X",
                                       "lua_script:" + Dissector(), "-V", "-Y", "vou.status.failed"});
    EXPECT_NE(std::string::npos, text.out.find("no complete archive, or digest mismatch")) << text.out;
}

Bytes VersionReply()
{
    Bytes record = {0x00, 'D', 'E', '0', '1'};
    record.resize(17, 0);
    record.insert(record.end(), {0x00, 0x00, 0x01, 0x02, 0x04, 0x03, 0x02, 0x01, 0xFF, 0x03, 0x00, 0x00, 0x01});
    Bytes payload = {0x00};
    payload.insert(payload.end(), record.begin(), record.end());
    // The members are set by position, so this line depends on their order in the ProSendHeader
    // declaration.
    const ProSendHeader head = {13, 1, 1, 0x00, 0x01, 1, 7};
    Bytes frame(100);
    // The builder is offered 100 bytes of room and its return value is taken as the frame's
    // length, cutting off the unused tail.
    frame.resize(static_cast<size_t>(Vex_Frame_Build(&head, payload.data(), static_cast<uint32_t>(payload.size()),
                                                     frame.data(), static_cast<uint32_t>(frame.size()))));
    return frame;
}

// Reads `n` bytes from a pty master, or what came within the time.
Bytes ReadBytes(int fd, size_t n, int timeoutMs = 5000)
{
    Bytes got;
    const long long deadline = sbx::NowMs() + timeoutMs;
    // Polling in slices of 50 ms lets the deadline be checked again while nothing arrives. A read
    // takes up to 512 bytes, so the result can exceed n, and a caller comparing whole vectors then
    // notices surplus bytes. Failed reads are ignored until time runs out.
    while (got.size() < n && sbx::NowMs() < deadline) {
        struct pollfd pfd = {fd, POLLIN, 0};
        if (poll(&pfd, 1, 50) > 0) {
            uint8_t buf[512];
            const ssize_t r = read(fd, buf, sizeof buf);
            if (r > 0) {
                got.insert(got.end(), buf, buf + r);
            }
        }
    }
    return got;
}

// The tap between two devices: bytes pass unchanged both ways, and the
// capture holds each record as it was seen, broken ones included.
TEST(TapCapture, ForwardsUnchangedAndRecordsEverything)
{
    sbx::Pty a = sbx::BindPty("/dev/ttyTAPA"), b = sbx::BindPty("/dev/ttyTAPB");
    sbx::Process tap({sbx::Program("vou-update"), "--pcap", "/tmp/tap.pcap", "tap", "/dev/ttyTAPA", "/dev/ttyTAPB"});
    // Nothing is sent until the tap announces that it is recording, so that the first bytes are
    // not missed.
    ASSERT_TRUE(tap.WaitForOutput("recording to /tmp/tap.pcap")) << tap.out();
    const Bytes noise = {0xAA, 0xBB};
    // Differs from buzz in the fourth byte alone, 0x00 for 0x66, and keeps buzz's check bytes.
    const Bytes badHead = {0x55, 0x0E, 0x04, 0x00, 0x0D, 0x0E, 0x00, 0x00, 0x40, 0x09, 0x10, 0x03, 0xDB, 0x40};
    const Bytes buzz = {0x55, 0x0E, 0x04, 0x66, 0x0D, 0x0E, 0x00, 0x00, 0x40, 0x09, 0x10, 0x03, 0xDB, 0x40};
    Bytes badCheck = buzz;
    badCheck[11] = 0x02;  // the frame check is the one of value 3
    const Bytes reply = VersionReply();

    ASSERT_TRUE(sbx::Host(a.master).SendRaw(noise));
    EXPECT_EQ(noise, ReadBytes(b.master, noise.size()));
    // Without this pause the two noise bytes could run into the next frame, and the first record
    // would not be just "aabb".
    usleep(1200000);  // the noise ends its record on its own
    // Half a frame is passed on before its rest is written.
    const Bytes first(buzz.begin(), buzz.begin() + 5);
    // Sends 14 bytes of bad frame and 5 of a good one. All 19 must come out before the rest is
    // written, so a tap that held back incomplete frames would fail here.
    ASSERT_TRUE(sbx::Host(a.master).SendRaw(badHead) && sbx::Host(a.master).SendRaw(first));
    EXPECT_EQ(testbytes::Cat({badHead, first}), ReadBytes(b.master, badHead.size() + first.size()));
    const Bytes rest = testbytes::Cat({Bytes(buzz.begin() + 5, buzz.end()), badCheck});
    ASSERT_TRUE(sbx::Host(a.master).SendRaw(rest));
    EXPECT_EQ(rest, ReadBytes(b.master, rest.size()));
    ASSERT_TRUE(sbx::Host(b.master).SendRaw(reply));
    EXPECT_EQ(reply, ReadBytes(a.master, reply.size()));

    // The capture is read after the tap has exited, and a SIGTERM must count as a normal end with
    // status 0.
    tap.Signal(SIGTERM);
    EXPECT_EQ(0, tap.Wait());
    const Rows rows = Tshark("/tmp/tap.pcap", {"vou_cap.direction", "vou_cap.kind", "vou.hcheck.status",
                                               "vou.fcheck.status", "vou.command", "vou.buzzer.value",
                                               "vou.version.fw", "vou.stray"});
    // The five records are the noise, the bad header, the good frame joined from its two writes,
    // the bad frame check, and the reply from the other side.
    ASSERT_EQ(5u, rows.size());
    EXPECT_EQ((std::vector<std::string>{"0", "2", "", "", "", "", "", "aabb"}), rows[0]);
    // The frame check covers the header check byte too.
    EXPECT_EQ((std::vector<std::string>{"0", "2", "0", "0", "buzzer", "3", "", ""}), rows[1]);
    EXPECT_EQ((std::vector<std::string>{"0", "0", "1", "1", "buzzer", "3", "", ""}), rows[2]);
    EXPECT_EQ((std::vector<std::string>{"0", "1", "1", "0", "buzzer", "2", "", ""}), rows[3]);
    EXPECT_EQ((std::vector<std::string>{"1", "0", "1", "1", "version", "", "1.2.3.4", ""}), rows[4]);
    // The noise has an empty header-check column, so it does not match this filter although it has
    // the same kind as the bad header.
    const Rows hbad = Tshark("/tmp/tap.pcap", {"vou_cap.kind"}, "vou.hcheck.bad");
    EXPECT_EQ(1u, hbad.size());
    sbx::ClosePty(a);
    sbx::ClosePty(b);
    sbx::UndoBinds();
}

}  // namespace

namespace {

// The USB network link: the tool's own capture marks its records UDP, and a
// live capture of the loopback (where the unit's address is reached from its
// own namespace) is dissected through UDP port 9310.
TEST_F(CaptureTest, UdpLinkOwnCaptureAndLiveCapture)
{
    // Comes before Up() and the live capture, so that what they start begins inside the namespace.
    // An empty string means success.
    ASSERT_EQ("", sbx::EnterUsbNetNamespace());
    Up();
    // exec replaces the shell with tshark, so the SIGINT sent later reaches tshark itself. Its
    // stderr goes to a file that the loop below polls for up to ten seconds.
    sbx::Process live({"/bin/sh", "-c",
                       "exec /usr/bin/tshark -n -i lo -f 'udp port 9310' -w /tmp/lo.pcapng 2>/tmp/live.err"});
    for (int i = 0; i < 100 && sbx::ReadFile("/tmp/live.err").find("Capturing on") == std::string::npos; ++i) {
        usleep(100000);
    }
    ASSERT_NE(std::string::npos, sbx::ReadFile("/tmp/live.err").find("Capturing on")) << sbx::ReadFile("/tmp/live.err");
    // The capture may start a little after it says so: ask for the state until
    // its frames land in the file.
    const size_t empty = sbx::ReadFile("/tmp/lo.pcapng").size();
    for (int i = 0; i < 50 && sbx::ReadFile("/tmp/lo.pcapng").size() == empty; ++i) {
        // The result is ignored, since the query serves just to produce traffic. These frames stay
        // in the capture, which is why the later checks filter on the version command.
        sbx::Run({sbx::Program("vou-update"), "-u", "10.77.0.1", "-r", "0", "-t", "100", "state"});
        usleep(100000);
    }
    const sbx::Result r =
        sbx::Run({sbx::Program("vou-update"), "-u", "10.77.0.1", "--pcap", "/tmp/udp.pcap", "version"});
    ASSERT_EQ(0, r.status) << r.out << r.err;
    const size_t before = sbx::ReadFile("/tmp/lo.pcapng").size();
    // Waits up to five seconds for the file to grow. Running out of time is not a failure here;
    // the row count checked further down decides.
    for (int i = 0; i < 50 && sbx::ReadFile("/tmp/lo.pcapng").size() == before; ++i) {
        usleep(100000);
    }
    usleep(200000);
    // Ends the capture and waits for tshark to exit before the file is read.
    live.Signal(SIGINT);
    live.Wait();

    const std::vector<std::string> fields = {"vou.ack", "vou.command", "vou.status", "vou.version.hw_name",
                                             "vou.hcheck.status", "vou.fcheck.status"};
    const std::vector<std::vector<std::string>> expected = {{"0", "version", "", "", "1", "1"},
                                                            {"1", "version", "0x00", "DE01", "1", "1"}};
    // Link 1 is the UDP mark, expected on both the request and the reply.
    Rows own = Tshark("/tmp/udp.pcap", {"vou_cap.link", "vou_cap.kind"});
    EXPECT_EQ((Rows{{"1", "0"}, {"1", "0"}}), own);
    EXPECT_EQ(expected, Tshark("/tmp/udp.pcap", fields));
    const std::string version = "vou.command == \"version\"";
    Rows wire = Tshark("/tmp/lo.pcapng", {"udp.dstport", "udp.srcport"}, version);
    ASSERT_EQ(2u, wire.size());
    // The request is sent to port 9310 and the reply comes from it, so the destination is checked
    // in the first row and the source in the second.
    EXPECT_EQ("9310", wire[0][0]);
    EXPECT_EQ("9310", wire[1][1]);
    EXPECT_EQ(expected, Tshark("/tmp/lo.pcapng", fields, version));
}

}  // namespace

namespace {

// The name becomes part of the test's name, so it must be unique and made of letters, digits or
// underscores. The args leave out the program, and the message is a part of stderr, not all of it.
struct RefusalCase {
    const char *name;
    std::vector<std::string> args;
    int exitCode;
    const char *message;
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of
// RefusalCase. Failures then show the case's name instead of a dump of its bytes.
void PrintTo(const RefusalCase &c, std::ostream *os)
{
    *os << c.name;
}

class TapRefusal : public ::testing::TestWithParam<RefusalCase> {};

// The tap's refusals, each with its exit code and a message naming what is wrong.
TEST_P(TapRefusal, NamesTheProblem)
{
    const RefusalCase &c = GetParam();
    sbx::Pty a = sbx::BindPty("/dev/ttyTAPA"), b = sbx::BindPty("/dev/ttyTAPB");
    // An existing regular file for the notATty case: it can be opened, so the refusal has to come
    // from the terminal check.
    sbx::PutFile("/tmp/plain", "");
    std::vector<std::string> argv{sbx::Program("vou-update")};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    const sbx::Result r = sbx::Run(argv);
    // EXPECTs let the test run on to the cleanup at its end, which no TearDown would do for it.
    EXPECT_EQ(c.exitCode, r.status) << r.out << r.err;
    EXPECT_NE(std::string::npos, r.err.find(c.message)) << r.err;
    sbx::ClosePty(a);
    sbx::ClosePty(b);
    sbx::UndoBinds();
}

// Exit codes separate the causes: 1 for wrong usage, 2 for a file that is no tty or a capture that
// cannot be created, 3 for a missing device. The last case shows that an ordinary command refuses
// an impossible capture path in the same way as the tap.
INSTANTIATE_TEST_SUITE_P(
    Args, TapRefusal,
    ::testing::Values(
        RefusalCase{"noCapture", {"tap", "/dev/ttyTAPA", "/dev/ttyTAPB"}, 1, "tap: give --pcap FILE"},
        RefusalCase{"oneDevice", {"--pcap", "/tmp/t.pcap", "tap", "/dev/ttyTAPA"}, 1, "tap: give --pcap FILE"},
        RefusalCase{"linkOption", {"-d", "/dev/ttyTAPA", "--pcap", "/tmp/t.pcap", "tap", "/dev/ttyTAPA", "/dev/ttyTAPB"},
                    1, "no link option"},
        RefusalCase{"notATty", {"--pcap", "/tmp/t.pcap", "tap", "/dev/ttyTAPA", "/tmp/plain"}, 2,
                    "/tmp/plain: not a tty"},
        RefusalCase{"missingDevice", {"--pcap", "/tmp/t.pcap", "tap", "/dev/ttyNONE", "/dev/ttyTAPB"}, 3,
                    "/dev/ttyNONE: No such file or directory"},
        RefusalCase{"captureCannotBeCreated", {"--pcap", "/nonexistent/t.pcap", "tap", "/dev/ttyTAPA", "/dev/ttyTAPB"},
                    2, "/nonexistent/t.pcap: cannot create the capture file: No such file or directory"},
        RefusalCase{"captureOfACommand", {"-d", "/dev/ttyTAPA", "--pcap", "/nonexistent/t.pcap", "state"}, 2,
                    "/nonexistent/t.pcap: cannot create the capture file: No such file or directory"}),
    [](const auto &p) { return std::string(p.param.name); });

}  // namespace
