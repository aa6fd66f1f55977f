// The host side of the unit's update command set: links, request/reply
// matching, the windowed archive push and the status table. The command-line
// tool (vou_update.cpp) and the tests are built on it.
#ifndef VOU_HOST_UPDATER_H
#define VOU_HOST_UPDATER_H

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "libcommon.h"
#include "wire/cmdset.h"

namespace vou {

using Bytes = std::vector<uint8_t>;

// Exit codes of the tool; one per outcome (--help lists them from here and
// from the status table).
enum Exit : int {
    kExitOk = 0,
    kExitUsage = 1,
    kExitBadInput = 2,    // archive missing/unreadable/too large, device not a tty
    kExitLink = 3,        // device or socket cannot be opened, a write fails
    kExitNoAnswer = 4,    // the unit did not answer within the time-out, retries spent
    kExitGarbled = 5,     // bytes came back but no reply that can be understood
    kExitTakenOver = 6,   // the unit's transfer was restarted by another session (another link or host)
    kExitFailed = 10,     // status FF
    kExitOutOfOrder = 11, // status F0, and resuming did not get the transfer going
    kExitDigest = 12,     // status F2
    kExitUnpack = 13,     // status F1
    kExitNandWrite = 14,  // status FD
    kExitNandVerify = 15, // status CF
    kExitScript = 16,     // status E0
    kExitUnknownStatus = 17,
    kExitSignal = 128,    // + the signal (SIGINT, SIGTERM) that ended the session
};

// SIGINT and SIGTERM end the session instead of the process: every wait of
// a link returns at once after one came, the push says where it was left,
// and the tty gets its settings back. StopSignal: the signal caught, or 0.
void CatchStopSignals();
int StopSignal();
// "SIGINT" for SIGINT.
std::string SignalName(int sig);

struct StatusInfo {
    uint8_t code;
    int exitCode;
    const char *outcome;  // what happened, and what to do now
    const char *summary;  // a few words, for --help
};
// The outcome of a status byte; unknown bytes get kExitUnknownStatus.
StatusInfo DescribeStatus(uint8_t status);
// Every known status, in table order (for --help and the tests).
const std::vector<StatusInfo> &StatusTable();

// A byte link to the unit. Send writes a whole frame or fails; Recv waits up
// to timeoutMs for some bytes (0: nothing came, -1: link failure).
class Link {
public:
    virtual ~Link() = default;
    virtual bool Send(const Bytes &frame) = 0;
    virtual int Recv(uint8_t *buf, int cap, int timeoutMs) = 0;
    // After a failed Send or Recv: how the workstation's device went away (a
    // tty hung up, EIO or ENODEV; the network interface removed or down), as
    // "DEVICE: what happened"; empty for any other failure.
    virtual std::string Gone() const { return {}; }
};

// A link whose device went away: the words of its message (with `gone` as
// Link::Gone gives it), and its reason in --json's result line and in the
// table of several units.
std::string LinkGoneText(const std::string &gone);
constexpr const char kLinkGoneReason[] = "link-gone";
constexpr const char kLinkGoneWords[] = "the unit's USB link went away";

// A serial device (any tty), raw 115200 8N1 through the library's serial
// port, for this session alone: an exclusive flock(2) on the device and
// TIOCEXCL while it is open, its termios settings put back when the link is
// closed. Null with a message in `error` when it cannot be had; `exitCode`:
// kExitBadInput for a device missing, not a tty or not to be opened (with a
// hint on EACCES), kExitLink when another program holds it (the message
// says "busy" and names the holder where /proc/locks does) or it cannot be
// set up.
std::unique_ptr<Link> OpenSerialLink(const std::string &path, std::string &error, int *exitCode = nullptr);
// The pid and name of the program that holds an flock(2) on `path`, as
// "pid N (NAME)"; empty when none is found.
std::string LockHolder(const std::string &path);
// The port itself, set up the same way (Serial_Delete closes it).
SerialHandle *OpenSerialPort(const std::string &path, std::string &error);
// UDP datagrams to ADDR[%IFACE][:PORT] (port kUsbNetPort when none is given);
// one frame a datagram. With IFACE the socket is tied to that interface;
// without it, an address on the networks of several interfaces is refused
// (`exitCode`: kExitUsage, as is an address or port that cannot be parsed;
// any other failure kExitLink).
std::unique_ptr<Link> OpenUdpLink(const std::string &address, std::string &error, int *exitCode = nullptr);

// Request frames and their replies over one link.
class Session {
public:
    static constexpr uint8_t kHostAddr = 1;

