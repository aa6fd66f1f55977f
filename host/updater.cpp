#include "updater.h"

#include "ifaces.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <net/if.h>
#include <netdb.h>
#include <poll.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <deque>
#include <fstream>
#include <sstream>

namespace vou {

namespace {

constexpr uint8_t kUnitAddr = PRO_NODE_UNIT;
constexpr int kSendStallMs = 5000;  // a link that takes no byte for this long is stuck
constexpr int kServiceProbeMs = 500;  // one device-state request while waiting for the service

// Taken from the steady clock, so that deadlines do not move when the wall clock is set.
long long NowMs()
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

const std::vector<StatusInfo> kStatusTable = {
    {kStatusOk, kExitOk, "success", "success"},
    {kStatusFail, kExitFailed,
     "the unit reported a failure (request not served, or the archive file could not be opened or written on "
     "the unit)",
     "failure"},
    {kStatusOutOfOrder, kExitOutOfOrder,
     "block out of order — the unit kept refusing the blocks sent from its last index", "blocks out of order"},
    {kStatusNoArchive, kExitDigest,
     "digest mismatch or incomplete archive, or (on a unit with a trusted key) an archive not signed by that "
     "key — archive removed on the unit, send it again (signed: vou-update pack --key)",
     "digest mismatch / incomplete archive / signature refused (removed on the unit; push names the causes "
     "left for its archive)"},
    {kStatusUnpack, kExitUnpack,
     "unpacking failed — the archive is not a valid gzip-compressed tar, or it holds no uImage_DM810X_TI_EVM; "
     "nothing was written to NAND",
     "unpacking failed"},
    // Both leave the kernel partition in an unknown state: a reboot now could
    // start a half-written kernel, a new push rewrites it whole.
    {kStatusNandWrite, kExitNandWrite,
     "NAND write failed — the kernel partition /dev/mtd2 may now be partly written: do not reboot the unit; run "
     "the push again",
     "NAND write failed"},
    {kStatusNandVerify, kExitNandVerify,
     "NAND verification failed — the image read back from /dev/mtd2 differs, the kernel partition /dev/mtd2 may "
     "now be partly written: do not reboot the unit; run the push again",
     "NAND verification failed"},
    {kStatusScript, kExitScript,
     "finishing script failed — upgradefinish missing from the archive or exited non-zero",
     "finishing script failed"},
};

// Writes all of `frame` to a non-blocking descriptor, waiting for room.
// 0 written; -1 write failure (errno tells); -2 no room for kSendStallMs;
// -3 the device hung up while the write waited for room.
int WriteAll(int fd, const Bytes &frame, const std::function<ssize_t(const uint8_t *, size_t)> &write1)
{
    size_t done = 0;
    long long stallSince = NowMs();
    while (done < frame.size()) {
        const ssize_t n = write1(frame.data() + done, frame.size() - done);
        if (n > 0) {
            done += static_cast<size_t>(n);
            stallSince = NowMs();
            continue;
        }
        if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR && errno != 0) {
            return -1;
        }
        const long long left = stallSince + kSendStallMs - NowMs();
        if (left <= 0) {
            return -2;
        }
        struct pollfd pfd = {fd, POLLOUT, 0};
        if (poll(&pfd, 1, static_cast<int>(left)) > 0) {
            if ((pfd.revents & POLLNVAL) != 0) {
                return -1;
            }
            if ((pfd.revents & (POLLHUP | POLLERR)) != 0) {
                return -3;
            }
        }
    }
    return 0;
}

// An errno that says the device itself is no more (a USB tty unplugged, a
// hung-up pty; a network interface removed or down).
bool DeviceGoneErrno(int e)
{
    return e == EIO || e == ENODEV || e == ENXIO || e == ENETDOWN;
}

// The stop signals: the handler notes the signal and writes a byte to a
// pipe that every wait of a link watches, so that a wait begun just after
// the signal ends at once too (nothing reads the pipe).
volatile sig_atomic_t g_stopSignal = 0;
int g_stopPipe[2] = {-1, -1};

void OnStopSignal(int sig)
{
    const int saved = errno;
    g_stopSignal = sig;
    (void)!write(g_stopPipe[1], "s", 1);
    errno = saved;
}

// Polls the link's descriptors with the stop pipe after them (pfd needs a
// free entry at n): the poll's result, or 0 once a stop signal came, so that
// the caller's wait ends as a time-out would.
int PollOrStop(struct pollfd *pfd, int n, int timeoutMs)
{
    if (g_stopSignal != 0) {
        return 0;
    }
    pfd[n] = {g_stopPipe[0], POLLIN, 0};
    const int r = poll(pfd, static_cast<nfds_t>(g_stopPipe[0] >= 0 ? n + 1 : n), timeoutMs < 0 ? 0 : timeoutMs);
    if (r < 0) {
        return errno == EINTR ? 0 : -1;
    }
    return g_stopSignal != 0 ? 0 : r;
}

// The tty as this session found it: the descriptor that holds its lock,
// and the settings to put back.
struct TtyClaim {
    int fd = -1;
    struct termios saved {};
};

class SerialLink : public Link {
public:
    SerialLink(SerialHandle *h, std::string path, const TtyClaim &claim)
        : h_(h), path_(std::move(path)), claim_(claim)
    {
    }
    ~SerialLink() override
    {
        ioctl(h_->slFd, TIOCNXCL);
        Serial_Delete(h_);
        tcsetattr(claim_.fd, TCSANOW, &claim_.saved);
        close(claim_.fd);  // and with it the lock
    }
    bool Send(const Bytes &frame) override
    {
        const int rc = WriteAll(h_->slFd, frame, [this](const uint8_t *p, size_t n) {
            errno = 0;
            return static_cast<ssize_t>(Serial_WriteData(h_, p, static_cast<int>(n)));
        });
        if (rc == -3) {
            HungUp("hung up (POLLHUP) while writing");
        } else if (rc == -1 && DeviceGoneErrno(errno)) {
            HungUp(std::string("write: ") + std::strerror(errno));
        }
        return rc == 0;
    }
    int Recv(uint8_t *buf, int cap, int timeoutMs) override
    {
        struct pollfd pfd[2] = {{h_->slFd, POLLIN, 0}, {}};
        const int r = PollOrStop(pfd, 1, timeoutMs);
        if (r <= 0) {
            return r;
        }
        const short ev = pfd[0].revents;
        const bool hup = (ev & (POLLHUP | POLLERR)) != 0;
        if ((ev & POLLNVAL) != 0) {
            return -1;
        }
        if ((ev & POLLIN) == 0) {
            return hup ? HungUp("hung up (POLLHUP)") : 0;
        }
        errno = 0;
        const int n = Serial_ReadData(h_, buf, cap);
        if (n > 0) {
            return n;
        }
        if (n == 0) {
            return HungUp("hung up (read returned 0)");
        }
        if (DeviceGoneErrno(errno)) {
            return HungUp(std::string("read: ") + std::strerror(errno));
        }
        return hup ? HungUp("hung up (POLLHUP)") : 0;
    }
    std::string Gone() const override { return gone_; }

private:
    int HungUp(const std::string &what)
    {
        gone_ = path_ + ": " + what;
        return -1;
    }
    SerialHandle *h_;
    std::string path_;
    std::string gone_;
    TtyClaim claim_;
};

// The socket, and with the interface that leads to the unit a watch on the
// system's interfaces: a reply awaited on an interface that is removed (its
// USB device unplugged) ends the wait at once instead of at its time-out.
class UdpLink : public Link {
public:
    UdpLink(int fd, std::string address, const std::string &iface)
        : fd_(fd), where_(iface.empty() ? std::move(address) : iface)
    {
        if (!iface.empty()) {
            index_ = if_nametoindex(iface.c_str());
            watch_ = index_ != 0 ? WatchInterfaces() : -1;
        }
    }
    ~UdpLink() override
    {
        close(fd_);
        if (watch_ >= 0) {
            close(watch_);
        }
    }
    bool Send(const Bytes &frame) override
    {
        if (send(fd_, frame.data(), frame.size(), 0) == static_cast<ssize_t>(frame.size())) {
            return true;
        }
        const int e = errno;
        if (e == ECONNREFUSED) {
            return true;  // nobody listening yet: the reply time-out tells
        }
        if (!InterfaceGone() && DeviceGoneErrno(e)) {
            gone_ = where_ + ": send: " + std::strerror(e);
        }
        return false;
    }
    int Recv(uint8_t *buf, int cap, int timeoutMs) override
    {
        const long long deadline = NowMs() + (timeoutMs < 0 ? 0 : timeoutMs);
        for (;;) {
            if (watch_ < 0 && InterfaceGone()) {
                return -1;  // no events to wait for: look every time
            }
            // Without a watch its entry is negative, which poll passes over.
            struct pollfd pfd[3] = {{fd_, POLLIN, 0}, {watch_, POLLIN, 0}, {}};
            const long long left = deadline - NowMs();
            const int r = PollOrStop(pfd, 2, left > 0 ? static_cast<int>(left) : 0);
            if (r <= 0) {
                return r;
            }
            if (watch_ >= 0 && pfd[1].revents != 0) {
                DrainInterfaceEvents(watch_);
                if (InterfaceGone()) {
                    return -1;
                }
                continue;
            }
            // A datagram that found no socket on the unit (a service starting
            // or restarting) comes back as an error on this socket: taken off
            // by the recv below, as a time-out, and not a failed link.
            const ssize_t n = recv(fd_, buf, static_cast<size_t>(cap), MSG_DONTWAIT);
            if (n >= 0) {
                return static_cast<int>(n);
            }
            if (errno == ECONNREFUSED || errno == EAGAIN || errno == EINTR) {
                return 0;
            }
            if (!InterfaceGone() && DeviceGoneErrno(errno)) {
                gone_ = where_ + ": recv: " + std::strerror(errno);
            }
            return -1;
        }
    }
    std::string Gone() const override { return gone_; }

private:
    // The interface's index is no longer in the system (it was removed, or
    // moved to another network namespace), or it is down (as it is first
    // when it is being removed).
    bool InterfaceGone()
    {
        if (index_ == 0 || !gone_.empty()) {
            return !gone_.empty();
        }
        const InterfaceState state = StateOfInterface(index_);
        if (state != InterfaceState::kUp) {
            gone_ = where_ + (state == InterfaceState::kGone ? ": the network interface was removed"
                                                             : ": the network interface went down");
        }
        return !gone_.empty();
    }
    int fd_;
    std::string where_;
    unsigned index_ = 0;
    int watch_ = -1;
    std::string gone_;
};

std::string Hex(uint8_t b)
{
    char s[8];
    std::snprintf(s, sizeof s, "%02X", b);
    return s;
}

}  // namespace

