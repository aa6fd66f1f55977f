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
    const uint8_t *const in = cap.pucIn;
    const uint32_t inLen = cap.ulInLen;
    const uint32_t headLen = cap.ucHeadLen;
    uint32_t held = *cap.pulOutLen;
    uint32_t pos = *cap.pulInPos;
    uint32_t state = *cap.pulState;
    uint32_t &lenField = *cap.pulLenField;
    int result = -1;

    // The function only ever leaves the states above behind, so another value
    // is a record broken by its owner, never the work of input bytes. It is
    // taken as damaged data, the same in every build: the partial frame is
    // dropped and the hunt goes on.
    if (!IsKnownHeadLenState(state, cap.ucHeadLen)) {
        state = 0;
        held = 0;
    }

    while (pos < inLen) {
        uint32_t take = 1;
        if (state == 0) {
            if (in[pos] != cap.aucHead[0]) {
                ++pos;
                continue;
            }
            state = 1;
        } else if (state < headLen) {
            if (in[pos] != cap.aucHead[state]) {
                state = 0;  // the byte is not tried again as a first head byte
                held = 0;
                ++pos;
                continue;
            }
            state = (state + 1 == headLen) ? HEADLEN_STATE_HEAD_DONE : state + 1;
        } else if (state == HEADLEN_STATE_HEAD_DONE) {
            if (inLen - pos >= kLenFieldBytes) {
                lenField = static_cast<uint32_t>(in[pos] | (in[pos + 1] << 8));
                state = HEADLEN_STATE_LEN_DONE;
                take = kLenFieldBytes;
            } else {
                lenField = in[pos];
                state = HEADLEN_STATE_LEN_LOW;
            }
        } else if (state == HEADLEN_STATE_LEN_LOW) {
            lenField = (lenField & 0xFFu) | (static_cast<uint32_t>(in[pos]) << 8);
            state = HEADLEN_STATE_LEN_DONE;
        } else {  // HEADLEN_STATE_LEN_DONE
            const uint32_t len = lenField & 0xFFFFu;
            if (len < kLenFieldBytes) {
                state = 0;  // no room for its own length field: dropped
                held = 0;
                ++pos;
                continue;
            }
            const uint32_t remaining = headLen + len - held;
            const uint32_t available = inLen - pos;
            if (remaining <= available) {
                result = 0;
                take = remaining;
            } else {
                take = available;
            }
        }

        if (take > RoomLeft(cap.ulOutSize, held)) {
            // Too long for the buffer: skipped up to its declared end or the
            // end of the input, whichever comes first.
            state = 0;
            held = 0;
            pos += take;
            result = -1;
            continue;
        }
        std::memcpy(cap.pucOut + held, in + pos, take);
        held += take;
        pos += take;
        if (result == 0) {
            break;
        }
    }

    *cap.pulState = state;
    *cap.pulOutLen = held;
    *cap.pulInPos = pos;
    return result;
}

}  // extern "C"
