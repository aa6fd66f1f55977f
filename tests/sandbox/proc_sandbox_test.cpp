// Set_Time and Get_Time through sbx_clock, whose settimeofday is the
// interposer's fake (sim/interposer/dev_clock.cpp): the machine's clock is never
// touched, and the program refuses to run without the fake.
#include <gtest/gtest.h>

#include <unistd.h>

#include <string>
#include <vector>

#include "sandbox.h"

namespace {

// Drives sbx_clock as a child process with a list of set and get steps, then checks both what it
// printed and what the log says settimeofday was given. The time zone and a forced failure are
// passed in through the environment. The log file is the one state shared between runs: TearDown
// removes it after each test, and tests with several cases remove it before each case so that
// SetCalls() sees a single run.
class Clock : public ::testing::Test {
protected:
    void TearDown() override { unlink("/tmp/ioctl.log"); }
    static sbx::Result Run(const std::vector<std::string> &steps, const std::vector<std::string> &extra = {})
    {
        std::vector<std::string> argv{sbx::Program("sbx_clock")};
        argv.insert(argv.end(), steps.begin(), steps.end());
        auto env = sbx::InterposerEnv();
        env.insert(env.end(), extra.begin(), extra.end());
        return sbx::Run(argv, env);
    }
    static std::vector<std::string> SetCalls()
    {
        std::vector<std::string> calls;
        for (const auto &line : sbx::IoctlLog()) {
            if (line.find(" settimeofday ") != std::string::npos) {
                // The searched text is 14 characters long with its two spaces, so what remains is
                // the call's arguments and result, such as "0x00000000
                // sec=1394003289,usec=0,tz=null 0".
                calls.push_back(line.substr(line.find(" settimeofday ") + 14));
            }
        }
        return calls;
    }
};

TEST_F(Clock, RefusesToRunWithoutTheFake)
{
    // Calls sbx::Run directly, because the fixture's Run would add the interposer's environment.
    // The program checks for the fake before its first step and leaves with status 3.
    const auto r = sbx::Run({sbx::Program("sbx_clock"), "set", "2014", "3", "5", "7", "8", "9"}, {"LD_PRELOAD="});
    EXPECT_EQ(3, r.status);
    EXPECT_TRUE(SetCalls().empty());
}

// The zone is a complete environment entry, "TZ=" included, and is handed to the program as it
// stands.
struct SetCase {
    const char *zone;
    std::vector<std::string> when;
    const char *call;  // what settimeofday was given
};

TEST_F(Clock, SetsTheLocalTimeTheRecordNamesAndReadsItBack)
{
    // The two CET rows differ in daylight saving: noon on 1 July is 10:00 UTC, which gives
    // 1404208800, and noon on 1 January is 11:00 UTC, 1388574000.
    const SetCase cases[] = {
        {"TZ=UTC0", {"2014", "3", "5", "7", "8", "9"}, "0x00000000 sec=1394003289,usec=0,tz=null 0"},
        {"TZ=CET-1CEST,M3.5.0,M10.5.0/3", {"2014", "7", "1", "12", "0", "0"},
         "0x00000000 sec=1404208800,usec=0,tz=null 0"},
        {"TZ=CET-1CEST,M3.5.0,M10.5.0/3", {"2014", "1", "1", "12", "0", "0"},
         "0x00000000 sec=1388574000,usec=0,tz=null 0"},
    };
    for (const auto &c : cases) {
        unlink("/tmp/ioctl.log");
        std::vector<std::string> steps{"set"};
        steps.insert(steps.end(), c.when.begin(), c.when.end());
        steps.push_back("get");
        const auto r = Run(steps, {c.zone});
        EXPECT_EQ(0, r.status) << c.zone;
        char expect[64];
        // The expected text stops after the minutes and is matched as a prefix. The cases start at
        // second 9 or 0, which leaves at least 50 seconds before the minute could change.
        std::snprintf(expect, sizeof expect, "set=0 errno=0\nget=%04d-%02d-%02d %02d:%02d:", std::stoi(c.when[0]),
                      std::stoi(c.when[1]), std::stoi(c.when[2]), std::stoi(c.when[3]), std::stoi(c.when[4]));
        // The fake clock runs on from the time set: the seconds may have moved.
        EXPECT_EQ(0u, r.out.find(expect)) << r.out;
        EXPECT_EQ(std::vector<std::string>{c.call}, SetCalls()) << c.zone;
    }
}

// The unit's clock counts seconds in a signed 32-bit number: a time outside
// it cannot be set, on every build alike, and settimeofday is never called.
TEST_F(Clock, OnlyTimesTheUnitsClockHoldsAreSet)
{
    struct Case {
        std::vector<std::string> when;
        const char *out;
        std::vector<std::string> calls;
    };
    // The limits are met to the second: 03:14:07 is 2147483647 and one second more is refused,
    // 20:45:52 is -2147483648 and one second less is refused. Errno 75 is EOVERFLOW on Linux.
    const Case cases[] = {
        {{"2038", "1", "19", "3", "14", "7"}, "set=0 errno=0\n", {"0x00000000 sec=2147483647,usec=0,tz=null 0"}},
        {{"2038", "1", "19", "3", "14", "8"}, "set=-1 errno=75\n", {}},
        {{"2040", "6", "1", "0", "0", "0"}, "set=-1 errno=75\n", {}},
        {{"1901", "12", "13", "20", "45", "52"}, "set=0 errno=0\n", {"0x00000000 sec=-2147483648,usec=0,tz=null 0"}},
        {{"1901", "12", "13", "20", "45", "51"}, "set=-1 errno=75\n", {}},
    };
    for (const auto &c : cases) {
        unlink("/tmp/ioctl.log");
        std::vector<std::string> steps{"set"};
        steps.insert(steps.end(), c.when.begin(), c.when.end());
        const auto r = Run(steps, {"TZ=UTC0"});
        // The program ends with 0 even when the set is refused; the refusal shows only in the
        // printed result.
        EXPECT_EQ(0, r.status) << c.when[0];
        EXPECT_EQ(c.out, r.out) << c.when[0] << "-" << c.when[1] << "-" << c.when[2] << " " << c.when[5];
        EXPECT_EQ(c.calls, SetCalls()) << c.when[0] << " " << c.when[5];
    }
}

TEST_F(Clock, RefusedSettingIsReported)
{
    // Unlike a time out of range, this one does reach settimeofday: the call is logged with result
    // -1, and its errno, EPERM (1), comes back through Set_Time.
    const auto r = Run({"set", "2014", "3", "5", "7", "8", "9"}, {"TZ=UTC0", "VOU_CLOCK_FAIL=EPERM"});
    EXPECT_EQ("set=-1 errno=1\n", r.out);
    EXPECT_EQ(std::vector<std::string>{"0x00000000 sec=1394003289,usec=0,tz=null -1"}, SetCalls());
}

}  // namespace
