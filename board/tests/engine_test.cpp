#include <gtest/gtest.h>

#include <cstring>
#include <deque>
#include <vector>

#include "board.h"
#include "board_internal.h"
#include "libcommon.h"

#include "test_bytes.h"
#include "test_frames.h"

namespace {

using testbytes::Bytes;
using testbytes::Cat;

Bytes Frame(uint8_t sender, uint8_t receiver, uint16_t seq, uint8_t type, uint8_t ack, uint8_t set, uint8_t id,
            const Bytes &payload)
{
    // The header fields go in as sender, receiver, type, set, id, ack, seq, which is not the order
    // of this function's parameters; swapping two of the uint8_t values would still compile.
    const Bytes frame = testframes::BuildFrame({sender, receiver, type, set, id, ack, seq}, payload);
    EXPECT_EQ(payload.size() + PRO_MIN_FRAME_LEN, frame.size());
    return frame;
}

// A request from 0x21 to 13 with type 2, set 0 and ack 0. The matching reply is therefore
// Frame(13, 0x21, seq, 2, 1, 0, id, ...): addresses swapped, ack 1, the rest unchanged.
Bytes Request(uint8_t id, const Bytes &payload, uint16_t seq = 0x1234)
{
    return Frame(0x21, 13, seq, 2, 0, 0x00, id, payload);
}

// The channel: pieces the receive function hands out, frames the send
// function took, and what the handler saw and does.
std::deque<Bytes> g_pieces;
int g_recvOverclaim = 0;  // bytes the receive function claims beyond its capacity
std::vector<Bytes> g_sent;
std::vector<Bytes> g_seenFrames;
std::vector<uint32_t> g_seenReplyCaps;
int g_result = 0;
uint32_t g_replyLen = 0;
int g_replyWritten = -1;  // bytes the handler really writes; -1: as many as it claims
bool g_setCallback = false;
std::vector<Bytes> g_callbackFrames;
std::vector<uint32_t> g_callbackArgs;
// Overwritten by each callback, so it holds the count of sent frames as the last callback saw it.
size_t g_sentAtCallback = 0;

int Recv(uint8_t *buf, int cap)
{
    if (g_pieces.empty()) {
        // Nothing queued ends the draining of a poll; the tests expect Pro_CheckRec to return its
        // frame count all the same.
        return -1;
    }
    Bytes piece = g_pieces.front();
    g_pieces.pop_front();
    if (piece.size() > static_cast<size_t>(cap)) {
        ADD_FAILURE() << "piece larger than the receive capacity";
        return -1;
    }
    std::memcpy(buf, piece.data(), piece.size());
    // The overclaim goes into the returned count only; the copy above never exceeds the piece,
    // which fits the buffer.
    return static_cast<int>(piece.size()) + g_recvOverclaim;
}

int Send(const uint8_t *buf, int len)
{
    g_sent.emplace_back(buf, buf + len);
    return len;
}

int Callback(ProCmdContext *ctx, uint32_t arg)
{
    // The frame length is ten bits: the low eight in byte 1, the top two in the low bits of byte
    // 2. A 300-byte payload makes a frame of 313 = 0x139, so byte 1 is 0x39 and the two bits are
    // 1.
    const uint32_t len = ctx->pucFrame[1] | ((ctx->pucFrame[2] & 3u) << 8);
    g_callbackFrames.emplace_back(ctx->pucFrame, ctx->pucFrame + len);
    g_callbackArgs.push_back(arg);
    g_sentAtCallback = g_sent.size();
    return 0;
}

// Stands in for the command handler: checks the context the engine prepared, keeps a copy of the
// request, and answers as the g_ settings tell it.
int Handler(ProCmdContext *ctx)
{
    const uint32_t len = ctx->pucFrame[1] | ((ctx->pucFrame[2] & 3u) << 8);
    g_seenFrames.emplace_back(ctx->pucFrame, ctx->pucFrame + len);
    // 13 bytes surround the payload: 11 before it, hence pucFrame + 11 below, and 2 after it.
    EXPECT_EQ(len - 13, ctx->ulDataLen);
    EXPECT_EQ(ctx->pucFrame + 11, ctx->pucData);
    EXPECT_EQ(0u, ctx->ulReplyLen);
    EXPECT_EQ(nullptr, ctx->pfnPostReply);
    g_seenReplyCaps.push_back(ctx->ulReplyBufSize);
    // Reply: the payload back, then a pattern up to g_replyLen (within the
    // capacity the engine gave).
    const uint32_t written = g_replyWritten < 0 ? g_replyLen : static_cast<uint32_t>(g_replyWritten);
    // The capacity bounds the loop as well, so a test may claim a length of 0xFFFFFFFF without the
    // handler writing past the buffer.
    for (uint32_t i = 0; i < ctx->ulReplyBufSize && i < written; ++i) {
        // With payload 14 1A and four bytes to write this gives 14 1A A2 A3: the pattern goes by
        // position in the reply, not by distance from the payload's end.
        ctx->pucReplyBuf[i] = i < ctx->ulDataLen ? ctx->pucData[i] : static_cast<uint8_t>(0xA0 + i);
    }
    // The claimed length is set apart from the bytes written, so that a test can make the two
    // disagree.
    ctx->ulReplyLen = g_replyLen;
    if (g_setCallback) {
        ctx->pfnPostReply = Callback;
        ctx->ulPostReplyArg = 1000;
    }
    return g_result;
}

class EngineTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        g_pieces.clear();
        g_recvOverclaim = 0;
        g_sent.clear();
        g_seenFrames.clear();
        g_seenReplyCaps.clear();
        g_result = 0;
        g_replyLen = 0;
        g_replyWritten = -1;
        g_setCallback = false;
        g_callbackFrames.clear();
        g_callbackArgs.clear();
        g_sentAtCallback = 0;
        // A fatal failure here keeps the test body from running on an unbound state.
        ASSERT_EQ(0, Pro_Init(&state_, 0, Recv, Send, 0, 1024, 1024, 0, Handler));
    }
    void TearDown() override { board_detail::Pro_Release(&state_); }
    ProState state_{};
};

