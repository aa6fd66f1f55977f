// vou-update: updates and services a video output unit from a workstation,
// over the unit's USB serial gadget (or any tty) or its USB network link.
//
//   vou-update (-d DEVICE | -u ADDR[%IFACE][:PORT]) [options] COMMAND [ARGS]
//
// Options may come anywhere, before or after the command, as GNU tools take
// them ("--" ends them); the archive commands, which have options of their
// own, take the tool's options before the command alone.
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
//   fwctl VALUE        firmware-upgrade control (4: answered 00, nothing done) (00/41)
//   reboot [DELAY_MS]  reboot the unit after the delay   (00/0B)
//   list [LINK...]     which links lead to a unit        (00/01, 00/0C)
//   tap DEV_A DEV_B    join two serial devices and record both directions
//                      (with --pcap; no -d or -u)
//
// With several links (-d and -u repeated) the command runs on every unit at
// once (units.cpp).
//
// Exit codes: one per outcome, each status byte of the unit its own; --help
// lists them (the status rows come from the table in updater.cpp).
#include <getopt.h>
#include <signal.h>
#include <sys/stat.h>
#include <cerrno>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "json_lines.h"
#include "precheck.h"
#include "signing.h"
#include "scan.h"
#include "tap.h"
#include "units.h"
#include "updater.h"

namespace {

using vou::Bytes;

// Usage, up to the exit codes; the defaults are PushOptions'.
const char kUsage[] =
    "usage: vou-update (-d DEVICE | -u ADDR[%%IFACE][:PORT]) [options] COMMAND [ARGS]\n"
    "\n"
    "Link (one of; or several, -d and -u repeated, for a command on several units):\n"
    "  -d, --device PATH     serial device of the unit (a tty; set to raw 115200 8N1)\n"
    "  -u, --udp ADDR[%%IFACE][:PORT]  the unit's USB network address (port %u by\n"
    "                        default); IFACE: the workstation's interface to it, which\n"
    "                        must be given when several interfaces lead to ADDR\n"
    "\n"
    "Options:\n"
    "  -w, --window N        blocks in flight during a push (default %d; 1 = stop-and-wait)\n"
    "  -t, --timeout MS      time-out of an answer (default: 1000; push: 1000 + 100 per block of the window)\n"
    "  -r, --retries N       resends without progress before giving up (default %d; control commands 2)\n"
    "  -f, --finish-timeout MS  time-out of the install (default %d)\n"
    "  -R, --reboot DELAY_MS push: reboot the unit after a successful install (sent\n"
    "                        once the service answers again: up to %d s, as the\n"
    "                        install may have restarted it)\n"
    "  -q, --quiet           no progress display (list: the units' link options alone)\n"
    "  -j, --json            for scripts: one JSON object a line on standard output\n"
    "                        (progress, then the result: outcome, status byte, exit\n"
    "                        code, bytes, seconds, resends); the text goes to stderr\n"
    "      --force           push: send an archive the checks before sending refuse;\n"
    "                        pack: pack an image or a script its checks refuse\n"
    "  -p, --pcap FILE       record every frame sent and received, broken ones too,\n"
    "                        in a pcap file (Wireshark: wire/wireshark/vou.lua)\n"
    "  -h, --help            this text\n"
    "  -V, --version         the tool's version\n"
    "\n"
    "Options may follow the command too; -- ends them. A serial device is the\n"
    "session's alone while it runs (flock and TIOCEXCL): a second session on it\n"
    "is refused as busy, a link given twice is a usage error.\n"
    "\n"
    "Commands:\n"
    "  push ARCHIVE          send and install an update archive (gzip tar with\n"
    "                        uImage_DM810X_TI_EVM and upgradefinish); checked first,\n"
    "                        before the link is opened: a gzip tar of those members\n"
    "                        (and sha256sums, sha256sums.sig) alone, the image a\n"
    "                        U-Boot image (magic, header CRC-32, data CRC-32), the\n"
    "                        script a script; a refusal says what is wrong (exit 2,\n"
    "                        nothing sent) unless --force\n"
    "  version | info | state | loader\n"
    "  param-get ITEM...     items 20, 26\n"
    "  param-set 26=VALUE    value 0..255\n"
    "  fwctl VALUE           firmware-upgrade control (4: answered 00, nothing done)\n"
    "  reboot [DELAY_MS]     default 0\n"
    "  list [LINK...]        which serial devices (default: every /dev/ttyACM* and\n"
    "                        /dev/ttyUSB*, and the unit's address behind every\n"
    "                        cdc_ether/rndis_host interface) or ADDR%%IFACE links\n"
    "                        lead to a unit, with its version and state and how to\n"
    "                        address it\n"

