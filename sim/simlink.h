// The simulated board's pieces, shared by simboard and the host tool's
// sandbox tests: the unit (the real `update` with a pty at /dev/ttyGS0, a
// fake NAND at /dev/mtd2, a watchdog file and a stub reboot) and the USB
// cable between it and the host tool (a relay between two pty masters that
// can pace the line and drop, corrupt or tamper with frames).
//
// Everything here runs inside the sandbox (sbx::Enter first).
#ifndef VOU_SIMLINK_H
#define VOU_SIMLINK_H

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "pcap.h"
#include "sandbox.h"

namespace sim {

// Where the host tool finds the unit's serial gadget inside the sandbox.
constexpr const char *kHostTty = "/dev/ttyACM0";
// The unit's USB serial gadget.
constexpr const char *kUnitTty = "/dev/ttyGS0";

struct LinkFaults {
    int dropBlockEvery = 0;     // lose every n-th load-data request
    int corruptBlockEvery = 0;  // flip a byte in every n-th load-data request (frame check fails)
    int dropReplyEvery = 0;     // lose every n-th reply of the unit
    int tamperBlock = -1;       // change a data byte of this block and fix the frame check
    int killAfterBlocks = -1;   // call onKill once after this many load-data requests went through
    double bytesPerSecond = 0;  // 0: as fast as the ptys go; else each direction paced
};

struct LinkCounters {
    uint64_t toUnit = 0, toHost = 0;  // bytes delivered
    int blocksForwarded = 0, blocksDropped = 0, blocksCorrupted = 0, repliesDropped = 0;
    int tampered = 0;
    int blocksAnsweredOk = 0;  // load-data replies with status 00
    // Replies of the unit seen on the way (command id, payload).
    std::vector<std::pair<uint8_t, std::vector<uint8_t>>> replies;
};

class Relay {
public:
    // Binds the unit's pty at /dev/ttyGS0 and the host's at kHostTty (or at
    // the paths given: a tap between the two takes two cables).
    explicit Relay(const LinkFaults &faults, const std::string &unitPath = kUnitTty,
                   const std::string &hostPath = kHostTty);
    ~Relay();
    // Records what the cable carries each way (after its faults: a corrupted
    // frame as the unit got it) into a capture, host to unit as sent. Before
    // Start; false with a message naming the file and the errno.
    bool Record(const std::string &pcapPath, std::string &error);
    void Start();
    void Stop();
    LinkCounters Counters();
    // Pulls the cable out, as a USB cable is: both ptys' masters are closed,
    // so the host tool's device and the unit's /dev/ttyGS0 hang up (poll
    // gives POLLHUP, read 0, write EIO) and nothing more goes either way.
    // Safe to call from onKill; the relay's thread does it at once.
    void Unplug() { unplug_ = true; }
    // Unplug, and returns once both ends are hung up (not from onKill).
    void Pull();
    // Plugs a pulled cable in again: new ptys at the same two paths (the
    // tool must open its device again, the unit its port), onReplug called
    // with the unit's new slave, and the relay running again. The counters
    // and a spent killAfterBlocks carry on.
    void Replug();
    // killAfterBlocks again: onKill once more after `blocks` more load-data
    // requests went through.
    void ArmKill(int blocks);
    bool Plugged() const { return !unplug_; }
    std::function<void()> onKill;
    // Called by Replug with the unit's new pty slave (a board in a mount
    // namespace of its own binds it at its /dev/ttyGS0).
    std::function<void(const std::string &slavePath)> onReplug;

private:
    struct Direction;
    void Loop();
    // The cable's filters, one a direction: false drops the frame.
    bool PassRequest(std::vector<uint8_t> &frame);
    bool PassReply(std::vector<uint8_t> &frame);
    void Run();
    sbx::Pty unit_, host_;
    std::string unitPath_, hostPath_;
    LinkFaults faults_;
    vou::PcapWriter capture_;
    std::atomic<bool> stop_{false};
    std::atomic<bool> unplug_{false};
    std::thread thread_;
    std::mutex mu_;
    LinkCounters counters_;
    int blocks_ = 0, replies_ = 0;  // load-data requests and replies seen this run
    bool killed_ = false;           // onKill was called this run
};

// The unit: lays out its files and runs `update`.
class Unit {
public:
    static constexpr size_t kMtdSize = 4u << 20;
    Unit();  // fresh files: empty userdata, erased NAND, no stub calls
    ~Unit();
    void Start(const std::vector<std::string> &extraEnv = {});
    void Kill();
    bool Running() const { return service_ != nullptr; }
    std::string Output();
    static std::vector<std::string> Env();

private:
    std::unique_ptr<sbx::Process> service_;
    std::string pastOutput_;
};

// Runs the host tool (VOU_PROGRAM_vou-update) against kHostTty.
sbx::Result RunTool(const std::vector<std::string> &args, int timeoutMs = 120000);
// Asks the unit for its state until it answers (the tool's `state`), on
// kHostTty or the link given ("-d PATH", "-u ADDR").
bool WaitForUnit(int attempts = 50, const std::vector<std::string> &link = {"-d", kHostTty});

using sbx::MakeArchive;
// Deterministic filler bytes (not compressible).
std::string Filler(size_t size, uint32_t seed);

}  // namespace sim

#endif
