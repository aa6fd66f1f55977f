#!/usr/bin/env python3
# SPDX-License-Identifier: LicenseRef-vou-board
"""Writes a small kernel image with a well-formed legacy U-Boot header (magic,
header CRC, data CRC; ARM Linux kernel, uncompressed), as mkimage makes one,
for fixtures that push or pack an image.

    make_uimage.py OUT [PAYLOAD_TEXT]
"""
import struct
import sys
import zlib


def uimage(data, name=b"vou fixture kernel"):
    def header(hcrc):
        # magic, header CRC, time, size, load, entry, data CRC, OS (Linux),
        # architecture (ARM), type (kernel), compression (none), name
        return struct.pack(">7I4B32s", 0x27051956, hcrc, 0, len(data), 0x80008000, 0x80008000,
                           zlib.crc32(data), 5, 2, 2, 0, name)
    return header(zlib.crc32(header(0))) + data


def main():
    data = (sys.argv[2] if len(sys.argv) > 2 else "fixture kernel\n").encode()
    with open(sys.argv[1], "wb") as f:
        f.write(uimage(data))


if __name__ == "__main__":
    main()
