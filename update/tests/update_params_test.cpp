// The parameter commands against a real parameter store in a scratch
// directory, preloaded with a different value at every index: which index
// each item reads and writes, and that nothing else is touched.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "board.h"
#include "board_internal.h"
#include "libcommon.h"
#include "update_common.h"

#include "test_bytes.h"
#include "test_frames.h"
#include "test_scratch.h"

extern "C" void Update_Stop_Push(void)
{
}

namespace {

using testbytes::Bytes;

constexpr int kParams = 64;

// Every index holds its own value; the low bytes differ too.
uint32_t Preloaded(int index)
{
    return 0x5A000000u | (static_cast<uint32_t>(index) << 8) | static_cast<uint32_t>(0x11 + 3 * index);
}

class ParameterItems : public ::testing::Test {
protected:
    void SetUp() override
    {
        board_detail::Para_SetDir(dir_.c_str());
        for (int i = 0; i < kParams; ++i) {
            const uint32_t v = Preloaded(i);
            ASSERT_EQ(0, Para_Set(i, &v)) << i;
        }
        Update_Common_Init();
    }
    void TearDown() override { board_detail::Para_SetDir(nullptr); }
    // Sends one frame to the dispatcher; the reply payload (empty if refused).
    static Bytes Send(uint8_t cmdId, const Bytes &payload, uint8_t receiver = 13)
    {
        Bytes frame = testframes::BuildFrame({1, receiver, 0, 0x08, cmdId, 0, 7}, payload);
        EXPECT_GT(frame.size(), 0u);
        Bytes reply(1010);
        ProCmdContext ctx{};
        ctx.pucFrame = frame.data();
        ctx.ulDataLen = static_cast<uint32_t>(payload.size());
        ctx.pucData = frame.data() + 11;
        ctx.pucReplyBuf = reply.data();
        ctx.ulReplyBufSize = static_cast<uint32_t>(reply.size());
        if (Update_Common_Cmd(&ctx) != 0) {
            return {};
        }
        reply.resize(ctx.ulReplyLen);
        return reply;
    }
    // Every index that differs from `want` (index -> value), as "i=value".
    static std::vector<std::string> Changed(int index = -1, uint32_t value = 0)
    {
        std::vector<std::string> changed;
        for (int i = 0; i < kParams; ++i) {
            uint32_t v = 0;
            EXPECT_EQ(0, Para_Get(i, &v)) << i;
            const uint32_t want = i == index ? value : Preloaded(i);
            if (v != want) {
                changed.push_back(std::to_string(i) + "=" + std::to_string(v));
            }
        }
        return changed;
    }
    const testscratch::ScratchDir scratch_{"update-params"};
    const std::string dir_ = scratch_.Path();
};

TEST_F(ParameterItems, ReadTakesItem20FromIndex19AndItem26FromIndex25)
{
    const uint8_t at19 = 0x11 + 3 * 19, at25 = 0x11 + 3 * 25;  // the low bytes only
    struct Case {
        Bytes ask, reply;
    };
    const Case cases[] = {
        {{0x14}, {0x00, 0x14, 0x01, at19}},
        {{0x1A}, {0x00, 0x1A, 0x01, at25}},
        {{0x14, 0x1A}, {0x00, 0x14, 0x01, at19, 0x1A, 0x01, at25}},
        {{0x1A, 0x33, 0x14}, {0xFF, 0x1A, 0x01, at25, 0x14, 0x01, at19}},
        {{0x13, 0x19, 0x15, 0x1B}, {0xFF}},  // the neighbours are no items
        {{}, {0x00}},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(c.reply, Send(0x02, c.ask)) << ::testing::PrintToString(c.ask);
    }
    EXPECT_TRUE(Changed().empty());
}

TEST_F(ParameterItems, WriteOfItem26SetsIndex25AloneAndItem20IsReadOnly)
{
    EXPECT_EQ(Bytes{0x00}, Send(0x01, {0x1A, 0x01, 0x77}));
    // The value byte, zero-extended: the old upper bytes are gone.
    EXPECT_EQ(std::vector<std::string>{}, Changed(25, 0x77));
    EXPECT_EQ((Bytes{0x00, 0x1A, 0x01, 0x77}), Send(0x02, {0x1A}));

    EXPECT_EQ(Bytes{0xFF}, Send(0x01, {0x14, 0x01, 0x05}));
    EXPECT_EQ(Bytes{0xFF}, Send(0x01, {0x13, 0x01, 0x05, 0x19, 0x01, 0x05, 0x1B, 0x01, 0x05}));
    EXPECT_EQ(std::vector<std::string>{}, Changed(25, 0x77));
    // A rejected item does not stop the ones after it.
    EXPECT_EQ(Bytes{0xFF}, Send(0x01, {0x14, 0x01, 0x05, 0x1A, 0x01, 0x42}));
    EXPECT_EQ(std::vector<std::string>{}, Changed(25, 0x42));
}

}  // namespace
