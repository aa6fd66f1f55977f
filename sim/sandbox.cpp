/*
 * Gives tests a world of their own, cut off from the machine by a mount namespace and a seccomp
 * filter, and starts programs in it. Enter has to come first: it lays tmpfs over the writable
 * directories and builds a fresh /dev, which EnterBoard later reuses when it adds one board's
 * private layer on top. Inside, files, stubs and ptys are bound over fixed paths, and a shared
 * list of binds lets them be taken off again. Programs go through Spawn, either to completion with
 * Run or in the background with Process, and the log readers turn what they left under /tmp into
 * records. The last part links a unit and its host through virtual network interfaces. Namespace
 * set-up ends the process on failure, test helpers mostly throw, and the network helpers return a
 * message that is empty on success.
 */
#include "sandbox.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <thread>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <sstream>
#include <stdexcept>

extern char **environ;

namespace sbx {
namespace {

// Prints the text of the current errno, so a caller whose check failed without a failing system
// call sets errno to 0 first. _exit skips destructors and atexit handlers, which matters in a
// process that may be a forked copy of the test.
[[noreturn]] void Die(const std::string &what)
{
    std::fprintf(stderr, "sandbox: %s: %s\n", what.c_str(), std::strerror(errno));
    std::fflush(stderr);
    _exit(2);
}

// Throws where Die would exit, so a failed step inside a test can be caught and reported. It also
// reads errno, so the call under test must be the last one that sets it.
void Check(bool ok, const std::string &what)
{
    if (!ok) {
        throw std::runtime_error("sandbox: " + what + ": " + std::strerror(errno));
    }
}

// The inode number of this /proc entry identifies the namespace; EnterNewMountNamespace compares
// it before and after unshare.
ino_t MountNamespace()
{
    struct stat st{};
    if (stat("/proc/self/ns/mnt", &st) != 0) {
        Die("stat /proc/self/ns/mnt");
    }
    return st.st_ino;
}

bool RootIsShared()
{
    std::ifstream in("/proc/self/mountinfo");
    std::string line;
    while (std::getline(in, line)) {
        std::istringstream fields(line);
        std::string id, parent, devno, root, mountPoint, options, optional;
        fields >> id >> parent >> devno >> root >> mountPoint >> options;
        if (mountPoint != "/") {
            continue;
        }
        // After the six fixed fields come zero or more optional ones, closed by a lone "-". In "29
        // 1 8:1 / / rw shared:1 - ext4 ..." the first optional field is "shared:1", so the answer
        // is true; a private mount has "-" straight away.
        while (fields >> optional && optional != "-") {
            if (optional.rfind("shared:", 0) == 0) {
                return true;
            }
        }
    }
    return false;
}

void MkdirP(const std::string &path, mode_t mode = 0755)
{
    // Starting the search at pos + 1 passes over the leading slash. For "/opt/tmp" the first round
    // finds the slash at 4 and makes "/opt"; the second finds none, so substr takes the whole path
    // and the loop ends. Parts that exist already are accepted.
    for (size_t pos = 1; pos != std::string::npos;) {
        pos = path.find('/', pos + 1);
        const std::string part = path.substr(0, pos);
        if (mkdir(part.c_str(), mode) != 0 && errno != EEXIST) {
            Check(false, "mkdir " + part);
        }
    }
}

void MountTmpfs(const std::string &dir)
{
    MkdirP(dir);
    // The size is an upper limit for this one mount, not memory set aside. Whatever the directory
    // held before is hidden until the mount goes.
    if (mount("tmpfs", dir.c_str(), "tmpfs", MS_NOSUID, "mode=0755,size=512m") != 0) {
        Die("mount tmpfs on " + dir);
    }
}

// Directories of this build that must stay visible when a tmpfs is laid
// over a parent of theirs (a checkout under /tmp or /opt, say).
struct Keep {
    std::string path;
    // An O_PATH handle on the directory itself, which still reaches it once a tmpfs hides the
    // path.
    int fd;
};

std::vector<Keep> KeepDirs()
{
    std::vector<Keep> keep;
    for (const char *var : {"VOU_SOURCE_DIR", "VOU_BUILD_DIR", "VOU_SANDBOX_ARMHF_DIR"}) {
        const char *dir = std::getenv(var);
        if (dir == nullptr || *dir == '\0') {
            continue;
        }
        // Overlay compares path prefixes, so symbolic links have to be resolved first. A directory
        // that is unset, empty or cannot be resolved is left out without an error.
        char real[PATH_MAX];
        if (realpath(dir, real) == nullptr) {
            continue;
        }
        const int fd = open(real, O_PATH | O_CLOEXEC);
        if (fd >= 0) {
            keep.push_back({real, fd});
        }
    }
    return keep;
}

// The handles in `keep` must have been opened before this call, as afterwards the old contents of
// `dir` can no longer be reached by path.
void Overlay(const std::string &dir, const std::vector<Keep> &keep)
{
    MountTmpfs(dir);
    for (const auto &k : keep) {
        // The added slash keeps the match to whole path parts: for "/opt", a kept "/opt/work"
        // matches and "/optional/work" does not.
        if (k.path.rfind(dir + "/", 0) == 0) {
            MkdirP(k.path);
            // The path now leads into the empty tmpfs, so the source has to be named through the
            // open handle. MS_REC brings along mounts that lie below the directory.
            const std::string src = "/proc/self/fd/" + std::to_string(k.fd);
            if (mount(src.c_str(), k.path.c_str(), nullptr, MS_BIND | MS_REC, nullptr) != 0) {
                Die("re-bind " + k.path);
            }
        }
    }
}

void MakeDev()
{
    MountTmpfs("/dev");
    struct Node {
        const char *name;
        unsigned major, minor;
    };
    for (const Node &n : {Node{"null", 1, 3}, Node{"zero", 1, 5}, Node{"full", 1, 7},
                          Node{"random", 1, 8}, Node{"urandom", 1, 9}, Node{"tty", 5, 0}}) {
        const std::string path = std::string("/dev/") + n.name;
        if (mknod(path.c_str(), S_IFCHR | 0666, makedev(n.major, n.minor)) != 0) {
            Die("mknod " + path);
        }
        // mknod's mode is reduced by the umask, so the permissions are set again explicitly.
        chmod(path.c_str(), 0666);
    }
    MkdirP("/dev/pts");
    // A separate devpts instance keeps the sandbox's ptys apart from the machine's. ptmxmode is
    // needed because the ptmx node inside a devpts mount has no permissions by default.
    if (mount("devpts", "/dev/pts", "devpts", MS_NOSUID | MS_NOEXEC, "newinstance,ptmxmode=0666,mode=0620") != 0) {
        Die("mount devpts");
    }
    // Pointing /dev/ptmx at the ptmx of this devpts instance makes posix_openpt, and so BindPty,
    // allocate from it.
    if (symlink("pts/ptmx", "/dev/ptmx") != 0 || symlink("/proc/self/fd", "/dev/fd") != 0 ||
        symlink("/proc/self/fd/0", "/dev/stdin") != 0 || symlink("/proc/self/fd/1", "/dev/stdout") != 0 ||
        symlink("/proc/self/fd/2", "/dev/stderr") != 0) {
        Die("symlinks in /dev");
    }
    MountTmpfs("/dev/shm");
}

// Targets of the binds made since the last UndoBinds.
std::vector<std::string> &Binds()
{
    static std::vector<std::string> binds;
    return binds;
}

// Merges `extra` over the inherited environment by variable name, so each name in `extra` replaces
// the inherited entry. The returned pointers point into `storage`, which has to stay alive and
// unchanged until execve.
std::vector<char *> BuildEnv(const std::vector<std::string> &extra, std::vector<std::string> &storage)
{
    for (char **e = environ; *e != nullptr; ++e) {
        const std::string entry(*e);
        const std::string name = entry.substr(0, entry.find('='));
        bool overridden = false;
        for (const auto &x : extra) {
            overridden = overridden || x.substr(0, x.find('=')) == name;
        }
        if (!overridden) {
            storage.push_back(entry);
        }
    }
    storage.insert(storage.end(), extra.begin(), extra.end());
    std::vector<char *> envp;
    // Pointers are taken only once `storage` is complete: a later push_back could move the strings
    // and leave them dangling.
    for (auto &s : storage) {
        envp.push_back(s.data());
    }
    envp.push_back(nullptr);
    return envp;
}

// Reads just the first 20 bytes, enough to cover e_machine at offsets 18 and 19. A file that
// cannot be opened or is shorter, such as a tiny script, counts as not ARM and is started
// directly.
bool IsArmProgram(const std::string &path)
{
    unsigned char head[20] = {};
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    const bool whole = fd >= 0 && read(fd, head, sizeof head) == static_cast<ssize_t>(sizeof head);
    if (fd >= 0) {
        close(fd);
    }
    // ELF, 32-bit, little-endian, e_machine EM_ARM (40).
    return whole && std::memcmp(head, "\x7f" "ELF\x01\x01", 6) == 0 && head[18] == 40 && head[19] == 0;
}

// The armhf run (VOU_LAUNCHER set): this machine cannot start ARM code, so an
// ARM program is started through the launcher, which runs it under qemu-arm
// with the ARM interposer. Everything else starts as it is.
std::vector<std::string> Launched(const std::vector<std::string> &argv)
{
    const char *launcher = std::getenv("VOU_LAUNCHER");
    if (launcher == nullptr || *launcher == '\0' || argv.empty() || !IsArmProgram(argv[0])) {
        return argv;
    }
    // The original argv follows unchanged, so {"/x/prog", "-v"} becomes {launcher, "/x/prog",
    // "-v"}.
    std::vector<std::string> launched{launcher};
    launched.insert(launched.end(), argv.begin(), argv.end());
    return launched;
}

// Starts argv[0] with its output and errors on pipes and standard input from /dev/null. argv[0]
// must be a path, since execve does not search PATH. The caller owns both returned descriptors and
// has to reap the pid.
pid_t Spawn(const std::vector<std::string> &argv, const std::vector<std::string> &env, int *outFd, int *errFd)
{
    int outPipe[2], errPipe[2];
    // Close-on-exec keeps these ends out of other programs started meanwhile; a stray copy of a
    // write end would hold back end of file. The copies dup2 makes on 1 and 2 do not carry the
    // flag and survive the exec.
    Check(pipe2(outPipe, O_CLOEXEC) == 0 && pipe2(errPipe, O_CLOEXEC) == 0, "pipe");
    // All strings and arrays are built before the fork. The test may have other threads, such as
    // Screen's reader, and after forking from such a process the child should not allocate memory.
    std::vector<std::string> envStorage;
    std::vector<char *> envp = BuildEnv(env, envStorage);
    std::vector<std::string> args = Launched(argv);
    std::vector<char *> cargv;
    for (auto &a : args) {
        cargv.push_back(a.data());
    }
    cargv.push_back(nullptr);

    const pid_t pid = fork();
    Check(pid >= 0, "fork");
    if (pid == 0) {
        // A process group of its own, numbered like the pid, lets kill(-pid) reach the program
        // together with the children that stay in its group.
        setpgid(0, 0);
        const int devNull = open("/dev/null", O_RDONLY);
        dup2(devNull, 0);
        dup2(outPipe[1], 1);
        dup2(errPipe[1], 2);
        // A blocked-signal mask survives exec, so without this the program would inherit whatever
        // the test has blocked.
        sigset_t none;
        sigemptyset(&none);
        sigprocmask(SIG_SETMASK, &none, nullptr);
        execve(cargv[0], cargv.data(), envp.data());
        // Reached only when execve fails; 127 is the status a shell gives for a command it cannot
        // find.
        _exit(127);
    }
    // The parent must drop its write ends, or its reads would never see end of file.
    close(outPipe[1]);
    close(errPipe[1]);
    *outFd = outPipe[0];
    *errFd = errPipe[0];
    return pid;
}

// Follows the shell's convention: exit(3) gives 3 and death by SIGKILL (9) gives 128 + 9 = 137.
int DecodeStatus(int status)
{
    if (WIFEXITED(status)) {
        return WEXITSTATUS(status);
    }
    return WIFSIGNALED(status) ? 128 + WTERMSIG(status) : -1;
}

// The monotonic clock keeps deadlines right when the wall clock is changed. 2 s and 500000000 ns
// give 2500.
long long NowMs()
{
    struct timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<long long>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

// Loads the build's paths (programs, interposer) written by CMake.
void LoadEnvFile()
{
    const char *file = std::getenv("VOU_SANDBOX_ENV");
    if (file == nullptr) {
        return;
    }
    std::ifstream in(file);
    for (std::string line; std::getline(in, line);) {
        // Splits at the first "=", so values may contain more of them: "A=b=c" sets A to "b=c".
        // Lines without one are skipped, and a variable that is already set is overwritten.
        const auto eq = line.find('=');
        if (eq != std::string::npos) {
            setenv(line.substr(0, eq).c_str(), line.substr(eq + 1).c_str(), 1);
        }
    }
}

// A mount namespace of this process's own, checked to be new, whose mounts
// never propagate back.
void EnterNewMountNamespace()
{
    const ino_t before = MountNamespace();
    if (unshare(CLONE_NEWNS) != 0) {
        Die("unshare(CLONE_NEWNS)");
    }
    if (MountNamespace() == before) {
        // No system call failed here, so errno is cleared to keep Die from printing an unrelated
        // reason.
        errno = 0;
        Die("still in the machine's mount namespace");
    }
    // Nothing we mount may propagate back to the machine.
    if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
        Die("make / private");
    }
    // Reads the result back from the kernel instead of relying on the mount call alone, before
    // anything is mounted.
    if (RootIsShared()) {
        errno = 0;
        Die("/ is still a shared mount");
    }
}

#if defined(__x86_64__)
constexpr uint32_t kAuditArch = AUDIT_ARCH_X86_64;
#elif defined(__aarch64__)
constexpr uint32_t kAuditArch = AUDIT_ARCH_AARCH64;
#else
constexpr uint32_t kAuditArch = 0;
#endif

// Stubs bound over reboot and its kin do not reach a shell that runs its own
// applets before PATH (BusyBox's, as the unit's /bin/sh): its "reboot"
// signals process 1 itself. So nothing in the sandbox may signal process 1
// or every process (-1), nor call reboot(2): a seccomp filter, inherited by
// every process the tests start, answers those calls EPERM. Calls of
// another ABI (x32, i386) are refused outright.
void GuardTheMachine()
{
    if (kAuditArch == 0) {
        errno = ENOSYS;
        Die("no guard against reboot for this architecture");
    }
    constexpr uint32_t kDeny = SECCOMP_RET_ERRNO | EPERM;
    constexpr uint32_t kNr = offsetof(struct seccomp_data, nr);
    // Arguments are 64 bits wide in seccomp_data and the filter loads 32 at a time. The low half
    // holds the pid, in which -1 appears as 0xffffffff.
    constexpr uint32_t kPidLow = offsetof(struct seccomp_data, args[0]);  // little-endian: the pid_t
    // The two last numbers of each jump say how many instructions to skip when it matches and when
    // it does not, so adding or removing a line means recounting them. For kill(1, SIGTERM) the
    // SYS_kill test skips five lines to the load of the first argument, which equals 1 and so
    // reaches the deny. For kill(500, ...) both comparisons fail and the call is allowed. The
    // architecture is tested first because call numbers mean nothing without it.
    struct sock_filter filter[] = {
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(struct seccomp_data, arch)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, kAuditArch, 1, 0),
        BPF_STMT(BPF_RET | BPF_K, kDeny),
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, kNr),
        BPF_JUMP(BPF_JMP | BPF_JGE | BPF_K, 0x40000000, 0, 1),  // x32 numbers
        BPF_STMT(BPF_RET | BPF_K, kDeny),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_reboot, 0, 1),
        BPF_STMT(BPF_RET | BPF_K, kDeny),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_kill, 5, 0),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_tkill, 4, 0),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_tgkill, 3, 0),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_rt_sigqueueinfo, 2, 0),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_rt_tgsigqueueinfo, 1, 0),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_pidfd_open, 0, 4),
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, kPidLow),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, 1, 1, 0),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, 0xffffffffU, 0, 1),
        BPF_STMT(BPF_RET | BPF_K, kDeny),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
    };
    // TSYNC applies the filter to every thread of the process, not just the caller. The second
    // attempt, after setting no_new_privs, is made only when the first was refused with EACCES.
    struct sock_fprog program{static_cast<unsigned short>(sizeof filter / sizeof filter[0]), filter};
    // Root may install a filter without no_new_privs, which would keep
    // set-user-ID programs from gaining their rights.
    if (syscall(SYS_seccomp, SECCOMP_SET_MODE_FILTER, SECCOMP_FILTER_FLAG_TSYNC, &program) != 0 &&
        (errno != EACCES || prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0 ||
         syscall(SYS_seccomp, SECCOMP_SET_MODE_FILTER, SECCOMP_FILTER_FLAG_TSYNC, &program) != 0)) {
        Die("seccomp filter against reboot and signals to process 1");
    }
}

}  // namespace

