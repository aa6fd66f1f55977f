// Terminal requests that must never reach the machine, and modem status for
// ports that stand in for USB ACM gadgets.
//
//   TIOCCONS (0x541D) on any descriptor: answered 0 and logged, never passed
//     on: redirecting the console is global to the machine, whatever mount
//     namespace asks. VOU_TIOCCONS_FAIL=1 answers -1/EPERM instead.
//   TIOCMGET (0x5415) on a path listed in VOU_ACM_PATHS (colon-separated):
//     answered 0 with DTR|RTS|CTS|DSR|CD set and logged; VOU_ACM_GONE=1 answers
//     -1/EIO, like a gadget whose host went away. Other paths: the real ioctl.
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "interposer.h"

namespace {

constexpr uint32_t kTiocCons = 0x541D;
constexpr uint32_t kTiocmGet = 0x5415;

bool Listed(const char *path)
{
    const char *list = std::getenv("VOU_ACM_PATHS");
    if (list == nullptr) {
        return false;
    }
    const size_t len = std::strlen(path);
    for (const char *p = list; *p != '\0';) {
        const char *end = std::strchr(p, ':');
        const size_t n = end != nullptr ? static_cast<size_t>(end - p) : std::strlen(p);
        if (n == len && std::strncmp(p, path, n) == 0) {
            return true;
        }
        p += n + (end != nullptr ? 1 : 0);
    }
    return false;
}

bool Flag(const char *name)
{
    const char *v = std::getenv(name);
    return v != nullptr && std::strcmp(v, "1") == 0;
}

bool AnyPath(const char *)
{
    return true;
}

bool FdListed(int fd)
{
    char path[256];
    return vouipc::FdPath(fd, path, sizeof path) && Listed(path);
}

int TtyIoctl(int fd, uint32_t request, void *arg, int *err, char *note, size_t noteSize)
{
    if (request == kTiocCons) {
        std::snprintf(note, noteSize, "TIOCCONS");
        if (Flag("VOU_TIOCCONS_FAIL")) {
            *err = EPERM;
            return -1;
        }
        return 0;
    }
    if (request == kTiocmGet && FdListed(fd)) {
        std::snprintf(note, noteSize, "TIOCMGET");
        if (Flag("VOU_ACM_GONE")) {
            *err = EIO;
            return -1;
        }
        if (arg != nullptr) {
            *static_cast<int *>(arg) = TIOCM_DTR | TIOCM_RTS | TIOCM_CTS | TIOCM_DSR | TIOCM_CD;
        }
        return 0;
    }
    return vouipc::kNotMine;
}

const vouipc::FakeDevice kTty = {"(any tty)", TtyIoctl, AnyPath};

__attribute__((constructor)) void Register()
{
    vouipc::RegisterDevice(&kTty);
}

}  // namespace
