/* Process, thread, time and IPC utilities. */
#ifndef LIBCOMMON_PROC_H
#define LIBCOMMON_PROC_H

#include <sys/time.h>

#include "api.h"

LC_BEGIN_DECLS

/* Wall-clock time (gettimeofday): 0, or -1 (also for a null pointer). */
LC_API int GetCurrentTime(struct timeval *ptTime);
LC_API long GetCurrentTime_S(void);
/* 1 when at least ulTimeoutMs have passed since *ptStart by the wall clock.
 * Elapsed ms = (now.usec - start.usec) / 1000 + (now.sec - start.sec) * 1000
 * in signed 32-bit arithmetic, compared unsigned: a clock set back before the
 * start counts as timed out at once. 0 for a null start or an unreadable clock. */
LC_API int IsTimeOut(const struct timeval *ptStart, uint32_t ulTimeoutMs);
/* The same test between two given times; reads no clock. */
LC_API int IsTimeOut2(const struct timeval *ptStart, const struct timeval *ptNow, uint32_t ulTimeoutMs);
/* CLOCK_MONOTONIC in ms, wrapping modulo 2^32. */
LC_API uint32_t getTickCount(void);

LC_END_DECLS

#endif
