// SPDX-License-Identifier: LicenseRef-vou-board
#include "pcap.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "libcommon.h"

namespace vou {

namespace {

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
    if (p[0] != PRO_FRAME_HEAD || CalCrc8(PRO_CRC8_START, p, PRO_OFF_HEAD_CHECK) != p[PRO_OFF_HEAD_CHECK]) {
        return 0;
    }
    const size_t len = (p[PRO_OFF_LEN] | (p[PRO_OFF_LEN + 1] << 8)) & PRO_LEN_MASK;
    return len >= PRO_MIN_FRAME_LEN ? len : 0;
}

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
    const size_t declared = len >= kHeadCheckedLen ? HeaderLength(bytes) : 0;
    if (declared == 0) {
        return CapKind::kStray;
    }
    if (declared > len) {
        return CapKind::kTruncated;
    }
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

void FrameSplitter::Give(CapKind kind, size_t len)
{
    emit_(kind, held_.data(), len);
    held_.erase(held_.begin(), held_.begin() + static_cast<long>(len));
    scanned_ = 0;
    frameLen_ = 0;
}

void FrameSplitter::Scan(long long nowMs)
{
    for (;;) {
        if (frameLen_ > 0) {
            if (held_.size() < frameLen_) {
                return;
            }
            const size_t len = frameLen_;
            Give(FrameCheckHolds(held_.data(), len) ? CapKind::kFrame : CapKind::kBadCheck, len);
            since_ = nowMs;
            continue;
        }
        // Hunt for a start byte with a valid header; what lies before it is
        // a run of bytes of no frame.
        size_t at = scanned_;
        for (; at < held_.size(); ++at) {
            if (held_[at] != PRO_FRAME_HEAD) {
                continue;
            }
            if (held_.size() - at < kHeadCheckedLen) {
                break;  // the header is not all here yet
            }
            if (HeaderLength(&held_[at]) > 0) {
                break;
            }
        }
        scanned_ = at;
        if (at == held_.size() || held_.size() - at < kHeadCheckedLen) {
            if (scanned_ >= kMaxStrayRun) {
                Give(CapKind::kStray, scanned_);
                since_ = nowMs;
            }
            return;
        }
        if (at > 0) {
            Give(CapKind::kStray, at);
        }
        frameLen_ = HeaderLength(held_.data());
        since_ = nowMs;
    }
}

void FrameSplitter::Feed(const uint8_t *bytes, size_t len, long long nowMs)
{
    Expire(nowMs);
    if (held_.empty()) {
        since_ = nowMs;
    }
    held_.insert(held_.end(), bytes, bytes + len);
    Scan(nowMs);
}

void FrameSplitter::Expire(long long nowMs)
{
    if (!held_.empty() && nowMs - since_ >= kFrameTimeoutMs) {
        const bool cut = frameLen_ > 0;
        Give(cut ? CapKind::kTruncated : CapKind::kStray, held_.size());
    }
}

void FrameSplitter::Flush()
{
    if (!held_.empty()) {
        Give(frameLen_ > 0 ? CapKind::kTruncated : CapKind::kStray, held_.size());
    }
}

}  // namespace vou
