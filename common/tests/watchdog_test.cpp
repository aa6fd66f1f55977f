// The watchdog before any device is open. Everything that opens the device
// runs in the sandbox (tests/sandbox/watchdog_sandbox_test.cpp).
#include "watchdog.h"

#include <gtest/gtest.h>

namespace {

TEST(WatchdogWithoutDevice, FeedFailsAndDeleteDoesNothing)
{
    EXPECT_EQ(-1, Watchdog_Feed());
    EXPECT_EQ(0, Watchdog_Delete());
    EXPECT_EQ(0, Watchdog_Delete());
    EXPECT_EQ(-1, Watchdog_Feed());
}

TEST(WatchdogWithoutDevice, HandlerEndsTheProcessWith255)
{
    // No device: no request; the process ends at once with status 255.
    EXPECT_EXIT(Kernel_Feed(2), ::testing::ExitedWithCode(255), "");
}

TEST(WatchdogRequests, BoardHandOverNumber)
{
    EXPECT_EQ(0x4004571Eu, WDIOC_KERNEL_FEED);
}

}  // namespace
