// The host tool's U-Boot image check on any bytes, fed whole and fed in the
// pieces an archive walk might hand out. Checked: the verdict does not depend
// on where the bytes were cut, nor on whether the whole-file form or the
// piecewise form ran; the image is accepted exactly when an independent
// reading of the header (magic, header CRC-32 with its field zeroed, data
// size, data CRC-32 over that many bytes after the header) says it holds;
// the magic tests agree with that reading; every verdict is one line. The
// input may ask for its CRC fields to be made right before it is checked.
#include <zlib.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "fuzz_check.h"
#include "precheck.h"

namespace {

// The harness's own reading of the header: its own offsets and magic, not
// the check's constants.
constexpr size_t kHeaderLen = 64;
constexpr uint32_t kMagic = 0x27051956;

uint32_t Be32(const std::vector<uint8_t> &b, size_t at)
{
    return uint32_t{b[at]} << 24 | uint32_t{b[at + 1]} << 16 | uint32_t{b[at + 2]} << 8 | b[at + 3];
}

uint32_t Crc32(const uint8_t *p, size_t n)
{
    return static_cast<uint32_t>(crc32(crc32(0, nullptr, 0), p, static_cast<uInt>(n)));
}

bool Holds(const std::vector<uint8_t> &b)
{
    if (b.size() < kHeaderLen || Be32(b, 0) != kMagic) {
        return false;
    }
    std::vector<uint8_t> zeroed(b.begin(), b.begin() + kHeaderLen);
    std::fill(zeroed.begin() + 4, zeroed.begin() + 8, uint8_t{0});
    if (Crc32(zeroed.data(), kHeaderLen) != Be32(b, 4)) {
        return false;
    }
    const uint64_t dataSize = Be32(b, 12);
    if (b.size() - kHeaderLen < dataSize) {
        return false;
    }
    return Crc32(b.data() + kHeaderLen, static_cast<size_t>(dataSize)) == Be32(b, 24);
}

void Put32(std::vector<uint8_t> &b, size_t at, uint32_t v)
{
    for (size_t i = 0; i < 4; ++i) {
        b[at + i] = static_cast<uint8_t>(v >> (24 - 8 * i));
    }
}

// A fuzzer cannot forge a CRC: on request the harness writes the right data
// CRC (bit 1, over the data bytes present) and header CRC (bit 0) into the
// input, so that the checks past them are reached with any data size.
void Seal(std::vector<uint8_t> &b, uint8_t how)
{
    if (b.size() < kHeaderLen) {
        return;
    }
    if ((how & 2) != 0) {
        const size_t present = std::min<size_t>(Be32(b, 12), b.size() - kHeaderLen);
        Put32(b, 24, Crc32(b.data() + kHeaderLen, present));
    }
    if ((how & 1) != 0) {
        Put32(b, 4, 0);
        Put32(b, 4, Crc32(b.data(), kHeaderLen));
    }
}

bool OneLine(const std::string &s)
{
    return s.find('\n') == std::string::npos && s.find('\r') == std::string::npos;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    FuzzedDataProvider fdp(data, size);
    const uint8_t seal = fdp.ConsumeIntegral<uint8_t>();
    const std::vector<uint16_t> seeds = fuzzsupport::ConsumeCutSeeds(fdp);
    std::vector<uint8_t> bytes = fdp.ConsumeRemainingBytes<uint8_t>();
    Seal(bytes, seal);
    const std::vector<size_t> cuts = fuzzsupport::Cuts(seeds, bytes.size());
    const std::string file(bytes.begin(), bytes.end());

    vou::UImageCheck whole;
    whole.Feed(bytes.data(), bytes.size());
    vou::UImageCheck pieces;
    fuzzsupport::ForEachPiece(bytes, cuts, [&](const uint8_t *piece, size_t n, size_t) { pieces.Feed(piece, n); });

    const std::string verdict = whole.Verdict();
    FUZZ_CHECK(pieces.Verdict() == verdict);
    FUZZ_CHECK(vou::UImageProblem(file) == verdict);
    FUZZ_CHECK(OneLine(verdict));
    FUZZ_CHECK(verdict.empty() == Holds(bytes));

    const bool magic = bytes.size() >= 4 && Be32(bytes, 0) == kMagic;
    FUZZ_CHECK(whole.HasMagic() == magic && pieces.HasMagic() == magic);
    FUZZ_CHECK(vou::StartsAsUImage(file) == magic);

    // The finishing script's check on the same bytes.
    const std::string script = vou::ScriptProblem(file);
    FUZZ_CHECK(OneLine(script));
    FUZZ_CHECK(script.empty() == (file.rfind("#!", 0) == 0));
    return 0;
}
