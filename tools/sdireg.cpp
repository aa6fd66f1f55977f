// sdireg: reads or writes one register of the GV7600 SDI serializer through
// its driver's node /dev/gv7600.
//
//   sdireg regaddr           prints "0x<addr>: 0x<value>(<value>)"
//   sdireg regaddr regval    writes the register, prints nothing on success
//
// Links only the C library.
#include <fcntl.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>

#include "progname.h"
#include "strtoul32.h"

namespace {

// The driver's ioctl record: address, then value, 16 bits each, native order.
struct gv7600_reg {
    uint16_t usAddr;
    uint16_t usValue;
};
static_assert(sizeof(gv7600_reg) == 4);

constexpr unsigned long GV7600_REG_READ = 0x80044700UL;   // _IOR('G', 0, gv7600_reg)
constexpr unsigned long GV7600_REG_WRITE = 0x40044701UL;  // _IOW('G', 1, gv7600_reg)

constexpr const char *kUsage =
    "\nUsage:\t%s { regaddr } [ regval ]\n"
    "\tregaddr : spi reg address\n"
    "\tregval  : spi reg value\n\n";

}  // namespace

int main(int argc, char *argv[])
{
    if (argc != 2 && argc != 3) {
        std::fprintf(stderr, kUsage, Tool_ProgramName(argc, argv, "sdireg"));
        return 0;
    }

    // Not tested here: a missing driver shows as the ioctl's failure below.
    const int slFd = open("/dev/gv7600", O_RDWR);

    gv7600_reg tReg{};
    tReg.usAddr = static_cast<uint16_t>(Tool_StrToUl32(argv[1]));
    int slResult;
    if (argc == 2) {
        slResult = ioctl(slFd, GV7600_REG_READ, &tReg);
        if (slResult < 0) {
            std::puts("get gv7600 reg val failed");
        } else {
            std::printf("0x%x: 0x%x(%d)\n", tReg.usAddr, tReg.usValue, tReg.usValue);
        }
    } else {
        tReg.usValue = static_cast<uint16_t>(Tool_StrToUl32(argv[2]));
        slResult = ioctl(slFd, GV7600_REG_WRITE, &tReg);
        if (slResult < 0) {
            std::puts("set gv7600 reg val failed");
        }
    }

    if (slFd >= 0) {
        close(slFd);
    }
    return slResult;
}
