// Runs inside the test virtual machine (tests/vm/system_init.sh is its /init)
// and puts the platform-facing parts of the board software against a real
// kernel:
//
//   watchdog  softdog (soft_noboot=1) behind /dev/watchdog: what the driver
//             answers to our requests, then wdt_feeder (the library's feeder
//             thread) kept running for 16 s without an expiry, ended by SIGINT
//             (status 255, hand-over line), after which softdog expires;
//             then a second Watchdog_Init on the open device, fed on.
//   nand      nandsim with bad blocks, its third partition at /dev/mtd2: what
//             the MTD layer answers, then the NAND writer and its verification
//             against the char device's own view.
//   update    the update service on /dev/ttyGS0 (the machine's second 16550
//             UART), with a trusted key: started here, driven by the host
//             through that UART with a signed archive, and
//             judged by what it left behind (image in NAND, finishing script
//             run, archive gone, reboot asked of init); its own watchdog
//             armed and fed while it runs, handed over on SIGINT.
//   time      Set_Time on the machine's clock and Get_Time back.
//   console   Serial_DisableConsole / Serial_EnableConsole on /dev/console and
//             /dev/tty1.
//
//   vm_system_test [SECTION...]        (default: all, in the order above)
//
// One line per check ("ok - ..." or "FAIL - ..."), "note - ..." for what the
// kernel answered where the test only records it, and a closing
// "N passed, N failed". Time bounds here are generous limits on waiting,
// never claims about speed.
//
// It arms the watchdog, rewrites flash, sets the clock and moves the console:
// it refuses to run where /init has not left its marker file.
#include <fcntl.h>
#include <linux/watchdog.h>
#include <mtd/mtd-user.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/klog.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <initializer_list>
#include <string>
#include <vector>

#include "board.h"
#include "guest_check.h"
#include "libcommon.h"

namespace {

using namespace guest;

// The kernel log, read as dmesg reads it (klogctl): Linux 2.6.37's
// /dev/kmsg opens but cannot be read (that came in 3.5). New() gives what was
// logged since the last call: the text after the end of the last reading.
class KernelLog {
public:
    bool Usable() const { return klogctl(kSizeBuffer, nullptr, 0) > 0; }

    std::string New()
    {
        const std::string all = ReadAll();
        std::string fresh = all;
        if (!last_.empty()) {
            const std::string tail = last_.substr(last_.size() - std::min<size_t>(last_.size(), 256));
            const size_t at = all.rfind(tail);
            if (at != std::string::npos) {
                fresh = all.substr(at + tail.size());
            }
        }
        last_ = all;
        return fresh;
    }

    // Waits (at most limitS seconds) for a line holding one of the needles;
    // what was logged meanwhile is appended to seen.
    bool WaitFor(std::initializer_list<const char *> needles, double limitS, std::string &seen)
    {
        const double end = Now() + limitS;
        for (;;) {
            seen += New();
            if (Holds(seen, needles)) {
                return true;
            }
            if (Now() > end) {
                return false;
            }
            SleepMs(200);
        }
    }
    bool WaitFor(const char *needle, double limitS, std::string &seen) { return WaitFor({needle}, limitS, seen); }

    static bool Holds(const std::string &text, std::initializer_list<const char *> needles)
    {
        for (const char *needle : needles) {
            if (text.find(needle) != std::string::npos) {
                return true;
            }
        }
        return false;
    }

private:
    static constexpr int kReadAll = 3;      // SYSLOG_ACTION_READ_ALL
    static constexpr int kSizeBuffer = 10;  // SYSLOG_ACTION_SIZE_BUFFER

    static std::string ReadAll()
    {
        const int size = klogctl(kSizeBuffer, nullptr, 0);
        std::string text(size > 0 ? static_cast<size_t>(size) : 0, '\0');
        const int n = size > 0 ? klogctl(kReadAll, text.data(), size) : -1;
        text.resize(n > 0 ? static_cast<size_t>(n) : 0);
        return text;
    }

