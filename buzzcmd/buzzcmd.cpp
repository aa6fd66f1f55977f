// buzzcmd: sends one control frame carrying a value from 1 to 3 to the peer
// node on the UART, and exits.
//
//   buzzcmd VALUE
//
// Exit status 0 once the whole frame has been handed to the port; 255 on a
// wrong argument, a port that cannot be opened, or a failed or short write.
#include <cstdio>
#include <cstdlib>

#include "libcommon.h"

namespace {

SerialHandle *s_ptSerialHandle = nullptr;

constexpr const char *kPeerPort = "/dev/ttyO1";
constexpr int kBuilderBufSize = 300;  // one frame holds at most 287 payload bytes

}  // namespace

// Builds one frame from the header and payload and writes it to the port in
// one write. Returns the bytes written, or -1 when nothing could be written;
// a null header or a payload over 287 bytes is refused with -1 before
// anything is written.
int PackAndSend_ThreadSafe(const ProSendHeader *ptHead, const uint8_t *pucData, int slDataLen)
{
    if (ptHead == nullptr || (pucData != nullptr && slDataLen < 0)) {
        return -1;
    }
    uint8_t aucFrame[kBuilderBufSize];
    const int len = Vex_Frame_Build(ptHead, pucData, static_cast<uint32_t>(pucData != nullptr ? slDataLen : 0),
                                    aucFrame, sizeof aucFrame);
    if (len < 0) {
        return -1;
    }
    return Serial_WriteData(s_ptSerialHandle, aucFrame, len);
}

namespace {

int Update_Ctrl_NoWait(int slValue)
{
    const ProSendHeader tHead = {
        .ucSender = PRO_NODE_UNIT,
        .ucReceiver = PRO_NODE_PEER,
        .ucCmdType = 2,
        .ucCmdSet = 9,
        .ucCmdId = 16,
        .ucAck = 0,
        .usSeq = 0,
    };
    const uint8_t ucValue = static_cast<uint8_t>(slValue);
    return PackAndSend_ThreadSafe(&tHead, &ucValue, 1);
}

}  // namespace

int main(int argc, char **argv)
{
    if (argc != 2) {
        std::puts("args num err");
        return -1;
    }
    const long value = std::strtol(argv[1], nullptr, 10);
    if (value < 1 || value > 3) {
        std::puts("para err");
        return -1;
    }
    s_ptSerialHandle =
        Serial_Create(kPeerPort, SERIAL_BAUD_115200, SERIAL_DATA_BITS_8, SERIAL_STOP_BITS_1, SERIAL_PARITY_NONE);
    if (s_ptSerialHandle == nullptr) {
        std::puts("Serial_Init err");
        return -1;
    }
    constexpr int kFrameLen = 14;
    if (Update_Ctrl_NoWait(static_cast<int>(value)) != kFrameLen) {
        std::puts("Serial_Write err");
        return -1;
    }
    return 0;
}
