// The serial channel on a port that hangs up, as the USB serial gadget does
// when its cable is pulled: a pty stands in for it (the master is the host's
// end; closing it hangs the channel's slave up) behind a link in a scratch
// directory, which a replug points at a new pty.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <termios.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include "libcommon.h"
#include "update_common.h"
#include "update_serial.h"
#include "update_serial_internal.h"

#include "test_bytes.h"
#include "test_frames.h"
#include "test_scratch.h"

extern "C" void Update_Stop_Push(void)
{
}

namespace {

using testbytes::Bytes;

constexpr useconds_t kPollPause = 10000, kRetryPause = 500000;

// A device-state request (0x00/0x0C) to the unit, told apart by its sequence.
Bytes StateRequest(uint16_t seq)
{
    return testframes::BuildFrame({0x21, 13, 2, 0x00, 0x0C, 0, seq}, {});
}

class HangUpTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        Plug();
        update_detail::SetSerialPortPath(link_.c_str());
        Update_Common_Init();
        ASSERT_EQ(0, Update_Serial_Init());
    }
    void TearDown() override
    {
        update_detail::Update_Serial_Release();
        update_detail::SetSerialPortPath(nullptr);
        Pull();
    }

    // A new pty behind the link.
    void Plug()
    {
        master_ = posix_openpt(O_RDWR | O_NOCTTY);
        ASSERT_GE(master_, 0);
        ASSERT_EQ(0, grantpt(master_));
        ASSERT_EQ(0, unlockpt(master_));
        unlink(link_.c_str());
        ASSERT_EQ(0, symlink(ptsname(master_), link_.c_str()));
    }
    // The cable pulled: the master closed, the slave hung up.
    void Pull()
    {
        if (master_ >= 0) {
            close(master_);
        }
        master_ = -1;
    }
    void Write(const Bytes &bytes) { ASSERT_EQ(static_cast<ssize_t>(bytes.size()), write(master_, bytes.data(), bytes.size())); }
    // The sequence numbers of the replies the host's end has now.
    std::vector<uint16_t> Replies()
    {
        std::vector<uint16_t> seqs;
        uint8_t buf[4096];
        struct pollfd pfd = {master_, POLLIN, 0};
        ssize_t n = 0;
        Bytes got;
        while (poll(&pfd, 1, 0) > 0 && (pfd.revents & POLLIN) != 0 && (n = read(master_, buf, sizeof buf)) > 0) {
            got.insert(got.end(), buf, buf + n);
        }
        for (size_t at = 0; at + PRO_MIN_FRAME_LEN <= got.size();) {
            const size_t len = got[at + 1] | ((got[at + 2] & 3u) << 8);
            if (got[at] != 0x55 || len < PRO_MIN_FRAME_LEN || at + len > got.size()) {
                ADD_FAILURE() << "not a frame at byte " << at;
                break;
            }
            EXPECT_NE(0, got[at + PRO_OFF_TYPE] & PRO_ACK_FLAG);
            seqs.push_back(static_cast<uint16_t>(got[at + PRO_OFF_SEQ] | (got[at + PRO_OFF_SEQ + 1] << 8)));
            at += len;
        }
        return seqs;
    }
    int Resets() { return update_detail::Update_Serial_Port()->slResetCnt; }

    const testscratch::ScratchDir scratch_{"update-serial"};
    const std::string link_ = scratch_.Path() + "/ttyGS0";
    int master_ = -1;
};

TEST_F(HangUpTest, SoundPortIsPolledAndAnswered)
{
    Write(StateRequest(1));
    EXPECT_EQ(kPollPause, update_detail::Update_Serial_Step());
    EXPECT_EQ(std::vector<uint16_t>{1}, Replies());
    EXPECT_EQ(0, Resets());
}

// While the port cannot be had the channel probes at a slow pace and says
// nothing; the replug gets one reopening, and the new port is served.
TEST_F(HangUpTest, PullIsMetWithOneReopeningOnceThePortIsBack)
{
    Pull();
    for (int i = 0; i < 5; ++i) {
        EXPECT_EQ(kRetryPause, update_detail::Update_Serial_Step()) << "step " << i;
    }
    EXPECT_EQ(0, Resets());
    Plug();
    EXPECT_EQ(kPollPause, update_detail::Update_Serial_Step());
    EXPECT_EQ(1, Resets());
    Write(StateRequest(2));
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(kPollPause, update_detail::Update_Serial_Step());
    }
    EXPECT_EQ(std::vector<uint16_t>{2}, Replies());
    EXPECT_EQ(1, Resets());
}

// A request cut by the pull: its rest on the new port is not taken as a
// continuation; the next whole request is answered alone.
TEST_F(HangUpTest, FrameHalfReceivedBeforeThePullIsDropped)
{
    const Bytes cut = StateRequest(3);
    Write(Bytes(cut.begin(), cut.begin() + 6));
    EXPECT_EQ(kPollPause, update_detail::Update_Serial_Step());
    Pull();
    Plug();
    update_detail::Update_Serial_Step();
    ASSERT_EQ(1, Resets());
    Write(Bytes(cut.begin() + 6, cut.end()));
    Write(StateRequest(4));
    update_detail::Update_Serial_Step();
    EXPECT_EQ(std::vector<uint16_t>{4}, Replies());
}

// Two pulls, two lines: each pull is met once, whatever the steps between.
TEST_F(HangUpTest, EachPullIsOneReopening)
{
    for (int pull = 1; pull <= 2; ++pull) {
        Pull();
        update_detail::Update_Serial_Step();
        update_detail::Update_Serial_Step();
        Plug();
        for (int i = 0; i < 4; ++i) {
            update_detail::Update_Serial_Step();
        }
        EXPECT_EQ(pull, Resets());
        Write(StateRequest(static_cast<uint16_t>(10 + pull)));
        update_detail::Update_Serial_Step();
        EXPECT_EQ(std::vector<uint16_t>{static_cast<uint16_t>(10 + pull)}, Replies());
    }
}

}  // namespace
