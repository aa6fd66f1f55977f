// The serial channel of the update service: the USB serial gadget.
#ifndef UPDATE_UPDATE_SERIAL_H
#define UPDATE_UPDATE_SERIAL_H

#include "board.h"

extern "C" {

// Opens /dev/ttyGS0 and binds its engine; 0, or -1 (the channel is then not
// served).
int Update_Serial_Init(void);
// Body of the serial polling thread: one engine poll every 10 ms.
void *Update_Serial_Run(void *pvArg);
ProState *Update_Serial_GetHandle(void);

}

#endif
