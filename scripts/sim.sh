#!/usr/bin/env bash
# A bench to try the host tool on: starts N simulated units, prints their
# links, and runs an interactive shell (or the command given) with them and
# with vou-update on PATH; the units stop when it ends. Must run as root
# (each unit lives in private mount and network namespaces).
#
#   scripts/sim.sh [-n N] [--net] [-- COMMAND [ARG...]]
#
#   -n N    N units (1 to 16, default 1): /dev/ttyACM0 ... /dev/ttyACM<N-1>
#   --net   each unit also on a USB network link, -u 10.77.0.1%usb<i>
#
# Each unit is the real update service with its own files (NAND, userdata,
# /var, /tmp) and its own root for bundles: a unit bundle pushed to it
# installs under the folder its line shows (VOU_BOARD_ROOT<i>), never into
# this machine's /usr or /etc. The command runs in the folder sim.sh was
# started from; VOU_BOARDS holds every unit's link options.
# VOU_BUILD_DIR=DIR uses that build as it is (no set-up, no build).
set -euo pipefail

if [[ $(id -u) -ne 0 ]]; then
  echo "sim.sh: run as root (the simulated units use private mount and network namespaces)" >&2
  exit 1
fi
build=${VOU_BUILD_DIR:-}
if [[ -z $build ]]; then
  source=$(cd "$(dirname "$0")/.." && pwd)
  (
    cd "$source"
    scripts/setup.sh
    cmake --preset default >/dev/null
    cmake --build --preset default -j "${VOU_JOBS:-$(nproc)}" --target simbench >/dev/null
  )
  build=$source/build/default
fi
VOU_SANDBOX_ENV=$build/sim/sim.env exec "$build/demo/simbench" "$@"
