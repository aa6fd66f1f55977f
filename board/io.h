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

}  // namespace board_detail

#endif
