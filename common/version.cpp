/*
 * Reads the firmware versions of the main board and the 68013 controller and packs each into a
 * 30-byte record. The exported functions open a file or a command's output and pass the stream to
 * a parser in lc_detail, which leaves the four numbers to ScanQuad. The two fill functions put
 * zeros in place of a version that cannot be read, so a record is always completed by FillTail.
 */
#include "version.h"

#include <cstdio>
#include <cstring>

#include "frame.h"
#include "version_internal.h"

namespace {

// FillTail writes at fixed offsets rather than through the struct, so the two must be changed
// together.
static_assert(sizeof(VersionRecord) == VERSION_RECORD_LEN, "VersionRecord is 30 bytes");

constexpr uint32_t kVendor68013 = 0x0547;
constexpr int kMaxLenField = 0x000003FF;

// "%d.%d.%d.%d" into d, c, b, a; true when all four converted.
bool ScanQuad(const char *pcText, uint8_t *pucVer)
{
    // The numbers go to locals first, so a text with fewer than four leaves pucVer untouched. Text
    // after the fourth is ignored.
    int a = 0, b = 0, c = 0, d = 0;
    if (std::sscanf(pcText, "%d.%d.%d.%d", &a, &b, &c, &d) != 4) {
        return false;
    }
    pucVer[0] = static_cast<uint8_t>(d);
    pucVer[1] = static_cast<uint8_t>(c);
    pucVer[2] = static_cast<uint8_t>(b);
    pucVer[3] = static_cast<uint8_t>(a);
    return true;
}

// Offsets: 0 reserved, 1 name, 17 hardware id, 21 version, 25 maximum length, 29 end mark. The
// name may have at most 15 characters, or its NUL would land in the id.
void FillTail(uint8_t *pucRec, const char *pcName, uint32_t ulHwId, const uint8_t *pucVer)
{
    pucRec[0] = 0;
    std::memset(pucRec + 1, 0, 16);
    std::memcpy(pucRec + 1, pcName, std::strlen(pcName) + 1);
    PutINT32LittleEnd(pucRec + 17, static_cast<int>(ulHwId));
    std::memcpy(pucRec + 21, pucVer, 4);
    PutINT32LittleEnd(pucRec + 25, kMaxLenField);
    pucRec[29] = 1;
}

}  // namespace

namespace lc_detail {

int ParseAppVersionStream(std::FILE *fp, uint8_t *pucVer)
{
    char line[100];
    if (std::fgets(line, sizeof line, fp) == nullptr) {
        return -1;
    }
    return ScanQuad(line, pucVer) ? 0 : -1;
}

int Parse68013Stream(std::FILE *fp, uint32_t *pulHwId, uint8_t *pucVer)
{
    char line[200];
    // True while the lines belong to a controller whose manufacturer line has not come yet. A line
    // with "Vendor=" decides anew.
    bool inBlock = false;
    while (std::fgets(line, sizeof line, fp) != nullptr) {
        if (const char *vendor = std::strstr(line, "Vendor=")) {
            unsigned int id = 0;
            // Skips the 7 characters of "Vendor="; %x stops at the blank, so "0547 ProdID" reads
            // as 0x547.
            if (std::sscanf(vendor + 7, "%x", &id) != 1 || id != kVendor68013) {
                inBlock = false;
                continue;
            }
        } else if (!inBlock) {
            continue;
        }
        // A line of the controller's block: the manufacturer line has the
        // last word on the hardware id.
        *pulHwId = std::strstr(line, "2014") != nullptr ? HW_ID_68013_IF01 : HW_ID_68013_IF00;
        const char *manufacturer = std::strstr(line, "Manufacturer=");
        if (manufacturer == nullptr) {
            inBlock = true;
            continue;
        }
        const char *v = std::strchr(manufacturer + 13, 'V');
        // The first manufacturer line of a matching block ends the search, found or not. On -1
        // *pulHwId may already have been written.
        return (v != nullptr && ScanQuad(v + 1, pucVer)) ? 0 : -1;
    }
    return -1;
}

}  // namespace lc_detail

extern "C" {

int Update_Parse_App_Version(uint8_t *pucVer)
{
    if (pucVer == nullptr) {
        return -1;
    }
    std::FILE *fp = std::fopen(APP_VERSION_FILE, "re");
    if (fp == nullptr) {
        return -1;
    }
    const int result = lc_detail::ParseAppVersionStream(fp, pucVer);
    std::fclose(fp);
    return result;
}

int Update_Parse_68013_Version(uint32_t *pulHwId, uint8_t *pucVer)
{
    // If the command prints nothing, the parser meets the end at once and the result is -1.
    std::FILE *pipe = popen("cat /proc/bus/usb/devices", "re");
    if (pipe == nullptr) {
        return -1;
    }
    const int result = lc_detail::Parse68013Stream(pipe, pulHwId, pucVer);
    pclose(pipe);
    return result;
}

int GetHardwareVersion(char *pcBuf)
{
    std::memcpy(pcBuf, "DE01", 5);
    return 0;
}

// Writes 5 bytes for a known id and a lone NUL otherwise; the result is 0 in both cases.
int Get68013HardwareVersion(uint32_t ulHwId, char *pcBuf)
{
    if (ulHwId == HW_ID_68013_IF00) {
        std::memcpy(pcBuf, "IF00", 5);
    } else if (ulHwId == HW_ID_68013_IF01) {
        std::memcpy(pcBuf, "IF01", 5);
    } else {
        pcBuf[0] = '\0';
    }
    return 0;
}

int Update_Fill_Version(uint8_t *pucRec)
{
    uint8_t version[4] = {0, 0, 0, 0};
    // Stays uninitialised when parsing fails, so it is copied only on success.
    uint8_t parsed[4];
    if (Update_Parse_App_Version(parsed) == 0) {
        std::memcpy(version, parsed, sizeof version);
    }
    char name[5];
    GetHardwareVersion(name);
    FillTail(pucRec, name, HW_ID_MAIN_BOARD, version);
    return VERSION_RECORD_LEN;
}

int Update_Fill_68013_Version(uint8_t *pucRec)
{
    uint32_t hwId = 0;
    uint8_t version[4] = {0, 0, 0, 0};
    uint8_t parsed[4];
    if (Update_Parse_68013_Version(&hwId, parsed) == 0) {
        std::memcpy(version, parsed, sizeof version);
    } else {
        // A failed parse can leave 0 or a half-determined id here; the fixed id gives the record
        // the name "IF00" with an all-zero version.
        hwId = HW_ID_68013_IF00;
    }
    char name[5];
    Get68013HardwareVersion(hwId, name);
    FillTail(pucRec, name, hwId, version);
    return VERSION_RECORD_LEN;
}

}  // extern "C"
