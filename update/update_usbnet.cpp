/*
 * Binds one static protocol engine to the USB network link and to the shared command handler, then
 * polls it from a thread for good.
 */
#include "update_usbnet.h"

#include "libcommon.h"
#include "update_common.h"

namespace {

constexpr uint32_t kEngineBufSize = 1024;

ProState s_tUsbNetProProtocolData;

}  // namespace

extern "C" {

int Update_UsbNet_Pro_Init(void)
{
    return Pro_Init(&s_tUsbNetProProtocolData, 0, UsbNet_Command_Recv, UsbNet_Command_Send, 0, kEngineBufSize,
                    kEngineBufSize, 0, Update_Common_Cmd) != 0
               ? -1
               : 0;
}

void *Update_UsbNet_Pro_Run(void *)
{
    ThreadSignal_MaskPipe();
    // No bound flag is tested here, so Update_UsbNet_Pro_Init must have returned 0 before this
    // thread starts.
    for (;;) {
        Pro_CheckRec(&s_tUsbNetProProtocolData);
    }
    return nullptr;
}

ProState *Update_UsbNet_Pro_GetHandle(void)
{
    return &s_tUsbNetProProtocolData;
}

}  // extern "C"
