/* Protocol engine: one per channel. Receives bytes through the channel's
 * receive function, finds protocol frames in them (Vex_Frame_Cap), hands each
 * to the command handler and sends its reply frame.
 *
 * Buffers (allocated by Pro_Init, capacities from its arguments):
 *   - receive piece: ulRecvBufSize bytes, what one call of the receive
 *     function may deliver;
 *   - frame: min(ulRecvBufSize, 1023) bytes, where a frame is assembled;
 *     a longer frame is dropped by the capture;
 *   - send frame: min(ulSendBufSize, 1023) bytes. The handler's reply buffer
 *     is the payload area of this frame, so ulReplyBufSize is that capacity
 *     minus 13 (1010 with the usual 1024) and every reply fits one frame.
 *
 * Frame acceptance: every frame whose header and frame checks hold, any
 * sender, any receiver (the handlers test the receiver themselves), any
 * version bits, except frames with the ack flag set: those are replies, and
 * a reply is never answered (a host tty that echoes our replies back would
 * otherwise make two nodes answer each other for ever).
 *
 * Handler results: 0 sends exactly one reply frame; anything else (-1
 * refused, -3 no such command, or any other value) sends nothing at all.
 *
 * The reply frame: sender and receiver of the request swapped, the request's
 * sequence number, type, command set and command id, the ack flag set; the
 * payload is the first ulReplyLen bytes of the reply buffer, cut to its
 * capacity. It goes out with one call of the send function; its result is
 * not acted on (no retry). The engine keeps no sequence numbers of its own
 * and does not filter repeated requests: a repeated frame is handled again.
 *
 * The post-reply callback, when the handler set one and returned 0, runs
 * once after the send call, whether or not the send succeeded, with the
 * context and the request frame still intact.
 *
 * Threads: one thread calls Pro_CheckRec on a given state; Pro_Init must not
 * run while another thread is inside Pro_CheckRec on the same state.
 */
#include <cstdlib>
#include <cstring>

#include "board.h"
#include "board_internal.h"
#include "libcommon.h"

namespace {

constexpr uint32_t kMaxCapacity = 1u << 20;  // larger buffers are refused

struct Engine {
    ProRecvFn pfnRecv;
    ProSendFn pfnSend;
    ProCmdHandlerFn pfnHandler;

    uint8_t *pucPiece;  // one receive call's bytes
    uint32_t ulPieceSize;

    uint8_t *pucFrame;  // frame assembled by the capture
    uint32_t ulFrameSize;
    uint32_t ulFrameHeld;
    uint32_t ulInPos;
    FrameCapture tCap;

    uint8_t *pucSend;  // reply frame; its payload area is the reply buffer
    uint32_t ulSendSize;
};

void FreeEngine(Engine *e)
{
    if (e != nullptr) {
        std::free(e->pucPiece);
        std::free(e->pucFrame);
        std::free(e->pucSend);
        std::free(e);
    }
}

void HandleFrame(Engine &e, uint32_t ulLen)
{
    const uint8_t *frame = e.pucFrame;
    if ((frame[PRO_OFF_TYPE] & PRO_ACK_FLAG) != 0) {
        return;
    }
    uint8_t *const replyBuf = e.pucSend + PRO_HEADER_LEN;
    const uint32_t replyCap = e.ulSendSize - PRO_MIN_FRAME_LEN;
    // No stale bytes of an earlier reply can go out under a new one.
    std::memset(replyBuf, 0, replyCap);

    ProCmdContext ctx{};
    ctx.pucFrame = frame;
    ctx.ulDataLen = ulLen - PRO_MIN_FRAME_LEN;
    ctx.pucData = frame + PRO_HEADER_LEN;
    ctx.ulReplyLen = 0;
    ctx.pucReplyBuf = replyBuf;
    ctx.pfnPostReply = nullptr;
    ctx.ulPostReplyArg = 0;
    ctx.ulReplyBufSize = replyCap;

    if (e.pfnHandler(&ctx) != 0) {
        return;
    }
    ProSendHeader head{};
    head.ucSender = frame[PRO_OFF_RECEIVER];
    head.ucReceiver = frame[PRO_OFF_SENDER];
    head.ucCmdType = static_cast<uint8_t>((frame[PRO_OFF_TYPE] >> PRO_TYPE_SHIFT) & PRO_TYPE_MASK);
    head.ucCmdSet = frame[PRO_OFF_CMD_SET];
    head.ucCmdId = frame[PRO_OFF_CMD_ID];
    head.ucAck = 1;
    GetINT16LittleEnd(&head.usSeq, frame + PRO_OFF_SEQ);
    const uint32_t replyLen = ctx.ulReplyLen < replyCap ? ctx.ulReplyLen : replyCap;
    const int total = Vex_Frame_Build(&head, replyBuf, replyLen, e.pucSend, e.ulSendSize);
    if (total > 0) {
        (void)e.pfnSend(e.pucSend, total);
    }
    if (ctx.pfnPostReply != nullptr) {
        (void)ctx.pfnPostReply(&ctx, ctx.ulPostReplyArg);
    }
}

}  // namespace

