// The serial channel's write lock: frames that another thread sends through
// the channel's send function never mix with the reply frames that the
// polling thread writes to /dev/ttyGS0.
//
// The channel's own code (update_core) runs in this process against a pty
// bound at /dev/ttyGS0. Two calls are wrapped at link time (see
// CMakeLists.txt): Pro_Init, to learn the send function the channel binds,
// and Serial_WriteData, to make the port take each frame a few bytes at a
// time with pauses between, as a UART draining its FIFO does. Two writers
// that did not hold the lock for a whole frame would then mix their bytes.
#include <gtest/gtest.h>

#include <poll.h>
#include <pthread.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <thread>
#include <vector>

#include "board.h"
#include "frame_peer.h"
#include "libcommon.h"
#include "sandbox.h"
#include "test_frames.h"
#include "update_common.h"
#include "update_serial.h"

namespace {

std::atomic<bool> g_slowPort{false};
std::atomic<ProSendFn> g_channelSend{nullptr};

}  // namespace

extern "C" {

int __real_Serial_WriteData(SerialHandle *ptHandle, const uint8_t *pucBuf, int slLen);
int __real_Pro_Init(ProState *ptState, int slReserved1, ProRecvFn pfnRecv, ProSendFn pfnSend, int slReserved2,
                    uint32_t ulRecvBufSize, uint32_t ulSendBufSize, int slReserved3, ProCmdHandlerFn pfnHandler);

int __wrap_Serial_WriteData(SerialHandle *ptHandle, const uint8_t *pucBuf, int slLen)
{
    if (!g_slowPort.load()) {
        return __real_Serial_WriteData(ptHandle, pucBuf, slLen);
    }
    int done = 0;
    while (done < slLen) {
        const int n = __real_Serial_WriteData(ptHandle, pucBuf + done, std::min(3, slLen - done));
        if (n <= 0) {
            return done > 0 ? done : n;
        }
        done += n;
        usleep(300);
    }
    return done;
}

int __wrap_Pro_Init(ProState *ptState, int slReserved1, ProRecvFn pfnRecv, ProSendFn pfnSend, int slReserved2,
                    uint32_t ulRecvBufSize, uint32_t ulSendBufSize, int slReserved3, ProCmdHandlerFn pfnHandler)
{
    g_channelSend.store(pfnSend);
    return __real_Pro_Init(ptState, slReserved1, pfnRecv, pfnSend, slReserved2, ulRecvBufSize, ulSendBufSize,
                           slReserved3, pfnHandler);
}

// The firmware-upgrade control command's hook lives in the service's main
// module, which is not linked here.
void Update_Stop_Push(void)
{
}

}  // extern "C"

namespace {

using sbx::Bytes;
using sbx::Host;

// A frame of the unit's own (not an answer to anything the host asked).
Bytes OwnFrame(uint16_t seq)
{
    Bytes payload(40);
    for (size_t i = 0; i < payload.size(); ++i) {
        payload[i] = static_cast<uint8_t>(seq * 7 + i);
    }
    return testframes::BuildFrame({13, 1, 1, 0x00, 0x55, 1, seq}, payload);
}

// Splits the bytes into the frames they hold; `loose` counts the bytes that
// belong to no valid frame.
std::vector<Bytes> Frames(const Bytes &bytes, size_t &loose)
{
    std::vector<Bytes> frames;
    uint8_t out[1023];
    uint32_t outLen = 0, inPos = 0;
    FrameCapture cap{};
    cap.pucOut = out;
    cap.pulOutLen = &outLen;
    cap.ulOutSize = sizeof out;
    cap.pucIn = bytes.data();
    cap.ulInLen = static_cast<uint32_t>(bytes.size());
    cap.pulInPos = &inPos;
    size_t framed = 0;
    while (Vex_Frame_Cap(&cap) == 0) {
        frames.emplace_back(out, out + cap.ulFrameLen);
        framed += cap.ulFrameLen;
    }
    loose = bytes.size() - framed;
    return frames;
}

TEST(SerialChannel, AnotherThreadsFramesNeverMixWithReplies)
{
    sbx::Pty pty = sbx::BindPty("/dev/ttyGS0");
    ASSERT_EQ(0, Update_Common_Init());
    ASSERT_EQ(0, Update_Serial_Init()) << "/dev/ttyGS0: the channel does not bind";
    const ProSendFn send = g_channelSend.load();
    ASSERT_NE(nullptr, send) << "the channel bound its engine without Pro_Init";
    pthread_t poller;
    ASSERT_EQ(0, pthread_create(&poller, nullptr, Update_Serial_Run, nullptr));
    pthread_detach(poller);

    constexpr int kOwn = 40, kRequests = 25;
    g_slowPort.store(true);
    std::thread sender([send] {
        for (int i = 0; i < kOwn; ++i) {
            const Bytes f = OwnFrame(static_cast<uint16_t>(0x100 + i));
            EXPECT_EQ(static_cast<int>(f.size()), send(f.data(), static_cast<int>(f.size())));
            usleep(2000);
        }
    });
    // Meanwhile the host asks, and the polling thread answers; everything
    // the port gets is collected.
    Host host(pty.master);
    std::vector<Bytes> requests;
    for (int i = 0; i < kRequests; ++i) {
        requests.push_back(Host::Frame(0x00, 0x0C, {}, 13, 1, static_cast<uint16_t>(0x200 + i)));
    }
    Bytes got;
    size_t asked = 0, loose = 0;
    std::vector<Bytes> frames;
    const long long deadline = sbx::NowMs() + 60000;
    while (frames.size() < static_cast<size_t>(kOwn + kRequests) && sbx::NowMs() < deadline) {
        if (asked < requests.size()) {
            ASSERT_TRUE(host.SendRaw(requests[asked++]));
        }
        struct pollfd pfd = {pty.master, POLLIN, 0};
        if (poll(&pfd, 1, 5) > 0) {
            uint8_t buf[4096];
            const ssize_t n = read(pty.master, buf, sizeof buf);
            if (n > 0) {
                got.insert(got.end(), buf, buf + n);
            }
        }
        frames = Frames(got, loose);
    }
    sender.join();
    g_slowPort.store(false);

    EXPECT_EQ(0u, loose) << "bytes of broken frames on /dev/ttyGS0";
    int own = 0, replies = 0;
    for (const auto &f : frames) {
        own += f == OwnFrame(static_cast<uint16_t>(f[6] | (f[7] << 8))) ? 1 : 0;
        replies += std::any_of(requests.begin(), requests.end(),
                               [&f](const Bytes &r) { return Host::Answers(f, r); })
                       ? 1
                       : 0;
    }
    EXPECT_EQ(kOwn, own);
    EXPECT_EQ(kRequests, replies);
}

}  // namespace
