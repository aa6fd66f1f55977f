/*
 * Feeds pieces of a byte stream to Vex_Frame_Cap and checks which frames come out, where the read
 * index stops and what the caller's record carries from one piece to the next. Receiver owns that
 * record with its buffers and turns the calls for one piece into a list of Result values, which
 * the tests compare with lists built by Got and End. Time comes from g_now through two replaceable
 * function pointers, so the 1000 ms limit on a partial frame is tested without waiting. The
 * fixture installs those pointers before a test and restores them after it; tests that depend on
 * time set g_now before they feed a piece. The argument tests need no clock and call the capture
 * directly.
 */
#include "capture.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include "capture_internal.h"
#include "frame.h"
#include "proc.h"

#include "test_bytes.h"
#include "test_frames.h"

namespace {

using testbytes::Bytes;
using testbytes::Cat;

// The 14-byte control frame that buzzcmd sends for the value 1.
const Bytes kFrame14 = {0x55, 0x0E, 0x04, 0x66, 0x0D, 0x0E, 0x00, 0x00, 0x40, 0x09, 0x10, 0x01, 0xC9, 0x63};

// Builds a valid frame of payloadLen + 13 bytes, so MakeFrame(11) gives 24. The payload counts up
// from fill and wraps at 256, which makes a shifted or lost byte visible in a comparison.
Bytes MakeFrame(uint32_t payloadLen, uint8_t fill = 0x30)
{
    Bytes payload(payloadLen);
    for (uint32_t i = 0; i < payloadLen; ++i) {
        payload[i] = static_cast<uint8_t>(fill + i);
    }
    const Bytes frame = testframes::BuildFrame({13, 14, 2, 9, 16, 0, 0x0102}, payload);
    EXPECT_EQ(payloadLen + PRO_MIN_FRAME_LEN, frame.size());
    return frame;
}

// Rewrites both checks after a test has changed header or payload bytes.
void Reseal(Bytes &frame)
{
    // The order matters: byte 3 covers the three bytes before it and is itself covered by the
    // 16-bit check at the end, so the header check has to be written first.
    frame[3] = CalCrc8(PRO_CRC8_START, frame.data(), 3);
    const auto n = static_cast<uint32_t>(frame.size() - 2);
    PutINT16LittleEnd(frame.data() + n, CalCrc16(PRO_CRC16_START, frame.data(), n));
}

// A settable wall clock for the capture's start stamp and 1000 ms test.
struct timeval g_now = {1000, 0};

// Stands in for GetCurrentTime and reports success.
int FakeNow(struct timeval *ptTime)
{
    *ptTime = g_now;
    return 0;
}

// Passes g_now as the later time to IsTimeOut2, so the library's own millisecond arithmetic is
// what gets tested and only the clock is replaced.
int FakeTimeOut(const struct timeval *ptStart, uint32_t ulTimeoutMs)
{
    return IsTimeOut2(ptStart, &g_now, ulTimeoutMs);
}

// The two pointers are globals of the library, so a test that left them changed would pass its
// frozen clock on to whatever runs next in the process. Resetting g_now in SetUp likewise keeps
// one test's time out of the next.
class FakeClock : public ::testing::Test {
protected:
    void SetUp() override
    {
        g_now = {1000, 0};
        lc_detail::g_pfnNow = &FakeNow;
        lc_detail::g_pfnTimeOut = &FakeTimeOut;
    }
    void TearDown() override
    {
        lc_detail::g_pfnNow = &GetCurrentTime;
        lc_detail::g_pfnTimeOut = &IsTimeOut;
    }
};

// Outcome of one capture call. For a -1 the frame is left empty, even if the record holds a
// partial frame; tests that care about those bytes look at the record itself.
struct Result {
    int rc;
    Bytes frame;  // the held bytes after a 0
    uint32_t pos;

