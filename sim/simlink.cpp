#include "simlink.h"

#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <deque>

#include "libcommon.h"
#include "wire/cmdset.h"

namespace sim {

namespace {

// Seconds on a monotonic clock, so setting the system time cannot disturb the pacing; only
// differences between two readings mean anything.
double Now()
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// Once this much waits for the unit on a paced line, the host's master is no longer read, so the
// host's writes back up in its pty. A single read can still overshoot it.
constexpr size_t kPacedHostBuffer = 4096;  // a UART driver's transmit buffer

}  // namespace

// One direction of the cable: bytes cut into frames on the way in (bytes of
// no frame go on at once, a frame when it is whole, through the direction's
// filter), a queue of bytes on the way out, released at the line's pace when
// it is paced.
struct Relay::Direction {
    using Filter = std::function<bool(std::vector<uint8_t> &)>;

    explicit Direction(Filter onFrame)
        : cutter({[this](const uint8_t *p, size_t n) { Put(p, n); },
                  {},
                  [this, filter = std::move(onFrame)](std::vector<uint8_t> &frame) {
                      if (filter(frame)) {
                          Put(frame.data(), frame.size());
                      }
                  }})
    {
    }
    // The cutter's callbacks hold this object's address, so a copy would feed the original's
    // queue.
    Direction(const Direction &) = delete;
    Direction &operator=(const Direction &) = delete;

    int from = -1, to = -1;
    vou::FrameCutter cutter;
    std::deque<uint8_t> out;
    double next = 0;  // paced: when the line may send its next byte
    bool idle = true;  // nothing was waiting at the last flush
    std::unique_ptr<vou::FrameSplitter> record;  // null: no capture

    // Bytes on their way out, to the capture too.
    void Put(const uint8_t *p, size_t n)
    {
        out.insert(out.end(), p, p + n);
        if (record) {
            record->Feed(p, n, static_cast<long long>(Now() * 1000));
        }
    }

