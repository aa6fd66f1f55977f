/* Internal to libcommon and its unit tests: the clock used by Vex_Frame_Cap.
 * Tests point these at a fake clock to cross the 1000 ms restart boundary
 * without sleeping. Not exported from the shared library. */
#ifndef LIBCOMMON_CAPTURE_INTERNAL_H
#define LIBCOMMON_CAPTURE_INTERNAL_H

#include <sys/time.h>

#include <cstdint>

namespace lc_detail {

using NowFn = int (*)(struct timeval *ptTime);
using TimeOutFn = int (*)(const struct timeval *ptStart, uint32_t ulTimeoutMs);

/* Default to GetCurrentTime and IsTimeOut. */
extern NowFn g_pfnNow;
extern TimeOutFn g_pfnTimeOut;

}  // namespace lc_detail

#endif
