// Runs the serial port's console and modem-status calls in order and prints
// each result, for the sandbox tests:
//   serial_probe disable | enable | mangle | setsid | ctty | acm:<path> ...
// "mangle" puts /dev/console into raw mode, so that a later enable shows
// whether the saved settings come back. "setsid" makes the rest run as a
// daemon does, a session leader without a controlling terminal; "ctty"
// prints the controlling terminal ("ctty=none" or "ctty=<major>:<minor>"). It refuses to run without the ioctl
// interposer: a real TIOCCONS would redirect this machine's console.
#include <dlfcn.h>
#include <fcntl.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "libcommon.h"

namespace {

// The controlling terminal from /proc/self/stat (tty_nr, the 7th field).
std::string ControllingTty()
{
    char stat[1024] = "";
    const int fd = open("/proc/self/stat", O_RDONLY | O_CLOEXEC);
    const ssize_t n = fd >= 0 ? read(fd, stat, sizeof stat - 1) : -1;
    if (fd >= 0) {
        close(fd);
    }
    const char *afterName = n > 0 ? std::strrchr(stat, ')') : nullptr;
    unsigned ttyNr = 0;
    char state = 0;
    int ppid = 0, pgrp = 0, session = 0;
    if (afterName == nullptr ||
        std::sscanf(afterName + 1, " %c %d %d %d %u", &state, &ppid, &pgrp, &session, &ttyNr) != 5) {
        return "unknown";
    }
    if (ttyNr == 0) {
        return "none";
    }
    return std::to_string((ttyNr >> 8) & 0xFFFu) + ":" + std::to_string((ttyNr & 0xFFu) | ((ttyNr >> 12) & 0xFFF00u));
}

// A process group leader cannot start a session: the steps after this one
// run in a child, whose status becomes ours.
int StartSession()
{
    std::fflush(stdout);
    const pid_t child = fork();
    if (child != 0) {
        int status = 0;
        if (child < 0 || waitpid(child, &status, 0) != child) {
            return -1;
        }
        std::exit(WIFEXITED(status) ? WEXITSTATUS(status) : 1);
    }
    return setsid() < 0 ? -1 : 0;
}

}  // namespace

int main(int argc, char **argv)
{
    if (dlsym(RTLD_DEFAULT, "vou_interposer_active") == nullptr) {
        std::puts("refusing: no ioctl interposer");
        return 3;
    }
    for (int i = 1; i < argc; ++i) {
        const std::string op = argv[i];
        if (op == "disable") {
            std::printf("disable=%d\n", Serial_DisableConsole());
        } else if (op == "enable") {
            std::printf("enable=%d\n", Serial_EnableConsole());
        } else if (op == "mangle") {
            const int fd = open("/dev/console", O_RDWR | O_NOCTTY);
            struct termios t{};
            tcgetattr(fd, &t);
            cfmakeraw(&t);
            tcsetattr(fd, TCSANOW, &t);
            close(fd);
        } else if (op == "setsid") {
            std::printf("setsid=%d\n", StartSession());
        } else if (op == "ctty") {
            std::printf("ctty=%s\n", ControllingTty().c_str());
        } else if (op.rfind("acm:", 0) == 0) {
            SerialHandle *h = Serial_Create(op.c_str() + 4, 3, 1, 0, 0);
            std::printf("acm=%d\n", h != nullptr ? Serial_Is_Acm_Valid(h) : -1);
            Serial_Delete(h);
        }
    }
    return 0;
}