TEST_F(EngineTest, ReplyAnswersTheRequest)
{
    g_pieces.push_back(Frame(0x21, 13, 0xBEEF, 3, 0, 0x08, 0x02, {0x14, 0x1A}));
    g_replyLen = 4;
    EXPECT_EQ(1, Pro_CheckRec(&state_));
    ASSERT_EQ(1u, g_sent.size());
    EXPECT_EQ(Frame(13, 0x21, 0xBEEF, 3, 1, 0x08, 0x02, {0x14, 0x1A, 0xA2, 0xA3}), g_sent[0]);
}

// A non-zero result, positive or negative, suppresses both reply and callback, yet the request
// still counts as one handled frame in the poll's return value.
TEST_F(EngineTest, OnlyResultZeroSendsAnything)
{
    struct Case {
        int result;
        size_t sent;
    };
    for (const Case c : {Case{0, 1}, Case{-1, 0}, Case{-3, 0}, Case{1, 0}, Case{-2, 0}}) {
        g_sent.clear();
        g_result = c.result;
        g_replyLen = 1;
        g_setCallback = true;
        g_callbackFrames.clear();
        g_pieces.push_back(Request(0x07, {0x01}));
        EXPECT_EQ(1, Pro_CheckRec(&state_)) << c.result;
        EXPECT_EQ(c.sent, g_sent.size()) << c.result;
        EXPECT_EQ(c.sent, g_callbackFrames.size()) << "callback after result " << c.result;
    }
}

TEST_F(EngineTest, EmptyReplyIsAThirteenByteFrame)
{
    g_pieces.push_back(Request(0x0C, {}));
    EXPECT_EQ(1, Pro_CheckRec(&state_));
    ASSERT_EQ(1u, g_sent.size());
    EXPECT_EQ(Frame(13, 0x21, 0x1234, 2, 1, 0x00, 0x0C, {}), g_sent[0]);
}

