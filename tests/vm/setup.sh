#!/bin/bash
# Fetches what the real-kernel tests need, once: a Debian amd64 kernel image
# with the headers of exactly the same version, unpacked (not installed) under
# the cache directory. The tools it and the tests run (the emulator, a static
# busybox, cpio, depmod, the module build's) are installed by
# scripts/setup.sh; this script only checks for them.
#
#   setup.sh CACHE_DIR
#
# Prints the kernel release (e.g. 6.1.0-58-amd64) on its last line. Safe to
# run again: files already unpacked are kept.
set -euo pipefail

cache=${1:?usage: setup.sh CACHE_DIR}
mkdir -p "$cache/debs"
cache=$(cd "$cache" && pwd)

need=()
command -v qemu-system-x86_64 >/dev/null || need+=(qemu-system-x86)
if [ ! -x /bin/busybox ] || ldd /bin/busybox >/dev/null 2>&1; then
    need+=(busybox-static)
fi
command -v cpio >/dev/null || need+=(cpio)
command -v depmod >/dev/null || [ -x /sbin/depmod ] || need+=(kmod)
for p in make gcc-12 libelf1 libssl3; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || need+=("$p")
done
if [ ${#need[@]} -gt 0 ]; then
    echo "setup: missing packages ${need[*]}: run scripts/setup.sh (as root), which installs them" >&2
    exit 1
fi

apt_updated=no
apt_update() {
    if [ "$apt_updated" = no ]; then
        apt-get update -qq >&2
        apt_updated=yes
    fi
}
# The kernel: the release that Debian's amd64 meta package points at, pinned
# in the cache on first use so later runs need no network.
if [ ! -s "$cache/release" ]; then
    apt_update
    image_pkg=$(apt-cache depends linux-image-amd64 | awk '/Depends: linux-image-[0-9]/ {print $2; exit}')
    [ -n "$image_pkg" ] || { echo "setup: no Debian amd64 kernel image package found" >&2; exit 1; }
    echo "${image_pkg#linux-image-}" > "$cache/release"
fi
release=$(cat "$cache/release")
root="$cache/root-$release"

if [ ! -e "$root/.complete" ]; then
    (
        cd "$cache/debs"
        pkgs=("linux-image-$release" "linux-headers-$release")
        # The arch headers lean on the common headers and on kbuild of the
        # very same version.
        apt_update
        for dep in $(apt-cache depends "linux-headers-$release" |
                     awk '/Depends: linux-(headers|kbuild)-/ {print $2}'); do
            pkgs+=("$dep")
        done
        for p in "${pkgs[@]}"; do
            ls "${p}"_*.deb >/dev/null 2>&1 || apt-get download -qq -o APT::Sandbox::User=root "$p" >&2
        done
        # Same version for image and headers, or nothing.
        v_image=$(dpkg-deb -f "$(ls linux-image-"$release"_*.deb | head -1)" Version)
        v_headers=$(dpkg-deb -f "$(ls linux-headers-"$release"_*.deb | head -1)" Version)
        if [ "$v_image" != "$v_headers" ]; then
            echo "setup: image $v_image and headers $v_headers differ" >&2
            exit 1
        fi
        rm -rf "$root"
        mkdir -p "$root"
        for p in "${pkgs[@]}"; do
            dpkg-deb -x "$(ls "${p}"_*.deb | head -1)" "$root"
        done
        # The arch tree's Makefile includes the common tree by its installed
        # path; point it at the unpacked one.
        sed -i "s|^include /usr/src/|include $root/usr/src/|" "$root/usr/src/linux-headers-$release/Makefile"
    )
    touch "$root/.complete"
fi

# Everything a later step needs, for the caller.
echo "$release"
