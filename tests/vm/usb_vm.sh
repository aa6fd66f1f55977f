#!/bin/bash
# The real USB test: the update service on a configfs gadget (ACM and ECM on
# dummy_hcd) and the host tool on the host drivers' devices (cdc_acm,
# cdc_ether), both in one boot of Debian's amd64 kernel under qemu; cable
# pulls and replugs are the gadget's unbind and bind. Nothing is ever loaded
# into this machine: every module and configfs write is the guest's.
#
#   usb_vm.sh SOURCE_DIR WORK_DIR GUEST_TEST UPDATE VOU_UPDATE
#
# GUEST_TEST and UPDATE are static programs for the guest; VOU_UPDATE is the
# host tool as built (dynamic: its libraries are packed beside it).
#
# Downloads are cached in $VOU_VM_CACHE (default SOURCE_DIR/build/vm).
set -euo pipefail

src=${1:?SOURCE_DIR} work=${2:?WORK_DIR} guest_test=${3:?GUEST_TEST}
update=${4:?UPDATE} vou_update=${5:?VOU_UPDATE}
here=$(cd "$(dirname "$0")" && pwd)
cache=${VOU_VM_CACHE:-$src/build/vm}
t0=$(date +%s%N)

mkdir -p "$cache" "$work"
release=$(flock "$cache/.lock" "$here/setup.sh" "$cache" | tail -1)
kroot=$cache/root-$release
echo "vm: kernel $release"

files=(-f "$guest_test:/bin/usb_vm_test" -f "$update:/bin/update" -f "$vou_update:/bin/vou-update")
# The host tool's libraries, where its loader looks for them.
for lib in $(ldd "$vou_update" | sed -nE 's/.*=> (\/[^ ]+) .*/\1/p; s/^[[:space:]]*(\/[^ ]+) .*/\1/p'); do
    case $lib in
    */libcommon.so.*) files+=(-f "$lib:/lib/x86_64-linux-gnu/$(basename "$lib")") ;;
    *) files+=(-f "$lib:$lib") ;;
    esac
done

initrd=$work/usb-initramfs.cpio.gz
"$here/mkinitramfs.sh" -o "$initrd" -r "$release" -k "$kroot" -i "$here/usb_init.sh" \
    -M softdog -M nandsim -M configfs -M libcomposite -M dummy_hcd -M usb_f_acm -M usb_f_ecm \
    -M cdc-acm -M cdc_ether -M veth "${files[@]}"

log=$work/usb-console.log
t1=$(date +%s%N)
rc=0
VOU_VM_TIMEOUT=${VOU_VM_TIMEOUT:-900} "$here/run-qemu.sh" "$kroot/boot/vmlinuz-$release" "$initrd" "$log" || rc=$?
t2=$(date +%s%N)
if tr -d '\r' < "$log" | grep -E -q 'Kernel panic|Oops:|BUG:'; then
    echo "vm: the guest kernel panicked or oopsed" >&2
    rc=1
fi
echo "vm: figures:"
tr -d '\r' < "$log" | grep -E '^note - figure' || true
printf 'vm: set-up %d ms, boot and guest tests %d ms, total %d ms\n' \
    $(( (t1 - t0) / 1000000 )) $(( (t2 - t1) / 1000000 )) $(( (t2 - t0) / 1000000 ))
exit $rc
