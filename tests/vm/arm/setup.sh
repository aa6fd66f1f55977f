#!/bin/bash
# Fetches what the ARM real-kernel tests need, once: the amd64 tier's set-up
# (which pins the kernel release), then Debian's 32-bit ARM kernel of that
# very release (linux-image-<release>-armmp) with its headers, the amd64
# kbuild tools to cross-build modules against them, the armhf static
# busybox and mtd-utils, and the armhf openssl command (for the signing
# recipes of the unit tests run in the guest; its libraries are the armhf
# ones the build links, libssl3:armhf of scripts/setup.sh). Nothing here is
# installed: the armhf packages are unpacked under the cache directory.
#
#   setup.sh CACHE_DIR
#
# Prints the ARM kernel release (e.g. 6.1.0-58-armmp) on its last line.
# Safe to run again; run it under the cache's lock like the amd64 set-up.
set -euo pipefail

cache=${1:?usage: setup.sh CACHE_DIR}
here=$(cd "$(dirname "$0")" && pwd)
mkdir -p "$cache"
cache=$(cd "$cache" && pwd)

# The tools are installed by scripts/setup.sh; this script only checks.
command -v qemu-system-arm >/dev/null || {
    echo "setup: qemu-system-arm missing (package qemu-system-arm): run scripts/setup.sh (as root), which installs it" >&2
    exit 1
}
command -v arm-linux-gnueabihf-gcc-12 >/dev/null || {
    echo "setup: arm-linux-gnueabihf-gcc-12 missing (package g++-arm-linux-gnueabihf): run scripts/setup.sh (as root), which installs it" >&2
    exit 1
}

# The same release as the amd64 tier: its set-up resolves and pins it.
amd64_release=$("$here/../setup.sh" "$cache" | tail -1)
release=${amd64_release%-amd64}-armmp
root=$cache/root-$release

if [ ! -e "$root/.complete" ]; then
    debs=$cache/debs-armhf
    mkdir -p "$debs"
    (
        cd "$debs"
        pkgs=("linux-image-$release:armhf" "linux-headers-$release:armhf"
              "linux-headers-${release%-armmp}-common" busybox-static:armhf mtd-utils:armhf)
        # Host tools of the kernel build (fixdep, modpost...) run here: the
        # amd64 kbuild of the same version as the headers.
        apt_updated=no
        kbuild=$(apt-cache depends "linux-headers-$release:armhf" 2>/dev/null |
                 awk '/Depends: linux-kbuild-/ {print $2; exit}')
        if [ -z "$kbuild" ]; then
            apt-get update -qq >&2
            apt_updated=yes
            kbuild=$(apt-cache depends "linux-headers-$release:armhf" | awk '/Depends: linux-kbuild-/ {print $2; exit}')
        fi
        [ -n "$kbuild" ] || { echo "setup: no linux-headers-$release for armhf" >&2; exit 1; }
        pkgs+=("${kbuild%:armhf}:amd64")
        for p in "${pkgs[@]}"; do
            name=${p%:*}
            if ! ls "${name}"_*.deb >/dev/null 2>&1; then
                [ "$apt_updated" = yes ] || { apt-get update -qq >&2; apt_updated=yes; }
                apt-get download -qq -o APT::Sandbox::User=root "$p" >&2
            fi
        done
        v_image=$(dpkg-deb -f "$(ls linux-image-"$release"_*.deb | head -1)" Version)
        v_headers=$(dpkg-deb -f "$(ls linux-headers-"$release"_*.deb | head -1)" Version)
        if [ "$v_image" != "$v_headers" ]; then
            echo "setup: ARM image $v_image and headers $v_headers differ" >&2
            exit 1
        fi
        rm -rf "$root"
        mkdir -p "$root"
        for p in "${pkgs[@]}"; do
            dpkg-deb -x "$(ls "${p%:*}"_*.deb | head -1)" "$root"
        done
        sed -i "s|^include /usr/src/|include $root/usr/src/|" "$root/usr/src/linux-headers-$release/Makefile"
        # The package ships no dependency table of its modules.
        depmod=$(command -v depmod || echo /sbin/depmod)
        "$depmod" -b "$root" "$release"
    )
    touch "$root/.complete"
fi

# Added after the set above: a cache made before it gets it on its own.
if [ ! -e "$root/.openssl" ]; then
    (
        cd "$cache/debs-armhf"
        if ! ls openssl_*_armhf.deb >/dev/null 2>&1; then
            apt-get download -qq -o APT::Sandbox::User=root openssl:armhf >&2 ||
                { apt-get update -qq >&2 && apt-get download -qq -o APT::Sandbox::User=root openssl:armhf >&2; }
        fi
        dpkg-deb -x "$(ls openssl_*_armhf.deb | head -1)" "$root"
    )
    touch "$root/.openssl"
fi

echo "$release"
