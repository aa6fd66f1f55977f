// Version records from the board's application version file and from a fake
// kernel USB device list: a tmpfs laid over /proc/bus inside the sandbox's
// mount namespace carries "/proc/bus/usb/devices".
#include <gtest/gtest.h>

#include <sys/mount.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include "sandbox.h"
#include "version.h"

#include "test_bytes.h"

namespace {

using testbytes::Bytes;

constexpr const char *kDevices = "/proc/bus/usb/devices";

// Builds the expected 30-byte record by hand. `name` starts at byte 1 and must stay within 16
// characters, since the id written after it begins at byte 17. `version` must hold at least four
// bytes. Bytes not set here stay 0.
Bytes Record(const std::string &name, uint32_t hwId, const Bytes &version)
{
    Bytes r(30, 0);
    std::copy(name.begin(), name.end(), r.begin() + 1);
    // The id goes in lowest byte first: 0x02010000 becomes 00 00 01 02 in bytes 17 to 20. The
    // version bytes are copied in the order given.
    for (int i = 0; i < 4; ++i) {
        r[static_cast<size_t>(17 + i)] = static_cast<uint8_t>(hwId >> (8 * i));
        r[static_cast<size_t>(21 + i)] = version[static_cast<size_t>(i)];
    }
    r[25] = 0xFF;
    r[26] = 0x03;
    r[29] = 1;
    return r;
}

// The tmpfs is mounted once for the suite, while the files in it are made by each test and removed
// after it.
class VersionFiles : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        // Only this process's private mount namespace sees the tmpfs.
        s_mounted = mount("tmpfs", "/proc/bus", "tmpfs", MS_NOSUID, "mode=0755,size=1m") == 0;
    }
    // The mount result is asserted here, before each test, so no test body runs against the real
    // /proc/bus.
    void SetUp() override { ASSERT_TRUE(s_mounted) << "cannot lay a tmpfs over /proc/bus"; }
    void TearDown() override
    {
        unlink(APP_VERSION_FILE);
        unlink(kDevices);
    }
    // The record `fill` writes, which must end at its 30th byte.
    static Bytes Fill(int (*fill)(uint8_t *))
    {
        // The non-zero filler shows up any record byte that `fill` leaves unwritten where a 0 is
        // expected. The two extra bytes leave room to notice a write past the end.
        Bytes r(32, 0xEE);
        EXPECT_EQ(30, fill(r.data()));
        EXPECT_EQ(0xEE, r[30]) << "nothing past the record";
        r.resize(30);
        return r;
    }
    static Bytes FillMain() { return Fill(Update_Fill_Version); }
    static Bytes Fill68013() { return Fill(Update_Fill_68013_Version); }
    static bool s_mounted;
};

bool VersionFiles::s_mounted = false;

TEST_F(VersionFiles, FakeDeviceListIsWhatCatReads)
{
    sbx::PutFile(kDevices, "probe\n");
    std::FILE *p = popen("cat /proc/bus/usb/devices", "r");
    ASSERT_NE(nullptr, p);
    // Starts empty, so a failed read still leaves a valid string for the comparison after pclose.
    char line[32] = "";
    EXPECT_NE(nullptr, std::fgets(line, sizeof line, p));
    pclose(p);
    EXPECT_STREQ("probe\n", line);
}

TEST_F(VersionFiles, MainBoardRecord)
{
    struct Case {
        const char *what;
        const char *file;  // null: no version file
        int parsed;
        Bytes version;
    };
    const Case cases[] = {
        {"1.2.3.4", "1.2.3.4\n", 0, {4, 3, 2, 1}},
        {"fourth number 300", "7.0.1.300\nsecond line\n", 0, {44, 1, 0, 7}},
        {"three numbers", "1.2.3\n", -1, {0, 0, 0, 0}},
        {"empty file", "", -1, {0, 0, 0, 0}},
        {"no file", nullptr, -1, {0, 0, 0, 0}},
    };
    for (const auto &c : cases) {
        // Removed first, or the "no file" case would find the file of the case before it.
        unlink(APP_VERSION_FILE);
        if (c.file != nullptr) {
            sbx::PutFile(APP_VERSION_FILE, c.file);
        }
        uint8_t ver[4] = {0xAA, 0xAA, 0xAA, 0xAA};
        EXPECT_EQ(c.parsed, Update_Parse_App_Version(ver)) << c.what;
        if (c.parsed == 0) {
            EXPECT_EQ(c.version, Bytes(ver, ver + 4)) << c.what;
        }
        // Checked for failed parses too: the record must still be complete, with a version of four
        // zeros.
        EXPECT_EQ(Record("DE01", 0x02010000, c.version), FillMain()) << c.what;
    }
}