    bool operator==(const Result &) const = default;
};

// GoogleTest finds this by argument lookup and uses it in failure messages.
void PrintTo(const Result &r, std::ostream *os)
{
    *os << "{rc " << r.rc << ", pos " << r.pos << ", " << r.frame.size() << " bytes:";
    // The cast makes the stream print a number instead of a character, and std::dec is set again
    // so that later numbers are not printed in hex.
    for (uint8_t b : r.frame) {
        *os << ' ' << std::hex << static_cast<int>(b) << std::dec;
    }
    *os << '}';
}

// One receiving stream: the caller's record and buffers.
class Receiver {
public:
    // With outSize 0 the vector still gets one byte, because a null pucOut would be refused as a
    // bad argument and the zero-size case would not be reached. ulOutSize keeps the real 0. The
    // record points into this object, so a copied Receiver would still write to the original's
    // buffers.
    explicit Receiver(uint32_t outSize) : m_out(std::max<uint32_t>(outSize, 1))  // never a null buffer
    {
        m_cap.pucOut = m_out.data();
        m_cap.pulOutLen = &m_outLen;
        m_cap.ulOutSize = outSize;
        m_cap.pulInPos = &m_inPos;
    }

    // Calls until -1, as a receiver does for each piece.
    std::vector<Result> Feed(const Bytes &piece)
    {
        // The record keeps pucIn after Feed returns, so the piece is copied into a member and that
        // pointer never refers to a temporary of the caller.
        m_piece = piece;
        m_cap.pucIn = m_piece.data();
        m_cap.ulInLen = static_cast<uint32_t>(m_piece.size());
        // Only the read index starts over for a new piece. The state, the held count and the start
        // stamp stay as the last call left them, which is how a frame continues across pieces.
        m_inPos = 0;
        std::vector<Result> results;
        // The bound turns a capture that returns 0 without moving on into a failed comparison,
        // since the list then lacks its closing -1, instead of a test that hangs.
        for (int guard = 0; guard < 10000; ++guard) {
            const int rc = Vex_Frame_Cap(&m_cap);
            EXPECT_LE(m_inPos, m_cap.ulInLen);
            EXPECT_LE(m_outLen, m_cap.ulOutSize);
            if (rc == 0) {
                // A delivered frame leaves the record hunting again, with the held count equal to
                // the frame length. The caller can therefore call again at once without resetting
                // anything.
                EXPECT_EQ(0u, m_cap.ulState);
                EXPECT_EQ(m_cap.ulFrameLen, m_outLen);
                // The bytes are copied out now because the next call reuses the same output
                // buffer.
                results.push_back({0, Bytes(m_out.begin(), m_out.begin() + m_outLen), m_inPos});
                continue;
            }
            results.push_back({rc, {}, m_inPos});
            break;
        }
        return results;
    }

