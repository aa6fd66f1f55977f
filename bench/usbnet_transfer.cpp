// SPDX-License-Identifier: LicenseRef-vou-board
// usbnet_transfer: the transfer figure of the USB network link, measured in
// the sandbox against the real update service (run by
// scripts/bench-transfer.sh as root).
//
// usb0, the unit's side of a veth pair, stays in this process's network
// namespace, where the service binds it; its peer host0 moves into a second
// namespace, the host's, so every datagram really crosses the pair. For
// each window, side by side in one run:
//   push   vou-update -u ADDR -w WINDOW push: its "transfer:" line (load
//          start to the last block confirmed);
//   plain  a UDP request/answer loop over the same pair: the host side keeps
//          WINDOW datagrams of a load-data request's size in flight, the
//          unit side answers each with one of a load-data answer's size, and
//          neither does any protocol work.
// KB/s are 1000 bytes of archive data a second (a block's 980 bytes per
// request in the plain loop too), so push/plain is the ratio of the times;
// each is printed as the median and the best of ROUNDS rounds (the machine
// is shared: the best is the least disturbed). Beside them, the CPU each end
// spends a block: what makes the push slower when it is. For the push it is
// sampled from 10 % to 90 % of the archive on the unit, leaving out start-up
// and the finish (digest, unpacking); for the plain loop over the loop. The
// split into user and system time comes from clock ticks: coarse for a small
// archive. Asserts nothing.
//
//   usbnet_transfer [KIB [ROUNDS [WINDOW...]]]   default 8192 3 1 16 32
// Its own helpers, started by the above:
//   usbnet_transfer netns-exec NSPATH PROGRAM [ARG...]
//   usbnet_transfer plain-unit ADDR PORT
//   usbnet_transfer plain-host ADDR PORT WINDOW COUNT
#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "libcommon.h"
#include "sandbox.h"
#include "simlink.h"
#include "wire/cmdset.h"

