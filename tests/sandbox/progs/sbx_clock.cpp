// Sets and reads the clock through libcommon inside the sandbox. It refuses to
// run unless settimeofday is the interposer's fake one (dev_clock.cpp), so it
// can never set the machine's clock.
//   set Y M D h m s   Set_Time -> "set=<r> errno=<e>"
//   get               Get_Time -> "get=YYYY-MM-DD hh:mm:ss"
#include <dlfcn.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "proc.h"

namespace {

bool ClockIsFake()
{
    void *marker = dlsym(RTLD_DEFAULT, "vou_fake_clock");
    void *setter = dlsym(RTLD_DEFAULT, "settimeofday");
    Dl_info markerInfo{}, setterInfo{};
    return marker != nullptr && setter != nullptr && dladdr(marker, &markerInfo) != 0 &&
           dladdr(setter, &setterInfo) != 0 && markerInfo.dli_fname != nullptr &&
           setterInfo.dli_fname != nullptr && std::strcmp(markerInfo.dli_fname, setterInfo.dli_fname) == 0;
}

}  // namespace

int main(int argc, char **argv)
{
    if (!ClockIsFake()) {
        std::puts("refused: settimeofday is not the sandbox's fake");
        return 3;
    }
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "set") == 0 && i + 6 < argc) {
            DateTime t{};
            t.usYear = static_cast<uint16_t>(std::atoi(argv[i + 1]));
            t.ucMonth = static_cast<uint8_t>(std::atoi(argv[i + 2]));
            t.ucDay = static_cast<uint8_t>(std::atoi(argv[i + 3]));
            t.ucHour = static_cast<uint8_t>(std::atoi(argv[i + 4]));
            t.ucMin = static_cast<uint8_t>(std::atoi(argv[i + 5]));
            t.ucSec = static_cast<uint8_t>(std::atoi(argv[i + 6]));
            i += 6;
            errno = 0;
            const int result = Set_Time(&t);
            std::printf("set=%d errno=%d\n", result, result == 0 ? 0 : errno);
        } else if (std::strcmp(argv[i], "get") == 0) {
            DateTime t{};
            Get_Time(&t);
            std::printf("get=%04u-%02u-%02u %02u:%02u:%02u\n", t.usYear, t.ucMonth, t.ucDay, t.ucHour, t.ucMin,
                        t.ucSec);
        } else {
            std::printf("unknown step %s\n", argv[i]);
            return 2;
        }
    }
    return 0;
}
