/* NAND writer: puts a file (the kernel image) into an MTD partition through
 * its character device, and reads it back to verify it.
 *
 * Geometry comes from MEMGETINFO: size, erasesize (one erase block) and
 * writesize (one page). The file goes in erase-block-sized pieces, each into
 * the next good block of the partition, from the partition's start:
 *   - a block that MEMGETBADBLOCK reports bad is skipped (a device without
 *     bad-block support, EOPNOTSUPP, has none);
 *   - each good block is erased (MEMERASE) just before it is written;
 *   - the piece is written as whole pages; the last page of the file is
 *     padded with 0xFF; pages after the file's end stay erased;
 *   - an erase or write that fails with EIO makes the block bad: it is
 *     erased once more (result ignored), marked bad (MEMSETBADBLOCK), and the
 *     same piece goes to the next good block;
 *   - when no good block is left the write fails (-1).
 * Before anything is erased the good blocks are counted: a file larger than
 * their room fails (-1) with the partition untouched. Blocks after the image
 * are left as they are.
 *
 * Verification walks the partition the same way (skipping the blocks that
 * are bad now, which include any marked during the write), reads back the
 * pages that hold the file, and compares them with the file, padding
 * included. 0 when they all match; -1 on a difference, a read error or a
 * partition too small for the file.
 *
 * Both refuse (-1) an empty file: it holds no image, and "writing" it would
 * report success with nothing installed. slFlags must be 0; any other value
 * is refused (-1) with nothing done.
 *
 * Messages: a call that fails prints one line on standard output,
 *   ERROR: <function>: <step>: <reason>
 * naming the file or device, the step (open, MEMGETINFO, erase block 3 ...)
 * and the errno where the failure has one. A block marked bad on the way is
 * no failure and prints nothing.
 */
#include <fcntl.h>
#include <mtd/mtd-user.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "board.h"
#include "io.h"