extern "C" {

int Pro_Init(ProState *ptState, int, ProRecvFn pfnRecv, ProSendFn pfnSend, int, uint32_t ulRecvBufSize,
             uint32_t ulSendBufSize, int, ProCmdHandlerFn pfnHandler)
{
    if (ptState == nullptr || pfnRecv == nullptr || pfnSend == nullptr || pfnHandler == nullptr ||
        ulRecvBufSize < PRO_MIN_FRAME_LEN || ulSendBufSize < PRO_MIN_FRAME_LEN ||
        ulRecvBufSize > kMaxCapacity || ulSendBufSize > kMaxCapacity) {
        return -1;
    }
    auto *e = static_cast<Engine *>(std::calloc(1, sizeof(Engine)));
    if (e == nullptr) {
        return -1;
    }
    e->pfnRecv = pfnRecv;
    e->pfnSend = pfnSend;
    e->pfnHandler = pfnHandler;
    e->ulPieceSize = ulRecvBufSize;
    e->ulFrameSize = ulRecvBufSize < PRO_MAX_FRAME_LEN ? ulRecvBufSize : PRO_MAX_FRAME_LEN;
    e->ulSendSize = ulSendBufSize < PRO_MAX_FRAME_LEN ? ulSendBufSize : PRO_MAX_FRAME_LEN;
    e->pucPiece = static_cast<uint8_t *>(std::malloc(e->ulPieceSize));
    e->pucFrame = static_cast<uint8_t *>(std::malloc(e->ulFrameSize));
    e->pucSend = static_cast<uint8_t *>(std::calloc(1, e->ulSendSize));
    if (e->pucPiece == nullptr || e->pucFrame == nullptr || e->pucSend == nullptr) {
        FreeEngine(e);
        return -1;
    }
    e->tCap.pucOut = e->pucFrame;
    e->tCap.pulOutLen = &e->ulFrameHeld;
    e->tCap.ulOutSize = e->ulFrameSize;
    e->tCap.ulState = 0;
    e->tCap.pulInPos = &e->ulInPos;

    // Rebinding a state replaces its engine; the old one is freed.
    FreeEngine(static_cast<Engine *>(ptState->pvEngine));
    ptState->pvEngine = e;
    return 0;
}

int Pro_CheckRec(ProState *ptState)
{
    if (ptState == nullptr || ptState->pvEngine == nullptr) {
        return -1;
    }
    Engine &e = *static_cast<Engine *>(ptState->pvEngine);
    int slFrames = 0;
    const int cap = static_cast<int>(e.ulPieceSize);
    for (;;) {
        int n = e.pfnRecv(e.pucPiece, cap);
        if (n <= 0) {
            break;
        }
        if (n > cap) {  // a receive function that claims more than it was given room for
            n = cap;
        }
        e.tCap.pucIn = e.pucPiece;
        e.tCap.ulInLen = static_cast<uint32_t>(n);
        e.ulInPos = 0;
        while (Vex_Frame_Cap(&e.tCap) == 0) {
            HandleFrame(e, e.tCap.ulFrameLen);
            ++slFrames;
        }
    }
    return slFrames;
}

int Pro_DropPartial(ProState *ptState)
{
    if (ptState == nullptr || ptState->pvEngine == nullptr) {
        return -1;
    }
    Engine &e = *static_cast<Engine *>(ptState->pvEngine);
    e.ulFrameHeld = 0;
    e.ulInPos = 0;
    e.tCap.ulState = 0;
    e.tCap.ulFrameLen = 0;
    return 0;
}

}  // extern "C"

namespace board_detail {

void Pro_Release(ProState *ptState)
{
    if (ptState != nullptr) {
        FreeEngine(static_cast<Engine *>(ptState->pvEngine));
        ptState->pvEngine = nullptr;
    }
}

}  // namespace board_detail
