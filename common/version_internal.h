// Internal to libcommon and its unit tests: the version parsers apart from
// the files and the command they read. Not exported from the shared library.
#ifndef LIBCOMMON_VERSION_INTERNAL_H
#define LIBCOMMON_VERSION_INTERNAL_H

#include <cstdint>
#include <cstdio>

namespace lc_detail {

// The version on the first line of an open version file.
int ParseAppVersionStream(std::FILE *fp, uint8_t *pucVer);

// The 68013 block of a USB device list (the kernel's "devices" format).
int Parse68013Stream(std::FILE *fp, uint32_t *pulHwId, uint8_t *pucVer);

}  // namespace lc_detail

#endif
