// outmode: sets the unit's video output.
//
//   outmode mode resolution fracm colorbar
//
// Disables both displays of the display driver, hands the pixel clock's
// fractional-M value to the fracclk module, programs the chosen display's
// timings, enables it, and sets or clears the colour bar bit of both output
// mode registers through /dev/mem. Links only the C library.
#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstring>

#include "fracclk.h"
#include "progname.h"
#include "strtoul32.h"
#include "sysfs_write.h"

namespace {

// The request number is the module's ABI: a change in the header would make
// this tool and the modules already on units disagree.
static_assert(FRACCLK_SET_FRACM == 0x40045600UL, "FRACCLK_SET_FRACM");

constexpr const char *kFracclkPath = FRACCLK_DEVICE;
constexpr const char *kEnabledPath = "/sys/devices/platform/vpss/display%d/enabled";
constexpr const char *kTimingsPath = "/sys/devices/platform/vpss/display%d/timings";

constexpr off_t kHdmiModeReg = 0x48106000;
constexpr off_t kSdiModeReg = 0x4810A000;
constexpr size_t kRegMapSize = 4096;
constexpr uint32_t kColorbarBit = 0x00008000U;

constexpr int kDisplayHdmi = 0;
constexpr int kDisplaySdi = 1;

struct OutmodeTiming {
    const char *pcLower;
    const char *pcUpper;
    const char *pcTiming;
};

// Matched in this order; the last two rows are for HDMI only.
constexpr OutmodeTiming s_atTimings[] = {
    {"720p-25", "720P-25", "74250,1280/2420/220/40,720/5/20/5,1"},
    {"720p-30", "720P-30", "74250,1280/1760/220/40,720/5/20/5,1"},
    {"720p-50", "720P-50", "74250,1280/440/220/40,720/5/20/5,1"},
    {"720p-60", "720P-60", "74250,1280/110/220/40,720/5/20/5,1"},
    {"1080i-50", "1080I-50", "74250,1920/528/148/44,1080/2/15/5,0"},
    {"1080i-60", "1080I-60", "74250,1920/88/148/44,1080/2/15/5,0"},
    {"1080p-24", "1080P-24", "74250,1920/638/148/44,1080/4/36/5,1"},
    {"1080p-25", "1080P-25", "74250,1920/528/148/44,1080/4/36/5,1"},
    {"1080p-30", "1080P-30", "74250,1920/88/148/44,1080/4/36/5,1"},
    {"1080p-50", "1080P-50", "148500,1920/528/148/44,1080/4/36/5,1"},
    {"1080p-60", "1080P-60", "148500,1920/88/148/44,1080/4/36/5,1"},
    {"480p", "480P", "27000,720/16/60/62,480/9/30/6,1"},
    {"576p", "576P", "27000,720/12/68/64,576/5/39/5,1"},
};
constexpr size_t kHdmiOnlyRows = 2;

constexpr const char *kUsage =
    "\nUsage:\t%s [mode] [resolution] [fracm] [colorbar]\n"
    "\t[mode] : hdmi, sdi\n"
    "\t[resolution] : 480p/576p(hdmi only), 720p-25/30/50/60, 1080i-50/60, 1080p-24/25/30/50/60\n"
    "\t[fracm] : 74.176M nearly 189560, 148.35M nearly 129120, others is 0; max is 262143\n"
    "\t[colorbar] : 0 is off, 1 is on\n\n";

const char *Outmode_FindTiming(const char *pcResolution, bool bHdmi)
{
    const size_t ulRows = sizeof s_atTimings / sizeof s_atTimings[0] - (bHdmi ? 0 : kHdmiOnlyRows);
    for (size_t i = 0; i < ulRows; ++i) {
        if (std::strcmp(pcResolution, s_atTimings[i].pcLower) == 0 ||
            std::strcmp(pcResolution, s_atTimings[i].pcUpper) == 0) {
            return s_atTimings[i].pcTiming;
        }
    }
    return nullptr;
}

// Sets (colorbar 1) or clears (0) the colour bar bit of one mode register,
// leaving its other bits as read. Returns -1 when the register cannot be
// mapped.
int Outmode_SetColorbar(int slMemFd, off_t slRegAddr, uint32_t ulColorbar)
{
    void *pvMap = mmap(nullptr, kRegMapSize, PROT_READ | PROT_WRITE, MAP_SHARED, slMemFd, slRegAddr);
    if (pvMap == MAP_FAILED) {
        return -1;
    }
    volatile uint32_t *pulReg = static_cast<volatile uint32_t *>(pvMap);
    uint32_t ulValue = *pulReg;
    if (ulColorbar == 1) {
        ulValue |= kColorbarBit;
    } else {
        ulValue &= ~kColorbarBit;
    }
    *pulReg = ulValue;
    munmap(pvMap, kRegMapSize);
    return 0;
}

}  // namespace

int main(int argc, char *argv[])
{
    if (argc != 5) {
        std::fprintf(stderr, kUsage, Tool_ProgramName(argc, argv, "outmode"));
        return -1;
    }

    const int slFracclkFd = open(kFracclkPath, O_RDWR);
    if (slFracclkFd < 0) {
        std::puts("open /dev/fracclk failed");
        return -1;
    }

    int slDisplay;
    if (std::strcmp(argv[1], "hdmi") == 0) {
        slDisplay = kDisplayHdmi;
    } else if (std::strcmp(argv[1], "sdi") == 0) {
        slDisplay = kDisplaySdi;
    } else {
        std::printf("wrong mode : %s\n", argv[1]);
        close(slFracclkFd);
        return -1;
    }

    const char *pcTiming = Outmode_FindTiming(argv[2], slDisplay == kDisplayHdmi);
    if (pcTiming == nullptr) {
        std::printf("wrong resolution : %s (mode : %s)\n", argv[2], argv[1]);
        close(slFracclkFd);
        return -1;
    }

    int slFracm = static_cast<int>(Tool_StrToUl32(argv[3]));
    const uint32_t ulColorbar = Tool_StrToUl32(argv[4]);
    if (ulColorbar > 1) {
        std::printf("wrong colorbar : %d\n", static_cast<int>(ulColorbar));
        close(slFracclkFd);
        return -1;
    }

    sysfs_write(3, kEnabledPath, kDisplayHdmi, "0");
    sysfs_write(3, kEnabledPath, kDisplaySdi, "0");

    const int slResult = ioctl(slFracclkFd, FRACCLK_SET_FRACM, &slFracm);
    if (slResult < 0) {
        std::puts("set fracm failed");
        close(slFracclkFd);
        return slResult;
    }

    sysfs_write(3, kTimingsPath, slDisplay, pcTiming);
    sysfs_write(3, kEnabledPath, slDisplay, "1");

    const int slMemFd = open("/dev/mem", O_RDWR | O_SYNC);
    if (slMemFd < 0) {
        std::puts("open /dev/mem failed");
        close(slFracclkFd);
        return -1;
    }
    if (Outmode_SetColorbar(slMemFd, kHdmiModeReg, ulColorbar) != 0) {
        std::puts("mmap hdmi mode reg failed");
        close(slFracclkFd);
        close(slMemFd);
        return -1;
    }
    if (Outmode_SetColorbar(slMemFd, kSdiModeReg, ulColorbar) != 0) {
        std::puts("mmap sdi mode reg failed");
        close(slFracclkFd);
        close(slMemFd);
        return -1;
    }

    close(slFracclkFd);
    close(slMemFd);
    return slResult;
}