    std::string last_;
};

// An armed device closed without the magic character, as the kernel logs it:
// this kernel's watchdog core "watchdog did not stop!", Linux 2.6.37's
// softdog "Unexpected close, not stopping watchdog!".
const std::initializer_list<const char *> kNotStopped = {"did not stop", "Unexpected close, not stopping watchdog"};

// Starts a program (with at most one argument) with standard output and
// error in a file.
pid_t Spawn(const char *program, const char *outPath, const char *arg = nullptr)
{
    const pid_t pid = fork();
    if (pid == 0) {
        guest::OutputTo(outPath);
        execl(program, program, arg, static_cast<char *>(nullptr));
        _exit(127);
    }
    return pid;
}

// Exit status of the child, waiting at most limitS seconds; -1 when it did
// not end (it is then killed), -2 for an end by a signal.
int WaitExit(pid_t pid, double limitS)
{
    const double end = Now() + limitS;
    for (;;) {
        int status = 0;
        const pid_t r = waitpid(pid, &status, WNOHANG);
        if (r == pid) {
            return WIFEXITED(status) ? WEXITSTATUS(status) : -2;
        }
        if (r < 0 || Now() > end) {
            kill(pid, SIGKILL);
            waitpid(pid, &status, 0);
            return -1;
        }
        SleepMs(50);
    }
}

// ---------------------------------------------------------------- watchdog

// softdog allows one open, so a second Watchdog_Init while the device is
// open must keep feeding the descriptor it has: losing it leaves the armed
// watchdog unfed and it expires.
void TestWatchdogSecondInit()
{
    KernelLog klog;
    klog.New();
    const pid_t feeder = Spawn("/bin/wdt_feeder", "/tmp/wdt_twice.out", "twice");
    if (!Check(feeder > 0, "wdt_feeder twice started")) {
        return;
    }
    SleepMs(11000);
    std::string seen = klog.New();
    Check(waitpid(feeder, nullptr, WNOHANG) == 0, "wdt_feeder twice still runs after 11 s");
    const std::string out = ReadFile("/tmp/wdt_twice.out");
    Check(out.find("watchdog timeout:5\ninit=0\nwatchdog timeout:5\ninit=0\n") != std::string::npos,
          "a second Watchdog_Init on the open device succeeds");
    Check(out.find("feed=-1") == std::string::npos, "every Watchdog_Feed after the second Watchdog_Init succeeds");
    Check(seen.find("Triggered") == std::string::npos,
          "no softdog expiry while fed after the second Watchdog_Init (11 s on a 5 s time-out)");
    kill(feeder, SIGINT);
    Check(WaitExit(feeder, 30) == 255, "SIGINT ends wdt_feeder twice with status 255");
    // The hand-over is refused as above, so softdog expires: waited for here
    // so that its line falls into this section.
    Check(klog.WaitFor("Triggered", 60, seen), "softdog expires after wdt_feeder twice has ended");
}

void TestWatchdog()
{
    Line("== watchdog on softdog");
    // The kernel log is read as dmesg reads it, and the end of an armed
    // device is found in either kernel's words: the checks hold on the
    // unit's 2.6.37 as on this kernel. The programs under test never read
    // the kernel log.
    KernelLog klog;
    Check(klog.Usable(), "the kernel log can be read (klogctl)");
    // soft_noboot=1 is not visible in sysfs; the expiry line below
    // ("Reboot ignored") shows it took effect.
    Check(Exists("/sys/module/softdog") && Exists("/dev/watchdog"), "softdog is loaded and /dev/watchdog is there");

    // What the real driver answers to the requests the library and the
    // sandbox's stand-in make. Opening arms it; the magic close stops it.
    const int fd = open("/dev/watchdog", O_RDWR | O_CLOEXEC);
    if (!Check(fd >= 0, "/dev/watchdog opens (errno %d)", fd < 0 ? errno : 0)) {
        return;
    }
    const int second = open("/dev/watchdog", O_RDWR | O_CLOEXEC);
    const int secondErr = errno;
    Check(second < 0 && secondErr == EBUSY, "a second open of /dev/watchdog is refused with EBUSY (%d, errno %d)", second,
          second < 0 ? secondErr : 0);
    if (second >= 0) {
        close(second);
    }
    int value = 5;
    int r = ioctl(fd, WDIOC_SETTIMEOUT, &value);
    Check(r == 0 && value == 5, "WDIOC_SETTIMEOUT 5: result %d, the driver writes back %d", r, value);
    value = -1;
    r = ioctl(fd, WDIOC_GETTIMEOUT, &value);
    Check(r == 0 && value == 5, "WDIOC_GETTIMEOUT after setting 5: result %d, value %d", r, value);
    r = ioctl(fd, WDIOC_KEEPALIVE, 0);
    Check(r == 0, "WDIOC_KEEPALIVE with argument 0 succeeds (%d)", r);
    // The argument of KEEPALIVE is not looked at (not even as an address).
    r = ioctl(fd, WDIOC_KEEPALIVE, 0x1234);
    Check(r == 0, "WDIOC_KEEPALIVE ignores its argument (an unmapped address: %d)", r);
    value = 0;
    r = ioctl(fd, WDIOC_SETTIMEOUT, &value);
    const int zeroErr = errno;
    value = 70000;
    const int r2 = ioctl(fd, WDIOC_SETTIMEOUT, &value);
    const int bigErr = errno;
    Check(r < 0 && zeroErr == EINVAL && r2 < 0 && bigErr == EINVAL,
          "WDIOC_SETTIMEOUT 0 and 70000 are refused with EINVAL (%d/%d, %d/%d)", r, zeroErr, r2, bigErr);
    value = -1;
    r = ioctl(fd, WDIOC_GETTIMEOUT, &value);
    Check(r == 0 && value == 5, "a refused time-out leaves the one in force (%d)", value);
    r = ioctl(fd, WDIOC_KERNEL_FEED, 0);
    const int feedErr = errno;
    Check(r < 0 && feedErr == ENOTTY, "softdog refuses the board's hand-over request 0x%08X with ENOTTY (%d, errno %d)",
          static_cast<unsigned>(WDIOC_KERNEL_FEED), r, feedErr);
    const ssize_t magic = write(fd, "V", 1);
    close(fd);
    std::string seen;
    SleepMs(300);
    seen = klog.New();
    Check(magic == 1 && !KernelLog::Holds(seen, kNotStopped),
          "the magic close ('V') stops it without a \"did not stop\" (\"Unexpected close\") line");

    // The library's feeder in a program of its own, for 16 s.
    klog.New();
    const pid_t feeder = Spawn("/bin/wdt_feeder", "/tmp/wdt_feeder.out");
    if (!Check(feeder > 0, "wdt_feeder started")) {
        return;
    }
    SleepMs(16000);
    seen = klog.New();
    const bool alive = waitpid(feeder, nullptr, WNOHANG) == 0;
    Check(alive, "wdt_feeder still runs after 16 s");
    Check(!KernelLog::Holds(seen, {"Triggered"}) && !KernelLog::Holds(seen, kNotStopped),
          "no softdog expiry in the kernel log while the feeder ran 16 s on a 5 s time-out");
    Check(ReadFile("/tmp/wdt_feeder.out").find("watchdog timeout:5\n") != std::string::npos,
          "the feeder printed \"watchdog timeout:5\"");

    kill(feeder, SIGINT);
    const int status = WaitExit(feeder, 30);
    Check(status == 255, "SIGINT ends wdt_feeder with status 255 (%d)", status);
    const std::string out = ReadFile("/tmp/wdt_feeder.out");
    Check(out.find("receive sigint!process quit,let kernel feed watchdog!!!\n") != std::string::npos,
          "wdt_feeder printed the hand-over line");
    // The hand-over was refused (softdog has no such request) and the device
    // was closed without the magic character: the core keeps the timer
    // running and softdog expires once the time-out has passed.
    const bool kept = klog.WaitFor(kNotStopped, 10, seen);
    Check(kept, "the kernel reports \"watchdog did not stop!\" (\"Unexpected close\") at the end of the process");
    const double closedAt = Now();
    const bool fired = klog.WaitFor("Triggered", 60, seen);
    Check(fired, "softdog expires after the hand-over (\"Triggered - Reboot ignored\")");
    if (fired) {
        Note("softdog expired about %.1f s after the process ended (5 s time-out)", Now() - closedAt);
    }
    TestWatchdogSecondInit();
}

// -------------------------------------------------------------------- nand

constexpr uint32_t kBlock = 131072;
constexpr uint32_t kPage = 2048;
constexpr uint32_t kBlocks = 16;
const std::vector<uint32_t> kBad = {2, 5};  // nandsim's badblocks=18,21 in this partition

bool ReadDevice(int fd, std::vector<uint8_t> &out, uint32_t offset, size_t len)
{
    out.resize(len);
    size_t done = 0;
    while (done < len) {
        const ssize_t n = pread(fd, out.data() + done, len - done, static_cast<off_t>(offset + done));
        if (n <= 0) {
            return false;
        }
        done += static_cast<size_t>(n);
    }
    return true;
}

// The partition as the kernel shows it, the good blocks one after another.
bool ReadGoodBlocks(std::vector<uint8_t> &out)
{
    const int fd = open("/dev/mtd2", O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        return false;
    }
    out.clear();
    bool ok = true;
    for (uint32_t b = 0; b < kBlocks && ok; ++b) {
        loff_t offset = static_cast<loff_t>(b) * kBlock;
        const int bad = ioctl(fd, MEMGETBADBLOCK, &offset);
        if (bad < 0) {
            ok = false;
        } else if (bad == 0) {
            std::vector<uint8_t> block;
            ok = ReadDevice(fd, block, b * kBlock, kBlock);
            out.insert(out.end(), block.begin(), block.end());
        }
    }
    close(fd);
    return ok;
}

// The image at the start of the good blocks, then erased bytes up to the end
// of the block holding its last byte.
bool HoldsImage(const std::vector<uint8_t> &image, std::string &why)
{
    std::vector<uint8_t> good;
    if (!ReadGoodBlocks(good)) {
        why = "the partition could not be read";
        return false;
    }
    const size_t used = (image.size() + kBlock - 1) / kBlock * kBlock;
    if (good.size() < used) {
        why = "fewer good bytes than the image";
        return false;
    }
    for (size_t i = 0; i < image.size(); ++i) {
        if (good[i] != image[i]) {
            why = "first difference at good byte " + std::to_string(i);
            return false;
        }
    }
    for (size_t i = image.size(); i < used; ++i) {
        if (good[i] != 0xFF) {
            why = "byte " + std::to_string(i) + " after the image is not erased";
            return false;
        }
    }
    return true;
}

int Erase(int fd, uint32_t start, uint32_t length)
{
    struct erase_info_user erase{};
    erase.start = start;
    erase.length = length;
    return ioctl(fd, MEMERASE, &erase);
}

void ProbeMtd()
{
    const int fd = open("/dev/mtd2", O_RDWR | O_CLOEXEC);
    if (!Check(fd >= 0, "/dev/mtd2 opens read-write")) {
        return;
    }
    struct mtd_info_user info{};
    int r = ioctl(fd, MEMGETINFO, &info);
    Check(r == 0 && info.type == MTD_NANDFLASH && info.flags == MTD_CAP_NANDFLASH && info.size == kBlocks * kBlock &&
              info.erasesize == kBlock && info.writesize == kPage && info.oobsize == 64,
          "MEMGETINFO: type %u flags 0x%x size %u erasesize %u writesize %u oobsize %u", info.type, info.flags,
          info.size, info.erasesize, info.writesize, info.oobsize);
    std::string bad;
    bool badOk = true;
    for (uint32_t b = 0; b < kBlocks; ++b) {
        loff_t offset = static_cast<loff_t>(b) * kBlock;
        r = ioctl(fd, MEMGETBADBLOCK, &offset);
        const bool want = b == kBad[0] || b == kBad[1];
        badOk = badOk && r == (want ? 1 : 0);
        if (r != 0) {
            bad += " " + std::to_string(b) + "=" + std::to_string(r);
        }
    }
    Check(badOk, "MEMGETBADBLOCK reports blocks 2 and 5 bad (1), the others good (0):%s", bad.c_str());
    loff_t beyond = static_cast<loff_t>(kBlocks) * kBlock;
    r = ioctl(fd, MEMGETBADBLOCK, &beyond);
    Check(r < 0 && errno == EINVAL, "MEMGETBADBLOCK beyond the partition: EINVAL (%d, errno %d)", r, errno);
    r = Erase(fd, 2 * kBlock, kBlock);
    Check(r < 0 && errno == EIO, "MEMERASE of a bad block: EIO (%d, errno %d)", r, errno);
    r = Erase(fd, 15 * kBlock + kPage, kBlock);
    Check(r < 0 && errno == EINVAL, "MEMERASE not on a block boundary: EINVAL (%d, errno %d)", r, errno);
    r = Erase(fd, 15 * kBlock, kBlock);
    Check(r == 0, "MEMERASE of good block 15 (%d)", r);

    // Writes that are not whole pages: what the NAND layer does with them.
    const std::vector<uint8_t> data = Pattern(2 * kPage, 7);
    const uint32_t base = 15 * kBlock;
    ssize_t n = pwrite(fd, data.data(), 1000, base);
    int err = errno;
    Check(n < 0 && err == EINVAL, "pwrite of 1000 bytes (not whole pages or subpages): EINVAL (%zd, errno %d)", n, err);
    n = pwrite(fd, data.data(), kPage, base + 2 * kPage + 100);
    err = errno;
    Check(n < 0 && err == EINVAL, "pwrite at an offset that is not a (sub)page start: EINVAL (%zd, errno %d)", n, err);
    // Subpage writes are the NAND driver's choice (nandsim's software ECC
    // allows 512-byte ones); the writer never makes them.
    n = pwrite(fd, data.data(), kPage, base + 3 * kPage + 512);
    err = errno;
    Note("pwrite of one page at a 512-byte subpage offset: %zd (errno %d)", n, n < 0 ? err : 0);
    n = pwrite(fd, data.data(), 2 * kPage, base + kBlock - kPage);
    err = errno;
    Check(n == static_cast<ssize_t>(kPage), "pwrite of two pages from the last page is cut short at the end: %zd (errno %d)", n,
          n < 0 ? err : 0);
    n = pwrite(fd, data.data(), kPage, base + kBlock);
    err = errno;
    Check(n < 0 && err == ENOSPC, "pwrite at the partition's end: ENOSPC (%zd, errno %d)", n, err);
    close(fd);

    const int ro = open("/dev/mtd2", O_RDONLY | O_CLOEXEC);
    r = Erase(ro, 15 * kBlock, kBlock);
    err = errno;
    Check(r < 0 && err == EPERM, "MEMERASE on a read-only descriptor: EPERM (%d, errno %d)", r, err);
    // Linux 2.6.37's MTD driver lets it through (the permission check came
    // later), so it is asked of block 2, bad already: on either kernel no
    // block the later checks use changes. The NAND writer only ever marks
    // blocks on its read-write descriptor.
    loff_t mark = static_cast<loff_t>(kBad[0]) * kBlock;
    r = ioctl(ro, MEMSETBADBLOCK, &mark);
    err = errno;
    Check((r < 0 && err == EPERM) || r == 0,
          "MEMSETBADBLOCK on a read-only descriptor: EPERM, or let through as 2.6.37 does (%d, errno %d)", r,
          r < 0 ? err : 0);
    std::string marks, want;
    for (uint32_t b = 0; b < kBlocks; ++b) {
        loff_t at = static_cast<loff_t>(b) * kBlock;
        marks += ioctl(ro, MEMGETBADBLOCK, &at) == 1 ? 'B' : '.';
        want += b == kBad[0] || b == kBad[1] ? 'B' : '.';
    }
    Check(marks == want, "and the bad blocks are still 2 and 5 alone: %s", marks.c_str());
    close(ro);
}

void TestNand()
{
    Line("== NAND writer on nandsim");
    const std::string name = ReadFile("/sys/class/mtd/mtd2/name");
    Note("/dev/mtd2 is \"%s\"", name.substr(0, name.find('\n')).c_str());
    ProbeMtd();

    // Three and a half erase blocks; block 2 is bad, so the image lies in
    // blocks 0, 1, 3 and 4.
    const std::vector<uint8_t> image = Pattern(3 * kBlock + 70001, 1);
    if (!Check(WriteFile("/tmp/nand.img", image), "image of %zu bytes written to /tmp", image.size())) {
        return;
    }
    int r = my_nand_write_from_file("/tmp/nand.img", "/dev/mtd2", 0);
    Check(r == 0, "my_nand_write_from_file of %zu bytes over the bad block: %d", image.size(), r);
    r = my_nand_verify_from_file("/tmp/nand.img", "/dev/mtd2", 0);
    Check(r == 0, "my_nand_verify_from_file agrees: %d", r);
    std::string why;
    Check(HoldsImage(image, why), "the char device holds the image in the good blocks, erased after it %s", why.c_str());

    std::vector<uint8_t> changed = image;
    changed[kBlock + 5] ^= 0x40;
    WriteFile("/tmp/nand-changed.img", changed);
    r = my_nand_verify_from_file("/tmp/nand-changed.img", "/dev/mtd2", 0);
    Check(r == -1, "verification of a file one bit off fails: %d", r);

    // 14 good blocks: one byte more than they hold.
    const std::vector<uint8_t> huge = Pattern(14 * static_cast<size_t>(kBlock) + 1, 3);
    WriteFile("/tmp/nand-huge.img", huge);
    r = my_nand_write_from_file("/tmp/nand-huge.img", "/dev/mtd2", 0);
    Check(r == -1, "an image one byte larger than the good blocks is refused: %d", r);
    r = my_nand_verify_from_file("/tmp/nand.img", "/dev/mtd2", 0);
    Check(r == 0 && HoldsImage(image, why), "and the partition still holds the earlier image (%d) %s", r, why.c_str());
    unlink("/tmp/nand-huge.img");
    unlink("/tmp/nand-changed.img");

    // Block 8 fails its first erase (nandsim's weakblocks=24:0): the writer
    // marks it bad and puts that piece into block 9.
    const std::vector<uint8_t> seven = Pattern(7 * static_cast<size_t>(kBlock) - 3, 5);
    WriteFile("/tmp/nand-seven.img", seven);
    KernelLog klog;
    klog.New();
    r = my_nand_write_from_file("/tmp/nand-seven.img", "/dev/mtd2", 0);
    const std::string logged = klog.New();
    Check(r == 0, "a 7-block image over a block whose erase fails is written: %d", r);
    Check(logged.find("erase failure") != std::string::npos, "nandsim failed the erase (\"simulating erase failure\")");
    const int fd = open("/dev/mtd2", O_RDONLY | O_CLOEXEC);
    loff_t eight = 8 * static_cast<loff_t>(kBlock);
    const int bad8 = fd >= 0 ? ioctl(fd, MEMGETBADBLOCK, &eight) : -1;
    if (fd >= 0) {
        close(fd);
    }
    Check(bad8 == 1, "the writer marked block 8 bad in the kernel's table (MEMGETBADBLOCK %d)", bad8);
    r = my_nand_verify_from_file("/tmp/nand-seven.img", "/dev/mtd2", 0);
    Check(r == 0 && HoldsImage(seven, why), "it verifies (%d) and the char device holds it around the bad blocks %s", r,
          why.c_str());
    unlink("/tmp/nand-seven.img");

    // Exactly the good space (13 blocks now) fits.
    const std::vector<uint8_t> full = Pattern(13 * static_cast<size_t>(kBlock), 4);
    WriteFile("/tmp/nand-full.img", full);
    r = my_nand_write_from_file("/tmp/nand-full.img", "/dev/mtd2", 0);
    const int v = my_nand_verify_from_file("/tmp/nand-full.img", "/dev/mtd2", 0);
    Check(r == 0 && v == 0 && HoldsImage(full, why), "an image filling all 13 good blocks is written (%d) and verified (%d) %s",
          r, v, why.c_str());
    unlink("/tmp/nand-full.img");
}

// ------------------------------------------------------------------ update

bool HoldsOpen(pid_t pid, const char *target)
{
    char dir[64];
    std::snprintf(dir, sizeof dir, "/proc/%d/fd", static_cast<int>(pid));
    for (int fd = 0; fd < 64; ++fd) {
        char link[96];
        char path[256];
        std::snprintf(link, sizeof link, "%s/%d", dir, fd);
        const ssize_t n = readlink(link, path, sizeof path - 1);
        if (n > 0) {
            path[n] = '\0';
            if (std::strcmp(path, target) == 0) {
                return true;
            }
        }
    }
    return false;
}

// ------------------------------------------------- update's own watchdog

// The update service arms the watchdog itself (the library's feeder thread,
// 5 s) and keeps it fed for as long as it runs; SIGINT hands feeding over
// (softdog refuses that request) and ends it with 255, after which softdog
// expires. Made around TestUpdate's run of the service.
class UpdateWatchdog {
public:
    // Before the service starts: what the kernel logged until now is old.
    UpdateWatchdog() : started_(Now()) { klog_.New(); }

