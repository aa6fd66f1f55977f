// vou-update: updates and services a video output unit from a workstation,
// over the unit's USB serial gadget (or any tty) or its USB network link.
//
//   vou-update (-d DEVICE | -u ADDR[:PORT]) [options] COMMAND [ARGS]
//
// Commands
//   push ARCHIVE       load start, the archive in 980-byte blocks, finish with
//                      its MD5 (the unit checks, unpacks and installs it)
//   version            the unit's version record        (00/01)
//   info               product information               (00/FF)
//   state              device state                      (00/0C)
//   loader             enter the loader                  (00/07)
//   param-get ITEM...  read parameters 20 and/or 26      (08/02)
//   param-set 26=VALUE write parameter 26 (0..255)       (08/01)
//   fwctl VALUE        firmware-upgrade control (4 = stop push) (00/41)
//   reboot [DELAY_MS]  reboot the unit after the delay   (00/0B)
//
// Exit codes (each status byte of the unit has its own):
//    0  success (status 00)
//    1  usage error
//    2  bad input: archive missing, unreadable, empty or over 4 GiB - 1; device not a tty
//    3  link failure: the device or socket cannot be opened, a write fails
//    4  the unit does not answer (time-out after the retries)
//    5  garbled reply: bytes came back that form no valid or expected answer
//   10  status FF  failure (request not served; archive file not opened/written on the unit)
//   11  status F0  blocks out of order, resuming did not help
//   12  status F2  digest mismatch or incomplete archive; archive removed on the unit
//   13  status F1  unpacking failed
//   14  status FD  NAND write failed
//   15  status CF  NAND verification failed
//   16  status E0  finishing script failed
//   17  a status byte this tool does not know
#include <getopt.h>
#include <cerrno>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "updater.h"

