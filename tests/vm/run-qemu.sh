#!/bin/bash
# Boots a kernel with an initramfs under qemu (TCG, serial console on
# standard output), saves the console log, and judges the guest's closing
# "N passed, N failed" line.
#
#   run-qemu.sh KERNEL INITRD LOG [extra kernel arguments...]
#
# Exit status 0 only when that line is there and says 0 failed.
# VOU_VM_QEMU_ARGS adds qemu arguments (a second serial port, say);
# VOU_VM_TIMEOUT bounds the run in seconds (default 300). Another guest
# architecture: VOU_VM_QEMU (the emulator), VOU_VM_MACHINE (machine, CPU and
# memory options) and VOU_VM_CONSOLE (the console's name in the guest).
set -uo pipefail

kernel=${1:?KERNEL} initrd=${2:?INITRD} log=${3:?LOG}
shift 3
limit=${VOU_VM_TIMEOUT:-300}
qemu=${VOU_VM_QEMU:-qemu-system-x86_64}
machine=${VOU_VM_MACHINE:--machine accel=tcg -cpu max -m 256}
console=${VOU_VM_CONSOLE:-ttyS0}

start=$(date +%s%N)
timeout --foreground -k 5 "$limit" \
    "$qemu" -nodefaults -nographic -serial stdio -no-reboot \
        $machine \
        -kernel "$kernel" -initrd "$initrd" ${VOU_VM_QEMU_ARGS:-} \
        -append "console=$console panic=-1 loglevel=4 rdinit=/init $*" \
        </dev/null > "$log" 2>&1
qemu_rc=$?
end=$(date +%s%N)

tr -d '\r' < "$log"
ms=$(( (end - start) / 1000000 ))
printf 'vm: qemu exited with %d after %d.%03d s (wall time)\n' "$qemu_rc" $((ms / 1000)) $((ms % 1000))

summary=$(tr -d '\r' < "$log" | grep -E '^[0-9]+ passed, [0-9]+ failed$' | tail -1)
if [ -z "$summary" ]; then
    echo "vm: the guest printed no result line" >&2
    exit 1
fi
failed=$(echo "$summary" | sed -E 's/^[0-9]+ passed, ([0-9]+) failed$/\1/')
passed=$(echo "$summary" | sed -E 's/^([0-9]+) passed.*/\1/')
if [ "$failed" != 0 ] || [ "$passed" = 0 ]; then
    exit 1
fi
exit 0
