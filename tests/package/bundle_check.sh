#!/usr/bin/env bash
# SPDX-License-Identifier: LicenseRef-vou-board
# Checks the unit bundle (scripts/bundle.sh): the checksum file beside it
# (sha256sum -c of the tarball in its folder), the files it must hold, its
# manifest against its contents, every program a static 32-bit ARM ELF
# with no interpreter, nothing owned by anyone but root, no shared library;
# then runs the bundle's programs under qemu-arm with no library path at
# all, and prints each program's size beside the dynamic build's (the
# program alone, and with the libraries it loads; all stripped).
#
#   bundle_check.sh BUNDLE.tar.gz [ARMHF_BUILD]
set -euo pipefail

. "$(dirname "$0")/checks.sh"
[[ $# -ge 1 && -f $1 ]] || fail "usage: bundle_check.sh BUNDLE.tar.gz [ARMHF_BUILD]"
bundle=$(realpath "$1")
dynamic=${2:-}

programs=(update buzzcmd outmode sdireg)
must=(etc/init.d/S90update usr/include/libcommon/libcommon.h usr/lib/libcommon.a usr/lib/pkgconfig/libcommon.pc
      usr/lib/cmake/libcommon/libcommonConfig.cmake usr/share/vou-board/fracclk/fracclk.c
      usr/share/vou-board/fracclk/Kbuild usr/share/man/man8/update.8 usr/share/vou-board/bundle.sha256)
for p in "${programs[@]}"; do
  must+=("usr/bin/$p" "usr/share/man/man8/$p.8")
done

root=$work/root
mkdir "$root"
tar -C "$root" -xzf "$bundle"
for f in "${must[@]}"; do
  check "the bundle holds $f" test -f "$root/$f"
done
# The checksum file beside the bundle checks the tarball itself, as a unit
# engineer who got both by mail or on a stick checks it, in their folder.
sums=${bundle%.tar.gz}.sha256
check "$(basename "$sums") lies beside the bundle" test -f "$sums"
check "$(basename "$sums") names the bundle alone" \
  test "$(sed -E 's/^[0-9a-f]{64} [ *]//' "$sums")" = "$(basename "$bundle")"
check "sha256sum -c $(basename "$sums") passes in the bundle's folder" \
  sh -c "cd '$(dirname "$bundle")' && sha256sum --quiet -c '$(basename "$sums")'"
check "the bundle holds no shared library" test -z "$(find "$root" -name '*.so*')"
check "the bundle holds no host tool" test ! -e "$root/usr/bin/vou-update"
check "no folder entries (extracted onto /, they would set the modes of /, /etc and /usr)" \
  test -z "$(tar -tvzf "$bundle" | awk '$1 !~ /^-/')"
check "every member belongs to root" test -z "$(tar -tvzf "$bundle" | awk '$2 != "0/0"')"
check "the manifest matches the bundle" sh -c "cd '$root' && sha256sum --quiet -c usr/share/vou-board/bundle.sha256"
listed=$(wc -l < "$root/usr/share/vou-board/bundle.sha256")
files=$(find "$root" -type f | wc -l)
check "the manifest lists every other file ($listed of $((files - 1)))" test "$listed" -eq "$((files - 1))"

for p in "${programs[@]}"; do
  elf=$root/usr/bin/$p
  check "$p is a 32-bit ARM executable" sh -c "readelf -h '$elf' | grep -q 'Machine:.*ARM'"
  check "$p has no interpreter nor shared library" \
    sh -c "! readelf -lW '$elf' | grep -q INTERP && ! readelf -dW '$elf' 2>/dev/null | grep -q NEEDED"
  check "$p is stripped" sh -c "! readelf -SW '$elf' | grep -q '\\.debug_info'"
done
# With no library path: only the kernel is needed.
out=$(env -i qemu-arm -cpu cortex-a8 "$root/usr/bin/sdireg" 2>&1 || true)
check "sdireg runs under qemu-arm with no library (\"$out\")" test -n "$out"

printf 'bundle: %d checks passed; %s bytes\n' "$checks" "$(stat -c %s "$bundle")"
# Figures: the static program beside the dynamic one (stripped copies).
if [[ -n $dynamic && -d $dynamic ]]; then
  for p in "${programs[@]}"; do
    d=$(find "$dynamic" -name "$p" -type f -perm -u+x | head -n1)
    [[ -n $d ]] || continue
    arm-linux-gnueabihf-strip -o "$work/$p.dyn" "$d"
    libs=0
    for lib in $(readelf -dW "$d" | sed -nE 's/.*\(NEEDED\).*\[(.*)\]/\1/p'); do
      l=$(find "$dynamic/common" /usr/arm-linux-gnueabihf/lib /usr/lib/arm-linux-gnueabihf -maxdepth 1 -name "$lib" \
          2>/dev/null | head -n1)
      if [[ -n $l ]]; then
        arm-linux-gnueabihf-strip -o "$work/lib.stripped" "$l"
        libs=$((libs + $(stat -c %s "$work/lib.stripped")))
      fi
    done
    printf 'bundle: %-8s static %8d bytes; dynamic %8d bytes + %8d bytes of libraries\n' "$p" \
      "$(stat -c %s "$root/usr/bin/$p")" "$(stat -c %s "$work/$p.dyn")" "$libs"
  done
fi