    explicit Session(Link &link) : link_(link) { ResetCapture(); }

    // Builds and sends one request; returns its sequence number, or -1 when
    // the link refused the write.
    int SendRequest(uint8_t cmdSet, uint8_t cmdId, const Bytes &payload);

    struct Reply {
        uint8_t cmdSet = 0, cmdId = 0;
        uint16_t seq = 0;
        Bytes payload;
    };
    // Waits up to timeoutMs for the next reply frame from the unit (frames
    // addressed to the host with the ack flag set). 1: got one; 0: time-out;
    // -1: link failure; -2: a stop signal came (CatchStopSignals).
    int NextReply(Reply &reply, int timeoutMs);

    // One request, retried after a time-out up to `attempts` times in all.
    // Returns kExitOk with the reply payload, or the exit code of the failure
    // with a message in `error`.
    int Ask(uint8_t cmdSet, uint8_t cmdId, const Bytes &payload, Bytes &replyPayload, int timeoutMs,
            int attempts, std::string &error);

    // Bytes received that formed no valid frame, since the last call.
    uint64_t TakeGarbage();

    // The link's device went away: Link::Gone.
    std::string Gone() const { return link_.Gone(); }

    // While set, Ask's waits are cut into pieces of at most `everyMs`, and
    // `tick` is called after each piece that ends without the answer.
    void SetWaitTick(std::function<void()> tick, int everyMs = 1000)
    {
        tick_ = std::move(tick);
        tickMs_ = everyMs;
    }

private:
    void ResetCapture();
    Link &link_;
    uint16_t seq_ = 0;
    Bytes out_ = Bytes(PRO_MAX_FRAME_LEN + 1);
    uint32_t outLen_ = 0;
    uint32_t inPos_ = 0;
    FrameCapture cap_{};
    Bytes piece_;
    uint64_t rxBytes_ = 0, frameBytes_ = 0;
    std::function<void()> tick_;
    int tickMs_ = 1000;
};

// Blocks outstanding during a push by default: see scripts/bench-transfer.sh.
constexpr int kDefaultWindow = 16;

// The push of one archive.
struct PushOptions {
    int window = kDefaultWindow;  // blocks outstanding; 1 = stop-and-wait
    int replyTimeoutMs = 0;   // 0: chosen from the window (see PushTimeoutMs)
    int retries = 5;          // failed rounds without progress before giving up
    int finishTimeoutMs = 120000;
    bool reboot = false;
    uint32_t rebootDelayMs = 0;
    // Before the reboot request: how long the service may take to answer
    // again (a finishing script may restart it, as a bundle's does).
    int serviceWaitMs = 30000;
};
int PushTimeoutMs(const PushOptions &o);

struct PushProgress {
    uint64_t bytesConfirmed = 0;
    uint64_t total = 0;
    int resends = 0;
    // Every block confirmed, the finish sent: the unit checks, unpacks,
    // writes NAND and runs the finishing script before it answers.
    bool installing = false;
    long long installMs = 0;  // since the finish was sent
    int installTimeoutMs = 0;
};

struct PushResult {
    int exitCode = kExitOk;
    std::string message;     // plain-language outcome
    uint8_t finishStatus = kStatusFail;
    bool finishAnswered = false;
    int resends = 0;         // rounds of blocks sent again (F0, FF, time-out)
    uint32_t blocks = 0;
    bool linkGone = false;   // it ended as the workstation's device went away
};

// Sends the archive: load start, the blocks, finish with its MD5, and the
// reboot command when asked, once the service answers again after the
// install. `onProgress` is called after each confirmed block, and while the
// unit installs about once a second (`installing` set).
PushResult PushArchive(Session &session, const Bytes &archive, const PushOptions &options,
                       const std::function<void(const PushProgress &)> &onProgress);

// A block index no transfer holds (-2): load data of it changes nothing and
// is answered F0 while a transfer is open, FF while none is.
constexpr uint32_t kProbeBlock = 0xFFFFFFFEu;

// Payload builders of the update command set.
Bytes LoadStartPayload(uint32_t size);
Bytes LoadDataPayload(uint32_t index, const uint8_t *data, uint16_t len);
Bytes FinishPayload(const uint8_t digest[kDigestLen]);
Bytes RebootPayload(uint32_t delayMs);

// Reads a whole archive. kExitOk, or kExitBadInput with a message (missing,
// unreadable, not a regular file, larger than the protocol's 32-bit size).
int ReadArchive(const std::string &path, Bytes &content, std::string &error, uint64_t sizeLimit = 0xFFFFFFFFull);

}  // namespace vou

#endif
