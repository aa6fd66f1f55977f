// Frame_Capture on any bytes, cut into pieces, with any buffer size and any
// head and tail. Checked: read index and held count stay in bounds, a
// returned frame runs from a head to the first tail behind it with no head
// between, and (the capture keeps no state but the flag and the fill) the
// frames found do not depend on where the input was cut.
#include <fuzzer/FuzzedDataProvider.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <vector>

#include "framing.h"
#include "fuzz_check.h"

namespace {

using Frames = std::vector<std::vector<uint8_t>>;

Frames Run(const std::vector<uint8_t> &stream, const std::vector<size_t> &cuts, uint32_t outSize, uint8_t head,
           uint8_t tail)
{
    std::unique_ptr<uint8_t[]> out(new uint8_t[outSize]);
    uint32_t outLen = 0;
    uint32_t inPos = 0;
    uint8_t capturing = 0;
    HeadTailCapture cap{out.get(), &outLen, outSize, &capturing, nullptr, 0, &inPos, head, tail};
    Frames frames;
    fuzzsupport::ForEachPiece(stream, cuts, [&](const uint8_t *piece, size_t n, size_t) {
        fuzzsupport::CaptureEach(
            cap, Frame_Capture, piece, n, [] {},
            [&](uint32_t before) {
                FUZZ_CHECK(inPos > before && capturing != 0);
                FUZZ_CHECK(outLen >= 1 && out[0] == head && out[outLen - 1] == tail);
                uint8_t *const last = out.get() + outLen - 1;
                FUZZ_CHECK(head == tail ? outLen == 1
                                        : std::find(out.get() + 1, last, head) == last &&
                                              std::find(out.get(), last, tail) == last);
                frames.emplace_back(out.get(), out.get() + outLen);
                outLen = 0;  // the caller's reset before the next frame
                capturing = 0;
            });
    });
    return frames;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    FuzzedDataProvider fdp(data, size);
    const uint32_t outSize = fdp.ConsumeIntegralInRange<uint32_t>(0, 300);
    const uint8_t head = fdp.ConsumeIntegral<uint8_t>();
    const uint8_t tail = fdp.ConsumeIntegral<uint8_t>();
    const std::vector<uint16_t> seeds = fuzzsupport::ConsumeCutSeeds(fdp);
    const std::vector<uint8_t> stream = fdp.ConsumeRemainingBytes<uint8_t>();
    const std::vector<size_t> cuts = fuzzsupport::Cuts(seeds, stream.size());
    FUZZ_CHECK(Run(stream, cuts, outSize, head, tail) == Run(stream, {}, outSize, head, tail));
    return 0;
}
