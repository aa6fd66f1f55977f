#!/usr/bin/env bash
# Digest benchmarks, each against its reference in the same run:
#   sha256 vs OpenSSL SHA-256 on 16 KiB buffers, once as OpenSSL runs here and
#   once with its x86 SHA extensions masked (OPENSSL_ia32cap), the fair peer
#   for portable code; CalFileMD5 vs md5sum on one 64 MiB file.
# Builds the bench preset's Release tree (BUILD_DIR, default build/bench) and
# prints medians and ratios. REPS sets the repetitions (default 5), VOU_JOBS
# the parallel build jobs (default: the number of CPUs).
set -euo pipefail
cd "$(dirname "$0")/.."

build=${BUILD_DIR:-build/bench}
cmake --preset bench -B "$build" >/dev/null
cmake --build "$build" -j "${VOU_JOBS:-$(nproc)}" --target crypto_bench >/dev/null

tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
head -c 64M /dev/urandom >"$tmp/file.bin"
md5sum "$tmp/file.bin" >/dev/null # both readers start from a warm page cache

args=(--benchmark_repetitions="${REPS:-5}" --benchmark_enable_random_interleaving=true
      --benchmark_report_aggregates_only=true --benchmark_format=json)
CRYPTO_BENCH_FILE="$tmp/file.bin" "$build/bench/crypto_bench" "${args[@]}" >"$tmp/native.json"
OPENSSL_ia32cap=":~0x20000000" "$build/bench/crypto_bench" --benchmark_filter=Sha256 \
  "${args[@]}" >"$tmp/masked.json"

python3 - "$tmp/native.json" "$tmp/masked.json" <<'PY'
import json, sys

def medians(path):
    runs = json.load(open(path))["benchmarks"]
    return {r["run_name"].replace("/real_time", ""): r["real_time"] for r in runs if r.get("aggregate_name") == "median"}

native, masked = medians(sys.argv[1]), medians(sys.argv[2])
mb = 16 * 1024 / 1e6
def rate(ns):  # MB/s of one 16 KiB buffer per iteration
    return mb / (ns * 1e-9)

print("sha256, 16 KiB buffers (median throughput)")
for label, runs in (("OpenSSL as it runs here", native), ("OpenSSL, SHA extensions masked", masked)):
    own, ossl = runs["BM_Sha256_Own"], runs["BM_Sha256_OpenSSL"]
    print(f"  vs {label:32s} own {rate(own):7.1f} MB/s  OpenSSL {rate(ossl):7.1f} MB/s"
          f"  ratio {ossl / own:.2f}x of OpenSSL's speed")
print("  goal: >= 0.50x of OpenSSL with SHA extensions masked")

cal, ref = native["BM_CalFileMD5"], native["BM_Md5sum"]
print("CalFileMD5, 64 MiB file (median wall time)")
print(f"  CalFileMD5 {cal:7.1f} ms  md5sum {ref:7.1f} ms  ratio {cal / ref:.2f}x md5sum's time")
print("  goal: <= 1.30x")
for chunk in ("1024", "65536"):
    t = native[f"BM_Md5Reads/{chunk}"]
    print(f"  read-and-digest loop, {chunk:>5}-byte reads {t:7.1f} ms  ratio {t / ref:.2f}x md5sum's time")
PY
