#include "proc.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/msg.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <limits>

#include "proc_internal.h"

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

// The kernel's message layout: a long type word, then the body. ProcMsg
// keeps a 32-bit type (the board's long); staging through this record keeps
// the body in place where long is wider.
struct KernelMsg {
    long mtype;
    uint8_t mtext[PROC_MSG_DATA_LEN];
};

int32_t s_slMsgID = -1;

int ReadWallClock(struct timeval *ptNow)
{
    return gettimeofday(ptNow, nullptr);
}

}  // namespace

namespace lc_detail {

WallClockFn g_pfnWallClock = ReadWallClock;

int DateTimeToEpoch(const DateTime *ptTime, time_t *ptEpoch)
{
    struct tm tmLocal{};
    tmLocal.tm_year = ptTime->usYear - 1900;
    tmLocal.tm_mon = ptTime->ucMonth - 1;
    tmLocal.tm_mday = ptTime->ucDay;
    tmLocal.tm_hour = ptTime->ucHour;
    tmLocal.tm_min = ptTime->ucMin;
    tmLocal.tm_sec = ptTime->ucSec;
    tmLocal.tm_isdst = -1;
    const time_t epoch = mktime(&tmLocal);
    if (epoch == static_cast<time_t>(-1)) {
        return -1;
    }
    // The unit's time value holds the seconds in a signed 32-bit number, and
    // its C library refuses a time beyond it with EOVERFLOW: a build with a
    // wider time_t refuses the same times, so the clock never takes a time
    // the unit could not.
    if (epoch < std::numeric_limits<int32_t>::min() || epoch > std::numeric_limits<int32_t>::max()) {
        errno = EOVERFLOW;
        return -1;
    }
    *ptEpoch = epoch;
    return 0;
}

void ForgetProcMsg()
{
    s_slMsgID = -1;
}

}  // namespace lc_detail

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

void Get_Time(DateTime *ptTime)
{
    if (ptTime == nullptr) {
        return;
    }
    // With a 32-bit time_t the clock fails to read past January 2038
    // (EOVERFLOW): the record of no date then, never a wrapped 1901 or the
    // zero time value's 1970, and never what the record held before.
    *ptTime = DateTime{};
    struct timeval now{};
    if (lc_detail::g_pfnWallClock(&now) != 0) {
        return;
    }
    const time_t seconds = now.tv_sec;
    struct tm tmLocal{};
    if (localtime_r(&seconds, &tmLocal) == nullptr) {
        return;
    }
    ptTime->usYear = static_cast<uint16_t>(tmLocal.tm_year + 1900);
    ptTime->ucMonth = static_cast<uint8_t>(tmLocal.tm_mon + 1);
    ptTime->ucDay = static_cast<uint8_t>(tmLocal.tm_mday);
    ptTime->ucHour = static_cast<uint8_t>(tmLocal.tm_hour);
    ptTime->ucMin = static_cast<uint8_t>(tmLocal.tm_min);
    ptTime->ucSec = static_cast<uint8_t>(tmLocal.tm_sec);
}

int Set_Time(const DateTime *ptTime)
{
    time_t epoch = 0;
    if (ptTime == nullptr || lc_detail::DateTimeToEpoch(ptTime, &epoch) != 0) {
        return -1;
    }
    struct timeval tv{};
    tv.tv_sec = epoch;
    tv.tv_usec = 0;
    return settimeofday(&tv, nullptr);
}

int LockFile(int slFd)
{
    struct flock lock{};
    lock.l_type = F_WRLCK;
    lock.l_whence = SEEK_SET;
    lock.l_start = 0;
    lock.l_len = 0;
    return fcntl(slFd, F_SETLK, &lock);
}

int already_running(const char *pcPath)
{
    if (pcPath == nullptr) {
        return 1;
    }
    // Close-on-exec from the open on: programs we start must not inherit it.
    const int fd = open(pcPath, O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0) {
        return 1;
    }
    if (LockFile(fd) != 0) {
        close(fd);
        return 1;
    }
    char pid[24];
    const int len = std::snprintf(pid, sizeof pid, "%ld", static_cast<long>(getpid()));
    // The digits and their terminating zero byte, nothing of an older content.
    const int truncated = ftruncate(fd, 0);
    const ssize_t written = pwrite(fd, pid, static_cast<size_t>(len) + 1, 0);
    (void)truncated;
    (void)written;
    return 0;  // the descriptor stays open: the lock lasts until exit
}

