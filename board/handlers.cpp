/* Stock command handlers of the update command set.
 *
 * Both answer only frames for this unit (receiver byte 13) and refuse others
 * with -1, as the update service's own control handlers do. The payload of
 * the request is not read.
 *
 * Common_Get_Version (0x00/0x01), 31 bytes:
 *   0       status 0x00
 *   1-30    the main board's 30-byte version record (Update_Fill_Version):
 *           0, "DE01" in 16 bytes, hardware id 0x02010000, the application
 *           version (bytes d, c, b, a; 0 when unreadable), FF 03 00 00, 01
 *
 * Common_Get_Product_Info (0x00/0xFF), 41 bytes; fields little-endian:
 *   0       status 0x00
 *   1-16    product name "VOU-DM810X", NUL-terminated, zero-filled
 *   17-32   hardware version name "DE01", NUL-terminated, zero-filled
 *   33-36   hardware id 0x02010000
 *   37-40   application version, bytes d, c, b, a (0 when unreadable)
 *
 * A reply buffer too small for the whole reply gets the 1-byte status 0xFF;
 * one with no room at all is refused (-1). Nothing is ever written past
 * ulReplyBufSize.
 */
#include <cstring>

#include "board.h"
#include "libcommon.h"
#include "wire/cmdset.h"

namespace {

constexpr uint8_t kUnit = PRO_NODE_UNIT;
constexpr uint32_t kVersionReplyLen = 1 + VERSION_RECORD_LEN;
constexpr char kProductName[] = "VOU-DM810X";

// -1: refuse; 0: reply prepared (the 0xFF status when it does not fit);
// 1: the full reply of `len` bytes fits.
int Prepare(ProCmdContext *ptCtx, uint32_t len)
{
    if (ptCtx == nullptr || ptCtx->pucFrame == nullptr || ptCtx->pucReplyBuf == nullptr ||
        ptCtx->pucFrame[PRO_OFF_RECEIVER] != kUnit || ptCtx->ulReplyBufSize == 0) {
        return -1;
    }
    if (ptCtx->ulReplyBufSize < len) {
        ptCtx->pucReplyBuf[0] = kStatusFail;
        ptCtx->ulReplyLen = 1;
        return 0;
    }
    return 1;
}

}  // namespace

extern "C" {

int Common_Get_Version(ProCmdContext *ptCtx)
{
    const int r = Prepare(ptCtx, kVersionReplyLen);
    if (r <= 0) {
        return r;
    }
    uint8_t record[VERSION_RECORD_LEN];
    Update_Fill_Version(record);
    ptCtx->pucReplyBuf[0] = kStatusOk;
    std::memcpy(ptCtx->pucReplyBuf + 1, record, sizeof record);
    ptCtx->ulReplyLen = kVersionReplyLen;
    return 0;
}

int Common_Get_Product_Info(ProCmdContext *ptCtx)
{
    const int r = Prepare(ptCtx, kProductReplyLen);
    if (r <= 0) {
        return r;
    }
    uint8_t reply[kProductReplyLen] = {};
    static_assert(sizeof kProductName <= kProductNameLen, "the product name fits its field");
    std::memcpy(reply + kProductNameAt, kProductName, sizeof kProductName);
    char hwName[kProductNameLen] = {};
    GetHardwareVersion(hwName);
    std::memcpy(reply + kProductHwNameAt, hwName, sizeof hwName);
    PutINT32LittleEnd(reply + kProductHwIdAt, static_cast<int>(HW_ID_MAIN_BOARD));
    uint8_t version[4] = {};
    if (Update_Parse_App_Version(version) != 0) {
        std::memset(version, 0, sizeof version);
    }
    std::memcpy(reply + kProductAppVersionAt, version, sizeof version);
    std::memcpy(ptCtx->pucReplyBuf, reply, sizeof reply);
    ptCtx->ulReplyLen = kProductReplyLen;
    return 0;
}

}  // extern "C"
