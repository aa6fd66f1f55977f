// Several simulated units at once, as on a workstation with a row of units
// on its USB ports. Each board is a sim_board process with a mount namespace
// of its own inside the sandbox (its own /var, /mnt, /tmp, /opt, NAND and
// watchdog files, sbx::EnterBoard), running the real `update` with a pty as
// its /dev/ttyGS0; a relay in this process joins that pty to the host's
// /dev/ttyACM<index>. With a host interface the board also has its own
// network namespace with usb0 at the unit's one address, its veth peer moved
// here under that name and given the host's address.
//
// Everything here runs inside the sandbox (sbx::Enter first); a board with a
// network link needs this process in a network namespace of its own
// (sbx::EnterNetNamespace) first.
#ifndef VOU_SIM_BOARDS_H
#define VOU_SIM_BOARDS_H

#include <atomic>
#include <memory>
#include <mutex>
#include <thread>
#include <string>
#include <vector>

#include "sandbox.h"
#include "simlink.h"

namespace sim {

struct BoardOptions {
    LinkFaults faults;
    std::vector<std::string> unitEnv;  // added to the service's environment
    std::string hostInterface;         // empty: no network link
};

class Board {
public:
    // Starts board `index` and waits until its unit answers on its tty.
    // Throws with the board's output when it does not.
    Board(int index, const BoardOptions &options = {});
    ~Board();
    Board(const Board &) = delete;
    Board &operator=(const Board &) = delete;

    const std::string &HostTty() const { return hostTty_; }
    Relay &Cable() { return *relay_; }
    // The host's network interface to the unit now (empty: no network link).
    const std::string &HostInterface() const { return hostInterface_; }
    // Pulls the USB cable: the relay's both ends hang up (the unit's
    // /dev/ttyGS0 too) and the host's network interface is removed; the
    // unit's usb0 and its address stay. Returns once all that is done; an
    // error when it could not be. Safe from another thread than Replug's.
    std::string Pull();
    // Plugs it in again: new ptys at the host's tty and at the unit's
    // /dev/ttyGS0, and the host's interface again under another name, up at
    // the host's address. Empty on success, else the step that failed.
    std::string Replug();
    // Pulls the cable (once, from a thread of its own) when the unit's
    // archive being pushed holds at least `bytes` bytes: a pull half way
    // through a push over the network link. Replug ends the watch.
    void PullOnceStored(size_t bytes);
    // Pulls the cable once `blocks` more load-data requests went through the
    // relay: a pull half way through a push over the serial link.
    void PullAfterBlocks(int blocks);
    // Whether the network cable can be pulled in this kernel (a bridge).
    bool NetPullable() const { return netPullable_; }
    // A path of the board's own files, as this process reaches it.
    std::string Path(const std::string &onBoard) const;
    bool NandHolds(const std::string &image) const;
    // What the board and its service printed so far.
    std::string Output();

private:
    void EndWatch();
    std::string hostTty_;
    std::string hostInterface_, baseInterface_, hostMac_;
    int replugs_ = 0;
    bool netPullable_ = false;
    std::mutex watchMu_;  // watch_ is set on the relay's thread too
    std::thread watch_;
    std::atomic<bool> endWatch_{false};
    std::unique_ptr<Relay> relay_;
    std::unique_ptr<sbx::Process> holder_;
};

}  // namespace sim

#endif