    // Zero-initialised: state 0 means that no start byte is held yet.
    FrameCapture m_cap{};
    Bytes m_out;
    uint32_t m_outLen = 0;
    uint32_t m_inPos = 0;
    Bytes m_piece;
};

// Expected result of a delivered frame; pos is the index just behind its last byte, counted within
// the current piece.
Result Got(const Bytes &frame, uint32_t pos)
{
    return {0, frame, pos};
}

// Expected last result of a piece. In the stream tables pos equals the piece's length, because the
// capture consumes the whole piece before it asks for more.
Result End(uint32_t pos)
{
    return {-1, {}, pos};
}

// One Receiver takes all the pieces in turn, and expected[i] lists the results for pieces[i], its
// closing -1 included.
struct StreamCase {
    std::string name;
    uint32_t outSize;
    std::vector<Bytes> pieces;
    std::vector<std::vector<Result>> expected;  // per piece
};

using CaptureTable = FakeClock;

// Each row is one stream with its exact results, so both a lost frame and an extra one fail. The
// rows also fix how much input a rejected candidate costs: bytes already taken into a false header
// are not searched again.
TEST_F(CaptureTable, StreamsGiveFramesAndReadIndices)
{
    const Bytes f24 = MakeFrame(11);
    Bytes badCheck = kFrame14;
    // Damages only the final check. The header stays valid, so all 14 bytes are collected before
    // the frame is rejected.
    badCheck.back() ^= 0x01;
    Bytes version2 = MakeFrame(11);
    // Byte 2 holds the version in its upper six bits and the top two bits of the length below
    // them. Keeping the lower bits leaves the length at 24 while the version becomes 2.
    version2[2] = static_cast<uint8_t>((2u << 2) | (version2[2] & 3u));
    Reseal(version2);
    // Length 12 is one below the shortest frame. The check byte is made valid so that the length
    // alone causes the rejection.
    Bytes len12 = {0x55, 0x0C, 0x04, 0x00};
    len12[3] = CalCrc8(PRO_CRC8_START, len12.data(), 3);
    // A frame whose payload holds a whole valid frame: when the outer frame
    // is skipped as too long, its inner bytes are not hunted through.
    Bytes nested = MakeFrame(27);
    // The inner frame fills bytes 24 to 37 of the 40-byte outer frame and ends just before its two
    // check bytes.
    std::copy(kFrame14.begin(), kFrame14.end(), nested.begin() + 24);
    Reseal(nested);
    // The extra 0x55 makes 55 55 0E 04 look like a header. Its check fails and those four bytes
    // are gone, the real start byte among them, so this first frame is lost and only a following
    // one is delivered.
    const Bytes stray = Cat({{0x55}, kFrame14});
    const Bytes twoFrames = Cat({{0x00, 0xAA}, kFrame14, {0x00}, f24});

    // Positions restart with each piece. In the 5, 4, 5 split the frame ends at index 5 of the
    // third piece. For the split long frame, 22 of 40 bytes come first; the skip does not carry
    // over, so the inner frame is found from index 2 to 16 of the second piece and the last two
    // bytes are passed over as noise.
    const std::vector<StreamCase> cases = {
        {"noise, 14-byte frame, noise, 24-byte frame", 1023, {twoFrames},
         {{Got(kFrame14, 16), Got(f24, 41), End(41)}}},
        {"pieces of 5, 4 and 5 bytes", 1023,
         {Bytes(kFrame14.begin(), kFrame14.begin() + 5), Bytes(kFrame14.begin() + 5, kFrame14.begin() + 9),
          Bytes(kFrame14.begin() + 9, kFrame14.end())},
         {{End(5)}, {End(4)}, {Got(kFrame14, 5), End(5)}}},
        {"piece ends after the low length byte", 1023,
         {{0x01, 0x55, 0x0E}, Bytes(kFrame14.begin() + 2, kFrame14.end())},
         {{End(3)}, {Got(kFrame14, 12), End(12)}}},
        {"stray start byte before a frame", 1023, {Cat({stray, kFrame14})},
         {{Got(kFrame14, 29), End(29)}}},
        {"false start whose check byte starts a frame: that frame is passed over", 1023,
         {Cat({{0x55, 0x00, 0x00}, kFrame14, kFrame14})}, {{Got(kFrame14, 31), End(31)}}},
        {"header with length 12", 1023, {Cat({len12, kFrame14})}, {{Got(kFrame14, 18), End(18)}}},
        {"bad frame check, then a good frame", 1023, {Cat({badCheck, f24})}, {{Got(f24, 38), End(38)}}},
        {"24-byte frame, 20-byte buffer", 20, {Cat({f24, kFrame14})}, {{Got(kFrame14, 38), End(38)}}},
        {"too long frame skipped whole, nested frame not seen", 20, {Cat({nested, kFrame14})},
         {{Got(kFrame14, 54), End(54)}}},
        {"too long frame split over pieces: the rest is hunted", 20,
         {Bytes(nested.begin(), nested.begin() + 22), Bytes(nested.begin() + 22, nested.end())},
         {{End(22)}, {Got(kFrame14, 16), End(18)}}},
        {"version other than 1", 1023, {version2}, {{Got(version2, 24), End(24)}}},
        {"frame exactly fills the buffer", 14, {kFrame14}, {{Got(kFrame14, 14), End(14)}}},
        {"buffer one byte short", 13, {kFrame14}, {{End(14)}}},
        {"no buffer at all", 0, {Cat({kFrame14, f24})}, {{End(38)}}},
        {"empty piece", 1023, {{}}, {{End(0)}}},
        {"noise only", 1023, {{0x00, 0x54, 0x56, 0xFF}}, {{End(4)}}},
    };

    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        Receiver rx(c.outSize);
        // Stops here on a mismatched row, because the loop below indexes both lists with the same
        // counter.
        ASSERT_EQ(c.pieces.size(), c.expected.size());
        for (size_t i = 0; i < c.pieces.size(); ++i) {
            EXPECT_EQ(c.expected[i], rx.Feed(c.pieces[i])) << "piece " << i;
        }
    }
}

