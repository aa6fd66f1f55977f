// Shared by the fuzz targets: a check that stays on in every build and stops
// the fuzzer with the failing condition, so the input is kept as a finding;
// and the cutting of a stream into the pieces a receiver is handed.
#ifndef VOU_FUZZ_CHECK_H
#define VOU_FUZZ_CHECK_H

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

}  // namespace fuzzsupport

#endif
