#include "framing.h"

#include <cstdlib>
#include <cstring>

namespace {

constexpr uint8_t kMinHeadLen = 2;
constexpr uint8_t kMaxHeadLen = 4;
constexpr uint32_t kLenFieldBytes = 2;

bool IsSpecial(const HexCodeParam &p, uint8_t b)
{
    return b == p.ucHead || b == p.ucTail || b == p.ucEscape;
}

// Room left behind `held` bytes; a held count past the end (a record changed
// between calls) leaves no room rather than a wrapped-around one.
uint32_t RoomLeft(uint32_t size, uint32_t held)
{
    return held < size ? size - held : 0u;
}

bool IsKnownHeadLenState(uint32_t state, uint8_t headLen)
{
    return state < headLen || state == HEADLEN_STATE_HEAD_DONE || state == HEADLEN_STATE_LEN_LOW ||
           state == HEADLEN_STATE_LEN_DONE;
}

// One call's working copy of a HeadLenCapture: read index, held count and
// state in registers, written back once at the end.
struct HeadLenCursor {
    const HeadLenCapture &cap;
    uint32_t &lenField;
    uint32_t pos;
    uint32_t held;
    uint32_t state;
};

// What a state makes of the input at the read index: copy `take` bytes into
// the frame (its last when `completes`), pass over `take` bytes (the state
// stays), or drop the partial frame and pass over `take` bytes. The state's
// successor is already set for a copy.
enum class HeadLenAction : uint8_t { kCopy, kPass, kDrop };
struct HeadLenStep {
    uint32_t take;
    HeadLenAction action;
    bool completes;
};

// Hunting: every byte up to the first head byte is passed over.
HeadLenStep HeadLenHunt(HeadLenCursor &c)
{
    const uint8_t *in = c.cap.pucIn + c.pos;
    const uint32_t left = c.cap.ulInLen - c.pos;
    const void *head = std::memchr(in, c.cap.aucHead[0], left);
    if (head != in) {
        const uint32_t skip = head != nullptr ? static_cast<uint32_t>(static_cast<const uint8_t *>(head) - in) : left;
        return {skip, HeadLenAction::kPass, false};
    }
    c.state = 1;
    return {1, HeadLenAction::kCopy, false};
}

// The byte is not tried again as a first head byte when it does not match.
HeadLenStep HeadLenHeadByte(HeadLenCursor &c)
{
    if (c.cap.pucIn[c.pos] != c.cap.aucHead[c.state]) {
        return {1, HeadLenAction::kDrop, false};
    }
    c.state = (c.state + 1 == c.cap.ucHeadLen) ? HEADLEN_STATE_HEAD_DONE : c.state + 1;
    return {1, HeadLenAction::kCopy, false};
}

// The length field whole when the input holds it, else its low byte.
HeadLenStep HeadLenLenField(HeadLenCursor &c)
{
    const uint8_t *in = c.cap.pucIn + c.pos;
    if (c.cap.ulInLen - c.pos >= kLenFieldBytes) {
        c.lenField = static_cast<uint32_t>(in[0] | (in[1] << 8));
        c.state = HEADLEN_STATE_LEN_DONE;
        return {kLenFieldBytes, HeadLenAction::kCopy, false};
    }
    c.lenField = in[0];
    c.state = HEADLEN_STATE_LEN_LOW;
    return {1, HeadLenAction::kCopy, false};
}

HeadLenStep HeadLenLenHigh(HeadLenCursor &c)
{
    c.lenField = (c.lenField & 0xFFu) | (static_cast<uint32_t>(c.cap.pucIn[c.pos]) << 8);
    c.state = HEADLEN_STATE_LEN_DONE;
    return {1, HeadLenAction::kCopy, false};
}

// The rest of the frame, as much of it as the input holds. A length with no
// room for its own field drops the frame.
HeadLenStep HeadLenBody(HeadLenCursor &c)
{
    const uint32_t len = c.lenField & 0xFFFFu;
    if (len < kLenFieldBytes) {
        return {1, HeadLenAction::kDrop, false};
    }
    const uint32_t remaining = c.cap.ucHeadLen + len - c.held;
    const uint32_t available = c.cap.ulInLen - c.pos;
    const bool completes = remaining <= available;
    return {completes ? remaining : available, HeadLenAction::kCopy, completes};
}

// The steps by state: 0 hunting, then the head bytes (below 32), then the
// three length states from HEADLEN_STATE_HEAD_DONE on.
enum : uint8_t { kHeadLenHunt, kHeadLenHead, kHeadLenField, kHeadLenHigh, kHeadLenBody };
constexpr HeadLenStep (*kHeadLenSteps[])(HeadLenCursor &) = {
    HeadLenHunt, HeadLenHeadByte, HeadLenLenField, HeadLenLenHigh, HeadLenBody};
static_assert(HEADLEN_STATE_LEN_LOW == HEADLEN_STATE_HEAD_DONE + 1 &&
                  HEADLEN_STATE_LEN_DONE == HEADLEN_STATE_HEAD_DONE + 2,
              "the length states follow each other");

// Only for a state IsKnownHeadLenState accepts.
uint32_t HeadLenStepOf(uint32_t state)
{
    if (state >= HEADLEN_STATE_HEAD_DONE) {
        return kHeadLenField + (state - HEADLEN_STATE_HEAD_DONE);
    }
    return state == 0 ? kHeadLenHunt : kHeadLenHead;
}

}  // namespace

