#!/usr/bin/env bash
# SPDX-License-Identifier: LicenseRef-vou-board
# Makes the unit bundle: the board software for the unit's own root file
# system, depending on nothing of it but the kernel (Linux 2.6.37 or later,
# ARMv7 with VFP and NEON). It is the unit build (preset unit: every program
# linked statically over our C library, with the shims for 2.6.37) installed
# under /usr, holding what the unit's Debian packages hold (their
# debian/*.install lists): update, buzzcmd, outmode, sdireg, S90update, the
# man pages, fracclk's source with its Kbuild, and libcommon's headers with
# its static library (no libcommon.so: linked against our C library it could
# not load into programs built with the unit's own toolchain).
#
# Into build/bundle/: vou-board-unit_<version>_armhf.tar.gz, a root file
# system overlay (extract with tar -C / on the unit, or push it with
# vou-update pack --bundle) whose usr/share/vou-board/bundle.sha256 lists the
# SHA-256 of every other file (the same list beside it as <name>.files.sha256),
# and <name>.sha256, the tarball's own (sha256sum -c in its folder). Then
# checks the bundle (tests/package/bundle_check.sh) and prints its figures.
#
#   scripts/bundle.sh
set -euo pipefail
cd "$(dirname "$0")/.."
jobs=${VOU_JOBS:-$(nproc)}

# The unit's packages, whose files the bundle holds.
packages=(vou-board vou-fracclk-source libcommon-dev)
manifest=usr/share/vou-board/bundle.sha256

version=$(sed -nE '1s/^vou-board \(([0-9]+\.[0-9]+\.[0-9]+)\).*/\1/p' debian/changelog)
[[ -n $version ]] || { echo "bundle: debian/changelog names no version" >&2; exit 1; }
out=$PWD/build/bundle
name=vou-board-unit_${version}_armhf

cmake --preset unit >/dev/null
cmake --build --preset unit -j "$jobs" >/dev/null
rm -rf "$out/stage" "$out/root"
mkdir -p "$out/root"
DESTDIR=$out/stage cmake --install build/unit --prefix /usr --strip >/dev/null

# A package's line names a file or a folder; the multiarch folder of the
# Debian packages is plain lib here, and the shared library the static one.
while read -r pkg line; do
  path=${line//\$\{DEB_HOST_MULTIARCH\}\//}
  path=${path%/}
  [[ $path == */libcommon.so ]] && path=${path%.so}.a
  if [[ ! -e $out/stage/$path ]]; then
    echo "bundle: $path (debian/$pkg.install) is not in the unit build's install" >&2
    exit 1
  fi
  mkdir -p "$out/root/$(dirname "$path")"
  cp -a "$out/stage/$path" "$out/root/$(dirname "$path")/"
done < <(for p in "${packages[@]}"; do sed "s|^|$p |" "debian/$p.install"; done)

mkdir -p "$out/root/$(dirname "$manifest")"
(cd "$out/root" && find . -type f ! -path "./$manifest" | sed 's|^\./||' | LC_ALL=C sort | xargs sha256sum) \
  > "$out/root/$manifest"
# Beside it, the list of the files inside, for whoever checks an unpacked
# bundle without the manifest's path at hand.
cp "$out/root/$manifest" "$out/$name.files.sha256"
# Files only: a folder's entry would set the mode and time of /, /etc or
# /usr on the unit when extracted there; tar makes missing folders itself.
epoch=$(git log -1 --format=%ct 2>/dev/null || date +%s)
(cd "$out/root" && find . -type f | LC_ALL=C sort) |
  tar --owner=0 --group=0 --numeric-owner --mtime="@$epoch" --format=gnu --no-recursion \
    -C "$out/root" -czf "$out/$name.tar.gz" -T -
# The tarball's own checksum, for whoever receives it by mail or on a stick:
# sha256sum -c <name>.sha256 in the folder where both lie.
(cd "$out" && sha256sum "$name.tar.gz") > "$out/$name.sha256"
echo "bundle: $out/$name.tar.gz ($(stat -c %s "$out/$name.tar.gz") bytes, $(wc -l < "$out/$name.files.sha256") files)"

tests/package/bundle_check.sh "$out/$name.tar.gz" "$PWD/build/armhf"
