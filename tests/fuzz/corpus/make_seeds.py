#!/usr/bin/env python3
"""Writes the seed corpora of the fuzz targets from the unit tests' streams,
for update_cmd_fuzz from the host's command sequences, for archive_fuzz
gzip tars of each kind of member, and for uimage_fuzz U-Boot legacy images
sound and damaged.

The harnesses read their parameters with FuzzedDataProvider: integers are
taken from the end of the input, the byte stream from its front. Each seed
is therefore stream + parameter bytes, the first-read parameter last.
Run from anywhere; rewrites tests/fuzz/corpus/<target>/seed-*.
"""
import gzip
import hashlib
import io
import pathlib
import struct
import tarfile
import zlib

HERE = pathlib.Path(__file__).resolve().parent


def reflected_crc(data, crc, poly):
    for b in data:
        crc ^= b
        for _ in range(8):
            crc = (crc >> 1) ^ poly if crc & 1 else crc >> 1
    return crc


def crc8(data):
    return reflected_crc(data, 0x77, 0x8C)


def crc16(data):
    return reflected_crc(data, 0x3692, 0x8408)


def frame(payload, version=1):
    n = len(payload) + 13
    head = bytes([0x55, n & 0xFF, (version << 2) | (n >> 8)])
    body = head + bytes([crc8(head), 13, 14, 0x02, 0x01, 0x40, 9, 16]) + bytes(payload)
    return body + struct.pack("<H", crc16(body))


def write(target, seeds):
    d = HERE / target
    d.mkdir(exist_ok=True)
    for old in d.glob("seed-*"):
        old.unlink()
    for i, (name, data) in enumerate(seeds):
        (d / f"seed-{i:02d}-{name}").write_bytes(data)


def u16_from_end(v):
    """Bytes that FuzzedDataProvider reads back as the 2-byte value v."""
    return bytes([v & 0xFF, v >> 8])


f14 = frame([0x01])
f24 = frame(range(0x30, 0x3B))
bad = f14[:-1] + bytes([f14[-1] ^ 1])
v2 = frame(range(11), version=2)
len12 = bytes([0x55, 0x0C, 0x04, crc8(bytes([0x55, 0x0C, 0x04]))])
big = frame([0x55] * 1010)

# capture_fuzz: [cut count, clock moves, (size u16 if not largest), largest?]
largest = bytes([0, 0, 1])
def sized(n):
    return bytes([0, 0]) + u16_from_end(n) + bytes([0])
write("capture_fuzz", [
    ("two-frames", bytes([0x00, 0xAA]) + f14 + bytes([0x00]) + f24 + largest),
    ("stray-start", bytes([0x55]) + f14 + f14 + largest),
    ("length-12", len12 + f14 + largest),
    ("bad-check", bad + f24 + largest),
    ("too-long", f24 + f14 + sized(20)),
    ("version-2", v2 + largest),
    ("largest", big + largest),
    # five pieces cut at 5, 9, 14, 20, 30 with 999 ms between them
    ("cuts-999ms", f14 + f14 + f24 + b"".join(u16_from_end(999) + u16_from_end(c) for c in (5, 9, 14, 20, 30))
     + bytes([5, 1, 1])),
])

# headtail_fuzz: [cut count, tail, head, size u16]
def ht(stream, head=0x02, tail=0x03, size=64):
    return bytes(stream) + bytes([0, tail, head]) + u16_from_end(size)
write("headtail_fuzz", [
    ("restart", ht([0x00, 0x02, 0x41, 0x02, 0x42, 0x03])),
    ("two-frames", ht([0x02, 0x03, 0x09, 0x02, 0x05, 0x05, 0x03, 0x09])),
    ("too-long", ht([0x02, 0x41, 0x42, 0x43, 0x44, 0x03, 0x02, 0x45, 0x03], size=4)),
    ("hdlc", ht([0x7E, 0x01, 0x7D, 0x81, 0x02, 0x7F], head=0x7E, tail=0x7F)),
])

# headlen_fuzz: [cut count, head[3], head[2], head[1], head[0], head length - 2, largest?]
def hl(stream, head=(0xAA, 0x55), size=None):
    h = list(head) + [0] * (4 - len(head))
    tail = bytes([0, h[3], h[2], h[1], h[0], len(head) - 2])
    return bytes(stream) + tail + (bytes([1]) if size is None else u16_from_end(size) + bytes([0]))
