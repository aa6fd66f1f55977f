/*
 * Checks buffer records, an escaping codec and two functions that cut frames out of a byte stream
 * arriving in pieces. The captures keep their progress in variables the record points to, so a
 * frame begun in one call can be finished in a later one. Stream owns those variables, feeds it
 * piece by piece and notes each return code, frame and input position. After each frame the caller
 * must reset the fill count and the flag or state before calling again, and separate tests show
 * what happens otherwise. Canary bytes behind several output buffers catch writes past the end.
 */
#include "framing.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include "test_bytes.h"

namespace {

using testbytes::Bytes;
using testbytes::Cat;

// ---------------------------------------------------------------- DataBuff

TEST(DataBuff, CreateClearDelete)
{
    // Size 0 is included because even an empty buffer must have non-null storage. Clear drops the
    // fill count but keeps the capacity.
    for (uint32_t size : {0u, 1u, 4096u}) {
        DataBuff *buff = DataBuff_Create(size);
        ASSERT_NE(nullptr, buff);
        ASSERT_NE(nullptr, buff->pucBuf);
        EXPECT_EQ(0u, buff->ulLen);
        EXPECT_EQ(size, buff->ulSize);
        std::fill_n(buff->pucBuf, size, 0xA5);  // the whole capacity is usable
        buff->ulLen = size;
        EXPECT_EQ(0, DataBuff_Clear(buff));
        EXPECT_EQ(0u, buff->ulLen);
        EXPECT_EQ(size, buff->ulSize);
        EXPECT_EQ(0, DataBuff_Delete(buff));
    }
}

TEST(DataBuff, NullRecordOrStorage)
{
    EXPECT_EQ(-1, DataBuff_Clear(nullptr));
    EXPECT_EQ(-1, DataBuff_Delete(nullptr));
    // The record exists but has no storage. Clear must refuse it and leave the count of 5 alone.
    DataBuff empty{nullptr, 5, 10};
    EXPECT_EQ(-1, DataBuff_Clear(&empty));
    EXPECT_EQ(5u, empty.ulLen);
    EXPECT_EQ(-1, DataBuff_Delete(&empty));  // a stack record: freeing it would crash
}

// ---------------------------------------------------------------- codecs

struct CodecCase {
    std::string name;
    Bytes in;
    uint32_t outSize;
    int rc;
    Bytes out;  // *pulOutLen bytes on success
};

// The returned record only points at in, out and outLen, so all three must outlive it. The default
// special bytes are the ones the tables use.
HexCodeParam Param(const Bytes &in, Bytes &out, uint32_t &outLen, uint8_t head = 0x7E, uint8_t tail = 0x7F,
                   uint8_t esc = 0x7D)
{
    static const uint8_t kNothing = 0;  // an empty input still has an address
    return {out.data(), &outLen, static_cast<uint32_t>(out.size()), in.empty() ? &kNothing : in.data(),
            static_cast<uint32_t>(in.size()), head, tail, esc};
}

// Runs each case against storage eight bytes longer than the capacity the codec is told about. The
// vector out only supplies that capacity; pucOut is then pointed at storage. With a capacity of 0
// the codec therefore still gets a real address, and the case tests the size check instead of the
// null check.
void RunCodecTable(int (*codec)(const HexCodeParam *), const std::vector<CodecCase> &cases)
{
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        Bytes storage(c.outSize + 8, 0xEE);  // canary bytes behind the output
        Bytes out(storage.begin(), storage.begin() + c.outSize);
        // A marker value: a failed call must leave the reported length as it was.
        uint32_t outLen = 12345;
        HexCodeParam p = Param(c.in, out, outLen);
        p.pucOut = storage.data();
        EXPECT_EQ(c.rc, codec(&p));
        if (c.rc == 0) {
            ASSERT_EQ(c.out.size(), outLen);
            EXPECT_EQ(c.out, Bytes(storage.begin(), storage.begin() + outLen));
        } else {
            EXPECT_EQ(12345u, outLen);
        }
        // Checked after failures too. A failed call may have written inside its capacity, but
        // never behind it.
        EXPECT_EQ(Bytes(8, 0xEE), Bytes(storage.begin() + c.outSize, storage.end()));
    }
}

