// The unit's USB side as a real gadget, and the workstation's as the real
// host drivers, in one guest: a configfs gadget with one ACM and one ECM
// function bound to dummy_hcd's controller (the unit's /dev/ttyGS0 and usb0),
// enumerated by cdc_acm and cdc_ether (the workstation's /dev/ttyACM* and a
// CDC Ethernet interface). A cable pull is the gadget's unbind from its
// controller, a replug the bind again.
//
// The unit lives in a network namespace of its own, holding usb0 at the
// unit's address; the host tool runs in the guest's first namespace on the
// host drivers' devices. BusyBox's ip cannot move links between namespaces,
// so that is done here with one rtnetlink request, and addresses with ioctls.
#ifndef TESTS_VM_GUEST_USB_GADGET_H
#define TESTS_VM_GUEST_USB_GADGET_H

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "guest_check.h"

namespace usbvm {

constexpr char kGadget[] = "/sys/kernel/config/usb_gadget/vou";
constexpr char kController[] = "dummy_udc.0";
constexpr char kUnitIface[] = "usb0";
constexpr char kUnitAddr[] = "10.77.0.1";
constexpr char kHostAddr[] = "10.77.0.2";
constexpr char kNetmask[] = "255.255.255.0";

// "PATH: STEP: strerror" for the failure messages.
inline std::string Failed(const std::string &path, const char *step, int err)
{
    return path + ": " + step + ": " + std::strerror(err);
}

// Writes TEXT to a configfs or sysfs attribute; "" when it took, else why not.
inline std::string Put(const std::string &path, const std::string &text)
{
    const int fd = open(path.c_str(), O_WRONLY | O_CLOEXEC);
    if (fd < 0) {
        return Failed(path, "open", errno);
    }
    const ssize_t n = write(fd, text.data(), text.size());
    const int err = errno;
    close(fd);
    return n == static_cast<ssize_t>(text.size()) ? "" : Failed(path, "write", n < 0 ? err : EIO);
}

inline std::string MakeDir(const std::string &path)
{
    return mkdir(path.c_str(), 0755) == 0 || errno == EEXIST ? "" : Failed(path, "mkdir", errno);
}

// The gadget's tree: device ids and strings, one configuration holding the
// ACM function (the unit's /dev/ttyGS0) and the ECM function (usb0). Not
// bound yet.
inline std::string MakeGadget()
{
    const std::string g = kGadget;
    const std::vector<std::pair<std::string, std::string>> attrs = {
        {g + "/idVendor", "0x1d6b"},       // Linux Foundation
        {g + "/idProduct", "0x0104"},      // multifunction composite gadget
        {g + "/bcdDevice", "0x0100"},
        {g + "/strings/0x409/manufacturer", "vou test"},
        {g + "/strings/0x409/product", "video output unit"},
        {g + "/strings/0x409/serialnumber", "vm0001"},
        {g + "/configs/c.1/strings/0x409/configuration", "serial and network"},
        {g + "/configs/c.1/MaxPower", "120"},
    };
    for (const std::string &dir : {g, g + "/strings/0x409", g + "/configs/c.1", g + "/configs/c.1/strings/0x409",
                                   g + "/functions/acm.GS0", g + "/functions/ecm.usb0"}) {
        if (std::string why = MakeDir(dir); !why.empty()) {
            return why;
        }
    }
    for (const auto &[path, value] : attrs) {
        if (std::string why = Put(path, value); !why.empty()) {
            return why;
        }
    }
    for (const char *f : {"acm.GS0", "ecm.usb0"}) {
        const std::string link = g + "/configs/c.1/" + f;
        if (symlink((g + "/functions/" + f).c_str(), link.c_str()) != 0 && errno != EEXIST) {
            return Failed(link, "symlink", errno);
        }
    }
    return "";
}

// Plugs the cable: the gadget bound to dummy_hcd's controller.
inline std::string Bind() { return Put(std::string(kGadget) + "/UDC", std::string(kController) + "\n"); }
// Pulls it: the gadget unbound (what `echo "" > UDC` writes).
inline std::string Unbind() { return Put(std::string(kGadget) + "/UDC", "\n"); }

// The driver bound to the device behind a network interface, as its uevent
// says ("DRIVER=cdc_ether"); "" when there is none.
inline std::string DriverOf(const std::string &iface)
{
    const std::string uevent = guest::ReadFile(("/sys/class/net/" + iface + "/device/uevent").c_str());
    const size_t at = uevent.find("DRIVER=");
    return at == std::string::npos ? "" : uevent.substr(at + 7, uevent.find('\n', at) - at - 7);
}

// The workstation's CDC Ethernet interface, found by its driver (its name
// may change from one plug to the next); "" when there is none.
inline std::string HostIface()
{
    std::string found;
    DIR *d = opendir("/sys/class/net");
    if (!d) {
        return found;
    }
    while (const dirent *e = readdir(d)) {
        if (e->d_name[0] != '.' && DriverOf(e->d_name) == "cdc_ether") {
            found = e->d_name;
            break;
        }
    }
    closedir(d);
    return found;
}

// What the workstation's network interfaces are, with their drivers, and
// the kernel's last lines on USB: for a failure message.
inline std::string HostView()
{
    std::string view = "interfaces:";
    if (DIR *d = opendir("/sys/class/net")) {
        while (const dirent *e = readdir(d)) {
            if (e->d_name[0] == '.') {
                continue;
            }
            view += std::string(" ") + e->d_name + "(" + DriverOf(e->d_name) + ")";
        }
        closedir(d);
    }
    return view;
}

// The workstation's ACM tty; "" when there is none.
inline std::string HostTty()
{
    for (int i = 0; i < 8; ++i) {
        const std::string path = "/dev/ttyACM" + std::to_string(i);
        if (guest::Exists(path.c_str())) {
            return path;
        }
    }
    return "";
}

// Gives IFACE (in the caller's namespace) the address ADDR/24 and brings it up.
inline std::string Address(const std::string &iface, const char *addr)
{
    const int s = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (s < 0) {
        return Failed(iface, "socket", errno);
    }
    struct ifreq req{};
    std::snprintf(req.ifr_name, sizeof req.ifr_name, "%s", iface.c_str());
    auto *in = reinterpret_cast<struct sockaddr_in *>(&req.ifr_addr);
    std::string why;
    in->sin_family = AF_INET;
    inet_pton(AF_INET, addr, &in->sin_addr);
    if (ioctl(s, SIOCSIFADDR, &req) != 0) {
        why = Failed(iface, "SIOCSIFADDR", errno);
    }
    inet_pton(AF_INET, kNetmask, &in->sin_addr);
    if (why.empty() && ioctl(s, SIOCSIFNETMASK, &req) != 0) {
        why = Failed(iface, "SIOCSIFNETMASK", errno);
    }
    if (why.empty() && ioctl(s, SIOCGIFFLAGS, &req) != 0) {
        why = Failed(iface, "SIOCGIFFLAGS", errno);
    }
    req.ifr_flags = static_cast<short>(req.ifr_flags | IFF_UP);
    if (why.empty() && ioctl(s, SIOCSIFFLAGS, &req) != 0) {
        why = Failed(iface, "SIOCSIFFLAGS", errno);
    }
    close(s);
    return why;
}

// Brings "lo" up in the caller's namespace.
inline std::string LoopbackUp()
{
    const int s = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    struct ifreq req{};
    std::snprintf(req.ifr_name, sizeof req.ifr_name, "lo");
    std::string why;
    if (s < 0 || ioctl(s, SIOCGIFFLAGS, &req) != 0) {
        why = Failed("lo", "SIOCGIFFLAGS", errno);
    } else {
        req.ifr_flags = static_cast<short>(req.ifr_flags | IFF_UP);
        if (ioctl(s, SIOCSIFFLAGS, &req) != 0) {
            why = Failed("lo", "SIOCSIFFLAGS", errno);
        }
    }
    if (s >= 0) {
        close(s);
    }
    return why;
}

// One rtnetlink request with its attributes, answered by an acknowledgement.
class LinkRequest {
public:
    explicit LinkRequest(unsigned index)
    {
        auto *nh = Header();
        nh->nlmsg_len = NLMSG_LENGTH(sizeof(struct ifinfomsg));
        nh->nlmsg_type = RTM_NEWLINK;
        nh->nlmsg_flags = NLM_F_REQUEST | NLM_F_ACK;
        nh->nlmsg_seq = 1;
        auto *ifi = reinterpret_cast<struct ifinfomsg *>(buf_ + NLMSG_HDRLEN);
        ifi->ifi_family = AF_UNSPEC;
        ifi->ifi_index = static_cast<int>(index);
    }