// Everything the receive function has is taken in one poll: several frames
// in one piece, a frame cut over pieces, noise and broken frames between.
TEST_F(EngineTest, DrainsEveryPieceAndHandlesFramesInOrder)
{
    const Bytes a = Request(0x01, {1}, 1);
    const Bytes b = Request(0x02, {2, 2}, 2);
    const Bytes c = Request(0x03, Bytes(300, 3), 3);
    Bytes broken = Request(0x04, {4}, 4);
    // Index 11 is the first payload byte, so the header with its length stays intact and the
    // damage shows only in the check over the whole frame.
    broken[11] ^= 0xFF;  // frame check fails
    const Bytes all = Cat({{0x00, 0x13}, a, b, broken, {0xAA}, c});
    // Pieces of 1, then 7, then the rest in chunks of 100.
    g_pieces.push_back(Bytes(all.begin(), all.begin() + 1));
    g_pieces.push_back(Bytes(all.begin() + 1, all.begin() + 8));
    // The stream is 359 bytes, so 351 remain here, making pieces of 100, 100, 100 and 51. Frame c
    // starts at offset 46 and is spread over all four.
    for (size_t pos = 8; pos < all.size(); pos += 100) {
        g_pieces.push_back(Bytes(all.begin() + static_cast<long>(pos),
                                 all.begin() + static_cast<long>(std::min(all.size(), pos + 100))));
    }
    g_replyLen = 1;
    EXPECT_EQ(3, Pro_CheckRec(&state_));
    EXPECT_TRUE(g_pieces.empty());
    ASSERT_EQ(3u, g_seenFrames.size());
    EXPECT_EQ(a, g_seenFrames[0]);
    EXPECT_EQ(b, g_seenFrames[1]);
    EXPECT_EQ(c, g_seenFrames[2]);
    ASSERT_EQ(3u, g_sent.size());
    for (uint16_t i = 0; i < 3; ++i) {
        // The sequence number sits in bytes 6 and 7, low byte first; 1, 2, 3 shows that replies
        // leave in request order.
        EXPECT_EQ(i + 1, g_sent[i][6] | (g_sent[i][7] << 8)) << "sequence of reply " << i;
    }
}

TEST_F(EngineTest, FrameCutAcrossPollsIsCompletedByTheNextPoll)
{
    const Bytes a = Request(0x01, {9, 8, 7});
    g_pieces.push_back(Bytes(a.begin(), a.begin() + 5));
    // Five of the 16 bytes complete no frame, so the poll reports 0 and the engine has to keep
    // them in its state until the next one.
    EXPECT_EQ(0, Pro_CheckRec(&state_));
    g_pieces.push_back(Bytes(a.begin() + 5, a.end()));
    EXPECT_EQ(1, Pro_CheckRec(&state_));
    ASSERT_EQ(1u, g_seenFrames.size());
    EXPECT_EQ(a, g_seenFrames[0]);
}

// A port reopened after a hang-up: what came of a frame on the old port is
// dropped, so its rest (or a new frame) is not taken as its continuation.
TEST_F(EngineTest, DroppedPartialFrameIsNotCompletedLater)
{
    const Bytes a = Request(0x01, {9, 8, 7}), b = Request(0x0C, {}, 0x0002);
    g_pieces.push_back(Bytes(a.begin(), a.begin() + 5));
    EXPECT_EQ(0, Pro_CheckRec(&state_));
    EXPECT_EQ(0, Pro_DropPartial(&state_));
    g_pieces.push_back(Bytes(a.begin() + 5, a.end()));
    g_pieces.push_back(b);
    EXPECT_EQ(1, Pro_CheckRec(&state_));
    ASSERT_EQ(1u, g_seenFrames.size());
    EXPECT_EQ(b, g_seenFrames[0]);
    ProState unbound{};
    EXPECT_EQ(-1, Pro_DropPartial(&unbound));
}

TEST_F(EngineTest, AcceptsAnyReceiverButNoReplies)
{
    struct Case {
        uint8_t receiver;
        uint8_t ack;
        size_t handled;
    };
    for (const Case c : {Case{13, 0, 1}, Case{14, 0, 1}, Case{0, 0, 1}, Case{255, 0, 1}, Case{13, 1, 0}}) {
        g_seenFrames.clear();
        g_sent.clear();
        g_pieces.push_back(Frame(0x21, c.receiver, 7, 0, c.ack, 0, 1, {}));
        // The count is 1 for the ack frame too: it is received as a valid frame but neither
        // reaches the handler nor gets an answer.
        EXPECT_EQ(1, Pro_CheckRec(&state_));
        EXPECT_EQ(c.handled, g_seenFrames.size()) << int{c.receiver} << " ack " << int{c.ack};
        EXPECT_EQ(c.handled, g_sent.size());
    }
}

