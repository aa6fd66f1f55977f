/*
 * Computes the two protocol checksums from tables generated at compile time, and assembles whole
 * frames with them in a buffer the caller owns. Building goes in one direction: sizes are checked,
 * the payload is placed, the header is filled and sealed by its CRC-8, and the CRC-16 over all of
 * that comes last. The little-endian helpers work byte by byte, so neither host byte order nor
 * alignment matters. No state is kept between calls; the tables are constant.
 */
#include "frame.h"

#include <array>
#include <cstring>

namespace {

// Entry i of a reflected CRC table is i after eight right-shift steps with the
// reflected polynomial.
template <typename T, T kPoly>
constexpr std::array<T, 256> MakeReflectedTable()
{
    std::array<T, 256> table{};
    for (unsigned i = 0; i < 256; ++i) {
        T crc = static_cast<T>(i);
        for (int bit = 0; bit < 8; ++bit) {
            // The low bit leaves first, as the reflected form requires. For the CRC-8 table, i = 1
            // becomes 0x8C after one step and 0x5E after all eight, the value asserted below.
            crc = (crc & 1u) ? static_cast<T>((crc >> 1) ^ kPoly) : static_cast<T>(crc >> 1);
        }
        table[i] = crc;
    }
    return table;
}

constexpr auto kCrc8 = MakeReflectedTable<uint8_t, 0x8C>();
constexpr auto kCrc16 = MakeReflectedTable<uint16_t, 0x8408>();

static_assert(kCrc8[1] == 0x5E && kCrc8[7] == 0x83, "CRC-8/MAXIM table");
static_assert(kCrc16[1] == 0x1189 && kCrc16[3] == 0x329B, "CRC-16/KERMIT table");
static_assert(sizeof(ProSendHeader) == 8, "ProSendHeader is 8 bytes");

template <std::size_t N, typename T>
constexpr void CopyTable(T (&dst)[N], const std::array<T, N> &src)
{
    for (std::size_t i = 0; i < N; ++i) {
        dst[i] = src[i];
    }
}

// The n low bytes of v at dst, least significant first.
void StoreLittleEnd(uint8_t *dst, uint32_t v, int n)
{
    // n must not exceed 4, as a shift by 32 or more is undefined for a 32-bit value.
    for (int i = 0; i < n; ++i) {
        dst[i] = static_cast<uint8_t>(v >> (8 * i));
    }
}

}  // namespace