namespace {

constexpr char kUnitInterface[] = "usb0";
constexpr char kHostInterface[] = "host0";
constexpr uint16_t kPlainPort = 9311;  // the plain loop's unit side
constexpr const char *kArchive = "/opt/tmp/update.tar.gz";
constexpr const char *kPidFile = "/var/update.pid";
constexpr const char *kUnitArchive = "/mnt/userdata/tmp/usbupdate.tar.gz";
constexpr useconds_t kSampleUs = 2000;
// A load-data request with a full block, and its answer.
constexpr size_t kRequestLen = PRO_MIN_FRAME_LEN + kLoadDataHeadLen + kBlockSize;
constexpr size_t kAnswerLen = PRO_MIN_FRAME_LEN + kLoadDataReplyLen;
constexpr int kPlainAnswerWaitMs = 2000;

std::string Errno(const std::string &what)
{
    return what + ": " + std::strerror(errno);
}

double Now()
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

std::string SelfPath()
{
    char path[PATH_MAX];
    const ssize_t n = readlink("/proc/self/exe", path, sizeof path - 1);
    if (n <= 0) {
        return {};
    }
    path[n] = '\0';
    return path;
}

// An interface's IPv4 address or netmask (SIOCGIFADDR, SIOCGIFNETMASK).
bool InterfaceIpv4(const char *ifname, unsigned long request, in_addr &out, std::string &err)
{
    const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    struct ifreq ifr{};
    std::snprintf(ifr.ifr_name, sizeof ifr.ifr_name, "%s", ifname);
    const bool ok = fd >= 0 && ioctl(fd, request, &ifr) == 0;
    if (!ok) {
        err = Errno(std::string(ifname) + ": " + (request == SIOCGIFADDR ? "SIOCGIFADDR" : "SIOCGIFNETMASK"));
    } else {
        struct sockaddr_in sin{};
        std::memcpy(&sin, &ifr.ifr_addr, sizeof sin);
        out = sin.sin_addr;
    }
    if (fd >= 0) {
        close(fd);
    }
    return ok;
}

// CPU time used so far in seconds: in all, and split into user and system
// (for a running process the split comes from clock ticks, the total from
// the scheduler's nanoseconds).
struct Cpu {
    double total = 0, user = 0, sys = 0;
    Cpu operator-(const Cpu &o) const { return {total - o.total, user - o.user, sys - o.sys}; }
};

// The time on a CPU of all threads of a running process (/proc/PID/task/*/schedstat).
double RunTimeOf(pid_t pid)
{
    const std::string dir = "/proc/" + std::to_string(pid) + "/task";
    DIR *tasks = opendir(dir.c_str());
    double ns = 0;
    for (struct dirent *e = tasks != nullptr ? readdir(tasks) : nullptr; e != nullptr; e = readdir(tasks)) {
        if (e->d_name[0] != '.') {
            ns += std::atof(sbx::ReadFile(dir + "/" + e->d_name + "/schedstat").c_str());
        }
    }
    if (tasks != nullptr) {
        closedir(tasks);
    }
    return ns / 1e9;
}

// A running process's CPU time.
Cpu CpuOf(pid_t pid)
{
    const std::string stat = sbx::ReadFile("/proc/" + std::to_string(pid) + "/stat");
    const auto nameEnd = stat.rfind(')');
    unsigned long utime = 0, stime = 0;
    // After the name: the state and ten fields, then utime and stime.
    if (nameEnd == std::string::npos ||
        std::sscanf(stat.c_str() + nameEnd + 2, "%*c %*d %*d %*d %*d %*d %*u %*u %*u %*u %*u %lu %lu", &utime,
                    &stime) != 2) {
        return {};
    }
    const auto tick = static_cast<double>(sysconf(_SC_CLK_TCK));
    return {RunTimeOf(pid), static_cast<double>(utime) / tick, static_cast<double>(stime) / tick};
}

// This process's CPU time so far.
Cpu SelfCpu()
{
    struct rusage ru{};
    getrusage(RUSAGE_SELF, &ru);
    auto secs = [](const struct timeval &tv) {
        return static_cast<double>(tv.tv_sec) + static_cast<double>(tv.tv_usec) / 1e6;
    };
    return {secs(ru.ru_utime) + secs(ru.ru_stime), secs(ru.ru_utime), secs(ru.ru_stime)};
}

// ---- the plain loop's two ends ------------------------------------------

int UdpSocketAt(const char *addr, uint16_t port, bool bindIt, const char *role)
{
    struct sockaddr_in sin{};
    sin.sin_family = AF_INET;
    sin.sin_port = htons(port);
    const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0 || inet_pton(AF_INET, addr, &sin.sin_addr) != 1) {
        std::fprintf(stderr, "%s: socket for %s:%u: %s\n", role, addr, port, std::strerror(errno));
        return -1;
    }
    const auto *sa = reinterpret_cast<const struct sockaddr *>(&sin);
    // The unit's end is tied to usb0 as the service's socket is.
    const bool ok = bindIt ? setsockopt(fd, SOL_SOCKET, SO_BINDTODEVICE, kUnitInterface, sizeof kUnitInterface) == 0 &&
                                 bind(fd, sa, sizeof sin) == 0
                           : connect(fd, sa, sizeof sin) == 0;
    if (!ok) {
        std::fprintf(stderr, "%s: %s %s:%u: %s\n", role, bindIt ? "bind" : "connect", addr, port,
                     std::strerror(errno));
        close(fd);
        return -1;
    }
    return fd;
}

// The unit's end: answers every datagram with kAnswerLen bytes, until killed.
int PlainUnit(const char *addr, uint16_t port)
{
    const int fd = UdpSocketAt(addr, port, true, "plain-unit");
    if (fd < 0) {
        return 1;
    }
    std::printf("ready\n");
    std::fflush(stdout);
    uint8_t buf[2048];
    const uint8_t answer[kAnswerLen] = {};
    for (;;) {
        struct sockaddr_in from{};
        socklen_t fromLen = sizeof from;
        const ssize_t n = recvfrom(fd, buf, sizeof buf, 0, reinterpret_cast<struct sockaddr *>(&from), &fromLen);
        if (n >= 0) {
            sendto(fd, answer, sizeof answer, 0, reinterpret_cast<const struct sockaddr *>(&from), fromLen);
        }
    }
}

