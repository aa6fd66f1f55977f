// SPDX-License-Identifier: LicenseRef-vou-board
// Frame captures: a classic pcap file of the protocol frames that crossed a
// link, and the splitting of a serial byte stream into the capture's records
// (on the frame cutter that the simulated board's cable forwards by, too).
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

// Cuts protocol frames out of one direction of a serial byte stream by their
// header's length: a start byte whose header check holds begins a frame of
// the length it declares, whatever its frame check says; every other byte is
// of no frame. Each byte is handed on as soon as its fate is known: a byte
// of no frame at once (a start byte as soon as its header is in), a frame
// when its last byte came. Only the bytes of a header or a frame in
// progress are held.
class FrameCutter {
public:
    struct Events {
        std::function<void(const uint8_t *bytes, size_t len)> stray;  // bytes of no frame
        std::function<void()> frameBegins;                           // a valid header is in (may be empty)
        std::function<void(std::vector<uint8_t> &frame)> frame;      // a whole frame, to keep or alter
    };

    explicit FrameCutter(Events events) : events_(std::move(events)) {}
    void Feed(const uint8_t *bytes, size_t len);
    bool InFrame() const { return frameLen_ > 0; }
    size_t Held() const { return held_.size(); }
    // Hands over the held bytes (a header still short, a frame cut short)
    // and hunts afresh.
    std::vector<uint8_t> Release();

private:
    size_t TakeHeader(const uint8_t *bytes, size_t len);
    size_t TakeBody(const uint8_t *bytes, size_t len);
    Events events_;
    std::vector<uint8_t> held_;  // a start byte and what follows it, or the frame in progress
    size_t frameLen_ = 0;        // >0: held_ is the start of a frame this long
};

// Splits one direction of a serial byte stream into capture records: frames
// by their header's length (whatever their frame check says), runs of bytes
// that belong to no frame, and frames cut short. It only watches: whoever
// forwards the bytes does so at once, without waiting for it.
class FrameSplitter {
public:
    using Emit = std::function<void(CapKind kind, const uint8_t *bytes, size_t len)>;
    static constexpr long long kFrameTimeoutMs = 1000;  // as the unit's own frame capture
    static constexpr size_t kMaxStrayRun = 1024;

    explicit FrameSplitter(Emit emit);
    // The cutter's events call back into this object: it stays where it is made.
    FrameSplitter(const FrameSplitter &) = delete;
    FrameSplitter &operator=(const FrameSplitter &) = delete;
    // Bytes that arrived at `nowMs` (any monotonic clock in milliseconds).
    void Feed(const uint8_t *bytes, size_t len, long long nowMs);
    // Gives out what has waited kFrameTimeoutMs or more: a frame whose rest
    // never came (cut short) and bytes of no frame.
    void Expire(long long nowMs);
    // End of the stream: gives out whatever is held.
    void Flush();
    // Bytes held back from the capture so far (not from forwarding).
    size_t Held() const { return run_.size() + cutter_.Held(); }

private:
    void GiveRun();
    void GiveHeld();
    Emit emit_;
    FrameCutter cutter_;
    std::vector<uint8_t> run_;  // bytes of no frame, not given out yet
    long long now_ = 0;         // when the bytes being fed arrived
    long long since_ = 0;       // when the frame in progress, or the first held byte, arrived
};

}  // namespace vou

#endif