TEST(CodeHex, Table)
{
    // A special byte is sent as the escape byte followed by its complement: 0x7E becomes 7D 81,
    // 0x7F becomes 7D 80 and 0x7D becomes 7D 82. Three input bytes with one special need 1 + 3 + 1
    // + 1 = 6 bytes, so 6 fits exactly and 5 leaves no room for the tail.
    RunCodecTable(Code_Hex, {
        {"specials escaped", {0x01, 0x7E, 0x02}, 16, 0, {0x7E, 0x01, 0x7D, 0x81, 0x02, 0x7F}},
        {"all three specials", {0x7F, 0x7D, 0x7E}, 8, 0, {0x7E, 0x7D, 0x80, 0x7D, 0x82, 0x7D, 0x81, 0x7F}},
        {"exact fit", {0x01, 0x7E, 0x02}, 6, 0, {0x7E, 0x01, 0x7D, 0x81, 0x02, 0x7F}},
        {"no room for the tail", {0x01, 0x7E, 0x02}, 5, -1, {}},
        {"one byte short for an escape pair", {0x01, 0x7E}, 3, -1, {}},
        {"empty input", {}, 2, 0, {0x7E, 0x7F}},
        {"output of one byte", {}, 1, -1, {}},
        {"no output", {}, 0, -1, {}},
    });
}

TEST(DecodeHex, Table)
{
    // Head and tail are checked by position, as the first and last byte; the same values in
    // between are copied as data. An escape right before the tail fails because the tail can't
    // serve as its second byte. Capacity counts decoded bytes only, so a bare head and tail
    // succeed with 0.
    RunCodecTable(Decode_Hex, {
        {"escaped head", {0x7E, 0x01, 0x7D, 0x81, 0x02, 0x7F}, 16, 0, {0x01, 0x7E, 0x02}},
        {"exact fit", {0x7E, 0x01, 0x7D, 0x81, 0x02, 0x7F}, 3, 0, {0x01, 0x7E, 0x02}},
        {"output full", {0x7E, 0x01, 0x7D, 0x81, 0x02, 0x7F}, 2, -1, {}},
        {"head and tail only", {0x7E, 0x7F}, 0, 0, {}},
        {"escape just before the tail", {0x7E, 0x01, 0x7D, 0x7F}, 16, -1, {}},
        {"escape as the only inner byte", {0x7E, 0x7D, 0x7F}, 16, -1, {}},
        {"escaped escape", {0x7E, 0x7D, 0x82, 0x7F}, 16, 0, {0x7D}},
        {"unescaped head and tail inside are copied", {0x7E, 0x7F, 0x7E, 0x7F}, 16, 0, {0x7F, 0x7E}},
        {"missing head", {0x00, 0x01, 0x7F}, 16, -1, {}},
        {"missing tail", {0x7E, 0x01, 0x00}, 16, -1, {}},
        {"one byte", {0x7E}, 16, -1, {}},
        {"no bytes", {}, 16, -1, {}},
    });
}

TEST(HexCodec, NullPointers)
{
    const Bytes in = {0x7E, 0x01, 0x7F};
    Bytes out(16);
    uint32_t outLen = 7;
    for (auto codec : {Code_Hex, Decode_Hex}) {
        EXPECT_EQ(-1, codec(nullptr));
        for (int field = 0; field < 3; ++field) {
            // Built anew for each field, so exactly one pointer is null per call.
            HexCodeParam p = Param(in, out, outLen);
            switch (field) {
            case 0: p.pucOut = nullptr; break;
            case 1: p.pulOutLen = nullptr; break;
            default: p.pucIn = nullptr; break;
            }
            EXPECT_EQ(-1, codec(&p)) << "field " << field;
        }
    }
    EXPECT_EQ(7u, outLen);
}

