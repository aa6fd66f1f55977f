// The kernel's release as a program reads it, for programs that choose what
// to do by it (OpenSSL's generator does, where getrandom is missing):
//   VOU_UNAME_RELEASE  the release uname reports (e.g. "2.6.37"); unset: the
//                      machine's own
#include <dlfcn.h>
#include <sys/utsname.h>

#include <cstdio>
#include <cstdlib>

extern "C" int uname(struct utsname *buf)
{
    using UnameFn = int (*)(struct utsname *);
    static const auto real = reinterpret_cast<UnameFn>(dlsym(RTLD_NEXT, "uname"));
    const int r = real(buf);
    const char *release = std::getenv("VOU_UNAME_RELEASE");
    if (r == 0 && release != nullptr && *release != '\0') {
        std::snprintf(buf->release, sizeof buf->release, "%s", release);
    }
    return r;
}
