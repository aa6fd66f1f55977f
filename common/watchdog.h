/* Hardware watchdog on "/dev/watchdog": a feeder thread, or explicit
 * init/feed/delete for a program that feeds from its own loop. Both install
 * Kernel_Feed for SIGINT and SIGUSR1: it hands feeding to the kernel and ends
 * the process with status 255. */
#ifndef LIBCOMMON_WATCHDOG_H
#define LIBCOMMON_WATCHDOG_H

#include "api.h"

LC_BEGIN_DECLS

#define WATCHDOG_DEVICE "/dev/watchdog"

/* The board driver's request beside the standard ones (WDIOC_SETTIMEOUT
 * 0xC0045706, WDIOC_GETTIMEOUT 0x80045707, WDIOC_KEEPALIVE 0x80045705): the
 * kernel takes over feeding, so the watchdog stays fed after the process. */
#ifndef WDIOC_KERNEL_FEED
#define WDIOC_KERNEL_FEED 0x4004571Eu
#endif

#define WATCHDOG_FEEDER_TIMEOUT_S 5
#define WATCHDOG_FEED_PERIOD_US 500000

/* Starts the feeder thread (SCHED_FIFO, top priority; default scheduling,
 * with a line on standard output, where real-time scheduling is refused).
 * 0, or -1 when no thread could be started at all. */
LC_API int Create_FeedWatchDog_Thread(void);
/* The feeder thread's body: arms the watchdog with 5 s, then feeds every
 * 500 ms for ever. */
LC_API void *Loop_FeedWatchDog(void *pvArg);
/* Opens and arms the device (a device this process holds open already is
 * configured again, not opened twice), prints "watchdog timeout:%d" and
 * feeds once: 0, or -1 (no device; time-out not readable, the device then
 * handed to the kernel and closed). The handler is in place from before the
 * open, so a stop at any moment hands the armed device over; on -1 the
 * handlers that were there before are put back. */
LC_API int Watchdog_Init(int slTimeout);
/* One feed: 0, or -1 (no device, or the feed refused). */
LC_API int Watchdog_Feed(void);
/* Hands feeding to the kernel and closes the device; 0. */
LC_API int Watchdog_Delete(void);
/* Handler of SIGINT and SIGUSR1; never returns. */
LC_API void Kernel_Feed(int slSig);

LC_END_DECLS

#endif
