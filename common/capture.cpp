#include "capture.h"

#include <cstring>
#include <iterator>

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

// One call's working copy of the record: the read index and the held count
// live in registers, and are written back once at the end.
struct Cursor {
    FrameCapture &cap;
    const uint8_t *in;
    uint32_t inLen;
    uint32_t pos;
    uint32_t held;
};

// What a state makes of the bytes at the read index: copy `take` of them into
// the frame (the last of the frame when `completes`), or pass over `take` of
// them and hunt on. The state's successor is already set.
struct Step {
    uint32_t take;
    bool copy;
    bool completes;
};

Step Hunt(Cursor &c)
{
    const void *start = std::memchr(c.in + c.pos, PRO_FRAME_HEAD, c.inLen - c.pos);
    if (start == nullptr) {
        return {c.inLen - c.pos, false, false};
    }
    c.pos = static_cast<uint32_t>(static_cast<const uint8_t *>(start) - c.in);
    c.held = 0;
    c.cap.ulState = kStartHeld;
    lc_detail::g_pfnNow(&c.cap.tStartTime);
    return {1, true, false};
}

// The two length bytes: taken as they come, judged with the header check.
Step LengthByte(Cursor &c)
{
    ++c.cap.ulState;
    return {1, true, false};
}

// The byte at the read index is the header check; on any failure it is passed
// over and the two bytes after the false start are not searched again.
Step HeaderCheck(Cursor &c)
{
    const uint8_t *out = c.cap.pucOut;
    if (CalCrc8(PRO_CRC8_START, out, kHeaderCheckedLen) != c.in[c.pos]) {
        return {1, false, false};
    }
    c.cap.ulFrameLen = Vex_Frame_DeclaredLen(out);  // version bits ignored
    if (c.cap.ulFrameLen < PRO_MIN_FRAME_LEN) {
        return {1, false, false};
    }
    c.cap.ulState = kHeaderAccepted;
    return {1, true, false};
}

// The rest of the frame, as much of it as the input holds.
Step Body(Cursor &c)
{
    const uint32_t remaining = c.cap.ulFrameLen - c.held;
    const uint32_t available = c.inLen - c.pos;
    const bool completes = remaining <= available;
    return {completes ? remaining : available, true, completes};
}

constexpr Step (*kSteps[])(Cursor &) = {Hunt, LengthByte, LengthByte, HeaderCheck, Body};
static_assert(std::size(kSteps) == kHeaderAccepted + 1, "one step per capture state");

}  // namespace

extern "C" {

int Vex_Frame_Cap(FrameCapture *ptCap)
{
    if (ptCap == nullptr || ptCap->pucOut == nullptr || ptCap->pulOutLen == nullptr ||
        ptCap->pucIn == nullptr || ptCap->pulInPos == nullptr) {
        return -1;
    }
    FrameCapture &cap = *ptCap;
    Cursor c{cap, cap.pucIn, cap.ulInLen, *cap.pulInPos, *cap.pulOutLen};

    if (cap.ulState != kHunting && !HoldsPartialFrame(cap, c.held)) {
        cap.ulState = kHunting;
    }
    // The only time check: a frame begun 1000 ms or more ago is abandoned.
    if (cap.ulState != kHunting &&
        lc_detail::g_pfnTimeOut(&cap.tStartTime, PRO_CAP_TIMEOUT_MS) != 0) {
        cap.ulState = kHunting;
    }

    int result = -1;
    while (c.pos < c.inLen) {
        const Step step = kSteps[cap.ulState](c);
        // held <= ulOutSize holds here: it is 0 after a start byte and only
        // grows by what fits. A frame too long for the buffer is skipped to
        // its end or the input's.
        if (!step.copy || step.take > cap.ulOutSize - c.held) {
            cap.ulState = kHunting;
            c.pos += step.take;
            continue;
        }
        std::memcpy(cap.pucOut + c.held, c.in + c.pos, step.take);
        c.held += step.take;
        c.pos += step.take;
        if (!step.completes) {
            continue;
        }
        cap.ulState = kHunting;
        if (FrameCheckHolds(cap.pucOut, cap.ulFrameLen)) {
            result = 0;
            break;
        }
        // A failed frame is dropped whole; the hunt goes on behind it.
    }

    *cap.pulOutLen = c.held;
    *cap.pulInPos = c.pos;
    return result;
}

}  // extern "C"
