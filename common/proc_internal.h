// Internal to libcommon and its unit tests: the time conversion of the clock
// setter and the queue's reset, apart from the system clock and the kernel's
// queue. Not exported from the shared library.
#ifndef LIBCOMMON_PROC_INTERNAL_H
#define LIBCOMMON_PROC_INTERNAL_H

#include <sys/time.h>

#include <ctime>

#include "proc.h"

namespace lc_detail {

// Broken-down local time of a DateTime, daylight saving left to the C
// library's rules. 0, or -1 when mktime cannot convert it (errno EOVERFLOW
// for a time beyond the unit's signed 32-bit seconds).
int DateTimeToEpoch(const DateTime *ptTime, time_t *ptEpoch);

// Get_Time's reading of the wall clock (gettimeofday without a zone); tests
// point it at a fake clock, one that fails included.
using WallClockFn = int (*)(struct timeval *ptNow);
extern WallClockFn g_pfnWallClock;

// Forgets the open queue, as at load.
void ForgetProcMsg();

}  // namespace lc_detail

#endif
