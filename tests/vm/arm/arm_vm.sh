#!/bin/bash
# The ARM real-kernel test: the unit's own armhf programs (this build's
# update, outmode, sdireg, buzzcmd, libcommon and unit test programs, as
# they are, dynamically linked) on Debian's 32-bit ARM kernel under
# qemu-system-arm, with fracclk and the test stand-ins cross-built for that
# kernel, softdog and nandsim from its package, and the amd64 host tool
# pushing updates over a UART wired to a pseudo-terminal here. Nothing is
# ever loaded into this machine, nor its clock or console touched.
#
#   arm_vm.sh MACHINE SOURCE_DIR WORK_DIR HOST_BUILD QEMU_LIBRARY_PATH [PROFILE]
#
# MACHINE: virt (Cortex-A15, every check) or cubieboard (qemu's Cortex-A8
# board: fracclk, the NAND writer and the update service). WORK_DIR is this
# test's build directory (guest-files.txt, gtest-programs.txt); HOST_BUILD
# a native build tree, where vou-update is built when missing;
# QEMU_LIBRARY_PATH the armhf library directories, searched in that order.
# PROFILE 2637 (the unit bundle's static build) runs every program of ours
# under tests/vm/arm/guest/linux2637.c, the kernel answering as the unit's
# Linux 2.6.37; none (the default) runs them plainly.
#
# Downloads are cached in $VOU_VM_CACHE (default SOURCE_DIR/build/vm).
set -euo pipefail

machine=${1:?MACHINE} src=${2:?SOURCE_DIR} bin=${3:?WORK_DIR} host_build=${4:?HOST_BUILD}
libpath=${5:?QEMU_LIBRARY_PATH} profile=${6:-none}
here=$(cd "$(dirname "$0")" && pwd)
cache=${VOU_VM_CACHE:-$src/build/vm}
work=$bin/$machine
t0=$(date +%s%N)

mkdir -p "$cache" "$work"
release=$(flock "$cache/.lock" "$here/setup.sh" "$cache" | tail -1)
kroot=$cache/root-$release
kdir=$kroot/usr/src/linux-headers-$release
echo "vm: kernel $release, machine $machine, profile $profile"

# The host side: the native build's vou-update, and its maker of test kernel
# images.
if [ ! -e "$host_build/CMakeCache.txt" ]; then
    if [ "$host_build" = "$src/build/default" ]; then
        (cd "$src" && cmake --preset default >/dev/null)
    else
        cmake -S "$src" -B "$host_build" -G Ninja >/dev/null
    fi
fi
cmake --build "$host_build" --target vou-update vou-test-image -j "${VOU_JOBS:-2}" >/dev/null
vou_update=$host_build/host/vou-update
test_image=$host_build/sim/test_image/vou-test-image
# Writes $2, a U-Boot image of $1 random bytes of data.
uimage() {
    head -c "$1" /dev/urandom > "$2.data"
    "$test_image" "$2.data" "$2"
    rm -f "$2.data"
}

# The modules, cross-built against the unpacked armmp headers (out-of-tree
# builds write next to the sources: build from a copy).
rm -rf "$work/kmod"
mkdir -p "$work/kmod"
cp -r "$src/kernel/." "$work/kmod/"
kmake=(make -s -C "$kdir" ARCH=arm CROSS_COMPILE=arm-linux-gnueabihf- KCFLAGS=-Werror)
"${kmake[@]}" M="$work/kmod/test" modules
"${kmake[@]}" M="$work/kmod" KBUILD_EXTRA_SYMBOLS="$work/kmod/test/Module.symvers" modules

# Update archives: a good one (a kernel image of random data, two and a half
# erase blocks, a finishing script leaving a mark), one that is no gzip tar
# (pushed with --force, which the host tool would refuse), and one whose
# finishing script fails.
arch=$work/archive
rm -rf "$arch"
mkdir -p "$arch/good" "$arch/e0"
uimage 329937 "$arch/good/uImage_DM810X_TI_EVM"
printf '#!/bin/sh\necho finished > /tmp/upgradefinish.ran\n' > "$arch/good/upgradefinish"
uimage 199939 "$arch/e0/uImage_DM810X_TI_EVM"
printf '#!/bin/sh\nexit 3\n' > "$arch/e0/upgradefinish"
chmod 0755 "$arch/good/upgradefinish" "$arch/e0/upgradefinish"
for a in good e0; do
    tar -C "$arch/$a" --owner=0 --group=0 -czf "$arch/$a.tar.gz" uImage_DM810X_TI_EVM upgradefinish
