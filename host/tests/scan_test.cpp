// What list reads of the links and the unit's answers.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "scan.h"
#include "test_scratch.h"

namespace {

// Feeds hand-made inputs to the listing code and compares the exact text or number that comes
// back. One test fills a scratch directory with tty names for the candidate search; the other lays
// out raw reply bytes for the version and state readers and formats the option that selects a
// link.
TEST(SerialCandidates, TheUnitsTtysInTheirNumbersOrder)
{
    testscratch::ScratchDir dev("scan");
    for (const char *name : {"ttyACM10", "ttyUSB0", "ttyS0", "ttyACM2", "tty", "ttyACM0", "ttyUSB11", "ttyUSB3"}) {
        std::ofstream(dev.Path(name)).put('\0');
    }
    std::vector<std::string> found;
    for (const vou::UnitLink &l : vou::SerialCandidates(dev.Path())) {
        EXPECT_TRUE(l.serial);
        found.push_back(l.target.substr(dev.Path().size() + 1));
    }
    EXPECT_EQ((std::vector<std::string>{"ttyACM0", "ttyACM2", "ttyACM10", "ttyUSB0", "ttyUSB3", "ttyUSB11"}), found);
    EXPECT_TRUE(vou::SerialCandidates(dev.Path("none")).empty());
}

// A fixture of the system's network interfaces: an entry an interface, its
// driver (when it has a device) a link whose last part names it, as the
// kernel's /sys/class/net/IFACE/device/driver does. The unit's are found by
// their driver whatever their names; the others, and the virtual ones with no
// device, are not.
TEST(UsbNetCandidates, InterfacesOfTheUsbNetworkDriversWhateverTheirNames)
{
    namespace fs = std::filesystem;
    testscratch::ScratchDir net("sysnet");
    const struct {
        const char *name, *driver;  // driver "": no device (a virtual interface)
    } entries[] = {
        {"usb10", "cdc_ether"},       {"enx001122334455", "rndis_host"}, {"usb2", "cdc_ether"},
        {"eth0", "e1000e"},           {"enp0s20u3", "r8152"},            {"usb0", "cdc_ether_legacy"},
        {"veth0", ""},                {"lo", ""},                         {"renamed", "cdc_ether"},
    };
    for (const auto &e : entries) {
        fs::create_directories(net.Path(std::string(e.name) + "/device"));
        if (*e.driver != '\0') {
            fs::create_directory_symlink(std::string("../../../../bus/usb/drivers/") + e.driver,
                                         net.Path(std::string(e.name) + "/device/driver"));
        } else {
            fs::remove(net.Path(std::string(e.name) + "/device"));
        }
    }
    std::vector<std::string> found;
    for (const vou::UnitLink &l : vou::UsbNetCandidates(net.Path())) {
        EXPECT_FALSE(l.serial);
        found.push_back(l.target);
    }
    EXPECT_EQ((std::vector<std::string>{"10.77.0.1%enx001122334455", "10.77.0.1%renamed", "10.77.0.1%usb2",
                                        "10.77.0.1%usb10"}),
              found);
    EXPECT_TRUE(vou::UsbNetCandidates(net.Path("none")).empty());
}

TEST(ScanWords, VersionStateAndAddress)
{
    // One byte stands ahead of the record in the reply, hence the 1 + in every offset below.
    vou::Bytes version(1 + VERSION_RECORD_LEN, 0);
    const std::string name = "DE01";
    std::copy(name.begin(), name.end(), version.begin() + 1 + offsetof(VersionRecord, acHwName));
    // Both fields read backwards: the id's last byte leads in 02010000, and 4, 3, 2, 1 gives
    // version 1.2.3.4.
    const uint8_t id[4] = {0x00, 0x00, 0x01, 0x02}, fw[4] = {4, 3, 2, 1};
    std::copy(id, id + 4, version.begin() + 1 + offsetof(VersionRecord, aucHwId));
    std::copy(fw, fw + 4, version.begin() + 1 + offsetof(VersionRecord, aucFwVersion));
    EXPECT_EQ("hardware DE01, hardware id 02010000, application version 1.2.3.4", vou::VersionWords(version));
    // A reply one byte short gives no words at all rather than a partial line.
    version.pop_back();
    EXPECT_EQ("", vou::VersionWords(version));

    // The state is the four bytes from index 2, low byte first; with only three of them the result
    // is 0.
    EXPECT_EQ(0x01020304u, vou::StateOfReply({0x00, 0x00, 0x04, 0x03, 0x02, 0x01}));
    EXPECT_EQ(0u, vou::StateOfReply({0x00, 0x00, 0x04, 0x03, 0x02}));
    EXPECT_EQ("-d /dev/ttyACM3", vou::LinkOption({true, "/dev/ttyACM3"}));
    EXPECT_EQ("-u 10.77.0.1%usb1", vou::LinkOption({false, "10.77.0.1%usb1"}));
}

}  // namespace
