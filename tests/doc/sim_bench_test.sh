#!/usr/bin/env bash
# SPDX-License-Identifier: LicenseRef-vou-board
# scripts/sim.sh's units keep a bundle to themselves: a unit bundle pushed to
# a simulated unit installs under that unit's root and leaves this machine's
# /usr and /etc as they were. The test watches for the opposite with layers
# of its own: in a private mount namespace /usr and /etc get overlays whose
# upper folders must stay empty, so even a bench that got it wrong writes
# nothing to the machine. Needs root.
#
#   sim_bench_test.sh SOURCE_DIR BUILD_DIR
set -euo pipefail
source_dir=$1
build_dir=$2

if [[ ${SIM_BENCH_INSIDE:-} != 1 ]]; then
  [[ $(id -u) -eq 0 ]] || { echo "sim_bench_test: needs root (mount namespaces)" >&2; exit 1; }
  exec unshare -m --propagation private env SIM_BENCH_INSIDE=1 "$0" "$@"
fi

# Inside the test's own namespace: the machine's /usr and /etc under layers.
work=$(mktemp -d /tmp/sim-bench-test.XXXXXX)
mount -t tmpfs tmpfs "$work"
# The mounts go with this namespace; the folder under them goes here.
trap 'cd /; umount -R -l "$work" 2>/dev/null; rmdir "$work"' EXIT
for dir in usr etc; do
  mkdir -p "$work/$dir/upper" "$work/$dir/work"
  mount -t overlay overlay -o "lowerdir=/$dir,upperdir=$work/$dir/upper,workdir=$work/$dir/work" "/$dir"
done

# The fixture: a bundle of stand-in programs and a start-up script that only
# notes its restart, packed with a kernel image into an update archive.
fixture=$work/fixture
mkdir -p "$fixture/bundle/usr/bin" "$fixture/bundle/etc/init.d" "$fixture/bundle/usr/share/vou-board"
for program in update buzzcmd outmode sdireg; do
  printf '#!/bin/sh\necho %s\n' "$program" > "$fixture/bundle/usr/bin/$program"
  chmod 755 "$fixture/bundle/usr/bin/$program"
done
printf '#!/bin/sh\necho "restart $1" >> "$VOU_BUNDLE_ROOT/restarted"\n' > "$fixture/bundle/etc/init.d/S90update"
chmod 755 "$fixture/bundle/etc/init.d/S90update"
echo v2 > "$fixture/bundle/usr/bin/bundle-mark"
(cd "$fixture/bundle" && find . -type f ! -name bundle.sha256 | sed 's|^\./||' | LC_ALL=C sort |
   xargs sha256sum > usr/share/vou-board/bundle.sha256 && tar --owner=0 --group=0 -czf ../bundle.tar.gz .)
python3 "$source_dir/tests/doc/make_uimage.py" "$fixture/uImage"
"$build_dir/host/vou-update" pack --bundle "$fixture/bundle.tar.gz" --any-programs -o "$fixture/update.tar.gz" \
  "$fixture/uImage"

cd "$fixture"
status=0
VOU_BUILD_DIR=$build_dir "$source_dir/scripts/sim.sh" -n 1 -- sh -c '
  vou-update -d /dev/ttyACM0 -q push update.tar.gz || exit 10
  cat "$VOU_BOARD_ROOT0/usr/bin/bundle-mark" > board-mark 2>&1 || exit 11
  cat "$VOU_BOARD_ROOT0/restarted" > board-restarted 2>&1 || exit 12
' || status=$?

failed=0
check() {  # check WHAT CONDITION...
  local what=$1
  shift
  if "$@"; then echo "ok: $what"; else echo "FAIL: $what"; failed=1; fi
}
check "the push through sim.sh succeeded (status $status)" test "$status" -eq 0
check "the bundle's mark is in the unit's own root" grep -qx v2 board-mark
check "the unit's own start-up script was restarted" grep -qx 'restart restart' board-restarted
for dir in usr etc; do
  left=$(cd "$work/$dir/upper" && find . -mindepth 1 | head -20)
  [[ -z $left ]] || printf 'written into /%s:\n%s\n' "$dir" "$left"
  check "nothing written into the machine's /$dir" test -z "$left"
done
exit $failed
