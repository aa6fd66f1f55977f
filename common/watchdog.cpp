#include "watchdog.h"

#include <fcntl.h>
#include <linux/watchdog.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>

namespace {

static_assert(WDIOC_SETTIMEOUT == 0xC0045706u, "WDIOC_SETTIMEOUT");
static_assert(WDIOC_GETTIMEOUT == 0x80045707u, "WDIOC_GETTIMEOUT");
static_assert(WDIOC_KEEPALIVE == 0x80045705u, "WDIOC_KEEPALIVE");
static_assert(WDIOC_KERNEL_FEED == _IOW(WATCHDOG_IOCTL_BASE, 30, int), "WDIOC_KERNEL_FEED");

// The open device, or negative. Read by the signal handler on any thread:
// one lock-free word.
// Every use takes 0 and above for an open device, the hand-over to the
// kernel (Watchdog_Delete, Kernel_Feed) included. 0 is a descriptor like any
// other: a daemon started with its standard input closed gets 0 for the
// device, and a hand-over that skipped it would leave the armed watchdog
// unfed after the process (the board reset) and the device open.
//
// Two passing negative values close the gap between the open and the store:
// while an open is under way the handler waits for its result (and hands
// that device over), and once the handler has begun no open starts.
constexpr int32_t kNoDevice = -1;
constexpr int32_t kOpening = -2;
constexpr int32_t kQuitting = -3;
std::atomic<int32_t> s_slWatchdogFd{kNoDevice};
static_assert(std::atomic<int32_t>::is_always_lock_free, "the handler reads it");

constexpr char kQuitLine[] = "receive sigint!process quit,let kernel feed watchdog!!!\n";
constexpr int kStopSignals[] = {SIGINT, SIGUSR1};

// A short wait for another thread's open or feed; safe in signal context.
void AwaitOpen()
{
    const struct timespec pause = {0, 1000000};
    nanosleep(&pause, nullptr);
}

// The hand-over is the last request the device sees: the handler raises
// s_bHandingOver, then waits out a feed in flight (s_bFeeding); a feed looks
// at s_bHandingOver only after raising s_bFeeding, so of a feed and a
// hand-over that meet, one always sees the other (sequentially consistent
// stores and loads). A feed keeps the stop signals off its own thread
// meanwhile: the handler must never wait for a feed it interrupted.
std::atomic<bool> s_bHandingOver{false};
std::atomic<bool> s_bFeeding{false};
static_assert(std::atomic<bool>::is_always_lock_free, "the handler reads and writes them");

sigset_t StopSignalSet()
{
    sigset_t stops;
    sigemptyset(&stops);
    for (const int sig : kStopSignals) {
        sigaddset(&stops, sig);
    }
    return stops;
}

// One keep-alive on fd, unless the hand-over has begun: 0, or -1 when it
// was not made or failed.
int FeedOnce(int fd)
{
    const sigset_t stops = StopSignalSet();
    sigset_t old;
    pthread_sigmask(SIG_BLOCK, &stops, &old);
    s_bFeeding = true;
    const int result = s_bHandingOver ? -1 : ioctl(fd, WDIOC_KEEPALIVE, 0);
    s_bFeeding = false;
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
    return result < 0 ? -1 : 0;
}

// The handler's side: no feed starts from here on, and one in flight ends
// before the hand-over.
void StopFeeding()
{
    s_bHandingOver = true;
    while (s_bFeeding) {
        AwaitOpen();
    }
}

void SetCloexec(int fd)
{
    const int flags = fcntl(fd, F_GETFD);
    if (flags >= 0) {
        fcntl(fd, F_SETFD, flags | FD_CLOEXEC);
    }
}

// Claims the open for this thread (true), or gives the device that is open
// already (or negative once the process is ending) in *fd (false).
bool ClaimOpen(int32_t *fd)
{
    int32_t seen = s_slWatchdogFd;
    for (;;) {
        if (seen >= 0 || seen == kQuitting) {
            *fd = seen;
            return false;
        }
        if (seen == kOpening) {
            AwaitOpen();
            seen = s_slWatchdogFd;
        } else if (s_slWatchdogFd.compare_exchange_weak(seen, kOpening)) {
            return true;
        }
    }
}

// The open device: opened here unless it is open already. Watchdog devices
// allow one open, so a second Watchdog_Init would fail with EBUSY and lose
// the armed descriptor; it configures the open one again instead. Negative
// when the open fails. The stop signals wait on this thread meanwhile: a
// handler here would wait for an open that could not go on.
int OpenOnce()
{
    int32_t fd = kNoDevice;
    if (!ClaimOpen(&fd)) {
        return fd;
    }
    const sigset_t stops = StopSignalSet();
    sigset_t old;
    pthread_sigmask(SIG_BLOCK, &stops, &old);
    fd = open(WATCHDOG_DEVICE, O_RDWR);
    if (fd >= 0) {
        SetCloexec(fd);
    }
    s_slWatchdogFd = fd >= 0 ? fd : kNoDevice;
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
    return fd;
}

struct SavedHandlers {
    struct sigaction at[sizeof kStopSignals / sizeof kStopSignals[0]];
};

// The hand-over handler goes in before the open arms the watchdog: a stop at
// any moment from then on hands it over. Init puts back what was there when
// it fails.
void InstallHandler(SavedHandlers *saved)
{
    for (size_t i = 0; i < sizeof kStopSignals / sizeof kStopSignals[0]; ++i) {
        sigaction(kStopSignals[i], nullptr, &saved->at[i]);
        signal(kStopSignals[i], Kernel_Feed);
    }
}

void RestoreHandlers(const SavedHandlers &saved)
{
    for (size_t i = 0; i < sizeof kStopSignals / sizeof kStopSignals[0]; ++i) {
        sigaction(kStopSignals[i], &saved.at[i], nullptr);
    }
}

}  // namespace