// The reply never outgrows one frame of the send buffer, whatever length the
// handler claims.
TEST_F(EngineTest, ReplyIsCutToTheReplyBuffer)
{
    struct Case {
        uint32_t sendSize;
        uint32_t replyLen;
        uint32_t cap;
        size_t frameLen;
    };
    // The capacity is the send size less 13, at most 1010, since 1010 + 13 = 1023 is the most a
    // ten-bit length can hold. The frame is the smaller of claim and capacity plus 13: a send size
    // of 100 gives 87 and a frame of 100, and 13 leaves no room for payload at all.
    for (const Case c : {Case{1024, 1010, 1010, 1023}, Case{1024, 5000, 1010, 1023}, Case{1024, 1009, 1010, 1022},
                         Case{4096, 4000, 1010, 1023}, Case{100, 87, 87, 100}, Case{100, 0xFFFFFFFF, 87, 100},
                         Case{13, 10, 0, 13}}) {
        board_detail::Pro_Release(&state_);
        ASSERT_EQ(0, Pro_Init(&state_, 0, Recv, Send, 0, 1024, c.sendSize, 0, Handler));
        g_sent.clear();
        g_seenReplyCaps.clear();
        g_replyLen = c.replyLen;
        g_pieces.push_back(Request(0x01, {}));
        EXPECT_EQ(1, Pro_CheckRec(&state_));
        ASSERT_EQ(1u, g_seenReplyCaps.size());
        EXPECT_EQ(c.cap, g_seenReplyCaps[0]) << c.sendSize;
        ASSERT_EQ(1u, g_sent.size());
        EXPECT_EQ(c.frameLen, g_sent[0].size()) << c.sendSize << " " << c.replyLen;
    }
}

// A reply of an earlier request never shows through a later one: a handler
// that claims more bytes than it wrote sends zeros, not the earlier reply.
TEST_F(EngineTest, ReplyBufferStartsClean)
{
    // The first reply fills 20 bytes with non-zero values, so anything left over would be visible
    // in the two replies that follow.
    g_replyLen = 20;
    g_pieces.push_back(Request(0x01, {}));
    EXPECT_EQ(1, Pro_CheckRec(&state_));
    g_replyWritten = 0;
    g_pieces.push_back(Request(0x02, {}));
    EXPECT_EQ(1, Pro_CheckRec(&state_));
    g_replyWritten = 3;
    g_pieces.push_back(Request(0x03, {}));
    EXPECT_EQ(1, Pro_CheckRec(&state_));
    ASSERT_EQ(3u, g_sent.size());
    EXPECT_EQ(Frame(13, 0x21, 0x1234, 2, 1, 0, 0x01,
                    {0xA0, 0xA1, 0xA2, 0xA3, 0xA4, 0xA5, 0xA6, 0xA7, 0xA8, 0xA9, 0xAA, 0xAB, 0xAC, 0xAD, 0xAE,
                     0xAF, 0xB0, 0xB1, 0xB2, 0xB3}),
              g_sent[0]);
    EXPECT_EQ(Frame(13, 0x21, 0x1234, 2, 1, 0, 0x02, Bytes(20, 0x00)), g_sent[1]);
    Bytes third(20, 0x00);
    third[0] = 0xA0;
    third[1] = 0xA1;
    third[2] = 0xA2;
    EXPECT_EQ(Frame(13, 0x21, 0x1234, 2, 1, 0, 0x03, third), g_sent[2]);
}

TEST_F(EngineTest, CallbackRunsOnceAfterTheReplyWithTheRequestIntact)
{
    const Bytes a = Request(0x0B, {0, 0, 0xE8, 3, 0, 0});
    const Bytes b = Request(0x0B, {1, 1, 0xE8, 3, 0, 0}, 9);
    // Both requests arrive in one piece, so the first callback must still find its own frame whole
    // while the second waits behind it.
    g_pieces.push_back(Cat({a, b}));
    g_setCallback = true;
    g_replyLen = 1;
    EXPECT_EQ(2, Pro_CheckRec(&state_));
    ASSERT_EQ(2u, g_callbackFrames.size());
    EXPECT_EQ(a, g_callbackFrames[0]);
    EXPECT_EQ(b, g_callbackFrames[1]);
    // The extra parentheses keep the macro from splitting the braced list at its comma.
    EXPECT_EQ((std::vector<uint32_t>{1000, 1000}), g_callbackArgs);
    EXPECT_EQ(2u, g_sentAtCallback);  // the second callback saw both replies out
}

