// Fake MTD character devices (/dev/mtd0 .. /dev/mtd9; in the sandbox plain
// files at those paths, which hold the partition's bytes). The test creates
// the file with the partition's size and contents.
//   MEMGETINFO      NAND geometry from VOU_MTD_GEOMETRY="size:erasesize:writesize"
//                   (numbers in any strtoul base; default 1048576:131072:2048)
//   MEMGETBADBLOCK  1 when the block is in the bad-block list, else 0; an
//                   offset beyond the partition: -1/EINVAL
//   MEMSETBADBLOCK  adds the block to the list; logged "bad <block>"
//   MEMERASE        fills the block(s) with 0xFF in the file; an unaligned
//                   range: -1/EINVAL; a bad block: -1/EIO (as NAND drivers
//                   refuse to erase one); logged "erase <block>"
//   other requests: -1/ENOTTY.
// MEMERASE and MEMSETBADBLOCK on a descriptor opened read-only: -1/EPERM, as
// the kernel's MTD char device refuses them there.
// The bad-block list lives in "<VOU_DEVICE_STATE>/mtd<N>.bad" (block numbers,
// one a line), so a block marked in one process is bad in the next; when the
// file is first created it is seeded from VOU_MTD_BAD="3,7".
//
// Writes: pwrite on such a device behaves like NAND programming: offset and
// length must be whole pages (-1/EINVAL otherwise; the kernel also takes
// subpages where the NAND driver allows subpage writes, which this fake does
// not) and the bytes written are
// ANDed into what is there (bits only go from 1 to 0, so a page written
// without an erase before it comes out wrong). As the kernel's char device
// does, a write starting at or beyond the partition's end fails with ENOSPC,
// and one running past the end is cut short there (a short count).
// VOU_MTD_WRITE_EIO="2,5" makes
// every pwrite that touches those blocks fail with EIO, writing nothing.
// Plain write() is not faulted here (dev_faults.cpp owns write()).
//
// Reads: VOU_MTD_READ_CORRUPT="1" makes pread on such a device return the
// bytes of those blocks with bit 0 of the first byte read from each flipped
// (what an uncaught bit error would look like); the file is not changed.
#include <dlfcn.h>
#include <fcntl.h>
#include <sys/ioctl.h>
#include <mtd/mtd-user.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "interposer.h"