extern "C" {

DataBuff *DataBuff_Create(uint32_t ulSize)
{
    auto *buff = static_cast<DataBuff *>(std::malloc(sizeof(DataBuff)));
    if (buff == nullptr) {
        return nullptr;
    }
    // At least one byte, so that an empty buffer still has storage to free.
    buff->pucBuf = static_cast<uint8_t *>(std::malloc(ulSize != 0 ? ulSize : 1u));
    if (buff->pucBuf == nullptr) {
        std::free(buff);
        return nullptr;
    }
    buff->ulLen = 0;
    buff->ulSize = ulSize;
    return buff;
}

int DataBuff_Clear(DataBuff *ptBuff)
{
    if (ptBuff == nullptr || ptBuff->pucBuf == nullptr) {
        return -1;
    }
    ptBuff->ulLen = 0;
    return 0;
}

int DataBuff_Delete(DataBuff *ptBuff)
{
    if (ptBuff == nullptr || ptBuff->pucBuf == nullptr) {
        return -1;
    }
    std::free(ptBuff->pucBuf);
    std::free(ptBuff);
    return 0;
}

int Code_Hex(const HexCodeParam *ptParam)
{
    if (ptParam == nullptr || ptParam->pucOut == nullptr || ptParam->pulOutLen == nullptr ||
        ptParam->pucIn == nullptr || ptParam->ulOutSize <= 1) {
        return -1;
    }
    const HexCodeParam &p = *ptParam;
    uint8_t *const out = p.pucOut;
    uint32_t n = 0;
    out[n++] = p.ucHead;
    for (uint32_t i = 0; i < p.ulInLen; ++i) {
        const uint8_t b = p.pucIn[i];
        if (IsSpecial(p, b)) {
            if (p.ulOutSize - n < 2) {
                return -1;
            }
            out[n++] = p.ucEscape;
            out[n++] = static_cast<uint8_t>(~b);
        } else {
            if (p.ulOutSize - n < 1) {
                return -1;
            }
            out[n++] = b;
        }
    }
    if (p.ulOutSize - n < 1) {
        return -1;
    }
    out[n++] = p.ucTail;
    *p.pulOutLen = n;
    return 0;
}

int Decode_Hex(const HexCodeParam *ptParam)
{
    if (ptParam == nullptr || ptParam->pucOut == nullptr || ptParam->pulOutLen == nullptr ||
        ptParam->pucIn == nullptr || ptParam->ulInLen <= 1) {
        return -1;
    }
    const HexCodeParam &p = *ptParam;
    const uint8_t *const in = p.pucIn;
    const uint32_t last = p.ulInLen - 1;  // index of the tail
    if (in[0] != p.ucHead || in[last] != p.ucTail) {
        return -1;
    }
    uint32_t n = 0;
    for (uint32_t i = 1; i < last; ++i) {
        if (n >= p.ulOutSize) {
            return -1;
        }
        uint8_t b = in[i];
        if (b == p.ucEscape) {
            if (i + 1 >= last) {
                return -1;  // the escaped byte would be the tail
            }
            b = static_cast<uint8_t>(~in[++i]);
        }
        p.pucOut[n++] = b;
    }
    *p.pulOutLen = n;
    return 0;
}

int Frame_Capture(HeadTailCapture *ptCap)
{
    if (ptCap == nullptr || ptCap->pucOut == nullptr || ptCap->pulOutLen == nullptr ||
        ptCap->pucCapturing == nullptr || ptCap->pucIn == nullptr || ptCap->pulInPos == nullptr) {
        return -1;
    }
    HeadTailCapture &cap = *ptCap;
    uint32_t held = *cap.pulOutLen;
    uint32_t pos = *cap.pulInPos;
    uint8_t capturing = *cap.pucCapturing;
    int result = -1;

    while (pos < cap.ulInLen) {
        const uint8_t b = cap.pucIn[pos++];
        if (b == cap.ucHead) {
            capturing = 1;  // a head byte always starts a new frame
            held = 0;
        }
        if (capturing == 0) {
            continue;
        }
        if (held >= cap.ulOutSize) {
            capturing = 0;  // buffer full: abandon, wait for the next head
            held = 0;
            continue;
        }
        cap.pucOut[held++] = b;
        if (b == cap.ucTail) {
            result = 0;  // the flag stays set
            break;
        }
    }

    *cap.pucCapturing = capturing;
    *cap.pulOutLen = held;
    *cap.pulInPos = pos;
    return result;
}

int Frame_CapByHeadAndLen(HeadLenCapture *ptCap)
{
    if (ptCap == nullptr || ptCap->pucOut == nullptr || ptCap->pulOutLen == nullptr ||
        ptCap->pulState == nullptr || ptCap->pulLenField == nullptr || ptCap->pucIn == nullptr ||
        ptCap->pulInPos == nullptr || ptCap->ucHeadLen < kMinHeadLen || ptCap->ucHeadLen > kMaxHeadLen) {
        return -1;
    }
    HeadLenCapture &cap = *ptCap;
    HeadLenCursor c{cap, *cap.pulLenField, *cap.pulInPos, *cap.pulOutLen, *cap.pulState};
    int result = -1;

    // The function only ever leaves the states above behind, so another value
    // is a record broken by its owner, never the work of input bytes. It is
    // taken as damaged data, the same in every build: the partial frame is
    // dropped and the hunt goes on.
    if (!IsKnownHeadLenState(c.state, cap.ucHeadLen)) {
        c.state = 0;
        c.held = 0;
    }

    while (c.pos < cap.ulInLen) {
        const HeadLenStep step = kHeadLenSteps[HeadLenStepOf(c.state)](c);
        if (step.action == HeadLenAction::kPass) {
            c.pos += step.take;
            continue;
        }
        // A broken frame, or one too long for the buffer: skipped up to its
        // declared end or the end of the input, whichever comes first.
        if (step.action == HeadLenAction::kDrop || step.take > RoomLeft(cap.ulOutSize, c.held)) {
            c.state = 0;
            c.held = 0;
            c.pos += step.take;
            continue;
        }
        std::memcpy(cap.pucOut + c.held, cap.pucIn + c.pos, step.take);
        c.held += step.take;
        c.pos += step.take;
        if (step.completes) {
            result = 0;
            break;
        }
    }

    *cap.pulState = c.state;
    *cap.pulOutLen = c.held;
    *cap.pulInPos = c.pos;
    return result;
}

}  // extern "C"