std::string LinkGoneText(const std::string &gone)
{
    return std::string(kLinkGoneWords) + " (cable pulled or unit reset): " + gone;
}

// Works for every byte: one that is not in the table gets kExitUnknownStatus and a general text,
// so callers need no check of their own.
StatusInfo DescribeStatus(uint8_t status)
{
    for (const auto &s : kStatusTable) {
        if (s.code == status) {
            return s;
        }
    }
    return {status, kExitUnknownStatus, "unknown status byte", "unknown status byte"};
}

const std::vector<StatusInfo> &StatusTable()
{
    return kStatusTable;
}

// Checks the path step by step before the port is set up, so that the error can name the exact
// reason. On success the caller owns the handle; on failure the result is null and `error` is
// filled in.
SerialHandle *OpenSerialPort(const std::string &path, std::string &error)
{
    struct stat st;
    if (stat(path.c_str(), &st) != 0) {
        error = path + ": " + std::strerror(errno);
        return nullptr;
    }
    if (!S_ISCHR(st.st_mode)) {
        error = path + ": not a tty (not a character device); give the serial device of the unit";
        return nullptr;
    }
    // O_NONBLOCK keeps the open from waiting for a carrier signal, and O_NOCTTY keeps the port
    // from becoming the controlling terminal. The descriptor serves the isatty test and is closed
    // again.
    const int probe = open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (probe < 0) {
        error = path + ": " + std::strerror(errno);
        return nullptr;
    }
    const bool tty = isatty(probe) != 0;
    close(probe);
    if (!tty) {
        error = path + ": not a tty; give the serial device of the unit";
        return nullptr;
    }
    SerialHandle *h =
        Serial_Create(path.c_str(), SERIAL_BAUD_115200, SERIAL_DATA_BITS_8, SERIAL_STOP_BITS_1, SERIAL_PARITY_NONE);
    if (h == nullptr) {
        error = path + ": cannot set up the serial port (115200 8N1 raw)";
    }
    return h;
}