    "  tap DEV_A DEV_B       with --pcap and no link option: join two serial devices\n"
    "                        (raw 115200 8N1), forward bytes both ways unchanged and\n"
    "                        record both directions until SIGINT or SIGTERM\n"    "\n"
    "Several links: push and the control commands run on every unit at once, one\n"
    "line a unit, then a table (unit, outcome, status, seconds, resends); the exit\n"
    "code is 0 when every unit succeeded, else the highest of the units' codes.\n"
    "A push to two links of one unit (its serial device and its network address)\n"
    "is refused before anything is sent (exit 1).\n"
    "\n"
    "Exit codes:\n";

// The exit codes that no status byte gives; the status table has the others.
const std::pair<int, const char *> kToolExits[] = {
    {vou::kExitUsage, "usage error"},
    {vou::kExitBadInput, "bad input (archive, device)"},
    {vou::kExitLink, "link failure"},
    {vou::kExitNoAnswer, "the unit does not answer"},
    {vou::kExitGarbled, "garbled reply"},
    {vou::kExitTakenOver, "transfer taken over by another session on the unit"},
    {vou::kExitUnknownStatus, "unknown status byte"},
    {vou::kExitSignal + SIGINT, "interrupted (SIGINT)"},
    {vou::kExitSignal + SIGTERM, "interrupted (SIGTERM)"},
};

// Where a usage error points.
const char kSeeHelp[] = "Try 'vou-update --help' for the commands, options and exit codes.\n";

// How long list waits for each answer of a link, unless -t says.
constexpr int kListTimeoutMs = 500;

// --json's lines; off unless asked for.
vou::JsonLines g_json;
FILE *g_jsonOut = nullptr;

// The exit code's entry in --help.
std::string ExitText(int rc)
{
    for (const auto &[code, text] : kToolExits) {
        if (code == rc) {
            return text;
        }
    }
    for (const vou::StatusInfo &s : vou::StatusTable()) {
        if (s.exitCode == rc) {
            return s.summary;
        }
    }
    return rc == vou::kExitOk ? "success" : "exit " + std::to_string(rc);
}

void PrintUsage(FILE *to)
{
    const vou::PushOptions defaults;
    std::fprintf(to, kUsage, static_cast<unsigned>(kUsbNetPort), defaults.window, defaults.retries,
                 defaults.finishTimeoutMs, defaults.serviceWaitMs / 1000);
    std::vector<std::pair<int, std::string>> exits;
    for (const auto &[code, text] : kToolExits) {
        exits.emplace_back(code, text);
    }
    for (const vou::StatusInfo &s : vou::StatusTable()) {
        char line[128];
        std::snprintf(line, sizeof line, "%02X %s", s.code, s.summary);
        exits.emplace_back(s.exitCode, line);
    }
    std::sort(exits.begin(), exits.end());
    for (const auto &[code, text] : exits) {
        std::fprintf(to, "  %2d %s\n", code, text.c_str());
    }
    std::fprintf(to, "\n%s", vou::kOfflineUsage);
}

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

// A usage error: its one line (getopt has printed its own), and where the
// help is.
int Usage(const char *why)
{
    if (why != nullptr) {
        std::fprintf(stderr, "vou-update: %s\n", why);
    }
    std::fputs(kSeeHelp, stderr);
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
// line every 10 % otherwise; then, while the unit installs, the time it has
// taken so far against the finish time-out (redrawn, or a line every 10 s).
class Progress {
public:
    explicit Progress(bool quiet) : quiet_(quiet), tty_(isatty(2) != 0), start_(Clock::now()) {}
    void Update(const vou::PushProgress &p)
    {
        if (quiet_ || p.total == 0) {
            return;
        }
        if (p.installing) {
            Installing(p);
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
            lineOpen_ = true;
            if (p.bytesConfirmed == p.total) {
                Close();
            }
        } else if (pct / 10 > lastTenth_) {
            lastTenth_ = pct / 10;
            std::fprintf(stderr, "sent %d%% (%llu of %llu bytes, %s/s)\n", pct,
                         static_cast<unsigned long long>(p.bytesConfirmed),
                         static_cast<unsigned long long>(p.total), Human(rate).c_str());
        }
    }
    // Ends a line left open by the bar.
    void Close()
    {
        if (lineOpen_) {
            std::fputc('\n', stderr);
            lineOpen_ = false;
        }
    }
    double Seconds() const { return std::chrono::duration<double>(Clock::now() - start_).count(); }

private:
    using Clock = std::chrono::steady_clock;
    void Installing(const vou::PushProgress &p)
    {
        const long long secs = p.installMs / 1000, limit = p.installTimeoutMs / 1000;
        if (tty_) {
            std::fprintf(stderr, "\rinstalling on the unit (digest, unpacking, NAND, finishing script): %llds of "
                                 "at most %llds ", secs, limit);
            lineOpen_ = true;
        } else if (secs / 10 > lastInstallTenSecs_ || lastInstallTenSecs_ < 0) {
            lastInstallTenSecs_ = secs / 10;
            std::fprintf(stderr, "installing on the unit (digest, unpacking, NAND, finishing script): %llds of at "
                                 "most %llds\n", secs, limit);
        }
    }
    bool quiet_, tty_;
    Clock::time_point start_, lastDraw_{};
    int lastTenth_ = 0;
    long long lastInstallTenSecs_ = -1;
    bool lineOpen_ = false;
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

// ---- Control commands ------------------------------------------------
// A builder turns the arguments into the payload; it returns the usage
// message of a refusal, or an empty string. A printer shows what the reply
// holds and returns the exit code (the status's, or kExitGarbled for a
// successful reply too short to hold it).

std::string NoArguments(const char *name, char **, int nargs, Bytes &)
{
    return nargs == 0 ? "" : std::string(name) + " takes no arguments";
}

std::string ParamItems(const char *, char **args, int nargs, Bytes &payload)
{
    for (int i = 0; i < nargs; ++i) {
        uint32_t item = 0;
        if (!ParseU32(args[i], item) || (item != kItemReadOnly && item != kItemReadWrite)) {
            return "param-get: items are 20 and 26";
        }
        payload.push_back(static_cast<uint8_t>(item));
    }
    return payload.empty() ? "param-get: give at least one item (20, 26)" : "";
}

std::string ParamValues(const char *, char **args, int nargs, Bytes &payload)
{
    for (int i = 0; i < nargs; ++i) {
        const char *eq = std::strchr(args[i], '=');
        uint32_t value = 0;
        if (eq == nullptr || std::string(args[i], static_cast<size_t>(eq - args[i])) != "26" ||
            !ParseU32(eq + 1, value) || value > 255) {
            return "param-set: give 26=VALUE with VALUE 0..255 (item 20 is read-only)";
        }
        payload.insert(payload.end(), {kItemReadWrite, 1, static_cast<uint8_t>(value)});
    }
    return payload.empty() ? "param-set: give 26=VALUE" : "";
}

std::string ControlValue(const char *, char **args, int nargs, Bytes &payload)
{
    uint32_t v = 0;
    if (nargs != 1 || !ParseU32(args[0], v) || v > 255) {
        return "fwctl: give one control value 0..255";
    }
    payload.push_back(static_cast<uint8_t>(v));
    return "";
}

std::string RebootDelay(const char *, char **args, int nargs, Bytes &payload)
{
    uint32_t delay = 0;
    if (nargs > 1 || (nargs == 1 && !ParseU32(args[0], delay))) {
        return "reboot: give a delay in milliseconds";
    }
    payload = vou::RebootPayload(delay);
    return "";
}

// A reply too short for its record: garbled when the unit said success.
int Short(const char *name, const Bytes &reply, int status)
{
    std::fprintf(stderr, "vou-update: %s: short reply (%zu bytes)\n", name, reply.size());
    return reply[0] == kStatusOk ? vou::kExitGarbled : status;
}

// "hardware id HHHHHHHH, application version a.b.c.d" from the 32-bit LE id
// and the version bytes d, c, b, a.
void PrintIdAndVersion(const uint8_t *id, const uint8_t *version)
{
    uint32_t hwId = 0;
    GetINT32LittleEnd(&hwId, id);
    std::printf("hardware id %08X, application version %u.%u.%u.%u\n", hwId, version[3], version[2], version[1],
                version[0]);
}

int ShowVersion(const Bytes &reply, int status)
{
    if (reply.size() < 1 + VERSION_RECORD_LEN) {
        return Short("version", reply, status);
    }
    std::printf("%s\n", vou::VersionWords(reply).c_str());
    return status;
}

int ShowProductInfo(const Bytes &reply, int status)
{
    if (reply.size() < kProductReplyLen) {
        return Short("info", reply, status);
    }
    std::printf("product %.16s, hardware %.16s, ", reinterpret_cast<const char *>(&reply[kProductNameAt]),
                reinterpret_cast<const char *>(&reply[kProductHwNameAt]));
    PrintIdAndVersion(&reply[kProductHwIdAt], &reply[kProductAppVersionAt]);
    return status;
}

int ShowState(const Bytes &reply, int status)
{
    std::printf("device state: status %02X, state %u\n", reply[0], vou::StateOfReply(reply));
    return status;
}

int ShowParams(const Bytes &reply, int status)
{
    for (size_t i = 1; i + 2 < reply.size(); i += 3) {
        std::printf("parameter %u = %u\n", reply[i], reply[i + 2]);
    }
    return status;
}

struct ControlCommand {
    const char *name;
    uint8_t set, id;
    std::string (*build)(const char *name, char **args, int nargs, Bytes &payload);
    int (*show)(const Bytes &reply, int status);  // null: the status alone
    bool once;                                     // a resent request could act twice
};

const ControlCommand kControlCommands[] = {
    {"version", kSetUpdate, kCmdGetVersion, NoArguments, ShowVersion, false},
    {"info", kSetUpdate, kCmdGetProductInfo, NoArguments, ShowProductInfo, false},
    {"state", kSetUpdate, kCmdGetDeviceState, NoArguments, ShowState, false},
    {"loader", kSetUpdate, kCmdEnterLoader, NoArguments, nullptr, false},
    {"param-get", kSetParam, kCmdParamGet, ParamItems, ShowParams, false},
    {"param-set", kSetParam, kCmdParamSet, ParamValues, nullptr, false},
    {"fwctl", kSetUpdate, kCmdFwUpgradeCtrl, ControlValue, nullptr, false},
    {"reboot", kSetUpdate, kCmdReboot, RebootDelay, nullptr, true},  // it could reboot the unit twice
};

int Control(vou::Session &session, const std::string &cmd, char **args, int nargs, int timeoutMs, int attempts)
{
    const auto *c = std::find_if(std::begin(kControlCommands), std::end(kControlCommands),
                                 [&cmd](const ControlCommand &row) { return cmd == row.name; });
    if (c == std::end(kControlCommands)) {
        return Usage(("unknown command " + cmd).c_str());
    }
    Bytes payload, reply;
    if (const std::string why = c->build(c->name, args, nargs, payload); !why.empty()) {
        return Usage(why.c_str());
    }
    std::string err;
    const int rc = session.Ask(c->set, c->id, payload, reply, timeoutMs, c->once ? 1 : attempts, err);
    if (rc != vou::kExitOk) {
        const bool gone = rc == vou::kExitLink && !session.Gone().empty();
        err += gone ? "; plug it in again and run the command again" : "";
        std::fprintf(stderr, "vou-update: %s: %s\n", cmd.c_str(), err.c_str());
        g_json.Result({.command = cmd, .exitCode = rc, .outcome = err,
                       .reason = gone ? vou::kLinkGoneReason : "", .reply = {}});
        return rc;
    }
    const int status = Report(cmd, reply);
    if (reply.empty()) {
        return status;
    }
    const int code = c->show != nullptr ? c->show(reply, status) : status;
    g_json.Result({.command = cmd, .exitCode = code, .outcome = vou::DescribeStatus(reply[0]).outcome,
                   .status = reply[0], .reply = reply});
    if (code == vou::kExitOk) {
        std::printf("%s: the unit answered 00 (success)\n", cmd.c_str());
    }
    return code;
}

// ---- Command line -----------------------------------------------------

struct Cli {
    std::string device, udp, pcap;
    std::vector<vou::UnitLink> links;  // every -d and -u, in order
    vou::PushOptions po;
    bool quiet = false;
    bool json = false;
    bool retriesGiven = false;
    bool force = false;  // send or pack what the checks refuse
    std::string cmd;
    char **args = nullptr;
    int nargs = 0;
};

// The numeric options: accepted range, the refusal's text, where the value goes.
struct NumericOption {
    int opt;
    uint32_t min, max;
    const char *why;
    void (*set)(Cli &, uint32_t);
};

constexpr NumericOption kNumericOptions[] = {
    {'w', 1, 64, "--window: 1..64", [](Cli &c, uint32_t v) { c.po.window = static_cast<int>(v); }},
    {'t', 10, 600000, "--timeout: 10..600000 ms",
     [](Cli &c, uint32_t v) { c.po.replyTimeoutMs = static_cast<int>(v); }},
    {'r', 0, 100, "--retries: 0..100",
     [](Cli &c, uint32_t v) {
         c.po.retries = static_cast<int>(v);
         c.retriesGiven = true;
     }},
    {'f', 10, 3600000, "--finish-timeout: 10..3600000 ms",
     [](Cli &c, uint32_t v) { c.po.finishTimeoutMs = static_cast<int>(v); }},
    {'R', 0, 0xFFFFFFFFu, "--reboot: a delay in milliseconds",
     [](Cli &c, uint32_t v) {
         c.po.reboot = true;
         c.po.rebootDelayMs = v;
     }},
};

const struct option kOptions[] = {
    {"device", required_argument, nullptr, 'd'}, {"udp", required_argument, nullptr, 'u'},
    {"window", required_argument, nullptr, 'w'}, {"timeout", required_argument, nullptr, 't'},
    {"retries", required_argument, nullptr, 'r'}, {"finish-timeout", required_argument, nullptr, 'f'},
    {"reboot", required_argument, nullptr, 'R'}, {"quiet", no_argument, nullptr, 'q'},
    {"help", no_argument, nullptr, 'h'},          {"pcap", required_argument, nullptr, 'p'},
    {"json", no_argument, nullptr, 'j'},          {"version", no_argument, nullptr, 'V'},
    {"force", no_argument, nullptr, 'F'},         {nullptr, 0, nullptr, 0},
};
constexpr char kShortOptions[] = "d:u:w:t:r:f:R:qhp:jV";

// Where the command word is: the first argument that is no option nor an
// option's value (a silent pass that stops there).
int CommandIndex(int argc, char **argv)
{
    const std::string stopFirst = std::string("+") + kShortOptions;
    opterr = 0;
    optind = 0;
    while (getopt_long(argc, argv, stopFirst.c_str(), kOptions, nullptr) != -1) {
    }
    const int at = optind;
    opterr = 1;
    optind = 0;
    return at;
}

// A link given twice, by the same words or the same device by two paths:
// the refusal's text, or empty.
std::string TwiceGiven(const std::vector<vou::UnitLink> &links)
{
    for (size_t i = 0; i < links.size(); ++i) {
        for (size_t j = 0; j < i; ++j) {
            const vou::UnitLink &a = links[j], &b = links[i];
            if (a.serial != b.serial) {
                continue;
            }
            if (a.target == b.target) {
                return vou::LinkOption(b) + " is given twice: one session a unit, give each link once";
            }
            struct stat sa, sb;
            if (a.serial && stat(a.target.c_str(), &sa) == 0 && stat(b.target.c_str(), &sb) == 0 &&
                S_ISCHR(sa.st_mode) && S_ISCHR(sb.st_mode) && sa.st_rdev == sb.st_rdev) {
                return a.target + " and " + b.target + " are the same device: one session a unit, give it once";
            }
        }
    }
    return "";
}

// Parses the options and the command. Returns -1 to go on, or the exit code
// to end with (usage error, or 0 after --help or --version).
int ParseCli(int argc, char **argv, Cli &cli)
{
    const int at = CommandIndex(argc, argv);
    // An archive command reads its own options: ours stop at its name.
    const bool ownOptions = at < argc && vou::IsOfflineCommand(argv[at]);
    const std::string shortOptions = (ownOptions ? "+" : "") + std::string(kShortOptions);
    int opt;
    while ((opt = getopt_long(argc, argv, shortOptions.c_str(), kOptions, nullptr)) != -1) {
        const auto *n = std::find_if(std::begin(kNumericOptions), std::end(kNumericOptions),
                                     [opt](const NumericOption &row) { return row.opt == opt; });
        if (n != std::end(kNumericOptions)) {
            uint32_t v = 0;
            if (!ParseU32(optarg, v) || v < n->min || v > n->max) {
                return Usage(n->why);
            }
            n->set(cli, v);
            continue;
        }
        switch (opt) {
        case 'd':
            cli.device = optarg;
            cli.links.push_back({true, optarg});
            break;
        case 'u':
            cli.udp = optarg;
            cli.links.push_back({false, optarg});
            break;
        case 'q': cli.quiet = true; break;
        case 'p': cli.pcap = optarg; break;
        case 'j': cli.json = true; break;
        case 'F': cli.force = true; break;
        case 'h': PrintUsage(stdout); return vou::kExitOk;
        case 'V': std::printf("vou-update %s\n", VOU_VERSION); return vou::kExitOk;
        default: return Usage(nullptr);
        }
    }
    if (optind >= argc) {
        return Usage("no command given");
    }
    if (const std::string why = TwiceGiven(cli.links); !why.empty()) {
        return Usage(why.c_str());
    }
    cli.cmd = argv[optind];
    cli.args = argv + optind + 1;
    cli.nargs = argc - optind - 1;
    return -1;
}

// Opens the link the options name (exactly one, checked by the caller);
// nullptr after printing why, with the
// exit code in `rc`.
std::unique_ptr<vou::Link> OpenLink(const Cli &cli, int &rc)
{
    std::string err;
    rc = vou::kExitLink;
    std::unique_ptr<vou::Link> link =
        cli.device.empty() ? vou::OpenUdpLink(cli.udp, err, &rc) : vou::OpenSerialLink(cli.device, err, &rc);
    if (!link) {
        std::fprintf(stderr, "vou-update: %s\n", err.c_str());
        if (rc == vou::kExitUsage) {
            std::fputs(kSeeHelp, stderr);
        }
    }
    return link;
}

// The link, recording into `capture` when --pcap names a file.
std::unique_ptr<vou::Link> OpenRecordedLink(const Cli &cli, vou::PcapWriter &capture, int &rc)
{
    std::unique_ptr<vou::Link> link = OpenLink(cli, rc);
    std::string err;
    if (!link || cli.pcap.empty()) {
        return link;
    }
    if (!capture.Open(cli.pcap, err)) {
        std::fprintf(stderr, "vou-update: %s\n", err.c_str());
        rc = vou::kExitBadInput;
        return nullptr;
    }
    return vou::RecordLink(std::move(link), capture, cli.device.empty() ? vou::CapLink::kUdp : vou::CapLink::kSerial);
}

// The archive's checks before any link is opened: kExitOk to send it
// (`signing` then says what was found), else kExitBadInput after saying why.
int CheckBeforePush(const Cli &cli, const char *path, vou::Signing &signing)
{
    const vou::ArchiveVerdict v = vou::CheckArchiveForPush(path);
    signing = v.signing;
    if (v.problem.empty()) {
        return vou::kExitOk;
    }
    if (cli.force) {
        std::fprintf(stderr, "vou-update: push: %s: %s; sent all the same (--force)\n", path, v.problem.c_str());
        return vou::kExitOk;
    }
    std::fprintf(stderr, "vou-update: push: %s: refused, nothing sent: %s %s\n", path, v.problem.c_str(),
                 vou::kForceHint);
    return vou::kExitBadInput;
}

int RunPush(vou::Session &session, const Cli &cli, const char *path, const Bytes &archive, vou::Signing signing)
{
    std::printf("%s: %s\n", path, vou::SigningLine(signing).c_str());
    std::printf("pushing %s: %zu bytes in %zu blocks, window %d\n", path, archive.size(),
                (archive.size() + kBlockSize - 1) / kBlockSize, cli.po.window);
    Progress progress(cli.quiet);
    double transferSecs = -1;
    uint64_t confirmed = 0;
    vou::PushResult r = vou::PushArchive(session, archive, cli.po, [&](const vou::PushProgress &p) {
        progress.Update(p);
        if (p.installing) {
            g_json.Install(p.installMs, p.installTimeoutMs);
            return;
        }
        g_json.Progress(p.bytesConfirmed, p.total, p.resends);
        confirmed = p.bytesConfirmed;
        if (p.bytesConfirmed == p.total && transferSecs < 0) {
            transferSecs = progress.Seconds();
        }
    });
    const double secs = progress.Seconds();
    progress.Close();
    const bool interrupted = r.exitCode > vou::kExitSignal;
    if (r.finishAnswered && r.finishStatus == kStatusNoArchive) {
        // What F2 can still mean, knowing whether this archive is signed.
        r.message = "install failed (status F2): " + vou::NoArchiveCauses(signing);
    }
    g_json.Result({.command = "push", .exitCode = r.exitCode, .outcome = interrupted ? "interrupted" : r.message,
                   .status = r.finishAnswered ? r.finishStatus : -1, .push = true, .bytes = confirmed,
                   .seconds = secs, .resends = r.resends, .reason = r.linkGone ? vou::kLinkGoneReason : "",
                   .reply = {}});
    if (transferSecs >= 0) {
        std::printf("transfer: %zu bytes in %.3f s (%.1f KiB/s), %d resend round%s\n", archive.size(),
                    transferSecs, transferSecs > 0 ? static_cast<double>(archive.size()) / 1024.0 / transferSecs : 0.0,
                    r.resends, r.resends == 1 ? "" : "s");
    }
    if (r.exitCode != vou::kExitOk) {
        std::fprintf(stderr, "vou-update: %s\n", r.message.c_str());
        return r.exitCode;
    }
    std::printf("the unit answered 00: %s\n", r.message.c_str());
    std::printf("done in %.2f s\n", secs);
    return vou::kExitOk;
}

int RunCommand(const Cli &cli);

// --json: the lines go to standard output, everything else to standard error.
bool SetUpJson()
{
    g_jsonOut = fdopen(dup(STDOUT_FILENO), "w");
    if (g_jsonOut == nullptr || dup2(STDERR_FILENO, STDOUT_FILENO) < 0) {
        std::fprintf(stderr, "vou-update: --json: cannot set up standard output: %s\n", std::strerror(errno));
        return false;
    }
    g_json = vou::JsonLines(g_jsonOut);
    return true;
}

// The session with one of several units, in its own process: JSON lines on
// standard output, text on standard error, for RunOnUnits to gather.
int RunOneOfSeveral(Cli cli, const vou::UnitLink &link)
{
    cli.device = link.serial ? link.target : "";
    cli.udp = link.serial ? "" : link.target;
    cli.links = {link};
    cli.quiet = true;
    cli.json = true;
    if (!SetUpJson()) {
        return vou::kExitUsage;
    }
    const int rc = RunCommand(cli);
    g_json.Result({.command = cli.cmd, .exitCode = rc, .outcome = ExitText(rc), .push = cli.cmd == "push", .reply = {}});
    if (const int sig = vou::StopSignal(); sig != 0) {
        // The tty has its settings back: end by the signal, as the table
        // of several units tells a session that was stopped.
        std::fflush(nullptr);
        signal(sig, SIG_DFL);
        raise(sig);
    }
    return rc;
}

// Two links that reach one unit (its serial device and its network
// address): the refusal's text, or empty. A link that cannot be opened here
// is left to its session to report.
std::string OneUnitTwice(const Cli &cli)
{
    std::vector<std::unique_ptr<vou::Link>> owned;
    std::vector<vou::Link *> links;
    for (const vou::UnitLink &l : cli.links) {
        std::string err;
        int rc = 0;
        owned.push_back(l.serial ? vou::OpenSerialLink(l.target, err, &rc) : vou::OpenUdpLink(l.target, err, &rc));
        links.push_back(owned.back().get());
    }
    const std::vector<vou::SameUnit> same = vou::LinksToOneUnit(links, vou::PushTimeoutMs(cli.po));
    if (same.empty()) {
        return "";
    }
    return vou::LinkOption(cli.links[same[0].first]) + " and " + vou::LinkOption(cli.links[same[0].other]) +
           " reach the same unit: one session a unit, give one of its links (nothing was pushed)";
}

// The command on every link at once (-d and -u repeated).
int RunSeveral(const Cli &cli)
{
    const bool push = cli.cmd == "push";
    if (!cli.pcap.empty()) {
        return Usage("--pcap records one link: give one -d or -u");
    }
    if (push) {
        Bytes archive;
        std::string err;
        if (cli.nargs != 1) {
            return Usage("push: give one archive");
        }
        if (const int rc = vou::ReadArchive(cli.args[0], archive, err); rc != vou::kExitOk) {
            std::fprintf(stderr, "vou-update: %s\n", err.c_str());
            return rc;
        }
        vou::Signing signing;
        if (const int rc = CheckBeforePush(cli, cli.args[0], signing); rc != vou::kExitOk) {
            return rc;
        }
    }
    if (push) {
        if (const std::string why = OneUnitTwice(cli); !why.empty()) {
            return Usage(why.c_str());
        }
        if (const int sig = vou::StopSignal(); sig != 0) {
            std::fprintf(stderr, "vou-update: interrupted by %s before any push\n", vou::SignalName(sig).c_str());
            return vou::kExitSignal + sig;
        }
    }
    const vou::UnitsOptions options{cli.cmd, g_jsonOut, cli.quiet, ExitText};
    return vou::RunOnUnits(cli.links, options, [&cli](const vou::UnitLink &link) { return RunOneOfSeveral(cli, link); });
}

// list [LINK...]: which links lead to a unit. The links are the -d and -u
// options and the arguments (a path is a serial device, anything else
// ADDR[%IFACE][:PORT]); without any, every /dev/ttyACM* and /dev/ttyUSB*,
// and the unit's address behind every USB network interface.
// With -q only the units' link options, one a line, for another command line.
int RunList(const Cli &cli)
{
    std::vector<vou::UnitLink> links = cli.links;
    for (int i = 0; i < cli.nargs; ++i) {
        links.push_back({std::strchr(cli.args[i], '/') != nullptr, cli.args[i]});
    }
    if (links.empty()) {
        links = vou::SerialCandidates();
        const std::vector<vou::UnitLink> net = vou::UsbNetCandidates();
        links.insert(links.end(), net.begin(), net.end());
    }
    const int timeoutMs = cli.po.replyTimeoutMs > 0 ? cli.po.replyTimeoutMs : kListTimeoutMs;
    size_t found = 0;
    for (const vou::UnitLink &link : links) {
        if (vou::StopSignal() != 0) {
            return vou::kExitSignal + vou::StopSignal();
        }
        const vou::ScanEntry e = vou::ProbeUnit(link, timeoutMs);
        found += e.unit ? 1 : 0;
        const std::string address = vou::LinkOption(link);
        if (cli.quiet) {
            std::printf("%s", e.unit ? (address + "\n").c_str() : "");
        } else if (e.unit) {
            std::printf("%s  unit: %s, state %u  %s\n", link.target.c_str(), e.version.c_str(), e.state,
                        address.c_str());
        } else {
            std::printf("%s  no unit: %s\n", link.target.c_str(), e.reason.c_str());
        }
        if (g_jsonOut != nullptr) {
            std::fprintf(g_jsonOut, "{\"event\":\"device\",\"link\":%s,\"unit\":%s,%s}\n",
                         vou::JsonString(link.target).c_str(), e.unit ? "true" : "false",
                         e.unit ? ("\"version\":" + vou::JsonString(e.version) + ",\"state\":" +
                                   std::to_string(e.state) + ",\"address\":" + vou::JsonString(address))
                                      .c_str()
                                : ("\"reason\":" + vou::JsonString(e.reason)).c_str());
        }
    }
    const int rc = found > 0 ? vou::kExitOk : vou::kExitNoAnswer;
    const std::string outcome = std::to_string(found) + " of " + std::to_string(links.size()) + " links lead to a unit";
    if (!cli.quiet) {
        std::printf("%s\n", outcome.c_str());
    }
    g_json.Result({.command = "list", .exitCode = rc, .outcome = outcome, .reply = {}});
    return rc;
}

bool IsControlCommand(const std::string &cmd)
{
    return std::any_of(std::begin(kControlCommands), std::end(kControlCommands),
                       [&cmd](const ControlCommand &row) { return cmd == row.name; });
}

int RunCommand(const Cli &cli)
{
    if (cli.cmd == "tap") {
        if (cli.nargs != 2 || cli.pcap.empty() || !cli.device.empty() || !cli.udp.empty()) {
            return Usage("tap: give --pcap FILE and two serial devices, and no link option");
        }
        return vou::RunTap(cli.args[0], cli.args[1], cli.pcap);
    }
    if (const int rc = vou::RunOfflineCommand(cli.cmd, cli.args, cli.nargs, cli.force); rc >= 0) {
        return rc;  // keygen, pack, verify: no link
    }
    if (cli.cmd != "list" && cli.cmd != "push" && !IsControlCommand(cli.cmd)) {
        return Usage(("unknown command " + cli.cmd).c_str());
    }
    vou::CatchStopSignals();  // from here on a tty may be set up
    if (cli.cmd == "list") {
        return RunList(cli);
    }
    if (cli.links.size() > 1) {
        return RunSeveral(cli);
    }
    if (cli.device.empty() == cli.udp.empty()) {
        return Usage("give a link: --device PATH or --udp ADDR[%IFACE][:PORT]");
    }
    const bool push = cli.cmd == "push";
    if (push && cli.nargs != 1) {
        return Usage("push: give one archive");
    }
    Bytes archive;
    std::string err;
    vou::Signing signing = vou::Signing::kUnsigned;
    if (push) {
        if (const int rc = vou::ReadArchive(cli.args[0], archive, err); rc != vou::kExitOk) {
            std::fprintf(stderr, "vou-update: %s\n", err.c_str());
            return rc;
        }
        if (const int rc = CheckBeforePush(cli, cli.args[0], signing); rc != vou::kExitOk) {
            return rc;
        }
    }
    int rc = vou::kExitOk;
    vou::PcapWriter capture;
    std::unique_ptr<vou::Link> link = OpenRecordedLink(cli, capture, rc);
    if (!link) {
        return rc;
    }
    vou::Session session(*link);
    // Control commands answer at once: a shorter wait, three attempts unless told otherwise.
    rc = push ? RunPush(session, cli, cli.args[0], archive, signing)
              : Control(session, cli.cmd, cli.args, cli.nargs,
                        cli.po.replyTimeoutMs > 0 ? cli.po.replyTimeoutMs : 1000,
                        cli.retriesGiven ? cli.po.retries + 1 : 3);
    link.reset();  // the capture's last record
    if (!capture.Error().empty()) {
        std::fprintf(stderr, "vou-update: %s\n", capture.Error().c_str());
    }
    return rc;
}

}  // namespace

int main(int argc, char **argv)
{
    setvbuf(stdout, nullptr, _IOLBF, 0);
    Cli cli;
    if (const int rc = ParseCli(argc, argv, cli); rc >= 0) {
        return rc;
    }
    if (cli.json && !SetUpJson()) {
        return vou::kExitUsage;
    }
    const int rc = RunCommand(cli);
    if (cli.links.size() <= 1) {  // several units end with their summary
        g_json.Result(
            {.command = cli.cmd, .exitCode = rc, .outcome = ExitText(rc), .push = cli.cmd == "push", .reply = {}});
    }
    return rc;
}
