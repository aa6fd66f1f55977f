#!/usr/bin/env bash
# SPDX-License-Identifier: LicenseRef-vou-board
# Checks the unit's (armhf) packages in DEB_DIR without installing them:
# architecture, dependencies on the library's SONAME package, the files each
# must hold, the library's ldconfig trigger and symbols, the init script as a
# conffile; then runs the packaged vou-update --help under qemu-arm with the
# packaged library.
#
#   armhf_contents.sh DEB_DIR
set -euo pipefail

. "$(dirname "$0")/checks.sh"
[[ $# -eq 1 && -d $1 ]] || fail "usage: armhf_contents.sh DEB_DIR"
debs=$(realpath "$1")
triplet=arm-linux-gnueabihf

deb_of() {  # the .deb of a package
  local f
  f=$(ls "$debs/$1"_*.deb 2>/dev/null | head -n1)
  [[ -n $f ]] || fail "no package $1 in $debs"
  echo "$f"
}

# package, architecture, files it must hold (dpkg-deb -c paths, without ./)
expected=(
  "libcommon1 armhf usr/lib/$triplet/libcommon.so.1.0.0 usr/lib/$triplet/libcommon.so.1"
  "libcommon-dev armhf usr/lib/$triplet/libcommon.so usr/include/libcommon/libcommon.h
     usr/lib/$triplet/pkgconfig/libcommon.pc usr/lib/$triplet/cmake/libcommon/libcommonConfig.cmake"
  "vou-board armhf usr/bin/update usr/bin/buzzcmd usr/bin/outmode usr/bin/sdireg etc/init.d/S90update
     usr/share/man/man8/update.8.gz usr/share/man/man8/buzzcmd.8.gz usr/share/man/man8/outmode.8.gz
     usr/share/man/man8/sdireg.8.gz usr/share/doc/vou-board/copyright"
  "vou-update armhf usr/bin/vou-update usr/share/man/man1/vou-update.1.gz"
  "vou-fracclk-source all usr/share/vou-board/fracclk/fracclk.c usr/share/vou-board/fracclk/Kbuild
     usr/share/vou-board/fracclk/Makefile"
)
for row in "${expected[@]}"; do
  read -r -a f <<<"$(echo $row)"
  pkg=${f[0]} arch=${f[1]}
  deb=$(deb_of "$pkg")
  check "$pkg: architecture $(dpkg-deb -f "$deb" Architecture), not $arch" \
    test "$(dpkg-deb -f "$deb" Architecture)" = "$arch"
  dpkg-deb -c "$deb" | awk '{print $6}' | sed 's|^\./||' >"$work/$pkg.list"
  for file in "${f[@]:2}"; do
    check "$pkg does not hold $file" grep -qx "$file" "$work/$pkg.list"
  done
done

# The runtime package is named after the library's SONAME; its users depend on it.
dpkg-deb -x "$(deb_of libcommon1)" "$work/root"
lib=$work/root/usr/lib/$triplet/libcommon.so.1.0.0
check "libcommon.so is not 32-bit ARM code" grep -q 'Machine:.*ARM$' <(readelf -h "$lib")
soname=$(objdump -p "$lib" | awk '$1 == "SONAME" {print $2}')
runtime=$(sed -E 's/\.so\.([0-9]+)$/\1/' <<<"$soname")
check "SONAME $soname, but the runtime package is libcommon1" test "$runtime" = libcommon1
for pkg in vou-board vou-update; do
  check "$pkg does not depend on $runtime" \
    grep -qE "(^|, )$runtime( \(|,|$)" <<<"$(dpkg-deb -f "$(deb_of "$pkg")" Depends)"
done
check "libcommon-dev does not depend on exactly its $runtime" \
  grep -qE "(^|, )$runtime \(= " <<<"$(dpkg-deb -f "$(deb_of libcommon-dev)" Depends)"
dpkg-deb -e "$(deb_of libcommon1)" "$work/control"
check "libcommon1 has no ldconfig trigger" grep -qx 'activate-noawait ldconfig' "$work/control/triggers"
check "libcommon1's symbols file does not name $soname" grep -q "^$soname $runtime " "$work/control/symbols"
dpkg-deb -e "$(deb_of vou-board)" "$work/board-control"
check "/etc/init.d/S90update is not a conffile" grep -qx '/etc/init.d/S90update' "$work/board-control/conffiles"
check "vou-board registers S90update with update-rc.d" \
  bash -c "! grep -qs update-rc.d '$work/board-control/postinst'"

# The packaged host tool runs on the emulated unit CPU with the packaged library.
dpkg-deb -x "$(deb_of vou-update)" "$work/root"
help=$(qemu-arm -cpu cortex-a8 -L /usr/$triplet \
         -E LD_LIBRARY_PATH="/usr/$triplet/lib:$work/root/usr/lib/$triplet:/usr/lib/$triplet" \
         "$work/root/usr/bin/vou-update" --help) || fail "qemu-arm vou-update --help exits non-zero"
check "qemu-arm vou-update --help prints no usage" grep -q '^usage: vou-update ' <<<"$help"

echo "armhf_contents: $checks checks passed"
