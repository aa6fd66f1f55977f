// The host's end of a frame link, for the simulated board's benchmarks and
// the tests that play the host of the update service: builds request frames
// and reads whole reply frames back from a descriptor (a pty master, say).
#ifndef VOU_FRAME_PEER_H
#define VOU_FRAME_PEER_H

#include <poll.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <string>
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

// The host's end of the serial channel. Replies are found with the
// library's frame capture, so only frames whose header and frame checks hold
// are taken; Ask and Read(request) take only the reply that answers the
// request (ack flag, addresses swapped, same sequence, command set and id) and
// pass over stale answers to earlier requests.
class Host {
public:
    explicit Host(int fd) : fd_(fd)
    {
        cap_.pucOut = out_;
        cap_.pulOutLen = &outLen_;
        cap_.ulOutSize = sizeof out_;
        cap_.ulState = 0;
        cap_.pulInPos = &inPos_;
    }
    Host(const Host &) = delete;
    Host &operator=(const Host &) = delete;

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
        Bytes frame(payload.size() + PRO_MIN_FRAME_LEN);
        const int len = Vex_Frame_Build(&head, payload.data(), static_cast<uint32_t>(payload.size()), frame.data(),
                                        static_cast<uint32_t>(frame.size()));
        frame.resize(static_cast<size_t>(len > 0 ? len : 0));
        return frame;
    }
    // True when `frame` is the unit's answer to `request`.
    static bool Answers(const Bytes &frame, const Bytes &request)
    {
        return frame.size() >= 13 && request.size() >= 13 && (frame[8] & 0x80u) != 0 && frame[4] == request[5] &&
               frame[5] == request[4] && frame[6] == request[6] && frame[7] == request[7] &&
               frame[9] == request[9] && frame[10] == request[10];
    }
    // Reads the next whole frame whose checks hold (anything else is passed
    // over).
    Reply Read(int timeoutMs = 5000) { return ReadMatching(nullptr, timeoutMs); }
    // Reads until the answer to `request` comes; other frames are passed over.
    Reply Read(const Bytes &request, int timeoutMs = 5000) { return ReadMatching(&request, timeoutMs); }
    // Sends a request with a sequence number of its own and reads its answer.
    Reply Ask(uint8_t cmdSet, uint8_t cmdId, const Bytes &payload, uint8_t receiver = 13, uint8_t sender = 1,
              int timeoutMs = 5000)
    {
        const Bytes request = Frame(cmdSet, cmdId, payload, receiver, sender, nextSeq_++);
        SendRaw(request);
        return Read(request, timeoutMs);
    }
    // Announces an archive of `size` bytes (LoadStart) and returns the answer.
    Reply LoadStart(size_t size, uint8_t sender = 1)
    {
        Bytes start(13, 0);
        PutINT32LittleEnd(start.data() + 1, static_cast<int>(size));
        return Ask(0x00, 0x08, start, 13, sender);
    }
    // Sends the content in LoadData blocks of 980 bytes (the last one
    // shorter), in order, each once. accepted(index, reply) judges each
    // answer; the first it refuses ends the transfer with false.
    template <typename Accept>
    bool LoadData(const std::string &content, uint8_t sender, Accept accepted)
    {
        for (size_t off = 0, i = 0; off < content.size(); off += 980, ++i) {
            const std::string part = content.substr(off, 980);
            Bytes p(7, 0);
            PutINT32LittleEnd(p.data() + 1, static_cast<int>(i));
            PutINT16LittleEnd(p.data() + 5, static_cast<int>(part.size()));
            p.insert(p.end(), part.begin(), part.end());
            if (!accepted(i, Ask(0x00, 0x09, p, 13, sender))) {
                return false;
            }
        }
        return true;
    }

private:
    // The next checked frame from the bytes already read; false when none.
    bool NextFrame(Reply &r)
    {
        while (pos_ < buf_.size()) {
            cap_.pucIn = buf_.data() + pos_;
            cap_.ulInLen = static_cast<uint32_t>(buf_.size() - pos_);
            inPos_ = 0;
            const int got = Vex_Frame_Cap(&cap_);
            pos_ += inPos_;
            if (got == 0) {
                r.frame.assign(out_, out_ + cap_.ulFrameLen);
                r.payload.assign(r.frame.begin() + 11, r.frame.end() - 2);
                r.got = true;
                return true;
            }
        }
        buf_.clear();
        pos_ = 0;
        return false;
    }
    Reply ReadMatching(const Bytes *request, int timeoutMs)
    {
        const long long deadline = NowMs() + timeoutMs;
        for (;;) {
            Reply r;
            while (NextFrame(r)) {
                if (request == nullptr || Answers(r.frame, *request)) {
                    return r;
                }
                r = Reply{};
            }
            const long long left = deadline - NowMs();
            if (left <= 0) {
                return Reply{};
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

    int fd_;
    Bytes buf_;  // bytes read and not yet examined from pos_ on
    size_t pos_ = 0;
    FrameCapture cap_{};
    uint8_t out_[1023] = {};
    uint32_t outLen_ = 0;
    uint32_t inPos_ = 0;
    uint16_t nextSeq_ = 0x0201;
};

}  // namespace sbx

#endif
