#include "proc.h"

#include <ctime>

namespace {

int ElapsedTest(const struct timeval &start, const struct timeval &now, uint32_t timeoutMs)
{
    // Truncating division toward zero on the microsecond part, then a signed
    // 32-bit sum compared as unsigned, so a negative elapsed time is "late".
    const auto usecPart = static_cast<int32_t>((now.tv_usec - start.tv_usec) / 1000);
    const auto secPart = static_cast<uint32_t>(now.tv_sec - start.tv_sec) * 1000u;
    const auto elapsed = static_cast<uint32_t>(usecPart) + secPart;
    return elapsed >= timeoutMs ? 1 : 0;
}

}  // namespace

extern "C" {

int GetCurrentTime(struct timeval *ptTime)
{
    if (ptTime == nullptr) {
        return -1;
    }
    return gettimeofday(ptTime, nullptr);
}

long GetCurrentTime_S(void)
{
    struct timeval now{};
    gettimeofday(&now, nullptr);
    return static_cast<long>(now.tv_sec);
}

int IsTimeOut(const struct timeval *ptStart, uint32_t ulTimeoutMs)
{
    struct timeval now{};
    if (ptStart == nullptr || GetCurrentTime(&now) != 0) {
        return 0;
    }
    return ElapsedTest(*ptStart, now, ulTimeoutMs);
}

int IsTimeOut2(const struct timeval *ptStart, const struct timeval *ptNow, uint32_t ulTimeoutMs)
{
    if (ptStart == nullptr || ptNow == nullptr) {
        return 0;
    }
    return ElapsedTest(*ptStart, *ptNow, ulTimeoutMs);
}

uint32_t getTickCount(void)
{
    struct timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<uint32_t>(ts.tv_sec) * 1000u + static_cast<uint32_t>(ts.tv_nsec / 1000000);
}

}  // extern "C"