namespace {

using vou::Bytes;

constexpr int kDefaultWindow = 16;  // see scripts/bench-transfer.sh

const char kUsage[] =
    "usage: vou-update (-d DEVICE | -u ADDR[:PORT]) [options] COMMAND [ARGS]\n"
    "\n"
    "Link (one of):\n"
    "  -d, --device PATH     serial device of the unit (a tty; set to raw 115200 8N1)\n"
    "  -u, --udp ADDR[:PORT] the unit's USB network address (port 9310 by default)\n"
    "\n"
    "Options:\n"
    "  -w, --window N        blocks in flight during a push (default 16; 1 = stop-and-wait)\n"
    "  -t, --timeout MS      time-out of an answer (default: 1000; push: 1000 + 100 per block of the window)\n"
    "  -r, --retries N       resends without progress before giving up (default 5; control commands 2)\n"
    "  -f, --finish-timeout MS  time-out of the install (default 120000)\n"
    "  -R, --reboot DELAY_MS push: reboot the unit after a successful install\n"
    "  -q, --quiet           no progress display\n"
    "  -h, --help            this text\n"
    "\n"
    "Commands:\n"
    "  push ARCHIVE          send and install an update archive (gzip tar with\n"
    "                        uImage_DM810X_TI_EVM and upgradefinish)\n"
    "  version | info | state | loader\n"
    "  param-get ITEM...     items 20, 26\n"
    "  param-set 26=VALUE    value 0..255\n"
    "  fwctl VALUE           firmware-upgrade control (4: stop push)\n"
    "  reboot [DELAY_MS]     default 0\n"
    "\n"
    "Exit codes:\n"
    "   0 success                      1 usage error\n"
    "   2 bad input (archive, device)  3 link failure\n"
    "   4 the unit does not answer     5 garbled reply\n"
    "  10 FF failure                  11 F0 blocks out of order\n"
    "  12 F2 digest mismatch / incomplete archive (removed on the unit: send it again)\n"
    "  13 F1 unpacking failed         14 FD NAND write failed\n"
    "  15 CF NAND verification failed 16 E0 finishing script failed\n"
    "  17 unknown status byte\n";

bool ParseU32(const char *s, uint32_t &v)
{
    if (s == nullptr || *s == '\0') {
        return false;
    }
    char *end = nullptr;
    errno = 0;
    const unsigned long long x = std::strtoull(s, &end, 0);
    if (errno != 0 || *end != '\0' || x > 0xFFFFFFFFull || s[0] == '-') {
        return false;
    }
    v = static_cast<uint32_t>(x);
    return true;
}

int Usage(const char *why)
{
    if (why != nullptr) {
        std::fprintf(stderr, "vou-update: %s\n", why);
    }
    std::fputs(kUsage, stderr);
    return vou::kExitUsage;
}

std::string Human(double bytes)
{
    char s[32];
    if (bytes >= 1024.0 * 1024.0) {
        std::snprintf(s, sizeof s, "%.1f MiB", bytes / (1024.0 * 1024.0));
    } else if (bytes >= 1024.0) {
        std::snprintf(s, sizeof s, "%.1f KiB", bytes / 1024.0);
    } else {
        std::snprintf(s, sizeof s, "%.0f B", bytes);
    }
    return s;
}

// Progress on standard error: a bar redrawn in place on a terminal, a plain
// line every 10 % otherwise.
class Progress {
public:
    explicit Progress(bool quiet) : quiet_(quiet), tty_(isatty(2) != 0), start_(Clock::now()) {}
    void Update(const vou::PushProgress &p)
    {
        if (quiet_ || p.total == 0) {
            return;
        }
        const double secs = std::chrono::duration<double>(Clock::now() - start_).count();
        const double rate = secs > 0 ? static_cast<double>(p.bytesConfirmed) / secs : 0;
        const int pct = static_cast<int>(100 * p.bytesConfirmed / p.total);
        if (tty_) {
            const auto now = Clock::now();
            if (p.bytesConfirmed < p.total && now - lastDraw_ < std::chrono::milliseconds(100)) {
                return;
            }
            lastDraw_ = now;
            const int width = 30, filled = pct * width / 100;
            const double eta = rate > 0 ? static_cast<double>(p.total - p.bytesConfirmed) / rate : 0;
            std::fprintf(stderr, "\r[%.*s%*s] %3d%% %s / %s  %s/s  ETA %.0fs ", filled,
                         "##############################", width - filled, "", pct,
                         Human(static_cast<double>(p.bytesConfirmed)).c_str(),
                         Human(static_cast<double>(p.total)).c_str(), Human(rate).c_str(), eta);
            if (p.bytesConfirmed == p.total) {
                std::fputc('\n', stderr);
            }
        } else if (pct / 10 > lastTenth_) {
            lastTenth_ = pct / 10;
            std::fprintf(stderr, "sent %d%% (%llu of %llu bytes, %s/s)\n", pct,
                         static_cast<unsigned long long>(p.bytesConfirmed),
                         static_cast<unsigned long long>(p.total), Human(rate).c_str());
        }
    }
    double Seconds() const { return std::chrono::duration<double>(Clock::now() - start_).count(); }

private:
    using Clock = std::chrono::steady_clock;
    bool quiet_, tty_;
    Clock::time_point start_, lastDraw_{};
    int lastTenth_ = 0;
};

int Report(const std::string &what, const Bytes &reply)
{
    if (reply.empty()) {
        std::fprintf(stderr, "vou-update: %s: empty reply from the unit\n", what.c_str());
        return vou::kExitGarbled;
    }
    const vou::StatusInfo s = vou::DescribeStatus(reply[0]);
    if (reply[0] != kStatusOk) {
        std::fprintf(stderr, "vou-update: %s: status %02X: %s\n", what.c_str(), reply[0], s.outcome);
    }
    return s.exitCode;
}

int Control(vou::Session &session, const std::string &cmd, char **args, int nargs, int timeoutMs, int attempts)
{
    Bytes payload, reply;
    uint8_t set = kSetUpdate, id = 0;
    if (cmd == "version" || cmd == "info" || cmd == "state" || cmd == "loader") {
        if (nargs != 0) {
            return Usage((cmd + " takes no arguments").c_str());
        }
        id = cmd == "version" ? kCmdGetVersion : cmd == "info" ? kCmdGetProductInfo : cmd == "state" ? kCmdGetDeviceState : kCmdEnterLoader;
    } else if (cmd == "param-get") {
        set = kSetParam;
        id = kCmdParamGet;
        for (int i = 0; i < nargs; ++i) {
            uint32_t item = 0;
            if (!ParseU32(args[i], item) || (item != kItemReadOnly && item != kItemReadWrite)) {
                return Usage("param-get: items are 20 and 26");
            }
            payload.push_back(static_cast<uint8_t>(item));
        }
        if (payload.empty()) {
            return Usage("param-get: give at least one item (20, 26)");
        }
    } else if (cmd == "param-set") {
        set = kSetParam;
        id = kCmdParamSet;
        for (int i = 0; i < nargs; ++i) {
            const char *eq = std::strchr(args[i], '=');
            uint32_t value = 0;
            if (eq == nullptr || std::string(args[i], static_cast<size_t>(eq - args[i])) != "26" || !ParseU32(eq + 1, value) || value > 255) {
                return Usage("param-set: give 26=VALUE with VALUE 0..255 (item 20 is read-only)");
            }
            payload.insert(payload.end(), {kItemReadWrite, 1, static_cast<uint8_t>(value)});
        }
        if (payload.empty()) {
            return Usage("param-set: give 26=VALUE");
        }
    } else if (cmd == "fwctl") {
        uint32_t v = 0;
        if (nargs != 1 || !ParseU32(args[0], v) || v > 255) {
            return Usage("fwctl: give one control value 0..255");
        }
        id = kCmdFwUpgradeCtrl;
        payload.push_back(static_cast<uint8_t>(v));
    } else if (cmd == "reboot") {
        uint32_t delay = 0;
        if (nargs > 1 || (nargs == 1 && !ParseU32(args[0], delay))) {
            return Usage("reboot: give a delay in milliseconds");
        }
        id = kCmdReboot;
        payload = vou::RebootPayload(delay);
        attempts = 1;  // a resent reboot could reboot the unit twice
    } else {
        return Usage(("unknown command " + cmd).c_str());
    }
    std::string err;
    const int rc = session.Ask(set, id, payload, reply, timeoutMs, attempts, err);
    if (rc != vou::kExitOk) {
        std::fprintf(stderr, "vou-update: %s: %s\n", cmd.c_str(), err.c_str());
        return rc;
    }
    const int status = Report(cmd, reply);
    if (reply.empty()) {
        return status;
    }
    if (cmd == "version") {
        if (reply.size() < 31) {
            std::fprintf(stderr, "vou-update: version: short reply (%zu bytes)\n", reply.size());
            return reply[0] == 0 ? vou::kExitGarbled : status;
        }
        const uint8_t *rec = reply.data() + 1;
        std::printf("hardware %.16s, hardware id %02X%02X%02X%02X, application version %u.%u.%u.%u\n",
                    reinterpret_cast<const char *>(rec + 1), rec[20], rec[19], rec[18], rec[17], rec[24],
                    rec[23], rec[22], rec[21]);
    } else if (cmd == "info") {
        if (reply.size() < 41) {
            std::fprintf(stderr, "vou-update: info: short reply (%zu bytes)\n", reply.size());
            return reply[0] == 0 ? vou::kExitGarbled : status;
        }
        std::printf("product %.16s, hardware %.16s, hardware id %02X%02X%02X%02X, application version "
                    "%u.%u.%u.%u\n",
                    reinterpret_cast<const char *>(&reply[1]), reinterpret_cast<const char *>(&reply[17]),
                    reply[36], reply[35], reply[34], reply[33], reply[40], reply[39], reply[38], reply[37]);
    } else if (cmd == "state") {
        uint32_t st = 0;
        if (reply.size() >= 6) {
            GetINT32LittleEnd(&st, reply.data() + 2);
        }
        std::printf("device state: status %02X, state %u\n", reply[0], st);
    } else if (cmd == "param-get") {
        for (size_t i = 1; i + 2 < reply.size(); i += 3) {
            std::printf("parameter %u = %u\n", reply[i], reply[i + 2]);
        }
    }
    if (status == vou::kExitOk) {
        std::printf("%s: the unit answered 00 (success)\n", cmd.c_str());
    }
    return status;
}

}  // namespace

