#!/bin/bash
# The real-kernel test of fracclk: builds the display driver stand-in and
# fracclk against Debian's amd64 kernel headers, packs them with outmode and
# the guest test program into an initramfs, boots that kernel under qemu and
# checks the guest's verdict. Nothing is ever loaded into this machine.
#
#   fracclk_vm.sh SOURCE_DIR WORK_DIR OUTMODE_STATIC GUEST_TEST_STATIC
#
# Downloads are cached in $VOU_VM_CACHE (default SOURCE_DIR/build/vm) and
# reused by later runs.
set -euo pipefail

src=${1:?SOURCE_DIR} work=${2:?WORK_DIR} outmode=${3:?OUTMODE} guest_test=${4:?GUEST_TEST}
here=$(cd "$(dirname "$0")" && pwd)
cache=${VOU_VM_CACHE:-$src/build/vm}
t0=$(date +%s%N)

mkdir -p "$cache" "$work"
release=$(flock "$cache/.lock" "$here/setup.sh" "$cache" | tail -1)
kroot=$cache/root-$release
kdir=$kroot/usr/src/linux-headers-$release
echo "vm: kernel $release"

# Out-of-tree builds write next to the sources: build from a copy.
rm -rf "$work/kmod"
mkdir -p "$work/kmod"
cp -r "$src/kernel/." "$work/kmod/"
make -s -C "$kdir" M="$work/kmod/test" KCFLAGS=-Werror modules
make -s -C "$work/kmod" KDIR="$kdir" KCFLAGS=-Werror \
    KBUILD_EXTRA_SYMBOLS="$work/kmod/test/Module.symvers"

"$here/mkinitramfs.sh" -o "$work/fracclk-initramfs.cpio.gz" -r "$release" -k "$kroot" \
    -i "$here/fracclk_init.sh" \
    -m "$work/kmod/test/vpss.ko" -m "$work/kmod/fracclk.ko" \
    -f "$outmode:/bin/outmode" -f "$guest_test:/bin/fracclk_vm_test"

t1=$(date +%s%N)
rc=0
"$here/run-qemu.sh" "$kroot/boot/vmlinuz-$release" "$work/fracclk-initramfs.cpio.gz" "$work/fracclk-console.log" || rc=$?
t2=$(date +%s%N)
printf 'vm: set-up and module build %d ms, boot and guest tests %d ms\n' $(( (t1 - t0) / 1000000 )) $(( (t2 - t1) / 1000000 ))
exit $rc
