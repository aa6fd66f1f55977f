/*
 * Checks the checksums, the byte-order helpers and the frame builder against fixed bytes, so that
 * a change to the wire format fails a test. The CRC tests matter to the rest, because the
 * largest-payload test recomputes both check fields with CalCrc8 and CalCrc16. Builder tests go
 * through Build, which turns a refused call into an empty vector. A frame here is an 11-byte
 * header, the payload and a 2-byte CRC stored low byte first, so it is 13 bytes longer than its
 * payload.
 */
#include "frame.h"

#include <boost/crc.hpp>
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <vector>

#include "test_bytes.h"

namespace {

using testbytes::Ascii;
using testbytes::Bytes;

TEST(CrcTables, StartWithTheStandardEntries)
{
    const uint8_t crc8[] = {0x00, 0x5E, 0xBC, 0xE2, 0x61, 0x3F, 0xDD, 0x83};
    const uint16_t crc16[] = {0x0000, 0x1189, 0x2312, 0x329B};
    EXPECT_EQ(0, std::memcmp(VexCrc8Table, crc8, sizeof crc8));
    EXPECT_EQ(0, std::memcmp(wCRC_Table, crc16, sizeof crc16));
    // Each entry is i after eight reflected steps; the last entries pin the
    // high end of the generated tables.
    EXPECT_EQ(0x35, VexCrc8Table[255]);
    EXPECT_EQ(0x0F78, wCRC_Table[255]);
}

TEST(CrcTables, CheckValues)
{
    const Bytes digits = Ascii("123456789");
    const Bytes abc = Ascii("abc");
    // Started from 0, the nine digits give the well-known check values of CRC-8/MAXIM and
    // CRC-16/KERMIT. The "abc" values pin the protocol's own start values.
    EXPECT_EQ(0xA1, CalCrc8(0, digits.data(), 9));
    EXPECT_EQ(0x2189, CalCrc16(0, digits.data(), 9));
    EXPECT_EQ(0xD7, CalCrc8(PRO_CRC8_START, abc.data(), 3));
    EXPECT_EQ(0x865A, CalCrc16(PRO_CRC16_START, abc.data(), 3));
}

TEST(CrcTables, EmptyAndNullInput)
{
    const uint8_t byte = 0x42;
    EXPECT_EQ(PRO_CRC8_START, CalCrc8(PRO_CRC8_START, &byte, 0));
    EXPECT_EQ(PRO_CRC16_START, CalCrc16(PRO_CRC16_START, &byte, 0));
    EXPECT_EQ(0xFFFF, CalCrc16(PRO_CRC16_START, nullptr, 5));
}

// Reverses the bit order: the lowest bit is shifted in first and ends up highest, so 0x31 (0011
// 0001) becomes 0x8C (1000 1100). It has to be constexpr because the results are template
// arguments of boost::crc_optimal.
template <typename T>
constexpr T Reflect(T v)
{
    T r = 0;
    for (unsigned i = 0; i < sizeof(T) * 8; ++i) {
        r = static_cast<T>((r << 1) | ((v >> i) & 1u));
    }
    return r;
}

// Boost.CRC as an independent oracle: CRC-8/MAXIM and the reflected CCITT CRC
// (KERMIT), each started from the protocol's register value. Boost takes the
// initial remainder of a reflected CRC in unreflected form.
TEST(CrcTables, AgreeWithBoostOnRandomBuffers)
{
    // The seed is fixed, so a failing size comes back on every run. Sizes range from 0 to 2047.
    std::mt19937 rng(20261216);
    for (int round = 0; round < 200; ++round) {
        Bytes buf(rng() % 2048);
        for (auto &b : buf) {
            b = static_cast<uint8_t>(rng());
        }
        boost::crc_optimal<8, 0x31, Reflect<uint8_t>(PRO_CRC8_START), 0, true, true> crc8;
        crc8.process_bytes(buf.data(), buf.size());
        boost::crc_optimal<16, 0x1021, Reflect<uint16_t>(PRO_CRC16_START), 0, true, true> crc16;
        crc16.process_bytes(buf.data(), buf.size());
        const auto n = static_cast<uint32_t>(buf.size());
        ASSERT_EQ(crc8.checksum(), CalCrc8(PRO_CRC8_START, buf.data(), n)) << "size " << n;
        ASSERT_EQ(crc16.checksum(), CalCrc16(PRO_CRC16_START, buf.data(), n)) << "size " << n;
    }
    // crc_ccitt_true_t is the same polynomial and reflection from start 0.
    const Bytes digits = Ascii("123456789");
    boost::crc_ccitt_true_t kermit;
    kermit.process_bytes(digits.data(), digits.size());
    EXPECT_EQ(kermit.checksum(), CalCrc16(0, digits.data(), 9));
}

TEST(ProStructInit, BindsBufferAndKeepsLength)
{
    uint8_t buf[32];
    // The preset 77 must survive the call, so a caller may set the length before binding the
    // buffer.
    ProFrame frame{nullptr, 77, nullptr};
    ASSERT_EQ(0, Vex_ProStruct_Init(buf, &frame));
    EXPECT_EQ(buf, frame.pucFrame);
    EXPECT_EQ(buf + 11, frame.pucData);
    EXPECT_EQ(77u, frame.ulDataLen);

    ProFrame untouched{nullptr, 5, nullptr};
    EXPECT_EQ(-1, Vex_ProStruct_Init(nullptr, &untouched));
    EXPECT_EQ(nullptr, untouched.pucFrame);
    EXPECT_EQ(-1, Vex_ProStruct_Init(buf, nullptr));
}

TEST(LittleEndian, PutAndGet)
{
    uint8_t b[4] = {0xEE, 0xEE, 0xEE, 0xEE};
    EXPECT_EQ(b, PutINT16LittleEnd(b, 0x1234));
    EXPECT_EQ((Bytes{0x34, 0x12, 0xEE, 0xEE}), Bytes(b, b + 4));
    PutINT16LittleEnd(b, 0x012345);  // only the low 16 bits
    EXPECT_EQ((Bytes{0x45, 0x23}), Bytes(b, b + 2));
    PutINT32LittleEnd(b, 0x12345678);
    EXPECT_EQ((Bytes{0x78, 0x56, 0x34, 0x12}), Bytes(b, b + 4));
    PutINT32LittleEnd(b, -2);
    EXPECT_EQ((Bytes{0xFE, 0xFF, 0xFF, 0xFF}), Bytes(b, b + 4));

    const uint8_t src[] = {0x00, 0x78, 0x56, 0x34, 0x12};  // odd offset: unaligned
    uint32_t v32 = 0;
    EXPECT_EQ(&v32, GetINT32LittleEnd(&v32, src + 1));
    EXPECT_EQ(0x12345678u, v32);
    uint16_t v16 = 0;
    EXPECT_EQ(&v16, GetINT16LittleEnd(&v16, src + 1));
    EXPECT_EQ(0x5678u, v16);

    const uint8_t one[] = {0x00, 0x00, 0x80, 0x3F};  // 1.0f
    float f = 0;
    EXPECT_EQ(&f, GetFP32(&f, one));
    EXPECT_EQ(1.0f, f);
}

TEST(LittleEndian, NullPointers)
{
    uint8_t b[4] = {};
    // A null source must leave the 7 in place and still return the destination; a null destination
    // gives null.
    uint16_t v16 = 7;
    uint32_t v32 = 7;
    float f = 7;
    EXPECT_EQ(nullptr, PutINT16LittleEnd(nullptr, 1));
    EXPECT_EQ(nullptr, PutINT32LittleEnd(nullptr, 1));
    EXPECT_EQ(&v16, GetINT16LittleEnd(&v16, nullptr));
    EXPECT_EQ(7u, v16);
    EXPECT_EQ(&v32, GetINT32LittleEnd(&v32, nullptr));
    EXPECT_EQ(7u, v32);
    EXPECT_EQ(&f, GetFP32(&f, nullptr));
    EXPECT_EQ(nullptr, GetINT16LittleEnd(nullptr, b));
}

// In the built frame 13 and 14 land in bytes 4 and 5, 2 in byte 8 as 2 << 5 = 0x40, and 9 and 16
// in bytes 9 and 10. The last field fills bytes 6 and 7.
constexpr ProSendHeader kBuzzHeader = {13, 14, 2, 9, 16, 0, 0};

// A null payload goes in with a length of 99, which the builder has to disregard: the noPayload
// case expects 13 bytes. An empty result can't be mistaken for a frame, as the shortest one has 13
// bytes.
Bytes Build(const ProSendHeader &head, const Bytes *payload, uint32_t bufSize = 300)
{
    Bytes buf(bufSize, 0xEE);
    const int len = Vex_Frame_Build(&head, payload ? payload->data() : nullptr,
                                    payload ? static_cast<uint32_t>(payload->size()) : 99, buf.data(),
                                    bufSize);
    if (len < 0) {
        return {};
    }
    buf.resize(static_cast<size_t>(len));
    return buf;
}

struct WorkedFrame {
    const char *name;
    int value;  // -1: no payload
    Bytes frame;
};

class WorkedExample : public ::testing::TestWithParam<WorkedFrame> {};

TEST_P(WorkedExample, ByteForByte)
{
    const auto &c = GetParam();
    const Bytes payload{static_cast<uint8_t>(c.value)};
    EXPECT_EQ(c.frame, Build(kBuzzHeader, c.value < 0 ? nullptr : &payload));
}

// The three value frames share their first 11 bytes. Without a payload the length byte drops from
// 14 to 13, which also changes the header CRC in byte 3. GoogleTest accepts only alphanumeric
// characters and underscores in the generated names.
INSTANTIATE_TEST_SUITE_P(
    Frames, WorkedExample,
    ::testing::Values(
        WorkedFrame{"value1", 1, {0x55, 0x0E, 0x04, 0x66, 0x0D, 0x0E, 0x00, 0x00, 0x40, 0x09, 0x10, 0x01, 0xC9, 0x63}},
        WorkedFrame{"value2", 2, {0x55, 0x0E, 0x04, 0x66, 0x0D, 0x0E, 0x00, 0x00, 0x40, 0x09, 0x10, 0x02, 0x52, 0x51}},
        WorkedFrame{"value3", 3, {0x55, 0x0E, 0x04, 0x66, 0x0D, 0x0E, 0x00, 0x00, 0x40, 0x09, 0x10, 0x03, 0xDB, 0x40}},
        WorkedFrame{"noPayload", -1, {0x55, 0x0D, 0x04, 0x33, 0x0D, 0x0E, 0x00, 0x00, 0x40, 0x09, 0x10, 0xE0, 0x12}}),
    [](const auto &p) { return std::string(p.param.name); });

TEST(FrameBuild, HeaderBits)
{
    const ProSendHeader head = {1, 2, 5, 3, 4, 9, 0x1234};  // type 5 -> 1, any ack sets bit 7
    const Bytes f = Build(head, nullptr);
    ASSERT_EQ(13u, f.size());
    EXPECT_EQ(0x34, f[6]);
    EXPECT_EQ(0x12, f[7]);
    // 0x80 for the ack, plus the type cut to two bits and shifted: (5 & 3) << 5 = 0x20.
    EXPECT_EQ(0xA0, f[8]);
    const ProSendHeader plain = {1, 2, 3, 3, 4, 0, 0};
    EXPECT_EQ(0x60, Build(plain, nullptr)[8]);
}

TEST(FrameBuild, LargestPayloadFillsTheBuilderBuffer)
{
    // 287 + 13 = 300 = 0x12C, so byte 1 holds 0x2C and byte 2 holds 0x04 | 1.
    Bytes payload(287);
    for (size_t i = 0; i < payload.size(); ++i) {
        payload[i] = static_cast<uint8_t>(i * 7);
    }
    const Bytes f = Build(kBuzzHeader, &payload);
    ASSERT_EQ(300u, f.size());
    EXPECT_EQ(0x2C, f[1]);
    EXPECT_EQ(0x05, f[2]);
    EXPECT_EQ(CalCrc8(PRO_CRC8_START, f.data(), 3), f[3]);
    EXPECT_EQ(0, std::memcmp(payload.data(), f.data() + 11, payload.size()));
    uint16_t check = 0;
    GetINT16LittleEnd(&check, f.data() + 298);
    EXPECT_EQ(CalCrc16(PRO_CRC16_START, f.data(), 298), check);
}

TEST(FrameBuild, RefusesWhatDoesNotFitAndWritesNothing)
{
    // 288 + 13 = 301, one byte more than Build's default buffer.
    const Bytes big(288);
    EXPECT_TRUE(Build(kBuzzHeader, &big).empty());
    const Bytes huge(1011);  // 1024 bytes: beyond the 10-bit length
    EXPECT_TRUE(Build(kBuzzHeader, &huge, 2048).empty());
    const Bytes largest(1010);
    EXPECT_EQ(1023u, Build(kBuzzHeader, &largest, 1023).size());

    uint8_t buf[20];
    std::memset(buf, 0xEE, sizeof buf);
    const Bytes payload(10);
    // 10 + 13 = 23 bytes don't fit in 20. The next call would need only 14, so the null header
    // alone makes it fail.
    EXPECT_EQ(-1, Vex_Frame_Build(&kBuzzHeader, payload.data(), 10, buf, sizeof buf));
    EXPECT_EQ(-1, Vex_Frame_Build(nullptr, payload.data(), 1, buf, sizeof buf));
    for (uint8_t b : buf) {
        EXPECT_EQ(0xEE, b);
    }
}

TEST(FrameBuild, Byte2CarriesVersionOneAndLengthHighBits)
{
    // 242 and 243 give totals of 255 and 256, on either side of the carry into byte 2; 1010 gives
    // 1023, with all ten length bits set.
    for (uint32_t n : {0u, 1u, 242u, 243u, 500u, 755u, 1010u}) {
        const Bytes payload(n, 0xA5);
        const Bytes f = Build(kBuzzHeader, &payload, 1023);
        ASSERT_EQ(n + 13, f.size());
        EXPECT_EQ(0x04, f[2] & 0xFC) << n;
        EXPECT_EQ(n + 13, f[1] | ((f[2] & 3u) << 8)) << n;
    }
}

}  // namespace
