// Which of the workstation's network interfaces leads to a unit. Every unit
// answers on the same address of its own USB network link, so with several
// units plugged in the address alone names none of them: ADDR%IFACE does.
#ifndef VOU_HOST_IFACES_H
#define VOU_HOST_IFACES_H

#include <netinet/in.h>

#include <string>
#include <vector>

namespace vou {

// Splits "ADDR[%IFACE][:PORT]" into "ADDR[:PORT]" and IFACE (empty when none
// is given).
std::string SplitInterface(const std::string &address, std::string &iface);

// Ties a socket to one interface (SO_BINDTODEVICE): its datagrams leave
// through it and only that interface's arrive. False with a message naming
// the interface, the step and the errno.
bool BindToInterface(int fd, const std::string &iface, std::string &error);

// The interfaces that are up and have an IPv4 network holding `addr`, each
// named once, in the order the system lists them.
std::vector<std::string> InterfacesReaching(const in_addr &addr);

// A socket that becomes readable whenever an interface is added, changed
// or removed (rtnetlink's link group; no privilege needed); -1 when the
// system gives none. DrainInterfaceEvents takes its events off.
int WatchInterfaces();
void DrainInterfaceEvents(int fd);
// Where the interface with this index stands. An interface being removed
// goes down first (and its routes with it).
enum class InterfaceState { kGone, kDown, kUp };
InterfaceState StateOfInterface(unsigned index);

}  // namespace vou

#endif
