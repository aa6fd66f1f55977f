// SPDX-License-Identifier: LicenseRef-vou-board
// The one maker of the kernel images that tests, the demo and the benches
// put into update archives: a U-Boot legacy image (64-byte header, every
// number big-endian) around any payload, with its header and data CRC-32,
// so that the host tool's checks before a push or a pack let it through.
// The shell scripts make theirs with the vou-test-image program built from
// this header (test_image_main.cpp).
#ifndef VOU_SIM_TEST_IMAGE_H
#define VOU_SIM_TEST_IMAGE_H

#include <zlib.h>

#include <cstdint>
#include <string>

namespace sim {

// The legacy header's size: an image is this many bytes more than its payload.
constexpr size_t kUImageHeaderSize = 64;

namespace test_image_detail {

inline void Put32(std::string &s, size_t at, uint32_t v)
{
    for (int i = 0; i < 4; ++i) {
        s[at + static_cast<size_t>(i)] = static_cast<char>(v >> (24 - 8 * i));
    }
}

inline uint32_t Crc32(const std::string &s, size_t from, size_t len)
{
    return static_cast<uint32_t>(
        crc32(0, reinterpret_cast<const Bytef *>(s.data() + from), static_cast<uInt>(len)));
}

}  // namespace test_image_detail

// A U-Boot legacy image of `payload`: an ARM Linux kernel, uncompressed,
// loaded and entered at 0x80008000, named `name` (at most 31 bytes kept).
inline std::string UImage(const std::string &payload, const std::string &name = "vou test image")
{
    using test_image_detail::Put32;
    std::string image(kUImageHeaderSize, '\0');
    Put32(image, 0, 0x27051956);                               // magic
    Put32(image, 8, 0);                                        // time stamp
    Put32(image, 12, static_cast<uint32_t>(payload.size()));   // data size
    Put32(image, 16, 0x80008000);                              // load address
    Put32(image, 20, 0x80008000);                              // entry point
    image[28] = 5;                                             // OS: Linux
    image[29] = 2;                                             // architecture: ARM
    image[30] = 2;                                             // type: kernel
    image[31] = 0;                                             // compression: none
    image.replace(32, std::min<size_t>(name.size(), 31), name, 0, 31);
    image += payload;
    Put32(image, 24, test_image_detail::Crc32(image, kUImageHeaderSize, payload.size()));  // data CRC
    Put32(image, 4, test_image_detail::Crc32(image, 0, kUImageHeaderSize));                // header CRC, over the header with it 0
    return image;
}

}  // namespace sim

#endif
