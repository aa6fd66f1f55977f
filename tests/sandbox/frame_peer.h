// The host's end of a frame link, for tests and benchmarks that play the
// host of the update service: builds request frames and reads whole reply
// frames back from a descriptor (a pty master, say).
#ifndef VOU_FRAME_PEER_H
#define VOU_FRAME_PEER_H

#include <poll.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <vector>

#include "libcommon.h"

namespace sbx {

using Bytes = std::vector<uint8_t>;

inline long long NowMs()
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

struct Reply {
    bool got = false;
    Bytes frame;
    Bytes payload;
};

// The host's end of the serial channel.
class Host {
public:
    explicit Host(int fd) : fd_(fd) {}

    // Writes all of the bytes; false when the link would not take them.
    bool SendRaw(const Bytes &bytes) const
    {
        size_t done = 0;
        while (done < bytes.size()) {
            const ssize_t n = write(fd_, bytes.data() + done, bytes.size() - done);
            if (n > 0) {
                done += static_cast<size_t>(n);
                continue;
            }
            struct pollfd pfd = {fd_, POLLOUT, 0};
            if (poll(&pfd, 1, 5000) <= 0) {
                return false;
            }
        }
        return true;
    }
    static Bytes Frame(uint8_t cmdSet, uint8_t cmdId, const Bytes &payload, uint8_t receiver = 13,
                       uint8_t sender = 1, uint16_t seq = 0x0102)
    {
        const ProSendHeader head = {sender, receiver, 1, cmdSet, cmdId, 0, seq};
        Bytes frame(1023);
        const int len = Vex_Frame_Build(&head, payload.data(), static_cast<uint32_t>(payload.size()),
                                        frame.data(), static_cast<uint32_t>(frame.size()));
        frame.resize(static_cast<size_t>(len > 0 ? len : 0));
        return frame;
    }
    // Reads one whole frame (skipping anything before a start byte).
    Reply Read(int timeoutMs = 5000)
    {
        Reply r;
        const long long deadline = NowMs() + timeoutMs;
        for (;;) {
            while (!buf_.empty() && buf_[0] != 0x55) {
                buf_.erase(buf_.begin());
            }
            if (buf_.size() >= 3) {
                const size_t len = buf_[1] | ((buf_[2] & 3u) << 8);
                if (buf_.size() >= len && len >= 13) {
                    r.frame.assign(buf_.begin(), buf_.begin() + static_cast<long>(len));
                    buf_.erase(buf_.begin(), buf_.begin() + static_cast<long>(len));
                    r.payload.assign(r.frame.begin() + 11, r.frame.end() - 2);
                    r.got = true;
                    return r;
                }
            }
            const long long left = deadline - NowMs();
            if (left <= 0) {
                return r;
            }
            struct pollfd pfd = {fd_, POLLIN, 0};
            if (poll(&pfd, 1, static_cast<int>(left)) > 0) {
                uint8_t chunk[2048];
                const ssize_t n = read(fd_, chunk, sizeof chunk);
                if (n > 0) {
                    buf_.insert(buf_.end(), chunk, chunk + n);
                }
            }
        }
    }
    Reply Ask(uint8_t cmdSet, uint8_t cmdId, const Bytes &payload, uint8_t receiver = 13, uint8_t sender = 1,
              int timeoutMs = 5000)
    {
        SendRaw(Frame(cmdSet, cmdId, payload, receiver, sender));
        return Read(timeoutMs);
    }

private:
    int fd_;
    Bytes buf_;
};

}  // namespace sbx

#endif