void Enter()
{
    // Comes first because KeepDirs and later helpers read variables that this file may set.
    LoadEnvFile();
    if (geteuid() != 0) {
        std::fprintf(stderr, "sandbox: must run as root (mount namespaces)\n");
        _exit(2);
    }
    GuardTheMachine();
    EnterNewMountNamespace();
    // Opened in the new namespace: a mount of the old one cannot be bound here.
    const std::vector<Keep> keep = KeepDirs();

    // From here on the old contents are being covered, so the kept directories must already be
    // open.
    MakeDev();
    for (const char *dir : {"/var", "/mnt", "/tmp", "/opt", "/usr/local/bin"}) {
        Overlay(dir, keep);
    }
    // The fresh tmpfs mounts are empty, so the directories used by MakeArchive, BindStub and the
    // interposer's device state are made anew.
    MkdirP("/opt/tmp");
    MkdirP("/tmp/stubs");
    MkdirP("/tmp/vou-devices");
    for (const auto &k : keep) {
        close(k.fd);
    }
}

// Adds one board's layer inside a sandbox that Enter has already made: a further mount namespace
// with its own /var, /mnt, /tmp and /opt, while /dev stays the common one. `gadget` is the path to
// appear as /dev/ttyGS0.
void EnterBoard(const std::string &gadget)
{
    GuardTheMachine();
    EnterNewMountNamespace();
    const std::vector<Keep> keep = KeepDirs();
    for (const char *dir : {"/var", "/mnt", "/tmp", "/opt"}) {
        Overlay(dir, keep);
    }
    for (const char *dir : {"/opt/tmp", "/tmp/stubs", "/tmp/vou-devices", "/tmp/board"}) {
        MkdirP(dir);
    }
    // The sandbox's /dev is shared by every board: the device files that hold
    // a board's state are its own files bound over the shared names.
    for (const char *name : {"mtd2", "watchdog"}) {
        // For "mtd2", the private /tmp/board/mtd2 covers /dev/mtd2 in this namespace alone. A bind
        // needs an existing target, so the shared name is created when absent; an existing one is
        // left as it is, since PutFile would empty it.
        const std::string own = std::string("/tmp/board/") + name, shared = std::string("/dev/") + name;
        PutFile(own, "");
        if (!Exists(shared)) {
            PutFile(shared, "");
        }
        Bind(own, shared);
    }
    if (!Exists("/dev/ttyGS0")) {
        PutFile("/dev/ttyGS0", "");
    }
    Bind(gadget, "/dev/ttyGS0");
    // Emptying the list without unmounting also means a later UndoBinds leaves the board's devices
    // in place.
    Binds().clear();  // they end with the namespace
}

