// SPDX-License-Identifier: LicenseRef-vou-board
// vou-test-image PAYLOAD OUT: writes OUT, the U-Boot image of PAYLOAD's
// bytes (test_image.h), for the scripts that make update archives.
#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>

#include "test_image.h"

int main(int argc, char **argv)
{
    if (argc != 3) {
        std::fprintf(stderr, "usage: vou-test-image PAYLOAD OUT\n");
        return 1;
    }
    std::ifstream in(argv[1], std::ios::binary);
    if (!in) {
        std::fprintf(stderr, "vou-test-image: %s: cannot open\n", argv[1]);
        return 2;
    }
    const std::string payload((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::ofstream out(argv[2], std::ios::binary | std::ios::trunc);
    out << sim::UImage(payload);
    out.close();
    if (!out) {
        std::fprintf(stderr, "vou-test-image: %s: cannot write\n", argv[2]);
        return 2;
    }
    return 0;
}
