// Shared by the fuzz targets: a check that stays on in every build and stops
// the fuzzer with the failing condition, so the input is kept as a finding;
// the cutting of a stream into the pieces a receiver is handed; and the loop
// a receiver runs over one piece with a capture function.
#ifndef VOU_FUZZ_CHECK_H
#define VOU_FUZZ_CHECK_H

#include <fuzzer/FuzzedDataProvider.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <vector>

#define FUZZ_CHECK(cond)                                                                   \
    do {                                                                                   \
        if (!(cond)) {                                                                     \
            std::fprintf(stderr, "%s:%d: check failed: %s\n", __FILE__, __LINE__, #cond); \
            std::abort();                                                                  \
        }                                                                                  \
    } while (0)

namespace fuzzsupport {

// Calls fn(piece, length, index) for each piece of the stream between the
// cut points (ascending, within the stream), in order. Each piece is a heap
// block of exactly its length, so ASan sees any read past it.
template <typename Fn>
void ForEachPiece(const std::vector<uint8_t> &stream, const std::vector<size_t> &cuts, Fn fn)
{
    size_t at = 0;
    for (size_t i = 0; i <= cuts.size(); ++i) {
        const size_t end = i < cuts.size() ? cuts[i] : stream.size();
        const size_t n = end - at;
        std::unique_ptr<uint8_t[]> piece(new uint8_t[n]);
        std::copy(stream.begin() + static_cast<long>(at), stream.begin() + static_cast<long>(end), piece.get());
        at = end;
        fn(static_cast<const uint8_t *>(piece.get()), n, i);
    }
}

// Up to 16 seeds of cut points, read before the stream.
inline std::vector<uint16_t> ConsumeCutSeeds(FuzzedDataProvider &fdp)
{
    const uint8_t cutCount = fdp.ConsumeIntegralInRange<uint8_t>(0, 16);
    std::vector<uint16_t> seeds;
    for (uint8_t i = 0; i < cutCount; ++i) {
        seeds.push_back(fdp.ConsumeIntegral<uint16_t>());
    }
    return seeds;
}

// The cut points for a stream of the given length: each seed modulo the
// length + 1, ascending.
template <typename Seed>
std::vector<size_t> Cuts(const std::vector<Seed> &seeds, size_t streamLen)
{
    std::vector<size_t> cuts;
    for (Seed seed : seeds) {
        cuts.push_back(seed % (streamLen + 1));
    }
    std::sort(cuts.begin(), cuts.end());
    return cuts;
}

// Hands one piece to capture(&cap) from its start and calls it again until it
// says the piece is used up (-1). Checked on every call: it returns 0 or -1,
// the read index moves only forward and stays within the piece, the fill stays
// within the buffer; then checkEach() runs. After each frame (0), onFrame runs
// with the read index the call started from.
template <typename Cap, typename CaptureFn, typename CheckFn, typename FrameFn>
void CaptureEach(Cap &cap, CaptureFn capture, const uint8_t *piece, size_t n, CheckFn checkEach, FrameFn onFrame)
{
    cap.pucIn = piece;
    cap.ulInLen = static_cast<uint32_t>(n);
    uint32_t &inPos = *cap.pulInPos;
    inPos = 0;
    for (;;) {
        const uint32_t before = inPos;
        const int rc = capture(&cap);
        FUZZ_CHECK(rc == 0 || rc == -1);
        FUZZ_CHECK(inPos <= n && inPos >= before);
        FUZZ_CHECK(*cap.pulOutLen <= cap.ulOutSize);
        checkEach();
        if (rc == -1) {
            FUZZ_CHECK(inPos == n);
            break;
        }
        onFrame(before);
    }
}

}  // namespace fuzzsupport

#endif