std::string LockHolder(const std::string &path)
{
    struct stat st;
    std::ifstream locks("/proc/locks");
    if (stat(path.c_str(), &st) != 0 || !locks) {
        return "";
    }
    // "1: FLOCK  ADVISORY  WRITE 4242 00:05:1234 0 EOF"; waiters have "->".
    char id[64];
    std::snprintf(id, sizeof id, "%02x:%02x:%llu", major(st.st_dev), minor(st.st_dev),
                  static_cast<unsigned long long>(st.st_ino));
    for (std::string line; std::getline(locks, line);) {
        std::istringstream in(line);
        std::string slot, kind, mode, access, pid, where;
        in >> slot >> kind >> mode >> access >> pid >> where;
        if (kind != "FLOCK" || where != id) {
            continue;
        }
        std::ifstream commFile("/proc/" + pid + "/comm");
        std::string comm;
        std::getline(commFile, comm);
        return "pid " + pid + (comm.empty() ? "" : " (" + comm + ")");
    }
    return "";
}

namespace {

int Refuse(std::string &error, int *exitCode, const std::string &why, int code)
{
    error = why;
    if (exitCode != nullptr) {
        *exitCode = code;
    }
    return -1;
}

std::string BusyText(const std::string &path)
{
    const std::string holder = LockHolder(path);
    return path + ": busy: another program has it for itself (" + (holder.empty() ? "holder unknown" : holder) +
           "); one session a unit: wait for it to end";
}

std::string OpenFailure(const std::string &path, int err)
{
    std::string why = path + ": " + std::strerror(err);
    if (err == EACCES) {
        why += " (the user may not read and write it: add it to the group that owns the device, dialout on "
               "Debian: sudo adduser $USER dialout, then log in again)";
    }
    return why;
}

// Opens the tty and takes it for this session: 0, or -1 with the refusal.
int ClaimTty(const std::string &path, TtyClaim &claim, std::string &error, int *exitCode)
{
    struct stat st;
    if (stat(path.c_str(), &st) != 0) {
        return Refuse(error, exitCode, OpenFailure(path, errno), kExitBadInput);
    }
    if (!S_ISCHR(st.st_mode)) {
        return Refuse(error, exitCode, path + ": not a tty (not a character device); give the serial device of the unit",
                      kExitBadInput);
    }
    claim.fd = open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (claim.fd < 0) {
        // EBUSY: another session set TIOCEXCL.
        return errno == EBUSY ? Refuse(error, exitCode, BusyText(path), kExitLink)
                              : Refuse(error, exitCode, OpenFailure(path, errno), kExitBadInput);
    }
    std::string why;
    int code = kExitBadInput;
    if (isatty(claim.fd) == 0) {
        why = path + ": not a tty; give the serial device of the unit";
    } else if (flock(claim.fd, LOCK_EX | LOCK_NB) != 0) {
        why = errno == EWOULDBLOCK ? BusyText(path) : path + ": flock: " + std::strerror(errno);
        code = kExitLink;
    } else if (tcgetattr(claim.fd, &claim.saved) != 0) {
        why = path + ": tcgetattr: " + std::strerror(errno);
        code = kExitLink;
    }
    if (!why.empty()) {
        close(claim.fd);
        claim.fd = -1;
        return Refuse(error, exitCode, why, code);
    }
    return 0;
}

}  // namespace

std::unique_ptr<Link> OpenSerialLink(const std::string &path, std::string &error, int *exitCode)
{
    TtyClaim claim;
    if (ClaimTty(path, claim, error, exitCode) != 0) {
        return nullptr;
    }
    SerialHandle *h =
        Serial_Create(path.c_str(), SERIAL_BAUD_115200, SERIAL_DATA_BITS_8, SERIAL_STOP_BITS_1, SERIAL_PARITY_NONE);
    if (h == nullptr) {
        tcsetattr(claim.fd, TCSANOW, &claim.saved);
        close(claim.fd);
        Refuse(error, exitCode, path + ": cannot set up the serial port (115200 8N1 raw)", kExitLink);
        return nullptr;
    }
    // Opens from now on fail with EBUSY (but a privileged one, which the
    // lock still stops if it asks).
    ioctl(h->slFd, TIOCEXCL);
    return std::make_unique<SerialLink>(h, path, claim);
}

void CatchStopSignals()
{
    // A process of its own (one of several units' sessions) gets a pipe of
    // its own: another's signal must not end its waits.
    static pid_t owner = 0;
    if (owner != getpid()) {
        if (g_stopPipe[0] >= 0) {
            close(g_stopPipe[0]);
            close(g_stopPipe[1]);
        }
        if (pipe2(g_stopPipe, O_CLOEXEC | O_NONBLOCK) != 0) {
            g_stopPipe[0] = g_stopPipe[1] = -1;
        }
        owner = getpid();
    }
    struct sigaction sa {};
    sa.sa_handler = OnStopSignal;
    sigemptyset(&sa.sa_mask);
    sigaction(SIGINT, &sa, nullptr);
    sigaction(SIGTERM, &sa, nullptr);
}

