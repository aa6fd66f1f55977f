#!/usr/bin/env bash
# Transfer figures of an update through the real update service in the
# sandbox, side by side in one run:
#   1. an 8 MiB archive over the pty: stop-and-wait (window 1) against
#      windowed pushes, KB/s each and the ratios;
#   2. a short run over a line paced at 115200 8N1 by the relay: efficiency
#      against the protocol bound (980 data bytes per 1000-byte request and
#      18-byte answer: 11.09 KB/s);
#   3. the USB network link: vou-update -u pushing to the service over a
#      veth pair (usb0 in one network namespace, host0 in another) beside a
#      plain UDP request/answer loop of the same sizes and windows, KB/s, the
#      ratio push/plain and the CPU each end spends a block;
#   4. many units: one vou-update pushing to 1, 2, 4 and 8 simulated units at
#      once, over their ptys and over their network links, the aggregate
#      KB/s and its ratio to one unit (bench/units_transfer.cpp).
# Must run as root. BUILD_DIR picks the build tree (default build/release).
#   scripts/bench-transfer.sh [KIB [WINDOW...]]    all three (usbnet: windows 1 16 32)
#   scripts/bench-transfer.sh usbnet [KIB [ROUNDS [WINDOW...]]]   the third alone
#   scripts/bench-transfer.sh units [KIB [ROUNDS [UNITS...]]]     the fourth alone
set -euo pipefail
cd "$(dirname "$0")/.."

if [[ $(id -u) -ne 0 ]]; then
  echo "bench-transfer.sh: run as root (the simulated board uses a private mount namespace)" >&2
  exit 1
fi
build=${BUILD_DIR:-$PWD/build/release}
if [[ -z ${BUILD_DIR:-} ]]; then
  cmake --preset release >/dev/null
  cmake --build --preset release -j "${VOU_JOBS:-$(nproc)}" --target simboard usbnet_transfer units_transfer >/dev/null
fi
export VOU_SANDBOX_ENV=$build/sim/sim.env
if [[ ${1:-} == usbnet ]]; then
  shift
  exec "$build/bench/usbnet_transfer" "$@"
fi
if [[ ${1:-} == units ]]; then
  shift
  exec "$build/bench/units_transfer" "$@"
fi
kib=${1:-8192}
shift || true
windows=("$@")
((${#windows[@]})) || windows=(1 4 16 32)
"$build/demo/simboard" bench "$kib" "${windows[@]}"
echo
"$build/demo/simboard" bench-paced 200 1 4
echo
"$build/bench/usbnet_transfer" "$kib" 3 1 16 32
echo
"$build/bench/units_transfer" 1024 3 1 2 4 8