    // Writes what the line lets through now; returns the bytes written.
    size_t Flush(double bytesPerSecond)
    {
        if (out.empty()) {
            idle = true;
            return 0;
        }
        size_t allowed = out.size();
        if (bytesPerSecond > 0) {
            const double now = Now();
            // Without this, a second of silence at 11520 bytes/s would let the next 11520 bytes
            // out in one burst. The first flush after idling therefore gets no credit and sends
            // nothing.
            if (idle && next < now) {
                next = now;  // the line was idle: no credit from the idle time
            }
            idle = false;
            const double credit = (now - next) * bytesPerSecond;
            allowed = credit < 1 ? 0 : static_cast<size_t>(credit);
            allowed = allowed < out.size() ? allowed : out.size();
        }
        uint8_t buf[8192];
        size_t n = allowed < sizeof buf ? allowed : sizeof buf;
        for (size_t i = 0; i < n; ++i) {
            buf[i] = out[i];
        }
        const ssize_t w = n > 0 ? write(to, buf, n) : 0;
        // A full pty fails the non-blocking write. The bytes stay queued for the next pass, and a
        // partial write removes only what was taken.
        if (w <= 0) {
            return 0;
        }
        out.erase(out.begin(), out.begin() + w);
        if (bytesPerSecond > 0) {
            // Advances by the bytes written, not to the present, so fractions carry over: at 11520
            // bytes/s, 1 ms earns 11.52 bytes, 11 go out and 0.52 remains as credit.
            next += static_cast<double>(w) / bytesPerSecond;
        }
        return static_cast<size_t>(w);
    }
};

Relay::Relay(const LinkFaults &faults, const std::string &unitPath, const std::string &hostPath)
    : unitPath_(unitPath), hostPath_(hostPath), faults_(faults)
{
    unit_ = sbx::BindPty(unitPath);
    host_ = sbx::BindPty(hostPath);
}

Relay::~Relay()
{
    // The thread must be joined before the ptys close, as it polls and reads their masters.
    Stop();
    sbx::ClosePty(unit_);
    sbx::ClosePty(host_);
}

bool Relay::Record(const std::string &pcapPath, std::string &error)
{
    return capture_.Open(pcapPath, error);
}

void Relay::Start()
{
    blocks_ = 0;
    replies_ = 0;
    killed_ = false;
    Run();
}

void Relay::Run()
{
    stop_ = false;
    thread_ = std::thread([this] { Loop(); });
}

void Relay::Pull()
{
    Unplug();
    if (thread_.joinable()) {
        thread_.join();  // the loop closes both ends and ends
    }
    sbx::ClosePty(host_);
    sbx::ClosePty(unit_);
}

void Relay::Replug()
{
    Pull();
    // The old slaves are gone with their masters: nothing can be bound over
    // them, so their binds go first.
    sbx::Unbind(unitPath_);
    sbx::Unbind(hostPath_);
    unit_ = sbx::BindPty(unitPath_);
    host_ = sbx::BindPty(hostPath_);
    if (onReplug) {
        onReplug(unit_.slavePath);
    }
    unplug_ = false;
    Run();
}

void Relay::ArmKill(int blocks)
{
    std::lock_guard<std::mutex> lock(mu_);
    faults_.killAfterBlocks = counters_.blocksForwarded + blocks;
    killed_ = false;
}

void Relay::Stop()
{
    stop_ = true;
    if (thread_.joinable()) {
        thread_.join();
    }
}

LinkCounters Relay::Counters()
{
    std::lock_guard<std::mutex> lock(mu_);
    return counters_;
}

// A request on its way to the unit: load-data blocks meet the faults.
bool Relay::PassRequest(std::vector<uint8_t> &f)
{
    // Other requests pass untouched and uncounted. The size test also keeps the block index read
    // below inside the frame.
    if (f[PRO_OFF_CMD_SET] != kSetUpdate || f[PRO_OFF_CMD_ID] != kCmdLoadData ||
        f.size() < PRO_HEADER_LEN + kLoadDataHeadLen) {
        return true;
    }
    // Counts dropped blocks and repeats too, so with dropBlockEvery 3 the 3rd, 6th and 9th
    // requests seen are lost, whatever block they carry.
    ++blocks_;
    std::lock_guard<std::mutex> lock(mu_);
    // With killAfterBlocks 2, the third request triggers the call and then still goes on through
    // the faults below. onKill runs on the relay's thread with mu_ held, so calling Counters() or
    // Stop() from it would deadlock or fail.
    if (faults_.killAfterBlocks >= 0 && !killed_ && counters_.blocksForwarded >= faults_.killAfterBlocks) {
        killed_ = true;
        if (onKill) {
            onKill();
        }
    }
    if (faults_.dropBlockEvery > 0 && blocks_ % faults_.dropBlockEvery == 0) {
        ++counters_.blocksDropped;
        return false;
    }
    if (faults_.corruptBlockEvery > 0 && blocks_ % faults_.corruptBlockEvery == 0) {
        f[f.size() / 2] ^= 0x10;
        ++counters_.blocksCorrupted;
    }
    uint32_t index = 0;
    GetINT32LittleEnd(&index, f.data() + PRO_HEADER_LEN + kLoadDataIndexAt);
    constexpr size_t kFirstDataByte = PRO_HEADER_LEN + kLoadDataHeadLen;
    // Happens once in the relay's life, so a repeat of the same block passes unaltered. The size
    // test makes sure a data byte exists before the frame check.
    if (faults_.tamperBlock >= 0 && static_cast<int>(index) == faults_.tamperBlock && counters_.tampered == 0 &&
        f.size() > kFirstDataByte + PRO_CHECK_LEN) {
        f[kFirstDataByte] ^= 0x01;  // the frame check is made to match
        // Computed after the change, over everything but the last two bytes, which hold the check
        // itself.
        const uint16_t crc = CalCrc16(PRO_CRC16_START, f.data(), static_cast<uint32_t>(f.size() - 2));
        PutINT16LittleEnd(f.data() + f.size() - 2, crc);
        ++counters_.tampered;
    }
    ++counters_.blocksForwarded;
    return true;
}

// A reply on its way to the host: counted, kept, maybe lost.
bool Relay::PassReply(std::vector<uint8_t> &f)
{
    ++replies_;
    std::lock_guard<std::mutex> lock(mu_);
    // Successful block replies are only counted, so a long transfer does not fill the list.
    // Counting comes before the drop, so lost replies are included.
    if (f[PRO_OFF_CMD_ID] == kCmdLoadData && f[PRO_HEADER_LEN] == kStatusOk) {
        ++counters_.blocksAnsweredOk;
    } else {
        counters_.replies.emplace_back(f[PRO_OFF_CMD_ID],
                                       std::vector<uint8_t>(f.begin() + PRO_HEADER_LEN, f.end() - PRO_CHECK_LEN));
    }
    if (faults_.dropReplyEvery > 0 && replies_ % faults_.dropReplyEvery == 0) {
        ++counters_.repliesDropped;
        return false;
    }
    return true;
}

void Relay::Loop()
{
    Direction up([this](std::vector<uint8_t> &f) { return PassRequest(f); });  // host to unit
    Direction down([this](std::vector<uint8_t> &f) { return PassReply(f); });  // unit to host
    up.from = host_.master;
    up.to = unit_.master;
    down.from = unit_.master;
    down.to = host_.master;
    if (capture_.IsOpen()) {
        auto recorder = [this](vou::CapDir dir) {
            return std::make_unique<vou::FrameSplitter>([this, dir](vou::CapKind k, const uint8_t *p, size_t n) {
                capture_.Write(dir, vou::CapLink::kSerial, k, p, n);
            });
        };
        up.record = recorder(vou::CapDir::kSent);
        down.record = recorder(vou::CapDir::kReceived);
    }

    const double bps = faults_.bytesPerSecond;
    while (!stop_) {
        if (unplug_) {
            // Both masters closed: each slave is hung up, as each end of a
            // USB link is when the cable comes out.
            sbx::ClosePty(host_);
            sbx::ClosePty(unit_);
            break;
        }
        const size_t upRoom = bps > 0 ? kPacedHostBuffer : (1u << 18);
        // Paced, the line's clock decides when to write (1 ms steps), not the pty's room.
        const bool wantOutUp = bps <= 0 && !up.out.empty(), wantOutDown = bps <= 0 && !down.out.empty();
        struct pollfd fds[2] = {
            {host_.master, static_cast<short>((up.out.size() < upRoom ? POLLIN : 0) | (wantOutDown ? POLLOUT : 0)),
             0},
            {unit_.master, static_cast<short>(POLLIN | (wantOutUp ? POLLOUT : 0)), 0},
        };
        const bool waiting = !up.out.empty() || !down.out.empty();
        poll(fds, 2, waiting ? 1 : 20);
        uint8_t buf[8192];
        if ((fds[0].revents & POLLIN) != 0) {
            const ssize_t n = read(host_.master, buf, sizeof buf);
            if (n > 0) {
                up.cutter.Feed(buf, static_cast<size_t>(n));
            }
        }
        if ((fds[1].revents & POLLIN) != 0) {
            const ssize_t n = read(unit_.master, buf, sizeof buf);
            if (n > 0) {
                down.cutter.Feed(buf, static_cast<size_t>(n));
            }
        }
        const size_t u = up.Flush(bps), d = down.Flush(bps);
        if (u + d > 0) {
            std::lock_guard<std::mutex> lock(mu_);
            counters_.toUnit += u;
            counters_.toHost += d;
        }
        for (Direction *dir : {&up, &down}) {
            if (dir->record) {
                dir->record->Expire(static_cast<long long>(Now() * 1000));
            }
        }
    }
    for (Direction *dir : {&up, &down}) {
        if (dir->record) {
            dir->record->Flush();
        }
    }
}

Unit::Unit()
{
    // Clears what an earlier unit left, stub logs included, and must come before the directories
    // are made again.
    std::system("rm -rf /mnt/userdata /tmp/uImage_DM810X_TI_EVM /tmp/upgradefinish /var/update.pid "
                "/tmp/stubs/* /tmp/ioctl.log /tmp/vou-devices/*");
    mkdir("/mnt/userdata", 0755);
    mkdir("/mnt/userdata/tmp", 0755);
    sbx::BindStub("/usr/sbin/reboot");
    sbx::PutFile("/dev/watchdog", "");
    sbx::PutFile("/dev/mtd2", std::string(kMtdSize, '\xff'));
}

Unit::~Unit()
{
    Kill();
}

std::vector<std::string> Unit::Env()
{
    auto env = sbx::InterposerEnv();
    // Expands to 4194304:131072:2048; the first number must match the size of the file the
    // constructor writes to /dev/mtd2.
    env.emplace_back("VOU_MTD_GEOMETRY=" + std::to_string(kMtdSize) + ":131072:2048");
    env.emplace_back("VOU_WDT_TIMEOUT=5");
    return env;
}

void Unit::Start(const std::vector<std::string> &extraEnv)
{
    auto env = Env();
    env.insert(env.end(), extraEnv.begin(), extraEnv.end());
    // Kill a running service first: only Kill saves its output to pastOutput_, and replacing the
    // process here would lose it.
    service_ = std::make_unique<sbx::Process>(std::vector<std::string>{sbx::Program("update")}, env);
}

void Unit::Kill()
{
    // SIGKILL leaves the service no chance to tidy up, and its files stay for the next Start. Wait
    // comes before out() because it collects the remaining output.
    if (service_) {
        service_->Signal(SIGKILL);
        service_->Wait();
        pastOutput_ += service_->out();
        service_.reset();
    }
}

std::string Unit::Output()
{
    if (service_) {
        service_->WaitForOutput("\x01", 0);  // collect what is there
        return pastOutput_ + service_->out();
    }
    return pastOutput_;
}

sbx::Result RunTool(const std::vector<std::string> &args, int timeoutMs)
{
    std::vector<std::string> argv{sbx::Program("vou-update"), "-d", kHostTty};
    argv.insert(argv.end(), args.begin(), args.end());
    return sbx::Run(argv, {}, timeoutMs);
}

bool WaitForUnit(int attempts, const std::vector<std::string> &link)
{
    std::vector<std::string> argv{sbx::Program("vou-update")};
    argv.insert(argv.end(), link.begin(), link.end());
    argv.insert(argv.end(), {"-t", "200", "-r", "0", "state"});
    for (int i = 0; i < attempts; ++i) {
        // Each attempt is a new process with its own 5 s limit, so the default 50 attempts can
        // take up to about 250 s.
        if (sbx::Run(argv, {}, 5000).status == 0) {
            return true;
        }
    }
    return false;
}

std::string Filler(size_t size, uint32_t seed)
{
    std::string s(size, '\0');
    // A xorshift generator never leaves zero, so the low bit is forced on; seeds 2 and 3 therefore
    // give the same bytes.
    uint32_t x = seed | 1u;
    for (size_t i = 0; i < size; ++i) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        s[i] = static_cast<char>(x >> 24);
    }
    return s;
}

}  // namespace sim
