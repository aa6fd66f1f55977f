// update: the update service. A host on USB (the serial gadget /dev/ttyGS0 or
// the USB network link) sends an update archive in protocol frames; the
// service stores it, checks its digest, installs it, and reboots on command.
//
//   update [-t N | --task N]     (the task number changes nothing)
//
// One instance per unit (lock on /var/update.pid); runs until the unit reboots.
#include <getopt.h>
#include <pthread.h>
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

void StartThread(void *(*body)(void *))
{
    pthread_t thread;
    pthread_create(&thread, nullptr, body, nullptr);
}

}  // namespace

int main(int argc, char **argv)
{
    // Messages are lines: let each reach a log or pipe as it is written.
    setvbuf(stdout, nullptr, _IOLBF, 0);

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
