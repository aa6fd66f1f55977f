#!/bin/bash
# Builds a small initramfs for the real-kernel tests: a static busybox, the
# given kernel modules (with depmod's tables, made here on the build
# machine), the given files, and an init script.
#
#   mkinitramfs.sh -o OUT.cpio.gz -r RELEASE -i INIT_SCRIPT \
#       [-k ROOT_OF_UNPACKED_KERNEL] [-m MODULE.ko]... [-M KERNEL_MODULE]...
#       [-f SOURCE:GUEST_PATH]... [-b STATIC_BUSYBOX] [-s STRIP]
#
# -m: a module file of ours; lands in /lib/modules/RELEASE/extra/.
# -M: a module of the kernel package by name (softdog, nandsim...), taken
#     with every module it depends on from the unpacked kernel (needs -k).
# With -k, the kernel package's modules.builtin* files are added so modprobe
# knows what is built in. depmod runs here, so the guest can modprobe.
# -b: the busybox to pack (default /bin/busybox; another architecture's
#     static busybox for a foreign guest).
# -s: the strip program of the files' architecture: their debug sections go
#     (static test programs with them fill a guest's memory).
# The init script runs as /init with busybox's applets on /bin.
set -euo pipefail

out= release= init= kroot= busybox=/bin/busybox strip=
modules=() kmodules=() files=()
while getopts "o:r:i:k:m:M:f:b:s:" opt; do
    case $opt in
        o) out=$OPTARG ;;
        r) release=$OPTARG ;;
        i) init=$OPTARG ;;
        k) kroot=$OPTARG ;;
        m) modules+=("$OPTARG") ;;
        M) kmodules+=("$OPTARG") ;;
        f) files+=("$OPTARG") ;;
        s) strip=$OPTARG ;;
        b) busybox=$OPTARG ;;
        *) exit 2 ;;
    esac
done
[ -n "$out" ] && [ -n "$release" ] && [ -n "$init" ] || { echo "mkinitramfs: -o, -r and -i are required" >&2; exit 2; }

if [ ! -x "$busybox" ] || ldd "$busybox" >/dev/null 2>&1; then
    echo "mkinitramfs: $busybox is not static (install busybox-static)" >&2
    exit 1
fi

stage=$(mktemp -d "${TMPDIR:-/tmp}/initramfs.XXXXXX")
trap 'rm -rf "$stage"' EXIT

mkdir -p "$stage"/{bin,sbin,dev,proc,sys,tmp,root,etc,"lib/modules/$release/extra"}
cp "$busybox" "$stage/bin/busybox"
# Enough applets for the init script's first lines; it installs the rest.
for applet in sh mount; do
    ln -s busybox "$stage/bin/$applet"
done
install -m 0755 "$init" "$stage/init"

for m in ${modules[@]+"${modules[@]}"}; do
    install -m 0644 "$m" "$stage/lib/modules/$release/extra/"
done
if [ -n "$kroot" ]; then
    for f in "$kroot/lib/modules/$release"/modules.builtin* "$kroot/lib/modules/$release/modules.order"; do
        [ -e "$f" ] && cp "$f" "$stage/lib/modules/$release/"
    done
fi
depmod=$(command -v depmod || echo /sbin/depmod)
if [ ${#kmodules[@]} -gt 0 ]; then
    [ -n "$kroot" ] || { echo "mkinitramfs: -M needs -k" >&2; exit 2; }
    kmoddir=$kroot/lib/modules/$release
    # The package ships no dependency table; make one in the unpacked tree.
    [ -s "$kmoddir/modules.dep" ] || "$depmod" -b "$kroot" "$release"
    for name in "${kmodules[@]}"; do
        line=$(grep -E "(^|/)${name//-/[-_]}\.ko(\.[a-z]+)?:" "$kmoddir/modules.dep" | head -1)
        [ -n "$line" ] || { echo "mkinitramfs: no module $name in $release" >&2; exit 1; }
        for rel in ${line/:/}; do
            mkdir -p "$stage/lib/modules/$release/$(dirname "$rel")"
            cp "$kmoddir/$rel" "$stage/lib/modules/$release/$rel"
        done
    done
fi
"$depmod" -b "$stage" "$release"

for entry in ${files[@]+"${files[@]}"}; do
    src=${entry%%:*}
    dst=${entry#*:}
    mkdir -p "$stage/$(dirname "$dst")"
    cp -L "$src" "$stage/$dst"
    chmod u+rw "$stage/$dst"
    if [ -n "$strip" ] && [ "$(head -c 4 "$stage/$dst" | od -An -tx1 | tr -d ' ')" = 7f454c46 ]; then
        "$strip" --strip-debug "$stage/$dst"
    fi
done

mkdir -p "$(dirname "$out")"
(cd "$stage" && find . -print0 | LC_ALL=C sort -z | cpio --null -o -H newc --owner 0:0 --quiet) | gzip -1 > "$out.tmp"
mv "$out.tmp" "$out"