namespace {

// The 64-bit entry points carry every call: on the unit's 32-bit ABI the
// programs (built with 64-bit file offsets) call pread64/pwrite64, and an
// off_t there would cut offsets at 2 GiB.
using PwriteFn = ssize_t (*)(int, const void *, size_t, off64_t);

constexpr uint32_t kMemGetInfo = static_cast<uint32_t>(MEMGETINFO);
constexpr uint32_t kMemErase = static_cast<uint32_t>(MEMERASE);
constexpr uint32_t kMemGetBad = static_cast<uint32_t>(MEMGETBADBLOCK);
constexpr uint32_t kMemSetBad = static_cast<uint32_t>(MEMSETBADBLOCK);

struct Geometry {
    uint32_t size = 1048576;
    uint32_t erasesize = 131072;
    uint32_t writesize = 2048;
};

using PreadFn = ssize_t (*)(int, void *, size_t, off64_t);

PwriteFn RealPwrite()
{
    static PwriteFn real = reinterpret_cast<PwriteFn>(dlsym(RTLD_NEXT, "pwrite64"));
    return real;
}

PreadFn RealPread()
{
    static PreadFn real = reinterpret_cast<PreadFn>(dlsym(RTLD_NEXT, "pread64"));
    return real;
}

Geometry GetGeometry()
{
    Geometry g;
    const char *env = std::getenv("VOU_MTD_GEOMETRY");
    if (env != nullptr && *env != '\0') {
        char *end = nullptr;
        g.size = static_cast<uint32_t>(std::strtoul(env, &end, 0));
        if (end != nullptr && *end == ':') {
            g.erasesize = static_cast<uint32_t>(std::strtoul(end + 1, &end, 0));
        }
        if (end != nullptr && *end == ':') {
            g.writesize = static_cast<uint32_t>(std::strtoul(end + 1, &end, 0));
        }
    }
    return g;
}

bool IsMtdPath(const char *path)
{
    return std::strncmp(path, "/dev/mtd", 8) == 0 && path[8] >= '0' && path[8] <= '9' && path[9] == '\0';
}

bool FdMtdPath(int fd, char *path, size_t size)
{
    return vouipc::FdPath(fd, path, size) && IsMtdPath(path);
}

std::vector<uint32_t> ParseList(const char *text)
{
    std::vector<uint32_t> list;
    while (text != nullptr && *text != '\0') {
        char *end = nullptr;
        const unsigned long v = std::strtoul(text, &end, 0);
        if (end == text) {
            break;
        }
        list.push_back(static_cast<uint32_t>(v));
        text = *end != '\0' ? end + 1 : end;
    }
    return list;
}

bool Contains(const std::vector<uint32_t> &list, uint32_t v)
{
    for (uint32_t x : list) {
        if (x == v) {
            return true;
        }
    }
    return false;
}

void BadListPath(const char *devPath, char *out, size_t size)
{
    char name[264];  // room for any path the fd may have
    std::snprintf(name, sizeof name, "%s.bad", devPath + 5);  // "mtd2.bad"
    vouipc::StatePath(name, out, size);
}

std::vector<uint32_t> LoadBad(const char *devPath)
{
    char path[512];
    BadListPath(devPath, path, sizeof path);
    FILE *f = std::fopen(path, "re");
    if (f == nullptr) {
        const std::vector<uint32_t> seed = ParseList(std::getenv("VOU_MTD_BAD"));
        FILE *out = std::fopen(path, "we");
        if (out != nullptr) {
            for (uint32_t b : seed) {
                std::fprintf(out, "%u\n", b);
            }
            std::fclose(out);
        }
        return seed;
    }
    std::vector<uint32_t> list;
    unsigned b = 0;
    while (std::fscanf(f, "%u", &b) == 1) {
        list.push_back(b);
    }
    std::fclose(f);
    return list;
}

bool AddBad(const char *devPath, uint32_t block)
{
    LoadBad(devPath);  // seeds the file when it is missing
    char path[512];
    BadListPath(devPath, path, sizeof path);
    FILE *f = std::fopen(path, "ae");
    if (f == nullptr) {
        return false;
    }
    std::fprintf(f, "%u\n", block);
    return std::fclose(f) == 0;
}

bool FillErased(const char *devPath, off64_t start, size_t len)
{
    const int fd = open(devPath, O_WRONLY | O_CLOEXEC);
    if (fd < 0) {
        return false;
    }
    std::vector<uint8_t> ff(len, 0xFF);
    const bool ok = RealPwrite()(fd, ff.data(), len, start) == static_cast<ssize_t>(len);
    close(fd);
    return ok;
}

int MtdIoctl(int fd, uint32_t request, void *arg, int *err, char *note, size_t noteSize)
{
    char path[256];
    if (!FdMtdPath(fd, path, sizeof path)) {
        return vouipc::kNotMine;
    }
    if (arg == nullptr) {
        *err = EFAULT;
        return -1;
    }
    const Geometry g = GetGeometry();
    const uint32_t blocks = g.erasesize != 0 ? g.size / g.erasesize : 0;
    if (request == kMemGetInfo) {
        auto *info = static_cast<struct mtd_info_user *>(arg);
        std::memset(info, 0, sizeof *info);
        info->type = MTD_NANDFLASH;
        info->flags = MTD_CAP_NANDFLASH;
        info->size = g.size;
        info->erasesize = g.erasesize;
        info->writesize = g.writesize;
        info->oobsize = 64;
        std::snprintf(note, noteSize, "info %u:%u:%u", g.size, g.erasesize, g.writesize);
        return 0;
    }
    if (request == kMemErase || request == kMemSetBad) {
        const int mode = fcntl(fd, F_GETFL);
        if (mode < 0 || (mode & O_ACCMODE) == O_RDONLY) {
            std::snprintf(note, noteSize, "%s on a read-only descriptor", request == kMemErase ? "erase" : "bad");
            *err = EPERM;
            return -1;
        }
    }
    if (request == kMemGetBad || request == kMemSetBad) {
        const loff_t offset = *static_cast<const loff_t *>(arg);
        if (offset < 0 || g.erasesize == 0 || static_cast<uint64_t>(offset) >= g.size) {
            *err = EINVAL;
            return -1;
        }
        const auto block = static_cast<uint32_t>(static_cast<uint64_t>(offset) / g.erasesize);
        if (request == kMemGetBad) {
            const int bad = Contains(LoadBad(path), block) ? 1 : 0;
            std::snprintf(note, noteSize, "isbad %u", block);
            return bad;
        }
        std::snprintf(note, noteSize, "bad %u", block);
        if (!AddBad(path, block)) {
            *err = EIO;
            return -1;
        }
        return 0;
    }
    if (request == kMemErase) {
        const auto *erase = static_cast<const struct erase_info_user *>(arg);
        std::snprintf(note, noteSize, "erase %u", g.erasesize != 0 ? erase->start / g.erasesize : 0);
        if (g.erasesize == 0 || erase->start % g.erasesize != 0 || erase->length == 0 ||
            erase->length % g.erasesize != 0 || erase->start / g.erasesize + erase->length / g.erasesize > blocks) {
            *err = EINVAL;
            return -1;
        }
        const std::vector<uint32_t> bad = LoadBad(path);
        for (uint32_t b = erase->start / g.erasesize; b < (erase->start + erase->length) / g.erasesize; ++b) {
            if (Contains(bad, b)) {
                *err = EIO;
                return -1;
            }
        }
        if (!FillErased(path, static_cast<off64_t>(erase->start), erase->length)) {
            *err = EIO;
            return -1;
        }
        return 0;
    }
    *err = ENOTTY;
    return -1;
}

ssize_t MtdPwrite(int fd, const void *buf, size_t count, off64_t offset)
{
    char path[256];
    if (!FdMtdPath(fd, path, sizeof path)) {
        return RealPwrite()(fd, buf, count, offset);
    }
    const Geometry g = GetGeometry();
    if (offset >= 0 && static_cast<uint64_t>(offset) >= g.size) {
        errno = ENOSPC;
        return -1;
    }
    if (offset >= 0 && static_cast<uint64_t>(offset) + count > g.size) {
        count = static_cast<size_t>(g.size - static_cast<uint64_t>(offset));
    }
    if (g.writesize == 0 || g.erasesize == 0 || offset < 0 || offset % g.writesize != 0 ||
        count % g.writesize != 0) {
        errno = EINVAL;
        return -1;
    }
    if (count == 0) {
        return 0;
    }
    const std::vector<uint32_t> eio = ParseList(std::getenv("VOU_MTD_WRITE_EIO"));
    const auto first = static_cast<uint32_t>(offset / g.erasesize);
    const auto last = static_cast<uint32_t>((static_cast<uint64_t>(offset) + count - 1) / g.erasesize);
    for (uint32_t b = first; b <= last; ++b) {
        if (Contains(eio, b)) {
            errno = EIO;
            return -1;
        }
    }
    // Programming only clears bits.
    std::vector<uint8_t> cells(count);
    if (RealPread()(fd, cells.data(), count, offset) != static_cast<ssize_t>(count)) {
        std::fill(cells.begin(), cells.end(), 0xFF);
    }
    const auto *in = static_cast<const uint8_t *>(buf);
    for (size_t i = 0; i < count; ++i) {
        cells[i] &= in[i];
    }
    return RealPwrite()(fd, cells.data(), count, offset);
}

ssize_t MtdPread(int fd, void *buf, size_t count, off64_t offset)
{
    const ssize_t n = RealPread()(fd, buf, count, offset);
    const char *env = std::getenv("VOU_MTD_READ_CORRUPT");
    char path[256];
    if (n <= 0 || env == nullptr || *env == '\0' || !FdMtdPath(fd, path, sizeof path)) {
        return n;
    }
    const std::vector<uint32_t> corrupt = ParseList(env);
    const Geometry g = GetGeometry();
    if (g.erasesize == 0 || offset < 0) {
        return n;
    }
    auto *bytes = static_cast<uint8_t *>(buf);
    for (uint64_t pos = static_cast<uint64_t>(offset); pos < static_cast<uint64_t>(offset) + static_cast<uint64_t>(n);
         pos = (pos / g.erasesize + 1) * g.erasesize) {
        if (Contains(corrupt, static_cast<uint32_t>(pos / g.erasesize))) {
            bytes[pos - static_cast<uint64_t>(offset)] ^= 0x01;
        }
    }
    return n;
}

const vouipc::FakeDevice kMtd = {"/dev/mtd", MtdIoctl, IsMtdPath};

__attribute__((constructor)) void RegisterMtd()
{
    vouipc::RegisterDevice(&kMtd);
}

}  // namespace

extern "C" ssize_t pwrite(int fd, const void *buf, size_t count, off_t offset)
{
    return MtdPwrite(fd, buf, count, offset);
}

extern "C" ssize_t pwrite64(int fd, const void *buf, size_t count, off64_t offset)
{
    return MtdPwrite(fd, buf, count, offset);
}

extern "C" ssize_t pread(int fd, void *buf, size_t count, off_t offset)
{
    return MtdPread(fd, buf, count, offset);
}

extern "C" ssize_t pread64(int fd, void *buf, size_t count, off64_t offset)
{
    return MtdPread(fd, buf, count, offset);
}