int StopSignal()
{
    return g_stopSignal;
}

std::string SignalName(int sig)
{
    const char *abbrev = sigabbrev_np(sig);
    return abbrev != nullptr ? std::string("SIG") + abbrev : "signal " + std::to_string(sig);
}

std::unique_ptr<Link> OpenUdpLink(const std::string &address, std::string &error, int *exitCode)
{
    if (exitCode != nullptr) {
        *exitCode = kExitLink;
    }
    std::string iface;
    const std::string target = SplitInterface(address, iface);
    std::string host = target, port = std::to_string(kUsbNetPort);
    const auto colon = target.rfind(':');
    if (colon != std::string::npos) {
        host = target.substr(0, colon);
        port = target.substr(colon + 1);
    }
    struct addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_DGRAM;
    struct addrinfo *res = nullptr;
    const int gai = host.empty() || port.empty() ? EAI_NONAME : getaddrinfo(host.c_str(), port.c_str(), &hints, &res);
    if (gai != 0 || res == nullptr) {
        // A name server that cannot be asked now is the link's fault; the
        // rest is an address that cannot be read.
        const bool lookup = gai == EAI_AGAIN || gai == EAI_FAIL || gai == EAI_SYSTEM;
        error = address + (lookup ? ": cannot be looked up: " + std::string(gai_strerror(gai))
                                  : ": not an address of the unit (ADDR[%IFACE][:PORT])");
        if (exitCode != nullptr && !lookup) {
            *exitCode = kExitUsage;
        }
        return nullptr;
    }
    const in_addr unit = reinterpret_cast<const sockaddr_in *>(res->ai_addr)->sin_addr;
    if (const std::vector<std::string> via = InterfacesReaching(unit); iface.empty() && via.size() > 1) {
        freeaddrinfo(res);
        error = host + " is on the network of " + std::to_string(via.size()) + " interfaces (";
        for (size_t i = 0; i < via.size(); ++i) {
            error += (i > 0 ? ", " : "") + via[i];
        }
        error += "): every unit answers at that address, say which one with -u " + host + "%" + via[0];
        if (exitCode != nullptr) {
            *exitCode = kExitUsage;
        }
        return nullptr;
    }
    const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    bool ok = fd >= 0 && (iface.empty() || BindToInterface(fd, iface, error));
    if (ok && connect(fd, res->ai_addr, res->ai_addrlen) != 0) {
        error = address + ": connect: " + std::strerror(errno);
        ok = false;
    } else if (fd < 0) {
        error = address + ": socket: " + std::strerror(errno);
    }
    freeaddrinfo(res);
    if (!ok) {
        if (fd >= 0) {
            close(fd);
        }
        return nullptr;
    }
    // Without IFACE, the one interface that reaches the unit is watched.
    const std::vector<std::string> via = iface.empty() ? InterfacesReaching(unit) : std::vector<std::string>{};
    return std::make_unique<UdpLink>(fd, address, iface.empty() && via.size() == 1 ? via[0] : iface);
}

void Session::ResetCapture()
{
    // Starts the frame search afresh. The capture state holds pointers to this session's own
    // buffer, length and position, so it has to be wiped first and then pointed at them again.
    cap_ = FrameCapture{};
    cap_.pucOut = out_.data();
    cap_.ulOutSize = static_cast<uint32_t>(out_.size());
    cap_.pulOutLen = &outLen_;
    cap_.pulInPos = &inPos_;
    outLen_ = 0;
    inPos_ = 0;
    piece_.clear();
}

// Builds one frame and sends it; gives the sequence number to match the answer by, or -1. Sequence
// numbers have 16 bits and wrap from 65535 to 0, so -1 is never one of them. A failed attempt uses
// up its number as well.
int Session::SendRequest(uint8_t cmdSet, uint8_t cmdId, const Bytes &payload)
{
    const uint16_t seq = ++seq_;
    const ProSendHeader head = {kHostAddr, kUnitAddr, 1, cmdSet, cmdId, 0, seq};
    // Made as large as a frame can be, then cut to the built length so that Send writes no
    // padding.
    Bytes frame(PRO_MAX_FRAME_LEN);
    const int len = Vex_Frame_Build(&head, payload.data(), static_cast<uint32_t>(payload.size()), frame.data(),
                                    static_cast<uint32_t>(frame.size()));
    if (len <= 0) {
        return -1;
    }
    frame.resize(static_cast<size_t>(len));
    return link_.Send(frame) ? seq : -1;
}

int Session::NextReply(Reply &reply, int timeoutMs)
{
    const long long deadline = NowMs() + timeoutMs;
    for (;;) {
        if (inPos_ < piece_.size()) {
            cap_.pucIn = piece_.data();
            cap_.ulInLen = static_cast<uint32_t>(piece_.size());
            while (Vex_Frame_Cap(&cap_) == 0) {
                const uint8_t *f = out_.data();
                const uint32_t len = cap_.ulFrameLen;
                frameBytes_ += len;
                if ((f[PRO_OFF_TYPE] & PRO_ACK_FLAG) != 0 && f[PRO_OFF_SENDER] == kUnitAddr &&
                    f[PRO_OFF_RECEIVER] == kHostAddr) {
                    reply.cmdSet = f[PRO_OFF_CMD_SET];
                    reply.cmdId = f[PRO_OFF_CMD_ID];
                    GetINT16LittleEnd(&reply.seq, f + PRO_OFF_SEQ);
                    reply.payload.assign(f + PRO_HEADER_LEN, f + len - PRO_CHECK_LEN);
                    return 1;
                }
            }
        }
        const long long left = deadline - NowMs();
        if (g_stopSignal != 0) {
            return -2;
        }
        if (left <= 0) {
            return 0;
        }
        uint8_t buf[4096];
        const int n = link_.Recv(buf, sizeof buf, static_cast<int>(left));
        if (n < 0) {
            return -1;
        }
        if (n > 0) {
            rxBytes_ += static_cast<uint64_t>(n);
            piece_.assign(buf, buf + n);
            inPos_ = 0;
        }
    }
}

