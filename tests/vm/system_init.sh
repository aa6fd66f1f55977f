#!/bin/sh
# /init of the system test machine: softdog, nandsim, the second UART as the
# update service's serial gadget, then the guest test program.
/bin/busybox --install -s /bin
export PATH=/bin:/sbin
mount -t devtmpfs devtmpfs /dev
mount -t proc proc /proc
mount -t sysfs sysfs /sys
mount -t tmpfs tmpfs /tmp
mkdir -p /var /mnt/userdata/tmp
# Guest programs of the tests check for this before touching anything.
touch /etc/vou-vm-guest

# Expiry is logged, not a reset.
modprobe softdog soft_noboot=1 || echo "vm: softdog did not load"
# 64 MiB large-page NAND (2048-byte pages, 128 KiB blocks, 64-byte OOB) cut
# into blocks 0-7, 8-15, 16-31 and the rest: the third partition is mtd2,
# the one the writer targets; blocks 18 and 21 of the chip (2 and 5 of the
# partition) are bad, and block 24 (8 of the partition) fails its first erase.
modprobe nandsim first_id_byte=0x20 second_id_byte=0xa2 third_id_byte=0x00 fourth_id_byte=0x15 \
    parts=8,8,16 badblocks=18,21 weakblocks=24:0 || echo "vm: nandsim did not load"
cat /proc/mtd

# The update service talks to the host on /dev/ttyGS0; here that is the
# machine's second 16550 UART, wired to the host by qemu.
ln -s /dev/ttyS1 /dev/ttyGS0

# busybox's reboot asks init for it with SIGTERM (its shell runs applets
# before anything on PATH, so a stub command would not be reached): record it.
trap 'echo requested > /tmp/reboot.requested' TERM

/bin/vm_system_test &
test_pid=$!
# The trap interrupts wait; wait again until the program has ended.
while kill -0 "$test_pid" 2>/dev/null; do
    wait "$test_pid"
done
echo "== guest done"
sync
poweroff -f
