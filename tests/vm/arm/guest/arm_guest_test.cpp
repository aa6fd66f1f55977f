// Runs inside the ARM test virtual machine (tests/vm/arm/init.sh is its
// /init) and holds the checks that only mean something on the unit's 32-bit
// build:
//
//   time32    Set_Time/Get_Time with a 32-bit time_t: the last dates that
//             fit, dates past January 2038 refused with -1 and the clock
//             left alone (never wrapped to 1901 or 1970); past 2038 Get_Time
//             gives the record of no date (every field 0).
//   nandwrite the NAND writer against mtd-utils on one nandsim partition
//             with bad blocks: our write + verify of an 8 MiB image, then
//             flash_erase + nandwrite -p + nanddump + a compare; the time of
//             each and their ratio (printed, not judged), and both leave the
//             very same bytes in flash.
//
//   oldkernel the kernel answers as Linux 2.6.37 does where the two differ
//             (run under the 2.6.37 profile), and the C library calls our
//             programs need still work there (random bytes too, while
//             /dev/random never becomes readable);
//   newkernel the same cases run plainly: the test kernel's own answers.
//
//   e0image   (for /init) /dev/mtd2 holds /etc/vm/uImage.e0.
//   draw      (for oldkernel and newkernel) one GetRandomData, status 0.
//   relay     (for /init, on a machine without a second UART) two
//             pseudo-terminals, /dev/ttyGS0 for the update service and
//             /dev/ttyACM0 for the host tool, joined until a signal ends it.
//
//   arm_guest_test [SECTION...]        (default: time32 and nandwrite)
//
// One line per check ("ok - ..." / "FAIL - ..."), "note - ..." for figures,
// closing with "N passed, N failed". It sets the clock and rewrites flash:
// it refuses to run where /init has not left its marker file.
#include <dirent.h>
#include <fcntl.h>
#include <mtd/mtd-user.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <sys/auxv.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/utsname.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "board.h"
#include "guest_check.h"
#include "libcommon.h"