// Makes a pty and shows its slave side at `target`. The caller keeps the master to play the other
// end of the line, and releases both descriptors with ClosePty.
Pty BindPty(const std::string &target)
{
    Pty pty;
    pty.master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    Check(pty.master >= 0, "posix_openpt");
    Check(grantpt(pty.master) == 0 && unlockpt(pty.master) == 0, "unlockpt");
    char name[64];
    Check(ptsname_r(pty.master, name, sizeof name) == 0, "ptsname");
    pty.slavePath = name;
    // Holding the slave open keeps the line up between users: on Linux, reading the master fails
    // with EIO once the last slave descriptor is closed.
    pty.slaveHold = open(name, O_RDWR | O_NOCTTY | O_CLOEXEC);
    Check(pty.slaveHold >= 0, "open pty slave");
    struct termios tio{};
    tcgetattr(pty.slaveHold, &tio);
    // Raw mode turns off echo, line buffering and newline translation, so bytes pass through
    // unchanged in both directions.
    cfmakeraw(&tio);
    tcsetattr(pty.slaveHold, TCSANOW, &tio);
    fcntl(pty.master, F_SETFL, fcntl(pty.master, F_GETFL) | O_NONBLOCK);

    if (!Exists(target)) {
        PutFile(target, "", 0600);
    }
    Bind(name, target);
    return pty;
}