int ThreadSignal_MaskPipe(void)
{
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGPIPE);
    if (pthread_sigmask(SIG_BLOCK, &set, nullptr) != 0) {
        std::puts("block sigpipe error");
        return -1;
    }
    return 0;
}

int Set_Mutex_Attr_Recu(pthread_mutex_t *ptMutex)
{
    if (ptMutex == nullptr) {
        return -1;
    }
    pthread_mutexattr_t attr;
    pthread_mutexattr_init(&attr);
    pthread_mutexattr_settype(&attr, PTHREAD_MUTEX_RECURSIVE);
    pthread_mutex_init(ptMutex, &attr);
    return pthread_mutexattr_destroy(&attr);
}

int InitProcMsg(void)
{
    s_slMsgID = msgget(PROC_MSG_KEY, IPC_CREAT | 0666);
    return s_slMsgID < 0 ? -1 : 0;
}

int ProcMsgSend(const ProcMsg *ptMsg)
{
    if (s_slMsgID < 0 || ptMsg == nullptr) {
        return -1;
    }
    KernelMsg msg{};
    msg.mtype = ptMsg->slType;
    std::memcpy(msg.mtext, ptMsg->aucData, sizeof msg.mtext);
    return msgsnd(s_slMsgID, &msg, sizeof msg.mtext, IPC_NOWAIT) == 0 ? 0 : -1;
}

int ProcMsgRecv(ProcMsg *ptMsg)
{
    if (s_slMsgID < 0 || ptMsg == nullptr) {
        return -1;
    }
    KernelMsg msg{};
    if (msgrcv(s_slMsgID, &msg, sizeof msg.mtext, ptMsg->slType, IPC_NOWAIT) < 0) {
        return -1;
    }
    ptMsg->slType = static_cast<int32_t>(msg.mtype);
    std::memcpy(ptMsg->aucData, msg.mtext, sizeof msg.mtext);
    return 0;
}

P2PSocket *P2PSocket_Create(uint16_t usPort)
{
    auto *handle = static_cast<P2PSocket *>(std::calloc(1, sizeof(P2PSocket)));
    if (handle == nullptr) {
        return nullptr;
    }
    handle->slFd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (handle->slFd < 0) {
        std::free(handle);
        return nullptr;
    }
    struct sockaddr_in local{};
    local.sin_family = AF_INET;
    local.sin_addr.s_addr = htonl(INADDR_ANY);
    local.sin_port = htons(usPort);
    const int flags = fcntl(handle->slFd, F_GETFL);
    if (flags < 0 || fcntl(handle->slFd, F_SETFL, flags | O_NONBLOCK) != 0 ||
        bind(handle->slFd, reinterpret_cast<const struct sockaddr *>(&local), sizeof local) != 0) {
        close(handle->slFd);
        std::free(handle);
        return nullptr;
    }
    return handle;
}

int P2PSocket_Delete(P2PSocket *ptSocket)
{
    if (ptSocket == nullptr) {
        return -1;
    }
    if (ptSocket->slFd >= 0) {
        close(ptSocket->slFd);
    }
    std::free(ptSocket);
    return 0;
}

int P2PSocket_Rec(P2PSocket *ptSocket, uint8_t *pucBuf, int slSize, uint32_t *pulAddr, uint16_t *pusPort)
{
    if (ptSocket == nullptr || slSize < 0) {
        return -1;
    }
    struct sockaddr_in from{};
    socklen_t fromLen = sizeof from;
    const ssize_t n = recvfrom(ptSocket->slFd, pucBuf, static_cast<size_t>(slSize), 0,
                               reinterpret_cast<struct sockaddr *>(&from), &fromLen);
    if (n < 0) {
        return -1;
    }
    if (pulAddr != nullptr) {
        *pulAddr = ntohl(from.sin_addr.s_addr);
    }
    if (pusPort != nullptr) {
        *pusPort = ntohs(from.sin_port);
    }
    return static_cast<int>(n);
}

int P2PSocket_Send(P2PSocket *ptSocket, const uint8_t *pucData, int slLen, uint32_t ulAddr, uint16_t usPort)
{
    if (ptSocket == nullptr || slLen < 0) {
        return -1;
    }
    struct sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_addr.s_addr = htonl(ulAddr);
    to.sin_port = htons(usPort);
    return static_cast<int>(sendto(ptSocket->slFd, pucData, static_cast<size_t>(slLen), 0,
                                   reinterpret_cast<const struct sockaddr *>(&to), sizeof to));
}

}  // extern "C"
