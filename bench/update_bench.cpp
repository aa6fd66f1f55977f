// update_bench: figures of the update service, measured inside the sandbox
// against the real binary (run by scripts/bench-update.sh as root):
//   - idle: CPU over 10 s and resident memory;
//   - transfer of an 8 MiB archive over the serial channel, stop-and-wait,
//     beside the bound of one block per 10 ms poll;
//   - install (digest, unpack, NAND write, verify) beside md5sum + tar -zxf +
//     cp of the same archive in the same run;
//   - the signed archive's check of the same members beside that install.
// Prints figures and ratios; asserts nothing.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "frame_peer.h"
#include "sandbox.h"
#include "wire/archive_check.h"

namespace {

using sbx::Bytes;

long CpuTicks(pid_t pid)
{
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::istringstream fields(text.substr(text.rfind(')') + 2));
    std::string f;
    long utime = 0, stime = 0;
    for (int i = 3; i <= 15 && fields >> f; ++i) {
        if (i == 14) {
            utime = std::stol(f);
        } else if (i == 15) {
            stime = std::stol(f);
        }
    }
    return utime + stime;
}

std::string StatusField(pid_t pid, const std::string &name)
{
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(in, line);) {
        if (line.rfind(name + ":", 0) == 0) {
            return line.substr(name.size() + 1);
        }
    }
    return "?";
}

double Seconds(long long fromMs)
{
    return static_cast<double>(sbx::NowMs() - fromMs) / 1000.0;
}

// The signed archive's check (what a unit with a trusted key adds to an
// install) on the same 8 MiB members, signed with the standard tools, beside
// the whole install just measured.
void SignatureCheck(double installSeconds)
{
    const int made = std::system(
        "cd /opt/tmp && openssl genpkey -algorithm ed25519 -out key.pem && "
        "openssl pkey -in key.pem -pubout -out key.pub.pem && cd src && "
        "sha256sum uImage_DM810X_TI_EVM upgradefinish > sha256sums && "
        "openssl pkeyutl -sign -rawin -inkey ../key.pem -in sha256sums -out sha256sums.sig && "
        "tar -czf ../signed.tar.gz uImage_DM810X_TI_EVM upgradefinish sha256sums sha256sums.sig");
    update_archive::PublicKey key{};
    if (made != 0 || !update_archive::PublicKeyFromPem(sbx::ReadFile("/opt/tmp/key.pub.pem"), key).empty()) {
        std::printf("signature check: the signed archive could not be made\n");
        return;
    }
    constexpr int kRuns = 5;
    double best = 1e9;
    std::string why;
    for (int i = 0; i < kRuns; ++i) {
        const long long t0 = sbx::NowMs();
        why = update_archive::CheckSignedArchive("/opt/tmp/signed.tar.gz", key);
        best = std::min(best, Seconds(t0));
    }
    std::printf("signature check of the 8 MiB archive (inflate, SHA-256 of every member, Ed25519): %.3f s "
                "(best of %d, %s); %.1f %% of the install's %.2f s (goal < 10 %%)\n",
                best, kRuns, why.empty() ? "accepted" : why.c_str(), 100.0 * best / installSeconds, installSeconds);
}

}  // namespace

