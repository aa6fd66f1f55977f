#!/usr/bin/env bash
# The main job: the simulated board. Builds everything, then, inside the
# sandbox (a private mount namespace), starts the real update service with a
# pty as its USB serial gadget /dev/ttyGS0, a fake NAND /dev/mtd2 and a stub
# reboot, and updates it from the host tool vou-update over a second pty
# (/dev/ttyACM0) joined to the first by a relay: a demo archive (a dummy
# kernel image and an upgradefinish that leaves a mark) is pushed with
# progress, installed, and the unit is asked to reboot. Ends with a report.
# Must run as root. Nothing is left behind: every mount goes with the process.
#
#   VOU_DEMO_PCAP=FILE scripts/demo.sh   also records the frames on the cable
#   into FILE (pcap; tshark -X lua_script:wire/wireshark/vou.lua -r FILE)
set -euo pipefail
cd "$(dirname "$0")/.."

if [[ $(id -u) -ne 0 ]]; then
  echo "demo.sh: run as root (the simulated board uses a private mount namespace)" >&2
  exit 1
fi

scripts/setup.sh
cmake --preset default >/dev/null
cmake --build --preset default -j "${VOU_JOBS:-$(nproc)}" >/dev/null

build=$PWD/build/default
echo "== buzzcmd 3: one control frame to the peer node on /dev/ttyO1"
VOU_SOURCE_DIR=$PWD VOU_BUILD_DIR=$build \
  "$build/demo/sandbox_run" --pty /dev/ttyO1 -- "$build/buzzcmd/buzzcmd" 3
echo
if [[ -n "${VOU_DEMO_PCAP:-}" ]]; then
  # The sandbox lays tmpfs over /tmp, /var, /mnt, /opt, /dev: the capture must lie elsewhere.
  VOU_DEMO_PCAP=$(realpath -m "$VOU_DEMO_PCAP")
  case $VOU_DEMO_PCAP in
    /tmp/* | /var/* | /mnt/* | /opt/* | /dev/* | /usr/local/bin/*)
      echo "demo.sh: VOU_DEMO_PCAP must lie outside /tmp, /var, /mnt, /opt, /dev (the sandbox hides them)" >&2
      exit 1 ;;
  esac
  export VOU_DEMO_PCAP
fi
VOU_SANDBOX_ENV=$build/sim/sim.env "$build/demo/simboard" demo
