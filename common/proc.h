/* Process, thread, time and IPC utilities. */
#ifndef LIBCOMMON_PROC_H
#define LIBCOMMON_PROC_H

#include <pthread.h>
#include <sys/time.h>

#include "api.h"

LC_BEGIN_DECLS

/* Local date and time of Get_Time and Set_Time. */
typedef struct DateTime {
    uint16_t usYear;  /* full year, e.g. 2014 */
    uint8_t ucMonth;  /* 1..12 */
    uint8_t ucDay;    /* 1..31 */
    uint8_t ucHour;   /* 0..23 */
    uint8_t ucMin;    /* 0..59 */
    uint8_t ucSec;    /* 0..60 */
} DateTime;

#define PROC_MSG_KEY 1234
#define PROC_MSG_DATA_LEN 108

/* One message of the process queue. The body is opaque to the library. */
typedef struct ProcMsg {
    int32_t slType; /* > 0 on send; on receive the type wanted (0 any, < 0 lowest up to |type|) */
    uint8_t aucData[PROC_MSG_DATA_LEN];
} ProcMsg;

/* UDP socket handle from P2PSocket_Create. */
typedef struct P2PSocket {
    int32_t slFd;
} P2PSocket;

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

/* Current local time into *ptTime. When the clock cannot be read (past
 * January 2038 with a 32-bit time_t) or its time not broken down, every
 * field is 0: no date (month 0 is no month). */
LC_API void Get_Time(DateTime *ptTime);
/* Sets the system clock to the local time *ptTime names (0 us): the result
 * of settimeofday, or -1 when the time cannot be converted (clock untouched). */
LC_API int Set_Time(const DateTime *ptTime);

/* Single-instance guard: 0 when this process now holds the write lock on
 * pcPath (which then holds the pid and a NUL); 1 when another process holds
 * it or the file cannot be opened or locked. The lock lasts until exit. */
LC_API int already_running(const char *pcPath);
/* Non-waiting exclusive record lock over the whole file: 0, or -1. */
LC_API int LockFile(int slFd);
/* Blocks SIGPIPE for the calling thread: 0, or -1 ("block sigpipe error"). */
LC_API int ThreadSignal_MaskPipe(void);
/* Initialises *ptMutex as a recursive mutex; 0. */
LC_API int Set_Mutex_Attr_Recu(pthread_mutex_t *ptMutex);

/* System V queue with key 1234 (created 0666 when missing): 0, or -1. */
LC_API int InitProcMsg(void);
/* Non-waiting send / receive of 108 body bytes: 0, or -1. */
LC_API int ProcMsgSend(const ProcMsg *ptMsg);
LC_API int ProcMsgRecv(ProcMsg *ptMsg);

/* Non-blocking UDP socket bound to INADDR_ANY:usPort (host order); null on
 * any failure, with nothing left open. */
LC_API P2PSocket *P2PSocket_Create(uint16_t usPort);
LC_API int P2PSocket_Delete(P2PSocket *ptSocket);
/* One datagram into pucBuf (cut to slSize): its length, or -1 when nothing is
 * waiting or on error. The sender's address and port (host order) go to the
 * optional out-pointers. */
LC_API int P2PSocket_Rec(P2PSocket *ptSocket, uint8_t *pucBuf, int slSize, uint32_t *pulAddr,
                         uint16_t *pusPort);
/* One datagram to ulAddr:usPort (host order): bytes sent, or -1. */
LC_API int P2PSocket_Send(P2PSocket *ptSocket, const uint8_t *pucData, int slLen, uint32_t ulAddr,
                          uint16_t usPort);

LC_END_DECLS

#endif