// While the header is being collected the state equals the number of bytes held. After the fourth
// byte it stays at 4 and the held count alone tells the progress.
TEST_F(CaptureTable, PartialFrameIsCarriedInTheRecord)
{
    Receiver rx(1023);
    rx.Feed(Bytes(kFrame14.begin(), kFrame14.begin() + 2));
    EXPECT_EQ(2u, rx.m_cap.ulState);
    EXPECT_EQ(2u, rx.m_outLen);
    rx.Feed(Bytes(kFrame14.begin() + 2, kFrame14.begin() + 4));
    EXPECT_EQ(4u, rx.m_cap.ulState);
    // The length is known once the header is complete: low byte 0x0E plus the two low bits of
    // 0x04, which are zero, gives 14.
    EXPECT_EQ(14u, rx.m_cap.ulFrameLen);
    rx.Feed(Bytes(kFrame14.begin() + 4, kFrame14.begin() + 9));
    EXPECT_EQ(4u, rx.m_cap.ulState);
    EXPECT_EQ(9u, rx.m_outLen);
}

// A frame begun at start is continued at later; completed tells whether it may still be finished
// then.
struct TimeCase {
    std::string name;
    struct timeval start;
    struct timeval later;
    bool completed;
};

using CaptureClock = FakeClock;

TEST_F(CaptureClock, RestartAfter1000ms)
{
    // Elapsed time is counted in whole milliseconds and the limit is reached at 1000. 999.999 ms
    // counts as 999, yet 10.000999 to 11.000000 is really 999.001 ms and counts as 1000, because
    // the microseconds are cut off. A clock that went back counts as expired.
    const std::vector<TimeCase> cases = {
        {"999 ms", {1000, 0}, {1000, 999000}, true},
        {"1000 ms", {1000, 0}, {1001, 0}, false},
        {"999.999 ms", {1000, 0}, {1000, 999999}, true},
        {"999 ms across a second", {10, 500000}, {11, 499000}, true},
        {"1000 ms by truncation across a second", {10, 999}, {11, 0}, false},
        {"clock set back", {1000, 0}, {999, 900000}, false},
    };
    const Bytes head(kFrame14.begin(), kFrame14.begin() + 5);
    // Nine bytes finish the first frame and a second one of 14 follows, hence the positions 9 and
    // 23. The nine bytes hold no 0x55, so after a restart they are plain noise.
    const Bytes rest = Cat({Bytes(kFrame14.begin() + 5, kFrame14.end()), kFrame14});
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        Receiver rx(1023);
        g_now = c.start;
        EXPECT_EQ((std::vector<Result>{End(5)}), rx.Feed(head));
        g_now = c.later;
        const auto got = rx.Feed(rest);
        if (c.completed) {
            EXPECT_EQ((std::vector<Result>{Got(kFrame14, 9), Got(kFrame14, 23), End(23)}), got);
        } else {
            // The old frame is dropped; its rest is hunted through and the
            // frame behind it is found.
            EXPECT_EQ((std::vector<Result>{Got(kFrame14, 23), End(23)}), got);
        }
    }
}

