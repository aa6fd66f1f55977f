// Fake /dev/gv7600 (the GV7600 serializer driver's node; in the sandbox a
// plain file at that path): 65536 16-bit registers kept in the state file
// "<VOU_DEVICE_STATE>/gv7600.regs" (native order), so a write in one process
// is seen by a read in the next.
//   0x80044700 (GV7600_REG_READ):  fills the record's value from the array,
//              logged as "read 0x<addr>=0x<value>"
//   0x40044701 (GV7600_REG_WRITE): stores the record's value, logged as
//              "write 0x<addr>=0x<value>"
//   any other request: -1/ENOTTY.
// Presets: VOU_GV7600_PRESET="0x1f=0xa5,2=7" is applied when the state file
// is first created (a test may also write the state file itself).
// Failure on demand: VOU_GV7600_FAIL=<errno number> makes both requests
// return -1 with that errno without touching the array.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "interposer.h"

namespace {

constexpr uint32_t kRegRead = 0x80044700U;
constexpr uint32_t kRegWrite = 0x40044701U;
constexpr size_t kRegCount = 65536;

struct Record {
    uint16_t addr;
    uint16_t value;
};

uint16_t g_regs[kRegCount];

void ApplyPresets()
{
    const char *presets = std::getenv("VOU_GV7600_PRESET");
    while (presets != nullptr && *presets != '\0') {
        char *end = nullptr;
        const unsigned long addr = std::strtoul(presets, &end, 0);
        if (end == nullptr || *end != '=') {
            return;
        }
        const unsigned long value = std::strtoul(end + 1, &end, 0);
        g_regs[addr & 0xFFFF] = static_cast<uint16_t>(value);
        presets = (*end == ',') ? end + 1 : nullptr;
    }
}

bool IoState(bool store)
{
    char path[512];
    vouipc::StatePath("gv7600.regs", path, sizeof path);
    if (!store) {
        const int fd = open(path, O_RDONLY | O_CLOEXEC);
        if (fd < 0) {
            std::memset(g_regs, 0, sizeof g_regs);
            ApplyPresets();
            return IoState(true);
        }
        const bool ok = read(fd, g_regs, sizeof g_regs) == static_cast<ssize_t>(sizeof g_regs);
        close(fd);
        return ok;
    }
    const int fd = open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) {
        return false;
    }
    const bool ok = write(fd, g_regs, sizeof g_regs) == static_cast<ssize_t>(sizeof g_regs);
    close(fd);
    return ok;
}

int Gv7600Ioctl(int, uint32_t request, void *arg, int *err, char *note, size_t noteSize)
{
    if (request != kRegRead && request != kRegWrite) {
        *err = ENOTTY;
        return -1;
    }
    const char *fail = std::getenv("VOU_GV7600_FAIL");
    if (fail != nullptr && *fail != '\0') {
        *err = std::atoi(fail);
        std::snprintf(note, noteSize, "fail=%d", *err);
        return -1;
    }
    if (arg == nullptr) {
        *err = EFAULT;
        return -1;
    }
    if (!IoState(false)) {
        *err = EIO;
        std::snprintf(note, noteSize, "no-state");
        return -1;
    }
    auto *record = static_cast<Record *>(arg);
    if (request == kRegRead) {
        record->value = g_regs[record->addr];
        std::snprintf(note, noteSize, "read 0x%x=0x%x", record->addr, record->value);
        return 0;
    }
    g_regs[record->addr] = record->value;
    std::snprintf(note, noteSize, "write 0x%x=0x%x", record->addr, record->value);
    if (!IoState(true)) {
        *err = EIO;
        return -1;
    }
    return 0;
}

const vouipc::FakeDevice kGv7600 = {"/dev/gv7600", Gv7600Ioctl, nullptr};

__attribute__((constructor)) void RegisterGv7600()
{
    vouipc::RegisterDevice(&kGv7600);
}

}  // namespace
