// Fake system clock setting: settimeofday never reaches the kernel. Each call
// is logged to VOU_IOCTL_LOG as
//   "<ns> <pid> settimeofday 0x00000000 sec=<s>,usec=<us>,tz=<null|set> <result>"
// and, when it succeeds, gettimeofday and time of this process run from the
// time it was given from then on (the real clock plus an offset).
//   VOU_CLOCK_FAIL  errno name (EPERM, EINVAL) or number: settimeofday fails so
// Programs that set the clock check for the exported marker vou_fake_clock
// before they call anything that may reach settimeofday.
#include <dlfcn.h>
#include <fcntl.h>
#include <sys/time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "interposer.h"

extern "C" {
__attribute__((visibility("default"))) extern const int vou_fake_clock;
const int vou_fake_clock = 1;
}

namespace {

using GetFn = int (*)(struct timeval *, void *);

std::atomic<long long> g_offsetUs{0};

GetFn RealGettimeofday()
{
    static GetFn real = reinterpret_cast<GetFn>(dlsym(RTLD_NEXT, "gettimeofday"));
    return real;
}

int FailErrno()
{
    const char *v = std::getenv("VOU_CLOCK_FAIL");
    if (v == nullptr || *v == '\0') {
        return 0;
    }
    if (std::strcmp(v, "EPERM") == 0) {
        return EPERM;
    }
    if (std::strcmp(v, "EINVAL") == 0) {
        return EINVAL;
    }
    return std::atoi(v);
}

// One line of the ioctl log, under the name of the call.
void Log(const char *note, int result)
{
    vouipc::LogCall("settimeofday", 0, note, result);
}

long long RealNowUs()
{
    struct timeval tv{};
    RealGettimeofday()(&tv, nullptr);
    return static_cast<long long>(tv.tv_sec) * 1000000LL + tv.tv_usec;
}

}  // namespace

extern "C" int settimeofday(const struct timeval *tv, const struct timezone *tz)
{
    char note[96];
    std::snprintf(note, sizeof note, "sec=%lld,usec=%ld,tz=%s",
                  tv != nullptr ? static_cast<long long>(tv->tv_sec) : -1LL,
                  tv != nullptr ? static_cast<long>(tv->tv_usec) : -1L, tz != nullptr ? "set" : "null");
    const int fail = FailErrno();
    if (fail != 0) {
        Log(note, -1);
        errno = fail;
        return -1;
    }
    if (tv != nullptr) {
        g_offsetUs = static_cast<long long>(tv->tv_sec) * 1000000LL + tv->tv_usec - RealNowUs();
    }
    Log(note, 0);
    return 0;
}

extern "C" int gettimeofday(struct timeval *tv, void *tz)
{
    const int result = RealGettimeofday()(tv, tz);
    if (result == 0 && g_offsetUs != 0) {
        const long long us = static_cast<long long>(tv->tv_sec) * 1000000LL + tv->tv_usec + g_offsetUs;
        tv->tv_sec = static_cast<time_t>(us / 1000000LL);
        tv->tv_usec = static_cast<suseconds_t>(us % 1000000LL);
    }
    return result;
}

extern "C" time_t time(time_t *out)
{
    struct timeval tv{};
    gettimeofday(&tv, nullptr);
    if (out != nullptr) {
        *out = tv.tv_sec;
    }
    return tv.tv_sec;
}
