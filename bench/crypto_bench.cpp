// Digest throughput, each measured next to its reference in the same run:
//  - sha256 (our portable code) vs OpenSSL's SHA-256 on 16 KiB buffers;
//    run the program a second time with OPENSSL_ia32cap=":~0x20000000" to
//    compare with OpenSSL without the x86 SHA extensions;
//  - CalFileMD5 vs the md5sum program on the file named by
//    CRYPTO_BENCH_FILE (scripts/bench-crypto.sh makes a 64 MiB one), with
//    the bare read-and-digest loop at 1 KiB and 64 KiB reads beside them.
// scripts/bench-crypto.sh runs both passes and prints the ratios.
#include "crypto.h"
#include "sha256.h"

#include <benchmark/benchmark.h>
#include <openssl/evp.h>

#include <cstdlib>
#include <random>
#include <vector>

#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

extern char **environ;

namespace {

constexpr size_t kShaBuf = 16 * 1024;

const std::vector<uint8_t> &ShaInput()
{
    static const std::vector<uint8_t> buf = [] {
        std::vector<uint8_t> b(kShaBuf);
        std::mt19937 rng(1);
        for (auto &x : b) {
            x = static_cast<uint8_t>(rng());
        }
        return b;
    }();
    return buf;
}

void BM_Sha256_Own(benchmark::State &state)
{
    const auto &in = ShaInput();
    uint8_t digest[32];
    for (auto _ : state) {
        sha256(in.data(), static_cast<uint32_t>(in.size()), digest);
        benchmark::DoNotOptimize(digest);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * in.size()));
}
BENCHMARK(BM_Sha256_Own);

void BM_Sha256_OpenSSL(benchmark::State &state)
{
    const auto &in = ShaInput();
    EVP_MD *md = EVP_MD_fetch(nullptr, "SHA256", nullptr);
    uint8_t digest[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    for (auto _ : state) {
        EVP_Digest(in.data(), in.size(), digest, &len, md, nullptr);
        benchmark::DoNotOptimize(digest);
    }
    EVP_MD_free(md);
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * in.size()));
}
BENCHMARK(BM_Sha256_OpenSSL);

const char *BenchFile(benchmark::State &state)
{
    const char *path = std::getenv("CRYPTO_BENCH_FILE");
    if (path == nullptr) {
        state.SkipWithError("CRYPTO_BENCH_FILE not set");
    }
    return path;
}

int64_t FileSize(const char *path)
{
    struct stat st;
    return stat(path, &st) == 0 ? static_cast<int64_t>(st.st_size) : 0;
}

void BM_CalFileMD5(benchmark::State &state)
{
    const char *path = BenchFile(state);
    if (path == nullptr) {
        return;
    }
    uint8_t digest[16];
    for (auto _ : state) {
        if (CalFileMD5(path, digest) != 0) {
            state.SkipWithError("CalFileMD5 failed");
            return;
        }
        benchmark::DoNotOptimize(digest);
    }
    state.SetBytesProcessed(state.iterations() * FileSize(path));
}
BENCHMARK(BM_CalFileMD5)->Unit(benchmark::kMillisecond)->UseRealTime();

// The same streaming digest with a chosen read size: shows what the read
// size of CalFileMD5 costs in system calls (1 KiB against 64 KiB).
void BM_Md5Reads(benchmark::State &state)
{
    const char *path = BenchFile(state);
    if (path == nullptr) {
        return;
    }
    const auto chunk = static_cast<size_t>(state.range(0));
    std::vector<uint8_t> buf(chunk);
    EVP_MD *md = EVP_MD_fetch(nullptr, "MD5", nullptr);
    EVP_MD_CTX *ctx = EVP_MD_CTX_new();
    uint8_t digest[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    for (auto _ : state) {
        const int fd = open(path, O_RDONLY | O_CLOEXEC);
        EVP_DigestInit_ex(ctx, md, nullptr);
        ssize_t n;
        while ((n = read(fd, buf.data(), chunk)) > 0) {
            EVP_DigestUpdate(ctx, buf.data(), static_cast<size_t>(n));
        }
        EVP_DigestFinal_ex(ctx, digest, &len);
        close(fd);
        benchmark::DoNotOptimize(digest);
    }
    EVP_MD_CTX_free(ctx);
    EVP_MD_free(md);
    state.SetBytesProcessed(state.iterations() * FileSize(path));
}
BENCHMARK(BM_Md5Reads)->Arg(1024)->Arg(64 * 1024)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_Md5sum(benchmark::State &state)
{
    const char *path = BenchFile(state);
    if (path == nullptr) {
        return;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    char prog[] = "md5sum";
    char *argv[] = {prog, const_cast<char *>(path), nullptr};
    for (auto _ : state) {
        pid_t pid = 0;
        int status = 0;
        if (posix_spawnp(&pid, prog, &actions, nullptr, argv, environ) != 0 ||
            waitpid(pid, &status, 0) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
            state.SkipWithError("md5sum failed");
            break;
        }
    }
    posix_spawn_file_actions_destroy(&actions);
    state.SetBytesProcessed(state.iterations() * FileSize(path));
}
BENCHMARK(BM_Md5sum)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