    void Create() { Header()->nlmsg_flags |= NLM_F_CREATE | NLM_F_EXCL; }

    // Appends an attribute; its offset, for Close when it nests others.
    size_t Open(unsigned short type, const void *data = nullptr, size_t len = 0)
    {
        const size_t at = Header()->nlmsg_len;
        auto *attr = reinterpret_cast<struct rtattr *>(buf_ + at);
        attr->rta_type = type;
        attr->rta_len = static_cast<unsigned short>(RTA_LENGTH(len));
        if (len > 0) {
            std::memcpy(buf_ + at + RTA_LENGTH(0), data, len);
        }
        Header()->nlmsg_len = static_cast<uint32_t>(at + RTA_ALIGN(attr->rta_len));
        return at;
    }
    void Put(unsigned short type, const std::string &text) { Open(type, text.c_str(), text.size() + 1); }
    // Raw bytes inside the current attribute (a nested ifinfomsg).
    void Raw(const void *data, size_t len)
    {
        std::memcpy(buf_ + Header()->nlmsg_len, data, len);
        Header()->nlmsg_len = static_cast<uint32_t>(Header()->nlmsg_len + NLMSG_ALIGN(len));
    }
    void Close(size_t at)
    {
        reinterpret_cast<struct rtattr *>(buf_ + at)->rta_len = static_cast<unsigned short>(Header()->nlmsg_len - at);
    }

