// Fake /dev/fracclk (the fractional-M module's node; in the sandbox a plain
// file at that path). Answers like the module does:
//   0x40045600 (FRACCLK_SET_FRACM): reads the int at the argument, logs it as
//              "fracm=<value>" and returns 0; a null argument gives -1/EFAULT.
//   any other request: returns 0 and does nothing (logged as "other").
// Failure on demand:
//   VOU_FRACCLK_FAIL=<errno number>  FRACCLK_SET_FRACM returns -1 with that
//                                    errno (logged as "fail=<n>") and reads
//                                    nothing.
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "interposer.h"

namespace {

constexpr uint32_t kSetFracm = 0x40045600U;

int FracclkIoctl(int, uint32_t request, void *arg, int *err, char *note, size_t noteSize)
{
    if (request != kSetFracm) {
        std::snprintf(note, noteSize, "other");
        return 0;
    }
    const char *fail = std::getenv("VOU_FRACCLK_FAIL");
    if (fail != nullptr && *fail != '\0') {
        *err = std::atoi(fail);
        std::snprintf(note, noteSize, "fail=%d", *err);
        return -1;
    }
    if (arg == nullptr) {
        *err = EFAULT;
        std::snprintf(note, noteSize, "null");
        return -1;
    }
    std::snprintf(note, noteSize, "fracm=%d", *static_cast<const int32_t *>(arg));
    return 0;
}

const vouipc::FakeDevice kFracclk = {"/dev/fracclk", FracclkIoctl, nullptr};

__attribute__((constructor)) void RegisterFracclk()
{
    vouipc::RegisterDevice(&kFracclk);
}

}  // namespace
