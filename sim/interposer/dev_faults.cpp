// Write faults on demand, for the programs' handling of a port that does not
// take a write:
//   VOU_FAIL_WRITE=<path>   every write to that path fails with EIO
//   VOU_SHORT_WRITE=<path>  every write to that path writes half its bytes
#include <dlfcn.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "interposer.h"

namespace {

using WriteFn = ssize_t (*)(int, const void *, size_t);

bool FdIs(int fd, const char *path)
{
    if (path == nullptr || *path == '\0') {
        return false;
    }
    char target[256];
    return vouipc::FdPath(fd, target, sizeof target) && std::strcmp(target, path) == 0;
}

}  // namespace

extern "C" ssize_t write(int fd, const void *buf, size_t count)
{
    static WriteFn real = reinterpret_cast<WriteFn>(dlsym(RTLD_NEXT, "write"));
    const int saved = errno;
    if (FdIs(fd, std::getenv("VOU_FAIL_WRITE"))) {
        errno = EIO;
        return -1;
    }
    if (count > 1 && FdIs(fd, std::getenv("VOU_SHORT_WRITE"))) {
        count /= 2;
    }
    errno = saved;
    return real(fd, buf, count);
}