// Decode(Encode(x)) == x for any bytes and any three distinct special bytes;
// the encoded form holds no unescaped special byte between head and tail and
// is exactly 2 + n + (number of special bytes) long.
TEST(HexCodec, RoundTripProperty)
{
    std::mt19937 rng(7);
    auto rnd = [&rng](uint32_t n) { return static_cast<uint32_t>(rng() % n); };
    for (int round = 0; round < 2000; ++round) {
        uint8_t sp[3];
        sp[0] = static_cast<uint8_t>(rnd(256));
        do {
            sp[1] = static_cast<uint8_t>(rnd(256));
        } while (sp[1] == sp[0]);
        do {
            sp[2] = static_cast<uint8_t>(rnd(256));
        } while (sp[2] == sp[0] || sp[2] == sp[1]);
        const auto isSpecial = [&sp](uint8_t b) { return b == sp[0] || b == sp[1] || b == sp[2]; };

        // Three rounds in four use fewer than 16 bytes, which makes empty and tiny inputs
        // frequent; the rest go up to 1999.
        Bytes x(rnd(4) == 0 ? rnd(2000) : rnd(16));
        for (auto &b : x) {
            // About a third of the bytes are forced to be special, since random ones would seldom
            // need escaping.
            b = static_cast<uint8_t>(rnd(3) == 0 ? sp[rnd(3)] : rnd(256));
        }
        const auto specials = static_cast<uint32_t>(std::count_if(x.begin(), x.end(), isSpecial));
        const uint32_t need = 2 + static_cast<uint32_t>(x.size()) + specials;

        // Exactly the computed size, so a successful call also proves that the encoder needs no
        // spare room.
        Bytes enc(need);
        uint32_t encLen = 0;
        const HexCodeParam pe = Param(x, enc, encLen, sp[0], sp[1], sp[2]);
        ASSERT_EQ(0, Code_Hex(&pe)) << "round " << round;
        ASSERT_EQ(need, encLen);
        EXPECT_EQ(sp[0], enc.front());
        EXPECT_EQ(sp[1], enc.back());
        for (uint32_t i = 1; i + 1 < encLen; ++i) {
            if (enc[i] == sp[2]) {
                ASSERT_LT(i + 1, encLen - 1) << "escape without its byte";
                // The increment steps over the escaped byte, which may itself equal a special
                // value: with head 0x00 and tail 0xFF, an inner 0x00 is sent as the escape and
                // 0xFF. The cast is needed because ~ works on int.
                ASSERT_TRUE(isSpecial(static_cast<uint8_t>(~enc[++i])));
            } else {
                ASSERT_FALSE(isSpecial(enc[i])) << "unescaped special at " << i;
            }
        }
        // One byte less must fail and leave the length alone. need is at least 2, so this buffer
        // is never empty.
        Bytes small(need - 1);
        uint32_t smallLen = 99;
        const HexCodeParam ps = Param(x, small, smallLen, sp[0], sp[1], sp[2]);
        EXPECT_EQ(-1, Code_Hex(&ps));
        EXPECT_EQ(99u, smallLen);

        Bytes dec(std::max<size_t>(x.size(), 1));  // never a null buffer
        uint32_t decLen = 0;
        HexCodeParam pd = Param(enc, dec, decLen, sp[0], sp[1], sp[2]);
        // The vector may hold one spare byte; the decoder is told the exact size, which is 0 for
        // an empty x.
        pd.ulOutSize = static_cast<uint32_t>(x.size());
        ASSERT_EQ(0, Decode_Hex(&pd)) << "round " << round;
        ASSERT_EQ(x, Bytes(dec.begin(), dec.begin() + decLen));
    }
}

// ---------------------------------------------------------------- captures

struct Result {
    // What one call did: its return code, a copy of the frame (empty on -1) and the input position
    // afterwards.
    int rc;
    Bytes frame;
    uint32_t pos;
    bool operator==(const Result &) const = default;
};

void PrintTo(const Result &r, std::ostream *os)
{
    *os << "{rc " << r.rc << ", pos " << r.pos << ", " << r.frame.size() << " bytes:";
    // The cast makes the byte print as a number rather than a character, and std::dec restores the
    // base for later output.
    for (uint8_t b : r.frame) {
        *os << ' ' << std::hex << static_cast<int>(b) << std::dec;
    }
    *os << '}';
}

Result Got(const Bytes &frame, uint32_t pos)
{
    return {0, frame, pos};
}

Result End(uint32_t pos)
{
    return {-1, {}, pos};
}

