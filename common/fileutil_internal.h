// Internal to libcommon: whole-file writes shared by the file utilities and
// the encrypted-file writer, and the debug log apart from its fixed path and
// the clock, for the unit tests.
#ifndef LIBCOMMON_FILEUTIL_INTERNAL_H
#define LIBCOMMON_FILEUTIL_INTERNAL_H

#include <sys/time.h>

#include <cstdint>
#include <string>

namespace lc_detail {

// One debug log line for a clock reading.
std::string DebugLogLine(const struct timeval &tNow, const char *pcMsg);

// Appends the line with one write, so lines of concurrent callers never mix.
void DebugAppendLog(const char *pcPath, const struct timeval &tNow, const char *pcMsg);

// Writes ulLen bytes as the file's whole new content, as WriteFile does
// (fileutil.h), without its "sync": 0 when all were written (also for 0
// bytes), else -1. bSync syncs a replacing file before its rename.
int WriteWholeFile(const char *pcPath, const uint8_t *pucData, uint32_t ulLen, bool bSync);

// Whether the descriptor's file lies on a file system of kernel attributes
// (proc, sysfs, debugfs, tracefs, securityfs, cgroup, cgroup2): such files
// are written in place, never replaced.
bool OnPseudoFileSystem(int fd);

}  // namespace lc_detail

#endif
