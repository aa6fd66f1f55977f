#!/usr/bin/env bash
# SPDX-License-Identifier: LicenseRef-vou-board
# The dissector with the package's copy installed: tshark loads that copy
# from its global Lua folder, and -X lua_script: of the checkout's copy
# then loads without a Lua error, saying which copy serves; the capture
# test reads its captures through the checkout's copy all the same (an
# installed copy that is stale must not decide it). The installed copy is
# laid into tshark's folder in a private mount namespace of this test's own.
# Needs root.
#
#   dissector_twice.sh SOURCE_DIR CAPTURE_TEST [GTEST_FILTER]
set -euo pipefail
source_dir=$1
capture_test=$2
filter=${3:-CaptureTest.PushCaptureDecodesEveryCommandAndReply}

if [[ ${DISSECTOR_TWICE_INSIDE:-} != 1 ]]; then
  [[ $(id -u) -eq 0 ]] || { echo "dissector_twice: needs root (mount namespaces)" >&2; exit 1; }
  exec unshare -m --propagation private env DISSECTOR_TWICE_INSIDE=1 "$0" "$@"
fi

checkout=$source_dir/wire/wireshark/vou.lua
global=$(tshark -G folders 2>/dev/null | sed -n 's/^Global Lua Plugins:[[:space:]]*//p')
[[ -n $global ]] || { echo "tshark names no global Lua plugin folder"; exit 1; }
work=$(mktemp -d /tmp/dissector-twice.XXXXXX)
mount -t tmpfs tmpfs "$work"
# The mounts go with this namespace; the folder under them goes here.
trap 'cd /; umount -R -l "$work" 2>/dev/null; rmdir "$work"' EXIT
# The folder is covered, never made: a machine without it is not changed.
[[ -d $global ]] || { echo "dissector_twice: tshark's global Lua plugin folder $global does not exist"; exit 1; }
mkdir -p "$work/plugins"
cp -a "$global/." "$work/plugins/"
# The installed copy, stale: it names load start otherwise.
sed 's/"load start"/"stale load start"/' "$checkout" > "$work/plugins/vou.lua"
mount --bind "$work/plugins" "$global"

failed=0
check() {  # check WHAT CONDITION...
  local what=$1
  shift
  if "$@"; then echo "ok: $what"; else echo "FAIL: $what"; failed=1; fi
}

tshark -G fields -X "lua_script:$checkout" > "$work/fields" 2> "$work/err" || true
check "no Lua error with both copies" sh -c "! grep -q 'Lua: Error' '$work/err'"
[[ $failed -eq 0 ]] || cat "$work/err"
check "stderr names the copy that serves" grep -q "loaded from $global/vou.lua already" "$work/err"
check "the protocol is registered once" test "$(grep -c $'^P\tVideo output unit protocol\tvou$' "$work/fields")" -eq 1

"$capture_test" --gtest_filter="$filter" > "$work/capture.log" 2>&1 && status=0 || status=$?
check "the capture test passes with a stale copy installed (status $status)" test "$status" -eq 0
[[ $status -eq 0 ]] || tail -60 "$work/capture.log"
exit $failed