// A caller that resets the fill and the flag/state after each frame, as the
// calling order asks, and calls until -1 for each piece.
template <typename Cap, int (*Fn)(Cap *)>
class Stream {
public:
    // The output vector gets at least one byte so that pucOut is never null, while ulOutSize keeps
    // the requested size. A size of 0 thus tests a full buffer, not a missing one.
    Stream(Cap cap, uint32_t outSize) : m_cap(cap), m_out(std::max<uint32_t>(outSize, 1))
    {
        m_cap.pucOut = m_out.data();
        m_cap.ulOutSize = outSize;
        m_cap.pulOutLen = &m_outLen;
        m_cap.pulInPos = &m_inPos;
        BindFlagOrState();
    }
    Stream(const Stream &) = delete;  // the record points into the stream
    Stream &operator=(const Stream &) = delete;

    // Copies the piece into the stream, because the record keeps pointing at it after this call.
    // Only the input position restarts at 0; the fill count and the flag or state carry over,
    // which lets a frame span pieces. The results end with the -1 entry, except when frames are
    // left unreset.
    std::vector<Result> Feed(const Bytes &piece, bool resetAfterFrame = true)
    {
        m_piece = piece;
        m_cap.pucIn = m_piece.data();
        m_cap.ulInLen = static_cast<uint32_t>(m_piece.size());
        m_inPos = 0;
        std::vector<Result> results;
        // Bounds the loop, so a capture that keeps returning 0 without moving on can't hang the
        // test.
        for (int guard = 0; guard < 1000; ++guard) {
            const int rc = Fn(&m_cap);
            EXPECT_LE(m_inPos, m_cap.ulInLen);
            EXPECT_LE(m_outLen, m_cap.ulOutSize);
            if (rc != 0) {
                results.push_back(End(m_inPos));
                break;
            }
            results.push_back(Got(Bytes(m_out.begin(), m_out.begin() + m_outLen), m_inPos));
            if (resetAfterFrame) {
                // Must come after the frame is copied out, since it zeroes the count that says how
                // long the frame is.
                ResetAfterFrame();
            } else if (guard == 2) {
                // Without a reset the same frame can come back endlessly, so three results are
                // enough.
                break;
            }
        }
        return results;
    }

    // Neither function has a general definition: a further capture type needs its own
    // specialization of both.
    void BindFlagOrState();
    void ResetAfterFrame();

    Cap m_cap;
    Bytes m_out;
    uint32_t m_outLen = 0;
    uint32_t m_inPos = 0;
    // Used by HeadTail only; m_state and m_lenField serve HeadLen only.
    uint8_t m_capturing = 0;
    uint32_t m_state = 0;
    uint32_t m_lenField = 0;
    Bytes m_piece;
};

using HeadTail = Stream<HeadTailCapture, Frame_Capture>;
using HeadLen = Stream<HeadLenCapture, Frame_CapByHeadAndLen>;

template <>
void HeadTail::BindFlagOrState()
{
    m_cap.pucCapturing = &m_capturing;
}

template <>
void HeadLen::BindFlagOrState()
{
    m_cap.pulState = &m_state;
    m_cap.pulLenField = &m_lenField;
}

// Both are needed: with the flag still set, the next bytes would be appended to the finished
// frame.
template <>
void HeadTail::ResetAfterFrame()
{
    m_outLen = 0;
    m_capturing = 0;
}

// Back to state 0, the hunt for the head. Left as it was, the state would make the next call
// report the same frame again.
template <>
void HeadLen::ResetAfterFrame()
{
    m_outLen = 0;
    m_state = 0;
}

HeadTailCapture HeadAndTail(uint8_t head = 0x02, uint8_t tail = 0x03)
{
    HeadTailCapture cap{};
    cap.ucHead = head;
    cap.ucTail = tail;
    return cap;
}

// The copy has no bound of its own, so the head must fit aucHead. The pointers stay null until
// Stream fills them in.
HeadLenCapture HeadBytes(const Bytes &head)
{
    HeadLenCapture cap{};
    std::copy(head.begin(), head.end(), cap.aucHead);
    cap.ucHeadLen = static_cast<uint8_t>(head.size());
    return cap;
}

struct CaptureCase {
    std::string name;
    uint32_t outSize;
    std::vector<Bytes> pieces;
    // One list per piece, in call order, each closing with the End entry for that piece.
    std::vector<std::vector<Result>> expected;
};