done
head -c 5000 /dev/urandom > "$arch/f1.tar.gz"
# For the start-up script's section: an archive whose finishing script
# restarts the service through it, and a bundle update packed by the host
# tool (the build's update, the start-up script, a new file and the manifest).
mkdir -p "$arch/restart"
uimage 69937 "$arch/restart/uImage_DM810X_TI_EVM"
printf '#!/bin/sh
/etc/init.d/S90update restart > /tmp/restart.out 2>&1
echo $? > /tmp/restart.status
' \
    > "$arch/restart/upgradefinish"
chmod 0755 "$arch/restart/upgradefinish"
tar -C "$arch/restart" --owner=0 --group=0 -czf "$arch/restart.tar.gz" uImage_DM810X_TI_EVM upgradefinish
b=$arch/bundle
mkdir -p "$b/usr/bin" "$b/etc/init.d" "$b/usr/share/vou-board"
for program in update buzzcmd outmode sdireg; do
    cp "$(sed -n "s|:/bin/$program\$||p" "$bin/guest-files.txt")" "$b/usr/bin/$program"
    arm-linux-gnueabihf-strip --strip-debug "$b/usr/bin/$program"
done
cp "$src/update/S90update" "$b/etc/init.d/S90update"
echo v2 > "$b/usr/bin/bundle-mark"
# Writes the manifest of the bundle tree $1.
manifest() {
    (cd "$1" && find . -type f ! -name bundle.sha256 | sed 's|^\./||' | LC_ALL=C sort | xargs sha256sum \
        > usr/share/vou-board/bundle.sha256)
}
manifest "$b"
tar -C "$b" --owner=0 --group=0 -czf "$arch/bundle.tar.gz" .
# For the power-cut section: the same bundle with a stand-in start-up
# script that records its restart, and an old set to install it over (each
# of its files differs from the new one's).
pc=$arch/powercut
mkdir -p "$pc/new" "$pc/old"
cp -a "$b/." "$pc/new/"
printf '#!/bin/sh\necho "new $1" >> /tmp/powercut.restarted\n' > "$pc/new/etc/init.d/S90update"
manifest "$pc/new"
cp -a "$pc/new/." "$pc/old/"
sed -i 's/new \$1/old $1/' "$pc/old/etc/init.d/S90update"
(cd "$pc/old" && find . -type f ! -name bundle.sha256 ! -name S90update -exec sh -c 'echo old >> "$1"' sh {} \;)
manifest "$pc/old"
tar -C "$pc/old" --owner=0 --group=0 -czf "$arch/powercut-old.tar.gz" .
tar -C "$pc/new" --owner=0 --group=0 -czf "$arch/powercut-bundle.tar.gz" .
"$vou_update" pack --bundle --any-programs "$arch/powercut-bundle.tar.gz" -o "$arch/powercut-update.tar.gz" \
    "$arch/restart/uImage_DM810X_TI_EVM" >/dev/null
# --any-programs: the armhf preset's programs are linked against the
# guest's libraries, and the marker is a text file in usr/bin; pack refuses
# both for a unit otherwise.
"$vou_update" pack --bundle --any-programs "$arch/bundle.tar.gz" -o "$arch/bundle-update.tar.gz" \
    "$arch/restart/uImage_DM810X_TI_EVM" >/dev/null
# A key the guest trusts for one push, so that the unsigned good archive is
# refused with F2 there.
"$vou_update" keygen "$arch/owner.pem" "$arch/owner.pub.pem" >/dev/null

