// The unit on a real USB link, in one guest: the real update service on a
// configfs gadget (/dev/ttyGS0, usb0 in a network namespace of its own) and
// the real host tool on the host drivers' /dev/ttyACM* and CDC Ethernet
// interface (usb_gadget.h). A cable pull is the gadget's unbind from
// dummy_hcd's controller, a replug the bind again.
//
//   usb_vm_test HOST_TOOL [figures]
//
// The scenarios are the table of tests/support/usb_scenarios.h, which the
// sandbox runs against its stand-ins too. One line per check, closing with
// "N passed, N failed". With "figures", after the checks: the time from a
// replug to the first answered state per link, and a push over each real
// link beside the same push over a pty relay and a veth pair (the
// sandbox's stand-ins), printed, never checked.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/klog.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "board.h"
#include "guest_check.h"
#include "usb_gadget.h"
#include "usb_scenarios.h"

using guest::Check;
using guest::Line;
using guest::Note;
using guest::Now;
using guest::SleepMs;

namespace {

constexpr char kUnitLog[] = "/tmp/update.log";
constexpr char kHostLog[] = "/tmp/host.log";

std::string g_tool;

// The whole kernel log (softdog says "Triggered" when it expires).
std::string KernelLog()
{
    const int size = klogctl(10, nullptr, 0);  // SYSLOG_ACTION_SIZE_BUFFER
    std::string text(size > 0 ? static_cast<size_t>(size) : 0, '\0');
    const int n = size > 0 ? klogctl(3, text.data(), size) : 0;  // SYSLOG_ACTION_READ_ALL
    text.resize(n > 0 ? static_cast<size_t>(n) : 0);
    return text;
}

constexpr char kArchiveOnUnit[] = "/mnt/userdata/tmp/usbupdate.tar.gz";
constexpr int kBlockBytes = 980;  // a load-data block's payload

// Runs PROGRAM with ARGV to its end (at most limitS seconds, then killed),
// its output in OUT_PATH; the exit status, 128 + the signal when killed.
int Run(const std::vector<std::string> &argv, const std::string &outPath, double limitS)
{
    const pid_t pid = fork();
    if (pid == 0) {
        guest::OutputTo(outPath.c_str());
        std::vector<char *> args;
        for (const std::string &a : argv) {
            args.push_back(const_cast<char *>(a.c_str()));
        }
        args.push_back(nullptr);
        execv(args[0], args.data());
        _exit(127);
    }
    const double end = Now() + limitS;
    int status = 0;
    for (;;) {
        const pid_t r = waitpid(pid, &status, WNOHANG);
        if (r == pid) {
            break;
        }
        if (r < 0 || Now() > end) {
            kill(pid, SIGKILL);
            waitpid(pid, &status, 0);
            break;
        }
        SleepMs(20);
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// The cable between the unit's gadget and the workstation's host drivers.
class GadgetCable : public usbsc::UsbCable {
public:
    ~GadgetCable() override { StopWatcher(); }

    std::string Name() override { return "dummy_hcd"; }

    // Plugs the cable and waits for the workstation to see both functions,
    // then gives its (new) interface the host's address.
    bool Replug(std::string &why) override
    {
        StopWatcher();
        if (plugged_) {
            return true;  // an armed pull that never fired
        }
        const double t = Now();
        if (why = usbvm::Bind(); !why.empty()) {
            return false;
        }
        const double end = t + 60;
        while ((tty_ = usbvm::HostTty()).empty() || (iface_ = usbvm::HostIface()).empty()) {
            if (Now() > end) {
                why = "the workstation saw no " + std::string(tty_.empty() ? "ACM tty" : "CDC Ethernet interface") +
                      " within 60 s of the bind to " + usbvm::kController + "; " + usbvm::HostView();
                // The kernel's last words on the link, for the log; their absence says enough.
                (void)!std::system("dmesg | grep -iE 'usb|cdc|acm|ecm|gadget' | tail -30");
                return false;
            }
            SleepMs(20);
        }
        enumerated_ = Now() - t;
        plugged_ = true;
        why = usbvm::Address(iface_, usbvm::kHostAddr);
        return why.empty();
    }

    // Pulls it and waits until the workstation's devices are gone.
    bool Pull(std::string &why) override
    {
        if (why = usbvm::Unbind(); !why.empty()) {
            return false;
        }
        plugged_ = false;
        const double end = Now() + 30;
        while (!usbvm::HostTty().empty() || !usbvm::HostIface().empty()) {
            if (Now() > end) {
                why = "the workstation still has its devices 30 s after the unbind";
                return false;
            }
            SleepMs(20);
        }
        return true;
    }

    // Watches the unit's archive file: once a load start has begun it anew
    // (it is missing or shorter than the mark) and it has grown past the
    // mark, the cable is pulled.
    bool ArmPullAfterBlocks(usbsc::Link, int blocks, std::string &) override
    {
        StopWatcher();
        stop_ = false;
        const off_t mark = static_cast<off_t>(blocks) * kBlockBytes;
        watcher_ = std::thread([this, mark] {
            bool begun = false;
            const double end = Now() + 300;
            while (!stop_ && Now() < end) {
                struct stat st{};
                const bool there = stat(kArchiveOnUnit, &st) == 0;
                begun = begun || !there || st.st_size < mark;
                if (begun && there && st.st_size >= mark) {
                    std::string why;
                    if (!Pull(why)) {
                        Line("note - the armed pull failed: " + why);
                    }
                    return;
                }
                usleep(1000);
            }
        });
        return true;
    }

    std::vector<std::string> LinkArgs(usbsc::Link link) override
    {
        if (link == usbsc::Link::kSerial) {
            return {"-d", tty_};
        }
        return {"-u", std::string(usbvm::kUnitAddr) + "%" + iface_};
    }

    std::string UnitOutput() override { return guest::ReadFile(kUnitLog); }

    bool NandHolds(const std::string &image) override
    {
        const char *path = "/tmp/nand-check.img";
        return guest::WriteFile(path, std::vector<uint8_t>(image.begin(), image.end())) &&
               my_nand_verify_from_file(path, "/dev/mtd2", 0) == 0;
    }

    bool UnitHasFile(const std::string &path) override { return guest::Exists(path.c_str()); }

    // Expiries since the mark: on the ARM machine earlier sections end
    // services that hand the watchdog over, and softdog expires after each.
    bool WatchdogExpired() override { return Expiries() > expiriesAtMark_; }
    void MarkWatchdog() { expiriesAtMark_ = Expiries(); }

    std::string ToolPath() override { return g_tool; }

    // Packed by the guest's BusyBox tar.
    std::string MakeArchive(const std::string &name, const std::string &image, const std::string &finishScript) override
    {
        const std::string dir = "/tmp/archive-" + name;
        const std::string out = "/tmp/" + name + ".tar.gz";
        mkdir(dir.c_str(), 0755);
        const bool written =
            guest::WriteFile((dir + "/uImage_DM810X_TI_EVM").c_str(), std::vector<uint8_t>(image.begin(), image.end())) &&
            guest::WriteFile((dir + "/upgradefinish").c_str(),
                             std::vector<uint8_t>(finishScript.begin(), finishScript.end())) &&
            chmod((dir + "/upgradefinish").c_str(), 0755) == 0;
        const std::string tar = "tar -C " + dir + " -czf " + out + " uImage_DM810X_TI_EVM upgradefinish";
        return written && std::system(tar.c_str()) == 0 ? out : "";
    }

    usbsc::ToolRun RunTool(const std::vector<std::string> &argv) override
    {
        const std::string out = "/tmp/tool-" + std::to_string(++runs_) + ".out";
        usbsc::ToolRun run;
        run.status = Run(argv, out, 600);
        run.output = guest::ReadFile(out.c_str());
        unlink(out.c_str());
        std::string line = "$";
        for (const std::string &a : argv) {
            line += " " + a;
        }
        AppendHostLog(line + " -> " + std::to_string(run.status) + "\n" + run.output);
        return run;
    }

    void Pause() override { SleepMs(50); }

    const std::string &Iface() const { return iface_; }
    const std::string &Tty() const { return tty_; }
    double Enumerated() const { return enumerated_; }

private:
    void StopWatcher()
    {
        stop_ = true;
        if (watcher_.joinable()) {
            watcher_.join();
        }
    }

    static int Expiries()
    {
        const std::string log = KernelLog();
        int n = 0;
        for (size_t at = log.find("Triggered"); at != std::string::npos; at = log.find("Triggered", at + 1)) {
            ++n;
        }
        return n;
    }

    static void AppendHostLog(const std::string &text)
    {
        const int fd = open(kHostLog, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
        if (fd >= 0) {
            (void)!write(fd, text.data(), text.size());
            close(fd);
        }
    }

    std::string tty_, iface_;
    double enumerated_ = 0;
    bool plugged_ = false;
    int expiriesAtMark_ = 0;
    std::atomic<int> runs_{0};
    std::atomic<bool> stop_{false};
    std::thread watcher_;
};

// ----------------------------------------------------------------- figures
// Printed, never asserted: the real links beside the stand-ins the sandbox
// uses (a pty relay, a veth pair), measured in this one run, and the time
// from a replug to the first answered state.

// The host tool's "transfer: N bytes in S s" as bytes a second; 0 without it.
double TransferRate(const std::string &output)
{
    const size_t at = output.find("transfer: ");
    double bytes = 0, seconds = 0;
    if (at == std::string::npos || std::sscanf(output.c_str() + at, "transfer: %lf bytes in %lf s", &bytes, &seconds) != 2 ||
        seconds <= 0) {
        return 0;
    }
    return bytes / seconds;
}

// A push of a 1 MB image over one link; bytes a second of its transfer.
double PushRate(usbsc::UsbCable &cable, usbsc::Link link)
{
    const std::string archive =
        cable.MakeArchive("usbvm-figure", usbsc::ScenarioImage(1000000, 77), usbsc::FinishScript("figure", 0));
    usbsc::ScenarioRun run(cable);
    const usbsc::ToolRun push = run.Tool(link, {"push", archive});
    return push.status == usbsc::kToolOk ? TransferRate(push.output) : 0;
}

// Seconds from the bind to the first state answered over `link`.
double ReplugToState(GadgetCable &cable, usbsc::Link link)
{
    std::string why;
    if (!cable.Pull(why)) {
        return -1;
    }
    const double t = Now();
    if (!cable.Replug(why)) {
        return -1;
    }
    usbsc::ScenarioRun run(cable);
    for (int i = 0; i < 100; ++i) {
        if (run.Tool(link, {"-t", "200", "-r", "0", "state"}).status == usbsc::kToolOk) {
            return Now() - t;
        }
    }
    return -1;
}

// The stand-ins: the service's /dev/ttyGS0 a pty joined by a relay thread
// to the host's pty, its usb0 one end of a veth pair.
class StandInCable : public GadgetCable {
public:
    std::string Name() override { return "stand-ins"; }

    std::string SetUp()
    {
        int slave = -1;
        unit_ = OpenPty(slave, "/dev/ttyGS0");
        host_ = OpenPty(hostSlave_, nullptr);
        if (unit_ < 0 || host_ < 0) {
            return Failed("pseudo-terminal", "posix_openpt", errno);
        }
        close(slave);
        relay_ = std::thread([this] { Relay(); });
        if (std::string why = usbvm::MakeVethPair(usbvm::kUnitIface, "vethhost"); !why.empty()) {
            return why;
        }
        return usbvm::Address("vethhost", usbvm::kHostAddr);
    }

    std::vector<std::string> LinkArgs(usbsc::Link link) override
    {
        if (link == usbsc::Link::kSerial) {
            return {"-d", hostName_};
        }
        return {"-u", std::string(usbvm::kUnitAddr) + "%vethhost"};
    }

    ~StandInCable() override
    {
        stop_ = true;
        if (relay_.joinable()) {
            relay_.join();
        }
    }

private:
    static std::string Failed(const char *what, const char *step, int err) { return usbvm::Failed(what, step, err); }

    // A pty master; its slave's name linked at `link`, or kept for the host.
    int OpenPty(int &slave, const char *link)
    {
        const int master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
        if (master < 0 || grantpt(master) != 0 || unlockpt(master) != 0) {
            return -1;
        }
        const std::string name = ptsname(master);
        // The slave held open here: the master sees no hang-up while the
        // programs at either end open and close theirs.
        slave = open(name.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
        if (link) {
            unlink(link);
            if (symlink(name.c_str(), link) != 0) {
                return -1;
            }
        } else {
            hostName_ = name;
        }
        return master;
    }

    void Relay()
    {
        struct pollfd fds[2] = {{unit_, POLLIN, 0}, {host_, POLLIN, 0}};
        char buf[4096];
        while (!stop_) {
            if (poll(fds, 2, 100) <= 0) {
                continue;
            }
            for (int i = 0; i < 2; ++i) {
                const ssize_t n = (fds[i].revents & POLLIN) ? read(fds[i].fd, buf, sizeof buf) : 0;
                for (ssize_t done = 0; n > 0 && done < n;) {
                    const ssize_t w = write(fds[1 - i].fd, buf + done, static_cast<size_t>(n - done));
                    if (w <= 0) {
                        break;
                    }
                    done += w;
                }
            }
        }
    }

    int unit_ = -1, host_ = -1, hostSlave_ = -1;
    std::string hostName_;
    std::atomic<bool> stop_{false};
    std::thread relay_;
};

// Removes the gadget's functions, so that /dev/ttyGS0 and usb0 go with them.
void RemoveGadgetFunctions()
{
    const std::string g = usbvm::kGadget;
    usbvm::Unbind();
    for (const char *f : {"acm.GS0", "ecm.usb0"}) {
        unlink((g + "/configs/c.1/" + f).c_str());
        rmdir((g + "/functions/" + f).c_str());
    }
}

void Figures(GadgetCable &cable, pid_t &unit)
{
    Line("== figures (printed, not checked)");
    for (const usbsc::Link link : usbsc::kLinks) {
        const double t = ReplugToState(cable, link);
        Note("figure: replug to the first answered state over the %s link: %.2f s (enumeration %.2f s)",
             usbsc::LinkName(link), t, cable.Enumerated());
    }
    const double real[2] = {PushRate(cable, usbsc::Link::kSerial), PushRate(cable, usbsc::Link::kNetwork)};
    Note("figure: push of 1 MB over the gadget: serial (cdc_acm) %.0f KiB/s, network (cdc_ether) %.0f KiB/s",
         real[0] / 1024, real[1] / 1024);
    kill(unit, SIGINT);
    waitpid(unit, nullptr, 0);
    unit = -1;
    // The unit's namespace went with it, and usb0 came back here.
    RemoveGadgetFunctions();
    StandInCable stand;
    std::string why = stand.SetUp();
    if (why.empty() && (unit = usbvm::StartUnit("/bin/update", "/tmp/update-standin.log", why)) < 0) {
        why = "the service on the stand-ins: " + why;
    }
    usbsc::ScenarioRun probe(stand);
    if (!why.empty() || !probe.StateAnswers(usbsc::Link::kSerial, why)) {
        Note("figure: the stand-ins could not be set up: %s", why.c_str());
        return;
    }
    const double standIn[2] = {PushRate(stand, usbsc::Link::kSerial), PushRate(stand, usbsc::Link::kNetwork)};
    const char *names[2] = {"gadget serial (cdc_acm) / pty relay", "gadget network (cdc_ether) / veth pair"};
    for (int i = 0; i < 2; ++i) {
        Note("figure: push of 1 MB, %s: %.0f / %.0f KiB/s, ratio %.2f", names[i], real[i] / 1024, standIn[i] / 1024,
             standIn[i] > 0 ? real[i] / standIn[i] : 0);
    }
}

}  // namespace

int main(int argc, char **argv)
{
    guest::RefuseOutsideTheGuest("usb_vm_test");
    if (argc != 2 && !(argc == 3 && std::strcmp(argv[2], "figures") == 0)) {
        std::fprintf(stderr, "usage: usb_vm_test HOST_TOOL [figures]\n");
        return 2;
    }
    g_tool = argv[1];
    signal(SIGPIPE, SIG_IGN);

    std::string why = usbvm::MakeGadget();
    if (!Check(why.empty(), "the configfs gadget (ACM and ECM) is made %s", why.c_str())) {
        return guest::Summary();
    }
    Check(guest::Exists("/dev/ttyGS0"), "the ACM function gives the unit /dev/ttyGS0");
    GadgetCable cable;
    const bool plugged = cable.Replug(why);
    if (!Check(plugged, "bound to %s, the workstation sees %s and %s (%.2f s) %s", usbvm::kController,
               cable.Tty().c_str(), cable.Iface().c_str(), cable.Enumerated(), why.c_str())) {
        return guest::Summary();
    }
    // u_ether registers the network device when the function is first bound.
    Check(if_nametoindex(usbvm::kUnitIface) != 0, "the ECM function gives the unit usb0");
    const pid_t unit = usbvm::StartUnit("/bin/update", kUnitLog, why);
    if (!Check(unit > 0, "update runs in a network namespace holding usb0 at %s %s", usbvm::kUnitAddr, why.c_str())) {
        return guest::Summary();
    }
    Check(if_nametoindex(usbvm::kUnitIface) == 0, "usb0 left the workstation's namespace");
    // The service is up once a state answers on the serial link.
    usbsc::ScenarioRun probe(cable);
    Check(probe.StateAnswers(usbsc::Link::kSerial, why) || probe.StateAnswers(usbsc::Link::kSerial, why),
          "update answers state over the serial link %s", why.c_str());
    // The service holds the watchdog now: an expiry from here on is its.
    cable.MarkWatchdog();

    Line("== the cable scenarios");
    for (const usbsc::ScenarioResult &r : usbsc::RunUsbScenarios(cable)) {
        Check(r.passed, "%s: %s", cable.Name().c_str(), r.Line().c_str());
    }
    Check(waitpid(unit, nullptr, WNOHANG) == 0, "update still runs after every pull");
    Line("--- update's output");
    Line(guest::ReadFile(kUnitLog));
    Line("--- the host tool's runs");
    Line(guest::ReadFile(kHostLog));
    Line("---");
    pid_t running = unit;
    if (argc > 2 && std::strcmp(argv[2], "figures") == 0) {
        Figures(cable, running);
    }
    if (running > 0) {
        kill(running, SIGINT);
        waitpid(running, nullptr, 0);
    }
    return guest::Summary();
}