TEST_F(CaptureClock, TimeIsCheckedAtEntryOnly)
{
    Receiver rx(1023);
    g_now = {1000, 0};
    rx.Feed(Bytes(kFrame14.begin(), kFrame14.begin() + 5));
    g_now = {1000, 999000};
    EXPECT_EQ((std::vector<Result>{End(3)}), rx.Feed(Bytes(kFrame14.begin() + 5, kFrame14.begin() + 8)));
    // More bytes do not renew the start stamp: at 1000 ms the frame goes.
    g_now = {1001, 0};
    // These six bytes would have completed the 14-byte frame. All of them are consumed and nothing
    // is delivered, which shows that the stamp still dates from the first piece at second 1000.
    EXPECT_EQ((std::vector<Result>{End(6)}), rx.Feed(Bytes(kFrame14.begin() + 8, kFrame14.end())));
    // A new start byte takes a new stamp; an idle hunter never times out.
    g_now = {5000, 0};
    EXPECT_EQ((std::vector<Result>{Got(kFrame14, 14), End(14)}), rx.Feed(kFrame14));
}

// The held count 3 and read index 2 are arbitrary non-zero values, and the buffer is filled with
// 0xEE, so a write made before the pointer checks would show up.
TEST(CaptureArgs, NullPointersTouchNothing)
{
    Bytes out(64, 0xEE);
    uint32_t outLen = 3;
    uint32_t inPos = 2;
    const Bytes in = kFrame14;
    const FrameCapture full{out.data(), &outLen, 64, 0, 0, in.data(), 14, &inPos, {}};

    EXPECT_EQ(-1, Vex_Frame_Cap(nullptr));
    for (int field = 0; field < 4; ++field) {
        // Each round starts from an intact record with one pointer removed. The copies share
        // outLen, inPos and out, since the record holds only their addresses.
        FrameCapture cap = full;
        switch (field) {
        case 0: cap.pucOut = nullptr; break;
        case 1: cap.pulOutLen = nullptr; break;
        case 2: cap.pucIn = nullptr; break;
        default: cap.pulInPos = nullptr; break;
        }
        EXPECT_EQ(-1, Vex_Frame_Cap(&cap)) << "field " << field;
        EXPECT_EQ(0u, cap.ulState);
        EXPECT_EQ(3u, outLen);
        EXPECT_EQ(2u, inPos);
        EXPECT_EQ(Bytes(64, 0xEE), out);
    }
}

// An index equal to the length is the normal end of a piece. One past it, 100 against 14, is left
// as it is and not pulled back to the length.
TEST(CaptureArgs, ReadIndexAtOrPastTheEndReadsNothing)
{
    Bytes out(64);
    uint32_t outLen = 0;
    uint32_t inPos = 14;
    FrameCapture cap{out.data(), &outLen, 64, 0, 0, kFrame14.data(), 14, &inPos, {}};
    EXPECT_EQ(-1, Vex_Frame_Cap(&cap));
    EXPECT_EQ(14u, inPos);
    inPos = 100;
    EXPECT_EQ(-1, Vex_Frame_Cap(&cap));
    EXPECT_EQ(100u, inPos);
    EXPECT_EQ(0u, outLen);
}

