// Drives libcommon's watchdog inside the sandbox (fake /dev/watchdog through
// the ioctl interposer). Runs its arguments as steps, in order, and prints one
// line per step:
//   thread      Create_FeedWatchDog_Thread     -> "create=<r>"
//   init <s>    Watchdog_Init(s)               -> "init=<r>"
//   feed        Watchdog_Feed                  -> "feed=<r>"
//   delete      Watchdog_Delete                -> "delete=<r>"
//   closestdin  closes descriptor 0, so the device may get it
//   nort        gives up the right to real-time scheduling -> "nort=<r>"
//   policy      scheduling of the other threads -> "thread policy=<FIFO|OTHER|..> prio=<n>"
//   fds         descriptors open on /dev/watchdog -> "wdfds=<n> cloexec=<n>"
//   open        one more open of /dev/watchdog, kept -> "open=<fd or -1> errno=<n>"
//   wait        prints "ready" and waits for signals for ever
// Without "wait" the program exits with 0 after the last step.
#include <dirent.h>
#include <fcntl.h>
#include <linux/capability.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "watchdog.h"

namespace {

void Say(const std::string &line)
{
    std::printf("%s\n", line.c_str());
    std::fflush(stdout);
}

int DropRealtime()
{
    const struct rlimit none = {0, 0};
    if (setrlimit(RLIMIT_RTPRIO, &none) != 0) {
        return -1;
    }
    struct __user_cap_header_struct head = {_LINUX_CAPABILITY_VERSION_3, 0};
    struct __user_cap_data_struct data[2] = {};
    if (syscall(SYS_capget, &head, data) != 0) {
        return -1;
    }
    const unsigned bit = 1u << CAP_SYS_NICE;
    data[0].effective &= ~bit;
    data[0].permitted &= ~bit;
    data[0].inheritable &= ~bit;
    return syscall(SYS_capset, &head, data) == 0 ? 0 : -1;
}

const char *PolicyName(int policy)
{
    switch (policy) {
    case SCHED_FIFO:
        return "FIFO";
    case SCHED_RR:
        return "RR";
    case SCHED_OTHER:
        return "OTHER";
    default:
        return "?";
    }
}

void ReportThreads()
{
    DIR *d = opendir("/proc/self/task");
    for (struct dirent *e; d != nullptr && (e = readdir(d)) != nullptr;) {
        const int tid = std::atoi(e->d_name);
        if (tid <= 0 || tid == getpid()) {
            continue;
        }
        struct sched_param param{};
        sched_getparam(tid, &param);
        Say(std::string("thread policy=") + PolicyName(sched_getscheduler(tid)) +
            " prio=" + std::to_string(param.sched_priority));
    }
    if (d != nullptr) {
        closedir(d);
    }
}

void ReportFds()
{
    int count = 0, cloexec = 0;
    DIR *d = opendir("/proc/self/fd");
    for (struct dirent *e; d != nullptr && (e = readdir(d)) != nullptr;) {
        char target[256] = "";
        const std::string link = std::string("/proc/self/fd/") + e->d_name;
        const ssize_t n = readlink(link.c_str(), target, sizeof target - 1);
        if (n > 0 && std::strncmp(target, "/dev/watchdog", static_cast<size_t>(n)) == 0 && n == 13) {
            ++count;
            cloexec += (fcntl(std::atoi(e->d_name), F_GETFD) & FD_CLOEXEC) != 0;
        }
    }
    if (d != nullptr) {
        closedir(d);
    }
    Say("wdfds=" + std::to_string(count) + " cloexec=" + std::to_string(cloexec));
}

}  // namespace

int main(int argc, char **argv)
{
    for (int i = 1; i < argc; ++i) {
        const std::string step = argv[i];
        if (step == "thread") {
            Say("create=" + std::to_string(Create_FeedWatchDog_Thread()));
        } else if (step == "init" && i + 1 < argc) {
            Say("init=" + std::to_string(Watchdog_Init(std::atoi(argv[++i]))));
        } else if (step == "feed") {
            Say("feed=" + std::to_string(Watchdog_Feed()));
        } else if (step == "delete") {
            Say("delete=" + std::to_string(Watchdog_Delete()));
        } else if (step == "closestdin") {
            close(0);
        } else if (step == "nort") {
            Say("nort=" + std::to_string(DropRealtime()));
        } else if (step == "policy") {
            ReportThreads();
        } else if (step == "open") {
            const int fd = open(WATCHDOG_DEVICE, O_RDWR | O_CLOEXEC);
            Say("open=" + std::to_string(fd < 0 ? -1 : fd) + " errno=" + std::to_string(fd < 0 ? errno : 0));
        } else if (step == "fds") {
            ReportFds();
        } else if (step == "wait") {
            Say("ready");
            for (;;) {
                pause();
            }
        } else {
            Say("unknown step " + step);
            return 2;
        }
    }
    return 0;
}
