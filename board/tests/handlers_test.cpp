#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "board.h"
#include "libcommon.h"

namespace {

using Bytes = std::vector<uint8_t>;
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

Bytes VersionRecord()
{
    uint8_t rec[VERSION_RECORD_LEN];
    EXPECT_EQ(30, Update_Fill_Version(rec));
    return Bytes(rec, rec + sizeof rec);
}

TEST(StockHandlersTest, VersionIsStatusAndTheMainBoardRecord)
{
    const Reply r = Call(Common_Get_Version, 13, 1010, 0x01);
    EXPECT_EQ(0, r.result);
    Bytes want{0x00};
    const Bytes rec = VersionRecord();
    want.insert(want.end(), rec.begin(), rec.end());
    EXPECT_EQ(want, r.bytes);
    // The fixed parts of the record: name, hardware id, tail.
    ASSERT_EQ(31u, r.bytes.size());
    EXPECT_EQ(0, std::memcmp(r.bytes.data() + 2, "DE01", 5));
    EXPECT_EQ((Bytes{0x00, 0x00, 0x01, 0x02}), Bytes(r.bytes.begin() + 18, r.bytes.begin() + 22));
    EXPECT_EQ((Bytes{0xFF, 0x03, 0x00, 0x00, 0x01}), Bytes(r.bytes.begin() + 26, r.bytes.end()));
}

TEST(StockHandlersTest, ProductInfoIsTheDocumentedRecord)
{
    const Reply r = Call(Common_Get_Product_Info, 13, 1010, 0xFF);
    EXPECT_EQ(0, r.result);
    Bytes want(41, 0);
    std::memcpy(want.data() + 1, "VOU-DM810X", 10);
    std::memcpy(want.data() + 17, "DE01", 4);
    want[33] = 0x00;
    want[34] = 0x00;
    want[35] = 0x01;
    want[36] = 0x02;
    uint8_t version[4] = {};
    if (Update_Parse_App_Version(version) == 0) {
        std::memcpy(want.data() + 37, version, 4);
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
