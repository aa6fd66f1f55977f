// Command dispatch of the update service and the transfer and install of an
// update archive. Both channels hand every received frame to
// Update_Common_Cmd, which runs the matching handler under one mutex.
#ifndef UPDATE_UPDATE_COMMON_H
#define UPDATE_UPDATE_COMMON_H

#include <cstdint>

#include "board.h"
#include "frame.h"
#include "wire/cmdset.h"

// Handler results besides 0 (reply) and -1 (refused, no reply).
constexpr int kNoSuchCommand = -3;

// This unit's address: the receiver that most handlers require.
constexpr uint8_t kUnitAddress = PRO_NODE_UNIT;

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
    uint32_t ulBlockSize;  // kBlockSize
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
// install under way it is handed on at once; during an install the first one
// is kept, and handed on once the install's reply has gone: a NAND write is
// never cut short and the watchdog stays fed until then. Each further stop
// while the finishing script runs ends the script (SIGTERM to its process
// group, then SIGKILL), so the install answers E0 and the service ends; one
// that comes before the script has started changes nothing.
void Update_Common_Stop(int slSig);
// The finish command's post-reply callback: the install is over once its
// reply has gone, and a stop that came during it is handed on.
int Update_Common_Install_CallBack(ProCmdContext *ptCtx, uint32_t ulArg);
int Usbupdate_SetDM368UpdateFlag(void);
int Usbupdate_ClearDM368UpdateFlag(void);

// Hook of the firmware-upgrade control command (module update).
void Update_Stop_Push(void);

}  // extern "C"

#endif