// Closes the descriptors only; the bind is taken off by Unbind or UndoBinds. Setting both to -1
// makes a second call harmless.
void ClosePty(Pty &pty)
{
    if (pty.master >= 0) {
        close(pty.master);
    }
    if (pty.slaveHold >= 0) {
        close(pty.slaveHold);
    }
    pty.master = pty.slaveHold = -1;
}

// Returns what was written to the terminal at `path` while `run` was going.
std::string Screen(const std::string &path, const std::function<void()> &run)
{
    Pty terminal = BindPty(path);
    std::string screen;
    std::atomic<bool> stop{false};
    // Reading has to go on alongside `run`, because a pty buffers only a limited amount and a
    // program writing more would block. The 20 ms poll lets the thread notice `stop` soon after it
    // is set.
    std::thread reader([&] {
        while (!stop) {
            struct pollfd p = {terminal.master, POLLIN, 0};
            char buf[4096];
            ssize_t n = 0;
            if (poll(&p, 1, 20) > 0 && (n = read(terminal.master, buf, sizeof buf)) > 0) {
                screen.append(buf, static_cast<size_t>(n));
            }
        }
    });
    run();
    usleep(200000);  // what is still on its way to the reader
    stop = true;
    // After the join only this thread touches `screen`, which is why the string needs no lock. The
    // master is closed afterwards, so the reader never polls a closed descriptor.
    reader.join();
    ClosePty(terminal);
    return screen;
}