// A record changed between calls so that its held count no longer matches
// its state must not make the capture write behind the buffer or read held
// bytes that are not there; the partial frame is dropped instead.
TEST_F(CaptureClock, InconsistentRecordIsDroppedNotTrusted)
{
    // Values planted in a record as if a frame were half received.
    struct Corrupt {
        std::string name;
        uint32_t state;
        uint32_t held;
        uint32_t frameLen;
    };
    const std::vector<Corrupt> cases = {
        {"held count past the buffer", 4, 40, 1000},
        {"held count behind the frame length", 4, 30, 20},
        {"frame length below 13", 4, 5, 7},
        {"state 3 with one byte held", 3, 1, 0},
        {"unknown state", 9, 0, 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // The capture is told of 32 bytes only; the 16 behind them reveal a write past the end,
        // such as one at the planted held count of 40.
        Bytes storage(32 + 16, 0xEE);  // 16 canary bytes behind a 32-byte buffer
        uint32_t outLen = c.held;
        uint32_t inPos = 0;
        // Twenty noise bytes and a 14-byte frame end at index 34. The noise would be taken as
        // frame content if the planted partial frame were continued.
        const Bytes in = Cat({Bytes(20, 0x01), kFrame14});
        // The stamp equals the current fake time, so the partial frame cannot be dropped for its
        // age; only the inconsistent counts can cause it.
        FrameCapture cap{storage.data(), &outLen, 32, c.state, c.frameLen, in.data(),
                         static_cast<uint32_t>(in.size()), &inPos, g_now};
        EXPECT_EQ(0, Vex_Frame_Cap(&cap));
        EXPECT_EQ(14u, outLen);
        EXPECT_EQ(34u, inPos);
        EXPECT_EQ(kFrame14, Bytes(storage.begin(), storage.begin() + 14));
        EXPECT_EQ(Bytes(16, 0xEE), Bytes(storage.begin() + 32, storage.end()));
    }
}

// Valid frames with noise free of 0x55 between them, cut at random points,
// come out exactly, in order, whatever the cuts.
TEST_F(CaptureClock, RandomCutsOfValidFramesYieldExactlyThoseFrames)
{
    // The fixed seed makes a failing round repeatable.
    std::mt19937 rng(424242);
    auto rnd = [&rng](uint32_t n) { return static_cast<uint32_t>(rng() % n); };
    for (int round = 0; round < 300; ++round) {
        std::vector<Bytes> frames;
        Bytes stream;
        const int count = 1 + static_cast<int>(rnd(8));
        for (int i = 0; i < count; ++i) {
            const uint32_t noise = rnd(6);
            for (uint32_t k = 0; k < noise; ++k) {
                uint8_t b = static_cast<uint8_t>(rng());
                // A 0x55 in the noise could start a false header that swallows the real start
                // byte, and the expected list would no longer be exact.
                stream.push_back(b == PRO_FRAME_HEAD ? 0x54 : b);
            }
            // A quarter of the frames may be long. The largest payload, 1010, gives 1023 bytes,
            // the most that the ten length bits can express.
            const uint32_t payload = (rnd(4) == 0) ? rnd(1011) : rnd(40);
            Bytes f = MakeFrame(payload, static_cast<uint8_t>(rng()));
            // Replaces the payload only, from byte 11 up to the two check bytes. About a third
            // becomes 0x55, so a capture that searched inside a frame it is collecting would soon
            // go wrong.
            for (uint32_t k = 11; k + 2 < f.size(); ++k) {
                f[k] = static_cast<uint8_t>(rnd(3) == 0 ? PRO_FRAME_HEAD : rng());
            }
            Reseal(f);
            frames.push_back(f);
            stream.insert(stream.end(), f.begin(), f.end());
        }
        // One receiver serves the whole stream, and the fake clock stands still, so no frame
        // expires between two cuts.
        Receiver rx(PRO_MAX_FRAME_LEN);
        std::vector<Bytes> got;
        size_t at = 0;
        while (at < stream.size()) {
            // The piece length is 0 to 63; an empty piece moves nothing and the loop simply draws
            // again.
            const size_t n = std::min(stream.size() - at, static_cast<size_t>(rnd(64)));
            for (const auto &r : rx.Feed(Bytes(stream.begin() + static_cast<long>(at),
                                               stream.begin() + static_cast<long>(at + n)))) {
                if (r.rc == 0) {
                    got.push_back(r.frame);
                }
            }
            at += n;
        }
        ASSERT_EQ(frames, got) << "round " << round;
    }
}

}  // namespace
