// Internal to the board services: descriptor helpers shared by the parameter
// store and the NAND writer.
#ifndef BOARD_IO_H
#define BOARD_IO_H

#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>

namespace board_detail {

// Reads up to len bytes, going on after interruptions and short reads; the
// count (short only at the end of the file), or -1.
inline ssize_t ReadFull(int fd, uint8_t *buf, size_t len)
{
    size_t got = 0;
    while (got < len) {
        const ssize_t n = read(fd, buf + got, len - got);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0) {
            return -1;
        }
        if (n == 0) {
            break;
        }
        got += static_cast<size_t>(n);
    }
    return static_cast<ssize_t>(got);
}

// Moves len bytes in as many calls of `step` (given the bytes done so far,
// it returns what read/write/pread/pwrite return) as it takes, going on
// after interruptions; 0, or the errno of the failure (EIO for a call that
// moved nothing: the end of the file or the device).
template <typename Step>
int MoveAll(size_t len, Step step)
{
    size_t done = 0;
    while (done < len) {
        const ssize_t n = step(done);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            return n < 0 ? errno : EIO;
        }
        done += static_cast<size_t>(n);
    }
    return 0;
}

// Writes all len bytes at the file position; 0, or the errno.
inline int WriteFull(int fd, const uint8_t *buf, size_t len)
{
    return MoveAll(len, [&](size_t done) { return write(fd, buf + done, len - done); });
}

// Writes all len bytes at offset; 0, or the errno.
inline int WriteAt(int fd, const uint8_t *buf, size_t len, off_t offset)
{
    return MoveAll(len, [&](size_t done) {
        return pwrite(fd, buf + done, len - done, offset + static_cast<off_t>(done));
    });
}

// Reads all len bytes at offset; 0, or the errno.
inline int ReadAt(int fd, uint8_t *buf, size_t len, off_t offset)
{
    return MoveAll(len, [&](size_t done) {
        return pread(fd, buf + done, len - done, offset + static_cast<off_t>(done));
    });
}

}  // namespace board_detail

#endif
