/*
 * Finds the links a unit could be behind and puts the same questions to one at a time. The two
 * candidate functions turn directory entries into sorted links, serial or network. ProbeUnit opens
 * such a link, asks for the version and then the state in one session, and folds whatever happens
 * into a ScanEntry, either a unit's data or a reason. The reply decoders expect the status byte
 * still in front, so their offsets count it.
 */
#include "scan.h"

#include <dirent.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstdio>

#include "libcommon.h"
#include "wire/cmdset.h"

namespace vou {

namespace {

// ttyACM2 before ttyACM10, usb2 before usb10: a longer name with the same
// leading letters comes after.
bool NameLess(const std::string &a, const std::string &b)
{
    // The first digit in either name; npos, the largest value, drops out of min when just one name
    // has digits. For ttyACM2 and ttyACM10 lead is 6 and the lengths differ, so the shorter goes
    // first, where plain comparison would put '1' before '2'.
    const size_t lead = std::min(a.find_first_of("0123456789"), b.find_first_of("0123456789"));
    if (lead != std::string::npos && a.size() != b.size() && a.compare(0, lead, b, 0, lead) == 0) {
        return a.size() < b.size();
    }
    return a < b;
}

// The drivers of the workstation's side of a unit's USB network link.
const char *const kUsbNetDrivers[] = {"cdc_ether", "rndis_host"};

}  // namespace

std::vector<UnitLink> UsbNetCandidates(const std::string &sysNet)
{
    std::vector<std::string> names;
    // A directory that cannot be opened gives an empty list, not an error.
    if (DIR *d = opendir(sysNet.c_str()); d != nullptr) {
        while (const struct dirent *e = readdir(d)) {
            char target[4096];
            const std::string link = sysNet + "/" + e->d_name + "/device/driver";
            // readlink writes no terminating NUL, so n is the only length there is. An interface
            // without a device driver, such as the loopback, fails here and is skipped.
            const ssize_t n = readlink(link.c_str(), target, sizeof target - 1);
            if (e->d_name[0] == '.' || n <= 0) {
                continue;
            }
            const std::string driver(target, static_cast<size_t>(n));
            // A target ending in /drivers/cdc_ether gives cdc_ether; without a slash, npos + 1
            // wraps to 0 and the whole target is the name.
            const std::string name = driver.substr(driver.rfind('/') + 1);
            if (std::find(std::begin(kUsbNetDrivers), std::end(kUsbNetDrivers), name) != std::end(kUsbNetDrivers)) {
                names.emplace_back(e->d_name);
            }
        }
        closedir(d);
    }
    std::sort(names.begin(), names.end(), NameLess);
    std::vector<UnitLink> links;
    for (const std::string &name : names) {
        // The address is the same for each unit, so the interface after the % is what tells two of
        // them apart.
        links.push_back({false, std::string(kUnitUsbNetAddress) + "%" + name});
    }
    return links;
}

std::vector<UnitLink> SerialCandidates(const std::string &dev)
{
    std::vector<std::string> names;
    if (DIR *d = opendir(dev.c_str()); d != nullptr) {
        while (const struct dirent *e = readdir(d)) {
            const std::string name = e->d_name;
            if (name.rfind("ttyACM", 0) == 0 || name.rfind("ttyUSB", 0) == 0) {
                names.push_back(name);
            }
        }
        closedir(d);
    }
    std::sort(names.begin(), names.end(), NameLess);
    std::vector<UnitLink> links;
    for (const std::string &name : names) {
        links.push_back({true, dev + "/" + name});
    }
    return links;
}

std::string VersionWords(const Bytes &reply)
{
    // The 1 is the status byte ahead of the record; the fixed offsets below rely on this length.
    if (reply.size() < 1 + VERSION_RECORD_LEN) {
        return "";
    }
    const uint8_t *rec = reply.data() + 1;
    const uint8_t *v = rec + offsetof(VersionRecord, aucFwVersion);
    uint32_t hwId = 0;
    GetINT32LittleEnd(&hwId, rec + offsetof(VersionRecord, aucHwId));
    char words[128];
    // The precision in %.16s stops at 16 bytes, so a name filling its field needs no NUL. The
    // version is stored last part first: bytes 4, 3, 2, 1 print as 1.2.3.4.
    std::snprintf(words, sizeof words, "hardware %.16s, hardware id %08X, application version %u.%u.%u.%u",
                  reinterpret_cast<const char *>(rec + offsetof(VersionRecord, acHwName)), hwId, v[3], v[2], v[1],
                  v[0]);
    return words;
}

uint32_t StateOfReply(const Bytes &reply)
{
    // Status, a reserved byte, then the state.
    constexpr size_t kStateAt = 2;
    uint32_t state = 0;
    if (reply.size() >= kStateAt + 4) {
        GetINT32LittleEnd(&state, reply.data() + kStateAt);
    }
    return state;
}

std::string LinkOption(const UnitLink &link)
{
    return (link.serial ? "-d " : "-u ") + link.target;
}

ScanEntry ProbeUnit(const UnitLink &link, int timeoutMs)
{
    ScanEntry e;
    e.link = link;
    std::string err;
    int rc = kExitLink;
    std::unique_ptr<Link> l = link.serial ? OpenSerialLink(link.target, err) : OpenUdpLink(link.target, err, &rc);
    if (!l) {
        e.reason = err;
        return e;
    }
    Session session(*l);
    Bytes version, state;
    rc = session.Ask(kSetUpdate, kCmdGetVersion, {}, version, timeoutMs, 1, err);
    // An answer too short for a version record is put down as garbled, so the state is not asked
    // and the reason reads "not a unit".
    if (rc == kExitOk && version.size() < 1 + VERSION_RECORD_LEN) {
        rc = kExitGarbled;
        err = "a version reply of " + std::to_string(version.size()) + " bytes";
    }
    if (rc == kExitOk) {
        rc = session.Ask(kSetUpdate, kCmdGetDeviceState, {}, state, timeoutMs, 1, err);
    }
    if (rc == kExitNoAnswer) {
        e.reason = "silent: no answer within " + std::to_string(timeoutMs) + " ms";
    } else if (rc == kExitGarbled) {
        e.reason = "not a unit: " + err;
    } else if (rc != kExitOk) {
        e.reason = err;
    } else {
        e.unit = true;
        e.version = VersionWords(version);
        // A unit that refuses the state request is still listed as a unit; its status byte is kept
        // beside the state, and an empty reply counts as a failure.
        e.stateStatus = state.empty() ? kStatusFail : state[0];
        e.state = StateOfReply(state);
    }
    return e;
}

}  // namespace vou
