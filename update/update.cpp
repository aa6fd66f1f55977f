// update: the update service. A host on USB (the serial gadget /dev/ttyGS0 or
// the USB network link) sends an update archive in protocol frames; the
// service stores it, checks its digest, installs it, and reboots on command.
//
//   update [-t N | --task N]     (the task number changes nothing)
//
// One instance per unit (lock on /var/update.pid); runs until the unit reboots
// or a stop (SIGINT, SIGUSR1) hands the watchdog to the kernel. A stop that
// comes during an install takes effect once that install has answered.
#include <getopt.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#include "board.h"
#include "libcommon.h"
#include "update_common.h"
#include "update_serial.h"
#include "update_usbnet.h"

extern "C" void Update_Stop_Push(void)
{
}

namespace {

void ReadCommandLine(int argc, char **argv)
{
    static const struct option kOptions[] = {
        {"task", required_argument, nullptr, 't'},
        {nullptr, 0, nullptr, 0},
    };
    int opt;
    while ((opt = getopt_long(argc, argv, "t:", kOptions, nullptr)) != -1) {
        if (opt == 't') {
            const long task = std::strtol(optarg, nullptr, 10);
            (void)task;
        }
    }
}

bool StartThread(void *(*body)(void *))
{
    pthread_t thread;
    return pthread_create(&thread, nullptr, body, nullptr) == 0;
}

constexpr int kStopSignals[] = {SIGINT, SIGUSR1};

sigset_t StopSignals()
{
    sigset_t set;
    sigemptyset(&set);
    for (const int sig : kStopSignals) {
        sigaddset(&set, sig);
    }
    return set;
}

// The one thread that takes stop signals: no other thread is ever
// interrupted by one, so an install in progress decides when it is handed on.
void *StopThread(void *)
{
    const sigset_t set = StopSignals();
    for (;;) {
        int sig = 0;
        if (sigwait(&set, &sig) == 0) {
            Update_Common_Stop(sig);
        }
    }
    return nullptr;
}

// Blocks the stop signals in this thread, and so in every thread started
// after it, and starts the stop thread. Without that thread they are left to
// their dispositions as before, rather than held for ever.
//
// Their default action comes first: started in the background by a
// non-interactive shell (as the start-up script does) the service inherits
// SIGINT ignored, and without a watchdog to hand over nothing else would
// ever install a handler, so a stop would do nothing at all.
void TakeStopSignals()
{
    const sigset_t set = StopSignals();
    for (const int sig : kStopSignals) {
        signal(sig, SIG_DFL);
    }
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
    if (!StartThread(StopThread)) {
        std::puts("ERROR: stop thread: cannot start it; a stop now ends the service at once");
        pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
    }
}

}  // namespace

int main(int argc, char **argv)
{
    // Messages are lines: let each reach a log or pipe as it is written.
    setvbuf(stdout, nullptr, _IOLBF, 0);
    TakeStopSignals();

    if (already_running("/var/update.pid") != 0) {
        std::puts("update already run,exit!");
        return -1;
    }
    hw_init();
    ReadCommandLine(argc, argv);
    Para_Init();
    Create_FeedWatchDog_Thread();
    UsbNet_Init();
    Update_Common_Init();
    Update_Serial_Init();
    const bool usbNetBound = UsbNet_Is_Valid() != 0 && Update_UsbNet_Pro_Init() == 0;
    StartThread(Update_Serial_Run);
    if (UsbNet_Is_Valid() != 0 && usbNetBound) {
        StartThread(Update_UsbNet_Pro_Run);
    }
    for (;;) {
        sleep(1);
    }
}
