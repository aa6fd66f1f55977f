// Byte strings for the unit tests.
#ifndef VOU_TEST_BYTES_H
#define VOU_TEST_BYTES_H

#include <cstdint>
#include <initializer_list>
#include <vector>

namespace testbytes {

using Bytes = std::vector<uint8_t>;

// The parts one after the other.
inline Bytes Cat(std::initializer_list<Bytes> parts)
{
    Bytes all;
    for (const auto &p : parts) {
        all.insert(all.end(), p.begin(), p.end());
    }
    return all;
}

}  // namespace testbytes

#endif