# The guest's files: our programs, the libraries they need (searched in the
# directories of QEMU_LIBRARY_PATH), mtd-utils, the unit test programs and
# openssl.
files=()
declare -A have_lib=([libcommon.so.1]=1)  # in guest-files.txt
add_libs() { # ELF
    local lib dir found
    for lib in $(arm-linux-gnueabihf-readelf -d "$1" | sed -nE 's/.*\(NEEDED\).*\[(.*)\]/\1/p'); do
        [ -z "${have_lib[$lib]:-}" ] || continue
        found=
        for dir in ${libpath//:/ }; do
            if [ -e "$dir/$lib" ]; then
                found=$dir/$lib
                break
            fi
        done
        [ -n "$found" ] || { echo "vm: no $lib for $1" >&2; exit 1; }
        have_lib[$lib]=1
        files+=("$found:/lib/$lib")
        add_libs "$found"
    done
}
while IFS= read -r line; do
    [ -n "$line" ] || continue
    files+=("$line")
    add_libs "${line%%:*}"
done < "$bin/guest-files.txt"
for tool in nandwrite nanddump flash_erase ubiattach ubidetach ubimkvol; do
    files+=("$kroot/usr/sbin/$tool:/usr/sbin/$tool")
    add_libs "$kroot/usr/sbin/$tool"
done
if [ "$machine" = virt ]; then
    # The signing recipes of the unit tests run openssl (/bin is on the
    # guest's PATH). Without its configuration file: our static programs'
    # OpenSSL would read it, as a unit has none.
    files+=("$kroot/usr/bin/openssl:/bin/openssl")
    add_libs "$kroot/usr/bin/openssl"
    while IFS= read -r prog; do
        [ -n "$prog" ] || continue
        files+=("$prog:/opt/gtest/$(basename "$prog")")
        add_libs "$prog"
    done < "$bin/gtest-programs.txt"
fi
files+=("$arch/good/uImage_DM810X_TI_EVM:/etc/vm/uImage.expected" "$arch/e0/uImage_DM810X_TI_EVM:/etc/vm/uImage.e0")
files+=("$arch/owner.pub.pem:/etc/vm/trusted_key.pem")
# For a machine where the host's part is played in the guest.
for a in good f1 e0 restart bundle-update powercut-old powercut-update; do
    files+=("$arch/$a.tar.gz:/etc/vm/$a.tar.gz")
done
files+=("$src/update/S90update:/etc/init.d/S90update")
files+=("$pc/new/usr/share/vou-board/bundle.sha256:/etc/vm/powercut-new.sha256" "$here/powercut.sh:/bin/powercut.sh")
fargs=()
for f in "${files[@]}"; do
    fargs+=(-f "$f")
done

initrd=$work/initramfs.cpio.gz
"$here/../mkinitramfs.sh" -o "$initrd" -r "$release" -k "$kroot" -b "$kroot/bin/busybox" -s arm-linux-gnueabihf-strip \
    -i "$here/init.sh" -M softdog -M nandsim -M ubifs -M deflate -M zstd \
    -M configfs -M libcomposite -M dummy_hcd -M usb_f_acm -M usb_f_ecm -M cdc-acm -M cdc_ether \
    -m "$work/kmod/test/vpss.ko" -m "$work/kmod/test/gv7600.ko" -m "$work/kmod/fracclk.ko" "${fargs[@]}"

log=$work/console.log
pidfile=$work/qemu.pid
buzz=$work/buzz.out
rm -f "$log" "$pidfile" "$buzz"
case $machine in
virt)
    # No LPAE in this kernel: the PCI host bridge needs highmem=off. The
    # PCI UART's first port is buzzcmd's /dev/ttyO1 (a file here), the
    # second the update service's /dev/ttyGS0 (a pseudo-terminal here).
    # Its initramfs holds every unit test program: the static build's come
    # to about 190 MB in RAM, beside nandsim's 64 MiB of flash, and at 512 MB
    # a 2.7 MB archive no longer fitted; 1 GB leaves room (beyond the
    # kernel's low memory: its highmem).
    export VOU_VM_MACHINE="-M virt,highmem=off -cpu cortex-a15 -m 1024"
    export VOU_VM_CONSOLE=ttyAMA0
    export VOU_VM_QEMU_ARGS="-pidfile $pidfile -chardev file,id=buzz,path=$buzz -chardev pty,id=gs
        -device pci-serial-2x,chardev1=buzz,chardev2=gs"
    ;;
cubieboard)
    export VOU_VM_MACHINE="-M cubieboard -m 512 -dtb $kroot/usr/lib/linux-image-$release/sun4i-a10-cubieboard.dtb
        -semihosting-config enable=on,target=native,userspace=on"
    export VOU_VM_CONSOLE=ttyS0,115200
    export VOU_VM_QEMU_ARGS="-pidfile $pidfile"
    ;;
*)
    echo "vm: unknown machine $machine" >&2
    exit 2
    ;;
esac
export VOU_VM_QEMU=qemu-system-arm

