// Vex_Frame_Cap on any bytes, cut into pieces at fuzzer-chosen points, with
// any buffer size. Buffers are exact-size heap blocks so that ASan sees any
// access past them. Checked on every call:
//   - the read index never passes the input, the held count never the buffer;
//   - a returned frame passes both checks and its length is its header's;
//   - each 0 consumes input (no endless loop), a -1 means the input is used up;
//   - with a buffer for the largest frame and no time passing, cutting the
//     stream differently never changes the frames found.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <vector>

#include "capture.h"
#include "capture_internal.h"
#include "frame.h"
#include "proc.h"
#include "fuzz_check.h"

namespace {

struct timeval g_now = {1000, 0};

int FakeNow(struct timeval *ptTime)
{
    *ptTime = g_now;
    return 0;
}

int FakeTimeOut(const struct timeval *ptStart, uint32_t ulTimeoutMs)
{
    return IsTimeOut2(ptStart, &g_now, ulTimeoutMs);
}

using Frames = std::vector<std::vector<uint8_t>>;

void CheckFrame(const uint8_t *f, uint32_t len)
{
    FUZZ_CHECK(len >= PRO_MIN_FRAME_LEN && len <= PRO_MAX_FRAME_LEN);
    FUZZ_CHECK(f[0] == PRO_FRAME_HEAD);
    FUZZ_CHECK(CalCrc8(PRO_CRC8_START, f, 3) == f[3]);
    FUZZ_CHECK((f[1] | ((f[2] & 3u) << 8)) == len);
    FUZZ_CHECK(CalCrc16(PRO_CRC16_START, f, len - 2) == (f[len - 2] | (f[len - 1] << 8)));
}

// Feeds the stream in the given pieces; returns the frames found.
Frames Run(const std::vector<uint8_t> &stream, const std::vector<size_t> &cuts, uint32_t outSize,
           const std::vector<uint32_t> &delaysMs)
{
    std::unique_ptr<uint8_t[]> out(new uint8_t[outSize]);
    uint32_t outLen = 0;
    uint32_t inPos = 0;
    FrameCapture cap{};
    cap.pucOut = out.get();
    cap.pulOutLen = &outLen;
    cap.ulOutSize = outSize;
    cap.pulInPos = &inPos;
    Frames frames;
    g_now = {1000, 0};

    fuzzsupport::ForEachPiece(stream, cuts, [&](const uint8_t *piece, size_t n, size_t i) {
        if (i < delaysMs.size()) {
            const uint64_t us = static_cast<uint64_t>(g_now.tv_usec) + delaysMs[i] * 1000ull;
            g_now.tv_sec += static_cast<time_t>(us / 1000000);
            g_now.tv_usec = static_cast<suseconds_t>(us % 1000000);
        }
        fuzzsupport::CaptureEach(
            cap, Vex_Frame_Cap, piece, n, [&] { FUZZ_CHECK(cap.ulState <= 4); },
            [&](uint32_t before) {
                FUZZ_CHECK(inPos > before);
                FUZZ_CHECK(cap.ulState == 0 && outLen == cap.ulFrameLen);
                CheckFrame(out.get(), outLen);
                frames.emplace_back(out.get(), out.get() + outLen);
            });
    });
    return frames;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    lc_detail::g_pfnNow = &FakeNow;
    lc_detail::g_pfnTimeOut = &FakeTimeOut;

    FuzzedDataProvider fdp(data, size);
    const uint32_t outSize = fdp.ConsumeBool() ? PRO_MAX_FRAME_LEN : fdp.ConsumeIntegralInRange<uint32_t>(0, 1100);
    const bool clockMoves = fdp.ConsumeBool();
    const uint8_t cutCount = fdp.ConsumeIntegralInRange<uint8_t>(0, 16);
    std::vector<uint16_t> cutSeeds;
    std::vector<uint32_t> delays;
    for (uint8_t i = 0; i < cutCount; ++i) {
        cutSeeds.push_back(fdp.ConsumeIntegral<uint16_t>());
        delays.push_back(clockMoves ? fdp.ConsumeIntegralInRange<uint32_t>(0, 1500) : 0u);
    }
    const std::vector<uint8_t> stream = fdp.ConsumeRemainingBytes<uint8_t>();
    const std::vector<size_t> cuts = fuzzsupport::Cuts(cutSeeds, stream.size());

    const Frames split = Run(stream, cuts, outSize, delays);
    if (!clockMoves && outSize >= PRO_MAX_FRAME_LEN) {
        FUZZ_CHECK(split == Run(stream, {}, outSize, {}));
    }
    return 0;
}
