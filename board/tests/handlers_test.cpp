#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include "board.h"
#include "libcommon.h"

#include "test_bytes.h"

namespace {

using testbytes::Bytes;
using Handler = int (*)(ProCmdContext *);

struct Reply {
    int result;
    Bytes bytes;      // the reply payload (ulReplyLen bytes)
    bool overrun;     // a byte at or past ulReplyBufSize changed
};

Reply Call(Handler h, uint8_t receiver, uint32_t cap, uint8_t id)
{
    uint8_t frame[13] = {0x55, 0x0D, 0x04, 0, 0x21, receiver, 0, 0, 0, 0x00, id, 0, 0};
    uint8_t buf[128];
    std::memset(buf, 0xCC, sizeof buf);
    ProCmdContext ctx{};
    ctx.pucFrame = frame;
    ctx.pucData = frame + 11;
    ctx.pucReplyBuf = buf;
    ctx.ulReplyBufSize = cap;
    Reply r{};
    r.result = h(&ctx);
    r.bytes.assign(buf, buf + std::min<uint32_t>(ctx.ulReplyLen, sizeof buf));
    for (size_t i = cap; i < sizeof buf; ++i) {
        r.overrun = r.overrun || buf[i] != 0xCC;
    }
    return r;
}

// The application version bytes (d, c, b, a) depend on the version file of
// the machine the test runs on, which a unit test may not write: here they
// are checked only where there is no such file (all 0). The sandbox test of
// the board services puts fixture version files in place and checks every
// byte of both replies.
bool NoVersionFile()
{
    return access(APP_VERSION_FILE, F_OK) != 0;
}

TEST(StockHandlersTest, VersionIsStatusAndTheMainBoardRecord)
{
    const Reply r = Call(Common_Get_Version, 13, 1010, 0x01);
    EXPECT_EQ(0, r.result);
    ASSERT_EQ(31u, r.bytes.size());
    Bytes want = {0x00, 0x00, 'D', 'E', '0', '1', 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x00, 0x00, 0x01, 0x02,
                  0x00, 0x00, 0x00, 0x00, 0xFF, 0x03, 0x00, 0x00, 0x01};
    if (!NoVersionFile()) {
        std::copy(r.bytes.begin() + 22, r.bytes.begin() + 26, want.begin() + 22);
    }
    EXPECT_EQ(want, r.bytes);
}

TEST(StockHandlersTest, ProductInfoIsTheDocumentedRecord)
{
    const Reply r = Call(Common_Get_Product_Info, 13, 1010, 0xFF);
    EXPECT_EQ(0, r.result);
    ASSERT_EQ(41u, r.bytes.size());
    Bytes want = {0x00, 'V', 'O', 'U', '-', 'D', 'M', '8', '1', '0', 'X', 0,    0,    0,    0,    0,    0,
                  'D',  'E', '0', '1', 0,   0,   0,   0,   0,   0,   0, 0,    0,    0,    0,    0,    0x00,
                  0x00, 0x01, 0x02, 0x00, 0x00, 0x00, 0x00};
    if (!NoVersionFile()) {
        std::copy(r.bytes.begin() + 37, r.bytes.end(), want.begin() + 37);
    }
    EXPECT_EQ(want, r.bytes);
}

TEST(StockHandlersTest, OnlyFramesForThisUnitAreAnswered)
{
    for (Handler h : {Common_Get_Version, Common_Get_Product_Info}) {
        for (int rx : {0, 12, 14, 255}) {
            const auto receiver = static_cast<uint8_t>(rx);
            const Reply r = Call(h, receiver, 1010, 0x01);
            EXPECT_EQ(-1, r.result) << int{receiver};
            EXPECT_TRUE(r.bytes.empty()) << int{receiver};
            EXPECT_FALSE(r.overrun);
        }
    }
}

// Never past the reply buffer: too small for the reply gives the status
// 0xFF alone, no room at all a refusal.
TEST(StockHandlersTest, SmallReplyBuffers)
{
    struct Case {
        Handler h;
        uint32_t cap;
        int result;
        size_t len;
    };
    const Case cases[] = {
        {Common_Get_Version, 0, -1, 0},       {Common_Get_Version, 1, 0, 1},
        {Common_Get_Version, 30, 0, 1},       {Common_Get_Version, 31, 0, 31},
        {Common_Get_Product_Info, 0, -1, 0},  {Common_Get_Product_Info, 1, 0, 1},
        {Common_Get_Product_Info, 40, 0, 1},  {Common_Get_Product_Info, 41, 0, 41},
    };
    for (const auto &c : cases) {
        const Reply r = Call(c.h, 13, c.cap, 0x01);
        EXPECT_EQ(c.result, r.result) << c.cap;
        ASSERT_EQ(c.len, r.bytes.size()) << c.cap;
        if (c.len == 1) {
            EXPECT_EQ(0xFF, r.bytes[0]) << c.cap;
        }
        EXPECT_FALSE(r.overrun) << c.cap;
    }
}

TEST(StockHandlersTest, NullContextIsRefused)
{
    EXPECT_EQ(-1, Common_Get_Version(nullptr));
    EXPECT_EQ(-1, Common_Get_Product_Info(nullptr));
}

TEST(HwInitTest, Succeeds)
{
    EXPECT_EQ(0, hw_init());
}

}  // namespace
