// vou-update list: which of the links that could lead to a unit do, each
// asked for its version and state with a short time-out, and why the others
// do not (busy, not a tty, silent, not a unit).
#ifndef VOU_HOST_SCAN_H
#define VOU_HOST_SCAN_H

#include <string>
#include <vector>

#include "units.h"
#include "updater.h"

namespace vou {

struct ScanEntry {
    UnitLink link;
    bool unit = false;     // it answered as a unit does
    std::string reason;    // not a unit: why
    std::string version;   // a unit: its version record, in words
    uint32_t state = 0;    // a unit: its device state
    uint8_t stateStatus = kStatusFail;
};

// The serial devices a unit could be: /dev/ttyACM* and /dev/ttyUSB*, in order.
std::vector<UnitLink> SerialCandidates(const std::string &dev = "/dev");

// Where every unit answers on its own USB network link.
constexpr const char kUnitUsbNetAddress[] = "10.77.0.1";
// The network interfaces a unit could be behind: those whose driver
// (`sysNet`/IFACE/device/driver) is a USB network link's, cdc_ether or
// rndis_host, whatever their names; each as kUnitUsbNetAddress%IFACE, in
// order of their names.
std::vector<UnitLink> UsbNetCandidates(const std::string &sysNet = "/sys/class/net");

// Asks one link for the unit's version (00/01) and state (00/0C), each
// answer awaited at most timeoutMs.
ScanEntry ProbeUnit(const UnitLink &link, int timeoutMs);

// "hardware NAME, hardware id HHHHHHHH, application version a.b.c.d" from a
// version reply (status byte first); empty when too short.
std::string VersionWords(const Bytes &reply);

// The device state in a state reply (00/0C), 0 when it holds none.
uint32_t StateOfReply(const Bytes &reply);

// How to address a link on the command line: "-d PATH" or "-u ADDR%IFACE".
std::string LinkOption(const UnitLink &link);

}  // namespace vou

#endif
