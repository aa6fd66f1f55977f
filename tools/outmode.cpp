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

// A descriptor closed when it goes out of scope.
struct OutmodeFd {
    int slFd;
    ~OutmodeFd()
    {
        if (slFd >= 0) {
            close(slFd);
        }
    }
};

// What the arguments ask for.
struct OutmodeRequest {
    int slDisplay;
    const char *pcTiming;
    int slFracm;
    uint32_t ulColorbar;
};

// Reads mode, resolution, fracm and colorbar; false after saying which one
// is wrong.
bool Outmode_Parse(char *argv[], OutmodeRequest &tReq)
{
    if (std::strcmp(argv[1], "hdmi") == 0) {
        tReq.slDisplay = kDisplayHdmi;
    } else if (std::strcmp(argv[1], "sdi") == 0) {
        tReq.slDisplay = kDisplaySdi;
    } else {
        std::printf("wrong mode : %s\n", argv[1]);
        return false;
    }
    tReq.pcTiming = Outmode_FindTiming(argv[2], tReq.slDisplay == kDisplayHdmi);
    if (tReq.pcTiming == nullptr) {
        std::printf("wrong resolution : %s (mode : %s)\n", argv[2], argv[1]);
        return false;
    }
    tReq.slFracm = static_cast<int>(Tool_StrToUl32(argv[3]));
    tReq.ulColorbar = Tool_StrToUl32(argv[4]);
    if (tReq.ulColorbar > 1) {
        std::printf("wrong colorbar : %d\n", static_cast<int>(tReq.ulColorbar));
        return false;
    }
    return true;
}

// The colour bar bit of both mode registers, through /dev/mem; false after
// saying what failed.
bool Outmode_SetColorbars(uint32_t ulColorbar)
{
    const OutmodeFd tMem{open("/dev/mem", O_RDWR | O_SYNC)};
    if (tMem.slFd < 0) {
        std::puts("open /dev/mem failed");
        return false;
    }
    if (Outmode_SetColorbar(tMem.slFd, kHdmiModeReg, ulColorbar) != 0) {
        std::puts("mmap hdmi mode reg failed");
        return false;
    }
    if (Outmode_SetColorbar(tMem.slFd, kSdiModeReg, ulColorbar) != 0) {
        std::puts("mmap sdi mode reg failed");
        return false;
    }
    return true;
}

// Both displays off, the fractional-M value to fracclk, the chosen display's
// timings, that display on, the colour bar. The ioctl's result, or -1.
int Outmode_Apply(int slFracclkFd, const OutmodeRequest &tReq)
{
    sysfs_write(3, kEnabledPath, kDisplayHdmi, "0");
    sysfs_write(3, kEnabledPath, kDisplaySdi, "0");
    int slFracm = tReq.slFracm;
    const int slResult = ioctl(slFracclkFd, FRACCLK_SET_FRACM, &slFracm);
    if (slResult < 0) {
        std::puts("set fracm failed");
        return slResult;
    }
    sysfs_write(3, kTimingsPath, tReq.slDisplay, tReq.pcTiming);
    sysfs_write(3, kEnabledPath, tReq.slDisplay, "1");
    return Outmode_SetColorbars(tReq.ulColorbar) ? slResult : -1;
}

}  // namespace

int main(int argc, char *argv[])
{
    if (argc != 5) {
        std::fprintf(stderr, kUsage, Tool_ProgramName(argc, argv, "outmode"));
        return -1;
    }
    // Opened first: without the module nothing else is looked at.
    const OutmodeFd tFracclk{open(kFracclkPath, O_RDWR)};
    if (tFracclk.slFd < 0) {
        std::puts("open /dev/fracclk failed");
        return -1;
    }
    OutmodeRequest tReq{};
    if (!Outmode_Parse(argv, tReq)) {
        return -1;
    }
    return Outmode_Apply(tFracclk.slFd, tReq);
}