// The host's end: COUNT requests of kRequestLen bytes, WINDOW in flight, a
// new one sent for each answer.
int PlainHost(const char *addr, uint16_t port, uint32_t window, uint32_t count)
{
    const int fd = UdpSocketAt(addr, port, false, "plain-host");
    if (fd < 0 || window == 0) {
        return 1;
    }
    std::vector<uint8_t> request(kRequestLen, 0x5A);
    uint8_t buf[2048];
    uint32_t sent = 0, answered = 0;
    const Cpu cpuStart = SelfCpu();
    const double start = Now();
    while (answered < count) {
        for (; sent < count && sent - answered < window; ++sent) {
            if (send(fd, request.data(), request.size(), 0) != static_cast<ssize_t>(request.size())) {
                std::fprintf(stderr, "plain-host: send to %s:%u: %s\n", addr, port, std::strerror(errno));
                return 1;
            }
        }
        struct pollfd pfd = {fd, POLLIN, 0};
        if (poll(&pfd, 1, kPlainAnswerWaitMs) <= 0 || recv(fd, buf, sizeof buf, 0) < 0) {
            std::fprintf(stderr, "plain-host: no answer from %s:%u after %u of %u: %s\n", addr, port, answered,
                         count, errno != 0 ? std::strerror(errno) : "time-out");
            return 1;
        }
        ++answered;
    }
    const double secs = Now() - start;
    const Cpu cpu = SelfCpu() - cpuStart;
    std::printf("plain: %u datagrams in %.6f s, cpu %.6f user %.6f sys %.6f\n", count, secs, cpu.total, cpu.user,
                cpu.sys);
    return 0;
}

// Runs PROGRAM in the network namespace NSPATH (the host's side).
int NetnsExec(const char *nsPath, char **argv)
{
    const int fd = open(nsPath, O_RDONLY | O_CLOEXEC);
    if (fd < 0 || setns(fd, CLONE_NEWNET) != 0) {
        std::fprintf(stderr, "netns-exec: setns %s: %s\n", nsPath, std::strerror(errno));
        return 127;
    }
    close(fd);
    execv(argv[0], argv);
    std::fprintf(stderr, "netns-exec: exec %s: %s\n", argv[0], std::strerror(errno));
    return 127;
}

// ---- the bench ------------------------------------------------------------

// The host's side of the pair: a process that holds a network namespace of
// its own, with host0 moved into it and given an address on usb0's subnet.
class HostSide {
public:
    ~HostSide()
    {
        if (holder_ > 0) {
            kill(holder_, SIGKILL);
            waitpid(holder_, nullptr, 0);
        }
    }

    std::string Open(const in_addr &unit, const in_addr &mask)
    {
        int ready[2];
        if (pipe2(ready, O_CLOEXEC) != 0) {
            return Errno("pipe");
        }
        holder_ = fork();
        if (holder_ < 0) {
            return Errno("fork");
        }
        if (holder_ == 0) {
            prctl(PR_SET_PDEATHSIG, SIGKILL);
            // 0, or the errno of the failed unshare.
            const int result = unshare(CLONE_NEWNET) == 0 ? 0 : errno;
            (void)!write(ready[1], &result, sizeof result);
            for (;;) {
                pause();
            }
        }
        close(ready[1]);
        int result = EPIPE;
        const bool up = read(ready[0], &result, sizeof result) == sizeof result && result == 0;
        close(ready[0]);
        if (!up) {
            return std::string("the host's side: unshare(CLONE_NEWNET): ") + std::strerror(result);
        }
        nsPath_ = "/proc/" + std::to_string(holder_) + "/ns/net";
        return Configure(unit, mask);
    }

    // argv run inside the host's namespace.
    std::vector<std::string> In(const std::vector<std::string> &argv) const
    {
        std::vector<std::string> all{SelfPath(), "netns-exec", nsPath_};
        all.insert(all.end(), argv.begin(), argv.end());
        return all;
    }

private:
    std::string Configure(const in_addr &unit, const in_addr &mask)
    {
        // The host takes the next address of usb0's subnet (the one before
        // when usb0 has the last).
        const uint32_t u = ntohl(unit.s_addr), m = ntohl(mask.s_addr);
        const uint32_t h = ((u + 1) & ~m) != ~m ? u + 1 : u - 1;
        in_addr host{htonl(h)};
        char text[INET_ADDRSTRLEN];
        inet_ntop(AF_INET, &host, text, sizeof text);
        const int prefix = __builtin_popcount(m);
        const std::string move = std::string("ip link set ") + kHostInterface + " netns " + std::to_string(holder_);
        if (std::system(move.c_str()) != 0) {
            return "ip: moving " + std::string(kHostInterface) + " into the host's namespace failed";
        }
        const std::string setup = std::string("ip link set lo up && ip addr add ") + text + "/" +
                                  std::to_string(prefix) + " dev " + kHostInterface + " && ip link set " +
                                  kHostInterface + " up";
        const sbx::Result r = sbx::Run(In({"/bin/sh", "-c", setup}));
        if (r.status != 0) {
            return "ip: setting up " + std::string(kHostInterface) + " failed: " + r.err;
        }
        return {};
    }