// Counts the received bytes that belong neither to a whole frame nor to one still being collected,
// and starts a new count. With 300 received, 250 in frames and 20 in a partial one, it gives 30,
// and the next count starts from those 20. The comparison keeps the unsigned subtraction from
// wrapping.
uint64_t Session::TakeGarbage()
{
    const uint64_t used = frameBytes_ + outLen_;
    const uint64_t garbage = rxBytes_ > used ? rxBytes_ - used : 0;
    rxBytes_ = outLen_;
    frameBytes_ = 0;
    return garbage;
}

int Session::Ask(uint8_t cmdSet, uint8_t cmdId, const Bytes &payload, Bytes &replyPayload, int timeoutMs,
                 int attempts, std::string &error)
{
    TakeGarbage();
    for (int attempt = 0; attempt < attempts; ++attempt) {
        const int seq = SendRequest(cmdSet, cmdId, payload);
        if (seq < 0) {
            error = Gone().empty() ? "cannot write to the link" : LinkGoneText(Gone());
            return kExitLink;
        }
        const long long deadline = NowMs() + timeoutMs;
        for (;;) {
            Reply r;
            const long long left = deadline - NowMs();
            const long long wait = tick_ ? std::min<long long>(left, tickMs_) : left;
            const int got = left > 0 ? NextReply(r, static_cast<int>(wait)) : 0;
            if (got == -2) {
                error = "interrupted by " + SignalName(g_stopSignal) + " while waiting for the unit's answer";
                return kExitSignal + g_stopSignal;
            }
            if (got < 0) {
                error = Gone().empty() ? "the link failed while waiting for the unit's answer" : LinkGoneText(Gone());
                return kExitLink;
            }
            if (got == 0 && left > wait) {
                tick_();
                continue;
            }
            if (got == 0) {
                break;
            }
            if (r.seq == seq && r.cmdSet == cmdSet && r.cmdId == cmdId) {
                replyPayload = r.payload;
                return kExitOk;
            }
        }
    }
    const uint64_t garbage = TakeGarbage();
    char what[64];
    std::snprintf(what, sizeof what, "command %02X/%02X", cmdSet, cmdId);
    if (garbage > 0) {
        error = std::string("garbled reply to ") + what + ": " + std::to_string(garbage) +
                " bytes came back that form no valid frame";
        return kExitGarbled;
    }
    error = std::string("the unit did not answer ") + what + " (" + std::to_string(attempts) + " attempt" +
            (attempts == 1 ? "" : "s") + " of " + std::to_string(timeoutMs) +
            " ms); check the link and that the update service runs";
    return kExitNoAnswer;
}

// The payload builders share one form: a zero-filled block of the fixed length, with little-endian
// numbers put at their offsets, so bytes that are not named stay 0.
Bytes LoadStartPayload(uint32_t size)
{
    Bytes p(kLoadStartLen, 0);
    PutINT32LittleEnd(p.data() + kLoadStartSizeAt, static_cast<int>(size));
    return p;
}

Bytes LoadDataPayload(uint32_t index, const uint8_t *data, uint16_t len)
{
    Bytes p(kLoadDataHeadLen, 0);
    PutINT32LittleEnd(p.data() + kLoadDataIndexAt, static_cast<int>(index));
    PutINT16LittleEnd(p.data() + kLoadDataLenAt, len);
    // The block's bytes follow the fixed head without padding, so the shorter last block gives a
    // shorter payload; the length field says how many there are.
    p.insert(p.end(), data, data + len);
    return p;
}

Bytes FinishPayload(const uint8_t digest[kDigestLen])
{
    Bytes p(kFinishLen, 0);
    std::memcpy(p.data() + kFinishDigestAt, digest, kDigestLen);
    return p;
}

Bytes RebootPayload(uint32_t delayMs)
{
    Bytes p(kRebootLen, 0);
    PutINT32LittleEnd(p.data() + kRebootDelayAt, static_cast<int>(delayMs));
    return p;
}

// Reads the whole file into memory and refuses what the unit could not take, with kExitBadInput
// and a reason in `error`. The size is checked before the buffer is made, so a file over the limit
// is not allocated for.
int ReadArchive(const std::string &path, Bytes &content, std::string &error, uint64_t sizeLimit)
{
    struct stat st;
    if (stat(path.c_str(), &st) != 0) {
        error = path + ": " + std::strerror(errno);
        return kExitBadInput;
    }
    // A directory, a pipe or a device has no size that could be relied on below.
    if (!S_ISREG(st.st_mode)) {
        error = path + ": not a regular file";
        return kExitBadInput;
    }
    if (static_cast<uint64_t>(st.st_size) > sizeLimit) {
        error = path + ": " + std::to_string(st.st_size) +
                " bytes is larger than the protocol's 32-bit archive size allows";
        return kExitBadInput;
    }
    if (st.st_size == 0) {
        error = path + ": empty archive; the unit cannot complete a transfer of 0 bytes";
        return kExitBadInput;
    }
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        error = path + ": cannot be read: " + std::strerror(errno);
        return kExitBadInput;
    }
    content.resize(static_cast<size_t>(st.st_size));
    in.read(reinterpret_cast<char *>(content.data()), static_cast<std::streamsize>(content.size()));
    // The buffer has the size that stat gave; a file that became shorter since then is caught
    // here.
    if (in.gcount() != static_cast<std::streamsize>(content.size())) {
        error = path + ": read failed";
        return kExitBadInput;
    }
    return kExitOk;
}

