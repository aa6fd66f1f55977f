// update_bench: figures of the update service, measured inside the sandbox
// against the real binary (run by scripts/bench-update.sh as root):
//   - idle: CPU over 10 s and resident memory;
//   - transfer of an 8 MiB archive over the serial channel, stop-and-wait,
//     beside the bound of one block per 10 ms poll;
//   - install (digest, unpack, NAND write, verify) beside md5sum + tar -zxf +
//     cp of the same archive in the same run;
//   - the signed archive's check of the same members beside that install;
//   - the signed install (check with the members written as they are
//     hashed, NAND write and verify) of those members beside the check +
//     tar -zxf + cp it replaces.
// Prints figures and ratios; asserts nothing.
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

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

constexpr size_t kMtdSize = 16u << 20;
constexpr size_t kImageSize = 8u << 20;

// Sends the archive block by block; false when a block is refused.
bool Push(sbx::Host &host, const std::string &archive, double &seconds, size_t &blocks)
{
    host.LoadStart(archive.size());
    const long long t0 = sbx::NowMs();
    const bool sent = host.LoadData(archive, 1, [&](size_t i, const sbx::Reply &r) {
        blocks = i + 1;
        return r.got && !r.payload.empty() && r.payload[0] == 0;
    });
    seconds = Seconds(t0);
    if (!sent) {
        std::fprintf(stderr, "block %zu refused\n", blocks - 1);
    }
    return sent;
}

// The finish of the archive just sent: its status byte (EE: no reply), and
// the seconds from the finish to its reply.
int Finish(sbx::Host &host, const std::string &archive, double &seconds)
{
    uint8_t digest[16];
    CalMD5(reinterpret_cast<const uint8_t *>(archive.data()), static_cast<uint32_t>(archive.size()), digest);
    Bytes fin(17, 0);
    std::memcpy(fin.data() + 1, digest, 16);
    const long long t0 = sbx::NowMs();
    const sbx::Reply done = host.Ask(0x00, 0x0A, fin, 13, 1, 300000);
    seconds = Seconds(t0);
    return done.got && !done.payload.empty() ? done.payload[0] : 0xEE;
}

// Runs a shell command and times it.
double Timed(const std::string &command)
{
    const long long t0 = sbx::NowMs();
    std::system(command.c_str());
    return Seconds(t0);
}

const char *Yes(bool b)
{
    return b ? "yes" : "NO";
}

bool ImageOnNand()
{
    return sbx::ReadFile("/dev/mtd2").compare(0, kImageSize, sbx::ReadFile("/opt/tmp/src/uImage_DM810X_TI_EVM")) == 0;
}

// CPU and memory of the idle service.
void Idle(pid_t pid)
{
    const long ticks0 = CpuTicks(pid);
    const long long idle0 = sbx::NowMs();
    std::this_thread::sleep_for(std::chrono::seconds(10));
    const double idleCpu = static_cast<double>(CpuTicks(pid) - ticks0) /
                           static_cast<double>(sysconf(_SC_CLK_TCK)) / Seconds(idle0) * 100.0;
    std::printf("idle: CPU %.2f %% over 10 s (goal < 1 %%), RSS%s, threads%s\n", idleCpu,
                StatusField(pid, "VmRSS").c_str(), StatusField(pid, "Threads").c_str());
    // Most of the RSS is pages of shared libraries; what the service itself
    // holds is the private part.
    std::system(("awk '/^(Pss|Private_Clean|Private_Dirty|Anonymous):/{printf \"  %s %s kB\", $1, $2} END{print \"\"}' "
                 "/proc/" + std::to_string(pid) + "/smaps_rollup")
                    .c_str());
    if (std::getenv("BENCH_SMAPS") != nullptr) {
        // Resident memory by mapping, largest first.
        std::system(("awk '/^[0-9a-f]+-/{name=$6} /^Rss:/{rss[name]+=$2} END{for(n in rss) if(rss[n]>0) "
                     "print rss[n]\" kB \"n}' /proc/" + std::to_string(pid) + "/smaps | sort -rn | head -12")
                        .c_str());
    }
}

// The transfer and the unsigned install of an 8 MiB archive of
// incompressible data; the install's seconds, or a negative number.
double UnsignedInstall(sbx::Host &host)
{
    std::system("mkdir -p /opt/tmp/src && head -c 8388608 /dev/urandom > /opt/tmp/src/uImage_DM810X_TI_EVM && "
                "printf '#!/bin/sh\\nexit 0\\n' > /opt/tmp/src/upgradefinish && chmod +x /opt/tmp/src/upgradefinish && "
                "tar -czf /opt/tmp/archive.tar.gz -C /opt/tmp/src uImage_DM810X_TI_EVM upgradefinish");
    const std::string archive = sbx::ReadFile("/opt/tmp/archive.tar.gz");
    double transfer = 0, install = 0;
    size_t blocks = 0;
    if (!Push(host, archive, transfer, blocks)) {
        return -1;
    }
    const double kbps = static_cast<double>(archive.size()) / 1000.0 / transfer;
    std::printf("transfer: %zu bytes in %zu blocks, %.1f s: %.0f blocks/s, %.1f KB/s; "
                "bound of one block per 10 ms poll 98.0 KB/s: %.2f of it\n",
                archive.size(), blocks, transfer, static_cast<double>(blocks) / transfer, kbps, kbps / 98.0);
    const int status = Finish(host, archive, install);
    const double base = Timed("mkdir -p /opt/tmp/base && md5sum /opt/tmp/archive.tar.gz > /dev/null && "
                              "tar -zxf /opt/tmp/archive.tar.gz -C /opt/tmp/base && "
                              "cp /opt/tmp/base/uImage_DM810X_TI_EVM /opt/tmp/nand.bin && sync");
    std::printf("install: reply %02X in %.2f s; md5sum + tar -zxf + cp of the same archive %.2f s: "
                "ratio %.2f (goal <= 1.2)\n",
                status, install, base, install / base);
    std::printf("NAND holds the image: %s\n", Yes(ImageOnNand()));
    return install;
}