. "$here/../end_qemu.sh"

t1=$(date +%s%N)
VOU_VM_TIMEOUT=${VOU_VM_TIMEOUT:-900} \
    "$here/../run-qemu.sh" "$kroot/boot/vmlinuz-$release" "$initrd" "$log" "vou.machine=$machine" "vou.profile=$profile" \
    > "$work/run-qemu.out" 2>&1 &
qemu_job=$!

# Runs the host tool; checks its exit status.
host() { # WANT ARGS...
    local want=$1 rc=0
    shift
    "$vou_update" -d "$pty" -q "$@" || rc=$?
    echo "vm: host: vou-update $* exited with $rc (want $want)"
    [ "$rc" = "$want" ] || host_rc=1
}

host_rc=0
if [ "$machine" = virt ]; then
    pty=$(qemu_pty gs) || true
    if [ -z "$pty" ]; then
        echo "vm: qemu gave no pseudo-terminal for the update service's UART" >&2
        host_rc=1
    elif ! wait_line '^vm: update is serving /dev/ttyGS0' 600 >/dev/null; then
        echo "vm: the guest's update service never came up" >&2
        host_rc=1
    else
        # Keep the pty open throughout, so qemu sees the host connected.
        exec 7<>"$pty"
        host 0 push "$arch/good.tar.gz"
        host 0 reboot 100
        if wait_line '^vm: arm: update serving again' 300 >/dev/null; then
            host 12 push "$arch/good.tar.gz"   # not signed, the unit trusting a key: F2
            wait_line '^vm: arm: trusted key removed' 120 >/dev/null || host_rc=1
            host 13 --force push "$arch/f1.tar.gz"     # F1 (no gzip tar: sent all the same)
            host 16 push "$arch/e0.tar.gz"     # E0
            # A command that is resent when lost first, so the reboot
            # (sent once) finds the line quiet.
            host 0 state
            host 0 reboot 0
        else
            echo "vm: the guest's second update never came up" >&2
            host_rc=1
        fi
        exec 7>&-
    fi
fi

guest_rc=0
wait "$qemu_job" || guest_rc=$?
qemu_job=
t2=$(date +%s%N)
cat "$work/run-qemu.out"

rc=0
clean=$(tr -d '\r' < "$log")
if grep -E -q 'Kernel panic|Oops|BUG:|Internal error' <<<"$clean"; then
    echo "vm: the guest kernel panicked or oopsed" >&2
    rc=1
fi
need=(fracclk system update2 initscript)
if [ "$machine" = cubieboard ]; then
    need+=(guest-host usb)
else
    need+=(arm tools gtest)
    if [ "$profile" = none ]; then need+=(powercut); else need+=(profile); fi
    if ! grep -q '^console-back-marker-5821$' <<<"$clean"; then
        echo "vm: console output after Serial_EnableConsole did not reach the serial console" >&2
        rc=1
    fi
    if grep -q 'console-away-marker-5821' <<<"$clean"; then
        echo "vm: console output reached the serial console while it was moved to tty1" >&2
        rc=1
    fi
    # buzzcmd 1 and 3, as the peer node would read them off the UART.
    want=550e04660d0e000040091001c963550e04660d0e000040091003db40
    got=$(od -An -v -tx1 "$buzz" 2>/dev/null | tr -d ' \n')
    if [ "$got" != "$want" ]; then
        echo "vm: buzzcmd's frames on the UART: '$got', want '$want'" >&2
        rc=1
    else
        echo "vm: buzzcmd's two frames reached the UART: $got"
    fi
fi
for s in "${need[@]}"; do
    if ! grep -E -q "^section $s: [0-9]+ passed, 0 failed$" <<<"$clean"; then
        echo "vm: section $s is missing or failed" >&2
        rc=1
    fi
done
echo "vm: figures:"
grep -E '^vm: memory|^vm: arm: bundle push|^note - nandwrite|^gtest |^powercut: [0-9]+ cut points' <<<"$clean" || true
[ "$guest_rc" = 0 ] || rc=1
[ "$host_rc" = 0 ] || rc=1
printf 'vm: set-up %d ms, boot, guest tests and host side %d ms, total %d ms\n' \
    $(( (t1 - t0) / 1000000 )) $(( (t2 - t1) / 1000000 )) $(( (t2 - t0) / 1000000 ))
exit $rc