int PushTimeoutMs(const PushOptions &o)
{
    if (o.replyTimeoutMs > 0) {
        return o.replyTimeoutMs;
    }
    // A block frame takes 87 ms on a 115200 baud line: leave room for a full
    // window queued ahead of the answer, and the unit's 10 ms poll.
    return 1000 + 100 * (o.window > 0 ? o.window : 1);
}

namespace {

// The blocks in flight during a push: sent, not yet confirmed. A rewind sends
// again from the first unconfirmed block; answers to requests sent before it
// still confirm blocks, but no longer count as a refusal.
struct Window {
    struct Sent {
        uint16_t seq;
        // The rewind count at the time of sending, which Answered compares with the current one.
        uint32_t epoch;
    };
    std::deque<Sent> flight;  // oldest first
    uint32_t acked = 0;       // blocks the unit has confirmed
    uint32_t next = 0;        // the block to send next
    uint32_t epoch = 0;       // rewinds so far

    void Rewind()
    {
        ++epoch;
        // With acked at 10 and next at 18, sending starts again at block 10. The flight list is
        // emptied, so answers to the earlier copies are no longer found in it and count as old.
        next = acked;
        flight.clear();
    }

    // The answer to request `seq`: drops it and the ones before it (answers
    // come in order); true when it was sent since the last rewind.
    bool Answered(uint16_t seq)
    {
        for (auto it = flight.begin(); it != flight.end(); ++it) {
            if (it->seq == seq) {
                const bool current = it->epoch == epoch;
                // With 5, 6, 7 and 8 in flight, an answer to 7 leaves just 8: the answers to 5 and
                // 6 were lost or would have come before.
                flight.erase(flight.begin(), it + 1);
                return current;
            }
        }
        // Not in flight: a late answer to a request from before the last rewind.
        return false;
    }

    // The unit holds every block before `upTo`.
    void Confirm(uint32_t upTo)
    {
        acked = upTo;
        // Right after a rewind a late answer can confirm more than `next` has reached: next 10 and
        // upTo 15 move on to 15, so blocks the unit holds are not sent again. It also keeps next -
        // acked from wrapping in FillWindow.
        if (next < acked) {
            next = acked;
        }
    }
};

// One push under way: what its steps read, and the result they fill in.
struct Push {
    // The references point at PushArchive's arguments and live as long as that call. PushArchive
    // fills these members by position, so their order matters.
    Session &session;
    const Bytes &archive;
    const PushOptions &o;
    const std::function<void(const PushProgress &)> &onProgress;
    const int timeoutMs;
    const int window;
    const uint32_t count;
    PushResult res;
    PushProgress prog;
    int failures = 0;  // time-outs and refusals since the last progress

    uint64_t Size() const { return archive.size(); }

    // Ends the push with this outcome; false, for the steps to return.
    bool Fail(int code, std::string message)
    {
        res.exitCode = code;
        res.message = std::move(message);
        return false;
    }

    uint64_t ConfirmedBytes(uint32_t blocks) const
    {
        // The last block may be short, so full blocks can add up to more than the archive: three
        // blocks of an archive of two and a half count as its real size. The 64-bit product cannot
        // overflow.
        const uint64_t b = static_cast<uint64_t>(blocks) * kBlockSize;
        return b < Size() ? b : Size();
    }

    // Where a transfer that failed was left.
    std::string Where(const Window &w) const
    {
        return " at block " + std::to_string(w.acked) + " of " + std::to_string(count) + " (" +
               std::to_string(ConfirmedBytes(w.acked)) + " of " + std::to_string(Size()) +
               " bytes confirmed); the transfer is incomplete — run the push again";
    }

    // The workstation's device went away: what the unit holds, and what to
    // do. With every block confirmed the install was under way (or about to
    // be) and its answer is lost.
    bool LinkGone(uint32_t acked)
    {
        std::string held;
        if (acked < count) {
            held = "the unit confirmed " + std::to_string(acked) + " of " + std::to_string(count) + " blocks (" +
                   std::to_string(ConfirmedBytes(acked)) + " of " + std::to_string(Size()) +
                   " bytes); plug it in again and push again";
        } else {
            held = "all " + std::to_string(count) + " blocks (" + std::to_string(Size()) +
                   " bytes) were confirmed and the finish command was waiting; the install's answer was lost, the "
                   "unit may have installed the archive; plug it in again, ask its state and push again";
        }
        return Fail(kExitLink, LinkGoneText(session.Gone()) + "; " + held);
    }

