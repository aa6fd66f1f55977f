// The USB cable scenarios (usb_scenarios.h) against the sandbox's stand-ins:
// a simulated board (sim/boards.h) whose relay hangs both ends up on a pull
// and gives both new ptys on a replug, and whose network link loses the
// host's interface on a pull and gets it back under another name.
#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <sstream>
#include <string>
#include <vector>

#include "boards.h"
#include "sandbox.h"
#include "simlink.h"
#include "usb_scenarios.h"

namespace {

constexpr size_t kBlockBytes = 980;  // a load-data block's data
constexpr long long kWatchdogTimeoutNs = 5'000'000'000LL;  // VOU_WDT_TIMEOUT of sim::Unit

// Adapts the simulated board to the interface the scenarios drive. It holds only a reference, so
// the board must outlive the cable. Failures come back as text in `why`, which is empty on
// success.
class StandInCable : public usbsc::UsbCable {
public:
    explicit StandInCable(sim::Board &board) : board_(board) {}

    std::string Name() override { return "sandbox"; }
    bool Pull(std::string &why) override { return Done(board_.Pull(), why); }
    bool Replug(std::string &why) override { return Done(board_.Replug(), why); }
    bool ArmPullAfterBlocks(usbsc::Link link, int blocks, std::string &why) override
    {
        // The serial pull is counted in blocks, the network one in bytes stored: 3 blocks become 3
        // * 980 = 2940 bytes. The cast makes the product a size_t rather than an int.
        if (link == usbsc::Link::kSerial) {
            board_.PullAfterBlocks(blocks);
        } else {
            board_.PullOnceStored(static_cast<size_t>(blocks) * kBlockBytes);
        }
        why.clear();
        return true;
    }
    std::vector<std::string> LinkArgs(usbsc::Link link) override
    {
        // Both names are asked of the board on each call, since a replug changes them; a caller
        // must not keep the arguments across one.
        if (link == usbsc::Link::kSerial) {
            return {"-d", board_.HostTty()};
        }
        return {"-u", "10.77.0.1%" + board_.HostInterface()};
    }
    std::string UnitOutput() override { return board_.Output(); }
    bool NandHolds(const std::string &image) override { return board_.NandHolds(image); }
    bool UnitHasFile(const std::string &path) override { return sbx::Exists(board_.Path(path)); }
    // The feeder's keep-alives in the interposer's log: the watchdog expires
    // when two lie further apart than its time-out, or there are none.
    bool WatchdogExpired() override
    {
        std::istringstream log(sbx::ReadFile(board_.Path("/tmp/ioctl.log")));
        // -1 marks that no feed has been seen yet, so the first one has no gap to check.
        long long last = -1;
        int feeds = 0;
        for (std::string line; std::getline(log, line);) {
            std::istringstream in(line);
            sbx::IoctlCall c;
            in >> c.ns >> c.pid >> c.path >> c.request;
            // Arming, read-back and hand-over requests are skipped too, so only the time between
            // feeds is measured.
            if (c.path != "/dev/watchdog" || c.request != "0x80045705") {
                continue;
            }
            // Timestamps are in nanoseconds. Feeds at 1.0 s and 6.0 s still pass, as exactly 5 s
            // is within the limit; 6.1 s would not.
            if (last >= 0 && c.ns - last > kWatchdogTimeoutNs) {
                return true;
            }
            last = c.ns;
            ++feeds;
        }
        // A single feed also counts as expired, because it leaves no gap to judge by.
        return feeds < 2;
    }
    std::string ToolPath() override { return sbx::Program("vou-update"); }
    std::string MakeArchive(const std::string &name, const std::string &image,
                            const std::string &finishScript) override
    {
        const std::string path = "/opt/tmp/" + name + ".tar.gz";
        // The helper returns an empty string on success, so the result is turned round here: the
        // caller gets the path, or "" on failure.
        return sim::MakeArchive({{"uImage_DM810X_TI_EVM", image}, {"upgradefinish", finishScript}}, path).empty()
                   ? ""
                   : path;
    }
    usbsc::ToolRun RunTool(const std::vector<std::string> &argv) override
    {
        const sbx::Result r = sbx::Run(argv, {}, 60000);
        // Standard error follows all of standard output, so the text does not show how the two
        // interleaved.
        return {r.status, r.out + r.err};
    }
    void Pause() override { usleep(50000); }

private:
    static bool Done(const std::string &failed, std::string &why)
    {
        why = failed;
        return failed.empty();
    }
    sim::Board &board_;
};

TEST(UsbCable, EveryScenarioPassesOverTheStandIns)
{
    ASSERT_EQ("", sbx::EnterNetNamespace());
    sim::Board board(0, {.faults = {}, .unitEnv = {}, .hostInterface = "usbh0"});
    ASSERT_TRUE(board.NetPullable()) << "no bridge in this kernel: the network cable cannot be pulled";
    StandInCable cable(board);
    auto since = std::chrono::steady_clock::now();
    // `since` is captured by reference and moved on at each line, so a line shows the time since
    // the previous one: reports at 4 s and 10 s print 4.0 and 6.0.
    const auto results = usbsc::RunUsbScenarios(cable, [&since](const std::string &line) {
        const auto now = std::chrono::steady_clock::now();
        std::printf("%s (%.1f s)\n", line.c_str(), std::chrono::duration<double>(now - since).count());
        since = now;
        std::fflush(stdout);
    });
    // Checked before the loop, which would pass on a list that is too short.
    ASSERT_EQ(usbsc::UsbScenarios().size() + 2, results.size());
    for (const usbsc::ScenarioResult &r : results) {
        EXPECT_TRUE(r.passed) << r.Line();
    }
    if (testing::Test::HasFailure()) {
        ADD_FAILURE() << "the unit's output:\n" << board.Output();
    }
}

}  // namespace
