#!/bin/bash
# The real-kernel system test: the watchdog on softdog, the NAND writer on
# nandsim with bad blocks, the update service end to end over a 16550 UART
# (a signed archive, the guest holding the trusted key),
# Set_Time/Get_Time and the console pair, all in one boot of Debian's amd64
# kernel under qemu. Nothing is ever loaded into this machine, nor its clock
# or console touched: all of that happens inside the guest.
#
#   system_vm.sh SOURCE_DIR WORK_DIR GUEST_TEST WDT_FEEDER UPDATE VOU_UPDATE TEST_IMAGE
#
# GUEST_TEST, WDT_FEEDER and UPDATE are static programs for the guest;
# VOU_UPDATE is the host tool, run here as the host side of the update;
# TEST_IMAGE (vou-test-image) wraps the kernel image's data in a U-Boot header.
#
# The guest's second UART (ttyS1, the update service's /dev/ttyGS0) is wired
# by qemu to a pseudo-terminal on this machine. qemu does NOT pace that UART
# to its baud rate: bytes cross as fast as the emulation runs, so nothing
# here says anything about how long a transfer takes at 115200 baud on the
# unit.
#
# Downloads are cached in $VOU_VM_CACHE (default SOURCE_DIR/build/vm).
set -euo pipefail

src=${1:?SOURCE_DIR} work=${2:?WORK_DIR} guest_test=${3:?GUEST_TEST} feeder=${4:?WDT_FEEDER}
update=${5:?UPDATE} vou_update=${6:?VOU_UPDATE} test_image=${7:?TEST_IMAGE}
here=$(cd "$(dirname "$0")" && pwd)
cache=${VOU_VM_CACHE:-$src/build/vm}
t0=$(date +%s%N)

mkdir -p "$cache" "$work"
release=$(flock "$cache/.lock" "$here/setup.sh" "$cache" | tail -1)
kroot=$cache/root-$release
echo "vm: kernel $release"

# The update archive: a kernel image of two and a half erase blocks (a U-Boot
# image of random data, so gzip cannot shrink it) and a finishing script that leaves a trace,
# signed by a key made here whose public half is the guest's trusted key.
arch=$work/archive
rm -rf "$arch"
mkdir -p "$arch/content"
head -c 329937 /dev/urandom > "$arch/content/payload"
"$test_image" "$arch/content/payload" "$arch/content/uImage_DM810X_TI_EVM"
printf '#!/bin/sh\necho finished > /tmp/upgradefinish.ran\n' > "$arch/content/upgradefinish"
"$vou_update" keygen "$arch/owner.pem" "$arch/owner.pub.pem" >/dev/null
"$vou_update" pack --key "$arch/owner.pem" -o "$arch/update.tar.gz" \
    "$arch/content/uImage_DM810X_TI_EVM" "$arch/content/upgradefinish" >/dev/null

initrd=$work/system-initramfs.cpio.gz
"$here/mkinitramfs.sh" -o "$initrd" -r "$release" -k "$kroot" \
    -i "$here/system_init.sh" -M softdog -M nandsim \
    -f "$guest_test:/bin/vm_system_test" -f "$feeder:/bin/wdt_feeder" -f "$update:/bin/update" \
    -f "$arch/content/uImage_DM810X_TI_EVM:/etc/vm/uImage.expected" \
    -f "$arch/owner.pub.pem:/etc/update/trusted_key.pem"

log=$work/system-console.log
pidfile=$work/system-qemu.pid
rm -f "$log" "$pidfile"
. "$here/end_qemu.sh"

t1=$(date +%s%N)
VOU_VM_QEMU_ARGS="-serial pty -pidfile $pidfile" VOU_VM_TIMEOUT=${VOU_VM_TIMEOUT:-600} \
    "$here/run-qemu.sh" "$kroot/boot/vmlinuz-$release" "$initrd" "$log" &
qemu_job=$!

host_rc=0
pty=$(qemu_pty serial1) || true
if [ -z "$pty" ]; then
    echo "vm: qemu gave no pseudo-terminal for the second UART" >&2
    host_rc=1
elif ! wait_line '^vm: update is serving /dev/ttyGS0' 400 >/dev/null; then
    echo "vm: the guest's update service never came up" >&2
    host_rc=1
else
    # Keep the pty open for the whole exchange, so that qemu sees the host
    # side connected throughout.
    exec 7<>"$pty"
    push_rc=0
    "$vou_update" -d "$pty" -q push "$arch/update.tar.gz" || push_rc=$?
    echo "vm: host: vou-update push exited with $push_rc (0: the unit replied 00 to the finish)"
    reboot_rc=0
    "$vou_update" -d "$pty" -q reboot 100 || reboot_rc=$?
    echo "vm: host: vou-update reboot exited with $reboot_rc"
    exec 7>&-
    [ "$push_rc" = 0 ] && [ "$reboot_rc" = 0 ] || host_rc=1
fi

guest_rc=0
wait "$qemu_job" || guest_rc=$?
qemu_job=
t2=$(date +%s%N)

rc=0
if tr -d '\r' < "$log" | grep -E -q 'Kernel panic|Oops:|BUG:'; then
    echo "vm: the guest kernel panicked or oopsed" >&2
    rc=1
fi
# The console pair: what was written to the console while it was moved to
# tty1 must not reach this log, what was written after must.
if ! tr -d '\r' < "$log" | grep -q '^console-back-marker-5821$'; then
    echo "vm: console output after Serial_EnableConsole did not reach the serial console" >&2
    rc=1
fi
if tr -d '\r' < "$log" | grep -q 'console-away-marker-5821'; then
    echo "vm: console output reached the serial console while it was moved to tty1" >&2
    rc=1
fi
[ "$guest_rc" = 0 ] || rc=1
[ "$host_rc" = 0 ] || rc=1
printf 'vm: set-up %d ms, boot, guest tests and host side %d ms, total %d ms\n' \
    $(( (t1 - t0) / 1000000 )) $(( (t2 - t1) / 1000000 )) $(( (t2 - t0) / 1000000 ))
exit $rc