extern "C" {

int Watchdog_Init(int slTimeout)
{
    SavedHandlers saved;
    InstallHandler(&saved);
    const int fd = OpenOnce();
    if (fd < 0) {
        RestoreHandlers(saved);
        return -1;
    }
    // A driver that refuses the value keeps its own: the read-back tells.
    int timeout = slTimeout;
    ioctl(fd, WDIOC_SETTIMEOUT, &timeout);
    if (ioctl(fd, WDIOC_GETTIMEOUT, &timeout) < 0) {
        // The open armed it: closing without the hand-over would leave the
        // board to be reset by a watchdog that nobody feeds.
        Watchdog_Delete();
        RestoreHandlers(saved);
        return -1;
    }
    std::printf("watchdog timeout:%d\n", timeout);
    std::fflush(stdout);  // the handler ends the process without flushing
    Watchdog_Feed();
    return 0;
}

int Watchdog_Feed(void)
{
    const int fd = s_slWatchdogFd;
    if (fd < 0) {
        return -1;
    }
    return FeedOnce(fd);
}

int Watchdog_Delete(void)
{
    const int fd = s_slWatchdogFd;
    if (fd >= 0) {
        ioctl(fd, WDIOC_KERNEL_FEED, 0);
        s_slWatchdogFd = kNoDevice;
        close(fd);
    }
    return 0;
}

void Kernel_Feed(int slSig)
{
    (void)slSig;
    // Signal context: the request, one write, and an end without exit
    // handlers or stream locks. An open under way on another thread is
    // waited for, and none starts after this.
    int32_t fd = s_slWatchdogFd;
    while (fd < 0) {
        if (fd == kOpening) {
            AwaitOpen();
            fd = s_slWatchdogFd;
        } else if (s_slWatchdogFd.compare_exchange_weak(fd, kQuitting)) {
            break;
        }
    }
    if (fd >= 0) {
        StopFeeding();
        ioctl(fd, WDIOC_KERNEL_FEED, 0);
    }
    const ssize_t written = write(STDOUT_FILENO, kQuitLine, sizeof kQuitLine - 1);
    (void)written;
    _exit(-1);
}

void *Loop_FeedWatchDog(void *pvArg)
{
    (void)pvArg;
    Watchdog_Init(WATCHDOG_FEEDER_TIMEOUT_S);
    for (;;) {
        const int fd = s_slWatchdogFd;
        if (fd >= 0) {
            FeedOnce(fd);
        }
        usleep(WATCHDOG_FEED_PERIOD_US);
    }
    return nullptr;
}

int Create_FeedWatchDog_Thread(void)
{
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setinheritsched(&attr, PTHREAD_EXPLICIT_SCHED);
    pthread_attr_setschedpolicy(&attr, SCHED_FIFO);
    struct sched_param param{};
    param.sched_priority = sched_get_priority_max(SCHED_FIFO);
    pthread_attr_setschedparam(&attr, &param);
    pthread_t thread;
    int result = pthread_create(&thread, &attr, Loop_FeedWatchDog, nullptr);
    pthread_attr_destroy(&attr);
    if (result != 0) {
        // Without the right to real-time scheduling the watchdog must still
        // be armed and fed: at normal priority rather than not at all.
        std::puts("watchdog feeder: real-time scheduling refused, feeding at normal priority");
        std::fflush(stdout);
        result = pthread_create(&thread, nullptr, Loop_FeedWatchDog, nullptr);
    }
    if (result != 0) {
        std::puts("watchdog feeder: cannot start the thread");
        std::fflush(stdout);
        return -1;
    }
    return 0;
}

}  // extern "C"
