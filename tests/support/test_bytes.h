// Byte strings for the unit tests.
#ifndef VOU_TEST_BYTES_H
#define VOU_TEST_BYTES_H

#include <cstdint>
#include <initializer_list>
#include <random>
#include <string>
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

// The characters of s, without a terminating NUL.
inline Bytes Ascii(const std::string &s)
{
    return Bytes(s.begin(), s.end());
}

// n bytes drawn from rng: the same seed gives the same bytes.
inline Bytes RandomBytes(std::mt19937 &rng, size_t n)
{
    Bytes b(n);
    for (auto &x : b) {
        x = static_cast<uint8_t>(rng());
    }
    return b;
}

}  // namespace testbytes

#endif
