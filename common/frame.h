/* Protocol frame: layout, header and frame checks, little-endian fields.
 *
 *  0     start byte 0x55
 *  1-2   total length (bits 0-9) and version (bits 10-15), little-endian
 *  3     CRC-8 of bytes 0-2, start 0x77
 *  4     sender          5  receiver       6-7  sequence (LE)
 *  8     ack flag (bit 7) | type (bits 5-6)
 *  9     command set     10 command id
 *  11..  payload
 *  last two bytes: CRC-16 of everything before them, start 0x3692 (LE)
 */
#ifndef LIBCOMMON_FRAME_H
#define LIBCOMMON_FRAME_H

#include "api.h"

#define PRO_FRAME_HEAD       0x55u
#define PRO_FRAME_VERSION    1u
#define PRO_CRC8_START       0x77u
#define PRO_CRC16_START      0x3692u
#define PRO_HEADER_LEN       11u   /* start byte .. command id */
#define PRO_CHECK_LEN        2u
#define PRO_MIN_FRAME_LEN    13u   /* header + frame check, no payload */
#define PRO_MAX_FRAME_LEN    1023u /* largest 10-bit length */
#define PRO_LEN_MASK         0x3FFu

/* Offsets of the header's fields, from the start byte; the payload starts
 * at PRO_HEADER_LEN. */
#define PRO_OFF_LEN          1u    /* 2 bytes: length and version */
#define PRO_OFF_HEAD_CHECK   3u
#define PRO_OFF_SENDER       4u
#define PRO_OFF_RECEIVER     5u
#define PRO_OFF_SEQ          6u    /* 2 bytes */
#define PRO_OFF_TYPE         8u    /* ack flag and type */
#define PRO_OFF_CMD_SET      9u
#define PRO_OFF_CMD_ID       10u

/* The byte at PRO_OFF_TYPE: the ack flag, and the type in two bits. */
#define PRO_ACK_FLAG         0x80u
#define PRO_TYPE_SHIFT       5u
#define PRO_TYPE_MASK        3u

/* Node addresses. */
#define PRO_NODE_UNIT        13u   /* this unit's processor */
#define PRO_NODE_PEER        14u   /* the peer node on /dev/ttyO1 */

LC_BEGIN_DECLS

/* Header values a sender supplies (8 bytes). */
typedef struct ProSendHeader {
    uint8_t  ucSender;
    uint8_t  ucReceiver;
    uint8_t  ucCmdType;  /* only bits 0-1 are used */
    uint8_t  ucCmdSet;
    uint8_t  ucCmdId;
    uint8_t  ucAck;      /* any non-zero value sets the ack flag */
    uint16_t usSeq;
} ProSendHeader;

/* Descriptor of a frame buffer; does not own the buffer. */
typedef struct ProFrame {
    uint8_t  *pucFrame;  /* where the start byte goes */
    uint32_t  ulDataLen; /* payload length */
    uint8_t  *pucData;   /* always pucFrame + 11 */
} ProFrame;

/* CRC-8/MAXIM table (reflected 0x31) and reflected CCITT table (0x8408). */
LC_API extern const uint8_t  VexCrc8Table[256];
LC_API extern const uint16_t wCRC_Table[256];

LC_API uint8_t  CalCrc8(uint8_t ucStart, const uint8_t *pucBuf, uint32_t ulLen);
/* A null buffer gives 0xFFFF. */
LC_API uint16_t CalCrc16(uint16_t usStart, const uint8_t *pucBuf, uint32_t ulLen);

LC_API int Vex_ProStruct_Init(uint8_t *pucFrame, ProFrame *ptFrame);

/* Builds one whole frame into pucBuf (at most ulBufSize bytes).
 * pucData may be null (no payload, whatever ulDataLen says).
 * Returns the total frame length, or -1 for a null header or buffer, or a
 * frame that would not fit the buffer or the 10-bit length; nothing is
 * written then. */
LC_API int Vex_Frame_Build(const ProSendHeader *ptHead, const uint8_t *pucData,
                           uint32_t ulDataLen, uint8_t *pucBuf, uint32_t ulBufSize);

/* Little-endian field access; the pointers need no alignment. */
LC_API uint16_t *GetINT16LittleEnd(uint16_t *pusDst, const uint8_t *pucSrc);
LC_API uint32_t *GetINT32LittleEnd(uint32_t *pulDst, const uint8_t *pucSrc);
LC_API float    *GetFP32(float *pfDst, const uint8_t *pucSrc);
LC_API uint8_t  *PutINT16LittleEnd(uint8_t *pucDst, int slValue);
LC_API uint8_t  *PutINT32LittleEnd(uint8_t *pucDst, int slValue);

/* The total length the header at pucFrame declares (the low 10 bits of the
 * field at PRO_OFF_LEN; the version bits ignored), the one place it is read.
 * Inline, not exported: every frame splitter calls it per header, and
 * whether the header check holds is left to the caller. */
static inline uint32_t Vex_Frame_DeclaredLen(const uint8_t *pucFrame)
{
    return (pucFrame[PRO_OFF_LEN] | (pucFrame[PRO_OFF_LEN + 1] << 8)) & PRO_LEN_MASK;
}

LC_END_DECLS

#endif
