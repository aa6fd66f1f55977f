// Runs inside the test virtual machine: arms the watchdog through the library
// and keeps it fed until a signal ends the process (SIGINT and SIGUSR1 reach
// the library's hand-over handler, which exits with status 255).
//
//   wdt_feeder           Create_FeedWatchDog_Thread and nothing else
//   wdt_feeder twice     Watchdog_Init(5) twice ("init=<r>" for each), then
//                        Watchdog_Feed every 500 ms; the first failed feed
//                        prints "feed=-1"
//
// It arms the machine's watchdog, so it refuses to run where the test
// machine's /init has not left its marker file.
#include <unistd.h>

#include <cstdio>
#include <cstring>

#include "guest_check.h"
#include "libcommon.h"

namespace {

// The explicit operations, with a second Init while the device is open (a
// watchdog device allows one open: the library must keep the armed one).
[[noreturn]] void InitTwiceAndFeed()
{
    std::printf("init=%d\n", Watchdog_Init(WATCHDOG_FEEDER_TIMEOUT_S));
    std::printf("init=%d\n", Watchdog_Init(WATCHDOG_FEEDER_TIMEOUT_S));
    bool told = false;
    for (;;) {
        if (Watchdog_Feed() != 0 && !told) {
            std::puts("feed=-1");
            told = true;
        }
        usleep(WATCHDOG_FEED_PERIOD_US);
    }
}

}  // namespace

int main(int argc, char **argv)
{
    guest::RefuseOutsideTheGuest("wdt_feeder");
    if (argc > 1 && std::strcmp(argv[1], "twice") == 0) {
        InitTwiceAndFeed();
    }
    if (Create_FeedWatchDog_Thread() != 0) {
        std::puts("wdt_feeder: no feeder thread");
        return 1;
    }
    for (;;) {
        pause();
    }
}