namespace {

constexpr char kWriter[] = "my_nand_write_from_file";
constexpr char kVerifier[] = "my_nand_verify_from_file";

// One call's partition: its geometry, and the names its messages give.
struct Mtd {
    const char *op = nullptr;    // the writer's or the verifier's name
    const char *path = nullptr;  // the device
    const char *file = nullptr;  // the image
    int fd = -1;
    uint32_t size = 0;
    uint32_t erasesize = 0;
    uint32_t writesize = 0;
    uint32_t blocks = 0;
};

struct Fd {
    int fd = -1;
    ~Fd()
    {
        if (fd >= 0) {
            close(fd);
        }
    }
};

struct Buffer {
    uint8_t *p = nullptr;
    ~Buffer() { std::free(p); }
};

// The one line of a failed call; false, for the steps to return.
__attribute__((format(printf, 2, 3))) bool Fail(const Mtd &mtd, const char *fmt, ...)
{
    char step[512];
    va_list ap;
    va_start(ap, fmt);
    std::vsnprintf(step, sizeof step, fmt, ap);
    va_end(ap);
    std::printf("ERROR: %s: %s\n", mtd.op, step);
    std::fflush(stdout);
    return false;
}

bool GetInfo(Mtd &mtd)
{
    struct mtd_info_user info{};
    if (ioctl(mtd.fd, MEMGETINFO, &info) != 0) {
        return Fail(mtd, "MEMGETINFO on %s: %s", mtd.path, std::strerror(errno));
    }
    if (info.erasesize == 0 || info.writesize == 0 || info.erasesize % info.writesize != 0 ||
        info.size < info.erasesize) {
        return Fail(mtd, "%s: unusable geometry (size %u, erase block %u, page %u)", mtd.path, info.size,
                    info.erasesize, info.writesize);
    }
    mtd.size = info.size;
    mtd.erasesize = info.erasesize;
    mtd.writesize = info.writesize;
    mtd.blocks = info.size / info.erasesize;
    return true;
}

// 1 bad, 0 good, -1 the question failed (with its message).
int IsBad(const Mtd &mtd, uint32_t block)
{
    loff_t offset = static_cast<loff_t>(block) * mtd.erasesize;
    const int r = ioctl(mtd.fd, MEMGETBADBLOCK, &offset);
    if (r < 0 && errno != EOPNOTSUPP) {
        Fail(mtd, "MEMGETBADBLOCK block %u of %s: %s", block, mtd.path, std::strerror(errno));
        return -1;
    }
    return r > 0 ? 1 : 0;
}

// Takes the first good block at or after *block into *taken and moves
// *block past it; false (with its message) when none is left or the
// question failed.
bool TakeGood(const Mtd &mtd, uint32_t *block, uint32_t *taken)
{
    for (; *block < mtd.blocks; ++*block) {
        const int bad = IsBad(mtd, *block);
        if (bad < 0) {
            return false;
        }
        if (bad == 0) {
            *taken = (*block)++;
            return true;
        }
    }
    return Fail(mtd, "no good block left on %s for the rest of %s", mtd.path, mtd.file);
}

bool CountGood(const Mtd &mtd, uint32_t *good)
{
    *good = 0;
    for (uint32_t b = 0; b < mtd.blocks; ++b) {
        const int bad = IsBad(mtd, b);
        if (bad < 0) {
            return false;
        }
        *good += bad == 0 ? 1u : 0u;
    }
    return true;
}

int Erase(const Mtd &mtd, uint32_t block)
{
    struct erase_info_user erase{};
    erase.start = block * mtd.erasesize;
    erase.length = mtd.erasesize;
    return ioctl(mtd.fd, MEMERASE, &erase);
}

// Opens the image, refusing what holds none; its size in *size.
bool OpenImage(const Mtd &mtd, Fd &file, off_t *size)
{
    file.fd = open(mtd.file, O_RDONLY | O_CLOEXEC);
    struct stat st{};
    if (file.fd < 0 || fstat(file.fd, &st) != 0) {
        return Fail(mtd, "open %s: %s", mtd.file, std::strerror(errno));
    }
    if (!S_ISREG(st.st_mode) || st.st_size <= 0) {
        return Fail(mtd, "%s: %s", mtd.file, S_ISREG(st.st_mode) ? "empty, no image" : "not a regular file");
    }
    *size = st.st_size;
    return true;
}

// Opens the file and the device and checks the file fits the good blocks.
bool Open(int slFlags, int mtdMode, Fd &file, Fd &dev, Mtd &mtd)
{
    if (mtd.file == nullptr || mtd.path == nullptr || slFlags != 0) {
        return Fail(mtd, "refused: flags %d (only 0 is known), image %s, device %s", slFlags,
                    mtd.file != nullptr ? mtd.file : "(none)", mtd.path != nullptr ? mtd.path : "(none)");
    }
    off_t size = 0;
    if (!OpenImage(mtd, file, &size)) {
        return false;
    }
    dev.fd = open(mtd.path, mtdMode | O_CLOEXEC);
    mtd.fd = dev.fd;
    if (dev.fd < 0) {
        return Fail(mtd, "open %s: %s", mtd.path, std::strerror(errno));
    }
    uint32_t good = 0;
    if (!GetInfo(mtd) || !CountGood(mtd, &good)) {
        return false;
    }
    if (static_cast<uint64_t>(size) > static_cast<uint64_t>(good) * mtd.erasesize) {
        return Fail(mtd, "%s: %lld bytes do not fit the %u good blocks of %s", mtd.file, static_cast<long long>(size),
                    good, mtd.path);
    }
    return true;
}

bool Allocate(const Mtd &mtd, Buffer &buffer)
{
    buffer.p = static_cast<uint8_t *>(std::malloc(mtd.erasesize));
    return buffer.p != nullptr || Fail(mtd, "no memory for a block of %u bytes", mtd.erasesize);
}

size_t PaddedLen(size_t len, uint32_t writesize)
{
    return (len + writesize - 1) / writesize * writesize;
}

// Reads the image's next erase block's worth into buf and pads it with 0xFF
// to whole pages (*padded bytes); the bytes read, 0 at the image's end, or -1
// (with its message).
ssize_t NextPiece(const Mtd &mtd, int fd, uint8_t *buf, size_t *padded)
{
    const ssize_t got = board_detail::ReadFull(fd, buf, mtd.erasesize);
    if (got < 0) {
        Fail(mtd, "read %s: %s", mtd.file, std::strerror(errno));
    } else if (got > 0) {
        *padded = PaddedLen(static_cast<size_t>(got), mtd.writesize);
        std::memset(buf + got, 0xFF, *padded - static_cast<size_t>(got));
    }
    return got;
}

// Erases the block and writes the piece into it; 0, or the errno of the
// failed step (with its message unless it is EIO, which the caller handles).
int EraseAndWrite(const Mtd &mtd, uint32_t block, const uint8_t *piece, size_t len)
{
    if (Erase(mtd, block) != 0) {
        const int err = errno;
        if (err != EIO) {
            Fail(mtd, "erase block %u of %s: %s", block, mtd.path, std::strerror(err));
        }
        return err;
    }
    const int err = board_detail::WriteAt(mtd.fd, piece, len, static_cast<off_t>(block) * mtd.erasesize);
    if (err != 0 && err != EIO) {
        Fail(mtd, "write block %u of %s: %s", block, mtd.path, std::strerror(err));
    }
    return err;
}

// Puts one piece into the next good block from *block on. A block that fails
// with EIO is left erased and marked bad, and the next one is tried.
bool PutPiece(const Mtd &mtd, uint32_t *block, const uint8_t *piece, size_t len)
{
    uint32_t b = 0;
    while (TakeGood(mtd, block, &b)) {
        const int err = EraseAndWrite(mtd, b, piece, len);
        if (err == 0) {
            return true;
        }
        if (err != EIO) {
            return false;
        }
        (void)Erase(mtd, b);
        loff_t offset = static_cast<loff_t>(b) * mtd.erasesize;
        if (ioctl(mtd.fd, MEMSETBADBLOCK, &offset) != 0) {
            return Fail(mtd, "mark block %u of %s bad: %s", b, mtd.path, std::strerror(errno));
        }
    }
    return false;
}

// Reads the piece back from the next good block from *block on and compares.
bool CheckPiece(const Mtd &mtd, uint32_t *block, const uint8_t *piece, uint8_t *back, size_t len)
{
    uint32_t b = 0;
    if (!TakeGood(mtd, block, &b)) {
        return false;
    }
    const int err = board_detail::ReadAt(mtd.fd, back, len, static_cast<off_t>(b) * mtd.erasesize);
    if (err != 0) {
        return Fail(mtd, "read block %u of %s: %s", b, mtd.path, std::strerror(err));
    }
    if (std::memcmp(piece, back, len) != 0) {
        return Fail(mtd, "block %u of %s differs from %s", b, mtd.path, mtd.file);
    }
    return true;
}

// Hands the image to `step` an erase block's worth at a time, padded to
// whole pages, with the walk's next block; 0 once the image has all gone
// through, -1 when reading it or a step fails.
template <typename Step>
int EachPiece(const Mtd &mtd, int fd, uint8_t *piece, Step step)
{
    uint32_t block = 0;
    for (;;) {
        size_t len = 0;
        const ssize_t got = NextPiece(mtd, fd, piece, &len);
        if (got <= 0) {
            return got < 0 ? -1 : 0;
        }
        if (!step(&block, len)) {
            return -1;
        }
        if (static_cast<size_t>(got) < mtd.erasesize) {
            return 0;
        }
    }
}

Mtd Named(const char *op, const char *file, const char *path)
{
    Mtd mtd;
    mtd.op = op;
    mtd.file = file;
    mtd.path = path;
    return mtd;
}

}  // namespace

extern "C" {

int my_nand_write_from_file(const char *pcFile, const char *pcMtd, int slFlags)
{
    Mtd mtd = Named(kWriter, pcFile, pcMtd);
    Fd file, dev;
    Buffer piece;
    if (!Open(slFlags, O_RDWR, file, dev, mtd) || !Allocate(mtd, piece)) {
        return -1;
    }
    return EachPiece(mtd, file.fd, piece.p,
                     [&](uint32_t *block, size_t len) { return PutPiece(mtd, block, piece.p, len); });
}

int my_nand_verify_from_file(const char *pcFile, const char *pcMtd, int slFlags)
{
    Mtd mtd = Named(kVerifier, pcFile, pcMtd);
    Fd file, dev;
    Buffer piece, back;
    if (!Open(slFlags, O_RDONLY, file, dev, mtd) || !Allocate(mtd, piece) || !Allocate(mtd, back)) {
        return -1;
    }
    return EachPiece(mtd, file.fd, piece.p,
                     [&](uint32_t *block, size_t len) { return CheckPiece(mtd, block, piece.p, back.p, len); });
}

}  // extern "C"
