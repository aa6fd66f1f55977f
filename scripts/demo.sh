#!/usr/bin/env bash
# The main job: the simulated board. Builds everything, then, inside the
# sandbox (a private mount namespace with a pty standing in for the UART to
# the peer node), runs buzzcmd and shows the protocol frame the peer received.
# Must run as root.
set -euo pipefail
cd "$(dirname "$0")/.."

if [[ $(id -u) -ne 0 ]]; then
  echo "demo.sh: run as root (the simulated board uses a private mount namespace)" >&2
  exit 1
fi

scripts/setup.sh
cmake --preset default >/dev/null
cmake --build --preset default -j "$(nproc)" >/dev/null

build=build/default
value=${1:-3}
echo "== buzzcmd ${value}: one control frame to the peer node on /dev/ttyO1"
VOU_SOURCE_DIR=$PWD VOU_BUILD_DIR=$PWD/$build \
  "$build/tests/sandbox/sandbox_run" --pty /dev/ttyO1 -- "$PWD/$build/buzzcmd/buzzcmd" "$value"
