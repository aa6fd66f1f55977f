// Frame_CapByHeadAndLen on any bytes, cut into pieces, with any buffer size
// and a head of 2 to 4 bytes. Checked: read index and held count stay in
// bounds, the state is always one the function may leave behind, a returned
// frame is its head, a length L >= 2 and L - 2 more bytes, and with a buffer
// for the largest frame the frames found do not depend on the cuts.
#include <fuzzer/FuzzedDataProvider.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "framing.h"
#include "fuzz_check.h"

namespace {

constexpr uint32_t kLargest = 4 + 0xFFFF;  // longest head plus the largest L

using Frames = std::vector<std::vector<uint8_t>>;

Frames Run(const std::vector<uint8_t> &stream, const std::vector<size_t> &cuts, uint32_t outSize,
           const uint8_t *head, uint8_t headLen)
{
    std::unique_ptr<uint8_t[]> out(new uint8_t[outSize]);
    uint32_t outLen = 0;
    uint32_t inPos = 0;
    uint32_t state = 0;
    uint32_t lenField = 0;
    HeadLenCapture cap{out.get(), &outLen, outSize, &state, &lenField, nullptr, 0, &inPos, {}, headLen};
    std::memcpy(cap.aucHead, head, 4);
    Frames frames;
    fuzzsupport::ForEachPiece(stream, cuts, [&](const uint8_t *piece, size_t n, size_t) {
        fuzzsupport::CaptureEach(
            cap, Frame_CapByHeadAndLen, piece, n,
            [&] {
                FUZZ_CHECK(state < headLen ||
                           (state >= HEADLEN_STATE_HEAD_DONE && state <= HEADLEN_STATE_LEN_DONE));
            },
            [&](uint32_t) {
                FUZZ_CHECK(state == HEADLEN_STATE_LEN_DONE);
                FUZZ_CHECK(outLen >= headLen + 2u && std::memcmp(out.get(), head, headLen) == 0);
                const uint32_t len = out[headLen] | (out[headLen + 1] << 8);
                FUZZ_CHECK(len >= 2 && len == lenField && outLen == headLen + len);
                // A frame with nothing behind its length is only seen with a byte after it.
                FUZZ_CHECK(len != 2 || inPos < n);
                frames.emplace_back(out.get(), out.get() + outLen);
                outLen = 0;  // the caller's reset before the next frame
                state = 0;
            });
    });
    return frames;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    FuzzedDataProvider fdp(data, size);
    const uint32_t outSize = fdp.ConsumeBool() ? kLargest : fdp.ConsumeIntegralInRange<uint32_t>(0, 300);
    const auto headLen = fdp.ConsumeIntegralInRange<uint8_t>(2, 4);
    uint8_t head[4];
    for (auto &b : head) {
        b = fdp.ConsumeIntegral<uint8_t>();
    }
    const std::vector<uint16_t> seeds = fuzzsupport::ConsumeCutSeeds(fdp);
    const std::vector<uint8_t> stream = fdp.ConsumeRemainingBytes<uint8_t>();
    const std::vector<size_t> cuts = fuzzsupport::Cuts(seeds, stream.size());
    const Frames split = Run(stream, cuts, outSize, head, headLen);
    if (outSize >= kLargest) {
        FUZZ_CHECK(split == Run(stream, {}, outSize, head, headLen));
    }
    return 0;
}
