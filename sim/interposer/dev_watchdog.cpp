// Fake watchdog at "/dev/watchdog" (a plain file the test creates). Answers
// the standard requests WDIOC_SETTIMEOUT, WDIOC_GETTIMEOUT, WDIOC_KEEPALIVE and
// the board driver's hand-over request 0x4004571E; anything else on the
// device is refused with ENOTTY. The time-out in force lives in the process.
//   VOU_WDT_TIMEOUT  time-out in force before any SETTIMEOUT (default 60)
//   VOU_WDT_MAX      SETTIMEOUT above this is refused (EINVAL), time-out kept
//   VOU_WDT_CLAMP    SETTIMEOUT above this succeeds but sets this value
//   VOU_WDT_REFUSE   comma-separated requests to refuse with EIO:
//                    settimeout,gettimeout,keepalive,kernelfeed
// Like a real watchdog device it allows one open at a time: an open of
// "/dev/watchdog" while the process holds it open already fails with EBUSY.
// Log notes: "set=<asked>", "get=<answered>" or "get=refused", "keepalive:arg=<n>",
// "kernelfeed:arg=<n>", "unknown"; a refused open logs request 0 with
// "open=busy".
#include <dirent.h>
#include <dlfcn.h>
#include <fcntl.h>

#include <cerrno>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "interposer.h"

namespace {

constexpr uint32_t kSetTimeout = 0xC0045706u;
constexpr uint32_t kGetTimeout = 0x80045707u;
constexpr uint32_t kKeepalive = 0x80045705u;
constexpr uint32_t kKernelFeed = 0x4004571Eu;

int EnvInt(const char *name, int fallback)
{
    const char *v = std::getenv(name);
    return (v != nullptr && *v != '\0') ? std::atoi(v) : fallback;
}

bool Refused(const char *request)
{
    const char *list = std::getenv("VOU_WDT_REFUSE");
    if (list == nullptr) {
        return false;
    }
    const size_t len = std::strlen(request);
    for (const char *p = list; (p = std::strstr(p, request)) != nullptr; p += len) {
        const bool starts = p == list || p[-1] == ',';
        const bool ends = p[len] == '\0' || p[len] == ',';
        if (starts && ends) {
            return true;
        }
    }
    return false;
}

int g_timeout = -1;  // -1: not yet read from the environment

int Timeout()
{
    if (g_timeout < 0) {
        g_timeout = EnvInt("VOU_WDT_TIMEOUT", 60);
    }
    return g_timeout;
}

int Fail(int *err, int code)
{
    *err = code;
    return -1;
}

int WatchdogIoctl(int, uint32_t request, void *arg, int *err, char *note, size_t noteSize)
{
    switch (request) {
    case kSetTimeout: {
        const int asked = arg != nullptr ? *static_cast<int *>(arg) : -1;
        std::snprintf(note, noteSize, "set=%d", asked);
        if (arg == nullptr) {
            return Fail(err, EFAULT);
        }
        const int max = EnvInt("VOU_WDT_MAX", 0);
        if (Refused("settimeout") || asked < 1 || (max > 0 && asked > max)) {
            return Fail(err, EINVAL);
        }
        const int clamp = EnvInt("VOU_WDT_CLAMP", 0);
        g_timeout = (clamp > 0 && asked > clamp) ? clamp : asked;
        *static_cast<int *>(arg) = g_timeout;
        return 0;
    }
    case kGetTimeout:
        if (Refused("gettimeout")) {
            std::snprintf(note, noteSize, "get=refused");
            return Fail(err, EIO);
        }
        if (arg == nullptr) {
            return Fail(err, EFAULT);
        }
        *static_cast<int *>(arg) = Timeout();
        std::snprintf(note, noteSize, "get=%d", Timeout());
        return 0;
    case kKeepalive:
        std::snprintf(note, noteSize, "keepalive:arg=%ld", static_cast<long>(reinterpret_cast<intptr_t>(arg)));
        return Refused("keepalive") ? Fail(err, EIO) : 0;
    case kKernelFeed:
        std::snprintf(note, noteSize, "kernelfeed:arg=%ld", static_cast<long>(reinterpret_cast<intptr_t>(arg)));
        return Refused("kernelfeed") ? Fail(err, EIO) : 0;
    default:
        std::snprintf(note, noteSize, "unknown");
        return Fail(err, ENOTTY);
    }
}

constexpr char kPath[] = "/dev/watchdog";

bool HeldOpen()
{
    DIR *d = opendir("/proc/self/fd");
    bool held = false;
    for (struct dirent *e; d != nullptr && !held && (e = readdir(d)) != nullptr;) {
        char path[256];
        held = e->d_name[0] != '.' && vouipc::FdPath(std::atoi(e->d_name), path, sizeof path) &&
               std::strcmp(path, kPath) == 0;
    }
    if (d != nullptr) {
        closedir(d);
    }
    return held;
}

using OpenFn = int (*)(const char *, int, ...);

int OpenOnce(const char *realName, const char *path, int flags, mode_t mode)
{
    if (path != nullptr && std::strcmp(path, kPath) == 0 && HeldOpen()) {
        vouipc::LogCall(kPath, 0, "open=busy", -1);
        errno = EBUSY;
        return -1;
    }
    const auto real = reinterpret_cast<OpenFn>(dlsym(RTLD_NEXT, realName));
    const int fd = real(path, flags, mode);
    if (path != nullptr) {
        const int saved = errno;
        vouipc::Step("open", path, 0);
        errno = saved;
    }
    return fd;
}

mode_t ModeArg(int flags, va_list ap)
{
    return (flags & (O_CREAT | O_TMPFILE)) != 0 ? static_cast<mode_t>(va_arg(ap, int)) : 0;
}

const vouipc::FakeDevice kWatchdog = {kPath, WatchdogIoctl, nullptr};

__attribute__((constructor)) void Register()
{
    vouipc::RegisterDevice(&kWatchdog);
}

}  // namespace

// Every name a program's open may reach the C library by.
extern "C" int open(const char *path, int flags, ...)
{
    va_list ap;
    va_start(ap, flags);
    const mode_t mode = ModeArg(flags, ap);
    va_end(ap);
    return OpenOnce("open", path, flags, mode);
}

extern "C" int open64(const char *path, int flags, ...)
{
    va_list ap;
    va_start(ap, flags);
    const mode_t mode = ModeArg(flags, ap);
    va_end(ap);
    return OpenOnce("open64", path, flags, mode);
}

extern "C" int __open_2(const char *path, int flags)
{
    return OpenOnce("open", path, flags, 0);
}

extern "C" int __open64_2(const char *path, int flags)
{
    return OpenOnce("open64", path, flags, 0);
}
