// Number conversion of the tools' arguments, as the board's 32-bit C library
// does it: strtoul in base 0 with a 32-bit unsigned long. On a development
// machine with a 64-bit unsigned long the result is made the same: an
// overflowing magnitude saturates to 0xFFFFFFFF and a leading minus sign
// negates in 32 bits, so "-1" gives 0xFFFFFFFF and "4294967297" gives
// 0xFFFFFFFF rather than 1.
#ifndef VOU_TOOLS_STRTOUL32_H
#define VOU_TOOLS_STRTOUL32_H

#include <cctype>
#include <cerrno>
#include <cstdint>
#include <cstdlib>

static inline uint32_t Tool_StrToUl32(const char *pcText)
{
    if constexpr (sizeof(unsigned long) <= 4) {
        return static_cast<uint32_t>(std::strtoul(pcText, nullptr, 0));
    } else {
        const char *pcPos = pcText;
        while (std::isspace(static_cast<unsigned char>(*pcPos)) != 0) {
            ++pcPos;
        }
        bool bNegative = false;
        if (*pcPos == '+' || *pcPos == '-') {
            bNegative = *pcPos == '-';
            ++pcPos;
        }
        // strtoul takes one sign only, and no space after it: either makes
        // the text no number.
        if (*pcPos == '+' || *pcPos == '-' || std::isspace(static_cast<unsigned char>(*pcPos)) != 0) {
            return 0;
        }
        const int slSavedErrno = errno;
        errno = 0;
        const unsigned long ulMagnitude = std::strtoul(pcPos, nullptr, 0);
        const bool bOverflow = errno == ERANGE || ulMagnitude > UINT32_MAX;
        errno = bOverflow ? ERANGE : slSavedErrno;
        if (bOverflow) {
            return UINT32_MAX;
        }
        const auto ulValue = static_cast<uint32_t>(ulMagnitude);
        return bNegative ? static_cast<uint32_t>(0U - ulValue) : ulValue;
    }
}

#endif
