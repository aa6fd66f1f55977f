// The sysfs writer of outmode (see sysfs_write.h).
#include "sysfs_write.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>

int sysfs_write(int slCount, const char *pcPathFormat, ...)
{
    if (slCount < 2 || slCount > 4) {
        return 0;
    }
    char acPath[100];
    va_list tArgs;
    va_start(tArgs, pcPathFormat);
    va_list tFormatArgs;
    va_copy(tFormatArgs, tArgs);
    // The format is one of outmode's own path constants (clang cannot see
    // that through the variadic call).
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
    std::vsnprintf(acPath, sizeof acPath, pcPathFormat, tFormatArgs);
#pragma GCC diagnostic pop
    va_end(tFormatArgs);
    for (int i = 2; i < slCount; ++i) {
        (void)va_arg(tArgs, int);
    }
    const char *pcValue = va_arg(tArgs, const char *);
    va_end(tArgs);

    FILE *ptFile = std::fopen(acPath, "w");
    if (ptFile == nullptr) {
        std::printf("Failed to open %s for writing\n", acPath);
        return 0;
    }
    // The stream buffers the item, so an attribute that refuses the value
    // only says so when the buffer is flushed: that counts as a refused write.
    const size_t ulItems = std::fwrite(pcValue, std::strlen(pcValue) + 1, 1, ptFile);
    if (ulItems != 1 || std::fflush(ptFile) != 0) {
        std::printf("Failed to write sysfs variable %s to %s\n", acPath, pcValue);
    }
    std::fclose(ptFile);
    return 0;
}
