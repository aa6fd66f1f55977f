#!/bin/sh
# A real power cut on flash, in the ARM guest: the bundle installer that
# vou-update pack --bundle made installs onto UBIFS (a UBI volume on the
# simulated NAND's mtd3, bad blocks and all), with UBI's power-cut emulation
# armed: from its (N+1)th erase-counter or volume header write on (the
# first one starts the count), nothing more reaches the flash, as when the
# power goes. The boot after it: the file
# system unmounted (what never reached the flash is gone), UBI detached and
# attached again on the flash as the cut left it, UBIFS mounted (its own
# recovery), then the journal's dropping and recovery, as S90update start
# runs them.
# After every cut the root must hold the whole old set or the whole new
# set, nothing beside it, and take the next install.
#
# N runs from 1 until an install ends before its cut: every header write
# the install makes is a cut point once. Prints one line per cut, the
# checks, and "N passed, N failed" last.
#
#   powercut.sh OLD_SET.tar.gz UPDATE_ARCHIVE.tar.gz NEW_MANIFEST
set -u
old_set=$1 archive=$2 new_manifest=$3
mtd=3
mnt=/flash
dbg=/sys/kernel/debug/ubi/ubi0
manifest=usr/share/vou-board/bundle.sha256
journal=usr/share/vou-board/bundle.journal
work=/tmp/powercut
out=$work/checks
mkdir -p $work/old $mnt
: > $out

check() { # STATUS TEXT
    if [ "$1" = 0 ]; then echo "ok - $2"; else echo "FAIL - $2"; fi | tee -a $out
}
finish() {
    echo "$(grep -c '^ok - ' $out) passed, $(grep -c '^FAIL - ' $out) failed"
    exit 0
}
# Quiet unless it fails: then its output goes to the log.
quiet() {
    "$@" > $work/cmd.log 2>&1 || { echo "powercut: $* failed:"; cat $work/cmd.log; return 1; }
}

grep -qs " /sys/kernel/debug " /proc/mounts || mount -t debugfs none /sys/kernel/debug
# UBIFS needs its compressors at load; the kernel's own request for them
# finds no /sbin/modprobe in this guest.
modprobe deflate && modprobe zstd && modprobe ubifs
check $? "UBI and UBIFS load"
tar -xzf "$archive" -O upgradefinish > $work/install.sh
check $? "the installer comes out of the update archive"
tar -xzf "$old_set" -C $work/old
check $? "the old set unpacks"
old_manifest=$work/old/$manifest
[ -s "$old_manifest" ] && [ -s $work/install.sh ] || finish

attach() {
    quiet ubiattach -m $mtd -d 0 || return 1
    # UBI's background work runs in the writer's own context instead, so
    # that the header writes are counted in the same order each time.
    echo 1 > $dbg/tst_disable_bgt
}
detach() {
    quiet umount $mnt && quiet ubidetach -d 0
}
# An erased mtd3 (UBI formats it at attach), a volume, the old set on it.
fresh() {
    quiet flash_erase -q /dev/mtd$mtd 0 0 &&
        attach &&
        quiet ubimkvol /dev/ubi0 -N root -m &&
        quiet mount -t ubifs ubi0:root $mnt &&
        cp -a $work/old/. $mnt/ &&
        sync
}
# The boot after a cut, then what S90update start does first: drop a journal
# cut before it took its name, and recover by the journal.
boot() {
    detach && attach && quiet mount -t ubifs ubi0:root $mnt || return 1
    rm -f $mnt/${journal%/*}/.${journal##*/}.vou-new
    [ ! -f $mnt/$journal ] || VOU_BUNDLE_ROOT=$mnt sh $mnt/$journal recover >> $work/boot.log 2>&1
}
# Which set the root holds: new, old or mixed.
which_set() {
    for set in new old; do
        m=$new_manifest
        [ $set = new ] || m=$old_manifest
        if cmp -s "$m" $mnt/$manifest && (cd $mnt && sha256sum -c -s "$m"); then
            echo $set
            return
        fi
    done
    echo mixed
}
# What an install may leave beside the set: second names, copies, the journal.
litter() {
    find $mnt -name '.*.vou-*' -o -name bundle.journal | tr '\n' ' '
}
install() { # LOG
    VOU_BUNDLE_ROOT=$mnt TMPDIR=/tmp sh $work/install.sh > "$1" 2>&1
}
cuts() {
    dmesg | grep -c 'emulating a power cut'
}

n=1
sets=
while [ $n -le 400 ]; do
    rm -f /tmp/powercut.restarted $work/boot.log
    fresh || { check 1 "a fresh flash with the old set ($n)"; break; }
    before=$(cuts)
    echo $n > $dbg/tst_emulate_power_cut_min
    echo $n > $dbg/tst_emulate_power_cut_max
    echo 3 > $dbg/tst_emulate_power_cut
    install $work/install.log
    st=$?
    if [ "$(cuts)" = "$before" ]; then
        # The install made fewer header writes than N: it went through.
        check $([ $st = 0 ] && [ "$(which_set)" = new ] && [ -z "$(litter)" ]; echo $?) \
            "armed for header write $((n + 1)), which never came: the install puts the new set in place (status $st)"
        detach
        break
    fi
    boot
    booted=$?
    set=$(which_set)
    left=$(litter)
    echo "powercut: cut at header write $((n + 1)): installer status $st, \"$(tail -n 1 $work/install.log)\";" \
        "after the boot: the $set set${left:+, left: $left}$(sed 's/^/; /' $work/boot.log 2>/dev/null)"
    sets="$sets $set"
    check $([ $booted = 0 ] && [ $set != mixed ] && [ -z "$left" ]; echo $?) \
        "cut at header write $((n + 1)): the boot ends with the whole $set set and nothing beside it"
    install $work/next.log
    st=$?
    check $([ $st = 0 ] && [ "$(which_set)" = new ] && [ -z "$(litter)" ] &&
        grep -q '^new restart$' /tmp/powercut.restarted; echo $?) \
        "cut at header write $((n + 1)): the next install goes through and restarts the new service (status $st)"
    [ $st = 0 ] || cat $work/next.log
    detach
    n=$((n + 1))
done
olds=$(echo $sets | tr ' ' '\n' | grep -c '^old$')
news=$(echo $sets | tr ' ' '\n' | grep -c '^new$')
echo "powercut: $((n - 1)) cut points: the old set after $olds, the new set after $news"
check $([ "$olds" -gt 0 ] && [ "$news" -gt 0 ]; echo $?) "the cuts fall both before and after the install's point of no return"
finish
