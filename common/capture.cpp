#include "capture.h"

#include <cstring>

#include "capture_internal.h"
#include "frame.h"
#include "proc.h"

namespace lc_detail {

NowFn g_pfnNow = &GetCurrentTime;
TimeOutFn g_pfnTimeOut = &IsTimeOut;

}  // namespace lc_detail

namespace {

enum : uint32_t {
    kHunting = 0,
    kStartHeld = 1,
    kLowLenHeld = 2,
    kLenHeld = 3,
    kHeaderAccepted = 4,
};

constexpr uint32_t kHeaderCheckedLen = 3;  // bytes covered by the header check

// A partial frame is only carried on when the record still describes one that
// this function could have left behind: the held bytes fit the buffer and
// match the state. Anything else (a record changed between calls) is dropped
// like any other broken frame, so the held count can never point past the
// buffer.
bool HoldsPartialFrame(const FrameCapture &cap, uint32_t held)
{
    if (held > cap.ulOutSize) {
        return false;
    }
    switch (cap.ulState) {
    case kStartHeld:
    case kLowLenHeld:
    case kLenHeld:
        return held == cap.ulState;
    case kHeaderAccepted:
        return cap.ulFrameLen >= PRO_MIN_FRAME_LEN && cap.ulFrameLen <= PRO_MAX_FRAME_LEN &&
               held > kHeaderCheckedLen && held < cap.ulFrameLen;
    default:
        return false;
    }
}

bool FrameCheckHolds(const uint8_t *frame, uint32_t frameLen)
{
    const uint32_t body = frameLen - PRO_CHECK_LEN;
    const auto check = static_cast<uint16_t>(frame[body] | (frame[body + 1] << 8));
    return CalCrc16(PRO_CRC16_START, frame, body) == check;
}

}  // namespace

extern "C" {

int Vex_Frame_Cap(FrameCapture *ptCap)
{
    if (ptCap == nullptr || ptCap->pucOut == nullptr || ptCap->pulOutLen == nullptr ||
        ptCap->pucIn == nullptr || ptCap->pulInPos == nullptr) {
        return -1;
    }
    FrameCapture &cap = *ptCap;
    uint8_t *const out = cap.pucOut;
    const uint8_t *const in = cap.pucIn;
    const uint32_t inLen = cap.ulInLen;
    uint32_t held = *cap.pulOutLen;
    uint32_t pos = *cap.pulInPos;

    if (cap.ulState != kHunting && !HoldsPartialFrame(cap, held)) {
        cap.ulState = kHunting;
    }
    // The only time check: a frame begun 1000 ms or more ago is abandoned.
    if (cap.ulState != kHunting &&
        lc_detail::g_pfnTimeOut(&cap.tStartTime, PRO_CAP_TIMEOUT_MS) != 0) {
        cap.ulState = kHunting;
    }

    int result = -1;
    while (pos < inLen) {
        uint32_t take = 1;
        bool completes = false;
        switch (cap.ulState) {
        case kHunting: {
            const void *start = std::memchr(in + pos, PRO_FRAME_HEAD, inLen - pos);
            if (start == nullptr) {
                pos = inLen;
                continue;
            }
            pos = static_cast<uint32_t>(static_cast<const uint8_t *>(start) - in);
            held = 0;
            cap.ulState = kStartHeld;
            lc_detail::g_pfnNow(&cap.tStartTime);
            break;
        }
        case kStartHeld:
        case kLowLenHeld:
            ++cap.ulState;
            break;
        case kLenHeld: {
            // Byte at pos is the header check; on any failure it is passed
            // over and the two bytes after the false start are not searched again.
            if (CalCrc8(PRO_CRC8_START, out, kHeaderCheckedLen) != in[pos]) {
                cap.ulState = kHunting;
                ++pos;
                continue;
            }
            cap.ulFrameLen = out[1] | ((out[2] & 3u) << 8);  // version bits ignored
            if (cap.ulFrameLen < PRO_MIN_FRAME_LEN) {
                cap.ulState = kHunting;
                ++pos;
                continue;
            }
            cap.ulState = kHeaderAccepted;
            break;
        }
        default: {  // kHeaderAccepted
            const uint32_t remaining = cap.ulFrameLen - held;
            const uint32_t available = inLen - pos;
            completes = remaining <= available;
            take = completes ? remaining : available;
            break;
        }
        }

        // held <= ulOutSize holds here: it is 0 after a start byte and only
        // grows by what fits.
        if (take > cap.ulOutSize - held) {
            // Too long for the buffer: skip to the frame's end or the input's.
            cap.ulState = kHunting;
            pos += take;
            continue;
        }
        std::memcpy(out + held, in + pos, take);
        held += take;
        pos += take;
        if (!completes) {
            continue;
        }
        cap.ulState = kHunting;
        if (FrameCheckHolds(out, cap.ulFrameLen)) {
            result = 0;
            break;
        }
        // A failed frame is dropped whole; the hunt goes on behind it.
    }

    *cap.pulOutLen = held;
    *cap.pulInPos = pos;
    return result;
}

}  // extern "C"
