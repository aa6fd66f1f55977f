// The sandbox: runs the board's real programs against its fixed paths on a
// development machine without touching the machine itself. Part of the
// simulated board (sim/): the sandbox tests, simboard and the benchmarks of
// the update service all run in it.
//
// A sandbox test program calls sbx::Enter() first thing in main (see
// sandbox_main.cpp). Enter() moves the process into a private mount
// namespace, checks that it really is a new one, and only then lays out:
//   /dev          tmpfs: null zero full random urandom tty, its own devpts
//                 (pts/, ptmx), fd -> /proc/self/fd
//   /var /mnt /tmp /opt   tmpfs (with /opt/tmp)
//   /usr/local/bin        tmpfs, for stubs of board commands this machine lacks
// Nothing is mounted in the machine's own namespace, and every mount goes
// away with the test process.
//
// Inside, a test binds pty slaves at the board's tty paths (it keeps the
// master and plays the peer), puts fixture files in place, binds stub
// executables over real ones (never only on PATH), and runs the programs.
#ifndef VOU_SANDBOX_H
#define VOU_SANDBOX_H

#include <netinet/in.h>
#include <sys/types.h>

#include <functional>
#include <string>
#include <utility>
#include <vector>

namespace sbx {

// Enters and lays out the sandbox; exits the process with a message when it
// cannot (not root, no new namespace).
void Enter();

// One board among several, in a sandbox already entered (the program
// sim_board calls it): a mount namespace of its own inside the sandbox,
// checked to be new, with fresh /var, /mnt, /tmp and /opt, its own /dev/mtd2
// and /dev/watchdog, and the pty slave `gadget` bound at /dev/ttyGS0.
// Exits the process with a message when it cannot.
void EnterBoard(const std::string &gadget);

// Opens a new pty, makes its slave raw and binds it at `target` (created if
// missing; its directory must already be inside the sandbox's tmpfs areas).
// Returns the master descriptor (non-blocking, close-on-exec). A slave
// descriptor is kept open by the test so the master never sees a hang-up.
struct Pty {
    int master = -1;
    int slaveHold = -1;
    std::string slavePath;
};
Pty BindPty(const std::string &target);
void ClosePty(Pty &pty);
// What a terminal bound at `path` shows while `run` runs (its programs
// write there), read until a moment after `run` returns.
std::string Screen(const std::string &path, const std::function<void()> &run);

// Writes a file (creating its directories) with the given mode.
void PutFile(const std::string &path, const std::string &content, mode_t mode = 0644);
// The whole content of a file (empty when it cannot be read), and whether a
// path exists: the sandbox's own, so that it needs nothing of the tests.
bool Exists(const std::string &path);
std::string ReadFile(const std::string &path);

// Binds a shell-script stub over `target`. The stub appends its arguments as
// one line to /tmp/stubs/<name>.log and exits with `status`. A target that
// does not exist on this machine must lie under /usr/local/bin.
void BindStub(const std::string &target, int status = 0);
// The lines a stub has logged.
std::vector<std::string> StubCalls(const std::string &target);

// Binds `source` over `target` (both must exist).
void Bind(const std::string &source, const std::string &target);
// Undoes the last bind made at `target`, now.
void Unbind(const std::string &target);
// Undoes every bind made since the last call (tests call it in TearDown).
void UndoBinds();

struct Result {
    int status = -1;  // exit status, or 128 + signal
    std::string out;
    std::string err;
};

// Runs a program to completion (killed after timeoutMs), capturing stdout and
// stderr. `env` entries ("NAME=value") are added to the environment.
// In the armhf run (VOU_LAUNCHER in the environment, see armhf.cmake) an ARM
// program is started through that launcher, under qemu-arm with the ARM
// interposer always preloaded; the status is the program's all the same.
// Process starts programs the same way.
Result Run(const std::vector<std::string> &argv, const std::vector<std::string> &env = {},
           int timeoutMs = 20000);

// A program left running, for services and for programs a test signals.
class Process {
public:
    Process(const std::vector<std::string> &argv, const std::vector<std::string> &env = {});
    ~Process();
    Process(const Process &) = delete;
    Process &operator=(const Process &) = delete;

