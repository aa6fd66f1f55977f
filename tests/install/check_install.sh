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
for f in bin/buzzcmd bin/update etc/init.d/S90update include/libcommon/libcommon.h lib/pkgconfig/libcommon.pc \
         lib/cmake/libcommon/libcommonConfig.cmake; do
  [[ -e $prefix/$f ]] || { echo "not installed: $f"; exit 1; }
done

export PKG_CONFIG_PATH=$prefix/lib/pkgconfig
# shellcheck disable=SC2046
cc -Wall -Werror -o "$work/by-pkgconfig" "$source/consumer/consumer.c" $(pkg-config --cflags --libs libcommon)
LD_LIBRARY_PATH=$prefix/lib "$work/by-pkgconfig"

cmake -S "$source/consumer" -B "$work/cmake-build" -G Ninja -DCMAKE_PREFIX_PATH="$prefix" >/dev/null
cmake --build "$work/cmake-build" >/dev/null
"$work/cmake-build/consumer"
echo "install: SONAME $soname, pkg-config and find_package consumers ran"
