// Internal to libcommon: whole-file writes shared by the file utilities and
// the encrypted-file writer.
#ifndef LIBCOMMON_FILEUTIL_INTERNAL_H
#define LIBCOMMON_FILEUTIL_INTERNAL_H

#include <cstdint>

namespace lc_internal {

// Writes ulLen bytes as the file's whole new content: 0 when all were
// written (also for 0 bytes), else -1. A regular file is replaced as a whole
// (a new file beside it, written, synced with bSync, renamed over it, with
// the old file's mode and owner), so a failed write leaves the old content;
// device nodes, pipes and kernel attribute files are written in place.
int WriteWholeFile(const char *pcPath, const uint8_t *pucData, uint32_t ulLen, bool bSync);

}  // namespace lc_internal

#endif
