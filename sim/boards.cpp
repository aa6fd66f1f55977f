/*
 * Brings up one simulated unit in stages: relay, board process, optional host network link, then a
 * probe over the tty. A stage that fails after the relay starts throws with the board's index.
 * Path and Output go through the board process, so they need it running or at least created.
 */
#include "boards.h"

#include <signal.h>

#include <stdexcept>

namespace sim {

Board::Board(int index, const BoardOptions &options) : hostTty_("/dev/ttyACM" + std::to_string(index))
{
    const std::string gadget = "/dev/sim-gadget" + std::to_string(index);
    relay_ = std::make_unique<Relay>(options.faults, gadget, hostTty_);
    relay_->Start();
    std::vector<std::string> argv{sbx::Program("sim_board"), gadget};
    if (!options.hostInterface.empty()) {
        argv.insert(argv.end(), {"--net", options.hostInterface});
    }
    argv.insert(argv.end(), options.unitEnv.begin(), options.unitEnv.end());
    holder_ = std::make_unique<sbx::Process>(argv);
    if (!holder_->WaitForOutput("ready\n", 20000)) {
        throw std::runtime_error("board " + std::to_string(index) + " did not start: " + Output());
    }
    if (!options.hostInterface.empty()) {
        if (const std::string failed = sbx::UsbNetHostUp(options.hostInterface); !failed.empty()) {
            throw std::runtime_error("board " + std::to_string(index) + ": " + failed);
        }
    }
    if (!WaitForUnit(50, {"-d", hostTty_})) {
        throw std::runtime_error("board " + std::to_string(index) + " does not answer: " + Output());
    }
}

// Skipped when the constructor throws; the members then go in reverse order, holder_ before
// relay_, the same order as here.
Board::~Board()
{
    holder_->Signal(SIGTERM);
    holder_->Wait();
    relay_.reset();
}

std::string Board::Path(const std::string &onBoard) const
{
    // onBoard must start with a slash: pid 412 and "/dev/mtd2" give "/proc/412/root/dev/mtd2",
    // resolved in that process's mount namespace.
    return "/proc/" + std::to_string(holder_->pid()) + "/root" + onBoard;
}

bool Board::NandHolds(const std::string &image) const
{
    // Compares a prefix only: bytes after the image are ignored, shorter contents fail, and an
    // empty image matches.
    return sbx::ReadFile(Path("/dev/mtd2")).compare(0, image.size(), image) == 0;
}

std::string Board::Output()
{
    holder_->WaitForOutput("\x01", 0);
    return holder_->out();
}

}  // namespace sim
