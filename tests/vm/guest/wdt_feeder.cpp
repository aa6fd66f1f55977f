// Runs inside the test virtual machine: starts the library's watchdog feeder
// thread and sleeps until a signal ends the process (SIGINT and SIGUSR1 reach
// the library's hand-over handler, which exits with status 255).
//
// It arms the machine's watchdog, so it refuses to run where the test
// machine's /init has not left its marker file.
#include <unistd.h>

#include <cstdio>

#include "libcommon.h"

int main()
{
    if (access("/etc/vou-vm-guest", F_OK) != 0) {
        std::fputs("wdt_feeder: not inside the test machine, refusing to run\n", stderr);
        return 2;
    }
    setvbuf(stdout, nullptr, _IOLBF, 0);
    if (Create_FeedWatchDog_Thread() != 0) {
        std::puts("wdt_feeder: no feeder thread");
        return 1;
    }
    for (;;) {
        pause();
    }
}
