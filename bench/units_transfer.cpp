// units_transfer: the aggregate throughput of one vou-update pushing to
// several simulated units at once (sim/boards.h: each its own update
// service, pty, mount and network namespace), against one unit, side by side
// in one run (run by scripts/bench-transfer.sh units, as root):
//
//   units_transfer [KIB [ROUNDS [UNITS...]]]   default 1024 KiB, 3 rounds, 1 2 4 8 units
//
// For each link kind (the pty, the USB network link across a veth pair, one
// interface a unit, -u 10.77.0.1%unitN) and each count, one push to that many
// units at once. "transfer" is the archive's bytes of every unit over the
// slowest unit's transfer (load start to the last block confirmed, the
// tool's "transfer:" line); "whole" counts the install too (digest, unpack,
// NAND), over the run's wall time. KB/s are 1000 bytes a second; x1 is the
// ratio to one unit alone; each the best of ROUNDS rounds (the machine is
// shared: the best is the least disturbed), after one push to every unit
// that warms the caches. Asserts nothing.
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "boards.h"
#include "sandbox.h"
#include "simlink.h"

namespace {

constexpr const char *kArchive = "/opt/tmp/update.tar.gz";

struct Figure {
    double transferKBs = 0, wholeKBs = 0;
    int failed = 0;
};

// The slowest unit's transfer time, from the units' "transfer: N bytes in S s" lines.
double SlowestTransfer(const std::string &text)
{
    double slowest = 0;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
        const auto at = line.find("transfer: ");
        const auto in_ = line.find(" bytes in ");
        if (at != std::string::npos && in_ != std::string::npos) {
            slowest = std::max(slowest, std::atof(line.c_str() + in_ + 10));
        }
    }
    return slowest;
}

Figure Push(const std::vector<std::string> &links, size_t archiveBytes)
{
    std::vector<std::string> argv{sbx::Program("vou-update")};
    argv.insert(argv.end(), links.begin(), links.end());
    argv.insert(argv.end(), {"push", kArchive});
    const auto start = std::chrono::steady_clock::now();
    const sbx::Result r = sbx::Run(argv, {}, 600000);
    const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    const double units = static_cast<double>(links.size() / 2);
    Figure f;
    f.failed = r.status;
    const double transfer = SlowestTransfer(r.out + r.err);
    f.transferKBs = transfer > 0 ? units * static_cast<double>(archiveBytes) / 1000.0 / transfer : 0;
    f.wholeKBs = units * static_cast<double>(archiveBytes) / 1000.0 / wall;
    if (r.status != 0) {
        std::fprintf(stderr, "push to %.0f units: exit %d\n%s%s\n", units, r.status, r.out.c_str(), r.err.c_str());
    }
    return f;
}

// The figures of one link kind, a row a count of units.
void Rows(const std::vector<std::unique_ptr<sim::Board>> &boards, const std::vector<int> &counts, bool net, int rounds,
          size_t archiveBytes)
{
    Figure one;
    for (const int n : counts) {
        std::vector<std::string> links;
        for (int i = 0; i < n; ++i) {
            links.push_back(net ? "-u" : "-d");
            links.push_back(net ? "10.77.0.1%unit" + std::to_string(i) : boards[i]->HostTty());
        }
        Figure f = Push(links, archiveBytes);
        for (int r = 1; r < rounds; ++r) {
            const Figure again = Push(links, archiveBytes);
            f.transferKBs = std::max(f.transferKBs, again.transferKBs);
            f.wholeKBs = std::max(f.wholeKBs, again.wholeKBs);
            f.failed = f.failed != 0 ? f.failed : again.failed;
        }
        one = n == counts.front() ? f : one;
        std::printf("%-8s %5d  %14.0f %6.2f  %14.0f %6.2f%s\n", net ? "usbnet" : "pty", n, f.transferKBs,
                    one.transferKBs > 0 ? f.transferKBs / one.transferKBs : 0, f.wholeKBs,
                    one.wholeKBs > 0 ? f.wholeKBs / one.wholeKBs : 0, f.failed != 0 ? "  (failed)" : "");
    }
}

}  // namespace

int main(int argc, char **argv)
{
    setvbuf(stdout, nullptr, _IOLBF, 0);
    const size_t kib = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 1024;
    const int rounds = argc > 2 ? std::max(1, std::atoi(argv[2])) : 3;
    std::vector<int> counts;
    for (int i = 3; i < argc; ++i) {
        counts.push_back(std::atoi(argv[i]));
    }
    if (counts.empty()) {
        counts = {1, 2, 4, 8};
    }
    const int most = *std::max_element(counts.begin(), counts.end());
    sbx::Enter();
    if (const std::string failed = sbx::EnterNetNamespace(); !failed.empty()) {
        std::fprintf(stderr, "units_transfer: %s\n", failed.c_str());
        return 1;
    }
    std::vector<std::unique_ptr<sim::Board>> boards;
    for (int i = 0; i < most; ++i) {
        boards.push_back(std::make_unique<sim::Board>(
            i, sim::BoardOptions{.faults = {}, .unitEnv = {}, .hostInterface = "unit" + std::to_string(i)}));
    }
    const std::string archive = sim::MakeArchive(
        {{"uImage_DM810X_TI_EVM", sim::UImage(sim::Filler(kib * 1024, 7))}, {"upgradefinish", "#!/bin/sh\nexit 0\n"}}, kArchive);
    std::printf("one vou-update pushing a %zu-byte archive to N simulated units at once (%ld CPUs)\n",
                archive.size(), sysconf(_SC_NPROCESSORS_ONLN));
    std::vector<std::string> all;
    for (const auto &b : boards) {
        all.insert(all.end(), {"-d", b->HostTty()});
    }
    Push(all, archive.size());
    std::printf("%-8s %5s  %14s %6s  %14s %6s\n", "link", "units", "transfer KB/s", "x1", "whole KB/s", "x1");
    for (const bool net : {false, true}) {
        Rows(boards, counts, net, rounds, archive.size());
    }
    return 0;
}