    pid_t holder_ = -1;
    std::string nsPath_;
};

// One run of either loop: archive bytes a second, and the CPU each end
// spent a block (microseconds).
struct Run {
    double rate = -1;
    Cpu host, unit;
};

Cpu PerBlock(const Cpu &c, double blocks)
{
    return {c.total * 1e6 / blocks, c.user * 1e6 / blocks, c.sys * 1e6 / blocks};
}

struct Rig {
    HostSide host;
    std::string unitAddr;
    size_t bytes = 0;
    uint32_t blocks = 0;
};

// One plain loop.
Run PlainRun(Rig &rig, int window)
{
    Run run;
    sbx::Process unit({SelfPath(), "plain-unit", rig.unitAddr, std::to_string(kPlainPort)});
    if (!unit.WaitForOutput("ready\n", 5000)) {
        std::printf("plain loop: the unit's end did not start: %s\n", unit.out().c_str());
        return run;
    }
    const Cpu unitBefore = CpuOf(unit.pid());
    const sbx::Result r = sbx::Run(rig.host.In({SelfPath(), "plain-host", rig.unitAddr, std::to_string(kPlainPort),
                                                std::to_string(window), std::to_string(rig.blocks)}),
                                   {}, 600000);
    run.unit = PerBlock(CpuOf(unit.pid()) - unitBefore, rig.blocks);
    unit.Signal(SIGKILL);
    unit.Wait();
    uint32_t n = 0;
    double secs = 0;
    Cpu host;
    if (r.status != 0 ||
        std::sscanf(r.out.c_str(), "plain: %u datagrams in %lf s, cpu %lf user %lf sys %lf", &n, &secs, &host.total,
                    &host.user, &host.sys) != 5 ||
        secs <= 0) {
        std::printf("plain loop, window %d: failed (exit %d): %s%s\n", window, r.status, r.out.c_str(),
                    r.err.c_str());
        run.rate = -1;
        return run;
    }
    run.host = PerBlock(host, n);
    run.rate = static_cast<double>(n) * kBlockSize / secs;
    return run;
}

std::vector<std::string> Tool(Rig &rig, const std::vector<std::string> &args)
{
    std::vector<std::string> argv{sbx::Program("vou-update"), "-u", rig.unitAddr};
    argv.insert(argv.end(), args.begin(), args.end());
    return rig.host.In(argv);
}

off_t ArchiveOnUnit()
{
    struct stat st{};
    return stat(kUnitArchive, &st) == 0 ? st.st_size : 0;
}

// The CPU both ends spend a block in the middle of the transfer, from 10 %
// to 90 % of the archive on the unit (start-up and finish left out).
void SampleCpu(const Rig &rig, pid_t tool, pid_t service, Run &run)
{
    const auto from = static_cast<off_t>(rig.bytes / 10), to = static_cast<off_t>(rig.bytes * 9 / 10);
    off_t size = 0, sizeFrom = 0;
    Cpu toolFrom, serviceFrom;
    while (size < to && kill(tool, 0) == 0) {
        usleep(kSampleUs);
        size = ArchiveOnUnit();
        if (sizeFrom == 0 && size >= from) {
            sizeFrom = size;
            toolFrom = CpuOf(tool);
            serviceFrom = CpuOf(service);
        }
    }
    if (sizeFrom > 0 && size > sizeFrom) {
        const double blocks = static_cast<double>(size - sizeFrom) / kBlockSize;
        run.host = PerBlock(CpuOf(tool) - toolFrom, blocks);
        run.unit = PerBlock(CpuOf(service) - serviceFrom, blocks);
    }
}

