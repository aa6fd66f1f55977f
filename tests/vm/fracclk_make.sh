#!/bin/bash
# kernel/Makefile against Debian's amd64 kernel headers (no boot): the
# display driver's Module.symvers is required, a missing or misnamed one
# stops the build with a message saying why, VPSS_SYMVERS_OPTIONAL=1 builds
# without it, and with it fracclk.ko carries set_fracm's version entry and
# "depends: vpss". Nothing is loaded anywhere.
#
#   fracclk_make.sh SOURCE_DIR WORK_DIR
set -uo pipefail

src=${1:?SOURCE_DIR} work=${2:?WORK_DIR}
here=$(cd "$(dirname "$0")" && pwd)
cache=${VOU_VM_CACHE:-$src/build/vm}
mkdir -p "$cache" "$work"
release=$(flock "$cache/.lock" "$here/setup.sh" "$cache" | tail -1) || exit 1
kdir=$cache/root-$release/usr/src/linux-headers-$release
echo "vm: kernel headers $release"

kmod=$work/kmake
rm -rf "$kmod"
mkdir -p "$kmod"
cp -r "$src/kernel/." "$kmod/"
failed=0
check() {  # check WHAT CONDITION...
    local what=$1
    shift
    if "$@"; then echo "ok - $what"; else echo "FAIL - $what"; failed=$((failed + 1)); fi
}
has() { grep -qF -- "$2" <<<"$1"; }

out=$(make -C "$kmod" KDIR="$kdir" 2>&1)
rc=$?
check "without the symbol file make fails ($rc)" test "$rc" -ne 0
check "... saying the vpss Module.symvers is required and why" \
    has "$out" 'KBUILD_EXTRA_SYMBOLS must name the Module.symvers of the display driver vpss'
check "... and naming the override" has "$out" 'VPSS_SYMVERS_OPTIONAL=1'
check "... and builds nothing" test ! -e "$kmod/fracclk.ko"

out=$(make -C "$kmod" KDIR="$kdir" KBUILD_EXTRA_SYMBOLS="$work/nowhere/Module.symvers" 2>&1)
rc=$?
check "with a symbol file that is not there make fails ($rc)" test "$rc" -ne 0
check "... naming the missing file" has "$out" "names no file at $work/nowhere/Module.symvers"
check "... and builds nothing" test ! -e "$kmod/fracclk.ko"

make -s -C "$kdir" M="$kmod/test" KCFLAGS=-Werror modules >/dev/null
# A path relative to where make is started works too.
out=$(cd "$kmod" && make KDIR="$kdir" KCFLAGS=-Werror KBUILD_EXTRA_SYMBOLS=test/Module.symvers 2>&1)
rc=$?
check "with the display driver's Module.symvers it builds ($rc)" test "$rc" -eq 0 -a -e "$kmod/fracclk.ko"
check "... fracclk.ko depends on vpss" test "$(modinfo -F depends "$kmod/fracclk.ko" 2>/dev/null)" = vpss
check "... and carries the version entry of set_fracm" \
    has "$(modprobe --dump-modversions "$kmod/fracclk.ko" 2>/dev/null)" set_fracm

make -s -C "$kmod" KDIR="$kdir" clean >/dev/null 2>&1
out=$(make -C "$kmod" KDIR="$kdir" KCFLAGS=-Werror VPSS_SYMVERS_OPTIONAL=1 2>&1)
rc=$?
check "VPSS_SYMVERS_OPTIONAL=1 builds without it ($rc)" test "$rc" -eq 0 -a -e "$kmod/fracclk.ko"
check "... a module with no dependency on vpss" test -z "$(modinfo -F depends "$kmod/fracclk.ko" 2>/dev/null)"
check "... and no version entry of set_fracm" \
    bash -c "! modprobe --dump-modversions '$kmod/fracclk.ko' 2>/dev/null | grep -q set_fracm"

echo "$failed failed"
[ "$failed" -eq 0 ]