TEST_F(EngineTest, FrameLongerThanTheReceiveBufferIsDropped)
{
    board_detail::Pro_Release(&state_);
    ASSERT_EQ(0, Pro_Init(&state_, 0, Recv, Send, 0, 64, 1024, 0, Handler));
    // 73 bytes against a buffer of 64. The second piece starts with the last 9 bytes of this
    // frame, and the engine has to get past them to find the small one.
    const Bytes big = Request(0x01, Bytes(60, 1));
    const Bytes small = Request(0x02, Bytes(10, 2));
    const Bytes all = Cat({big, small});
    for (size_t pos = 0; pos < all.size(); pos += 64) {
        g_pieces.push_back(Bytes(all.begin() + static_cast<long>(pos),
                                 all.begin() + static_cast<long>(std::min(all.size(), pos + 64))));
    }
    EXPECT_EQ(1, Pro_CheckRec(&state_));
    ASSERT_EQ(1u, g_seenFrames.size());
    EXPECT_EQ(small, g_seenFrames[0]);
}

// A receive function that reports more bytes than its buffer holds is taken
// at the buffer's size.
TEST_F(EngineTest, OverclaimingReceiveIsCutToItsBuffer)
{
    board_detail::Pro_Release(&state_);
    ASSERT_EQ(0, Pro_Init(&state_, 0, Recv, Send, 0, 32, 1024, 0, Handler));
    const Bytes a = Request(0x01, Bytes(19, 5));  // exactly 32 bytes
    g_pieces.push_back(a);
    g_recvOverclaim = 1000;
    // Recv copies 32 bytes but reports 1032; the frame must come out once and unchanged.
    EXPECT_EQ(1, Pro_CheckRec(&state_));
    ASSERT_EQ(1u, g_seenFrames.size());
    EXPECT_EQ(a, g_seenFrames[0]);
}

// Records nothing, so a reply that takes this way leaves g_sent empty.
int OtherSend(const uint8_t *, int len)
{
    return len;
}

TEST(EngineInitTest, RefusesBadArguments)
{
    ProState st{};
    struct Case {
        ProState *state;
        ProRecvFn recv;
        ProSendFn send;
        uint32_t recvSize, sendSize;
        ProCmdHandlerFn handler;
    };
    // One bad argument per row, apart from the row with both sizes 0. A size of 12 is one byte
    // short of the smallest frame.
    const Case cases[] = {
        {nullptr, Recv, Send, 1024, 1024, Handler}, {&st, nullptr, Send, 1024, 1024, Handler},
        {&st, Recv, nullptr, 1024, 1024, Handler},  {&st, Recv, Send, 1024, 1024, nullptr},
        {&st, Recv, Send, 12, 1024, Handler},       {&st, Recv, Send, 1024, 12, Handler},
        {&st, Recv, Send, 0, 0, Handler},           {&st, Recv, Send, 0xFFFFFFFF, 1024, Handler},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(-1, Pro_Init(c.state, 0, c.recv, c.send, 0, c.recvSize, c.sendSize, 0, c.handler));
        // A refusal must leave the state unbound, which the poll after the loop relies on to get
        // -1.
        EXPECT_EQ(nullptr, st.pvEngine);
    }
    EXPECT_EQ(-1, Pro_CheckRec(&st));
    EXPECT_EQ(-1, Pro_CheckRec(nullptr));
}

// Binding a state again replaces the engine (the old one is freed: the leak
// checker of the sanitizer build sees it) and a refused rebind keeps the old.
TEST(EngineInitTest, RebindReplacesTheEngine)
{
    ProState st{};
    // The fixture's SetUp does not run for a plain TEST, so these are cleared by hand.
    g_sent.clear();
    g_pieces.clear();
    g_result = 0;
    ASSERT_EQ(0, Pro_Init(&st, 0, Recv, Send, 0, 1024, 1024, 0, Handler));
    ASSERT_EQ(0, Pro_Init(&st, 0, Recv, OtherSend, 0, 1024, 1024, 0, Handler));
    // A send size of 1 cannot hold a frame, so this is refused. It names Send, so a reply landing
    // in g_sent would show that the wrong binding is in force.
    EXPECT_EQ(-1, Pro_Init(&st, 0, Recv, Send, 0, 1024, 1, 0, Handler));
    g_pieces.push_back(Request(0x01, {}));
    EXPECT_EQ(1, Pro_CheckRec(&st));
    EXPECT_TRUE(g_sent.empty());  // the second binding's send function took the reply
    board_detail::Pro_Release(&st);
}

}  // namespace
