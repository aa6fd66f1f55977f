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
 * Messages: none; the result tells.
 */
#include <fcntl.h>
#include <mtd/mtd-user.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "board.h"
#include "io.h"

namespace {

struct Mtd {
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

bool GetInfo(Mtd &mtd)
{
    struct mtd_info_user info{};
    if (ioctl(mtd.fd, MEMGETINFO, &info) != 0) {
        return false;
    }
    if (info.erasesize == 0 || info.writesize == 0 || info.erasesize % info.writesize != 0 ||
        info.size < info.erasesize) {
        return false;
    }
    mtd.size = info.size;
    mtd.erasesize = info.erasesize;
    mtd.writesize = info.writesize;
    mtd.blocks = info.size / info.erasesize;
    return true;
}

// 1 bad, 0 good, -1 the question failed.
int IsBad(const Mtd &mtd, uint32_t block)
{
    loff_t offset = static_cast<loff_t>(block) * mtd.erasesize;
    const int r = ioctl(mtd.fd, MEMGETBADBLOCK, &offset);
    if (r < 0) {
        return errno == EOPNOTSUPP ? 0 : -1;
    }
    return r > 0 ? 1 : 0;
}

// The first good block at or after *block; false when none is left or the
// question failed (*failed set then).
bool NextGood(const Mtd &mtd, uint32_t *block, bool *failed)
{
    for (; *block < mtd.blocks; ++*block) {
        const int bad = IsBad(mtd, *block);
        if (bad < 0) {
            *failed = true;
            return false;
        }
        if (bad == 0) {
            return true;
        }
    }
    return false;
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

// Opens the file and the device and checks the file fits the good blocks.
bool Open(const char *pcFile, const char *pcMtd, int slFlags, int mtdMode, Fd &file, Fd &dev, Mtd &mtd)
{
    if (pcFile == nullptr || pcMtd == nullptr || slFlags != 0) {
        return false;
    }
    file.fd = open(pcFile, O_RDONLY | O_CLOEXEC);
    struct stat st{};
    if (file.fd < 0 || fstat(file.fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size <= 0) {
        return false;
    }
    dev.fd = open(pcMtd, mtdMode | O_CLOEXEC);
    mtd.fd = dev.fd;
    uint32_t good = 0;
    return dev.fd >= 0 && GetInfo(mtd) && CountGood(mtd, &good) &&
           static_cast<uint64_t>(st.st_size) <= static_cast<uint64_t>(good) * mtd.erasesize;
}

size_t PaddedLen(size_t len, uint32_t writesize)
{
    return (len + writesize - 1) / writesize * writesize;
}

}  // namespace

namespace {

// Reads the image's next erase block's worth into buf and pads it with 0xFF
// to whole pages (*padded bytes); the bytes read, 0 at the image's end, or -1.
ssize_t NextPiece(int fd, uint8_t *buf, const Mtd &mtd, size_t *padded)
{
    const ssize_t got = board_detail::ReadFull(fd, buf, mtd.erasesize);
    if (got > 0) {
        *padded = PaddedLen(static_cast<size_t>(got), mtd.writesize);
        std::memset(buf + got, 0xFF, *padded - static_cast<size_t>(got));
    }
    return got;
}

}  // namespace

extern "C" {

int my_nand_write_from_file(const char *pcFile, const char *pcMtd, int slFlags)
{
    Fd file, dev;
    Mtd mtd;
    if (!Open(pcFile, pcMtd, slFlags, O_RDWR, file, dev, mtd)) {
        return -1;
    }
    Buffer piece;
    piece.p = static_cast<uint8_t *>(std::malloc(mtd.erasesize));
    if (piece.p == nullptr) {
        return -1;
    }
    uint32_t block = 0;
    for (;;) {
        size_t len = 0;
        const ssize_t got = NextPiece(file.fd, piece.p, mtd, &len);
        if (got <= 0) {
            return got < 0 ? -1 : 0;
        }
        for (;;) {
            bool failed = false;
            if (!NextGood(mtd, &block, &failed)) {
                return -1;
            }
            int err = Erase(mtd, block) == 0 ? 0 : errno;
            if (err == 0) {
                err = board_detail::WriteAt(mtd.fd, piece.p, len, static_cast<off_t>(block) * mtd.erasesize);
            }
            if (err == 0) {
                break;
            }
            if (err != EIO) {
                return -1;
            }
            // The block failed: leave it erased, mark it bad, try the next.
            (void)Erase(mtd, block);
            loff_t offset = static_cast<loff_t>(block) * mtd.erasesize;
            if (ioctl(mtd.fd, MEMSETBADBLOCK, &offset) != 0) {
                return -1;
            }
            ++block;
        }
        ++block;
        if (static_cast<size_t>(got) < mtd.erasesize) {
            return 0;
        }
    }
}

int my_nand_verify_from_file(const char *pcFile, const char *pcMtd, int slFlags)
{
    Fd file, dev;
    Mtd mtd;
    if (!Open(pcFile, pcMtd, slFlags, O_RDONLY, file, dev, mtd)) {
        return -1;
    }
    Buffer piece, back;
    piece.p = static_cast<uint8_t *>(std::malloc(mtd.erasesize));
    back.p = static_cast<uint8_t *>(std::malloc(mtd.erasesize));
    if (piece.p == nullptr || back.p == nullptr) {
        return -1;
    }
    uint32_t block = 0;
    for (;;) {
        size_t len = 0;
        const ssize_t got = NextPiece(file.fd, piece.p, mtd, &len);
        if (got <= 0) {
            return got < 0 ? -1 : 0;
        }
        bool failed = false;
        if (!NextGood(mtd, &block, &failed) ||
            board_detail::ReadAt(mtd.fd, back.p, len, static_cast<off_t>(block) * mtd.erasesize) != 0 ||
            std::memcmp(piece.p, back.p, len) != 0) {
            return -1;
        }
        ++block;
        if (static_cast<size_t>(got) < mtd.erasesize) {
            return 0;
        }
    }
}

}  // extern "C"
