// simboard: the simulated board. Inside the sandbox it starts the real update
// service with a pty as its USB serial gadget (/dev/ttyGS0), a fake NAND
// (/dev/mtd2) and a stub reboot, joins that pty to a second one for the host
// (/dev/ttyACM0) through a relay (the USB cable), and runs the host tool
// vou-update against it.
//
//   simboard [demo]                  push a demo archive and report (the default)
//   simboard bench [KIB] [WINDOW...] time the transfer of a KIB archive
//                                    (default 8192) for each window (default 1 16)
//   simboard bench-paced [KIB] [WINDOW...]  the same over a paced 115200 8N1 line
//                                    (default 200 KiB, windows 1 4)
//
// Needs root (mount namespace); scripts/demo.sh and scripts/bench-transfer.sh
// set VOU_SANDBOX_ENV so the programs are found. With VOU_DEMO_PCAP=FILE (an
// absolute path outside the folders the sandbox lays tmpfs over) the demo
// records what the cable carries into that capture file.
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "libcommon.h"
#include "sandbox.h"
#include "simlink.h"

namespace {

constexpr const char *kArchive = "/opt/tmp/update.tar.gz";
constexpr const char *kMark = "/mnt/userdata/upgrade-mark.txt";
constexpr double kLineBytesPerSecond = 115200.0 / 10.0;  // 8N1: 10 bits a byte
// One 980-byte block costs its 1000-byte request and the 18-byte answer.
constexpr double kProtocolBound = kLineBytesPerSecond * 980.0 / 1018.0;

// Runs the host tool with this terminal as its output (progress bar).
int RunToolHere(const std::vector<std::string> &args)
{
    std::vector<std::string> argv{sbx::Program("vou-update"), "-d", sim::kHostTty};
    argv.insert(argv.end(), args.begin(), args.end());
    std::fflush(stdout);
    const pid_t pid = fork();
    if (pid == 0) {
        std::vector<char *> cargv;
        for (auto &a : argv) {
            cargv.push_back(a.data());
        }
        cargv.push_back(nullptr);
        execv(cargv[0], cargv.data());
        _exit(127);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

std::string Hex(const std::vector<uint8_t> &b)
{
    std::string s;
    char x[4];
    for (uint8_t c : b) {
        std::snprintf(x, sizeof x, "%s%02X", s.empty() ? "" : " ", c);
        s += x;
    }
    return s;
}

const char *CommandName(uint8_t id)
{
    switch (id) {
    case 0x08: return "load start";
    case 0x09: return "load data";
    case 0x0A: return "finish";
    case 0x0B: return "reboot";
    case 0x0C: return "device state";
    case 0x01: return "version";
    default: return "command";
    }
}

int Demo()
{
    std::printf("== simulated board: update on a pty as /dev/ttyGS0, fake NAND /dev/mtd2, stub reboot\n");
    sim::Unit unit;
    sim::Relay relay(sim::LinkFaults{});
    const char *pcap = std::getenv("VOU_DEMO_PCAP");
    if (pcap != nullptr && *pcap != '\0') {
        std::string err;
        if (!relay.Record(pcap, err)) {
            std::printf("%s\n", err.c_str());
            return 1;
        }
        std::printf("== recording the cable into %s\n", pcap);
    }
    relay.Start();
    unit.Start();
    if (!sim::WaitForUnit()) {
        std::printf("the unit does not answer; its output:\n%s\n", unit.Output().c_str());
        return 1;
    }
    const std::string image = sim::UImage(sim::Filler(1536 * 1024, 2024), "demo kernel");
    const std::string script =
        "#!/bin/sh\n"
        "echo \"upgradefinish ran on the simulated unit: kernel image installed\" > " + std::string(kMark) + "\n";
    const std::string archive = sim::MakeArchive({{"uImage_DM810X_TI_EVM", image}, {"upgradefinish", script}});
    std::printf("== demo archive %s: %zu bytes (uImage_DM810X_TI_EVM %zu bytes + upgradefinish)\n", kArchive,
                archive.size(), image.size());
    std::printf("== host: vou-update -d %s --reboot 1000 push %s\n", sim::kHostTty, kArchive);
    const int rc = RunToolHere({"--reboot", "1000", "push", kArchive});

    for (int i = 0; i < 50 && sbx::StubCalls("/usr/sbin/reboot").empty(); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    relay.Stop();
    unit.Kill();  // the unit would be rebooting now; collects its output
    const sim::LinkCounters c = relay.Counters();
    const std::string nand = sbx::ReadFile("/dev/mtd2");
    const bool nandOk = nand.size() >= image.size() && nand.compare(0, image.size(), image) == 0;
    const std::string mark = sbx::Exists(kMark) ? sbx::ReadFile(kMark) : "";
    const auto reboots = sbx::StubCalls("/usr/sbin/reboot");

    std::printf("\n== report\n");
    std::printf("host tool exit status: %d\n", rc);
    std::printf("the unit answered:\n");
    int shown = 0;
    for (const auto &[id, payload] : c.replies) {
        if (id == 0x0C || ++shown > 8) {
            continue;  // the readiness probes
        }
        std::printf("  %-12s %s\n", CommandName(id), Hex(payload).c_str());
    }
    std::printf("  load data    %d blocks sent, %d answered 00 + the block's index\n", c.blocksForwarded,
                c.blocksAnsweredOk);
    std::printf("simulated NAND /dev/mtd2: first %zu bytes %s the kernel image\n", image.size(),
                nandOk ? "MATCH" : "DO NOT MATCH");
    std::printf("finishing script's mark %s: %s", kMark, mark.empty() ? "MISSING\n" : mark.c_str());
    std::printf("reboot requested: %s\n", reboots.empty() ? "NO" : ("yes (stub called " +
                                                                     std::to_string(reboots.size()) + " time)").c_str());
    std::printf("service output:\n%s", unit.Output().c_str());
    const bool ok = rc == 0 && nandOk && !mark.empty() && !reboots.empty();
    std::printf("== %s\n", ok ? "demo OK" : "demo FAILED");
    return ok ? 0 : 1;
}

double TimeTransferOnce(size_t kib, int window, double bytesPerSecond)
{
    sim::Unit unit;
    sim::LinkFaults f;
    f.bytesPerSecond = bytesPerSecond;
    sim::Relay relay(f);
    relay.Start();
    unit.Start();
    if (!sim::WaitForUnit()) {
        return -1;
    }
    // The digest and unpacking are not timed; a plain file is enough, sent
    // with --force past the tool's checks (the finish then answers F1).
    sbx::PutFile(kArchive, sim::Filler(kib * 1024, 7));
    const sbx::Result r = sim::RunTool({"-q", "--force", "-w", std::to_string(window), "push", kArchive}, 1800000);
    const auto at = r.out.find("transfer: ");
    double secs = -1;
    size_t bytes = 0;
    if (at == std::string::npos || std::sscanf(r.out.c_str() + at, "transfer: %zu bytes in %lf s", &bytes, &secs) != 2) {
        std::printf("window %d: no transfer line (exit %d): %s%s\n", window, r.status, r.out.c_str(), r.err.c_str());
        return -1;
    }
    relay.Stop();
    return static_cast<double>(bytes) / secs;
}

// Each run on a fresh unit and cable.
double TimeTransfer(size_t kib, int window, double bytesPerSecond)
{
    const double rate = TimeTransferOnce(kib, window, bytesPerSecond);
    sbx::UndoBinds();
    return rate;
}

int Bench(bool paced, int argc, char **argv)
{
    size_t kib = paced ? 200 : 8192;
    std::vector<int> windows;
    if (argc > 0) {
        kib = static_cast<size_t>(std::atoi(argv[0]));
    }
    for (int i = 1; i < argc; ++i) {
        windows.push_back(std::atoi(argv[i]));
    }
    if (windows.empty()) {
        windows = paced ? std::vector<int>{1, 4} : std::vector<int>{1, 16};
    }
    const double bps = paced ? kLineBytesPerSecond : 0;
    std::printf("== transfer of a %zu KiB archive through the real update service, %s\n", kib,
                paced ? "over a paced 115200 8N1 line" : "over the pty (unpaced)");
    std::vector<double> rates;
    for (int w : windows) {
        const double rate = TimeTransfer(kib, w, bps);
        rates.push_back(rate);
        if (rate < 0) {
            return 1;
        }
        std::printf("window %2d: %8.1f KB/s", w, rate / 1000.0);
        if (paced) {
            std::printf("  (%.1f %% of the %.2f KB/s protocol bound)", 100.0 * rate / kProtocolBound,
                        kProtocolBound / 1000.0);
        }
        std::printf("%s\n", w == 1 ? "  (stop-and-wait)" : "");
    }
    // Ratios against stop-and-wait when it ran, else against the first window.
    size_t base = 0;
    for (size_t i = 0; i < windows.size(); ++i) {
        base = windows[i] == 1 ? i : base;
    }
    for (size_t i = 0; i < rates.size(); ++i) {
        if (i != base) {
            std::printf("ratio window %d / window %d: %.2f\n", windows[i], windows[base], rates[i] / rates[base]);
        }
    }
    return 0;
}

}  // namespace

int main(int argc, char **argv)
{
    setvbuf(stdout, nullptr, _IOLBF, 0);
    const std::string mode = argc > 1 ? argv[1] : "demo";
    if (mode != "demo" && mode != "bench" && mode != "bench-paced") {
        std::fprintf(stderr, "usage: simboard [demo | bench [KIB] [WINDOW...] | bench-paced [KIB] [WINDOW...]]\n");
        return 2;
    }
    sbx::Enter();
    if (mode == "demo") {
        return Demo();
    }
    return Bench(mode == "bench-paced", argc - 2, argv + 2);
}