int main()
{
    setvbuf(stdout, nullptr, _IOLBF, 0);
    sbx::Enter();
    std::system("mkdir -p /mnt/userdata/tmp");
    sbx::Pty pty = sbx::BindPty("/dev/ttyGS0");
    sbx::BindStub("/usr/sbin/reboot");
    sbx::PutFile("/dev/watchdog", "");
    constexpr size_t kMtdSize = 16u << 20;
    sbx::PutFile("/dev/mtd2", std::string(kMtdSize, '\xff'));
    auto env = sbx::InterposerEnv();
    env.emplace_back("VOU_MTD_GEOMETRY=" + std::to_string(kMtdSize) + ":131072:2048");
    env.emplace_back("VOU_WDT_TIMEOUT=5");

    sbx::Process service({sbx::Program("update")}, env);
    sbx::Host host(pty.master);
    bool up = false;
    for (int i = 0; i < 50 && !up; ++i) {
        up = host.Ask(0x00, 0x0C, {}, 13, 1, 200).got;
    }
    if (!up) {
        std::fprintf(stderr, "update does not answer\n");
        return 1;
    }

    // Idle.
    const long ticks0 = CpuTicks(service.pid());
    const long long idle0 = sbx::NowMs();
    std::this_thread::sleep_for(std::chrono::seconds(10));
    const double idleCpu = static_cast<double>(CpuTicks(service.pid()) - ticks0) /
                           static_cast<double>(sysconf(_SC_CLK_TCK)) / Seconds(idle0) * 100.0;
    std::printf("idle: CPU %.2f %% over 10 s (goal < 1 %%), RSS%s, threads%s\n", idleCpu,
                StatusField(service.pid(), "VmRSS").c_str(), StatusField(service.pid(), "Threads").c_str());
    // Most of the RSS is pages of shared libraries; what the service itself
    // holds is the private part.
    std::system(("awk '/^(Pss|Private_Clean|Private_Dirty|Anonymous):/{printf \"  %s %s kB\", $1, $2} END{print \"\"}' "
                 "/proc/" + std::to_string(service.pid()) + "/smaps_rollup")
                    .c_str());

    if (std::getenv("BENCH_SMAPS") != nullptr) {
        // Resident memory by mapping, largest first.
        std::system(("awk '/^[0-9a-f]+-/{name=$6} /^Rss:/{rss[name]+=$2} END{for(n in rss) if(rss[n]>0) "
                     "print rss[n]\" kB \"n}' /proc/" + std::to_string(service.pid()) + "/smaps | sort -rn | head -12")
                        .c_str());
    }

    // An 8 MiB archive of incompressible data.
    std::system("mkdir -p /opt/tmp/src && head -c 8388608 /dev/urandom > /opt/tmp/src/uImage_DM810X_TI_EVM && "
                "printf '#!/bin/sh\\nexit 0\\n' > /opt/tmp/src/upgradefinish && chmod +x /opt/tmp/src/upgradefinish && "
                "tar -czf /opt/tmp/archive.tar.gz -C /opt/tmp/src uImage_DM810X_TI_EVM upgradefinish");
    const std::string archive = sbx::ReadFile("/opt/tmp/archive.tar.gz");

    host.LoadStart(archive.size());
    const long long t0 = sbx::NowMs();
    size_t blocks = 0;
    const bool sent = host.LoadData(archive, 1, [&](size_t i, const sbx::Reply &r) {
        blocks = i + 1;
        return r.got && !r.payload.empty() && r.payload[0] == 0;
    });
    if (!sent) {
        std::fprintf(stderr, "block %zu refused\n", blocks - 1);
        return 1;
    }
    const double transfer = Seconds(t0);
    const double kbps = static_cast<double>(archive.size()) / 1000.0 / transfer;
    std::printf("transfer: %zu bytes in %zu blocks, %.1f s: %.0f blocks/s, %.1f KB/s; "
                "bound of one block per 10 ms poll 98.0 KB/s: %.2f of it\n",
                archive.size(), blocks, transfer, static_cast<double>(blocks) / transfer, kbps, kbps / 98.0);

    uint8_t digest[16];
    CalMD5(reinterpret_cast<const uint8_t *>(archive.data()), static_cast<uint32_t>(archive.size()), digest);
    Bytes fin(17, 0);
    std::memcpy(fin.data() + 1, digest, 16);
    const long long i0 = sbx::NowMs();
    const sbx::Reply done = host.Ask(0x00, 0x0A, fin, 13, 1, 300000);
    const double install = Seconds(i0);

    const long long b0 = sbx::NowMs();
    std::system("mkdir -p /opt/tmp/base && md5sum /opt/tmp/archive.tar.gz > /dev/null && "
                "tar -zxf /opt/tmp/archive.tar.gz -C /opt/tmp/base && "
                "cp /opt/tmp/base/uImage_DM810X_TI_EVM /opt/tmp/nand.bin && sync");
    const double base = Seconds(b0);
    std::printf("install: reply %02X in %.2f s; md5sum + tar -zxf + cp of the same archive %.2f s: "
                "ratio %.2f (goal <= 1.2)\n",
                done.got && !done.payload.empty() ? done.payload[0] : 0xEE, install, base, install / base);
    const bool imageOk = sbx::ReadFile("/dev/mtd2").compare(0, 8388608, sbx::ReadFile("/opt/tmp/src/uImage_DM810X_TI_EVM")) == 0;
    std::printf("NAND holds the image: %s\n", imageOk ? "yes" : "NO");
    SignatureCheck(install);
    return 0;
}
