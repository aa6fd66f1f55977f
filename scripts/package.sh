#!/usr/bin/env bash
# SPDX-License-Identifier: LicenseRef-vou-board
# Builds the Debian packages for this machine (amd64) and for the unit
# (armhf, cross) into build/deb/<arch>/, runs lintian on every package and
# prints its figures, then checks the packages: the amd64 ones installed into
# a throw-away root (tests/package/install_test.sh), the armhf ones by their
# contents and metadata (tests/package/armhf_contents.sh).
#
# Fails on any lintian error or warning that debian/*.lintian-overrides does
# not explain, and on any failed check.
#
#   scripts/package.sh [ARCH...]        default: amd64 armhf
#
# Each architecture builds in its own copy of the tree (dpkg-buildpackage
# writes its results beside the source folder, so the copy lies one level
# down: build/deb/<arch>/src). The amd64 build runs the unit and doc tests
# (see debian/rules); DEB_BUILD_OPTIONS=nocheck leaves them out.
set -euo pipefail
cd "$(dirname "$0")/.."
top=$PWD
jobs=${VOU_JOBS:-$(nproc)}
native=$(dpkg --print-architecture)
archs=("$@")
((${#archs[@]})) || archs=("$native" armhf)

copy_tree() {  # the tracked and new files of the working tree, not build/
  local dest=$1
  mkdir -p "$dest"
  git ls-files -z --cached --others --exclude-standard | grep -zv '^build/' |
    tar --null --ignore-failed-read -T - -cf - 2>/dev/null | tar -xf - -C "$dest"
}

build_arch() {
  local arch=$1 dir=$top/build/deb/$1
  rm -rf "$dir"
  copy_tree "$dir/src"
  local cross=()
  [[ $arch == "$native" ]] || cross=(-a "$arch" -Pcross,nocheck)
  echo "== package: dpkg-buildpackage ${cross[*]} -b ($arch), log in build/deb/$arch/build.log"
  if ! (cd "$dir/src" &&
        DEB_BUILD_OPTIONS="parallel=$jobs ${DEB_BUILD_OPTIONS:-}" dpkg-buildpackage "${cross[@]}" -b -us -uc) \
        >"$dir/build.log" 2>&1; then
    tail -n 40 "$dir/build.log"
    echo "package.sh: dpkg-buildpackage for $arch failed (build/deb/$arch/build.log)" >&2
    return 1
  fi
  # The tree goes; its build's log stays for scripts/compile-times.sh.
  cp "$dir"/src/obj-*/.ninja_log "$dir/" 2>/dev/null || true
  rm -rf "$dir/src"
}

# lintian on one architecture's .changes (every .deb and .ddeb of the build).
# Prints "package: E errors, W warnings, O overridden" per package; returns
# non-zero when any package has an error or a warning.
lint_arch() {
  local arch=$1 dir=$top/build/deb/$1 changes rc=0
  changes=$(ls "$dir"/*.changes)
  lintian --show-overrides "$changes" >"$dir/lintian.txt" 2>"$dir/lintian.err" || true
  if grep -v 'running with root privileges' "$dir/lintian.err" | grep -q .; then
    cat "$dir/lintian.err" >&2
    return 1
  fi
  echo "== lintian ($arch): $(basename "$changes")"
  local deb pkg e w o
  for deb in "$dir"/*.deb "$dir"/*.ddeb; do
    [[ -e $deb ]] || continue
    pkg=$(dpkg-deb -f "$deb" Package)
    e=$(grep -c "^E: $pkg[ :]" "$dir/lintian.txt" || true)
    w=$(grep -c "^W: $pkg[ :]" "$dir/lintian.txt" || true)
    o=$(grep -c "^O: $pkg[ :]" "$dir/lintian.txt" || true)
    printf '   %-28s %d errors, %d warnings, %d overridden\n' "$pkg" "$e" "$w" "$o"
    ((e + w == 0)) || rc=1
  done
  e=$(grep -c '^[EW]: vou-board source' "$dir/lintian.txt" || true)
  ((e == 0)) || rc=1
  if ((rc)); then
    grep '^[EW]: ' "$dir/lintian.txt" >&2
  fi
  return $rc
}

# The package builds share the compiler cache of the other builds: debhelper
# gives them a HOME of their own, so the cache folder is named here.
export CCACHE_DIR=${CCACHE_DIR:-$HOME/.cache/ccache}

status=0
for arch in "${archs[@]}"; do
  start=$SECONDS
  build_arch "$arch"
  lint_arch "$arch" || status=1
  if [[ $arch == "$native" ]]; then
    tests/package/install_test.sh "$top/build/deb/$arch" || status=1
  else
    tests/package/armhf_contents.sh "$top/build/deb/$arch" || status=1
  fi
  echo "   ($arch: $((SECONDS - start)) s)"
done
exit $status