    // Once the service is up: it holds the device and armed it for 5 s.
    void Armed(pid_t update)
    {
        bool holds = false;
        const double end = Now() + 60;
        while (!(holds = HoldsOpen(update, "/dev/watchdog")) && Now() < end &&
               waitpid(update, nullptr, WNOHANG) == 0) {
            SleepMs(100);
        }
        Check(holds, "update holds /dev/watchdog open");
        Check(ReadFile("/tmp/update.log").find("watchdog timeout:5\n") != std::string::npos,
              "update printed \"watchdog timeout:5\"");
    }

    // Ends the service by SIGINT, after it has run longer than two time-outs.
    void HandOver(pid_t update)
    {
        // A lower bound on the service's run, so that an unfed watchdog
        // would have expired by now.
        const double ran = Now() - started_;
        if (ran < kMinRunS) {
            SleepMs(static_cast<int>((kMinRunS - ran) * 1000) + 1);
        }
        seen_ += klog_.New();
        Check(waitpid(update, nullptr, WNOHANG) == 0, "update still runs after %.0f s", Now() - started_);
        Check(!KernelLog::Holds(seen_, {"Triggered"}) && !KernelLog::Holds(seen_, kNotStopped),
              "no softdog expiry while update ran %.0f s on a 5 s time-out", Now() - started_);
        kill(update, SIGINT);
        const int status = WaitExit(update, 30);
        Check(status == 255, "SIGINT ends update with status 255 (%d)", status);
        Check(ReadFile("/tmp/update.log").find("receive sigint!process quit,let kernel feed watchdog!!!\n") !=
                  std::string::npos,
              "update printed the hand-over line");
        // Its end closed the armed device without the magic character.
        Check(klog_.WaitFor(kNotStopped, 10, seen_),
              "the kernel reports \"watchdog did not stop!\" (\"Unexpected close\") at the end of update");
        Check(klog_.WaitFor("Triggered", 60, seen_), "softdog expires once update, its feeder, has gone");
    }

private:
    static constexpr double kMinRunS = 12;
    KernelLog klog_;
    double started_;
    std::string seen_;
};

void TestUpdate()
{
    Line("== update over the UART");
    // /init links it to the machine's UART (the second 16550 here; on ARM
    // machines whichever serves, or a pseudo-terminal).
    char uart[128] = "";
    const ssize_t len = readlink("/dev/ttyGS0", uart, sizeof uart - 1);
    uart[len > 0 ? len : 0] = '\0';
    Check(len > 0 && Exists(uart), "/dev/ttyGS0 leads to %s", uart);
    UpdateWatchdog watchdog;
    const pid_t update = Spawn("/bin/update", "/tmp/update.log");
    bool serving = false;
    const double end = Now() + 60;
    while (!serving && Now() < end && waitpid(update, nullptr, WNOHANG) == 0) {
        serving = HoldsOpen(update, uart);
        if (!serving) {
            SleepMs(100);
        }
    }
    if (!Check(serving, "update holds %s open", uart)) {
        return;
    }
    // The host side waits for this line, then pushes the archive and asks
    // for the reboot.
    Line("vm: update is serving /dev/ttyGS0");
    watchdog.Armed(update);
    // init records a reboot request (what busybox's reboot sends it) in this
    // file. A generous bound: the transfer is not paced by the UART's baud
    // rate under qemu, but the machine is emulated.
    const double limit = Now() + 400;
    while (!Exists("/tmp/reboot.requested") && Now() < limit && waitpid(update, nullptr, WNOHANG) == 0) {
        SleepMs(200);
    }
    Check(Exists("/tmp/reboot.requested"), "the reboot command reached init (busybox reboot signals it)");
    const std::string log = ReadFile("/tmp/update.log");
    // The amd64 runner gives the guest a trusted key and a signed archive; the
    // ARM runner none, so there the unsigned install is the one shown.
    const bool signedInstall = log.find("INFO: archive signed by the trusted key") != std::string::npos;
    if (Exists("/etc/update/trusted_key.pem")) {
        Check(signedInstall, "update checked the archive's signature against /etc/update/trusted_key.pem");
    } else {
        Check(!signedInstall, "no trusted key: update installed the archive unsigned, as ever");
    }
    Check(log.find("INFO: Usbupdate_Deal_DM368") != std::string::npos, "update reports the install done");
    Check(log.find("ERROR") == std::string::npos, "update printed no ERROR line");
    Check(ReadFile("/tmp/upgradefinish.ran").find("finished") == 0, "the archive's upgradefinish ran");
    Check(!Exists("/mnt/userdata/tmp/usbupdate.tar.gz"), "the archive is removed");
    const int v = my_nand_verify_from_file("/etc/vm/uImage.expected", "/dev/mtd2", 0);
    Check(v == 0, "/dev/mtd2 holds the archive's kernel image (verification %d)", v);
    const std::string expected = ReadFile("/etc/vm/uImage.expected");
    std::string why;
    Check(!expected.empty() && HoldsImage(std::vector<uint8_t>(expected.begin(), expected.end()), why),
          "the char device shows the image in the good blocks %s", why.c_str());
    Check(waitpid(update, nullptr, WNOHANG) == 0, "update still runs (the reboot is init's business)");
    Line("--- update's output");
    Line(log);
    Line("---");
    watchdog.HandOver(update);
}

// -------------------------------------------------------------------- time

void TestTime()
{
    Line("== Set_Time / Get_Time on the machine's clock");
    setenv("TZ", "UTC0", 1);
    tzset();
    const DateTime want = {2014, 3, 5, 7, 8, 9};
    const int r = Set_Time(&want);
    DateTime got{};
    Get_Time(&got);
    const time_t now = time(nullptr);
    struct tm wantTm{};
    wantTm.tm_year = 114;
    wantTm.tm_mon = 2;
    wantTm.tm_mday = 5;
    wantTm.tm_hour = 7;
    wantTm.tm_min = 8;
    wantTm.tm_sec = 9;
    const time_t wantT = timegm(&wantTm);
    struct tm gotTm{};
    gotTm.tm_year = got.usYear - 1900;
    gotTm.tm_mon = got.ucMonth - 1;
    gotTm.tm_mday = got.ucDay;
    gotTm.tm_hour = got.ucHour;
    gotTm.tm_min = got.ucMin;
    gotTm.tm_sec = got.ucSec;
    const time_t gotT = timegm(&gotTm);
    Check(r == 0, "Set_Time 2014-03-05 07:08:09 succeeds (%d)", r);
    // The same record, unless a second (or a few, on a busy machine) went by.
    Check(gotT >= wantT && gotT - wantT <= 5, "Get_Time gives %04u-%02u-%02u %02u:%02u:%02u back", got.usYear, got.ucMonth,
          got.ucDay, got.ucHour, got.ucMin, got.ucSec);
    Check(now >= wantT && now - wantT <= 5, "the kernel's clock says %ld (want %ld)", static_cast<long>(now),
          static_cast<long>(wantT));

    // Without the right to set the clock: -1 and the clock unchanged.
    const pid_t child = fork();
    if (child == 0) {
        if (setgid(65534) != 0 || setuid(65534) != 0) {
            _exit(3);
        }
        const DateTime other = {2020, 1, 1, 0, 0, 0};
        _exit(Set_Time(&other) == -1 && errno == EPERM ? 0 : 1);
    }
    const int status = WaitExit(child, 30);
    Check(status == 0 && time(nullptr) - wantT < 60, "Set_Time without the right to set the clock returns -1 (%d)", status);
}

// ----------------------------------------------------------------- console

bool ScreenHas(const char *text)
{
    return ReadFile("/dev/vcs1").find(text) != std::string::npos;
}

void WriteConsole(const std::string &text)
{
    const int fd = open("/dev/console", O_WRONLY | O_NOCTTY | O_CLOEXEC);
    if (fd >= 0) {
        const ssize_t n = write(fd, text.data(), text.size());
        (void)n;
        close(fd);
    }
}

void TestConsole()
{
    Line("== console pair on /dev/console and /dev/tty1");
    Check(Serial_EnableConsole() == -1, "Serial_EnableConsole before any Serial_DisableConsole: -1");
    // The markers are assembled here so that no line we print holds them:
    // the host looks for them in the console log.
    const std::string away = std::string("console-away-") + "marker-5821";
    const std::string back = std::string("console-back-") + "marker-5821";
    g_holdLines = true;
    const int off = Serial_DisableConsole();
    WriteConsole(away + "\n");
    SleepMs(200);
    const bool onTty1 = ScreenHas(away.c_str());
    const int on = Serial_EnableConsole();
    WriteConsole(back + "\n");
    SleepMs(200);
    const bool backOnTty1 = ScreenHas(back.c_str());
    g_holdLines = false;
    for (const std::string &held : g_heldLines) {
        Line(held);
    }
    g_heldLines.clear();
    Check(off == 0, "Serial_DisableConsole: %d", off);
    Check(onTty1, "console output meanwhile lands on tty1 (its screen, /dev/vcs1)");
    Check(on == 0, "Serial_EnableConsole: %d", on);
    Check(!backOnTty1, "after Serial_EnableConsole console output no longer reaches tty1");
    struct termios tio{};
    const int fd = open("/dev/console", O_RDWR | O_NOCTTY | O_CLOEXEC);
    Check(fd >= 0 && tcgetattr(fd, &tio) == 0, "the console answers termios requests again");
    if (fd >= 0) {
        close(fd);
    }
    Check(Serial_DisableConsole() == 0 && Serial_EnableConsole() == 0, "a second Disable/Enable pair works too");
}

}  // namespace

int main(int argc, char **argv)
{
    guest::RefuseOutsideTheGuest("vm_system_test");
    std::vector<std::string> sections;
    for (int i = 1; i < argc; ++i) {
        sections.emplace_back(argv[i]);
    }
    if (sections.empty()) {
        sections = {"watchdog", "nand", "update", "time", "console"};
    }
    for (const std::string &s : sections) {
        if (s == "watchdog") {
            TestWatchdog();
        } else if (s == "nand") {
            TestNand();
        } else if (s == "update") {
            TestUpdate();
        } else if (s == "time") {
            TestTime();
        } else if (s == "console") {
            TestConsole();
        } else {
            Check(false, "unknown section %s", s.c_str());
        }
    }
    return Summary();
}