int main(int argc, char **argv)
{
    setvbuf(stdout, nullptr, _IOLBF, 0);
    static const struct option kOptions[] = {
        {"device", required_argument, nullptr, 'd'}, {"udp", required_argument, nullptr, 'u'},
        {"window", required_argument, nullptr, 'w'}, {"timeout", required_argument, nullptr, 't'},
        {"retries", required_argument, nullptr, 'r'}, {"finish-timeout", required_argument, nullptr, 'f'},
        {"reboot", required_argument, nullptr, 'R'}, {"quiet", no_argument, nullptr, 'q'},
        {"help", no_argument, nullptr, 'h'},          {nullptr, 0, nullptr, 0},
    };
    std::string device, udp;
    vou::PushOptions po;
    po.window = kDefaultWindow;
    bool quiet = false, retriesGiven = false;
    int opt;
    uint32_t v = 0;
    while ((opt = getopt_long(argc, argv, "+d:u:w:t:r:f:R:qh", kOptions, nullptr)) != -1) {
        switch (opt) {
        case 'd': device = optarg; break;
        case 'u': udp = optarg; break;
        case 'w':
            if (!ParseU32(optarg, v) || v < 1 || v > 64) {
                return Usage("--window: 1..64");
            }
            po.window = static_cast<int>(v);
            break;
        case 't':
            if (!ParseU32(optarg, v) || v < 10 || v > 600000) {
                return Usage("--timeout: 10..600000 ms");
            }
            po.replyTimeoutMs = static_cast<int>(v);
            break;
        case 'r':
            if (!ParseU32(optarg, v) || v > 100) {
                return Usage("--retries: 0..100");
            }
            po.retries = static_cast<int>(v);
            retriesGiven = true;
            break;
        case 'f':
            if (!ParseU32(optarg, v) || v < 10 || v > 3600000) {
                return Usage("--finish-timeout: 10..3600000 ms");
            }
            po.finishTimeoutMs = static_cast<int>(v);
            break;
        case 'R':
            if (!ParseU32(optarg, v)) {
                return Usage("--reboot: a delay in milliseconds");
            }
            po.reboot = true;
            po.rebootDelayMs = v;
            break;
        case 'q': quiet = true; break;
        case 'h': std::fputs(kUsage, stdout); return vou::kExitOk;
        default: return Usage(nullptr);
        }
    }
    if (optind >= argc) {
        return Usage("no command given");
    }
    if (device.empty() == udp.empty()) {
        return Usage("give exactly one link: --device PATH or --udp ADDR[:PORT]");
    }
    const std::string cmd = argv[optind];
    char **args = argv + optind + 1;
    const int nargs = argc - optind - 1;

    Bytes archive;
    if (cmd == "push") {
        if (nargs != 1) {
            return Usage("push: give one archive");
        }
        std::string err;
        if (const int rc = vou::ReadArchive(args[0], archive, err); rc != vou::kExitOk) {
            std::fprintf(stderr, "vou-update: %s\n", err.c_str());
            return rc;
        }
    }

    std::string err;
    std::unique_ptr<vou::Link> link = device.empty() ? vou::OpenUdpLink(udp, err) : vou::OpenSerialLink(device, err);
    if (!link) {
        std::fprintf(stderr, "vou-update: %s\n", err.c_str());
        const bool notTty = err.find("not a tty") != std::string::npos;
        return notTty ? vou::kExitBadInput : vou::kExitLink;
    }
    vou::Session session(*link);

    if (cmd != "push") {
        // Control commands answer at once: a shorter wait, three attempts unless told otherwise.
        return Control(session, cmd, args, nargs, po.replyTimeoutMs > 0 ? po.replyTimeoutMs : 1000,
                       retriesGiven ? po.retries + 1 : 3);
    }

    std::printf("pushing %s: %zu bytes in %zu blocks, window %d\n", args[0], archive.size(),
                (archive.size() + kBlockSize - 1) / kBlockSize, po.window);
    Progress progress(quiet);
    double transferSecs = -1;
    const vou::PushResult r = vou::PushArchive(session, archive, po, [&](const vou::PushProgress &p) {
        progress.Update(p);
        if (p.bytesConfirmed == p.total && transferSecs < 0) {
            transferSecs = progress.Seconds();
        }
    });
    const double secs = progress.Seconds();
    if (transferSecs >= 0) {
        std::printf("transfer: %zu bytes in %.3f s (%.1f KiB/s), %d resend round%s\n", archive.size(),
                    transferSecs, transferSecs > 0 ? static_cast<double>(archive.size()) / 1024.0 / transferSecs : 0.0,
                    r.resends, r.resends == 1 ? "" : "s");
    }
    if (r.exitCode != vou::kExitOk) {
        std::fprintf(stderr, "\nvou-update: %s\n", r.message.c_str());
        return r.exitCode;
    }
    std::printf("the unit answered 00: %s\n", r.message.c_str());
    std::printf("done in %.2f s\n", secs);
    return vou::kExitOk;
}