frame8 = [0xAA, 0x55, 0x06, 0x00, 0x01, 0x02, 0x03, 0x04]
write("headlen_fuzz", [
    ("frame8", hl(frame8)),
    ("false-start", hl([0xAA] + frame8)),
    ("length-2", hl([0xAA, 0x55, 0x02, 0x00, 0x09])),
    ("length-1", hl([0xAA, 0x55, 0x01, 0x00, 0xAA] + frame8)),
    ("too-long", hl([0xAA, 0x55, 0x08, 0x00, 0xAA, 0x55, 0x02, 0x00, 0x09, 0x09] + frame8, size=8)),
    ("head-4", hl([0xDE, 0xAD, 0xBE, 0xEF, 0x03, 0x00, 0x42], head=(0xDE, 0xAD, 0xBE, 0xEF))),
])

# hexcodec_fuzz: [short output?, slack, escape, tail, head]
def hx(data, head=0x7E, tail=0x7F, esc=0x7D, slack=0, short=0):
    return bytes(data) + bytes([short, slack, esc, tail, head])
write("hexcodec_fuzz", [
    ("escaped-head", hx([0x01, 0x7E, 0x02])),
    ("encoded", hx([0x7E, 0x01, 0x7D, 0x81, 0x02, 0x7F])),
    ("escape-before-tail", hx([0x7E, 0x01, 0x7D, 0x7F])),
    ("empty", hx([])),
    ("short-output", hx([0x7D, 0x7E, 0x7F, 0x00], slack=1, short=1)),
])

# update_cmd_fuzz: [flags] then records of [set, id, receiver, sender, payload
# length u16 little-endian, payload]; flags bit 0 fails the shell commands,
# bit 1 the NAND write, bit 2 the verify.
SET_UPDATE, SET_PARAM = 0x00, 0x08
ENTER_LOADER, LOAD_START, LOAD_DATA, LOAD_FINISH = 0x07, 0x08, 0x09, 0x0A
REBOOT, GET_DEVICE_STATE, FW_UPGRADE_CTRL = 0x0B, 0x0C, 0x41
PARAM_SET, PARAM_GET = 0x01, 0x02
ITEM_READ_ONLY, ITEM_READ_WRITE = 20, 26
BLOCK = 980


def rec(cmd_set, cmd, payload=b""):
    payload = bytes(payload)
    return bytes([cmd_set, cmd, 0x0D, 0x01]) + struct.pack("<H", len(payload)) + payload


def load_start(size):
    return rec(SET_UPDATE, LOAD_START, b"\x00" + struct.pack("<I", size) + bytes(8))


def load_data(index, data):
    return rec(SET_UPDATE, LOAD_DATA, b"\x00" + struct.pack("<IH", index, len(data)) + bytes(data))


def transfer(flags):
    archive = bytes(i & 0xFF for i in range(2000))
    blocks = [archive[i:i + BLOCK] for i in range(0, len(archive), BLOCK)]
    return (bytes([flags]) + load_start(len(archive))
            + b"".join(load_data(i, b) for i, b in enumerate(blocks))
            + rec(SET_UPDATE, LOAD_FINISH, b"\x00" + hashlib.md5(archive).digest()))


write("update_cmd_fuzz", [
    ("control", bytes([0])
     + rec(SET_UPDATE, GET_DEVICE_STATE)
     + rec(SET_UPDATE, ENTER_LOADER, [1])
     + rec(SET_UPDATE, REBOOT, b"\x00\x00" + struct.pack("<I", 1000))
     + rec(SET_UPDATE, FW_UPGRADE_CTRL, [4])  # stop pushing
     + rec(SET_PARAM, PARAM_GET, [ITEM_READ_ONLY, ITEM_READ_WRITE])
     # item, length, value: the writable item, then the read-only one
     + rec(SET_PARAM, PARAM_SET, [ITEM_READ_WRITE, 1, 5, ITEM_READ_ONLY, 1, 5])),
    # the last of three blocks first, then an index beyond any
    ("out-of-order", bytes([0]) + load_start(2000) + load_data(2, b"abcde") + load_data(0xFFFFFFFF, b"")),
    ("transfer", transfer(0)),
    ("transfer-bad-nand", transfer(2)),
])

# sums_fuzz: the sha256sums text itself, as sha256sum prints it, and near misses.
def sums_line(name, content):
    return hashlib.sha256(content).hexdigest().encode() + b"  " + name + b"\n"


good_sums = sums_line(b"uImage_DM810X_TI_EVM", b"image") + sums_line(b"upgradefinish", b"#!/bin/sh\n")
write("sums_fuzz", [
    ("two-members", good_sums),
    ("one-member", sums_line(b"upgradefinish", b"")),
    ("binary-mark", good_sums.replace(b"  u", b" *u", 1)),
    ("upper-case", good_sums.upper()),
    ("no-final-newline", good_sums[:-1]),
    ("listed-twice", good_sums + sums_line(b"upgradefinish", b"x")),
    ("path", sums_line(b"../etc/passwd", b"x")),
])


