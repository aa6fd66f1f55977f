#!/usr/bin/env bash
# Installs the build into a scratch prefix and builds a small C consumer
# against it twice: with pkg-config, and with find_package(libcommon).
set -euo pipefail
build=$1 source=$2
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
prefix=$work/prefix

cmake --install "$build" --prefix "$prefix" >/dev/null
soname=$(readelf -d "$prefix/lib/libcommon.so" | sed -n 's/.*SONAME.*\[\(.*\)\]/\1/p')
[[ $soname == libcommon.so.1 ]] || { echo "SONAME is '$soname'"; exit 1; }
for f in bin/buzzcmd bin/update bin/outmode bin/sdireg bin/vou-update etc/init.d/S90update \
         include/libcommon/libcommon.h lib/pkgconfig/libcommon.pc lib/cmake/libcommon/libcommonConfig.cmake \
         share/man/man1/vou-update.1 share/man/man8/update.8 share/man/man8/buzzcmd.8 share/man/man8/outmode.8 \
         share/man/man8/sdireg.8; do
  [[ -e $prefix/$f ]] || { echo "not installed: $f"; exit 1; }
done

# The module's source builds from its installed folder alone: its Kbuild and
# Makefile are there, and so is every header that its files include by name.
kmod=share/vou-board/fracclk
for f in Kbuild Makefile fracclk.c; do
  [[ -e $prefix/$kmod/$f ]] || { echo "not installed: $kmod/$f"; exit 1; }
done
for h in $(sed -n 's/^#include "\(.*\)"/\1/p' "$prefix/$kmod"/*.[ch]); do
  [[ -e $prefix/$kmod/$h ]] || { echo "not installed: $kmod/$h (the module's source includes it)"; exit 1; }
done

export PKG_CONFIG_PATH=$prefix/lib/pkgconfig
# shellcheck disable=SC2046
cc -Wall -Werror -o "$work/by-pkgconfig" "$source/consumer/consumer.c" $(pkg-config --cflags --libs libcommon)
LD_LIBRARY_PATH=$prefix/lib "$work/by-pkgconfig"

cmake -S "$source/consumer" -B "$work/cmake-build" -G Ninja -DCMAKE_PREFIX_PATH="$prefix" >/dev/null
cmake --build "$work/cmake-build" >/dev/null
"$work/cmake-build/consumer"
echo "install: SONAME $soname, module source complete, pkg-config and find_package consumers ran"