    void Rewind(Window &w)
    {
        w.Rewind();
        // Counts rewinds, not blocks: sending a whole window again adds one.
        ++res.resends;
        prog.resends = res.resends;
    }
};

// Load start: the unit opens the archive file and announces its block size.
bool StartTransfer(Push &p)
{
    Bytes reply;
    std::string err;
    const int rc = p.session.Ask(kSetUpdate, kCmdLoadStart, LoadStartPayload(static_cast<uint32_t>(p.Size())),
                                 reply, p.timeoutMs, p.o.retries + 1, err);
    if (rc == kExitLink && !p.session.Gone().empty()) {
        return p.LinkGone(0);
    }
    if (rc != kExitOk) {
        return p.Fail(rc, "load start: " + err + "; nothing was sent");
    }
    if (reply.empty()) {
        return p.Fail(kExitGarbled, "load start: empty reply from the unit; nothing was sent");
    }
    if (reply[0] != kStatusOk) {
        const StatusInfo s = DescribeStatus(reply[0]);
        return p.Fail(s.exitCode, "load start refused (status " + Hex(reply[0]) + "): " + s.outcome +
                                      "; nothing was sent");
    }
    if (reply.size() < kLoadStartReplyLen || (reply[1] | (reply[2] << 8)) != static_cast<int>(kBlockSize)) {
        return p.Fail(kExitGarbled, "load start: unexpected reply (the unit must announce " +
                                        std::to_string(kBlockSize) + "-byte blocks); nothing was sent");
    }
    return true;
}

// Sends blocks until the window is full or the archive is all out.
bool FillWindow(Push &p, Window &w)
{
    while (w.next < p.count && w.next - w.acked < static_cast<uint32_t>(p.window)) {
        const uint64_t off = static_cast<uint64_t>(w.next) * kBlockSize;
        const uint64_t left = p.Size() - off;
        const auto len = static_cast<uint16_t>(left < kBlockSize ? left : kBlockSize);
        const int seq =
            p.session.SendRequest(kSetUpdate, kCmdLoadData, LoadDataPayload(w.next, p.archive.data() + off, len));
        if (seq < 0) {
            return p.session.Gone().empty()
                       ? p.Fail(kExitNoAnswer, "the link takes no more data (is the unit running?)" + p.Where(w))
                       : p.LinkGone(w.acked);
        }
        w.flight.push_back({static_cast<uint16_t>(seq), w.epoch});
        ++w.next;
    }
    return true;
}

// No answer within the time-out: the window goes again, until the retries
// are spent.
bool TimedOut(Push &p, Window &w)
{
    // With 3 retries the fourth failure in a row ends the push. Refusals add to the same count,
    // and any newly confirmed block sets it back to 0.
    if (++p.failures > p.o.retries) {
        // Covers all that came in since SendBlocks began, so the message can tell a noisy line
        // from a silent unit.
        const uint64_t garbage = p.session.TakeGarbage();
        if (garbage > 0) {
            return p.Fail(kExitGarbled, "garbled replies from the unit (" + std::to_string(garbage) +
                                            " bytes that form no valid frame)" + p.Where(w));
        }
        return p.Fail(kExitNoAnswer, "the unit stopped answering (" + std::to_string(p.failures) +
                                         " time-outs of " + std::to_string(p.timeoutMs) + " ms)" + p.Where(w));
    }
    p.Rewind(w);
    return true;
}

// One reply during the transfer: confirms blocks, and rewinds on a refusal
// of a block sent since the last rewind. False when the push ends.
bool OnBlockReply(Push &p, Window &w, const Session::Reply &r)
{
    if (r.cmdSet != kSetUpdate || r.cmdId != kCmdLoadData) {
        return true;  // a late answer to an earlier command
    }
    const bool current = w.Answered(r.seq);
    if (r.payload.size() != kLoadDataReplyLen) {
        return p.Fail(kExitGarbled, "unexpected reply to a block (" + std::to_string(r.payload.size()) +
                                        " bytes instead of " + std::to_string(kLoadDataReplyLen) + ")" +
                                        p.Where(w));
    }
    const uint8_t status = r.payload[0];
    uint32_t lastRaw = 0;
    GetINT32LittleEnd(&lastRaw, r.payload.data() + 1);
    const int64_t last = static_cast<int32_t>(lastRaw);
    if (last + 1 < static_cast<int64_t>(w.acked)) {
        // The unit holds fewer blocks than it confirmed: a load start came
        // from elsewhere (this unit's other link, another host) and began a
        // transfer of its own. Sending on would only disturb that one.
        return p.Fail(kExitTakenOver,
                      "the unit's transfer was restarted by another session (a load start over another link to "
                      "this unit, or from another host) after " + std::to_string(w.acked) + " of " +
                          std::to_string(p.count) + " blocks (" + std::to_string(p.ConfirmedBytes(w.acked)) + " of " +
                          std::to_string(p.Size()) +
                          " bytes) had been confirmed; this session stopped so as not to disturb it: the unit "
                          "installs what that session sends, and its outcome is the unit's");
    }
    if (last + 1 > static_cast<int64_t>(w.acked) && last < static_cast<int64_t>(p.count)) {
        w.Confirm(static_cast<uint32_t>(last + 1));
        p.failures = 0;
        p.prog.bytesConfirmed = p.ConfirmedBytes(w.acked);
        if (p.onProgress) {
            p.onProgress(p.prog);
        }
    }
    if (status == kStatusOk || !current) {
        return true;
    }
    const StatusInfo s = DescribeStatus(status);
    if (status != kStatusOutOfOrder && status != kStatusFail) {
        return p.Fail(s.exitCode == kExitOk ? kExitGarbled : s.exitCode,
                      "block refused (status " + Hex(status) + "): " + s.outcome + p.Where(w));
    }
    // F0: a block was lost on the way, resume from the unit's last index.
    // FF: the unit could not store the block; send it again.
    if (++p.failures > p.o.retries) {
        return p.Fail(s.exitCode, "block " + std::to_string(w.acked) + " refused " + std::to_string(p.failures) +
                                      " times (status " + Hex(status) + "): " + s.outcome + p.Where(w));
    }
    p.Rewind(w);
    return true;
}

// The blocks, a window of them in flight, until the unit holds them all.
bool SendBlocks(Push &p)
{
    Window w;
    p.session.TakeGarbage();
    p.prog = PushProgress{0, p.Size(), 0};
    while (w.acked < p.count) {
        if (!FillWindow(p, w)) {
            return false;
        }
        Session::Reply r;
        const int got = p.session.NextReply(r, p.timeoutMs);
        if (got == -2) {
            return p.Fail(kExitSignal + StopSignal(), "interrupted by " + SignalName(StopSignal()) + p.Where(w));
        }
        if (got < 0) {
            return p.session.Gone().empty() ? p.Fail(kExitLink, "the link failed" + p.Where(w)) : p.LinkGone(w.acked);
        }
        if (!(got == 0 ? TimedOut(p, w) : OnBlockReply(p, w, r))) {
            return false;
        }
    }
    return true;
}

// After an F2 to the finish of a complete transfer: whether the unit has a
// transfer open, which this one, all of it written and the file closed,
// cannot be: a load start from elsewhere began it. Asked with a block no
// transfer holds (index -2, no data), which an open transfer refuses with
// F0 and changes nothing, and which finds FF where none is open.
bool TransferRestartedElsewhere(Push &p)
{
    Bytes reply;
    std::string err;
    return p.session.Ask(kSetUpdate, kCmdLoadData, LoadDataPayload(kProbeBlock, nullptr, 0), reply, p.timeoutMs, 1,
                         err) == kExitOk &&
           !reply.empty() && reply[0] == kStatusOutOfOrder;
}

// Finish: the unit checks the digest and installs the archive.
bool FinishInstall(Push &p)
{
    uint8_t digest[kDigestLen];
    CalMD5(p.archive.data(), static_cast<uint32_t>(p.Size()), digest);
    Bytes reply;
    std::string err;
    // The answer comes once the install is over: show that the unit works.
    const long long sent = NowMs();
    p.prog.installing = true;
    p.prog.installTimeoutMs = p.o.finishTimeoutMs;
    const auto tick = [&p, sent] {
        p.prog.installMs = NowMs() - sent;
        if (p.onProgress) {
            p.onProgress(p.prog);
        }
    };
    tick();
    p.session.SetWaitTick(tick);
    const int rc = p.session.Ask(kSetUpdate, kCmdLoadFinish, FinishPayload(digest), reply, p.o.finishTimeoutMs, 2, err);
    p.session.SetWaitTick(nullptr);
    if (rc == kExitLink && !p.session.Gone().empty()) {
        return p.LinkGone(p.count);
    }
    if (rc != kExitOk) {
        return p.Fail(rc, "finish: " + err + "; all " + std::to_string(p.count) + " blocks were confirmed, " +
                              (rc > kExitSignal ? "the unit goes on with the install and its result is unknown here"
                                                : "the install result is unknown"));
    }
    if (reply.size() != 1) {
        return p.Fail(kExitGarbled, "finish: unexpected reply of " + std::to_string(reply.size()) + " bytes");
    }
    p.res.finishAnswered = true;
    p.res.finishStatus = reply[0];
    if (reply[0] == kStatusNoArchive && TransferRestartedElsewhere(p)) {
        return p.Fail(kExitTakenOver,
                      "finish: the unit's transfer was restarted by another session (a load start over another "
                      "link to this unit, or from another host) after all " + std::to_string(p.count) +
                          " blocks of this one had been confirmed; its finish found that transfer instead (F2): "
                          "the unit installs what that session sends, and its outcome is the unit's");
    }
    if (reply[0] != kStatusOk) {
        const StatusInfo s = DescribeStatus(reply[0]);
        return p.Fail(s.exitCode, "install failed (status " + Hex(reply[0]) + "): " + s.outcome);
    }
    p.res.message = "installed: digest matched, image written to NAND and verified, finishing script succeeded";
    return true;
}

// The service that answered the install may not be the one that serves
// next: a finishing script can restart it (a bundle's does), and the old
// instance ends as soon as its answer has gone. Until the new one has
// bound its channels a request finds no socket, or is flushed from the
// serial port as the port is opened; so the device state is asked, again
// and again, until some instance answers, within options.serviceWaitMs.
bool AwaitService(Push &p)
{
    const long long start = NowMs();
    const long long deadline = start + p.o.serviceWaitMs;
    const int probeMs = std::min(p.timeoutMs, kServiceProbeMs);
    int probes = 0;
    for (;;) {
        Bytes reply;
        std::string err;
        ++probes;
        const int rc = p.session.Ask(kSetUpdate, kCmdGetDeviceState, {}, reply, probeMs, 1, err);
        if (rc == kExitOk) {
            if (probes > 1) {
                char after[64];
                std::snprintf(after, sizeof after, "; the service answered again after %.1f s",
                              static_cast<double>(NowMs() - start) / 1000.0);
                p.res.message += after;
            }
            return true;
        }
        if (rc == kExitLink || rc > kExitSignal) {
            return p.Fail(rc, p.res.message + "; reboot not requested: " + err);
        }
        if (NowMs() >= deadline) {
            return p.Fail(kExitNoAnswer, p.res.message + "; reboot not requested: the service did not answer " +
                                             std::to_string(probes) + " device-state requests within " +
                                             std::to_string(p.o.serviceWaitMs) + " ms after the install");
        }
    }
}

// Reboot after the delay; sent once, as a resent reboot could reboot the
// unit twice.
bool RequestReboot(Push &p)
{
    Bytes reply;
    std::string err;
    const int rc =
        p.session.Ask(kSetUpdate, kCmdReboot, RebootPayload(p.o.rebootDelayMs), reply, p.timeoutMs, 1, err);
    if (rc != kExitOk) {
        return p.Fail(rc, p.res.message + "; reboot: " + err);
    }
    if (reply.size() != 1 || reply[0] != kStatusOk) {
        // An empty reply has no status byte to look up, so it borrows the wording of kStatusFail
        // but ends with kExitGarbled.
        const StatusInfo rs = DescribeStatus(reply.empty() ? kStatusFail : reply[0]);
        return p.Fail(reply.empty() ? kExitGarbled : rs.exitCode, p.res.message + "; reboot refused: " + rs.outcome);
    }
    p.res.message += "; reboot in " + std::to_string(p.o.rebootDelayMs) + " ms";
    return true;
}

}  // namespace

PushResult PushArchive(Session &session, const Bytes &archive, const PushOptions &o,
                       const std::function<void(const PushProgress &)> &onProgress)
{
    const auto count = static_cast<uint32_t>((archive.size() + kBlockSize - 1) / kBlockSize);
    Push p{session, archive, o, onProgress, PushTimeoutMs(o), o.window > 0 ? o.window : 1, count, {}, {}};
    p.res.blocks = count;
    if (StartTransfer(p) && SendBlocks(p) && FinishInstall(p) && o.reboot && AwaitService(p)) {
        RequestReboot(p);
    }
    p.res.linkGone = p.res.exitCode == kExitLink && !session.Gone().empty();
    return p.res;
}

}  // namespace vou
