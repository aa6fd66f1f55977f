/*
 * Runs one simulated unit as a child process and joins it to the host through a relay and, on
 * request, a network interface. The constructor brings up the relay, the process and the network
 * in that order, then waits for the unit to answer. Pulling and replugging act on both links and
 * share the current interface name, which is empty while the network is down. Timed pulls run on
 * one watch thread, which must be joined before a replug, a new watch or destruction.
 */
#include "boards.h"

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>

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
    // The unit's new pty after a replug, at its /dev/ttyGS0 in its own
    // mount namespace.
    relay_->onReplug = [this](const std::string &slave) {
        if (const std::string failed = sbx::BindInMountNamespaceOf(holder_->pid(), slave, kUnitTty);
            !failed.empty()) {
            throw std::runtime_error(failed);
        }
    };
    if (!options.hostInterface.empty()) {
        if (const std::string failed = sbx::UsbNetHostUp(options.hostInterface); !failed.empty()) {
            throw std::runtime_error("board " + std::to_string(index) + ": " + failed);
        }
        hostInterface_ = baseInterface_ = options.hostInterface;
        // Read now because Pull deletes the interface, and Replug needs the address to recreate
        // it.
        hostMac_ = sbx::ReadFile("/sys/class/net/" + hostInterface_ + "/address");
        while (!hostMac_.empty() && (hostMac_.back() == '\n')) {
            hostMac_.pop_back();
        }
        netPullable_ = sbx::UsbNetCanBePulled();
    }
    if (!WaitForUnit(50, {"-d", hostTty_})) {
        throw std::runtime_error("board " + std::to_string(index) + " does not answer: " + Output());
    }
}

Board::~Board()
{
    EndWatch();
    holder_->Signal(SIGTERM);
    holder_->Wait();
    // Members are destroyed in reverse order, which would take holder_ before the relay whose
    // onReplug callback uses it.
    relay_.reset();
}

std::string Board::Path(const std::string &onBoard) const
{
    return "/proc/" + std::to_string(holder_->pid()) + "/root" + onBoard;
}

bool Board::NandHolds(const std::string &image) const
{
    // Only the leading image.size() bytes count: a shorter partition fails, later bytes are
    // ignored, and an empty image matches.
    return sbx::ReadFile(Path("/dev/mtd2")).compare(0, image.size(), image) == 0;
}

std::string Board::Output()
{
    holder_->WaitForOutput("\x01", 0);
    return holder_->out();
}

std::string Board::Pull()
{
    relay_->Pull();
    if (hostInterface_.empty()) {
        return {};
    }
    if (!netPullable_) {
        return "the network cable cannot be pulled: no bridge in this kernel";
    }
    if (std::system(("ip link del " + hostInterface_).c_str()) != 0) {
        return "ip: removing " + hostInterface_ + " failed";
    }
    // Cleared only after the removal worked, so a failed pull can be tried again and a repeated
    // one skips the network.
    hostInterface_.clear();
    return {};
}

std::string Board::Replug()
{
    EndWatch();
    // A link still up, or only half pulled, is taken down fully first.
    if (relay_->Plugged() || !hostInterface_.empty()) {
        if (std::string failed = Pull(); !failed.empty()) {
            return failed;
        }
    }
    try {
        relay_->Replug();
    } catch (const std::exception &e) {
        return std::string("serial replug: ") + e.what();
    }
    if (baseInterface_.empty() || !hostInterface_.empty()) {
        return {};
    }
    // Another name, as the workstation's kernel may give the interface.
    const std::string name = baseInterface_ + "r" + std::to_string(++replugs_);
    // The suffix goes on the base name, so sim0 becomes sim0r1, then sim0r2; a failed attempt uses
    // up its number too.
    if (const std::string failed = sbx::UsbNetReplug(holder_->pid(), name, hostMac_); !failed.empty()) {
        return failed;
    }
    hostInterface_ = name;
    return {};
}

void Board::PullOnceStored(size_t bytes)
{
    EndWatch();
    // Must follow EndWatch, which leaves the flag true and would stop the new thread at once.
    endWatch_ = false;
    const std::string archive = Path("/mnt/userdata/tmp/usbupdate.tar.gz");
    std::lock_guard<std::mutex> lock(watchMu_);
    watch_ = std::thread([this, archive, bytes] {
        // An archive left by an earlier cut push counts only once a load
        // start has made it small again.
        bool fresh = false;
        while (!endWatch_) {
            struct stat st{};
            const bool big = stat(archive.c_str(), &st) == 0 && static_cast<size_t>(st.st_size) >= bytes;
            // With bytes at 1000, a leftover of 5000 is ignored until the file shrinks or
            // vanishes; growth back to 1000 then pulls.
            if (fresh && big) {
                (void)Pull();
                return;
            }
            fresh = fresh || !big;
            usleep(200);
        }
    });
}

void Board::PullAfterBlocks(int blocks)
{
    EndWatch();
    relay_->onKill = [this] {
        // On the relay's thread: it stops at once; the rest of the pull (the
        // network's end too) on a thread that may wait for it.
        relay_->Unplug();
        std::lock_guard<std::mutex> lock(watchMu_);
        watch_ = std::thread([this] { (void)Pull(); });
    };
    relay_->ArmKill(blocks);
}

void Board::EndWatch()
{
    endWatch_ = true;
    std::thread watch;
    {
        std::lock_guard<std::mutex> lock(watchMu_);
        watch = std::move(watch_);
    }
    // Joined without the lock, because the pull may wait for the relay's thread while that thread
    // waits for watchMu_ in onKill.
    if (watch.joinable()) {
        watch.join();
    }
}

}  // namespace sim
