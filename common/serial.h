/* Serial port: raw, non-blocking tty with a chosen speed and character format.
 *
 * Character-format arguments (Serial_Create, Serial_reset):
 *   baud index  0..4 = 9600, 19200, 38400, 115200, 230400; other: speed kept
 *   data bits   0 = 7, 1 = 8, other: 5
 *   stop bits   0 = one, 1 = two, other: kept
 *   parity      0 = none, 1 = odd, 2 = even, other: kept
 */
#ifndef LIBCOMMON_SERIAL_H
#define LIBCOMMON_SERIAL_H

#include "api.h"

LC_BEGIN_DECLS

/* The character-format values above, by name; the functions take them as
 * plain ints. */
enum {
    SERIAL_BAUD_9600 = 0,
    SERIAL_BAUD_19200 = 1,
    SERIAL_BAUD_38400 = 2,
    SERIAL_BAUD_115200 = 3,
    SERIAL_BAUD_230400 = 4,
    SERIAL_DATA_BITS_7 = 0,
    SERIAL_DATA_BITS_8 = 1,
    SERIAL_STOP_BITS_1 = 0,
    SERIAL_STOP_BITS_2 = 1,
    SERIAL_PARITY_NONE = 0,
    SERIAL_PARITY_ODD = 1,
    SERIAL_PARITY_EVEN = 2
};

typedef struct SerialHandle {
    int32_t slFd;       /* negative when no port is open */
    int32_t slResetCnt; /* reopenings done by Serial_reset */
} SerialHandle;

LC_API SerialHandle *Serial_Create(const char *pcPath, int slBaud, int slDataBits, int slStopBits,
                                   int slParity);
LC_API int Serial_Delete(SerialHandle *ptHandle);
/* Never waits: -1 when nothing is waiting or on any failure. */
LC_API int Serial_ReadData(SerialHandle *ptHandle, uint8_t *pucBuf, int slSize);
/* One write, result unchanged (may be short on the non-blocking port). */
LC_API int Serial_WriteData(SerialHandle *ptHandle, const uint8_t *pucBuf, int slLen);
/* Reopens the port in place, counts the reset and prints its line. 0, or -1
 * when the port could not be reopened or set up: nothing is then left open,
 * the handle's descriptor is negative (reads and writes give -1) until a
 * later reset succeeds. */
LC_API int Serial_reset(SerialHandle *ptHandle, const char *pcPath, int slBaud, int slDataBits,
                        int slStopBits, int slParity);
/* 1 when the port answers TIOCMGET, 0 otherwise. */
LC_API int Serial_Is_Acm_Valid(SerialHandle *ptHandle);
LC_API int Serial_DisableConsole(void);
LC_API int Serial_EnableConsole(void);

LC_END_DECLS

#endif