// The same members signed with the standard tools; false when that fails.
bool MakeSigned(update_archive::PublicKey &key)
{
    const int made = std::system(
        "cd /opt/tmp && openssl genpkey -algorithm ed25519 -out key.pem && "
        "openssl pkey -in key.pem -pubout -out key.pub.pem && cd src && "
        "sha256sum uImage_DM810X_TI_EVM upgradefinish > sha256sums && "
        "openssl pkeyutl -sign -rawin -inkey ../key.pem -in sha256sums -out sha256sums.sig && "
        "tar -czf ../signed.tar.gz uImage_DM810X_TI_EVM upgradefinish sha256sums sha256sums.sig");
    return made == 0 && update_archive::PublicKeyFromPem(sbx::ReadFile("/opt/tmp/key.pub.pem"), key).empty();
}

// The signed archive's check alone (what a unit with a trusted key adds to
// an install) beside the whole unsigned install just measured.
void SignatureCheck(const update_archive::PublicKey &key, double installSeconds)
{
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

// The signed install through the service, with the key in place (on an
// overlay of /etc, in this namespace only), beside what it replaces: the
// check, then tar -zxf and cp of the same archive.
void SignedInstall(sbx::Host &host, const update_archive::PublicKey &key)
{
    std::system("mkdir -p /tmp/etc/upper /tmp/etc/work && mount -t overlay overlay "
                "-o lowerdir=/etc,upperdir=/tmp/etc/upper,workdir=/tmp/etc/work /etc && "
                "mkdir -p /etc/update && install -m 0644 /opt/tmp/key.pub.pem /etc/update/trusted_key.pem");
    sbx::PutFile("/dev/mtd2", std::string(kMtdSize, '\xff'));
    const std::string archive = sbx::ReadFile("/opt/tmp/signed.tar.gz");
    double transfer = 0, install = 0;
    size_t blocks = 0;
    if (Push(host, archive, transfer, blocks)) {
        const int status = Finish(host, archive, install);
        const bool imageOk = ImageOnNand();
        const long long t0 = sbx::NowMs();
        const std::string why = update_archive::CheckSignedArchive("/opt/tmp/signed.tar.gz", key);
        std::system("mkdir -p /opt/tmp/base2 && tar -zxf /opt/tmp/signed.tar.gz -C /opt/tmp/base2 && "
                    "cp /opt/tmp/base2/uImage_DM810X_TI_EVM /opt/tmp/nand2.bin && sync");
        const double base = Seconds(t0);
        std::printf("signed install: reply %02X in %.2f s (NAND holds the image: %s); check + tar -zxf + cp of "
                    "the same archive %.2f s (%s): ratio %.2f\n",
                    status, install, Yes(imageOk), base, why.empty() ? "accepted" : why.c_str(), install / base);
    }
    umount2("/etc", MNT_DETACH);
}

// The service in the sandbox, answering; nullptr when it does not.
std::unique_ptr<sbx::Process> StartService(sbx::Host &host)
{
    sbx::BindStub("/usr/sbin/reboot");
    sbx::PutFile("/dev/watchdog", "");
    sbx::PutFile("/dev/mtd2", std::string(kMtdSize, '\xff'));
    auto env = sbx::InterposerEnv();
    env.emplace_back("VOU_MTD_GEOMETRY=" + std::to_string(kMtdSize) + ":131072:2048");
    env.emplace_back("VOU_WDT_TIMEOUT=5");
    auto service = std::make_unique<sbx::Process>(std::vector<std::string>{sbx::Program("update")}, env);
    for (int i = 0; i < 50; ++i) {
        if (host.Ask(0x00, 0x0C, {}, 13, 1, 200).got) {
            return service;
        }
    }
    std::fprintf(stderr, "update does not answer\n");
    return nullptr;
}

}  // namespace

int main()
{
    setvbuf(stdout, nullptr, _IOLBF, 0);
    sbx::Enter();
    std::system("mkdir -p /mnt/userdata/tmp");
    sbx::Pty pty = sbx::BindPty("/dev/ttyGS0");
    sbx::Host host(pty.master);
    const auto service = StartService(host);
    if (!service) {
        return 1;
    }
    Idle(service->pid());
    const double install = UnsignedInstall(host);
    if (install < 0) {
        return 1;
    }
    update_archive::PublicKey key{};
    if (!MakeSigned(key)) {
        std::printf("signed archive: could not be made\n");
        return 0;
    }
    SignatureCheck(key, install);
    SignedInstall(host, key);
    return 0;
}
