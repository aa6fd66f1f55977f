// SPDX-License-Identifier: LicenseRef-vou-board
#include "tap.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <deque>

namespace vou {

namespace {

// Steady time, so a change of the wall clock neither cuts a frame short nor holds one back: the
// splitters' Feed and Expire both take their times from here.
long long MonoMs()
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

class RecordingLink : public Link {
public:
    RecordingLink(std::unique_ptr<Link> inner, PcapWriter &writer, CapLink kind)
        : inner_(std::move(inner)), writer_(writer), kind_(kind),
          rx_([this](CapKind k, const uint8_t *p, size_t n) { writer_.Write(CapDir::kReceived, kind_, k, p, n); })
    {
    }
    // Hands on what rx_ still holds of an unfinished frame. This writes to writer_, so the link
    // has to go before the writer does.
    ~RecordingLink() override { rx_.Flush(); }

    bool Send(const Bytes &frame) override
    {
        // Recorded only once the inner link took it, so a failed send leaves no record. A sent
        // frame is whole, hence classified directly on either kind of link, without rx_.
        const bool ok = inner_->Send(frame);
        if (ok) {
            writer_.Write(CapDir::kSent, kind_, ClassifyDatagram(frame.data(), frame.size()), frame.data(),
                          frame.size());
        }
        return ok;
    }

    std::string Gone() const override { return inner_->Gone(); }

    int Recv(uint8_t *buf, int cap, int timeoutMs) override
    {
        // One UDP receive is one datagram and so one record; serial bytes come in arbitrary pieces
        // and go through rx_. When nothing came (0 or below), rx_ is told the time, so that it can
        // give up a frame whose rest stays away.
        const int n = inner_->Recv(buf, cap, timeoutMs);
        if (n > 0 && kind_ == CapLink::kUdp) {
            const auto len = static_cast<size_t>(n);
            writer_.Write(CapDir::kReceived, kind_, ClassifyDatagram(buf, len), buf, len);
        } else if (n > 0) {
            rx_.Feed(buf, static_cast<size_t>(n), MonoMs());
        } else {
            rx_.Expire(MonoMs());
        }
        return n;
    }

private:
    std::unique_ptr<Link> inner_;
    PcapWriter &writer_;
    CapLink kind_;
    FrameSplitter rx_;
};

// One direction of the tap: bytes read from `from` go out to `to` at once;
// what the device does not take yet waits in `queue`.
struct Way {
    int from, to;
    const std::string &fromName, &toName;
    std::deque<uint8_t> queue;
    FrameSplitter split;
};

// Tested before a read, not during it: a read let in at 65,535 queued bytes can add 4,096, so a
// queue can reach 69,631.
constexpr size_t kQueueLimit = 1u << 16;  // stop reading a device while its peer lags this far behind

// Writes what `w.to` takes now. False with a message on a write failure.
bool Drain(Way &w, std::string &error)
{
    while (!w.queue.empty()) {
        uint8_t buf[4096];
        size_t n = 0;
        for (; n < sizeof buf && n < w.queue.size(); ++n) {
            buf[n] = w.queue[n];
        }
        const ssize_t put = write(w.to, buf, n);
        // Not a failure: the rest stays queued, and TapLoop asks for POLLOUT as long as it does.
        if (put < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) {
            return true;
        }
        // A write of 0 sets no errno, so EIO is named for it; going on would spin.
        if (put <= 0) {
            error = w.toName + ": write: " + std::strerror(put < 0 ? errno : EIO);
            return false;
        }
        // Only what the device took leaves the queue, so the order holds over partial writes: of
        // 5,000 queued bytes 4,096 are offered, and if 1,000 go out the next round offers the
        // remaining 4,000.
        w.queue.erase(w.queue.begin(), w.queue.begin() + put);
    }
    return true;
}

// Reads what `w.from` has, hands it on and to the capture. False with a
// message when the device fails or hangs up.
bool Pass(Way &w, uint64_t &count, std::string &error)
{
    uint8_t buf[4096];
    const ssize_t n = read(w.from, buf, sizeof buf);
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) {
        return true;
    }
    if (n <= 0) {
        error = w.fromName + ": read: " + (n < 0 ? std::strerror(errno) : "end of file (device hung up)");
        return false;
    }
    count += static_cast<uint64_t>(n);
    w.queue.insert(w.queue.end(), buf, buf + n);
    // The capture gets the bytes before Drain tries to write them, so a write failure does not
    // keep them out of the record.
    w.split.Feed(buf, static_cast<size_t>(n), MonoMs());
    return Drain(w, error);
}

int g_stopPipe[2] = {-1, -1};

void OnStopSignal(int)
{
    // The write may change errno under the code the signal interrupted, hence the saving. A full
    // pipe merely fails the non-blocking write, and is readable already.
    const int saved = errno;
    const char c = 1;
    (void)!write(g_stopPipe[1], &c, 1);
    errno = saved;
}

}  // namespace

std::unique_ptr<Link> RecordLink(std::unique_ptr<Link> inner, PcapWriter &writer, CapLink kind)
{
    return std::make_unique<RecordingLink>(std::move(inner), writer, kind);
}

