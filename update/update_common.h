// Command dispatch of the update service and the transfer and install of an
// update archive. Both channels hand every received frame to
// Update_Common_Cmd, which runs the matching handler under one mutex.
#ifndef UPDATE_UPDATE_COMMON_H
#define UPDATE_UPDATE_COMMON_H

#include <cstdint>

#include "board.h"

// Status bytes: the first byte of every reply payload.
constexpr uint8_t kStatusOk = 0x00;
constexpr uint8_t kStatusFail = 0xFF;
constexpr uint8_t kStatusOutOfOrder = 0xF0;
constexpr uint8_t kStatusNoArchive = 0xF2;  // no complete archive, or digest mismatch
constexpr uint8_t kStatusUnpack = 0xF1;
constexpr uint8_t kStatusNandWrite = 0xFD;
constexpr uint8_t kStatusNandVerify = 0xCF;
constexpr uint8_t kStatusScript = 0xE0;

// Handler results besides 0 (reply) and -1 (refused, no reply).
constexpr int kNoSuchCommand = -3;

// This unit's address: the receiver that most handlers require.
constexpr uint8_t kUnitAddress = 13;

extern "C" {

typedef int (*UpdateCmdHandlerFn)(ProCmdContext *ptCtx);

// One row of the command table; a row without handler ends it.
typedef struct UpdateCmdEntry {
    uint8_t ucCmdSet;
    uint8_t ucCmdId;
    UpdateCmdHandlerFn pfnHandler;
} UpdateCmdEntry;

// The state of one archive transfer.
typedef struct UpdateFileAttr {
    uint8_t ucSender;      // sender byte of the load start that opened the transfer
    uint32_t ulBlockSize;  // 980
    int32_t slState;       // 0 idle, 1 receiving, 2 received, 3 finished
    uint8_t ucResult;      // install status, meaningful in state 3
    int32_t slFd;          // the open archive file, -1 when none
    uint32_t ulFileSize;   // announced archive size
    int32_t slBlockCount;  // blocks of the archive
    int32_t slLastBlock;   // last block written, -1 before the first
} UpdateFileAttr;

int Update_Common_Init(void);
int Update_Common_Cmd(ProCmdContext *ptCtx);
int Update_Common_Reboot_CallBack(ProCmdContext *ptCtx, uint32_t ulDelayMs);
// A stop (SIGINT or SIGUSR1), taken by the service's stop thread. With no
// install under way it is handed on at once; during an install it is kept,
// and handed on once the install's reply has gone: a NAND write is never cut
// short and the watchdog stays fed until then.
void Update_Common_Stop(int slSig);
int Update_Common_Stop_CallBack(ProCmdContext *ptCtx, uint32_t ulSig);
int Usbupdate_SetDM368UpdateFlag(void);
int Usbupdate_ClearDM368UpdateFlag(void);

// Hook of the firmware-upgrade control command (module update).
void Update_Stop_Push(void);

}  // extern "C"

#endif
