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

#include <memory>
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
    // A path of the board's own files, as this process reaches it.
    std::string Path(const std::string &onBoard) const;
    bool NandHolds(const std::string &image) const;
    // What the board and its service printed so far.
    std::string Output();

private:
    std::string hostTty_;
    std::unique_ptr<Relay> relay_;
    std::unique_ptr<sbx::Process> holder_;
};

}  // namespace sim

#endif