// Follows symbolic links, so a link whose target is missing counts as absent.
bool Exists(const std::string &path)
{
    struct stat st{};
    return stat(path.c_str(), &st) == 0;
}

// A file that is missing gives an empty string, which lets the log readers return an empty list
// when nothing was logged.
std::string ReadFile(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

// Creates missing parent directories. An existing file is emptied and rewritten in place, so
// writing to a path that has something bound over it changes the bound file.
void PutFile(const std::string &path, const std::string &content, mode_t mode)
{
    const auto slash = path.rfind('/');
    if (slash != 0 && slash != std::string::npos) {
        MkdirP(path.substr(0, slash));
    }
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
    Check(fd >= 0, "create " + path);
    Check(write(fd, content.data(), content.size()) == static_cast<ssize_t>(content.size()), "write " + path);
    // open applies the umask and ignores the mode for a file that exists, so the mode is set
    // explicitly in both cases.
    fchmod(fd, mode);
    close(fd);
}

// `target` must exist already. It is recorded only after the mount succeeded, so the list never
// names a bind that was not made.
void Bind(const std::string &source, const std::string &target)
{
    Check(mount(source.c_str(), target.c_str(), nullptr, MS_BIND, nullptr) == 0,
          "bind " + source + " on " + target);
    Binds().push_back(target);
}

void Unbind(const std::string &target)
{
    // MNT_DETACH removes the mount from the tree at once, even while a program still has the file
    // open.
    umount2(target.c_str(), MNT_DETACH);
    auto &binds = Binds();
    for (auto it = binds.rbegin(); it != binds.rend(); ++it) {
        if (*it == target) {
            // Erases the newest entry for this target, matching the topmost mount. erase needs a
            // forward iterator, and the base of the next reverse iterator points at the same
            // element: with {A, B, A}, Unbind(A) drops the last A.
            binds.erase(std::next(it).base());
            break;
        }
    }
}

void UndoBinds()
{
    auto &binds = Binds();
    // Newest first, so stacked binds come off in the opposite order to that in which they were
    // laid.
    for (auto it = binds.rbegin(); it != binds.rend(); ++it) {
        umount2(it->c_str(), MNT_DETACH);
    }
    binds.clear();
}

// Replaces a command by a script that logs its arguments and exits with `status`. Script and log
// are named after the last path part, so stubs for /sbin/reboot and /usr/sbin/reboot share both,
// and the later status applies.
void BindStub(const std::string &target, int status)
{
    const std::string name = target.substr(target.rfind('/') + 1);
    const std::string stub = "/tmp/stubs/" + name;
    PutFile(stub,
            "#!/bin/sh\n"
            "echo \"$*\" >> /tmp/stubs/" + name + ".log\n"
            "exit " + std::to_string(status) + "\n",
            0755);
    if (Exists(target)) {
        Bind(stub, target);
    } else {
        // A missing command may be created only in /usr/local/bin, which Enter has covered with a
        // tmpfs. Such a stub is a plain file, not a bind, so UndoBinds does not remove it.
        Check(target.rfind("/usr/local/bin/", 0) == 0, "no " + target + " to bind a stub over");
        PutFile(target, ReadFile(stub), 0755);
    }
}

// One entry per call, oldest first, with the arguments joined by spaces; a call without arguments
// gives an empty string.
std::vector<std::string> StubCalls(const std::string &target)
{
    std::vector<std::string> lines;
    std::istringstream in(ReadFile("/tmp/stubs/" + target.substr(target.rfind('/') + 1) + ".log"));
    for (std::string line; std::getline(in, line);) {
        lines.push_back(line);
    }
    return lines;
}

// Collects both streams until each reaches end of file or the time is up. End of file comes only
// when the last holder of a write end is gone, so a background child that keeps the output open
// prolongs the run up to the deadline.
Result Run(const std::vector<std::string> &argv, const std::vector<std::string> &env, int timeoutMs)
{
    Result r;
    int outFd = -1, errFd = -1;
    const pid_t pid = Spawn(argv, env, &outFd, &errFd);
    const long long deadline = NowMs() + timeoutMs;
    struct pollfd fds[2] = {{outFd, POLLIN, 0}, {errFd, POLLIN, 0}};
    int open = 2;
    while (open > 0) {
        const long long left = deadline - NowMs();
        if (left <= 0) {
            // Kills the whole group. A program ended this way is reported as 137, and the output
            // read so far is kept.
            kill(-pid, SIGKILL);
            break;
        }
        if (poll(fds, 2, static_cast<int>(left)) < 0 && errno != EINTR) {
            break;
        }
        for (int i = 0; i < 2; ++i) {
            // POLLHUP can come without POLLIN when the writer is gone; the read then returns 0,
            // which closes the descriptor. poll ignores entries whose fd is -1, so the other
            // stream goes on alone.
            if (fds[i].fd >= 0 && (fds[i].revents & (POLLIN | POLLHUP)) != 0) {
                char buf[4096];
                const ssize_t n = read(fds[i].fd, buf, sizeof buf);
                if (n > 0) {
                    (i == 0 ? r.out : r.err).append(buf, static_cast<size_t>(n));
                } else {
                    close(fds[i].fd);
                    fds[i].fd = -1;
                    --open;
                }
            }
        }
    }
    // Descriptors are still open here only when the loop was left early.
    for (auto &f : fds) {
        if (f.fd >= 0) {
            close(f.fd);
        }
    }
    int status = 0;
    waitpid(pid, &status, 0);
    r.status = DecodeStatus(status);
    return r;
}

Process::Process(const std::vector<std::string> &argv, const std::vector<std::string> &env)
{
    int errFd = -1;
    pid_ = Spawn(argv, env, &outFd_, &errFd);
    close(errFd);  // services report on standard output
    // Non-blocking, so that the read loop in Drain stops when the pipe is empty instead of waiting
    // for more.
    fcntl(outFd_, F_SETFL, fcntl(outFd_, F_GETFL) | O_NONBLOCK);
}

Process::~Process()
{
    // A negative status_ means the program has not been reaped by Wait. Once it has, its pid may
    // belong to another process and must not be signalled.
    if (status_ < 0 && pid_ > 0) {
        kill(-pid_, SIGKILL);
        int status = 0;
        waitpid(pid_, &status, 0);
    }
    if (outFd_ >= 0) {
        close(outFd_);
    }
}

// Waits up to `timeoutMs` for the first bytes, then takes everything available without waiting
// again.
void Process::Drain(int timeoutMs)
{
    if (outFd_ < 0) {
        return;
    }
    struct pollfd pfd = {outFd_, POLLIN, 0};
    if (poll(&pfd, 1, timeoutMs) > 0) {
        char buf[4096];
        ssize_t n;
        while ((n = read(outFd_, buf, sizeof buf)) > 0) {
            out_.append(buf, static_cast<size_t>(n));
        }
        // Zero is end of file, and outFd_ = -1 tells WaitForOutput and Wait so. A negative result,
        // normally EAGAIN, leaves the pipe open for the next call.
        if (n == 0) {
            close(outFd_);
            outFd_ = -1;
        }
    }
}

// Searches all output since the start, so text that appeared before the call is found at once.
// Returns false early when the output has ended without it.
bool Process::WaitForOutput(const std::string &text, int timeoutMs)
{
    const long long deadline = NowMs() + timeoutMs;
    while (out_.find(text) == std::string::npos) {
        const long long left = deadline - NowMs();
        if (outFd_ < 0) {
            return false;
        }
        // Even with no time left, what is there already is taken.
        Drain(static_cast<int>(left <= 0 ? 0 : left < 50 ? left : 50));
        if (left <= 0) {
            return out_.find(text) != std::string::npos;
        }
    }
    return true;
}

// Signals the program alone, not its group as the time-out kills do, and does nothing once Wait
// has reaped it.
void Process::Signal(int sig)
{
    if (status_ < 0) {
        kill(pid_, sig);
    }
}

// The first call reaps the program and stores its status; later calls return the stored value.
// When the time runs out the group is killed, giving 137.
int Process::Wait(int timeoutMs)
{
    if (status_ >= 0) {
        return status_;
    }
    const long long deadline = NowMs() + timeoutMs;
    int status = 0;
    while (waitpid(pid_, &status, WNOHANG) == 0) {
        if (NowMs() >= deadline) {
            kill(-pid_, SIGKILL);
            waitpid(pid_, &status, 0);
            break;
        }
        // Output is read while waiting, since a program that fills the pipe would block and never
        // exit.
        Drain(20);
    }
    // What was written just before the exit is still in the pipe, so it is read to end of file.
    while (outFd_ >= 0) {
        Drain(100);
    }
    status_ = DecodeStatus(status);
    return status_;
}

std::vector<std::string> IoctlLog()
{
    std::vector<std::string> lines;
    // The path has to match VOU_IOCTL_LOG in InterposerEnv.
    std::istringstream in(ReadFile("/tmp/ioctl.log"));
    for (std::string line; std::getline(in, line);) {
        lines.push_back(line);
    }
    return lines;
}

std::vector<IoctlCall> IoctlCalls(const std::string &path)
{
    std::vector<IoctlCall> calls;
    for (const auto &line : IoctlLog()) {
        // Fields are split at blanks, so this relies on path and note being single words, as in
        // "/dev/watchdog" and "set=30"; a blank in either would shift the fields after it.
        std::istringstream in(line);
        IoctlCall c;
        in >> c.ns >> c.pid >> c.path >> c.request >> c.note >> c.result;
        if (c.path == path) {
            calls.push_back(c);
        }
    }
    return calls;
}

// Compares text, not numbers: "0x5415" does not match "0x00005415", so the request must be spelled
// as it is in the log.
std::vector<IoctlCall> WithRequest(const std::vector<IoctlCall> &calls, const std::string &request)
{
    std::vector<IoctlCall> matching;
    for (const auto &c : calls) {
        if (c.request == request) {
            matching.push_back(c);
        }
    }
    return matching;
}

std::vector<StepCall> StepLog(const std::string &path, pid_t pid)
{
    std::vector<StepCall> steps;
    std::istringstream log(ReadFile(path));
    for (std::string line; std::getline(log, line);) {
        std::istringstream in(line);
        StepCall s;
        in >> s.pid >> s.tid;
        // The step itself contains blanks, so the rest of the line is taken whole. "77 79 ioctl
        // /dev/watchdog 0xc0045706" gives pid 77, tid 79 and the step from "ioctl" on.
        std::getline(in >> std::ws, s.step);
        if (s.pid == pid) {
            steps.push_back(s);
        }
    }
    return steps;
}

// Returns the bytes of the gzipped tar, also left at `out`, or an empty string when tar fails.
// Member names and `out` become part of a shell command, so they must be plain words without
// blanks or quotes.
std::string MakeArchive(const std::vector<std::pair<std::string, std::string>> &members, const std::string &out)
{
    std::system("rm -rf /opt/tmp/src && mkdir -p /opt/tmp/src");
    std::string names;
    for (const auto &[name, content] : members) {
        sbx::PutFile("/opt/tmp/src/" + name, content, 0755);
        names += " " + name;
    }
    if (std::system(("tar -czf " + out + " -C /opt/tmp/src" + names).c_str()) != 0) {
        return {};
    }
    return sbx::ReadFile(out);
}

namespace {
// Assigned with a /24 prefix, so kUsbNetHost has to stay in the same /24 for the two ends to reach
// each other directly.
const char kUsbNetUnit[] = "10.77.0.1";
const char kUsbNetCable[] = "cable0";  // the unit's end of a pullable link, a port of its usb0

// Runs `body` in a child process that has joined the `kind` namespace of
// `pid` (a forked child: a mount namespace cannot be joined by a process
// with threads); its result is the child's exit status, -1 when it could
// not start or join.
template <typename Body> int InNamespaceOf(pid_t pid, const char *kind, int nstype, Body body)
{
    const std::string path = "/proc/" + std::to_string(pid) + "/ns/" + kind;
    const pid_t child = fork();
    if (child < 0) {
        return -1;
    }
    if (child == 0) {
        const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0 || setns(fd, nstype) != 0) {
            // A child that cannot open or join the namespace ends with 126, and that is what the
            // caller receives; -1 stands for a failed fork or a child ended by a signal.
            _exit(126);
        }
        // _exit keeps the child from flushing stdio buffers and running exit handlers copied from
        // the test. Only the low 8 bits of the result reach the parent.
        _exit(body());
    }
    int status = 0;
    while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

const char kUsbNetHost[] = "10.77.0.2";  // what the unit's DHCP server would give the host
}  // namespace

// Moves the calling process into a new network namespace. An empty string means success; otherwise
// it is the reason, which the caller can report.
std::string EnterNetNamespace()
{
    struct stat before{}, after{};
    if (stat("/proc/self/ns/net", &before) != 0 || unshare(CLONE_NEWNET) != 0) {
        return std::string("unshare(CLONE_NEWNET): ") + std::strerror(errno);
    }
    if (stat("/proc/self/ns/net", &after) != 0 || after.st_ino == before.st_ino) {
        return "still in the machine's network namespace";
    }
    // A new network namespace starts with its loopback interface down, so local connections would
    // fail without this.
    if (std::system("ip link set lo up") != 0) {
        return "ip: setting up lo failed";
    }
    return {};
}

// Leaves the caller on the unit's side, owning usb0. With hostNamespaceOf 0 or less the peer stays
// in this namespace and is brought up; otherwise it moves to that process's namespace, where
// UsbNetHostUp still has to give it an address and bring it up.
std::string EnterUsbNetNamespace(const std::string &hostPeer, pid_t hostNamespaceOf)
{
    if (std::string failed = EnterNetNamespace(); !failed.empty()) {
        return failed;
    }
    // A peer that moves is made under a name of its own and takes its name
    // as it moves: the host's side may call it usb0 too.
    const bool moves = hostNamespaceOf > 0;
    // With peer "usb0" and pid 500 the last command reads "ip link set vou-host-peer netns 500
    // name usb0". Without a move the peer gets its final name at once and the command ends in
    // "up".
    const std::string made = moves ? "vou-host-peer" : hostPeer;
    const std::string peer = moves ? " netns " + std::to_string(hostNamespaceOf) + " name " + hostPeer : " up";
    if (moves && UsbNetCanBePulled()) {
        // usb0 a bridge holding the unit's address, the cable a veth pair
        // from one of its ports to the host: the host's end can go and come
        // back while usb0 and its address stay, as a gadget's do.
        // The veth pair first: the host's end gets the interface index it
        // had when it was usb0's own peer, and so the same place among the
        // host's interfaces.
        const std::string setUp = std::string("ip link add ") + kUsbNetCable + " type veth peer name " + made +
                                  " && ip link add usb0 type bridge forward_delay 0 && ip addr add " + kUsbNetUnit +
                                  "/24 dev usb0 && ip link set usb0 up && ip link set " + kUsbNetCable +
                                  " master usb0 up && ip link set " + made + peer;
        return std::system(setUp.c_str()) == 0 ? "" : "ip: setting up usb0 as a bridge failed";
    }
    // Here usb0 is itself one end of the pair, and deleting either end of a veth pair removes
    // both, so this form cannot be unplugged while keeping usb0.
    const std::string setUp = "ip link add usb0 type veth peer name " + made + " && ip addr add " + kUsbNetUnit +
                              "/24 dev usb0 && ip link set usb0 up && ip link set " + made + peer;
    if (std::system(setUp.c_str()) != 0) {
        return "ip: setting up usb0 failed";
    }
    return {};
}

bool UsbNetCanBePulled()
{
    // A bridge only where the kernel has one already: a test never has a
    // module loaded for it.
    return Exists("/sys/module/bridge");
}

// Runs on the host's side, after the old link is gone, since its cable name must be free in the
// unit's namespace. It needs the bridge form of usb0. An empty `mac` leaves the choice of address
// to the kernel.
std::string UsbNetReplug(pid_t unitNamespaceOf, const std::string &hostPeer, const std::string &mac)
{
    const std::string add = "ip link add " + hostPeer + (mac.empty() ? "" : " address " + mac) +
                            " type veth peer name " + kUsbNetCable + " netns " + std::to_string(unitNamespaceOf);
    if (std::system(add.c_str()) != 0) {
        return "ip: adding " + hostPeer + " failed";
    }
    // The new cable end lies in the unit's namespace, so it has to be attached to the bridge from
    // there.
    if (RunInNetNamespaceOf(unitNamespaceOf, std::string("ip link set ") + kUsbNetCable + " master usb0 up") != 0) {
        return std::string("ip: joining ") + kUsbNetCable + " to the unit's usb0 failed";
    }
    return UsbNetHostUp(hostPeer);
}

// Only the network namespace changes; the command still sees the caller's files. execl returns
// only on failure, which gives 127.
int RunInNetNamespaceOf(pid_t pid, const std::string &command)
{
    return InNamespaceOf(pid, "net", CLONE_NEWNET, [&] {
        execl("/bin/sh", "sh", "-c", command.c_str(), static_cast<char *>(nullptr));
        return 127;
    });
}

// Both paths are looked up after the join, so `source` must exist in the other process's mount
// namespace. The bind is not entered in this process's list, and UndoBinds does not touch it.
std::string BindInMountNamespaceOf(pid_t pid, const std::string &source, const std::string &target)
{
    const int status = InNamespaceOf(pid, "mnt", CLONE_NEWNS, [&] {
        // What was bound there may be gone (a closed pty's slave): nothing
        // can be mounted on that, so it goes first.
        umount2(target.c_str(), MNT_DETACH);
        return mount(source.c_str(), target.c_str(), nullptr, MS_BIND, nullptr) == 0 ? 0 : 1;
    });
    return status == 0 ? "" : "binding " + source + " at " + target + " in the namespace of " + std::to_string(pid) +
                                  " failed (status " + std::to_string(status) + ")";
}

// Must run in the namespace that holds `hostPeer`.
std::string UsbNetHostUp(const std::string &hostPeer)
{
    const std::string setUp =
        "ip addr add " + std::string(kUsbNetHost) + "/24 dev " + hostPeer + " && ip link set " + hostPeer + " up";
    return std::system(setUp.c_str()) == 0 ? "" : "ip: setting up " + hostPeer + " failed";
}

struct sockaddr_in UsbNetUnit(uint16_t port)
{
    struct sockaddr_in unit{};
    unit.sin_family = AF_INET;
    unit.sin_port = htons(port);
    inet_pton(AF_INET, kUsbNetUnit, &unit.sin_addr);
    return unit;
}

// Meant as the `env` of Run or Process, where these entries replace inherited ones of the same
// name. The dynamic loader ignores an empty LD_PRELOAD.
std::vector<std::string> InterposerEnv()
{
    const char *lib = std::getenv("VOU_INTERPOSER");
    return {std::string("LD_PRELOAD=") + (lib != nullptr ? lib : ""), "VOU_IOCTL_LOG=/tmp/ioctl.log",
            "VOU_DEVICE_STATE=/tmp/vou-devices"};
}

// For a program that can start directly, gives false and its path. For one that needs the
// launcher, gives true and the text of a script to put in its place. exec keeps the script's pid,
// so signals sent to it reach the launcher, and "$@" passes the arguments on unchanged.
std::pair<bool, std::string> StartedByShell(const std::string &program)
{
    const std::vector<std::string> argv = Launched({program});
    if (argv.size() == 1) {
        return {false, program};
    }
    return {true, "#!/bin/sh\nexec '" + argv[0] + "' '" + argv[1] + "' \"$@\"\n"};
}

// Looks up VOU_PROGRAM_<name>, which may come from the file Enter loads, so call it after Enter. A
// missing variable throws instead of giving an empty path.
std::string Program(const std::string &name)
{
    const char *path = std::getenv(("VOU_PROGRAM_" + name).c_str());
    if (path == nullptr) {
        throw std::runtime_error("no VOU_PROGRAM_" + name + " in the environment");
    }
    return path;
}

}  // namespace sbx
