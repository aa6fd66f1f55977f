#!/usr/bin/env bash
# Runs every test: set-up, the unit tests under ASan+UBSan, the fuzz targets
# for a bounded time, the update service under ThreadSanitizer, the unit
# tests of the ARM build under qemu-arm and its real-kernel tests on a 32-bit
# ARM kernel, the unit bundle's static build with its tests (the real-kernel
# ones under the 2.6.37 profile) and the bundle, the Debian packages of both architectures (lintian, installed
# into a throw-away root, the armhf ones by their contents), and last the
# whole suite (unit, install, doc, sandbox, real kernel) on the default build,
# its sandbox tests both against its own programs and against the ARM build's
# (under qemu-arm), ending with ctest's summary. Must run as root (the sandbox uses mount
# namespaces).
set -euo pipefail
cd "$(dirname "$0")/.."

if [[ $(id -u) -ne 0 ]]; then
  echo "test.sh: run as root (sandbox tests need a private mount namespace)" >&2
  exit 1
fi

scripts/setup.sh

jobs=${VOU_JOBS:-$(nproc)}

# Every build below compiles through one compiler cache (cmake/ccache.cmake),
# shared with other clones of the tree on this machine; its figures for this
# run are printed before the last stage's tests.
export CCACHE_DIR=${CCACHE_DIR:-$HOME/.cache/ccache}
have_ccache() { command -v ccache >/dev/null; }
# Each stage's heading says when it starts, in seconds since the run began.
stage() { echo "== $* (at ${SECONDS} s)"; }
if have_ccache; then ccache --zero-stats >/dev/null; fi
# What the run's builds spend compiling is printed beside the cache's figures.
mkdir -p build
scripts/compile-times.sh mark build/compile-times.mark

stage "asan: unit tests under AddressSanitizer + UndefinedBehaviorSanitizer"
cmake --preset asan >/dev/null
cmake --build --preset asan -j "$jobs"
ctest --preset asan -j "$jobs"

# A stage that cannot run is a failure, never a stage left out in silence.
stage "fuzz: bounded runs of the libFuzzer targets"
if [[ ! -x scripts/fuzz.sh ]]; then
  echo "test.sh: scripts/fuzz.sh is not executable: the fuzz stage cannot run" >&2
  exit 1
fi
scripts/fuzz.sh

stage "tsan: the update service's threads under ThreadSanitizer"
scripts/tsan.sh

stage "armhf: the unit's build, unit tests under qemu-arm -cpu cortex-a8, then on a real ARM kernel (qemu-system-arm)"
cmake --preset armhf >/dev/null
cmake --build --preset armhf -j "$jobs"
ctest --preset armhf -j "$jobs"

stage "unit: the unit bundle's static build, its unit tests under qemu-arm, then on the ARM kernel under the 2.6.37 profile; the bundle"
cmake --preset unit >/dev/null
cmake --build --preset unit -j "$jobs"
ctest --preset unit -j "$jobs"
scripts/bundle.sh

stage "package: Debian packages for amd64 and armhf, lintian, install and contents checks"
scripts/package.sh

stage "default: unit, sandbox (native and armhf programs) and real-kernel tests"
# The sandbox tests run a second time against build/armhf's programs; the
# cases that cannot run under qemu-user are listed here and in ctest's summary.
grep -v '^#' tests/sandbox/armhf-native-only.txt | sed 's/^/   native only: /'
cmake --preset default -DVOU_SANDBOX_ARMHF_DIR="$PWD/build/armhf" >/dev/null
cmake --build --preset default -j "$jobs"
if have_ccache; then
  echo "== compiler cache, this run's builds:"
  # The size bound is the one the builds compile under (set at configure).
  max=$(sed -n 's/^VOU_CCACHE_MAXSIZE:[A-Z]*=//p' build/default/CMakeCache.txt)
  env ${max:+CCACHE_MAXSIZE=$max} ccache --show-stats | sed 's/^/   /'
fi
echo "== compile time of this run's builds (first step to last, from ninja's logs):"
scripts/compile-times.sh report build/compile-times.mark
ctest --preset default -j "$jobs"
