// The USB network channel of the update service.
#ifndef UPDATE_UPDATE_USBNET_H
#define UPDATE_UPDATE_USBNET_H

#include "board.h"

extern "C" {

// Binds the link's engine; 0, or -1.
int Update_UsbNet_Pro_Init(void);
// Body of the USB network polling thread: the link's receive function waits,
// so the loop has no pause of its own.
void *Update_UsbNet_Pro_Run(void *pvArg);
ProState *Update_UsbNet_Pro_GetHandle(void);

}

#endif
