// Internal to libcommon: the kernel's random source, shared by the
// pseudo-random fill and the file utilities' names nobody can guess.
#ifndef LIBCOMMON_CRYPTO_INTERNAL_H
#define LIBCOMMON_CRYPTO_INTERNAL_H

#include <cstddef>
#include <cstdint>

namespace lc_detail {

// /dev/urandom, which never waits, opened close-on-exec and non-blocking;
// only a character device is taken. The descriptor, or -1.
int OpenRandomSource();

// Exactly len bytes from fd; false on an error, the end, or a read that
// would wait.
bool ReadWhole(int fd, uint8_t *pucOut, size_t len);

}  // namespace lc_detail

#endif