TEST(FrameCapture, Table)
{
    // Positions count from the start of the current piece. In the first case the second 02 throws
    // away 02 41, so the frame is 02 42 03 and the position is 6. In the too-long case 02 41 42 43
    // fill all four places without a tail; the frame is dropped, the 03 after it is noise, and the
    // next 02 starts the frame that ends at 9.
    const std::vector<CaptureCase> cases = {
        {"second head restarts the frame", 64, {{0x00, 0x02, 0x41, 0x02, 0x42, 0x03}},
         {{Got({0x02, 0x42, 0x03}, 6), End(6)}}},
        {"two frames, noise between", 64, {{0x02, 0x03, 0x09, 0x02, 0x05, 0x05, 0x03, 0x09}},
         {{Got({0x02, 0x03}, 2), Got({0x02, 0x05, 0x05, 0x03}, 7), End(8)}}},
        {"frame across pieces", 64, {{0x09, 0x02, 0x41}, {0x42}, {0x43, 0x03, 0x07}},
         {{End(3)}, {End(1)}, {Got({0x02, 0x41, 0x42, 0x43, 0x03}, 2), End(3)}}},
        {"tail before any head is noise", 64, {{0x03, 0x41, 0x02, 0x03}}, {{Got({0x02, 0x03}, 4), End(4)}}},
        {"frame exactly fills the buffer", 4, {{0x02, 0x41, 0x42, 0x03}},
         {{Got({0x02, 0x41, 0x42, 0x03}, 4), End(4)}}},
        {"too long: abandoned, waits for the next head", 4,
         {{0x02, 0x41, 0x42, 0x43, 0x44, 0x03, 0x02, 0x45, 0x03}}, {{Got({0x02, 0x45, 0x03}, 9), End(9)}}},
        {"no buffer", 0, {{0x02, 0x03}}, {{End(2)}}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // New for each case but shared by its pieces, so a partial frame carries over.
        HeadTail s(HeadAndTail(), c.outSize);
        for (size_t i = 0; i < c.pieces.size(); ++i) {
            EXPECT_EQ(c.expected[i], s.Feed(c.pieces[i])) << "piece " << i;
        }
    }
}

TEST(FrameCapture, WithoutResetTheNextBytesAreAppended)
{
    HeadTail s(HeadAndTail(), 8);
    const Bytes in = {0x02, 0x41, 0x03, 0x42, 0x03};
    s.m_cap.pucIn = in.data();
    s.m_cap.ulInLen = 5;
    ASSERT_EQ(0, Frame_Capture(&s.m_cap));
    EXPECT_EQ((Bytes{0x02, 0x41, 0x03}), Bytes(s.m_out.begin(), s.m_out.begin() + s.m_outLen));
    EXPECT_EQ(3u, s.m_inPos);
    // Called again with the flag still set: 42 03 go behind the old frame.
    ASSERT_EQ(0, Frame_Capture(&s.m_cap));
    EXPECT_EQ((Bytes{0x02, 0x41, 0x03, 0x42, 0x03}), Bytes(s.m_out.begin(), s.m_out.begin() + s.m_outLen));
    EXPECT_EQ(5u, s.m_inPos);
    // ... until the buffer fills: then the frame is abandoned.
    EXPECT_EQ((std::vector<Result>{End(4)}), s.Feed({0x44, 0x45, 0x46, 0x47}, false));
    EXPECT_EQ(0, s.m_capturing);
    EXPECT_EQ(0u, s.m_outLen);
}

TEST(FrameCapture, HeldCountPastTheBufferIsTakenAsFull)
{
    Bytes storage(8 + 8, 0xEE);
    uint32_t outLen = 100;  // a record changed between calls
    uint32_t inPos = 0;
    uint8_t capturing = 1;
    const Bytes in = {0x41, 0x42, 0x02, 0x43, 0x03};
    // The flag says a frame is open, yet the count of 100 exceeds the 8 bytes available. The old
    // frame must be dropped without a write, and the 02 in the input starts a new one.
    HeadTailCapture cap{storage.data(), &outLen, 8, &capturing, in.data(), 5, &inPos, 0x02, 0x03};
    EXPECT_EQ(0, Frame_Capture(&cap));
    EXPECT_EQ((Bytes{0x02, 0x43, 0x03}), Bytes(storage.begin(), storage.begin() + 3));
    EXPECT_EQ(Bytes(8, 0xEE), Bytes(storage.begin() + 8, storage.end()));
}

TEST(FrameCapture, NullPointersTouchNothing)
{
    Bytes out(8, 0xEE);
    uint32_t outLen = 1;
    uint32_t inPos = 0;
    uint8_t capturing = 0;
    // A complete frame, so a call that went ahead in spite of the null pointer would change the
    // values checked below.
    const Bytes in = {0x02, 0x03};
    const HeadTailCapture full{out.data(), &outLen, 8, &capturing, in.data(), 2, &inPos, 0x02, 0x03};
    EXPECT_EQ(-1, Frame_Capture(nullptr));
    for (int field = 0; field < 5; ++field) {
        HeadTailCapture cap = full;
        switch (field) {
        case 0: cap.pucOut = nullptr; break;
        case 1: cap.pulOutLen = nullptr; break;
        case 2: cap.pucCapturing = nullptr; break;
        case 3: cap.pucIn = nullptr; break;
        default: cap.pulInPos = nullptr; break;
        }
        EXPECT_EQ(-1, Frame_Capture(&cap)) << "field " << field;
    }
    EXPECT_EQ(1u, outLen);
    EXPECT_EQ(0u, inPos);
    EXPECT_EQ(0, capturing);
    EXPECT_EQ(Bytes(8, 0xEE), out);
}

const Bytes kAA55 = {0xAA, 0x55};
// The length field is little-endian and counts itself plus what follows: 06 00 means 2 + 4 bytes,
// or 8 with the head.
const Bytes kFrame8 = {0xAA, 0x55, 0x06, 0x00, 0x01, 0x02, 0x03, 0x04};

TEST(FrameCapByHeadAndLen, Table)
{
    struct Case {
        std::string name;
        Bytes head;
        uint32_t outSize;
        std::vector<Bytes> pieces;
        std::vector<std::vector<Result>> expected;
    };
    const Bytes len2 = {0xAA, 0x55, 0x02, 0x00};
    // A byte that breaks a partial head match isn't tried as a new start: in AA AA 55 the second
    // AA is used up, so 55 finds no match. A length below 2 can't cover its own field, so the
    // frame is dropped along with one more byte. Length 8 makes a frame of 10, too long for a
    // buffer of 8; skipping to byte 10 also passes over the AA 55 inside it. The skip doesn't
    // reach into the next piece: of 14 declared bytes only 10 have gone by when the hunt resumes.
    const std::vector<Case> cases = {
        {"whole frame", kAA55, 64, {kFrame8}, {{Got(kFrame8, 8), End(8)}}},
        {"noise, frame, noise", kAA55, 64, {Cat({{0x00, 0x55, 0x01}, kFrame8, {0x07}})},
         {{Got(kFrame8, 11), End(12)}}},
        {"false start AA AA 55 loses the frame", kAA55, 64, {Cat({{0xAA}, kFrame8})}, {{End(9)}}},
        {"length 2: reported only with a byte behind it, not consumed", kAA55, 64, {len2, {0x09}},
         {{End(4)}, {Got(len2, 0), End(1)}}},
        {"length field split over pieces", kAA55, 64,
         {{0xAA, 0x55, 0x06}, {0x00, 0x01, 0x02, 0x03, 0x04}}, {{End(3)}, {Got(kFrame8, 5), End(5)}}},
        {"length 1: dropped, the next byte passed over", kAA55, 64,
         {Cat({{0xAA, 0x55, 0x01, 0x00, 0xAA}, kFrame8})}, {{Got(kFrame8, 13), End(13)}}},
        {"length 0 eats the next head byte", kAA55, 64, {Cat({{0xAA, 0x55, 0x00, 0x00}, kFrame8})},
         {{End(12)}}},
        {"too long: skipped to its declared end", kAA55, 8,
         {Cat({{0xAA, 0x55, 0x08, 0x00, 0xAA, 0x55, 0x02, 0x00, 0x09, 0x09}, kFrame8})},
         {{Got(kFrame8, 18), End(18)}}},
        {"too long: skipped to the end of the piece, the rest hunted", kAA55, 8,
         {{0xAA, 0x55, 0x0C, 0x00}, {0x01, 0x02, 0x03, 0x04, 0x05, 0x06}, Cat({kFrame8, {0x09}})},
         {{End(4)}, {End(6)}, {Got(kFrame8, 8), End(9)}}},
        {"frame exactly fills the buffer", kAA55, 8, {kFrame8}, {{Got(kFrame8, 8), End(8)}}},
        {"buffer too small for the length field", kAA55, 3, {Cat({kFrame8, kFrame8})}, {{End(16)}}},
        {"head of 3", {0x01, 0x02, 0x03}, 64, {{0x09, 0x01, 0x02, 0x03, 0x03, 0x00, 0x0A, 0x01, 0x01, 0x02, 0x03, 0x03, 0x00, 0x0B}},
         {{Got({0x01, 0x02, 0x03, 0x03, 0x00, 0x0A}, 7), End(14)}}},
        {"false start with a head of 3", {0x01, 0x02, 0x03}, 64, {{0x01, 0x02, 0x01, 0x02, 0x03, 0x02, 0x00}},
         {{End(7)}}},
        {"head of 4", {0xDE, 0xAD, 0xBE, 0xEF}, 64, {{0xDE, 0xAD, 0xBE, 0xEF, 0x03, 0x00, 0x42}},
         {{Got({0xDE, 0xAD, 0xBE, 0xEF, 0x03, 0x00, 0x42}, 7), End(7)}}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        HeadLen s(HeadBytes(c.head), c.outSize);
        for (size_t i = 0; i < c.pieces.size(); ++i) {
            EXPECT_EQ(c.expected[i], s.Feed(c.pieces[i])) << "piece " << i;
        }
    }
}

TEST(FrameCapByHeadAndLen, AnySplitGivesTheSameFrame)
{
    // The cuts fall inside the head, inside the length field and in the data, so each stage must
    // resume from the record alone.
    for (size_t cut = 1; cut < kFrame8.size(); ++cut) {
        SCOPED_TRACE(cut);
        HeadLen s(HeadBytes(kAA55), 64);
        EXPECT_EQ((std::vector<Result>{End(static_cast<uint32_t>(cut))}),
                  s.Feed(Bytes(kFrame8.begin(), kFrame8.begin() + static_cast<long>(cut))));
        const uint32_t rest = static_cast<uint32_t>(kFrame8.size() - cut);
        EXPECT_EQ((std::vector<Result>{Got(kFrame8, rest), End(rest)}),
                  s.Feed(Bytes(kFrame8.begin() + static_cast<long>(cut), kFrame8.end())));
    }
}

TEST(FrameCapByHeadAndLen, WithoutResetTheSameFrameComesBack)
{
    HeadLen s(HeadBytes(kAA55), 64);
    // Two bytes stay unread behind the frame, so each call has input left and reports the held
    // frame again at position 8.
    const auto got = s.Feed(Cat({kFrame8, {0x09, 0x09}}), false);
    EXPECT_EQ((std::vector<Result>{Got(kFrame8, 8), Got(kFrame8, 8), Got(kFrame8, 8)}), got);
    s.m_inPos = 10;  // input used up: -1, the frame still held
    EXPECT_EQ(-1, Frame_CapByHeadAndLen(&s.m_cap));
    EXPECT_EQ(8u, s.m_outLen);
}

TEST(FrameCapByHeadAndLen, InvalidArgumentsTouchNothing)
{
    Bytes out(16, 0xEE);
    uint32_t outLen = 1;
    uint32_t inPos = 0;
    uint32_t state = 0;
    uint32_t lenField = 77;
    // A valid record with a whole frame as input; each round spoils one field. The last two set
    // head lengths of 1 and 5, just outside the accepted 2 to 4.
    HeadLenCapture full{out.data(), &outLen, 16, &state, &lenField, kFrame8.data(), 8, &inPos, {0xAA, 0x55}, 2};
    EXPECT_EQ(-1, Frame_CapByHeadAndLen(nullptr));
    for (int field = 0; field < 8; ++field) {
        HeadLenCapture cap = full;
        switch (field) {
        case 0: cap.pucOut = nullptr; break;
        case 1: cap.pulOutLen = nullptr; break;
        case 2: cap.pulState = nullptr; break;
        case 3: cap.pulLenField = nullptr; break;
        case 4: cap.pucIn = nullptr; break;
        case 5: cap.pulInPos = nullptr; break;
        case 6: cap.ucHeadLen = 1; break;
        default: cap.ucHeadLen = 5; break;
        }
        EXPECT_EQ(-1, Frame_CapByHeadAndLen(&cap)) << "field " << field;
    }
    EXPECT_EQ(1u, outLen);
    EXPECT_EQ(0u, inPos);
    EXPECT_EQ(0u, state);
    EXPECT_EQ(77u, lenField);
    EXPECT_EQ(Bytes(16, 0xEE), out);
}

// A held count past the buffer (a record changed between calls) leaves no
// room: nothing is written behind the buffer.
TEST(FrameCapByHeadAndLen, HeldCountPastTheBufferIsTakenAsFull)
{
    Bytes storage(8 + 8, 0xEE);
    uint32_t outLen = 100;
    uint32_t inPos = 0;
    // The record claims that the length field has been read, with 100 bytes held in a buffer of 8
    // and a declared length of 200.
    uint32_t state = HEADLEN_STATE_LEN_DONE;
    uint32_t lenField = 200;
    const Bytes noise(20, 0x01);
    HeadLenCapture cap{storage.data(), &outLen, 8, &state, &lenField, noise.data(), 20, &inPos, {0xAA, 0x55}, 2};
    EXPECT_EQ(-1, Frame_CapByHeadAndLen(&cap));  // dropped: skipped to the end of the input
    EXPECT_EQ(20u, inPos);
    EXPECT_EQ(0u, state);
    EXPECT_EQ(0u, outLen);
    // The same record is used again without a manual reset: the drop itself must have put it back
    // to hunting.
    cap.pucIn = kFrame8.data();
    cap.ulInLen = 8;
    inPos = 0;
    EXPECT_EQ(0, Frame_CapByHeadAndLen(&cap));
    EXPECT_EQ(kFrame8, Bytes(storage.begin(), storage.begin() + 8));
    EXPECT_EQ(Bytes(8, 0xEE), Bytes(storage.begin() + 8, storage.end()));
}

// Only a record broken by its owner can hold another state: input bytes
// never lead there (the fuzz target checks that). Every build (debug,
// release, the unit's) treats it as damaged data: the partial frame is
// dropped, the hunt goes on from the next byte, and the result is the
// documented one (0 with a frame, -1 once the input is used up). Nothing
// stops the program.
TEST(FrameCapByHeadAndLen, CorruptedStateDropsThePartialFrameAndHuntsOn)
{
    for (uint32_t bad : {2u, 3u, 5u, 31u, 35u, 99u, 0xFFFFFFFFu}) {
        SCOPED_TRACE(bad);
        HeadLen s(HeadBytes(kAA55), 64);
        // Called before each check, because a call to the capture repairs the record.
        const auto corrupt = [&s, bad] {
            s.m_state = bad;
            s.m_outLen = 3;
            s.m_lenField = 0x1234;
        };
        corrupt();
        // The frame lands at the start of the buffer: the 3 held bytes are gone.
        EXPECT_EQ((std::vector<Result>{Got(kFrame8, 10), End(10)}), s.Feed(Cat({{0x01, 0x02}, kFrame8})));
        corrupt();
        EXPECT_EQ((std::vector<Result>{End(3)}), s.Feed({0x01, 0x02, 0x03}));
        EXPECT_EQ(0u, s.m_state);
        EXPECT_EQ(0u, s.m_outLen);
        // With no input at all the record is repaired all the same.
        corrupt();
        // A real address with length 0, so the call gets past the null check and reaches the state
        // check.
        const uint8_t none[1] = {0};
        s.m_cap.pucIn = none;
        s.m_cap.ulInLen = 0;
        s.m_inPos = 0;
        EXPECT_EQ(-1, Frame_CapByHeadAndLen(&s.m_cap));
        EXPECT_EQ(0u, s.m_state);
        EXPECT_EQ(0u, s.m_outLen);
        EXPECT_EQ((std::vector<Result>{Got(kFrame8, 8), End(8)}), s.Feed(kFrame8));
    }
}

}  // namespace
