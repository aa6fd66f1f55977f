/*
 * Stands in front of the C library's ioctl in a preloaded process: the descriptor is resolved to a
 * path, and the registered devices matching that path are offered the request in order of
 * registration. The first result other than kNotMine goes back to the program and into the log;
 * without one, the call goes on to the real ioctl. Either way, a call whose path is known is
 * reported to Step after its result is settled. The device table is shared by RegisterDevice and
 * ioctl and only ever grows.
 */
#include "interposer.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

namespace vouipc {
namespace {

constexpr int kMaxDevices = 16;
// Zeroed before any constructor runs, so a device file's static constructor can register whatever
// the link order.
const FakeDevice *g_devices[kMaxDevices];
int g_deviceCount = 0;

using IoctlFn = int (*)(int, unsigned long, ...);

IoctlFn RealIoctl()
{
    // RTLD_NEXT finds the definition after this library; a plain lookup could find the ioctl below
    // and recurse without end.
    static IoctlFn real = reinterpret_cast<IoctlFn>(dlsym(RTLD_NEXT, "ioctl"));
    return real;
}


bool Matches(const FakeDevice *d, const char *path)
{
    return d->matches != nullptr ? d->matches(path) : std::strcmp(d->path, path) == 0;
}

void Log(const char *path, uint32_t request, const char *note, int result)
{
    const char *logPath = std::getenv("VOU_IOCTL_LOG");
    if (logPath == nullptr || *logPath == '\0') {
        return;
    }
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    char line[512];
    // An empty note is written as "-" so that a reader splitting the line at blanks still finds
    // six fields.
    const int len = std::snprintf(line, sizeof line, "%lld %d %s 0x%08x %s %d\n",
                                  static_cast<long long>(ts.tv_sec) * 1000000000LL + ts.tv_nsec,
                                  static_cast<int>(getpid()), path, request, note[0] != '\0' ? note : "-",
                                  result);
    const int fd = open(logPath, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    if (fd >= 0) {
        // One write per line: concurrent processes and threads never mix lines.
        const ssize_t ignored = write(fd, line, static_cast<size_t>(len));
        (void)ignored;
        close(fd);
    }
}

}  // namespace

void RegisterDevice(const FakeDevice *device)
{
    // Keeps the pointer, so the device must live as long as the process. A seventeenth device is
    // dropped without a message.
    if (g_deviceCount < kMaxDevices) {
        g_devices[g_deviceCount++] = device;
    }
}

bool FdPath(int fd, char *path, size_t pathSize)
{
    char link[64];
    std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
    // readlink adds no terminator, hence the byte held back for it; a longer path is cut to fit.
    const ssize_t n = readlink(link, path, pathSize - 1);
    if (n <= 0) {
        return false;
    }
    path[n] = '\0';
    return true;
}

void LogCall(const char *path, uint32_t request, const char *note, int result)
{
    Log(path, request, note, result);
}

void StatePath(const char *name, char *out, size_t outSize)
{
    const char *dir = std::getenv("VOU_DEVICE_STATE");
    std::snprintf(out, outSize, "%s/%s", dir != nullptr && *dir != '\0' ? dir : "/tmp/vou-devices", name);
}

}  // namespace vouipc

// Programs that must never run without the interposer (they would otherwise
// act on the machine itself) look this symbol up before they start.
extern "C" __attribute__((visibility("default"))) int vou_interposer_active(void)
{
    return 1;
}

extern "C" int ioctl(int fd, unsigned long request, ...)
{
    va_list ap;
    va_start(ap, request);
    void *arg = va_arg(ap, void *);
    va_end(ap);

    // The path lookup and logging can change errno, yet a successful ioctl must leave the
    // program's value as it was.
    const int savedErrno = errno;
    char path[256] = "";
    if (vouipc::FdPath(fd, path, sizeof path)) {
        const auto request32 = static_cast<uint32_t>(request);
        // Every device that matches the path is asked in turn; the first
        // that answers wins.
        for (int i = 0; i < vouipc::g_deviceCount; ++i) {
            const vouipc::FakeDevice *device = vouipc::g_devices[i];
            if (!vouipc::Matches(device, path)) {
                continue;
            }
            char note[128] = "";
            int err = 0;
            const int result = device->ioctl(fd, request32, arg, &err, note, sizeof note);
            if (result != vouipc::kNotMine) {
                vouipc::Log(path, request32, note, result);
                vouipc::Step("ioctl", path, request32);
                errno = result < 0 ? err : savedErrno;
                return result;
            }
        }
    }
    errno = savedErrno;
    const int result = vouipc::RealIoctl()(fd, request, arg);
    // An empty path means that FdPath failed, so there is no step to name. Step may write files or
    // wait, hence the errno of the real call is put back after it.
    if (path[0] != '\0') {
        const int realErrno = errno;
        vouipc::Step("ioctl", path, static_cast<uint32_t>(request));
        errno = realErrno;
    }
    return result;
}