    pid_t pid() const { return pid_; }
    // Reads stdout until it contains `text` or the time runs out; true if seen.
    bool WaitForOutput(const std::string &text, int timeoutMs = 10000);
    const std::string &out() const { return out_; }
    void Signal(int sig);
    // Waits for the exit (killing it after timeoutMs); returns the status as
    // Result::status does and collects the rest of stdout.
    int Wait(int timeoutMs = 10000);

private:
    void Drain(int timeoutMs);
    pid_t pid_ = -1;
    int outFd_ = -1;
    int status_ = -1;
    std::string out_;
};

// Lines of the ioctl interposer's log (VOU_IOCTL_LOG); see InterposerEnv().
std::vector<std::string> IoctlLog();

// One answered call of that log: "<ns> <pid> <path> <request> <note> <result>".
struct IoctlCall {
    long long ns = 0;
    std::string pid, path, request, note;
    int result = 0;
};
// The log's calls on `path`, in order.
std::vector<IoctlCall> IoctlCalls(const std::string &path);
// Those of `calls` whose request is `request`, as the log writes it ("0x...").
std::vector<IoctlCall> WithRequest(const std::vector<IoctlCall> &calls, const std::string &request);
// Environment that loads the ioctl interposer and sets its log and state dir.
std::vector<std::string> InterposerEnv();

// One step of the interposer's step log (VOU_STEP_LOG, see
// sim/interposer/steps.cpp): "<pid> <tid> <step>", the step being e.g.
// "open /dev/watchdog" or "ioctl /dev/watchdog 0x80045705".
struct StepCall {
    int pid = 0, tid = 0;
    std::string step;
};
// The steps process `pid` logged in the step log at `path`, in order.
std::vector<StepCall> StepLog(const std::string &path, pid_t pid);

// A gzip tar (GNU tar) of the given members, built in /opt/tmp, outside the
// unit's paths; its bytes, or empty when tar fails.
std::string MakeArchive(const std::vector<std::pair<std::string, std::string>> &members,
                        const std::string &out = "/opt/tmp/update.tar.gz");

// Moves this process into a network namespace of its own (checked to be
// new) with lo up. Empty on success, else the step that failed.
std::string EnterNetNamespace();
// The same with the unit's USB network link: usb0 at 10.77.0.1/24 and its
// veth peer `hostPeer`, up here, or, with `hostNamespaceOf`, moved into that
// process's network namespace (where UsbNetHostUp sets it up).
std::string EnterUsbNetNamespace(const std::string &hostPeer = "host0", pid_t hostNamespaceOf = 0);
// With `hostNamespaceOf` and a kernel that has a bridge, usb0 is a bridge
// and the host's end a veth pair from one of its ports, so that the host's
// end can be pulled (`ip link del`) and put back under another name
// (UsbNetReplug) while usb0 and its address stay.
bool UsbNetCanBePulled();
// The host's end of a unit's link: `hostPeer` up at 10.77.0.2/24.
std::string UsbNetHostUp(const std::string &hostPeer);
// A pulled link plugged in again: `hostPeer` here (with the MAC address
// `mac` unless empty, as a gadget keeps its host address), its peer a port of
// the usb0 of the unit in the network namespace of `unitNamespaceOf`, up at
// the host's address. Empty on success, else the step that failed.
std::string UsbNetReplug(pid_t unitNamespaceOf, const std::string &hostPeer, const std::string &mac);
// Runs `command` with /bin/sh in the network namespace of process `pid`;
// its exit status.
int RunInNetNamespaceOf(pid_t pid, const std::string &command);
// Binds `source` at `target` in the mount namespace of process `pid`, in
// place of what was last bound there. Empty on success, else what failed.
std::string BindInMountNamespaceOf(pid_t pid, const std::string &source, const std::string &target);
// The unit's address on that link, at `port`.
struct sockaddr_in UsbNetUnit(uint16_t port);

// Paths of the build's programs, from the environment ctest sets.
std::string Program(const std::string &name);

// What to install where a shell or script starts `program` by name: the
// program itself, or in the armhf run (where this machine cannot start ARM
// code) a two-line shell script that execs it through the launcher, so the
// process keeps its pid and its signals. Returns the file's content and
// whether it is a script (false: bind `program` itself).
std::pair<bool, std::string> StartedByShell(const std::string &program);

}  // namespace sbx

#endif
