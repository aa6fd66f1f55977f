/*
 * Answers which network interface leads to an address, and follows interfaces as they come and go.
 * SplitInterface takes the interface name out of an address, and BindToInterface ties a socket to
 * that name; InterfacesReaching finds candidates by comparing networks. WatchInterfaces opens a
 * netlink socket that only signals that something changed: DrainInterfaceEvents throws the
 * messages away, and StateOfInterface then asks the system afresh. Nothing is kept between calls.
 */
#include "ifaces.h"

#include <ifaddrs.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace vou {

std::string SplitInterface(const std::string &address, std::string &iface)
{
    iface.clear();
    const auto pct = address.find('%');
    if (pct == std::string::npos) {
        return address;
    }
    std::string rest = address.substr(pct + 1), port;
    const auto colon = rest.rfind(':');
    if (colon != std::string::npos) {
        port = rest.substr(colon);
        rest.resize(colon);
    }
    iface = rest;
    return address.substr(0, pct) + port;
}

bool BindToInterface(int fd, const std::string &iface, std::string &error)
{
    // IFNAMSIZ counts the terminating zero, so a name of that length is already too long.
    if (iface.empty() || iface.size() >= IFNAMSIZ || if_nametoindex(iface.c_str()) == 0) {
        error = iface + ": no such network interface";
        return false;
    }
    // Unprivileged since Linux 5.7; an older kernel wants CAP_NET_RAW.
    if (setsockopt(fd, SOL_SOCKET, SO_BINDTODEVICE, iface.c_str(), static_cast<socklen_t>(iface.size() + 1)) != 0) {
        error = iface + ": SO_BINDTODEVICE: " + std::strerror(errno) +
                (errno == EPERM ? " (before Linux 5.7 it needs CAP_NET_RAW)" : "");
        return false;
    }
    return true;
}

std::vector<std::string> InterfacesReaching(const in_addr &addr)
{
    std::vector<std::string> names;
    struct ifaddrs *all = nullptr;
    if (getifaddrs(&all) != 0) {
        return names;
    }
    for (const struct ifaddrs *i = all; i != nullptr; i = i->ifa_next) {
        if (i->ifa_addr == nullptr || i->ifa_netmask == nullptr || i->ifa_addr->sa_family != AF_INET ||
            (i->ifa_flags & IFF_UP) == 0) {
            continue;
        }
        const in_addr own = reinterpret_cast<const sockaddr_in *>(i->ifa_addr)->sin_addr;
        const in_addr mask = reinterpret_cast<const sockaddr_in *>(i->ifa_netmask)->sin_addr;
        if (((own.s_addr ^ addr.s_addr) & mask.s_addr) == 0 &&
            std::find(names.begin(), names.end(), i->ifa_name) == names.end()) {
            names.emplace_back(i->ifa_name);
        }
    }
    freeifaddrs(all);
    return names;
}

// The caller owns the descriptor and closes it.
int WatchInterfaces()
{
    const int fd = socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC | SOCK_NONBLOCK, NETLINK_ROUTE);
    if (fd < 0) {
        return -1;
    }
    struct sockaddr_nl group{};
    group.nl_family = AF_NETLINK;
    group.nl_groups = RTMGRP_LINK;
    if (bind(fd, reinterpret_cast<const struct sockaddr *>(&group), sizeof group) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

void DrainInterfaceEvents(int fd)
{
    char buf[8192];
    // ENOBUFS (events lost) ends it too: the caller looks at the system itself.
    while (recv(fd, buf, sizeof buf, MSG_DONTWAIT) > 0) {
    }
}

InterfaceState StateOfInterface(unsigned index)
{
    struct ifreq req{};
    if (if_indextoname(index, req.ifr_name) == nullptr) {
        return InterfaceState::kGone;
    }
    const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    const bool asked = fd >= 0 && ioctl(fd, SIOCGIFFLAGS, &req) == 0;
    if (fd >= 0) {
        close(fd);
    }
    if (!asked) {
        // ENODEV means the interface went between the name lookup and the ioctl. Any other failure
        // counts as up, so that being unable to ask is not taken for a removal.
        return errno == ENODEV || errno == ENXIO ? InterfaceState::kGone : InterfaceState::kUp;
    }
    return (req.ifr_flags & IFF_UP) != 0 ? InterfaceState::kUp : InterfaceState::kDown;
}

}  // namespace vou
