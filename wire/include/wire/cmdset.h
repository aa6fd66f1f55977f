// The update command set as it travels between a host and the unit: command
// sets and ids, status bytes, the transfer's block size, the layout of the
// request payloads and the UDP port of the USB network link. The update
// service and the board's stock handlers answer these commands and the host
// tool (host/) sends them; all take the values from here, so the two sides
// cannot drift apart. The Wireshark dissector (wire/wireshark/vou.lua) writes
// them out again in Lua; wire/tests/dissector_test.cpp holds it to them.
//
// Header only, constants only: it adds no symbol to any library, and it is
// not installed (the command set is the unit's contract with its host tool,
// not part of libcommon's interface). The frame around the payload is
// libcommon's (frame.h).
#ifndef WIRE_CMDSET_H
#define WIRE_CMDSET_H

#include <cstdint>

// The UDP port the unit answers on over its USB network link, one frame a
// datagram; the host tool's default.
constexpr uint16_t kUsbNetPort = 9310;

// Command sets.
constexpr uint8_t kSetUpdate = 0x00;
constexpr uint8_t kSetParam = 0x08;

// Commands of set kSetUpdate.
constexpr uint8_t kCmdGetVersion = 0x01;
constexpr uint8_t kCmdEnterLoader = 0x07;
constexpr uint8_t kCmdLoadStart = 0x08;
constexpr uint8_t kCmdLoadData = 0x09;
constexpr uint8_t kCmdLoadFinish = 0x0A;
constexpr uint8_t kCmdReboot = 0x0B;
constexpr uint8_t kCmdGetDeviceState = 0x0C;
constexpr uint8_t kCmdFwUpgradeCtrl = 0x41;
constexpr uint8_t kCmdGetProductInfo = 0xFF;

// Commands of set kSetParam.
constexpr uint8_t kCmdParamSet = 0x01;
constexpr uint8_t kCmdParamGet = 0x02;

// Status bytes: the first byte of every reply payload.
constexpr uint8_t kStatusOk = 0x00;
constexpr uint8_t kStatusFail = 0xFF;
constexpr uint8_t kStatusOutOfOrder = 0xF0;
constexpr uint8_t kStatusNoArchive = 0xF2;  // no complete archive, or digest mismatch
constexpr uint8_t kStatusUnpack = 0xF1;
constexpr uint8_t kStatusNandWrite = 0xFD;
constexpr uint8_t kStatusNandVerify = 0xCF;
constexpr uint8_t kStatusScript = 0xE0;

// The archive travels in blocks of this many bytes (the last one shorter);
// load start's reply announces it.
constexpr uint32_t kBlockSize = 980;

// Load start: the archive size (32-bit LE) and a selector byte (0, or any
// odd value) in a payload of at least kLoadStartLen bytes. Reply: status and
// the block size (16-bit LE).
constexpr uint32_t kLoadStartLen = 13;
constexpr uint32_t kLoadStartSizeAt = 1;
constexpr uint32_t kLoadStartSelectorAt = 11;
constexpr uint32_t kLoadStartReplyLen = 3;

// Load data: a kLoadDataHeadLen-byte head, the block index (32-bit LE, signed)
// and the data length d (16-bit LE), then d data bytes. Reply: status and the
// last block written (32-bit LE, -1 before the first).
constexpr uint32_t kLoadDataHeadLen = 7;
constexpr uint32_t kLoadDataIndexAt = 1;
constexpr uint32_t kLoadDataLenAt = 5;
constexpr uint32_t kLoadDataReplyLen = 5;

// Finish: the archive's MD5 digest in a payload of at least kFinishLen
// bytes. Reply: the install's status byte alone.
constexpr uint32_t kFinishLen = 17;
constexpr uint32_t kFinishDigestAt = 1;
constexpr uint32_t kDigestLen = 16;

// Reboot: the delay in milliseconds (32-bit LE) at kRebootDelayAt of a
// kRebootLen-byte payload. Reply: status.
constexpr uint32_t kRebootLen = 6;
constexpr uint32_t kRebootDelayAt = 2;

// Firmware-upgrade control: the value answered 00 (the unit runs its stop-push
// hook for it, which is empty: nothing is stopped).
constexpr uint8_t kFwCtrlStopPush = 4;

// Product information reply: status, product name and hardware version name
// (16 bytes each, NUL-terminated, zero-filled), hardware id and application
// version (4 bytes each, LE).
constexpr uint32_t kProductReplyLen = 41;
constexpr uint32_t kProductNameAt = 1;
constexpr uint32_t kProductHwNameAt = 17;
constexpr uint32_t kProductHwIdAt = 33;
constexpr uint32_t kProductAppVersionAt = 37;
constexpr uint32_t kProductNameLen = 16;

// Parameter items: the read-only one and the one that may be written.
constexpr uint8_t kItemReadOnly = 20;
constexpr uint8_t kItemReadWrite = 26;

#endif
