// simbench: a bench of simulated units to try the host tool on, started by
// scripts/sim.sh. Inside the sandbox it starts N boards (sim/boards.h), each
// a real `update` with its own files, serial at /dev/ttyACM<i> and, with
// --net, a USB network link at 10.77.0.1 behind the host interface usb<i>;
// prints their links, then runs the command given (or an interactive shell)
// with vou-update on PATH, and stops the boards when it ends.
//
//   simbench [-n N] [--net] [-- COMMAND [ARG...]]
//
// A board's root file system is its own: its service and finishing scripts
// see VOU_BUNDLE_ROOT=/mnt/root, a folder of the board's private /mnt, so a
// unit bundle pushed to it installs there and never into this machine's
// /usr or /etc. The command finds each board's root as VOU_BOARD_ROOT<i>
// (and every board's link options in VOU_BOARDS). Exits with the command's
// status. Needs root (mount and network namespaces).
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "boards.h"
#include "sandbox.h"

namespace {

// The root a bundle installs onto, on the board (the installer's variable).
constexpr const char *kBoardRoot = "/mnt/root";
constexpr int kMaxBoards = 16;

struct Options {
    int boards = 1;
    bool net = false;
    std::vector<std::string> command;
};

int Usage(const char *why)
{
    std::fprintf(stderr, "simbench: %s\nusage: simbench [-n N] [--net] [-- COMMAND [ARG...]]\n", why);
    return 1;
}

// False (after a message) when the arguments make no bench.
bool Parse(int argc, char **argv, Options &o)
{
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "-n" && i + 1 < argc) {
            char *end = nullptr;
            const long n = std::strtol(argv[++i], &end, 10);
            if (*end != '\0' || n < 1 || n > kMaxBoards) {
                Usage("-n takes a number of boards from 1 to 16");
                return false;
            }
            o.boards = static_cast<int>(n);
        } else if (a == "-h" || a == "--help") {
            std::printf("usage: simbench [-n N] [--net] [-- COMMAND [ARG...]]\n"
                        "  -n N    N simulated units (1 to 16, default 1): /dev/ttyACM0 ... /dev/ttyACM<N-1>\n"
                        "  --net   each also on a USB network link: -u 10.77.0.1%%usb<i>\n"
                        "Runs COMMAND (default: an interactive shell) with vou-update on PATH, the units'\n"
                        "links in VOU_BOARDS and unit i's own root in VOU_BOARD_ROOT<i>.\n");
            std::exit(0);
        } else if (a == "--net") {
            o.net = true;
        } else if (a == "--") {
            o.command.assign(argv + i + 1, argv + argc);
            break;
        } else {
            Usage(("unknown argument " + a).c_str());
            return false;
        }
    }
    return true;
}

std::string Dir(const std::string &path)
{
    return path.substr(0, path.rfind('/'));
}

// Runs the command (or a shell) in this process's group, the terminal's
// signals left to it; its exit status, or 128 + the signal that ended it.
int RunCommand(std::vector<std::string> command)
{
    if (command.empty()) {
        const char *shell = std::getenv("SHELL");
        command = {shell != nullptr && *shell != '\0' ? shell : "/bin/sh", "-i"};
    }
    std::fflush(stdout);
    signal(SIGINT, SIG_IGN);
    signal(SIGQUIT, SIG_IGN);
    const pid_t pid = fork();
    if (pid == 0) {
        signal(SIGINT, SIG_DFL);
        signal(SIGQUIT, SIG_DFL);
        std::vector<char *> argv;
        for (auto &a : command) {
            argv.push_back(a.data());
        }
        argv.push_back(nullptr);
        execvp(argv[0], argv.data());
        std::fprintf(stderr, "simbench: cannot run %s: %s\n", argv[0], std::strerror(errno));
        _exit(127);
    }
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

}  // namespace

int main(int argc, char **argv)
{
    Options o;
    if (!Parse(argc, argv, o)) {
        return 1;
    }
    sbx::Enter();
    if (o.net) {
        if (const std::string failed = sbx::EnterNetNamespace(); !failed.empty()) {
            std::fprintf(stderr, "simbench: network namespace: %s\n", failed.c_str());
            return 1;
        }
    }
    std::vector<std::unique_ptr<sim::Board>> boards;
    std::string links;
    try {
        for (int i = 0; i < o.boards; ++i) {
            sim::BoardOptions b;
            b.unitEnv.push_back(std::string("VOU_BUNDLE_ROOT=") + kBoardRoot);
            if (o.net) {
                b.hostInterface = "usb" + std::to_string(i);
            }
            boards.push_back(std::make_unique<sim::Board>(i, b));
            const std::string root = boards.back()->Path(kBoardRoot);
            if (mkdir(root.c_str(), 0755) != 0 && errno != EEXIST) {
                throw std::runtime_error("board " + std::to_string(i) + ": mkdir " + root + ": " + std::strerror(errno));
            }
            std::string link = "-d " + boards.back()->HostTty();
            if (o.net) {
                link += " -u 10.77.0.1%" + b.hostInterface;
            }
            std::printf("board %d: %s   (its root: %s)\n", i, link.c_str(), root.c_str());
            setenv(("VOU_BOARD_ROOT" + std::to_string(i)).c_str(), root.c_str(), 1);
            links += (links.empty() ? "" : " ") + link;
        }
    } catch (const std::exception &e) {
        std::fprintf(stderr, "simbench: %s\n", e.what());
        return 1;
    }
    setenv("VOU_BOARDS", links.c_str(), 1);
    const char *path = std::getenv("PATH");
    setenv("PATH", (Dir(sbx::Program("vou-update")) + ":" + (path != nullptr ? path : "/usr/bin:/bin")).c_str(), 1);
    const int status = RunCommand(o.command);
    boards.clear();
    return status;
}
