// SPDX-License-Identifier: LicenseRef-vou-board
// Frame captures: a classic pcap file of the protocol frames that crossed a
// link, and the splitting of a serial byte stream into the capture's records.
//
// File: the classic pcap format, little-endian, microsecond time stamps,
// snapshot length 65535, link type 147 (LINKTYPE_USER0, the convention for a
// private protocol). Every record is a 4-byte header of ours followed by
// the bytes exactly as they were seen:
//
//   0  version    1
//   1  direction  0: sent by the recorder (host tool to unit; tap: A to B;
//                    simulated cable: host to unit)
//                 1: received (unit to host tool; tap: B to A; simulated
//                    cable: unit to host)
//   2  link       0: serial byte stream, 1: UDP datagram (USB network link)
//   3  kind       0: a frame whose header and frame checks hold
//                 1: a frame whose header check holds and frame check fails
//                 2: bytes of no frame (no start byte with a valid header)
//                 3: a frame cut short (its declared length never arrived
//                    within 1000 ms, or the capture ended)
//
// A record's time stamp is when its last byte was seen. wire/wireshark/vou.lua
// dissects these files (and the frames of the USB network link).
#ifndef VOU_HOST_PCAP_H
#define VOU_HOST_PCAP_H

#include <sys/time.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace vou {

constexpr uint32_t kPcapLinkType = 147;  // LINKTYPE_USER0
constexpr uint32_t kPcapSnapLen = 65535;
constexpr size_t kPcapFileHeaderLen = 24;
constexpr size_t kPcapRecordHeaderLen = 16;
constexpr uint8_t kCapVersion = 1;
constexpr size_t kCapHeaderLen = 4;

enum class CapDir : uint8_t { kSent = 0, kReceived = 1 };
enum class CapLink : uint8_t { kSerial = 0, kUdp = 1 };
enum class CapKind : uint8_t { kFrame = 0, kBadCheck = 1, kStray = 2, kTruncated = 3 };

// Appends records to a pcap file. Each record goes to the file in one write,
// so the file is whole up to the last record even if the process is killed.
class PcapWriter {
public:
    PcapWriter() = default;
    ~PcapWriter();
    PcapWriter(const PcapWriter &) = delete;
    PcapWriter &operator=(const PcapWriter &) = delete;

    // Creates (or truncates) the file and writes its header. False with a
    // message naming the file, the step and the errno in `error`.
    bool Open(const std::string &path, std::string &error);
    // One record stamped `when`; false once a write failed (Error() tells).
    bool Write(const struct timeval &when, CapDir dir, CapLink link, CapKind kind, const uint8_t *bytes,
               size_t len);
    // The same, stamped now.
    bool Write(CapDir dir, CapLink link, CapKind kind, const uint8_t *bytes, size_t len);
    void Close();
    bool IsOpen() const { return fd_ >= 0; }
    const std::string &Error() const { return error_; }

private:
    int fd_ = -1;
    std::string path_, error_;
};

// The bytes of a pcap file header and of one record, as PcapWriter writes them.
std::vector<uint8_t> PcapFileHeader();
std::vector<uint8_t> PcapRecord(const struct timeval &when, CapDir dir, CapLink link, CapKind kind,
                                const uint8_t *bytes, size_t len);

// What one datagram of the USB network link holds, as a capture record kind.
CapKind ClassifyDatagram(const uint8_t *bytes, size_t len);

// Splits one direction of a serial byte stream into capture records: frames
// by their header's length (whatever their frame check says), runs of bytes
// that belong to no frame, and frames cut short. It only watches: whoever
// forwards the bytes does so at once, without waiting for it.
class FrameSplitter {
public:
    using Emit = std::function<void(CapKind kind, const uint8_t *bytes, size_t len)>;
    static constexpr long long kFrameTimeoutMs = 1000;  // as the unit's own frame capture
    static constexpr size_t kMaxStrayRun = 1024;

    explicit FrameSplitter(Emit emit) : emit_(std::move(emit)) {}
    // Bytes that arrived at `nowMs` (any monotonic clock in milliseconds).
    void Feed(const uint8_t *bytes, size_t len, long long nowMs);
    // Gives out what has waited kFrameTimeoutMs or more: a frame whose rest
    // never came (cut short) and bytes of no frame.
    void Expire(long long nowMs);
    // End of the stream: gives out whatever is held.
    void Flush();
    // Bytes held back from the capture so far (not from forwarding).
    size_t Held() const { return held_.size(); }

private:
    void Scan(long long nowMs);
    void Give(CapKind kind, size_t len);
    Emit emit_;
    std::vector<uint8_t> held_;
    size_t scanned_ = 0;     // held bytes before this index hold no frame start
    size_t frameLen_ = 0;    // >0: a frame with a valid header starts at held_[0]
    long long since_ = 0;    // when the frame in progress, or the first held byte, arrived
};

}  // namespace vou

#endif
