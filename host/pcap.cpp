// SPDX-License-Identifier: LicenseRef-vou-board
#include "pcap.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "libcommon.h"

namespace vou {

namespace {

// Put32 writes it low byte first, so the file begins D4 C3 B2 A1, from which a reader learns the
// byte order of all the header fields.
constexpr uint32_t kPcapMagic = 0xA1B2C3D4u;  // microsecond time stamps
constexpr uint16_t kPcapMajor = 2, kPcapMinor = 4;
constexpr size_t kHeadCheckedLen = PRO_OFF_HEAD_CHECK + 1;  // start byte .. header check

void Put16(std::vector<uint8_t> &out, uint32_t v)
{
    out.push_back(static_cast<uint8_t>(v));
    out.push_back(static_cast<uint8_t>(v >> 8));
}

void Put32(std::vector<uint8_t> &out, uint32_t v)
{
    Put16(out, v & 0xFFFFu);
    Put16(out, v >> 16);
}

// The frame length that a valid header at `p` declares (at least
// kHeadCheckedLen bytes there), or 0 when there is no valid header.
size_t HeaderLength(const uint8_t *p)
{
    // The declared length is read only once the header check holds, so a start byte that merely
    // occurs in other data seldom yields a length.
    if (p[0] != PRO_FRAME_HEAD || CalCrc8(PRO_CRC8_START, p, PRO_OFF_HEAD_CHECK) != p[PRO_OFF_HEAD_CHECK]) {
        return 0;
    }
    const size_t len = Vex_Frame_DeclaredLen(p);
    return len >= PRO_MIN_FRAME_LEN ? len : 0;
}

// The check stands in the last two bytes, low byte first, and covers what comes before it. len
// must be at least PRO_CHECK_LEN or the subtraction wraps.
bool FrameCheckHolds(const uint8_t *p, size_t len)
{
    const uint16_t crc = CalCrc16(PRO_CRC16_START, p, static_cast<uint32_t>(len - PRO_CHECK_LEN));
    return (p[len - 2] | (p[len - 1] << 8)) == crc;
}

}  // namespace

std::vector<uint8_t> PcapFileHeader()
{
    std::vector<uint8_t> h;
    Put32(h, kPcapMagic);
    Put16(h, kPcapMajor);
    Put16(h, kPcapMinor);
    Put32(h, 0);  // time zone: UTC
    Put32(h, 0);  // accuracy
    Put32(h, kPcapSnapLen);
    Put32(h, kPcapLinkType);
    return h;
}

std::vector<uint8_t> PcapRecord(const struct timeval &when, CapDir dir, CapLink link, CapKind kind,
                                const uint8_t *bytes, size_t len)
{
    // Keeps the record within the snapshot length: with the 4-byte capture header at most 65531
    // payload bytes are stored. Both length fields carry the shortened size, so they do not show
    // the cut.
    if (len > kPcapSnapLen - kCapHeaderLen) {
        len = kPcapSnapLen - kCapHeaderLen;
    }
    const auto total = static_cast<uint32_t>(kCapHeaderLen + len);
    std::vector<uint8_t> r;
    r.reserve(kPcapRecordHeaderLen + total);
    Put32(r, static_cast<uint32_t>(when.tv_sec));
    Put32(r, static_cast<uint32_t>(when.tv_usec));
    Put32(r, total);  // bytes in the file
    Put32(r, total);  // bytes seen
    r.insert(r.end(), {kCapVersion, static_cast<uint8_t>(dir), static_cast<uint8_t>(link), static_cast<uint8_t>(kind)});
    r.insert(r.end(), bytes, bytes + len);
    return r;
}

CapKind ClassifyDatagram(const uint8_t *bytes, size_t len)
{
    // HeaderLength reads kHeadCheckedLen bytes without looking at a length, so a shorter datagram
    // must be sorted out first.
    const size_t declared = len >= kHeadCheckedLen ? HeaderLength(bytes) : 0;
    if (declared == 0) {
        return CapKind::kStray;
    }
    if (declared > len) {
        return CapKind::kTruncated;
    }
    // A datagram with bytes behind its declared frame also counts as kBadCheck, even if the frame
    // within it would pass its check.
    return declared == len && FrameCheckHolds(bytes, len) ? CapKind::kFrame : CapKind::kBadCheck;
}

PcapWriter::~PcapWriter()
{
    Close();
}

bool PcapWriter::Open(const std::string &path, std::string &error)
{
    Close();
    path_ = path;
    error_.clear();
    fd_ = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd_ < 0) {
        error = path + ": cannot create the capture file: " + std::strerror(errno);
        return false;
    }
    const std::vector<uint8_t> h = PcapFileHeader();
    if (write(fd_, h.data(), h.size()) != static_cast<ssize_t>(h.size())) {
        error = path + ": cannot write the capture's file header: " + std::strerror(errno);
        Close();
        return false;
    }
    return true;
}

bool PcapWriter::Write(const struct timeval &when, CapDir dir, CapLink link, CapKind kind, const uint8_t *bytes,
                       size_t len)
{
    // A failed write may have left part of a record at the end of the file, and whatever followed
    // it would be misread. The error therefore blocks further records until Open clears it.
    if (fd_ < 0 || !error_.empty()) {
        return false;
    }
    const std::vector<uint8_t> r = PcapRecord(when, dir, link, kind, bytes, len);
    size_t done = 0;
    while (done < r.size()) {
        const ssize_t n = write(fd_, r.data() + done, r.size() - done);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        // A write of zero bytes sets no errno, so it is reported as a full disk; going round again
        // could loop forever.
        if (n <= 0) {
            error_ = path_ + ": cannot write a capture record: " + std::strerror(n < 0 ? errno : ENOSPC);
            return false;
        }
        done += static_cast<size_t>(n);
    }
    return true;
}

