// The unit on a real USB link, in one guest: the real update service on a
// configfs gadget (/dev/ttyGS0, usb0 in a network namespace of its own) and
// the real host tool on the host drivers' /dev/ttyACM* and CDC Ethernet
// interface (usb_gadget.h). A cable pull is the gadget's unbind from
// dummy_hcd's controller, a replug the bind again.
//
//   usb_vm_test HOST_TOOL ARCHIVE_DIR
//
// ARCHIVE_DIR holds the runner's archives (NAME.tar.gz, the kernel image of
// each in NAME.img). One line per check, closing with "N passed, N failed".
#include <fcntl.h>
#include <signal.h>
#include <sys/klog.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "board.h"
#include "guest_check.h"
#include "usb_gadget.h"

using guest::Check;
using guest::Line;
using guest::Note;
using guest::Now;
using guest::SleepMs;

namespace {

constexpr char kUnitLog[] = "/tmp/update.log";
constexpr char kHostLog[] = "/tmp/host.log";

std::string g_tool;
std::string g_archives;

// The whole kernel log (softdog says "Triggered" when it expires).
std::string KernelLog()
{
    const int size = klogctl(10, nullptr, 0);  // SYSLOG_ACTION_SIZE_BUFFER
    std::string text(size > 0 ? static_cast<size_t>(size) : 0, '\0');
    const int n = size > 0 ? klogctl(3, text.data(), size) : 0;  // SYSLOG_ACTION_READ_ALL
    text.resize(n > 0 ? static_cast<size_t>(n) : 0);
    return text;
}

// Runs the host tool with ARGS (output appended to the host log), waiting at
// most limitS seconds; its exit status, -1 when it had to be killed.
int RunTool(const std::vector<std::string> &args, double limitS, pid_t *started = nullptr)
{
    const pid_t pid = fork();
    if (pid == 0) {
        const int out = open(kHostLog, O_WRONLY | O_CREAT | O_APPEND, 0644);
        if (out >= 0) {
            dup2(out, STDOUT_FILENO);
            dup2(out, STDERR_FILENO);
            close(out);
        }
        std::vector<char *> argv;
        argv.push_back(g_tool.data());
        for (const std::string &a : args) {
            argv.push_back(const_cast<char *>(a.c_str()));
        }
        argv.push_back(nullptr);
        execv(g_tool.c_str(), argv.data());
        _exit(127);
    }
    if (started) {
        *started = pid;
        return 0;
    }
    const double end = Now() + limitS;
    for (;;) {
        int status = 0;
        const pid_t r = waitpid(pid, &status, WNOHANG);
        if (r == pid) {
            return WIFEXITED(status) ? WEXITSTATUS(status) : -2;
        }
        if (r < 0 || Now() > end) {
            kill(pid, SIGKILL);
            waitpid(pid, &status, 0);
            return -1;
        }
        SleepMs(20);
    }
}

// The cable between the unit's gadget and the workstation's host drivers.
class UsbCable {
public:
    // Plugs the cable and waits for the workstation to see both functions.
    std::string Plug()
    {
        const double t = Now();
        if (std::string why = usbvm::Bind(); !why.empty()) {
            return why;
        }
        const double end = t + 60;
        while ((tty_ = usbvm::HostTty()).empty() || (iface_ = usbvm::HostIface()).empty()) {
            if (Now() > end) {
                return "the workstation saw no " + std::string(tty_.empty() ? "ACM tty" : "CDC Ethernet interface") +
                       " within 60 s of the bind";
            }
            SleepMs(20);
        }
        enumerated_ = Now() - t;
        return usbvm::Address(iface_, usbvm::kHostAddr);
    }

    // Pulls it and waits until the workstation's devices are gone.
    std::string Pull()
    {
        if (std::string why = usbvm::Unbind(); !why.empty()) {
            return why;
        }
        const double end = Now() + 30;
        while (!usbvm::HostTty().empty() || !usbvm::HostIface().empty()) {
            if (Now() > end) {
                return "the workstation still has its devices 30 s after the unbind";
            }
            SleepMs(20);
        }
        ++pulls_;
        return "";
    }

    // The host tool's link options for the serial (true) or network link.
    std::vector<std::string> LinkArgs(bool serial) const
    {
        if (serial) {
            return {"-d", tty_};
        }
        return {"-u", std::string(usbvm::kUnitAddr) + "%" + iface_};
    }

    const std::string &Iface() const { return iface_; }
    const std::string &Tty() const { return tty_; }
    double Enumerated() const { return enumerated_; }
    int Pulls() const { return pulls_; }

private:
    std::string tty_, iface_;
    double enumerated_ = 0;
    int pulls_ = 0;
};

bool NandHolds(const std::string &name)
{
    const std::string image = g_archives + "/" + name + ".img";
    return my_nand_verify_from_file(image.c_str(), "/dev/mtd2", 0) == 0;
}

std::string Archive(const std::string &name) { return g_archives + "/" + name + ".tar.gz"; }

const char *LinkName(bool serial) { return serial ? "serial" : "network"; }

// A push over one link, NAND checked.
void Push(UsbCable &cable, bool serial, const std::string &name, const char *when)
{
    std::vector<std::string> args = cable.LinkArgs(serial);
    args.insert(args.end(), {"-q", "push", Archive(name)});
    const int rc = RunTool(args, 300);
    Check(rc == 0, "%s: a push of %s over the %s link exits with %d", when, name.c_str(), LinkName(serial), rc);
    Check(NandHolds(name), "%s: /dev/mtd2 holds %s's image", when, name.c_str());
}

void Smoke(UsbCable &cable)
{
    Line("== pushes over each link");
    Push(cable, true, "a", "plugged");
    Push(cable, false, "b", "plugged");
}

}  // namespace

int main(int argc, char **argv)
{
    guest::RefuseOutsideTheGuest("usb_vm_test");
    if (argc != 3) {
        std::fprintf(stderr, "usage: usb_vm_test HOST_TOOL ARCHIVE_DIR\n");
        return 2;
    }
    g_tool = argv[1];
    g_archives = argv[2];
    signal(SIGPIPE, SIG_IGN);

    std::string why = usbvm::MakeGadget();
    if (!Check(why.empty(), "the configfs gadget (ACM and ECM) is made %s", why.c_str())) {
        return guest::Summary();
    }
    Check(guest::Exists("/dev/ttyGS0"), "the ACM function gives the unit /dev/ttyGS0");
    UsbCable cable;
    why = cable.Plug();
    if (!Check(why.empty(), "bound to %s, the workstation sees %s and %s (%.2f s) %s", usbvm::kController,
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
    const double end = Now() + 60;
    int rc = -1;
    while (Now() < end && (rc = RunTool([&] {
                               std::vector<std::string> a = cable.LinkArgs(true);
                               a.insert(a.end(), {"-q", "state"});
                               return a;
                           }(), 30)) != 0) {
        SleepMs(200);
    }
    Check(rc == 0, "update answers state over the serial link");

    Smoke(cable);

    Check(KernelLog().find("Triggered") == std::string::npos, "softdog never expired");
    Line("--- update's output");
    Line(guest::ReadFile(kUnitLog));
    Line("--- the host tool's output");
    Line(guest::ReadFile(kHostLog));
    Line("---");
    kill(unit, SIGINT);
    waitpid(unit, nullptr, 0);
    return guest::Summary();
}