namespace {

using namespace guest;

// ------------------------------------------------------------------ time32

// The kernel's clock in 64 bits, whatever this build's time_t is.
int64_t KernelSeconds()
{
    struct {
        int64_t sec;
        int64_t nsec;
    } ts{};
    if (syscall(SYS_clock_gettime64, CLOCK_REALTIME, &ts) == 0) {
        return ts.sec;
    }
    // Linux 2.6.37 has only the 32-bit call (and a 32-bit clock).
    struct {
        int32_t sec;
        int32_t nsec;
    } ts32{};
    if (errno != ENOSYS || syscall(SYS_clock_gettime, CLOCK_REALTIME, &ts32) != 0) {
        return -1;
    }
    return ts32.sec;
}

// False with errno ENOSYS where the kernel has no 64-bit clock (2.6.37) and
// SEC does not fit 32 bits.
bool SetKernelSeconds(int64_t sec)
{
    struct {
        int64_t sec;
        int64_t nsec;
    } ts{sec, 0};
    if (syscall(SYS_clock_settime64, CLOCK_REALTIME, &ts) == 0) {
        return true;
    }
    if (errno != ENOSYS || sec > INT32_MAX) {
        return false;
    }
    struct {
        int32_t sec;
        int32_t nsec;
    } ts32{static_cast<int32_t>(sec), 0};
    return syscall(SYS_clock_settime, CLOCK_REALTIME, &ts32) == 0;
}

std::string Text(const DateTime &t)
{
    char buf[64];
    std::snprintf(buf, sizeof buf, "%04u-%02u-%02u %02u:%02u:%02u", t.usYear, t.ucMonth, t.ucDay, t.ucHour, t.ucMin,
                  t.ucSec);
    return buf;
}

void TestTime32()
{
    std::puts("== Set_Time / Get_Time with the unit's 32-bit time_t");
    setenv("TZ", "UTC0", 1);
    tzset();
    const int64_t before = KernelSeconds();
    Check(sizeof(time_t) == 4, "time_t of this build is %zu bytes (the unit's ABI)", sizeof(time_t));

    // 2038-01-19 03:14:07 UTC is 0x7FFFFFFF, the last second a 32-bit time_t
    // holds. A quarter of an hour before it, so the clock cannot run past it
    // during the checks.
    const DateTime fits = {2038, 1, 19, 3, 0, 0};
    int r = Set_Time(&fits);
    const int64_t fitsAt = KernelSeconds();
    DateTime got{};
    Get_Time(&got);
    Check(r == 0 && fitsAt >= 2147482800 && fitsAt - 2147482800 <= 5,
          "Set_Time 2038-01-19 03:00:00: %d, kernel clock %lld (want 2147482800)", r, static_cast<long long>(fitsAt));
    Check(got.usYear == 2038 && got.ucMonth == 1 && got.ucDay == 19 && got.ucHour == 3 && got.ucMin == 0,
          "Get_Time gives %s back", Text(got).c_str());

    struct Past {
        DateTime when;
        const char *what;
    };
    const Past past[] = {
        {{2038, 1, 19, 3, 14, 8}, "2038-01-19 03:14:08, one second past the last"},
        {{2040, 6, 1, 12, 0, 0}, "2040-06-01 12:00:00"},
        // 2^32 s and a day: cut to 32 bits it is 1970-01-02, a date the kernel
        // would take (it refuses only dates before the machine booted).
        {{2106, 2, 8, 6, 28, 16}, "2106-02-08 06:28:16 (2^32 s + 1 day: would wrap to 1970-01-02)"},
    };
    for (const Past &p : past) {
        const int64_t then = KernelSeconds();
        errno = 0;
        r = Set_Time(&p.when);
        const int err = errno;
        const int64_t now = KernelSeconds();
        Get_Time(&got);
        Check(r == -1 && now >= then && now - then <= 5 && got.usYear == 2038,
              "Set_Time %s: %d (errno %d), clock kept (%lld -> %lld, Get_Time %s)", p.what, r, err,
              static_cast<long long>(then), static_cast<long long>(now), Text(got).c_str());
    }

    // Past 2038 only the 64-bit requests see the kernel's clock; the 32-bit
    // gettimeofday of this build fails with EOVERFLOW there. Get_Time has
    // no result to say so: it fills the record of no date (month 0), never
    // a wrapped or zero clock, nor what the record held.
    const DateTime mark = {1999, 9, 9, 9, 9, 9}, noDate = {};
    got = mark;
    const bool moved = SetKernelSeconds(2147483648LL + 3600);
    const int moveErr = errno;
    Get_Time(&got);
    if (!moved && moveErr == ENOSYS) {
        Note("no clock_settime64 (Linux 2.6.37): its clock ends in January 2038, so no later date can be set");
    } else {
        Check(moved && Text(got) == Text(noDate),
              "Get_Time with the kernel's clock an hour past 2^31 s gives the record of no date: %s",
              Text(got).c_str());
    }
    const bool restored = SetKernelSeconds(before);
    Check(restored, "the clock is put back to %lld", static_cast<long long>(before));
}

// --------------------------------------------------------------- nandwrite

constexpr const char *kMtd = "/dev/mtd3";
constexpr size_t kImageSize = 8u << 20;

// Runs a program with its output in a file; its exit status, or -1.
int Run(const std::vector<std::string> &argv, const char *outPath)
{
    std::vector<char *> args;
    for (const std::string &a : argv) {
        args.push_back(const_cast<char *>(a.c_str()));
    }
    args.push_back(nullptr);
    const pid_t pid = fork();
    if (pid == 0) {
        guest::OutputTo(outPath);
        execv(args[0], args.data());
        _exit(127);
    }
    int status = 0;
    if (pid < 0 || waitpid(pid, &status, 0) != pid) {
        return -1;
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

struct Geometry {
    uint32_t block = 0;
    uint32_t blocks = 0;
    std::vector<bool> bad;
};

bool ReadGeometry(Geometry &g)
{
    const int fd = open(kMtd, O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        return false;
    }
    struct mtd_info_user info{};
    bool ok = ioctl(fd, MEMGETINFO, &info) == 0 && info.erasesize > 0;
    if (ok) {
        g.block = info.erasesize;
        g.blocks = info.size / info.erasesize;
        g.bad.assign(g.blocks, false);
        for (uint32_t b = 0; b < g.blocks && ok; ++b) {
            loff_t offset = static_cast<loff_t>(b) * g.block;
            const int r = ioctl(fd, MEMGETBADBLOCK, &offset);
            ok = r >= 0;
            g.bad[b] = r > 0;
        }
    }
    close(fd);
    return ok;
}

// The good blocks from the start of the partition up to `bytes` of them.
bool ReadGood(const Geometry &g, size_t bytes, std::vector<uint8_t> &out)
{
    const int fd = open(kMtd, O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        return false;
    }
    out.clear();
    std::vector<uint8_t> block(g.block);
    bool ok = true;
    for (uint32_t b = 0; b < g.blocks && out.size() < bytes && ok; ++b) {
        if (!g.bad[b]) {
            ok = pread(fd, block.data(), block.size(), static_cast<off_t>(b) * g.block) ==
                 static_cast<ssize_t>(block.size());
            out.insert(out.end(), block.begin(), block.end());
        }
    }
    close(fd);
    return ok && out.size() >= bytes;
}

// The image, then erased bytes to the end of its last block.
bool HoldsImage(const std::vector<uint8_t> &good, const std::vector<uint8_t> &image)
{
    if (good.size() < image.size() || std::memcmp(good.data(), image.data(), image.size()) != 0) {
        return false;
    }
    for (size_t i = image.size(); i < good.size(); ++i) {
        if (good[i] != 0xFF) {
            return false;
        }
    }
    return true;
}

void TestNandwrite()
{
    std::puts("== NAND writer beside mtd-utils (nandwrite -p, nanddump) on nandsim");
    Geometry g;
    if (!Check(ReadGeometry(g), "%s: geometry and bad block table read", kMtd)) {
        return;
    }
    const size_t imageBlocks = (kImageSize + g.block - 1) / g.block;
    // Blocks spanned by the image once the bad ones are stepped over.
    uint32_t span = 0;
    std::string bad;
    for (size_t good = 0; span < g.blocks && good < imageBlocks; ++span) {
        if (g.bad[span]) {
            bad += " " + std::to_string(span);
        } else {
            ++good;
        }
    }
    Check(!bad.empty(), "the image's span of %u blocks holds bad blocks:%s", span, bad.c_str());
    const std::vector<uint8_t> image = Pattern(kImageSize, 11);
    if (!Check(WriteFile("/tmp/nw.img", image), "8 MiB image written to /tmp")) {
        return;
    }
    const size_t used = imageBlocks * g.block;

    // Start from blocks that are not erased, as an older image leaves them.
    const std::vector<uint8_t> old = Pattern(kImageSize, 12);
    WriteFile("/tmp/nw-old.img", old);
    Check(my_nand_write_from_file("/tmp/nw-old.img", kMtd, 0) == 0, "an older image is in place first");
    unlink("/tmp/nw-old.img");

    double t0 = Now();
    const int w = my_nand_write_from_file("/tmp/nw.img", kMtd, 0);
    const int v = my_nand_verify_from_file("/tmp/nw.img", kMtd, 0);
    const double ours = Now() - t0;
    std::vector<uint8_t> oursFlash;
    Check(w == 0 && v == 0, "my_nand_write_from_file %d, my_nand_verify_from_file %d", w, v);
    Check(ReadGood(g, used, oursFlash) && HoldsImage(oursFlash, image),
          "after ours the good blocks hold the image, erased after it");

    // mtd-utils: erase the span, write with the last page padded, dump the
    // good blocks back, compare.
    const std::string length = std::to_string(static_cast<size_t>(span) * g.block);
    double step[4] = {};
    t0 = Now();
    const int e = Run({"/usr/sbin/flash_erase", "-q", kMtd, "0", std::to_string(span)}, "/tmp/flash_erase.out");
    step[0] = Now() - t0;
    const int n = Run({"/usr/sbin/nandwrite", "-q", "-p", kMtd, "/tmp/nw.img"}, "/tmp/nandwrite.out");
    step[1] = Now() - t0 - step[0];
    const int d = Run({"/usr/sbin/nanddump", "-q", "--bb=skipbad", "-s", "0", "-l", length, "-f", "/tmp/nw.dump", kMtd},
                      "/tmp/nanddump.out");
    step[2] = Now() - t0 - step[0] - step[1];
    const int c = Run({"/bin/cmp", "-n", std::to_string(kImageSize), "/tmp/nw.img", "/tmp/nw.dump"}, "/tmp/cmp.out");
    const double theirs = Now() - t0;
    step[3] = theirs - step[0] - step[1] - step[2];
    Check(e == 0 && n == 0 && d == 0 && c == 0, "flash_erase %d, nandwrite -p %d, nanddump %d, cmp %d", e, n, d, c);
    std::vector<uint8_t> theirsFlash;
    Check(ReadGood(g, used, theirsFlash) && theirsFlash == oursFlash,
          "mtd-utils leave the very same %zu bytes in the good blocks as ours", used);
    Note("nandwrite: ours (write + verify) %.2f s, mtd-utils %.2f s (flash_erase %.2f, nandwrite -p %.2f, "
         "nanddump %.2f, cmp %.2f), ratio ours/theirs %.2f",
         ours, theirs, step[0], step[1], step[2], step[3], theirs > 0 ? ours / theirs : 0.0);
    unlink("/tmp/nw.img");
    unlink("/tmp/nw.dump");
}

// ------------------------------------------------------------------- relay

// A pseudo-terminal whose slave is reachable as `link`; its master, or -1.
int OpenPty(const char *link, int &slave)
{
    const int master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (master < 0 || grantpt(master) != 0 || unlockpt(master) != 0) {
        std::fprintf(stderr, "relay: pseudo-terminal for %s: %s\n", link, std::strerror(errno));
        return -1;
    }
    const char *name = ptsname(master);
    unlink(link);
    // The slave stays open here, so the master never sees a hang-up while
    // the programs at either end open and close theirs.
    slave = name != nullptr ? open(name, O_RDWR | O_NOCTTY | O_CLOEXEC) : -1;
    if (slave < 0 || symlink(name, link) != 0) {
        std::fprintf(stderr, "relay: link %s: %s\n", link, std::strerror(errno));
        return -1;
    }
    return master;
}

int Relay()
{
    int slaves[2] = {-1, -1};
    const int a = OpenPty("/dev/ttyGS0", slaves[0]);
    const int b = OpenPty("/dev/ttyACM0", slaves[1]);
    if (a < 0 || b < 0) {
        return 1;
    }
    // ptsname's buffer is shared: one name at a time.
    std::printf("vm: arm: relay joins /dev/ttyGS0 (%s)", ptsname(a));
    std::printf(" and /dev/ttyACM0 (%s)\n", ptsname(b));
    struct pollfd fds[2] = {{a, POLLIN, 0}, {b, POLLIN, 0}};
    char buf[4096];
    for (;;) {
        if (poll(fds, 2, -1) < 0 && errno != EINTR) {
            return 1;
        }
        for (int i = 0; i < 2; ++i) {
            if ((fds[i].revents & POLLIN) == 0) {
                continue;
            }
            const ssize_t n = read(fds[i].fd, buf, sizeof buf);
            for (ssize_t done = 0; n > 0 && done < n;) {
                const ssize_t w = write(fds[1 - i].fd, buf + done, static_cast<size_t>(n - done));
                if (w <= 0) {
                    break;
                }
                done += w;
            }
        }
    }
}

// ------------------------------------------------------------------ kernel

// What the kernel answers where Linux 2.6.37 differs from the test kernel:
// under the 2.6.37 profile (tests/vm/arm/guest/linux2637.c) every case must
// give 2.6.37's answer, run plainly every case the test kernel's. That the
// same program sees both is what shows the answers come from the profile.
// The last cases are what our programs need of the C library there.
int Errno(long r)
{
    return r == 0 ? 0 : errno;
}

std::string ReadLink(const char *path)
{
    char buf[256];
    const ssize_t n = readlink(path, buf, sizeof buf - 1);
    return n > 0 ? std::string(buf, static_cast<size_t>(n)) : std::string();
}

// A freshly booted unit has gathered no entropy: its /dev/random does not
// become readable for minutes, and without getrandom (2.6.37) a generator
// that waits for it hangs its caller. A FIFO nobody writes stands in for it,
// in a mount and IPC namespace of the draw's own (libcrypto marks a seeded
// /dev/random for the whole machine in a shared memory segment), and the
// draw is made by a program of its own ("draw"): a generator seeded
// earlier in this process would not ask the kernel again. It gets 20 s:
// ETIMEDOUT when it waited.
int DrawWithoutEntropy()
{
    const std::string before = ReadLink("/proc/self/ns/mnt");
    const pid_t child = fork();
    if (child == 0) {
        if (unshare(CLONE_NEWNS | CLONE_NEWIPC) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
            _exit(errno);
        }
        if (!before.empty() && ReadLink("/proc/self/ns/mnt") == before) {
            _exit(EEXIST);  // not a mount namespace of its own: nothing is mounted
        }
        unlink("/tmp/no-entropy");
        if (mkfifo("/tmp/no-entropy", 0666) != 0 ||
            mount("/tmp/no-entropy", "/dev/random", nullptr, MS_BIND, nullptr) != 0) {
            _exit(errno);
        }
        execl("/proc/self/exe", "arm_guest_test", "draw", static_cast<char *>(nullptr));
        _exit(errno);
    }
    if (child < 0) {
        return errno;
    }
    for (int i = 0; i < 200; ++i) {
        int status = 0;
        if (waitpid(child, &status, WNOHANG) == child) {
            return WIFEXITED(status) ? WEXITSTATUS(status) : EINTR;
        }
        usleep(100000);
    }
    kill(child, SIGKILL);
    waitpid(child, nullptr, 0);
    return ETIMEDOUT;
}

struct KernelCase {
    const char *what;
    int (*call)();
    int old;   // errno under 2.6.37 (0: succeeds)
    int now;   // errno on the test kernel
};

const KernelCase kKernelCases[] = {
    {"statx", [] {
         char buf[256];
         return Errno(syscall(SYS_statx, AT_FDCWD, "/", 0, 0x7ff, buf));
     }, ENOSYS, 0},
    {"getrandom", [] {
         char buf[16];
         return syscall(SYS_getrandom, buf, sizeof buf, 0) == 16 ? 0 : errno;
     }, ENOSYS, 0},
    {"clock_gettime64", [] {
         int64_t ts[2];
         return Errno(syscall(SYS_clock_gettime64, CLOCK_MONOTONIC, ts));
     }, ENOSYS, 0},
    {"fstatat64 with AT_EMPTY_PATH", [] {
         char buf[256];
         return Errno(syscall(SYS_fstatat64, 0, "", buf, AT_EMPTY_PATH));
     }, EINVAL, 0},
    {"clock_gettime(CLOCK_BOOTTIME)", [] {
         timespec ts;
         return Errno(clock_gettime(CLOCK_BOOTTIME, &ts));
     }, EINVAL, 0},
    {"timerfd_create(CLOCK_BOOTTIME)", [] {
         const long fd = syscall(SYS_timerfd_create, CLOCK_BOOTTIME, 0);
         if (fd >= 0) {
             close(static_cast<int>(fd));
         }
         return fd >= 0 ? 0 : errno;
     }, EINVAL, 0},
    {"no vDSO in the auxiliary vector", [] { return getauxval(AT_SYSINFO_EHDR) == 0 ? 0 : EEXIST; }, 0, EEXIST},
    {"uname's release 2.6.x", [] {
         utsname u;
         return uname(&u) == 0 && std::strncmp(u.release, "2.6.", 4) == 0 ? 0 : EEXIST;
     }, 0, EEXIST},
    {"clock_gettime(CLOCK_MONOTONIC) through the C library", [] {
         timespec ts;
         return Errno(clock_gettime(CLOCK_MONOTONIC, &ts));
     }, 0, 0},
    {"fstat and opendir", [] {
         struct stat st;
         DIR *d = opendir("/");
         const bool ok = d != nullptr && fstat(dirfd(d), &st) == 0 && S_ISDIR(st.st_mode);
         const int err = errno;
         if (d != nullptr) {
             closedir(d);
         }
         return ok ? 0 : err;
     }, 0, 0},
    {"a thread", [] {
         pthread_t t;
         const int r = pthread_create(&t, nullptr, [](void *) -> void * { return nullptr; }, nullptr);
         return r != 0 ? r : pthread_join(t, nullptr);
     }, 0, 0},
    {"GetRandomData", [] {
         uint8_t buf[32];
         return GetRandomData(buf, sizeof buf) == 0 ? 0 : EIO;
     }, 0, 0},
    {"GetRandomData while /dev/random never becomes readable", DrawWithoutEntropy, 0, 0},
};

void TestKernel(bool old)
{
    std::printf("== the kernel's answers, %s\n", old ? "as Linux 2.6.37's (the profile)" : "the test kernel's own");
    for (const KernelCase &c : kKernelCases) {
        errno = 0;
        const int got = c.call();
        const int want = old ? c.old : c.now;
        Check(got == want, "%s: %s (want %s)", c.what, got == 0 ? "succeeds" : std::strerror(got),
              want == 0 ? "success" : std::strerror(want));
    }
}

}  // namespace

int main(int argc, char **argv)
{
    guest::RefuseOutsideTheGuest("arm_guest_test");
    std::vector<std::string> sections(argv + 1, argv + argc);
    if (sections.size() == 1 && sections[0] == "relay") {
        return Relay();
    }
    if (sections.size() == 1 && sections[0] == "draw") {
        uint8_t buf[32];
        return GetRandomData(buf, sizeof buf) == 0 ? 0 : EIO;
    }
    if (sections.empty()) {
        sections = {"time32", "nandwrite"};
    }
    for (const std::string &s : sections) {
        if (s == "time32") {
            TestTime32();
        } else if (s == "nandwrite") {
            TestNandwrite();
        } else if (s == "oldkernel" || s == "newkernel") {
            TestKernel(s == "oldkernel");
        } else if (s == "e0image") {
            // The image of the update whose finishing script failed.
            const int r = my_nand_verify_from_file("/etc/vm/uImage.e0", "/dev/mtd2", 0);
            Check(r == 0, "/dev/mtd2 holds /etc/vm/uImage.e0 (verification %d)", r);
        } else {
            Check(false, "unknown section %s", s.c_str());
        }
    }
    return Summary();
}
