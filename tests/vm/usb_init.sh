#!/bin/sh
# /init of the USB test machine: softdog, nandsim, the USB gadget and host
# drivers over dummy_hcd, then the guest test program, which makes the
# gadget, runs the update service on it and the host tool beside it.
/bin/busybox --install -s /bin
export PATH=/bin:/sbin
mount -t devtmpfs devtmpfs /dev
mount -t proc proc /proc
mount -t sysfs sysfs /sys
mount -t tmpfs tmpfs /tmp
mkdir -p /dev/pts
mount -t devpts devpts /dev/pts
mkdir -p /var /mnt/userdata/tmp
ifconfig lo 127.0.0.1 up
# Guest programs of the tests check for this before touching anything.
touch /etc/vou-vm-guest

# Expiry is logged, not a reset.
modprobe softdog soft_noboot=1 || echo "vm: softdog did not load"
# As the system test machine: mtd2 is a 16-block partition with bad blocks.
modprobe nandsim first_id_byte=0x20 second_id_byte=0xa2 third_id_byte=0x00 fourth_id_byte=0x15 \
    parts=8,8,16 badblocks=18,21 || echo "vm: nandsim did not load"
# The unit's side (gadget functions on dummy_hcd's device controller) and
# the workstation's (the host drivers on its host controller); veth for the
# stand-ins the figures compare with.
for m in configfs libcomposite dummy_hcd usb_f_acm usb_f_ecm cdc_acm cdc_ether veth; do
    modprobe $m || echo "vm: $m did not load"
done
grep -q configfs /proc/mounts || mount -t configfs none /sys/kernel/config

/bin/usb_vm_test /bin/vou-update figures
echo "== guest done"
sync
poweroff -f