    // "" once the kernel acknowledged it.
    std::string Send(const std::string &what)
    {
        const int s = socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE);
        if (s < 0) {
            return Failed("rtnetlink", "socket", errno);
        }
        std::string why;
        char answer[512];
        const ssize_t len = Header()->nlmsg_len;
        if (send(s, buf_, static_cast<size_t>(len), 0) != len) {
            why = Failed(what, "RTM_NEWLINK send", errno);
        } else if (const ssize_t n = recv(s, answer, sizeof answer, 0);
                   n < static_cast<ssize_t>(NLMSG_LENGTH(sizeof(nlmsgerr)))) {
            why = Failed(what, "RTM_NEWLINK answer", n < 0 ? errno : EPROTO);
        } else {
            const auto *nh = reinterpret_cast<const struct nlmsghdr *>(answer);
            const auto *err = reinterpret_cast<const struct nlmsgerr *>(answer + NLMSG_HDRLEN);
            if (nh->nlmsg_type != NLMSG_ERROR || err->error != 0) {
                why = Failed(what, "RTM_NEWLINK", nh->nlmsg_type == NLMSG_ERROR ? -err->error : EPROTO);
            }
        }
        close(s);
        return why;
    }

private:
    struct nlmsghdr *Header() { return reinterpret_cast<struct nlmsghdr *>(buf_); }
    alignas(struct nlmsghdr) char buf_[512] = {};
};

// A veth pair: NAME here and PEER, its other end.
inline std::string MakeVethPair(const std::string &name, const std::string &peer)
{
    LinkRequest req(0);
    req.Create();
    req.Put(IFLA_IFNAME, name);
    const size_t info = req.Open(IFLA_LINKINFO);
    req.Put(IFLA_INFO_KIND, "veth");
    const size_t data = req.Open(IFLA_INFO_DATA);
    const size_t peerAt = req.Open(1);  // VETH_INFO_PEER
    const struct ifinfomsg peerInfo = {};
    req.Raw(&peerInfo, sizeof peerInfo);
    req.Put(IFLA_IFNAME, peer);
    req.Close(peerAt);
    req.Close(data);
    req.Close(info);
    return req.Send(name + " (veth)");
}

// Moves IFACE into the network namespace of process PID (RTM_NEWLINK with
// IFLA_NET_NS_PID), waiting for the kernel's acknowledgement.
inline std::string MoveToNamespace(const char *iface, pid_t pid)
{
    const unsigned index = if_nametoindex(iface);
    if (index == 0) {
        return Failed(iface, "if_nametoindex", errno);
    }
    LinkRequest req(index);
    const uint32_t target = static_cast<uint32_t>(pid);
    req.Open(IFLA_NET_NS_PID, &target, sizeof target);
    return req.Send(iface);
}

// Starts PROGRAM (output in OUT_PATH) in a network namespace of its own that
// holds the gadget's usb0 at the unit's address; -1 with `why` on failure.
inline pid_t StartUnit(const char *program, const char *outPath, std::string &why)
{
    int ready[2], go[2];
    if (pipe2(ready, O_CLOEXEC) != 0 || pipe2(go, O_CLOEXEC) != 0) {
        why = Failed("pipe", "pipe2", errno);
        return -1;
    }
    const pid_t pid = fork();
    if (pid == 0) {
        char c = unshare(CLONE_NEWNET) == 0 ? 'y' : 'n';
        (void)!write(ready[1], &c, 1);
        if (c != 'y' || read(go[0], &c, 1) != 1 || c != 'y') {
            _exit(126);
        }
        std::string failed = LoopbackUp();
        if (failed.empty()) {
            failed = Address(kUnitIface, kUnitAddr);
        }
        if (!failed.empty()) {
            std::fprintf(stderr, "unit namespace: %s\n", failed.c_str());
            _exit(126);
        }
        guest::OutputTo(outPath);
        execl(program, program, static_cast<char *>(nullptr));
        _exit(127);
    }
    close(ready[1]);
    close(go[0]);
    char c = 'n';
    if (pid < 0) {
        why = Failed(program, "fork", errno);
    } else if (read(ready[0], &c, 1) != 1 || c != 'y') {
        why = "the unit's process could not enter a network namespace of its own";
    } else {
        why = MoveToNamespace(kUnitIface, pid);
        c = why.empty() ? 'y' : 'n';
        (void)!write(go[1], &c, 1);
    }
    close(ready[0]);
    close(go[1]);
    if (!why.empty() && pid > 0) {
        waitpid(pid, nullptr, 0);
        return -1;
    }
    return pid;
}

}  // namespace usbvm

#endif
