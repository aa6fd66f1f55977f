/* Format-independent framing for byte streams whose frames are marked by
 * configurable bytes:
 *   - DataBuff: a heap byte buffer with a fill count and a fixed capacity;
 *   - Code_Hex / Decode_Hex: byte stuffing between a head and a tail byte;
 *   - Frame_Capture: incremental capture of head ... tail frames;
 *   - Frame_CapByHeadAndLen: incremental capture of frames made of 2 to 4
 *     head bytes, a 16-bit little-endian length L and L - 2 further bytes
 *     (L counts the length bytes and everything behind them).
 * Everything works on records the caller owns; nothing but DataBuff_Create
 * allocates, nothing keeps state of its own or prints.
 *
 * Encoded form of Code_Hex: head, each input byte, tail; an input byte equal
 * to the head, tail or escape byte is sent as the escape byte followed by the
 * byte's complement (XOR 0xFF).
 *
 * Calling order for both capture functions:
 *   1. Before the first frame: set the frame buffer, its capacity and the
 *      head (and tail) bytes; *pulOutLen = 0 and the flag or state = 0.
 *   2. For each piece of input: set pucIn, ulInLen, *pulInPos = 0 and call
 *      until the function returns -1.
 *   3. After a 0 the frame is the first *pulOutLen bytes of pucOut and
 *      *pulInPos is the index behind its last byte. Neither function resets
 *      the fill or the flag/state after a frame: to get the next frame set
 *      them back to 0 first (otherwise Frame_CapByHeadAndLen returns the same
 *      frame again and Frame_Capture appends to it).
 *   4. Otherwise leave the fill, the flag/state and *pulLenField alone
 *      between calls: they carry a partial frame over to the next piece.
 * Damaged frames (too long for the buffer, a broken head, a length below 2)
 * are dropped silently and the hunt goes on; so is a partial frame under a
 * capture state that no call leaves behind (a record broken by its owner).
 */
#ifndef LIBCOMMON_FRAMING_H
#define LIBCOMMON_FRAMING_H

#include "api.h"

/* States of HeadLenCapture besides 0 (hunting) and k (k head bytes matched). */
#define HEADLEN_STATE_HEAD_DONE 32u /* ' ': next bytes are the length field */
#define HEADLEN_STATE_LEN_LOW   33u /* '!': low length byte held */
#define HEADLEN_STATE_LEN_DONE  34u /* '"': length complete, the rest follows */

LC_BEGIN_DECLS

typedef struct DataBuff {
    uint8_t  *pucBuf; /* storage, allocated by DataBuff_Create */
    uint32_t  ulLen;  /* bytes in use */
    uint32_t  ulSize; /* capacity */
} DataBuff;

typedef struct HexCodeParam {
    uint8_t        *pucOut;
    uint32_t       *pulOutLen; /* output bytes on success; untouched on failure */
    uint32_t        ulOutSize;
    const uint8_t  *pucIn;
    uint32_t        ulInLen;
    uint8_t         ucHead;
    uint8_t         ucTail;
    uint8_t         ucEscape;
} HexCodeParam;

typedef struct HeadTailCapture {
    uint8_t        *pucOut;       /* frame buffer; a frame keeps its head and tail */
    uint32_t       *pulOutLen;    /* bytes held (read at entry, written back) */
    uint32_t        ulOutSize;
    uint8_t        *pucCapturing; /* non-zero while a frame is being collected */
    const uint8_t  *pucIn;
    uint32_t        ulInLen;
    uint32_t       *pulInPos;     /* next input byte (read at entry, written back) */
    uint8_t         ucHead;
    uint8_t         ucTail;
} HeadTailCapture;

typedef struct HeadLenCapture {
    uint8_t        *pucOut;      /* frame buffer: head, length field, rest */
    uint32_t       *pulOutLen;   /* bytes held (read at entry, written back) */
    uint32_t        ulOutSize;
    uint32_t       *pulState;    /* 0, 1 .. ucHeadLen - 1, 32, 33, 34 */
    uint32_t       *pulLenField; /* the frame's length field (low 16 bits) */
    const uint8_t  *pucIn;
    uint32_t        ulInLen;
    uint32_t       *pulInPos;    /* next input byte (read at entry, written back) */
    uint8_t         aucHead[4];  /* the first ucHeadLen bytes count */
    uint8_t         ucHeadLen;   /* 2 to 4 */
} HeadLenCapture;

/* Null if either allocation fails. */
LC_API DataBuff *DataBuff_Create(uint32_t ulSize);
/* ulLen = 0; -1 for a null record or storage. */
LC_API int DataBuff_Clear(DataBuff *ptBuff);
/* Frees storage and record; -1 (nothing freed) for a null record or storage. */
LC_API int DataBuff_Delete(DataBuff *ptBuff);

/* 0 with *pulOutLen set; -1 for a null pointer, ulOutSize below 2, or an
 * output buffer too small (a partial encoding may then be in pucOut). */
LC_API int Code_Hex(const HexCodeParam *ptParam);
/* 0 with *pulOutLen set; -1 for a null pointer, fewer than 2 input bytes, a
 * missing head or tail, an escape byte with no data byte before the tail, or
 * a full output buffer. */
LC_API int Decode_Hex(const HexCodeParam *ptParam);

/* 0: a frame from head to tail is in pucOut. -1: input used up, or a
 * pointer is null (nothing written then). A head byte always starts a new
 * frame; a frame that fills the buffer before its tail is abandoned. */
LC_API int Frame_Capture(HeadTailCapture *ptCap);
/* 0: a frame of ucHeadLen + L bytes is in pucOut. -1: input used up, or a
 * pointer is null or ucHeadLen is not 2 to 4 (nothing written then).
 * A state value this function cannot have left behind is a caller's bug:
 * debug builds stop on an assertion, others drop the partial frame. */
LC_API int Frame_CapByHeadAndLen(HeadLenCapture *ptCap);

LC_END_DECLS

#endif
