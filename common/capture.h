/* Protocol frame capture: finds protocol frames (see frame.h) in a stream of
 * received bytes handed over in pieces of any size.
 *
 * Calling order:
 *   1. Once: set pucOut, ulOutSize and pulOutLen; *pulOutLen = 0, ulState = 0.
 *   2. For each piece of received bytes: set pucIn and ulInLen, *pulInPos = 0,
 *      and call Vex_Frame_Cap until it returns -1. After each 0 the frame is
 *      the first *pulOutLen bytes of pucOut; the next call may overwrite it.
 *   3. While ulState is not 0 leave *pulOutLen, ulState, ulFrameLen,
 *      tStartTime and the held bytes alone: they carry a partial frame over
 *      to the next piece.
 *
 * Capture states: 0 hunting for 0x55, 1 start byte held, 2 low length byte
 * held, 3 length held, 4 header accepted (4 or more bytes held).
 *
 * Bytes of no valid frame are passed over without a report: a failed header
 * check, a length of 12 or less, a failed frame check, a frame too long for
 * the buffer (skipped to its declared end or to the end of the piece) and a
 * frame still incomplete 1000 ms after its start byte (checked once, at the
 * entry of a call) all drop the frame and the hunt goes on.
 */
#ifndef LIBCOMMON_CAPTURE_H
#define LIBCOMMON_CAPTURE_H

#include <sys/time.h>

#include "api.h"

#define PRO_CAP_TIMEOUT_MS 1000u

LC_BEGIN_DECLS

typedef struct FrameCapture {
    uint8_t        *pucOut;     /* the frame is assembled here */
    uint32_t       *pulOutLen;  /* bytes held in pucOut (read at entry, written back) */
    uint32_t        ulOutSize;  /* capacity of pucOut */
    uint32_t        ulState;    /* 0..4, set to 0 once by the caller */
    uint32_t        ulFrameLen; /* total length of the frame in progress */
    const uint8_t  *pucIn;      /* received bytes */
    uint32_t        ulInLen;    /* number of bytes at pucIn */
    uint32_t       *pulInPos;   /* next byte of pucIn to examine (read at entry, written back) */
    struct timeval  tStartTime; /* when the start byte of the frame in progress was taken */
} FrameCapture;

/* 0: one valid frame of ulFrameLen bytes is in pucOut, *pulInPos is the
 * index behind it and ulState is 0. -1: the input is used up (*pulInPos ==
 * ulInLen, a partial frame kept for the next call), or the record or one of
 * pucOut, pulOutLen, pucIn, pulInPos is null (nothing read or written). */
LC_API int Vex_Frame_Cap(FrameCapture *ptCap);

LC_END_DECLS

#endif
