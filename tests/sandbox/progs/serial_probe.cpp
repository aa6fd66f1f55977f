// Runs the serial port's console and modem-status calls in order and prints
// each result, for the sandbox tests:
//   serial_probe disable | enable | mangle | acm:<path> ...
// "mangle" puts /dev/console into raw mode, so that a later enable shows
// whether the saved settings come back. It refuses to run without the ioctl
// interposer: a real TIOCCONS would redirect this machine's console.
#include <dlfcn.h>
#include <fcntl.h>
#include <termios.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "libcommon.h"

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
        } else if (op.rfind("acm:", 0) == 0) {
            SerialHandle *h = Serial_Create(op.c_str() + 4, 3, 1, 0, 0);
            std::printf("acm=%d\n", h != nullptr ? Serial_Is_Acm_Valid(h) : -1);
            Serial_Delete(h);
        }
    }
    return 0;
}
