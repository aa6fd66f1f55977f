/* Board services of the update service: the protocol engine, the parameter
 * store, the USB network link, board set-up, the NAND writer and the two
 * stock command handlers. On the unit they sit beside libcommon; this
 * library is our own implementation of them.
 *
 * All functions return int; 0 is success and -1 failure unless said
 * otherwise.
 */
#ifndef BOARD_BOARD_H
#define BOARD_BOARD_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* ---- Protocol engine --------------------------------------------------- */

/* One channel's engine state. The caller owns a zero-filled instance per
 * channel (a static is fine); Pro_Init binds it. The contents are the
 * engine's. */
typedef struct ProState {
    void *pvEngine;
} ProState;

typedef struct ProCmdContext ProCmdContext;

/* Post-reply callback: runs once, after the reply has been sent, on the
 * channel's thread, with the context (request frame intact) and ulArg. */
typedef int (*ProPostReplyFn)(ProCmdContext *ptCtx, uint32_t ulArg);

/* What the engine hands a command handler. The engine owns the frame and the
 * reply buffer; the handler reads the request and fills the reply. */
struct ProCmdContext {
    const uint8_t  *pucFrame;       /* the received frame, start byte first */
    uint32_t        ulDataLen;      /* payload length */
    const uint8_t  *pucData;        /* payload (pucFrame + 11) */
    uint32_t        ulReplyLen;     /* reply payload bytes written by the handler */
    uint8_t        *pucReplyBuf;    /* reply payload space */
    ProPostReplyFn  pfnPostReply;   /* null unless the handler sets it */
    uint32_t        ulPostReplyArg;
    uint32_t        ulReplyBufSize; /* capacity of pucReplyBuf; never write past it */
};

/* Receive: up to slCap bytes into pucBuf; the count read, negative when
 * nothing waits. Send: one whole frame; the count written. */
typedef int (*ProRecvFn)(uint8_t *pucBuf, int slCap);
typedef int (*ProSendFn)(const uint8_t *pucBuf, int slLen);
/* 0: send the reply; -1: refused, nothing is sent; -3: no such command,
 * nothing is sent. */
typedef int (*ProCmdHandlerFn)(ProCmdContext *ptCtx);

/* Binds a channel: Pro_Init(state, 0, recv, send, 0, 1024, 1024, 0, handler).
 * The 1024s are the receive and reply buffer capacities. */
int Pro_Init(ProState *ptState, int slReserved1, ProRecvFn pfnRecv, ProSendFn pfnSend, int slReserved2,
             uint32_t ulRecvBufSize, uint32_t ulSendBufSize, int slReserved3, ProCmdHandlerFn pfnHandler);

/* One poll on the calling thread: reads what the receive function has now
 * (calls it until it returns 0 or less), and hands every complete, checked
 * frame to the handler in order. On 0 it sends the reply frame (sender and
 * receiver swapped, same sequence, type, command set and id, ack flag set;
 * payload = the reply buffer's first ulReplyLen bytes), then runs the
 * post-reply callback once if set. Frames with the ack flag set are replies
 * and are not handed on. Returns the number of checked frames taken in, or
 * -1 for a state that Pro_Init has not bound. */
int Pro_CheckRec(ProState *ptState);

/* Drops what the capture holds of a frame not yet complete: the next byte
 * taken starts afresh. For a channel whose port was reopened, where the rest
 * of that frame will never come. The binding, buffers and handler stay.
 * -1 for a state that Pro_Init has not bound. */
int Pro_DropPartial(ProState *ptState);

/* ---- Parameter store ---------------------------------------------------- */

/* 64 parameters (indices 0-63) of 32 bits in "/mnt/userdata/para.bin",
 * replaced atomically on every set; a never-set parameter reads 0. -1 for an
 * index out of range, a null slot, an I/O failure or a damaged file (see
 * para.cpp). Thread-safe. */

int Para_Init(void);
/* Writes parameter slIndex into *pulValue; -1 on failure. */
int Para_Get(int slIndex, uint32_t *pulValue);
/* Stores *pulValue as parameter slIndex; -1 on failure. */
int Para_Set(int slIndex, const uint32_t *pulValue);

/* ---- USB network link --------------------------------------------------- */

/* UDP port kUsbNetPort (wire/cmdset.h) on the IPv4 address of "usb0",
 * taking datagrams from that interface only; replies go to the sender of the
 * last datagram. */

int UsbNet_Init(void);
/* Non-zero while the link is usable. */
int UsbNet_Is_Valid(void);
/* Receive and send functions of the link's engine; Recv waits a short time
 * for a datagram. */
int UsbNet_Command_Recv(uint8_t *pucBuf, int slCap);
int UsbNet_Command_Send(const uint8_t *pucBuf, int slLen);

/* ---- Board set-up ------------------------------------------------------- */

int hw_init(void);

/* ---- NAND writer -------------------------------------------------------- */

/* Writes the file into the MTD device (0 on success); verifies that the
 * device holds the file's contents (0 when it does). Bad blocks are skipped,
 * a block failing with EIO is marked bad; slFlags must be 0 (see nand.cpp). */
int my_nand_write_from_file(const char *pcFile, const char *pcMtd, int slFlags);
int my_nand_verify_from_file(const char *pcFile, const char *pcMtd, int slFlags);

/* ---- Stock command handlers (0x00/0x01, 0x00/0xFF) ---------------------- */

/* Receiver 13 only (others -1); status 0x00 and the main board's version
 * record, or a product record (see handlers.cpp). */

int Common_Get_Version(ProCmdContext *ptCtx);
int Common_Get_Product_Info(ProCmdContext *ptCtx);

#ifdef __cplusplus
}
#endif

#endif
