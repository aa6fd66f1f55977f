#include "update_serial.h"
#include "update_serial_internal.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <unistd.h>

#include <cerrno>

#include "libcommon.h"
#include "update_common.h"

namespace {

constexpr const char *kGadgetPort = "/dev/ttyGS0";
constexpr uint32_t kEngineBufSize = 1024;
constexpr useconds_t kPollPeriodUs = 10000;
// A hung-up port is probed at this pace until it can be opened again.
constexpr useconds_t kReopenPeriodUs = 500000;

const char *s_pcPortPath = kGadgetPort;
SerialHandle *s_ptSerialHandle = nullptr;
pthread_mutex_t s_SerialHandleMutex;
ProState s_tUpdateProtocolData;
bool s_bBound = false;
// The port hung up (a cable pull unbinds the gadget): set by whoever saw
// it, cleared by the reopening; both under s_SerialHandleMutex, so that a
// failed write on the old port cannot mark the new one.
bool s_bHungUp = false;

void MarkHungUp()
{
    pthread_mutex_lock(&s_SerialHandleMutex);
    s_bHungUp = true;
    pthread_mutex_unlock(&s_SerialHandleMutex);
}

bool HungUp()
{
    pthread_mutex_lock(&s_SerialHandleMutex);
    const bool hungUp = s_bHungUp;
    pthread_mutex_unlock(&s_SerialHandleMutex);
    return hungUp;
}

// Any thread may send on the channel: the mutex keeps whole frames apart.
int Update_Serial_Send(const uint8_t *pucBuf, int slLen)
{
    pthread_mutex_lock(&s_SerialHandleMutex);
    const int written = Serial_WriteData(s_ptSerialHandle, pucBuf, slLen);
    if (update_detail::WriteSaysHungUp(written, errno)) {
        s_bHungUp = true;
    }
    pthread_mutex_unlock(&s_SerialHandleMutex);
    return written;
}

// Only the polling thread reads; it never waits.
int Update_Serial_Recv(uint8_t *pucBuf, int slCap)
{
    const int got = Serial_ReadData(s_ptSerialHandle, pucBuf, slCap);
    if (update_detail::ReadSaysHungUp(got)) {
        MarkHungUp();
    }
    return got;
}

// What the port says without reading it: a hang-up or an error, or no
// port at all (a reopening that failed).
bool PortSaysHungUp()
{
    const int fd = s_ptSerialHandle->slFd;
    if (fd < 0) {
        return true;
    }
    struct pollfd pfd = {fd, POLLIN, 0};
    return poll(&pfd, 1, 0) > 0 && update_detail::PollSaysHungUp(pfd.revents);
}

// Whether the port can be had again, found without a word: the reopening
// then prints its one line.
bool PortOpensAgain()
{
    const int fd = open(s_pcPortPath, O_RDWR | O_NOCTTY | O_NONBLOCK);
    if (fd < 0) {
        return false;
    }
    struct pollfd pfd = {fd, POLLIN, 0};
    const bool usable = !(poll(&pfd, 1, 0) > 0 && update_detail::PollSaysHungUp(pfd.revents));
    close(fd);
    return usable;
}

// Reopens the port in place. No other thread writes meanwhile; a frame
// half received on the old port is dropped (the engine, its command
// table and the transfer record are untouched).
bool ReopenPort()
{
    pthread_mutex_lock(&s_SerialHandleMutex);
    const int result = Serial_reset(s_ptSerialHandle, s_pcPortPath, SERIAL_BAUD_115200, SERIAL_DATA_BITS_8,
                                    SERIAL_STOP_BITS_1, SERIAL_PARITY_NONE);
    s_bHungUp = result != 0;
    pthread_mutex_unlock(&s_SerialHandleMutex);
    Pro_DropPartial(&s_tUpdateProtocolData);
    return result == 0;
}

}  // namespace

namespace update_detail {

bool PollSaysHungUp(short revents)
{
    return (revents & (POLLHUP | POLLERR)) != 0;
}

bool ReadSaysHungUp(int result)
{
    return result == 0;
}

bool WriteSaysHungUp(int result, int err)
{
    return result < 0 && err == EIO;
}

void SetSerialPortPath(const char *pcPath)
{
    s_pcPortPath = pcPath != nullptr ? pcPath : kGadgetPort;
}

useconds_t Update_Serial_Step(void)
{
    // An unbound channel is left idle: no engine, no port to poll.
    if (!s_bBound) {
        return kPollPeriodUs;
    }
    if (!HungUp() && PortSaysHungUp()) {
        MarkHungUp();
    }
    if (!HungUp()) {
        Pro_CheckRec(&s_tUpdateProtocolData);
        return kPollPeriodUs;
    }
    if (!PortOpensAgain() || !ReopenPort()) {
        return kReopenPeriodUs;
    }
    return kPollPeriodUs;
}

void Update_Serial_Release(void)
{
    if (s_bBound) {
        Serial_Delete(s_ptSerialHandle);
        s_ptSerialHandle = nullptr;
        s_bBound = false;
        s_bHungUp = false;
    }
}

SerialHandle *Update_Serial_Port(void)
{
    return s_ptSerialHandle;
}

}  // namespace update_detail

extern "C" {

int Update_Serial_Init(void)
{
    s_ptSerialHandle =
        Serial_Create(s_pcPortPath, SERIAL_BAUD_115200, SERIAL_DATA_BITS_8, SERIAL_STOP_BITS_1, SERIAL_PARITY_NONE);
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
        usleep(update_detail::Update_Serial_Step());
    }
    return nullptr;
}

ProState *Update_Serial_GetHandle(void)
{
    return &s_tUpdateProtocolData;
}

}  // extern "C"