// The push itself, on a unit that answers.
void TimePush(Rig &rig, int window, pid_t service, Run &run)
{
    sbx::Process tool(Tool(rig, {"-q", "-w", std::to_string(window), "push", kArchive}));
    SampleCpu(rig, tool.pid(), service, run);
    const int status = tool.Wait(1800000);
    const auto at = tool.out().find("transfer: ");
    size_t bytes = 0;
    double secs = 0;
    if (at == std::string::npos ||
        std::sscanf(tool.out().c_str() + at, "transfer: %zu bytes in %lf s", &bytes, &secs) != 2 || secs <= 0) {
        std::printf("push, window %d: no transfer line (exit %d): %s\n", window, status, tool.out().c_str());
        return;
    }
    run.rate = static_cast<double>(bytes) / secs;
}

// One push on a fresh unit (both channels bound, as on the board).
Run PushRun(Rig &rig, int window)
{
    Run run;
    {
        sim::Unit unit;
        sbx::Pty gadget = sbx::BindPty("/dev/ttyGS0");
        unit.Start();
        bool up = false;
        for (int i = 0; i < 50 && !up; ++i) {
            up = sbx::Run(Tool(rig, {"-t", "200", "-r", "0", "state"}), {}, 5000).status == 0;
        }
        // The service's pid, from its single-instance lock file.
        const pid_t service = up ? static_cast<pid_t>(std::atol(sbx::ReadFile(kPidFile).c_str())) : 0;
        if (service > 0) {
            TimePush(rig, window, service, run);
        } else {
            std::printf("push, window %d: the unit does not answer on %s; its output:\n%s\n", window,
                        rig.unitAddr.c_str(), unit.Output().c_str());
        }
        unit.Kill();
        sbx::ClosePty(gadget);
    }
    sbx::UndoBinds();
    return run;
}

std::string SetUp(Rig &rig, size_t kib)
{
    std::string err = sbx::EnterUsbNetNamespace();
    in_addr unit{}, mask{};
    if (!err.empty() || !InterfaceIpv4(kUnitInterface, SIOCGIFADDR, unit, err) ||
        !InterfaceIpv4(kUnitInterface, SIOCGIFNETMASK, mask, err)) {
        return err;
    }
    char text[INET_ADDRSTRLEN];
    rig.unitAddr = inet_ntop(AF_INET, &unit, text, sizeof text);
    err = rig.host.Open(unit, mask);
    if (!err.empty()) {
        return err;
    }
    // The digest and the install are not timed, but the archive must pass
    // the tool's checks: a real one, of an image of random data that gzip
    // cannot shrink. (--force would have the tool write to its standard
    // error, which a sandbox process does not have.)
    const std::string archive = sim::MakeArchive(
        {{"uImage_DM810X_TI_EVM", sim::UImage(sim::Filler(kib * 1024, 7))}, {"upgradefinish", "#!/bin/sh\nexit 0\n"}},
        kArchive);
    if (archive.empty()) {
        return "tar failed on the archive";
    }
    rig.bytes = archive.size();
    rig.blocks = static_cast<uint32_t>((rig.bytes + kBlockSize - 1) / kBlockSize);
    return {};
}