int TapLoop(int fdA, const std::string &nameA, int fdB, const std::string &nameB, int stopFd, PcapWriter &writer,
            TapCounts &counts, std::string &error)
{
    auto recorder = [&writer, &counts](int way) {
        return [&writer, &counts, way](CapKind k, const uint8_t *p, size_t n) {
            ++(k == CapKind::kFrame ? counts.frames : counts.broken)[way];
            writer.Write(way == 0 ? CapDir::kSent : CapDir::kReceived, CapLink::kSerial, k, p, n);
        };
    };
    Way ways[2] = {{fdA, fdB, nameA, nameB, {}, FrameSplitter(recorder(0))},
                   {fdB, fdA, nameB, nameA, {}, FrameSplitter(recorder(1))}};
    bool ok = true;
    while (ok) {
        // Events are worked out anew each round. POLLOUT is asked for only with bytes waiting for
        // that device, or poll would return at once over and over; a full queue drops POLLIN,
        // which holds its sender back.
        struct pollfd fds[3] = {
            {fdA, static_cast<short>((ways[0].queue.size() < kQueueLimit ? POLLIN : 0) |
                                     (ways[1].queue.empty() ? 0 : POLLOUT)), 0},
            {fdB, static_cast<short>((ways[1].queue.size() < kQueueLimit ? POLLIN : 0) |
                                     (ways[0].queue.empty() ? 0 : POLLOUT)), 0},
            {stopFd, POLLIN, 0},
        };
        // The 100 ms limit lets Expire below run on a silent line. After EINTR the revents are
        // still 0, so the round does nothing else.
        if (poll(fds, 3, 100) < 0 && errno != EINTR) {
            error = std::string("poll: ") + std::strerror(errno);
            ok = false;
            break;
        }
        if (fds[2].revents != 0) {
            break;
        }
        for (int i = 0; i < 2 && ok; ++i) {
            // Device i is written from the other way's queue, ways[1 - i], and read into its own.
            if ((fds[i].revents & POLLOUT) != 0) {
                ok = Drain(ways[1 - i], error);
            }
            if (ok && (fds[i].revents & (POLLIN | POLLHUP | POLLERR)) != 0) {
                ok = Pass(ways[i], counts.bytes[i], error);
            }
        }
        for (Way &w : ways) {
            w.split.Expire(MonoMs());
        }
    }
    // Done on failure too, so that cut-off bytes reach the capture and the counts before RunTap
    // prints them.
    for (Way &w : ways) {
        w.split.Flush();
    }
    return ok ? kExitOk : kExitLink;
}

int RunTap(const std::string &deviceA, const std::string &deviceB, const std::string &pcapPath)
{
    std::string error;
    SerialHandle *a = OpenSerialPort(deviceA, error);
    SerialHandle *b = a == nullptr ? nullptr : OpenSerialPort(deviceB, error);
    PcapWriter writer;
    int rc = kExitOk;
    if (a == nullptr || b == nullptr) {
        // The exit code hangs on the wording of OpenSerialPort's message: keep "not a tty" in step
        // with it.
        rc = error.find("not a tty") != std::string::npos ? kExitBadInput : kExitLink;
    } else if (!writer.Open(pcapPath, error)) {
        rc = kExitBadInput;
    } else if (pipe2(g_stopPipe, O_CLOEXEC | O_NONBLOCK) != 0) {
        error = std::string("tap: pipe: ") + std::strerror(errno);
        rc = kExitLink;
    }
    if (rc == kExitOk) {
        struct sigaction sa{};
        sa.sa_handler = OnStopSignal;
        sigaction(SIGINT, &sa, nullptr);
        sigaction(SIGTERM, &sa, nullptr);
        std::printf("tap: %s <-> %s, recording to %s; SIGINT or SIGTERM ends it\n", deviceA.c_str(),
                     deviceB.c_str(), pcapPath.c_str());
        TapCounts c;
        rc = TapLoop(a->slFd, deviceA, b->slFd, deviceB, g_stopPipe[0], writer, c, error);
        std::printf("tap: %s to %s: %llu bytes, %llu frames, %llu broken; back: %llu bytes, %llu frames, "
                    "%llu broken\n",
                     deviceA.c_str(), deviceB.c_str(), static_cast<unsigned long long>(c.bytes[0]),
                     static_cast<unsigned long long>(c.frames[0]), static_cast<unsigned long long>(c.broken[0]),
                     static_cast<unsigned long long>(c.bytes[1]), static_cast<unsigned long long>(c.frames[1]),
                     static_cast<unsigned long long>(c.broken[1]));
    }
    if (!writer.Error().empty()) {
        error = writer.Error();
        rc = rc == kExitOk ? kExitBadInput : rc;
    }
    if (!error.empty()) {
        std::fprintf(stderr, "vou-update: tap: %s\n", error.c_str());
    }
    Serial_Delete(a);
    Serial_Delete(b);
    return rc;
}

}  // namespace vou
