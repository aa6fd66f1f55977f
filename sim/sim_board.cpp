// sim_board: one simulated unit among several (see boards.h). Started by the
// sandbox's harness inside the sandbox:
//
//   sim_board GADGET [--net HOSTIF] [NAME=VALUE...]
//
// It enters a mount namespace of its own (sbx::EnterBoard, GADGET the pty
// slave that becomes its /dev/ttyGS0), with --net also a network namespace
// with usb0 whose peer HOSTIF goes to the parent's network namespace, lays
// out the unit's files, starts `update` (with the NAME=VALUE entries in its
// environment), prints "ready" and runs until SIGTERM or SIGINT, or until its
// parent ends, passing the service's output on as it comes; then it stops the
// service and prints the rest.
#include <signal.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "sandbox.h"
#include "simlink.h"

int main(int argc, char **argv)
{
    if (argc < 2) {
        std::fprintf(stderr, "usage: sim_board GADGET [--net HOSTIF] [NAME=VALUE...]\n");
        return 2;
    }
    sigset_t stop;
    sigemptyset(&stop);
    sigaddset(&stop, SIGTERM);
    sigaddset(&stop, SIGINT);
    sigprocmask(SIG_BLOCK, &stop, nullptr);
    const pid_t parent = getppid();
    prctl(PR_SET_PDEATHSIG, SIGTERM);
    if (getppid() != parent) {
        return 1;  // the parent is gone already
    }
    std::vector<std::string> env;
    std::string hostInterface;
    for (int i = 2; i < argc; ++i) {
        if (std::strcmp(argv[i], "--net") == 0 && i + 1 < argc) {
            hostInterface = argv[++i];
        } else {
            env.emplace_back(argv[i]);
        }
    }
    sbx::EnterBoard(argv[1]);
    if (!hostInterface.empty()) {
        if (const std::string failed = sbx::EnterUsbNetNamespace(hostInterface, parent); !failed.empty()) {
            std::fprintf(stderr, "sim_board: %s\n", failed.c_str());
            return 1;
        }
    }
    int signal = 0;
    {
        sim::Unit unit;
        unit.Start(env);
        std::printf("ready\n");
        std::fflush(stdout);
        // The service's output passed on as it comes, so that the harness
        // sees it while the board runs.
        size_t passed = 0;
        const struct timespec step = {0, 100 * 1000 * 1000};
        while ((signal = sigtimedwait(&stop, nullptr, &step)) < 0) {
            const std::string out = unit.Output();
            std::printf("%s", out.substr(passed).c_str());
            std::fflush(stdout);
            passed = out.size();
        }
        unit.Kill();
        std::printf("%s", unit.Output().substr(passed).c_str());
    }
    return 0;
}