bool PcapWriter::Write(CapDir dir, CapLink link, CapKind kind, const uint8_t *bytes, size_t len)
{
    struct timeval now;
    gettimeofday(&now, nullptr);
    return Write(now, dir, link, kind, bytes, len);
}

void PcapWriter::Close()
{
    if (fd_ >= 0) {
        close(fd_);
        fd_ = -1;
    }
}

void FrameCutter::Feed(const uint8_t *bytes, size_t len)
{
    size_t at = 0;
    while (at < len) {
        // One of three states applies on each pass: inside a frame, hunting for a start byte with
        // nothing held, or collecting a header. A start byte at the current position makes the run
        // zero and falls through to TakeHeader.
        if (frameLen_ > 0) {
            at += TakeBody(bytes + at, len - at);
            continue;
        }
        if (held_.empty()) {
            // Hunting: everything before the next start byte is of no frame.
            const void *start = std::memchr(bytes + at, PRO_FRAME_HEAD, len - at);
            const size_t run = start != nullptr ? static_cast<size_t>(static_cast<const uint8_t *>(start) - (bytes + at))
                                                : len - at;
            if (run > 0) {
                events_.stray(bytes + at, run);
                at += run;
                continue;
            }
        }
        at += TakeHeader(bytes + at, len - at);
    }
}

// Header bytes behind a held start byte (or the start byte itself); once the
// header is in, either a frame begins or the start byte is of no frame and
// the bytes behind it are looked at again.
size_t FrameCutter::TakeHeader(const uint8_t *bytes, size_t len)
{
    const size_t take = std::min(kHeadCheckedLen - held_.size(), len);
    held_.insert(held_.end(), bytes, bytes + take);
    if (held_.size() < kHeadCheckedLen) {
        return take;
    }
    frameLen_ = HeaderLength(held_.data());
    if (frameLen_ > 0) {
        if (events_.frameBegins) {
            events_.frameBegins();
        }
        return take;
    }
    // The copy is needed because held_ is cleared and then refilled by the nested Feed. If the
    // held bytes are S S x y and no header, the first S goes out as stray and S x y is fed again,
    // so a frame starting at the second S is still found.
    const std::vector<uint8_t> rest(held_.begin() + 1, held_.end());
    events_.stray(held_.data(), 1);
    held_.clear();
    Feed(rest.data(), rest.size());  // at most three bytes: the recursion ends at once
    return take;
}

size_t FrameCutter::TakeBody(const uint8_t *bytes, size_t len)
{
    const size_t take = std::min(frameLen_ - held_.size(), len);
    held_.insert(held_.end(), bytes, bytes + take);
    if (held_.size() == frameLen_) {
        // The cutter is back to hunting before the handler runs, and the handler gets a buffer of
        // its own that it may change or move from.
        std::vector<uint8_t> frame;
        frame.swap(held_);
        frameLen_ = 0;
        events_.frame(frame);
    }
    return take;
}

std::vector<uint8_t> FrameCutter::Release()
{
    std::vector<uint8_t> held;
    held.swap(held_);
    frameLen_ = 0;
    return held;
}

// The callbacks capture only this, and none runs before the first Feed; so it does no harm that
// run_ is constructed after cutter_.
FrameSplitter::FrameSplitter(Emit emit)
    : emit_(std::move(emit)),
      cutter_({[this](const uint8_t *p, size_t n) { run_.insert(run_.end(), p, p + n); },
               [this] {
                   // What lies before a frame is one run of bytes of no frame.
                   GiveRun();
                   since_ = now_;
               },
               [this](std::vector<uint8_t> &f) {
                   emit_(FrameCheckHolds(f.data(), f.size()) ? CapKind::kFrame : CapKind::kBadCheck, f.data(), f.size());
                   since_ = now_;
               }})
{
}

void FrameSplitter::GiveRun()
{
    if (!run_.empty()) {
        emit_(CapKind::kStray, run_.data(), run_.size());
        run_.clear();
    }
}

// Everything held as one record: a frame cut short, or bytes of no frame
// with a header still short behind them.
void FrameSplitter::GiveHeld()
{
    // The kind has to be read first, since Release resets the frame length that InFrame looks at.
    // For a frame cut short run_ is empty at this point, because GiveRun emptied it when the frame
    // began.
    const CapKind kind = cutter_.InFrame() ? CapKind::kTruncated : CapKind::kStray;
    const std::vector<uint8_t> held = cutter_.Release();
    run_.insert(run_.end(), held.begin(), held.end());
    emit_(kind, run_.data(), run_.size());
    run_.clear();
}

void FrameSplitter::Feed(const uint8_t *bytes, size_t len, long long nowMs)
{
    // Old bytes are given out before new ones join them. With since_ at 5000, a Feed at 6000 first
    // closes what was held, while one at 5999 still adds to it.
    Expire(nowMs);
    if (Held() == 0) {
        since_ = nowMs;
    }
    now_ = nowMs;
    cutter_.Feed(bytes, len);
    // The limit is looked at after the whole piece is cut, so a single Feed of 3000 stray bytes
    // leaves as one record of 3000. A header still short stays with the cutter, and its waiting
    // time starts anew.
    if (run_.size() >= kMaxStrayRun) {
        GiveRun();
        since_ = nowMs;
    }
}

void FrameSplitter::Expire(long long nowMs)
{
    if (Held() > 0 && nowMs - since_ >= kFrameTimeoutMs) {
        GiveHeld();
    }
}

void FrameSplitter::Flush()
{
    if (Held() > 0) {
        GiveHeld();
    }
}

}  // namespace vou
