#include "update_serial.h"

#include <pthread.h>
#include <unistd.h>

#include "libcommon.h"
#include "update_common.h"

namespace {

constexpr const char *kGadgetPort = "/dev/ttyGS0";
constexpr uint32_t kEngineBufSize = 1024;
constexpr useconds_t kPollPeriodUs = 10000;

SerialHandle *s_ptSerialHandle = nullptr;
pthread_mutex_t s_SerialHandleMutex;
ProState s_tUpdateProtocolData;
bool s_bBound = false;

// Any thread may send on the channel: the mutex keeps whole frames apart.
int Update_Serial_Send(const uint8_t *pucBuf, int slLen)
{
    pthread_mutex_lock(&s_SerialHandleMutex);
    const int written = Serial_WriteData(s_ptSerialHandle, pucBuf, slLen);
    pthread_mutex_unlock(&s_SerialHandleMutex);
    return written;
}

// Only the polling thread reads; it never waits.
int Update_Serial_Recv(uint8_t *pucBuf, int slCap)
{
    return Serial_ReadData(s_ptSerialHandle, pucBuf, slCap);
}

}  // namespace

extern "C" {

int Update_Serial_Init(void)
{
    s_ptSerialHandle =
        Serial_Create(kGadgetPort, SERIAL_BAUD_115200, SERIAL_DATA_BITS_8, SERIAL_STOP_BITS_1, SERIAL_PARITY_NONE);
    if (s_ptSerialHandle == nullptr) {
        return -1;
    }
    Set_Mutex_Attr_Recu(&s_SerialHandleMutex);
    if (Pro_Init(&s_tUpdateProtocolData, 0, Update_Serial_Recv, Update_Serial_Send, 0, kEngineBufSize,
                 kEngineBufSize, 0, Update_Common_Cmd) != 0) {
        Serial_Delete(s_ptSerialHandle);
        s_ptSerialHandle = nullptr;
        return -1;
    }
    s_bBound = true;
    return 0;
}

void *Update_Serial_Run(void *)
{
    ThreadSignal_MaskPipe();
    for (;;) {
        // An unbound channel is left idle: no engine, no port to poll.
        if (s_bBound) {
            Pro_CheckRec(&s_tUpdateProtocolData);
        }
        usleep(kPollPeriodUs);
    }
    return nullptr;
}

ProState *Update_Serial_GetHandle(void)
{
    return &s_tUpdateProtocolData;
}

}  // extern "C"
