#!/usr/bin/env bash
# Figures of the update service in the sandbox: idle CPU and memory, an 8 MiB
# transfer stop-and-wait over the serial channel, the install beside
# md5sum + tar + cp, the signed archive's check beside the install, and the
# signed install beside the check + tar + cp it replaces. Run
# as root; takes a few minutes (the transfer is bound by the service's 10 ms
# poll).
set -euo pipefail
cd "$(dirname "$0")/.."
cmake --preset release >/dev/null
cmake --build --preset release -j "${VOU_JOBS:-$(nproc)}" --target update_bench vou_sim_programs >/dev/null
build=$PWD/build/release
VOU_SANDBOX_ENV=$build/sim/sim.env "$build/bench/update_bench"
