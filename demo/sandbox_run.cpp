// sandbox_run: runs one program inside the sandbox, with pty slaves bound at
// the given device paths, and shows what arrived at each pty's far end.
//
//   sandbox_run [--pty PATH]... [--stub PATH]... -- PROGRAM [ARGS...]
//
// Used by scripts/demo.sh; needs root (mount namespace).
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "sandbox.h"

int main(int argc, char **argv)
{
    std::vector<std::string> ptyPaths, stubs, command;
    int i = 1;
    for (; i < argc && std::strcmp(argv[i], "--") != 0; ++i) {
        if (std::strcmp(argv[i], "--pty") == 0 && i + 1 < argc) {
            ptyPaths.emplace_back(argv[++i]);
        } else if (std::strcmp(argv[i], "--stub") == 0 && i + 1 < argc) {
            stubs.emplace_back(argv[++i]);
        } else {
            std::fprintf(stderr, "usage: sandbox_run [--pty PATH]... [--stub PATH]... -- PROGRAM [ARGS...]\n");
            return 2;
        }
    }
    for (++i; i < argc; ++i) {
        command.emplace_back(argv[i]);
    }
    if (command.empty()) {
        std::fprintf(stderr, "sandbox_run: no program given\n");
        return 2;
    }

    sbx::Enter();
    std::vector<sbx::Pty> ptys;
    for (const auto &p : ptyPaths) {
        ptys.push_back(sbx::BindPty(p));
    }
    for (const auto &s : stubs) {
        sbx::BindStub(s);
    }

    const sbx::Result r = sbx::Run(command);
    std::fputs(r.out.c_str(), stdout);
    std::fputs(r.err.c_str(), stderr);
    std::printf("exit status %d\n", r.status);
    for (size_t k = 0; k < ptys.size(); ++k) {
        std::string got;
        char buf[512];
        for (ssize_t n; (n = read(ptys[k].master, buf, sizeof buf)) > 0;) {
            got.append(buf, static_cast<size_t>(n));
        }
        std::printf("%s: the peer received %zu bytes:", ptyPaths[k].c_str(), got.size());
        for (unsigned char c : got) {
            std::printf(" %02X", c);
        }
        std::printf("\n");
    }
    for (const auto &s : stubs) {
        for (const auto &call : sbx::StubCalls(s)) {
            std::printf("%s was called: %s\n", s.c_str(), call.c_str());
        }
    }
    return r.status == 0 ? 0 : 1;
}