std::string Device(const std::string &vendorLine, const std::string &manufacturerLine)
{
    return "T:  Bus=01 Lev=01 Prnt=01 Port=00 Cnt=01 Dev#=  2 Spd=480  MxCh= 0\n"
           "D:  Ver= 2.00 Cls=ff(vend.) Sub=ff Prot=ff MxPS=64 #Cfgs=  1\n" +
           vendorLine + "\n" + manufacturerLine + "\nS:  Product=USB Device\n\n";
}

TEST_F(VersionFiles, ControllerRecordFromTheDeviceList)
{
    // The hub carries a well-formed version under another vendor, so taking it by mistake would
    // show up as nines.
    const std::string hub = Device("P:  Vendor=1d6b ProdID=0002 Rev= 2.06", "S:  Manufacturer=Linux musb V9.9.9.9");
    const Bytes none = {0, 0, 0, 0};
    struct Case {
        const char *what;
        std::string list;  // empty: no device list at all
        int parsed;
        uint32_t hwId;
        std::string name;
        Bytes version;
    };
    // "2014" selects IF01 and 0x01010000 only on the manufacturer line; as a ProdID it leaves
    // IF00. A different vendor line in between, or a first controller without a readable version,
    // makes the parse fail even if a good controller follows.
    const Case cases[] = {
        {"2014 on the manufacturer line", hub + Device("P:  Vendor=0547 ProdID=1002", "S:  Manufacturer=Cypress V1.2.3.4 2014"),
         0, 0x01010000, "IF01", {4, 3, 2, 1}},
        {"2014 only on the vendor line", Device("P:  Vendor=0547 ProdID=2014", "S:  Manufacturer=Cypress V1.2.3.4") + hub,
         0, 0x01000000, "IF00", {4, 3, 2, 1}},
        {"another vendor between",
         "P:  Vendor=0547 ProdID=1002\nP:  Vendor=04b4 ProdID=8613\nS:  Manufacturer=Cypress V1.2.3.4 2014\n", -1,
         0x01000000, "IF00", none},
        {"no V, a good controller after",
         Device("P:  Vendor=0547", "S:  Manufacturer=Cypress 1.2.3.4 2014") +
             Device("P:  Vendor=0547", "S:  Manufacturer=Cypress V1.2.3.4 2014"),
         -1, 0x01000000, "IF00", none},
        {"too few numbers", Device("P:  Vendor=0547", "S:  Manufacturer=Cypress V1.2.3 2014"), -1, 0x01000000, "IF00",
         none},
        {"no controller", hub, -1, 0x01000000, "IF00", none},
        {"no device list", "", -1, 0x01000000, "IF00", none},
    };
    for (const auto &c : cases) {
        unlink(kDevices);
        if (!c.list.empty()) {
            sbx::PutFile(kDevices, c.list);
        }
        // Zero matches no expected id, so a successful parse must really have written it.
        uint32_t hwId = 0;
        uint8_t ver[4] = {};
        EXPECT_EQ(c.parsed, Update_Parse_68013_Version(&hwId, ver)) << c.what;
        if (c.parsed == 0) {
            EXPECT_EQ(c.hwId, hwId) << c.what;
            EXPECT_EQ(c.version, Bytes(ver, ver + 4)) << c.what;
        }
        // After a failed parse the record falls back to IF00, 0x01000000 and a zero version.
        EXPECT_EQ(Record(c.name, c.hwId, c.version), Fill68013()) << c.what;
    }
}

}  // namespace