# archive_fuzz: gzip tars as the host sends them, one of each kind of member
# and header the walk meets. Fixed times and owners: the same bytes each run.
IMAGE, SCRIPT = b"image", b"#!/bin/sh\n"
SIGNED = [("uImage_DM810X_TI_EVM", IMAGE), ("upgradefinish", SCRIPT), ("sha256sums", good_sums),
          ("sha256sums.sig", bytes(64))]


def tar_gz(entries, fmt=tarfile.GNU_FORMAT, tail=b""):
    """entries: (name, bytes) for a file, or (name, None, tarfile type, link target)."""
    raw = io.BytesIO()
    with tarfile.open(fileobj=raw, mode="w", format=fmt) as t:
        for e in entries:
            info = tarfile.TarInfo(e[0])
            info.mtime, info.uname, info.gname, info.mode = 1700000000, "root", "root", 0o644
            if e[1] is not None:
                info.size = len(e[1])
                t.addfile(info, io.BytesIO(e[1]))
            else:
                info.type, info.linkname = e[2], e[3]
                info.mode = 0o755 if e[2] == tarfile.DIRTYPE else 0o777 if e[2] == tarfile.SYMTYPE else 0o644
                t.addfile(info)
    return gzip.compress(raw.getvalue() + tail, mtime=0)


long_name = "d" * 60 + "/" + "f" * 60
write("archive_fuzz", [
    ("signed-gnu", tar_gz([("./", None, tarfile.DIRTYPE, "")] + SIGNED)),
    ("signed-ustar", tar_gz(SIGNED, fmt=tarfile.USTAR_FORMAT)),
    ("regular-only", tar_gz([("uImage_DM810X_TI_EVM", IMAGE)])),
    ("directory", tar_gz(SIGNED + [("sub/", None, tarfile.DIRTYPE, "")])),
    ("symlink", tar_gz(SIGNED + [("lnk", None, tarfile.SYMTYPE, "/etc/passwd")])),
    ("hard-link", tar_gz(SIGNED + [("hard", None, tarfile.LNKTYPE, "upgradefinish")])),
    ("gnu-long-name", tar_gz(SIGNED + [("x" * 120, b"long")])),
    ("pax-header", tar_gz(SIGNED + [("p" * 120, b"pax")], fmt=tarfile.PAX_FORMAT)),
    ("ustar-prefix", tar_gz(SIGNED + [(long_name, b"prefixed")], fmt=tarfile.USTAR_FORMAT)),
    ("zeros-after-record", tar_gz(SIGNED, tail=bytes(10240))),
])


# uimage_fuzz: [seal, cut count, cut u16 each, the first read last] then the
# image; seal bit 0 has the harness write the header CRC, bit 1 the data CRC.
# A U-Boot legacy header: magic, header CRC, time, data size, load address,
# entry point, data CRC, OS, architecture, type, compression, 32-byte name.
def uimage(data, size=None, data_crc=None, magic=0x27051956, header_crc=None):
    size = len(data) if size is None else size
    data_crc = zlib.crc32(data) if data_crc is None else data_crc
    def head(crc):
        return struct.pack(">7I4B32s", magic, crc, 1700000000, size, 0x80008000, 0x80008000, data_crc,
                           5, 2, 2, 0, b"vou-board")
    crc = zlib.crc32(head(0)) if header_crc is None else header_crc
    return head(crc) + data


def cut_at(*cuts, seal=0):
    return b"".join(u16_from_end(c) for c in reversed(cuts)) + bytes([len(cuts), seal])


kernel = bytes((i * 7) & 0xFF for i in range(300))
good_image = uimage(kernel)
write("uimage_fuzz", [
    ("valid", good_image + cut_at()),
    # cut within the magic, at the header's end and within the data
    ("valid-cut", good_image + cut_at(2, 63, 64, 65, 200)),
    ("bad-magic", uimage(kernel, magic=0x27051957) + cut_at()),
    ("bad-header-crc", uimage(kernel, header_crc=zlib.crc32(b"x")) + cut_at(10)),
    ("bad-data-crc", uimage(kernel, data_crc=zlib.crc32(kernel[:-1])) + cut_at(100)),
    ("short-header", good_image[:40] + cut_at(20)),
    ("short-data", good_image[:-1] + cut_at(64)),
    ("padding", good_image + bytes([0xFF]) * 128 + cut_at(300, 364)),
    ("empty-data", uimage(b"") + cut_at(64)),
    ("script", b"#!/bin/sh\nexit 0\n" + cut_at()),
    # CRCs left to the harness: a data size beyond the seeds' own, then short
    ("sealed-big", uimage(bytes(5000), header_crc=0, data_crc=0) + cut_at(64, 1000, seal=3)),
    ("sealed-short", uimage(bytes(5000), header_crc=0, data_crc=0)[:3000] + cut_at(seal=3)),
])