extern "C" {

// The 256 entries of table t, spelled out so that the exported arrays are
// constant data.
#define LC_ROW(t, i) t[i], t[i + 1], t[i + 2], t[i + 3], t[i + 4], t[i + 5], t[i + 6], t[i + 7]
#define LC_ROWS(t, i) LC_ROW(t, i), LC_ROW(t, i + 8), LC_ROW(t, i + 16), LC_ROW(t, i + 24)
#define LC_TABLE(t) LC_ROWS(t, 0), LC_ROWS(t, 32), LC_ROWS(t, 64), LC_ROWS(t, 96), \
                    LC_ROWS(t, 128), LC_ROWS(t, 160), LC_ROWS(t, 192), LC_ROWS(t, 224)

const uint8_t VexCrc8Table[256] = {LC_TABLE(kCrc8)};
const uint16_t wCRC_Table[256] = {LC_TABLE(kCrc16)};

#undef LC_ROW
#undef LC_ROWS
#undef LC_TABLE

uint8_t CalCrc8(uint8_t ucStart, const uint8_t *pucBuf, uint32_t ulLen)
{
    uint8_t crc = ucStart;
    if (pucBuf == nullptr) {
        return crc;
    }
    for (uint32_t i = 0; i < ulLen; ++i) {
        // The running value is the whole state, so a buffer may be checked in pieces by passing
        // each result as the next start.
        crc = VexCrc8Table[crc ^ pucBuf[i]];
    }
    return crc;
}

uint16_t CalCrc16(uint16_t usStart, const uint8_t *pucBuf, uint32_t ulLen)
{
    // Unlike CalCrc8, a null buffer does not give back the start value; a zero length with a valid
    // buffer does.
    if (pucBuf == nullptr) {
        return 0xFFFF;
    }
    uint16_t crc = usStart;
    for (uint32_t i = 0; i < ulLen; ++i) {
        crc = static_cast<uint16_t>(wCRC_Table[(crc ^ pucBuf[i]) & 0xFFu] ^ (crc >> 8));
    }
    return crc;
}

int Vex_ProStruct_Init(uint8_t *pucFrame, ProFrame *ptFrame)
{
    if (pucFrame == nullptr || ptFrame == nullptr) {
        return -1;
    }
    // ulDataLen is left as it was, so the caller has to set it.
    ptFrame->pucFrame = pucFrame;
    ptFrame->pucData = pucFrame + PRO_HEADER_LEN;
    return 0;
}

int Vex_Frame_Build(const ProSendHeader *ptHead, const uint8_t *pucData, uint32_t ulDataLen,
                    uint8_t *pucBuf, uint32_t ulBufSize)
{
    if (ptHead == nullptr || pucBuf == nullptr) {
        return -1;
    }
    const uint32_t dataLen = (pucData != nullptr) ? ulDataLen : 0u;
    // The first test caps the payload at 1023 - 13 = 1010 bytes, so the addition in the second
    // cannot wrap around.
    if (dataLen > PRO_MAX_FRAME_LEN - PRO_MIN_FRAME_LEN || dataLen + PRO_MIN_FRAME_LEN > ulBufSize) {
        return -1;
    }

    ProFrame frame{};
    Vex_ProStruct_Init(pucBuf, &frame);
    if (dataLen != 0) {
        // The payload may overlap pucBuf, hence memmove, and it moves before the header bytes are
        // written, which could otherwise overwrite it.
        std::memmove(frame.pucData, pucData, dataLen);
    }
    frame.ulDataLen = dataLen;

    const uint32_t len = (dataLen + PRO_MIN_FRAME_LEN) & PRO_LEN_MASK;
    uint8_t *f = frame.pucFrame;
    f[0] = PRO_FRAME_HEAD;
    f[PRO_OFF_LEN] = static_cast<uint8_t>(len & 0xFFu);
    // The version sits above the two top length bits: 300 payload bytes give len 313 = 0x139,
    // stored as 0x39 then 0x05.
    f[PRO_OFF_LEN + 1] = static_cast<uint8_t>((PRO_FRAME_VERSION << 2) | (len >> 8));
    // Covers bytes 0 to 2, so the length field must be final by now.
    f[PRO_OFF_HEAD_CHECK] = CalCrc8(PRO_CRC8_START, f, PRO_OFF_HEAD_CHECK);
    f[PRO_OFF_SENDER] = ptHead->ucSender;
    f[PRO_OFF_RECEIVER] = ptHead->ucReceiver;
    PutINT16LittleEnd(f + PRO_OFF_SEQ, ptHead->usSeq);
    // Type 2 with an ack gives 0x40 | 0x80 = 0xC0.
    f[PRO_OFF_TYPE] = static_cast<uint8_t>(((ptHead->ucCmdType & PRO_TYPE_MASK) << PRO_TYPE_SHIFT) |
                                           (ptHead->ucAck != 0 ? PRO_ACK_FLAG : 0u));
    f[PRO_OFF_CMD_SET] = ptHead->ucCmdSet;
    f[PRO_OFF_CMD_ID] = ptHead->ucCmdId;

    const uint32_t total = Vex_Frame_DeclaredLen(f);
    // Must come last, since it covers header and payload; for a total of 313 it fills bytes 311
    // and 312.
    PutINT16LittleEnd(f + total - PRO_CHECK_LEN, CalCrc16(PRO_CRC16_START, f, total - PRO_CHECK_LEN));
    return static_cast<int>(total);
}

uint16_t *GetINT16LittleEnd(uint16_t *pusDst, const uint8_t *pucSrc)
{
    // On a null argument nothing is stored, and the returned pointer alone does not reveal a null
    // source.
    if (pusDst != nullptr && pucSrc != nullptr) {
        *pusDst = static_cast<uint16_t>(pucSrc[0] | (pucSrc[1] << 8));
    }
    return pusDst;
}

uint32_t *GetINT32LittleEnd(uint32_t *pulDst, const uint8_t *pucSrc)
{
    if (pulDst != nullptr && pucSrc != nullptr) {
        *pulDst = static_cast<uint32_t>(pucSrc[0]) | (static_cast<uint32_t>(pucSrc[1]) << 8) |
                  (static_cast<uint32_t>(pucSrc[2]) << 16) | (static_cast<uint32_t>(pucSrc[3]) << 24);
    }
    return pulDst;
}

float *GetFP32(float *pfDst, const uint8_t *pucSrc)
{
    if (pfDst != nullptr && pucSrc != nullptr) {
        uint32_t bits = 0;
        GetINT32LittleEnd(&bits, pucSrc);
        // Copying the bits reinterprets them as a float without breaking the aliasing rules.
        std::memcpy(pfDst, &bits, sizeof bits);
    }
    return pfDst;
}

uint8_t *PutINT16LittleEnd(uint8_t *pucDst, int slValue)
{
    if (pucDst != nullptr) {
        // Only the low 16 bits are kept: -2 is stored as 0xFE 0xFF.
        StoreLittleEnd(pucDst, static_cast<uint32_t>(slValue), 2);
    }
    return pucDst;
}

uint8_t *PutINT32LittleEnd(uint8_t *pucDst, int slValue)
{
    if (pucDst != nullptr) {
        StoreLittleEnd(pucDst, static_cast<uint32_t>(slValue), 4);
    }
    return pucDst;
}

}  // extern "C"