double Median(const std::vector<Run> &runs, const std::function<double(const Run &)> &field)
{
    std::vector<double> v;
    for (const Run &r : runs) {
        v.push_back(field(r));
    }
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

double Best(const std::vector<Run> &runs)
{
    double b = 0;
    for (const Run &r : runs) {
        b = std::max(b, r.rate);
    }
    return b;
}

void PrintCpu(const char *what, const std::vector<Run> &runs)
{
    const double ht = Median(runs, [](const Run &r) { return r.host.total; });
    const double hu = Median(runs, [](const Run &r) { return r.host.user; });
    const double hs = Median(runs, [](const Run &r) { return r.host.sys; });
    const double ut = Median(runs, [](const Run &r) { return r.unit.total; });
    const double uu = Median(runs, [](const Run &r) { return r.unit.user; });
    const double us = Median(runs, [](const Run &r) { return r.unit.sys; });
    std::printf("  %-5s host %5.1f (user %4.1f, sys %5.1f)   unit %5.1f (user %4.1f, sys %5.1f)", what, ht, hu, hs, ut,
                uu, us);
}

void Report(const std::vector<int> &windows, const std::vector<std::vector<Run>> &push,
            const std::vector<std::vector<Run>> &plain)
{
    std::printf("window  KB/s: push (median, best)  plain (median, best)  push/plain (medians, bests)\n");
    double top = 0;
    int topWindow = 0;
    for (size_t i = 0; i < windows.size(); ++i) {
        const double a = Median(push[i], [](const Run &r) { return r.rate; });
        const double b = Median(plain[i], [](const Run &r) { return r.rate; });
        std::printf("%6d        %7.0f %7.0f        %7.0f %7.0f            %5.2f %5.2f\n", windows[i], a / 1e3,
                    Best(push[i]) / 1e3, b / 1e3, Best(plain[i]) / 1e3, a / b, Best(push[i]) / Best(plain[i]));
        if (a / b > top) {
            top = a / b;
            topWindow = windows[i];
        }
    }
    std::printf("best window (medians): %d, push at %.0f %% of the plain loop\n", topWindow, 100.0 * top);
    std::printf("CPU a block, us (median; push: 10 %% to 90 %% of the transfer, plain: the loop)\n");
    for (size_t i = 0; i < windows.size(); ++i) {
        std::printf("window %2d\n", windows[i]);
        PrintCpu("push", push[i]);
        std::printf("\n");
        PrintCpu("plain", plain[i]);
        std::printf("\n");
    }
}

int Bench(size_t kib, int rounds, const std::vector<int> &windows)
{
    sbx::Enter();
    Rig rig;
    const std::string err = SetUp(rig, kib);
    if (!err.empty()) {
        std::printf("usbnet_transfer: set-up: %s\n", err.c_str());
        return 1;
    }
    std::printf("== USB network link: %zu KiB archive, vou-update -u %s to the real update service over a %s <-> %s "
                "veth pair\n   (two network namespaces), beside a plain UDP loop of %zu-byte requests and %zu-byte "
                "answers; %d rounds\n",
                kib, rig.unitAddr.c_str(), kUnitInterface, kHostInterface, kRequestLen, kAnswerLen, rounds);
    std::vector<std::vector<Run>> push(windows.size()), plain(windows.size());
    for (int round = 0; round < rounds; ++round) {
        for (size_t i = 0; i < windows.size(); ++i) {
            plain[i].push_back(PlainRun(rig, windows[i]));
            push[i].push_back(PushRun(rig, windows[i]));
            if (plain[i].back().rate < 0 || push[i].back().rate < 0) {
                return 1;
            }
        }
    }
    Report(windows, push, plain);
    return 0;
}

}  // namespace

int main(int argc, char **argv)
{
    setvbuf(stdout, nullptr, _IOLBF, 0);
    const std::string mode = argc > 1 ? argv[1] : "";
    if (mode == "netns-exec" && argc > 3) {
        return NetnsExec(argv[2], argv + 3);
    }
    if (mode == "plain-unit" && argc == 4) {
        return PlainUnit(argv[2], static_cast<uint16_t>(std::atoi(argv[3])));
    }
    if (mode == "plain-host" && argc == 6) {
        return PlainHost(argv[2], static_cast<uint16_t>(std::atoi(argv[3])), static_cast<uint32_t>(std::atoi(argv[4])),
                         static_cast<uint32_t>(std::atoi(argv[5])));
    }
    const size_t kib = argc > 1 ? static_cast<size_t>(std::atol(argv[1])) : 8192;
    const int rounds = argc > 2 ? std::atoi(argv[2]) : 3;
    std::vector<int> windows;
    for (int i = 3; i < argc; ++i) {
        windows.push_back(std::atoi(argv[i]));
    }
    if (windows.empty()) {
        windows = {1, 16, 32};
    }
    if (kib == 0 || rounds <= 0 || std::any_of(windows.begin(), windows.end(), [](int w) { return w <= 0; })) {
        std::fprintf(stderr, "usage: usbnet_transfer [KIB [ROUNDS [WINDOW...]]]\n");
        return 2;
    }
    return Bench(kib, rounds, windows);
}
