#!/bin/sh
# /init of the fracclk test machine.
/bin/busybox --install -s /bin
export PATH=/bin:/sbin
mount -t devtmpfs devtmpfs /dev
mount -t proc proc /proc
mount -t sysfs sysfs /sys
mount -t tmpfs tmpfs /tmp
# Guest programs of the tests check for this before touching anything.
touch /etc/vou-vm-guest
release=$(uname -r)
mods=/lib/modules/$release/extra

echo "== fracclk alone (must be refused)"
insmod $mods/fracclk.ko
alone=$?
echo "== vpss stand-in, then fracclk"
insmod $mods/vpss.ko
stub=$?
insmod $mods/fracclk.ko
loaded=$?

/bin/fracclk_vm_test /bin/outmode $alone $stub $loaded
echo "== guest done"
sync
poweroff -f
