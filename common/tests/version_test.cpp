/*
 * Tests the version parsers on text held in memory, and the functions that copy hardware names.
 * OverText turns a string into a stream for the parsers in lc_detail, so neither the version file
 * nor the USB list has to exist. Device builds one block of that list from a vendor line and a
 * manufacturer line, and the cases join such blocks to show which one the parser picks and where
 * it gives up. Buffers are filled with a marker beforehand, so bytes left unwritten or written in
 * excess show up.
 */
#include "version.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "version_internal.h"

#include "test_bytes.h"

namespace {

using testbytes::Bytes;

// Runs a parser over text as if it were the file or the command's output.
template <typename Fn>
int OverText(const std::string &text, Fn parse)
{
    // fmemopen takes a writable buffer, so the text is copied; the copy lives until the stream is
    // closed.
    std::string copy = text;
    std::FILE *fp = fmemopen(copy.data(), copy.size(), "r");
    if (fp == nullptr) {
        // Differs from the parsers' 0 and -1, so a stream that could not be opened fails the case
        // instead of passing for a parse error.
        return -99;
    }
    const int result = parse(fp);
    std::fclose(fp);
    return result;
}

// version is in stored order, last number first, and is compared only when result is 0.
struct AppCase {
    const char *what, *file;
    int result;
    Bytes version;
};

TEST(ParseAppVersion, FirstLineAsFourNumbersLastFirst)
{
    // 300 is stored as 300 - 256 = 44, and -1 as 0xFF. Only the first line is read, so a version
    // on the second line is not found.
    const AppCase cases[] = {
        {"plain", "1.2.3.4\n", 0, {4, 3, 2, 1}},
        {"no newline", "1.2.3.4", 0, {4, 3, 2, 1}},
        {"blanks before, text after", "  10.20.30.40 build 7\n", 0, {40, 30, 20, 10}},
        {"low 8 bits kept", "1.2.3.300\n", 0, {44, 3, 2, 1}},
        {"negative number", "1.2.3.-1\n", 0, {0xFF, 3, 2, 1}},
        {"three numbers", "1.2.3\n", -1, {}},
        {"empty file", "", -1, {}},
        {"version on the second line", "v\n1.2.3.4\n", -1, {}},
        {"letters", "a.b.c.d\n", -1, {}},
    };
    for (const auto &c : cases) {
        // No case expects 0xAA, so a byte the parser left out would show.
        uint8_t ver[4] = {0xAA, 0xAA, 0xAA, 0xAA};
        EXPECT_EQ(c.result, OverText(c.file, [&](std::FILE *fp) { return lc_detail::ParseAppVersionStream(fp, ver); }))
            << c.what;
        if (c.result == 0) {
            EXPECT_EQ(c.version, Bytes(ver, ver + 4)) << c.what;
        }
    }
    EXPECT_EQ(-1, Update_Parse_App_Version(nullptr));  // refused before any file is opened
}

// Blocks of the kernel's USB device list.
std::string Device(const char *vendorLine, const char *manufacturerLine)
{
    // The vendor line must precede the manufacturer line, because the parser looks for a
    // manufacturer only once it has seen the right vendor.
    return std::string("T:  Bus=01 Lev=01 Prnt=01 Port=00 Cnt=01 Dev#=  2 Spd=480  MxCh= 0\n"
                       "D:  Ver= 2.00 Cls=ff(vend.) Sub=ff Prot=ff MxPS=64 #Cfgs=  1\n") +
           vendorLine + "\n" + manufacturerLine + "\nS:  Product=USB Device\n" +
           "C:* #Ifs= 1 Cfg#= 1 Atr=80 MxPwr=100mA\n\n";
}

const std::string kHub = Device("P:  Vendor=1d6b ProdID=0002 Rev= 2.06",
                                "S:  Manufacturer=Linux 2.6.37 musb-hcd V9.9.9.9");
// Differs from kIf00 in the "2014" on the manufacturer line, which selects HW_ID_68013_IF01.
const std::string kIf01 = Device("P:  Vendor=0547 ProdID=1002 Rev= 0.00",
                                 "S:  Manufacturer=Cypress FX2 V1.2.3.4 2014");
const std::string kIf00 = Device("P:  Vendor=0547 ProdID=1002 Rev= 0.00",
                                 "S:  Manufacturer=Cypress FX2 V5.6.7.8");

// hwId and version are compared only when result is 0.
struct UsbCase {
    const char *what;
    std::string list;
    int result;
    uint32_t hwId;
    Bytes version;
};

TEST(Parse68013Version, FindsTheControllersBlock)
{
    const UsbCase cases[] = {
        {"2014 on the manufacturer line", kHub + kIf01, 0, HW_ID_68013_IF01, {4, 3, 2, 1}},
        {"no 2014", kIf00 + kHub, 0, HW_ID_68013_IF00, {8, 7, 6, 5}},
        {"2014 only on the vendor line: the manufacturer line decides",
         Device("P:  Vendor=0547 ProdID=2014 Rev= 0.00", "S:  Manufacturer=Cypress V1.0.0.2"), 0,
         HW_ID_68013_IF00, {2, 0, 0, 1}},
        {"upper-case hex vendor", Device("P:  Vendor=0547 ProdID=ABCD", "S:  Manufacturer=Cy V2.0.0.1 2014"), 0,
         HW_ID_68013_IF01, {1, 0, 0, 2}},
        {"version numbers cut to 8 bits", Device("P:  Vendor=0547", "S:  Manufacturer=Cy V256.1.2.300"), 0,
         HW_ID_68013_IF00, {44, 2, 1, 0}},
        {"no controller", kHub + kHub, -1, 0, {}},
        {"empty list", "", -1, 0, {}},
        {"another vendor between vendor and manufacturer lines",
         "P:  Vendor=0547 ProdID=1002\nP:  Vendor=1d6b ProdID=0002\nS:  Manufacturer=Cypress V1.2.3.4 2014\n", -1, 0,
         {}},
        {"an unreadable vendor id ends the block",
         "P:  Vendor=0547 ProdID=1002\nP:  Vendor=zz\nS:  Manufacturer=Cypress V1.2.3.4\n", -1, 0, {}},
        {"no V after the manufacturer: the search ends",
         Device("P:  Vendor=0547", "S:  Manufacturer=Cypress 1.2.3.4") + kIf01, -1, 0, {}},
        {"too few numbers: the search ends", Device("P:  Vendor=0547", "S:  Manufacturer=Cypress V1.2.3") + kIf01,
         -1, 0, {}},
        {"a V before Manufacturer= does not count",
         Device("P:  Vendor=0547", "S:  V1.2.3.4 Manufacturer=Cypress none"), -1, 0, {}},
        {"a line over 200 bytes is read in pieces",
         Device("P:  Vendor=0547", ("S:  Manufacturer=" + std::string(220, 'x') + " V1.2.3.4").c_str()), -1, 0, {}},
    };
    for (const auto &c : cases) {
        uint32_t hwId = 0;
        uint8_t ver[4] = {0xAA, 0xAA, 0xAA, 0xAA};
        EXPECT_EQ(c.result, OverText(c.list, [&](std::FILE *fp) { return lc_detail::Parse68013Stream(fp, &hwId, ver); }))
            << c.what;
        if (c.result == 0) {
            EXPECT_EQ(c.hwId, hwId) << c.what;
            EXPECT_EQ(c.version, Bytes(ver, ver + 4)) << c.what;
        }
    }
}

TEST(HardwareVersionNames, CopyFiveBytesOrEmpty)
{
    struct Case {
        uint32_t id;
        const char *name;
    };
    // Ids other than the two controller ids must give an empty name; 0x00000101 is
    // HW_ID_68013_IF01 with its bytes reversed.
    for (const Case c : {Case{HW_ID_68013_IF00, "IF00"}, Case{HW_ID_68013_IF01, "IF01"}, Case{0, ""},
                         Case{HW_ID_MAIN_BOARD, ""}, Case{0x00000101, ""}}) {
        char buf[8];
        std::memset(buf, 'Z', sizeof buf);
        EXPECT_EQ(0, Get68013HardwareVersion(c.id, buf));
        // The name and its NUL: 5 bytes for "IF00", 1 for an unknown id. The byte after them must
        // still be the marker.
        const size_t written = std::strlen(c.name) + 1;
        EXPECT_EQ(0, std::memcmp(c.name, buf, written)) << std::hex << c.id;
        EXPECT_EQ('Z', buf[written]) << "nothing past the name " << std::hex << c.id;
    }
    char buf[8];
    std::memset(buf, 'Z', sizeof buf);
    EXPECT_EQ(0, GetHardwareVersion(buf));
    // Six bytes are compared: four letters, the NUL, and the marker that must survive behind them.
    EXPECT_EQ(0, std::memcmp("DE01\0Z", buf, 6));
}

}  // namespace
