// SPDX-License-Identifier: LicenseRef-vou-board
// The capture file byte for byte, the splitting of a byte stream into its
// records, the recording link, and the tap's loop on socket pairs.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <deque>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "pcap.h"
#include "tap.h"
#include "test_bytes.h"
#include "test_scratch.h"

namespace {

using testbytes::Bytes;
using testbytes::Cat;
using vou::CapKind;

// Valid frames: buzzer values 3 and 1 (14 bytes), and a 13-byte frame.
const Bytes kBuzz3 = {0x55, 0x0E, 0x04, 0x66, 0x0D, 0x0E, 0x00, 0x00, 0x40, 0x09, 0x10, 0x03, 0xDB, 0x40};
// Shares its first eleven bytes with kBuzz3; only the value and the two check bytes behind it
// differ.
const Bytes kBuzz1 = {0x55, 0x0E, 0x04, 0x66, 0x0D, 0x0E, 0x00, 0x00, 0x40, 0x09, 0x10, 0x01, 0xC9, 0x63};
// At 13 bytes this is the smallest frame there is; a length of 12 is refused further down.
const Bytes kEmpty = {0x55, 0x0D, 0x04, 0x33, 0x0D, 0x0E, 0x00, 0x00, 0x40, 0x09, 0x10, 0xE0, 0x12};
// kBuzz3 with the payload of value 2: its frame check fails.
const Bytes kBadCheck = {0x55, 0x0E, 0x04, 0x66, 0x0D, 0x0E, 0x00, 0x00, 0x40, 0x09, 0x10, 0x02, 0xDB, 0x40};

// Copies the half-open range [from, to), so Slice(b, 0, 5) and Slice(b, 5, 14) join up without
// overlap. Needs from <= to <= b.size(), which is not checked.
Bytes Slice(const Bytes &b, size_t from, size_t to)
{
    return Bytes(b.begin() + static_cast<long>(from), b.begin() + static_cast<long>(to));
}

TEST(PcapFormat, FileHeaderIsByteExact)
{
    EXPECT_EQ((Bytes{0xD4, 0xC3, 0xB2, 0xA1, 0x02, 0x00, 0x04, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
                     0x00, 0xFF, 0xFF, 0x00, 0x00, 0x93, 0x00, 0x00, 0x00}),
              vou::PcapFileHeader());
}

TEST(PcapFormat, RecordIsByteExact)
{
    // Numbers are stored low byte first: the seconds 0x5F5E1234 give 34 12 5E 5F. Both lengths are
    // 0x12 = 18, the 4 bytes of the capture's own header plus the 14 of the frame.
    const struct timeval when = {0x5F5E1234, 654321};  // 654321 = 0x09FBF1
    const Bytes r = vou::PcapRecord(when, vou::CapDir::kReceived, vou::CapLink::kUdp, CapKind::kBadCheck,
                                    kBadCheck.data(), kBadCheck.size());
    EXPECT_EQ(Cat({{0x34, 0x12, 0x5E, 0x5F, 0xF1, 0xFB, 0x09, 0x00, 0x12, 0x00, 0x00, 0x00, 0x12, 0x00, 0x00, 0x00},
                   {0x01, 0x01, 0x01, 0x01},
                   kBadCheck}),
              r);
    // Only two bytes of the frame are passed, as a stray piece. The slice from 16 skips the times
    // and lengths, leaving the four header bytes and those two.
    const Bytes s = vou::PcapRecord(when, vou::CapDir::kSent, vou::CapLink::kSerial, CapKind::kStray,
                                    kBuzz1.data(), 2);
    EXPECT_EQ((Bytes{0x01, 0x00, 0x00, 0x02, 0x55, 0x0E}), Slice(s, 16, s.size()));
}

// `path` is initialised from `scratch`, so `scratch` has to stay the first member.
struct TempDir {
    const testscratch::ScratchDir scratch{"pcap_test"};
    const std::string path = scratch.Path();
};

// Reads through stream buffer iterators, which skip no whitespace, so bytes such as 0x0D and 0x09
// survive. A file that cannot be opened gives an empty vector and fails the caller's comparison.
Bytes ReadAll(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// A record read back: its header byte 1..3 and its bytes.
struct Rec {
    // As the writer encodes them: dir 0 is sent and 1 received, link 0 is serial and 1 UDP, kind 0
    // is a whole frame, 1 a failed check, 2 stray bytes and 3 a frame cut short.
    uint8_t dir, link, kind;
    Bytes bytes;
    bool operator==(const Rec &o) const
    {
        return dir == o.dir && link == o.link && kind == o.kind && bytes == o.bytes;
    }
};

// Lets a failed comparison show the records readably. The casts to int keep uint8_t from printing
// as characters, and std::dec after each byte keeps the stream from staying in hex for whatever is
// printed next.
std::ostream &operator<<(std::ostream &os, const Rec &r)
{
    os << "{dir " << int(r.dir) << " link " << int(r.link) << " kind " << int(r.kind) << ":";
    for (uint8_t b : r.bytes) {
        os << ' ' << std::hex << int(b) << std::dec;
    }
    return os << '}';
}

// The records of a capture file (after its 24-byte header).
std::vector<Rec> Records(const std::string &path)
{
    const Bytes f = ReadAll(path);
    std::vector<Rec> out;
    size_t at = 24;
    // A record needs at least its 16-byte header and the 4 bytes in front of the captured data.
    // With a 14-byte frame first, `at` is 24, `len` 18 and `body` 40, so the next record starts at
    // 58.
    while (at + 16 + 4 <= f.size()) {
        // Takes the low three of the length's four bytes, enough for the small records of these
        // tests.
        const size_t len = f[at + 8] | (f[at + 9] << 8) | (f[at + 10] << 16);
        const size_t body = at + 16;
        out.push_back({f[body + 1], f[body + 2], f[body + 3], Slice(f, body + 4, body + len)});
        at = body + len;
    }
    // Leftover bytes too few for a record end the loop early and are caught here, as is a file
    // shorter than its own header.
    EXPECT_EQ(at, f.size()) << path << ": a record runs past the end";
    return out;
}

TEST(PcapWriter, FileIsHeaderThenRecords)
{
    TempDir d;
    const std::string path = d.path + "/a.pcap";
    std::string err;
    vou::PcapWriter w;
    ASSERT_TRUE(w.Open(path, err)) << err;
    // Fixed times make the file predictable; the tests further down that go through a link use the
    // current time and so compare records without it.
    const struct timeval t1 = {1, 2}, t2 = {3, 4};
    ASSERT_TRUE(w.Write(t1, vou::CapDir::kSent, vou::CapLink::kSerial, CapKind::kFrame, kBuzz3.data(), kBuzz3.size()));
    ASSERT_TRUE(w.Write(t2, vou::CapDir::kReceived, vou::CapLink::kSerial, CapKind::kStray, kBuzz1.data(), 3));
    w.Close();
    EXPECT_EQ(Cat({vou::PcapFileHeader(),
                   vou::PcapRecord(t1, vou::CapDir::kSent, vou::CapLink::kSerial, CapKind::kFrame, kBuzz3.data(),
                                   kBuzz3.size()),
                   vou::PcapRecord(t2, vou::CapDir::kReceived, vou::CapLink::kSerial, CapKind::kStray,
                                   kBuzz1.data(), 3)}),
              ReadAll(path));
}

TEST(PcapWriter, FailuresNameTheFileTheStepAndTheErrno)
{
    std::string err;
    vou::PcapWriter w;
    EXPECT_FALSE(w.Open("/nonexistent-dir/x.pcap", err));
    EXPECT_EQ("/nonexistent-dir/x.pcap: cannot create the capture file: No such file or directory", err);
    // A writer whose Open failed must refuse records rather than pretend to have stored them.
    EXPECT_FALSE(w.Write(vou::CapDir::kSent, vou::CapLink::kSerial, CapKind::kFrame, kBuzz3.data(), kBuzz3.size()));
    // A full device: the header goes, the first record does not.
    if (access("/dev/full", W_OK) == 0) {
        // Writes to /dev/full fail with ENOSPC. Open writes the file header itself and must get it
        // to the device, so the error already shows here and not at the first record.
        ASSERT_FALSE(w.Open("/dev/full", err));
        EXPECT_EQ("/dev/full: cannot write the capture's file header: No space left on device", err);
    }
}

// ---- Splitting ----------------------------------------------------------

struct Piece {
    // The bytes of one read and the clock value handed in with them. The splitter is told the
    // time, so the time-outs are tested without sleeping.
    Bytes bytes;
    long long atMs;
};

// A stream and the records it must give, in order. ifaces_test.cpp has a type of the same name;
// the unnamed namespaces keep the two apart.
struct SplitCase {
    const char *name;
    std::vector<Piece> pieces;
    long long expireAtMs;  // <0: no Expire call after the pieces
    bool flush;
    std::vector<std::pair<CapKind, Bytes>> records;
};

// Plays a case through a fresh splitter: all pieces, then the optional Expire, then the optional
// Flush. With neither of the last two, the result shows what the splitter gives out by itself, and
// what it still holds is missing from it. The bytes are copied inside the callback, so nothing
// depends on the pointer afterwards.
std::vector<std::pair<CapKind, Bytes>> Split(const SplitCase &c)
{
    std::vector<std::pair<CapKind, Bytes>> got;
    vou::FrameSplitter s([&got](CapKind k, const uint8_t *p, size_t n) { got.emplace_back(k, Bytes(p, p + n)); });
    for (const Piece &p : c.pieces) {
        s.Feed(p.bytes.data(), p.bytes.size(), p.atMs);
    }
    if (c.expireAtMs >= 0) {
        s.Expire(c.expireAtMs);
    }
    if (c.flush) {
        s.Flush();
    }
    return got;
}

void PrintTo(const SplitCase &c, std::ostream *os)
{
    *os << c.name;
}

class SplitTable : public ::testing::TestWithParam<SplitCase> {};

TEST_P(SplitTable, GivesEachRecordAsSeen)
{
    EXPECT_EQ(GetParam().records, Split(GetParam()));
}

const Bytes kNoise = {0x01, 0xAA};
// A header whose length (12) is below the smallest frame, its header check right.
const Bytes kLen12 = {0x55, 0x0C, 0x04, 0xF7};

// In strayStartByteRightBeforeAFrame the first try at a header reads 55 55 0E 04 and fails; only
// the first 0x55 may be dropped, as the second one starts the real frame. kLen12 passes its header
// check but is too short for a frame, so its four bytes become one stray record. The time-out is
// tested on both sides of its limit: at 999 ms a partial frame can still be completed and stray
// bytes still wait, while at 1000 ms both are given up, the partial frame as a truncated record
// before the new bytes are looked at.
INSTANTIATE_TEST_SUITE_P(
    Streams, SplitTable,
    ::testing::Values(
        SplitCase{"twoFramesInOneRead", {{Cat({kBuzz3, kEmpty}), 0}}, -1, false,
                  {{CapKind::kFrame, kBuzz3}, {CapKind::kFrame, kEmpty}}},
        SplitCase{"frameOverThreeReads",
                  {{Slice(kBuzz3, 0, 5), 0}, {Slice(kBuzz3, 5, 9), 10}, {Slice(kBuzz3, 9, 14), 20}},
                  -1,
                  false,
                  {{CapKind::kFrame, kBuzz3}}},
        SplitCase{"splitInsideTheHeader", {{Slice(kBuzz3, 0, 2), 0}, {Slice(kBuzz3, 2, 14), 5}}, -1, false,
                  {{CapKind::kFrame, kBuzz3}}},
        SplitCase{"lastByteAlone", {{Slice(kBuzz3, 0, 13), 0}}, -1, false, {}},
        SplitCase{"badFrameCheckKeptWhole", {{Cat({kBadCheck, kBuzz1}), 0}}, -1, false,
                  {{CapKind::kBadCheck, kBadCheck}, {CapKind::kFrame, kBuzz1}}},
        SplitCase{"strayBytesBeforeAFrame", {{Cat({kNoise, kBuzz3, kNoise, kBuzz1}), 0}}, -1, false,
                  {{CapKind::kStray, kNoise}, {CapKind::kFrame, kBuzz3}, {CapKind::kStray, kNoise},
                   {CapKind::kFrame, kBuzz1}}},
        SplitCase{"strayStartByteRightBeforeAFrame", {{Cat({{0x55}, kBuzz3}), 0}}, -1, false,
                  {{CapKind::kStray, {0x55}}, {CapKind::kFrame, kBuzz3}}},
        SplitCase{"lengthTwelveIsNoFrame", {{Cat({kLen12, kBuzz3}), 0}}, -1, false,
                  {{CapKind::kStray, kLen12}, {CapKind::kFrame, kBuzz3}}},
        SplitCase{"trailingStrayBytesWaitForTheirEnd", {{Cat({kBuzz3, kNoise}), 0}}, -1, false,
                  {{CapKind::kFrame, kBuzz3}}},
        SplitCase{"trailingStrayBytesAtTheEnd", {{Cat({kBuzz3, kNoise}), 0}}, -1, true,
                  {{CapKind::kFrame, kBuzz3}, {CapKind::kStray, kNoise}}},
        SplitCase{"idleStrayBytesExpire", {{kNoise, 0}}, 1000, false, {{CapKind::kStray, kNoise}}},
        SplitCase{"strayBytesWaitUnder1000ms", {{kNoise, 0}}, 999, false, {}},
        SplitCase{"frameCutShortAtTheEnd", {{Slice(kBuzz3, 0, 9), 0}}, -1, true,
                  {{CapKind::kTruncated, Slice(kBuzz3, 0, 9)}}},
        SplitCase{"frameCutShortBy1000ms",
                  {{Slice(kBuzz3, 0, 5), 0}, {kBuzz1, 1000}},
                  -1,
                  false,
                  {{CapKind::kTruncated, Slice(kBuzz3, 0, 5)}, {CapKind::kFrame, kBuzz1}}},
        SplitCase{"frameCompletedAt999ms", {{Slice(kBuzz3, 0, 5), 0}, {Slice(kBuzz3, 5, 14), 999}}, -1, false,
                  {{CapKind::kFrame, kBuzz3}}},
        SplitCase{"longStrayRunIsGivenWithoutWaiting", {{Bytes(1030, 0x11), 0}}, -1, false,
                  {{CapKind::kStray, Bytes(1030, 0x11)}}}),
    [](const auto &p) { return std::string(p.param.name); });

// A long run of bytes of no frame is not held without bound.
TEST(Split, LongStrayRunIsGivenOutOnTheWay)
{
    std::vector<size_t> sizes;
    vou::FrameSplitter s([&sizes](CapKind, const uint8_t *, size_t n) { sizes.push_back(n); });
    const Bytes run(3000, 0x11);
    s.Feed(run.data(), run.size(), 0);
    EXPECT_EQ((std::vector<size_t>{3000}), sizes);  // one piece: it was all there at once
    // After 500 and then 1000 bytes nothing is given out yet; the third piece takes the run to
    // 1500 and all of it leaves as one record. The clock moves by only 1 ms a step, so it is the
    // size and not the time-out that releases it.
    s.Feed(run.data(), 500, 1);
    s.Feed(run.data(), 500, 2);
    s.Feed(run.data(), 500, 3);
    EXPECT_EQ((std::vector<size_t>{3000, 1500}), sizes);
    EXPECT_EQ(0u, s.Held());
}

// ---- Cutting, as the simulated cable forwards --------------------------

// What the cutter handed on, and after how many bytes fed one at a time: a
// byte of no frame must go on as soon as it is known to be one, not when a
// frame comes.
struct CutEvent {
    // Counts the byte being fed when the callback ran, so the first byte of a stream is 1.
    size_t afterBytes;
    char what;  // 's' bytes of no frame, 'b' a valid header is in, 'f' a whole frame
    Bytes bytes;
    bool operator==(const CutEvent &) const = default;
};

void PrintTo(const CutEvent &e, std::ostream *os)
{
    *os << e.afterBytes << e.what << "(" << e.bytes.size() << " bytes)";
}

struct CutCase {
    const char *name;
    Bytes stream;
    std::vector<CutEvent> events;
};

void PrintTo(const CutCase &c, std::ostream *os)
{
    *os << c.name;
}

class CutTable : public ::testing::TestWithParam<CutCase> {};

TEST_P(CutTable, HandsEachByteOnAsSoonAsItsFateIsKnown)
{
    // The three callbacks write to one list, so the order between stray bytes, headers and frames
    // is checked as well as their contents.
    std::vector<CutEvent> got;
    size_t fed = 0;
    vou::FrameCutter cutter({[&](const uint8_t *p, size_t n) { got.push_back({fed, 's', Bytes(p, p + n)}); },
                             [&] { got.push_back({fed, 'b', {}}); },
                             [&](std::vector<uint8_t> &f) { got.push_back({fed, 'f', f}); }});
    for (uint8_t b : GetParam().stream) {
        // Counted before the call, because the callbacks run inside Feed and read `fed` there.
        ++fed;
        cutter.Feed(&b, 1);
    }
    EXPECT_EQ(GetParam().events, got);
}

// A byte other than 0x55 cannot start a frame and goes on at once. A 0x55 has to wait for a
// four-byte header: in startByteGoesOnOnceItsHeaderFails it is released at byte 4, the kept 55 0E
// 04 gets its header check at byte 5, and the 14-byte frame ends at 15. For kLen12 the header
// fails at byte 4, and as none of the three bytes left is a start byte, they follow at the same
// count. The cutter does not judge the frame check, so kBadCheck is still handed on as a frame.
INSTANTIATE_TEST_SUITE_P(
    Streams, CutTable,
    ::testing::Values(
        CutCase{"noiseGoesOnAtOnce", kNoise, {{1, 's', {0x01}}, {2, 's', {0xAA}}}},
        CutCase{"frameWholeWhenItsLastByteCame", kBuzz3, {{4, 'b', {}}, {14, 'f', kBuzz3}}},
        CutCase{"badFrameCheckStillAFrame", kBadCheck, {{4, 'b', {}}, {14, 'f', kBadCheck}}},
        CutCase{"startByteGoesOnOnceItsHeaderFails",
                Cat({{0x55}, kBuzz3}),
                {{4, 's', {0x55}}, {5, 'b', {}}, {15, 'f', kBuzz3}}},
        CutCase{"lengthTwelveGoesOnWithItsHeader", kLen12, {{4, 's', {0x55}}, {4, 's', {0x0C, 0x04, 0xF7}}}},
        CutCase{"noiseBehindAFrameGoesOnAtOnce",
                Cat({kEmpty, kNoise}),
                {{4, 'b', {}}, {13, 'f', kEmpty}, {14, 's', {0x01}}, {15, 's', {0xAA}}}}),
    [](const auto &p) { return std::string(p.param.name); });

struct DatagramCase {
    const char *name;
    Bytes bytes;
    CapKind kind;
};

void PrintTo(const DatagramCase &c, std::ostream *os)
{
    *os << c.name;
}

class DatagramTable : public ::testing::TestWithParam<DatagramCase> {};

TEST_P(DatagramTable, IsClassified)
{
    EXPECT_EQ(GetParam().kind, vou::ClassifyDatagram(GetParam().bytes.data(), GetParam().bytes.size()));
}

// A datagram is judged alone and gets a single kind for all its bytes. The header decides first:
// fewer than four bytes, no start byte, a wrong header check (0x67 for 0x66) or a length of 12
// make it stray. With a good header, 13 of 14 bytes count as truncated, and one byte too many as a
// bad check even though the frame in front is valid.
INSTANTIATE_TEST_SUITE_P(
    Datagrams, DatagramTable,
    ::testing::Values(DatagramCase{"frame", kBuzz3, CapKind::kFrame},
                      DatagramCase{"badFrameCheck", kBadCheck, CapKind::kBadCheck},
                      DatagramCase{"bytesAfterTheFrame", Cat({kBuzz3, {0x00}}), CapKind::kBadCheck},
                      DatagramCase{"cutShort", Slice(kBuzz3, 0, 13), CapKind::kTruncated},
                      DatagramCase{"badHeaderCheck", Cat({Slice(kBuzz3, 0, 3), {0x67}, Slice(kBuzz3, 4, 14)}),
                                   CapKind::kStray},
                      DatagramCase{"noStartByte", Slice(kBuzz3, 1, 14), CapKind::kStray},
                      DatagramCase{"tooShortForAHeader", Slice(kBuzz3, 0, 3), CapKind::kStray},
                      DatagramCase{"lengthTwelve", kLen12, CapKind::kStray}),
    [](const auto &p) { return std::string(p.param.name); });

// ---- Recording link ------------------------------------------------------

// Hands out its pieces one Recv at a time, then time-outs.
struct ScriptedLink : vou::Link {
    std::deque<Bytes> pieces;
    std::vector<Bytes> sent;
    bool Send(const Bytes &frame) override
    {
        sent.push_back(frame);
        return true;
    }
    // Ignores the timeout and returns 0 at once when no pieces are left, so the tests never wait.
    int Recv(uint8_t *buf, int cap, int) override
    {
        if (pieces.empty()) {
            return 0;
        }
        const Bytes p = pieces.front();
        pieces.pop_front();
        std::copy(p.begin(), p.begin() + std::min<long>(cap, static_cast<long>(p.size())), buf);
        return static_cast<int>(p.size());
    }
};

TEST(RecordLink, SerialRecordsWhatWasSentAndWhatCameBack)
{
    TempDir d;
    const std::string path = d.path + "/serial.pcap";
    std::string err;
    vou::PcapWriter w;
    ASSERT_TRUE(w.Open(path, err)) << err;
    auto inner = std::make_unique<ScriptedLink>();
    // Taken before `inner` is moved away, to look at what was sent. The object belongs to `link`
    // from then on, so the pointer is good only inside the block below.
    ScriptedLink *fake = inner.get();
    // Two reads of 6 and 24 bytes: the second holds the last 8 bytes of kBuzz3, the 14 of
    // kBadCheck and 2 of noise.
    fake->pieces = {Slice(kBuzz3, 0, 6), Cat({Slice(kBuzz3, 6, 14), kBadCheck, kNoise})};
    {
        // The link keeps using `w` up to its own destruction, when it still writes the held bytes,
        // so the writer has to outlive it.
        auto link = vou::RecordLink(std::move(inner), w, vou::CapLink::kSerial);
        ASSERT_TRUE(link->Send(kBuzz1));
        uint8_t buf[64];
        // The caller gets each read in its original size; only the capture is regrouped into
        // frames.
        EXPECT_EQ(6, link->Recv(buf, sizeof buf, 10));
        EXPECT_EQ(24, link->Recv(buf, sizeof buf, 10));
        EXPECT_EQ(0, link->Recv(buf, sizeof buf, 10));
        EXPECT_EQ((std::vector<Bytes>{kBuzz1}), fake->sent);
    }  // the noise at the end goes out when the link is closed
    // kBuzz3 came in two reads and is one record. The file is read while `w` is still open, so
    // records must reach it without a Close.
    EXPECT_EQ((std::vector<Rec>{{0, 0, 0, kBuzz1}, {1, 0, 0, kBuzz3}, {1, 0, 1, kBadCheck}, {1, 0, 2, kNoise}}),
              Records(path));
}

TEST(RecordLink, UdpRecordsADatagramARecord)
{
    TempDir d;
    const std::string path = d.path + "/udp.pcap";
    std::string err;
    vou::PcapWriter w;
    ASSERT_TRUE(w.Open(path, err)) << err;
    auto inner = std::make_unique<ScriptedLink>();
    // The first datagram is a valid frame with two bytes behind it. On a serial link that would be
    // a frame and a stray record; over UDP it must stay one record of 16 bytes, marked as a bad
    // check.
    inner->pieces = {Cat({kBuzz3, kNoise}), kBuzz1};
    {
        auto link = vou::RecordLink(std::move(inner), w, vou::CapLink::kUdp);
        ASSERT_TRUE(link->Send(kEmpty));
        uint8_t buf[64];
        EXPECT_EQ(16, link->Recv(buf, sizeof buf, 10));
        EXPECT_EQ(14, link->Recv(buf, sizeof buf, 10));
    }
    EXPECT_EQ((std::vector<Rec>{{0, 1, 0, kEmpty}, {1, 1, 1, Cat({kBuzz3, kNoise})}, {1, 1, 0, kBuzz1}}),
              Records(path));
}

// ---- Tap loop ---------------------------------------------------------------

TEST(TapLoop, StopsOnTheStopPipeAndKeepsAFrameCutShort)
{
    TempDir d;
    const std::string path = d.path + "/tap.pcap";
    std::string err;
    vou::PcapWriter w;
    ASSERT_TRUE(w.Open(path, err)) << err;
    // Index 0 of each pair is the end the tap holds, index 1 the device's side, played by the
    // test.
    int a[2], b[2], stop[2];
    ASSERT_EQ(0, socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0, a));
    ASSERT_EQ(0, socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0, b));
    ASSERT_EQ(0, pipe(stop));
    // A's peer sends a frame and half of another, B's peer a frame; the stop
    // comes 200 ms later, and the half frame is kept as one cut short.
    const Bytes fromA = Cat({kBuzz3, Slice(kBuzz1, 0, 7)});
    // Written before the loop starts; the sockets buffer the bytes, so no thread is needed to play
    // the devices.
    ASSERT_EQ(static_cast<ssize_t>(fromA.size()), write(a[1], fromA.data(), fromA.size()));
    ASSERT_EQ(static_cast<ssize_t>(kEmpty.size()), write(b[1], kEmpty.data(), kEmpty.size()));
    vou::TapCounts c;
    // TapLoop blocks this thread, and both devices stay connected, so only a byte written from
    // another thread ends it.
    std::thread stopper([&] {
        usleep(200000);
        ASSERT_EQ(1, write(stop[1], "x", 1));
    });
    EXPECT_EQ(vou::kExitOk, vou::TapLoop(a[0], "A", b[0], "B", stop[0], w, c, err)) << err;
    // Has to come before `stop` is closed and the locals the thread refers to go away.
    stopper.join();
    Bytes gotB(64), gotA(64);
    gotB.resize(static_cast<size_t>(read(b[1], gotB.data(), gotB.size())));
    gotA.resize(static_cast<size_t>(read(a[1], gotA.data(), gotA.size())));
    // The half frame is forwarded too: the tap passes bytes on unchanged whether or not they ever
    // make a frame.
    EXPECT_EQ(fromA, gotB);
    EXPECT_EQ(kEmpty, gotA);
    // Index 0 counts the bytes that came from A, 14 + 7 = 21, and index 1 the 13 from B.
    EXPECT_EQ(fromA.size(), c.bytes[0]);
    EXPECT_EQ(kEmpty.size(), c.bytes[1]);
    std::vector<Rec> recs = Records(path);
    // Both sides have data waiting at the start, so which is served first is not part of the test.
    // Sorting by direction removes that, and the stable sort keeps the order within a direction,
    // where the whole frame must precede the cut one.
    std::stable_sort(recs.begin(), recs.end(), [](const Rec &x, const Rec &y) { return x.dir < y.dir; });
    EXPECT_EQ((std::vector<Rec>{{0, 0, 0, kBuzz3}, {0, 0, 3, Slice(kBuzz1, 0, 7)}, {1, 0, 0, kEmpty}}), recs);
    for (int fd : {a[0], a[1], b[0], b[1], stop[0], stop[1]}) {
        close(fd);
    }
}

TEST(TapLoop, ADeviceThatHangsUpEndsItWithItsName)
{
    TempDir d;
    std::string err;
    vou::PcapWriter w;
    ASSERT_TRUE(w.Open(d.path + "/t.pcap", err)) << err;
    int a[2], b[2], stop[2];
    ASSERT_EQ(0, socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0, a));
    ASSERT_EQ(0, socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0, b));
    ASSERT_EQ(0, pipe(stop));
    // With its peer closed, a read on b[0] returns 0, the end of file. No stop byte is written
    // here, so the loop has to end by itself.
    close(b[1]);
    vou::TapCounts c;
    // The names are mere labels for the error text, as the descriptors are sockets; the message
    // must carry that of the side that hung up.
    EXPECT_EQ(vou::kExitLink, vou::TapLoop(a[0], "/dev/ttyA", b[0], "/dev/ttyB", stop[0], w, c, err));
    EXPECT_EQ("/dev/ttyB: read: end of file (device hung up)", err);
    // b[1] is left out because it is closed already; a second close could hit a descriptor number
    // reused since.
    for (int fd : {a[0], a[1], b[0], stop[0], stop[1]}) {
        close(fd);
    }
}

}  // namespace
