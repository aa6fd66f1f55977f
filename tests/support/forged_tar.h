// SPDX-License-Identifier: LicenseRef-vou-board
// A tar archive's bytes with the edits a forger makes where a signature does
// not reach: header fields (checksum kept right, or not), cuts, what follows
// the end marker. Written from the tar layout alone, with its offsets as
// literals, so that it checks the product's own names for them.
#ifndef VOU_TEST_FORGED_TAR_H
#define VOU_TEST_FORGED_TAR_H

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>

namespace forgedtar {

struct Tar {
    std::string bytes;

    // Where the header of the n-th member starts (0: the first).
    size_t HeaderAt(int n) const
    {
        size_t at = 0;
        for (; n > 0; --n) {
            const uint64_t size = std::strtoull(bytes.substr(at + 124, 12).c_str(), nullptr, 8);
            at += static_cast<size_t>(512 + (size + 511) / 512 * 512);
        }
        return at;
    }
    void Put(size_t at, const std::string &value) { bytes.replace(at, value.size(), value); }
    // The header's checksum made right again, as an unsigned sum of its
    // bytes or, as old tars wrote it, a signed one.
    void Rechecksum(size_t header, bool asSigned = false)
    {
        Put(header + 148, std::string(8, ' '));
        long sum = 0;
        for (size_t i = 0; i < 512; ++i) {
            const auto c = static_cast<unsigned char>(bytes[header + i]);
            sum += asSigned ? static_cast<signed char>(c) : c;
        }
        char field[24];  // six digits and their NUL: at most 512 x 255
        std::snprintf(field, sizeof field, "%06lo", static_cast<unsigned long>(sum));
        Put(header + 148, std::string(field, 7));
    }
    // Sets a field of the n-th member's header, checksum kept right.
    void SetField(int member, size_t offset, const std::string &value)
    {
        const size_t h = HeaderAt(member);
        Put(h + offset, value);
        Rechecksum(h);
    }
};

using Forge = std::function<void(Tar &)>;

inline const Forge kAsIs = [](Tar &) {};

// A field's edit on the n-th member's header.
inline Forge Field(size_t offset, std::string value, int member = 0)
{
    return [offset, value, member](Tar &tar) { tar.SetField(member, offset, value); };
}

// Cuts the tar `into` bytes past the start of the n-th member's data: a
// reader that reads that data meets the end of the stream.
inline Forge CutInto(int member, size_t into)
{
    return [member, into](Tar &tar) { tar.bytes.resize(tar.HeaderAt(member) + 512 + into); };
}

}  // namespace forgedtar

#endif
