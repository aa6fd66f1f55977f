#!/bin/sh
# /init of the ARM test machine: the unit's own armhf programs on Debian's
# armmp kernel. Each section prints its program's lines and then
# "section NAME: N passed, N failed"; the last line sums them up.
# vou.machine=virt (the default) runs every section; vou.machine=cubieboard
# (the Cortex-A8 model) the fracclk, NAND and update ones and the real USB
# link's cable scenarios (section usb), then ends qemu
# through semihosting (that model does not stop on poweroff).
# vou.profile=2637 (the unit bundle's static build) runs every program of
# ours under /bin/linux2637, the kernel answering as the unit's Linux 2.6.37,
# and adds the profile section, which shows the profile is faithful.
/bin/busybox --install -s /bin
export PATH=/bin:/sbin:/usr/sbin
mount -t devtmpfs devtmpfs /dev
mount -t proc proc /proc
mount -t sysfs sysfs /sys
mount -t tmpfs tmpfs /tmp
mkdir -p /dev/pts
mount -t devpts devpts /dev/pts
# What the unit tests expect of a machine: a loopback interface, a host name.
ifconfig lo 127.0.0.1 up
echo vou-arm > /etc/hostname
mkdir -p /var /mnt/userdata/tmp
# Guest programs of the tests check for this before touching anything.
touch /etc/vou-vm-guest
release=$(uname -r)
mods=/lib/modules/$release/extra
machine=virt
profile=none
for arg in $(cat /proc/cmdline); do
    case $arg in
    vou.machine=*) machine=${arg#vou.machine=} ;;
    vou.profile=*) profile=${arg#vou.profile=} ;;
    esac
done
# How our programs are run: plainly, or as on the unit's kernel. The guest's
# BusyBox (a static glibc 2.36 program) stands in for the unit's own, whose
# C library is built for its kernel: its calls go on to the kernel as they are.
# So do openssl's (Debian's, of glibc 2.36), which plays the owner's
# workstation in the unit tests' signing recipes: a unit has none.
run=
[ "$profile" = 2637 ] && run="/bin/linux2637 --native /bin/busybox --native /bin/openssl"
echo "vm: arm: $(uname -m) $(grep -m1 'CPU part' /proc/cpuinfo | tr -d '\t') on $machine, kernel $release, profile $profile"

total_passed=0
total_failed=0
# Adds a section's "N passed, N failed" (the last such line of FILE) to the
# totals; a section without one counts as one failure.
count() { # NAME FILE
    line=$(grep -E '^[0-9]+ passed, [0-9]+ failed$' "$2" | tail -1)
    if [ -z "$line" ]; then
        line="0 passed, 1 failed"
    fi
    set -- "$1" $line
    total_passed=$((total_passed + $2))
    total_failed=$((total_failed + $4))
    echo "section $1: $2 passed, $4 failed"
}
# One check of this script: "ok - ..." or "FAIL - ..." into FILE.
check() { # FILE CONDITION_STATUS TEXT
    if [ "$2" = 0 ]; then echo "ok - $3"; else echo "FAIL - $3"; fi | tee -a "$1"
}
# Closes a file of this script's own checks with its count line.
close_checks() { # FILE
    p=$(grep -c '^ok - ' "$1")
    f=$(grep -c '^FAIL - ' "$1")
    echo "$p passed, $f failed" >> "$1"
}

# ---------------------------------------------------------------- modules
modprobe softdog soft_noboot=1 || echo "vm: softdog did not load"
# As the amd64 machine: 64 MiB large-page NAND cut into blocks 0-7, 8-15,
# 16-31 and the rest; chip blocks 18 and 21 (mtd2's 2 and 5) bad, block 24
# (mtd2's 8) fails its first erase. Blocks 35 and 50 (mtd3's 3 and 18) are
# bad too, for the comparison with mtd-utils on mtd3.
modprobe nandsim first_id_byte=0x20 second_id_byte=0xa2 third_id_byte=0x00 fourth_id_byte=0x15 \
    parts=8,8,16 badblocks=18,21,35,50 weakblocks=24:0 || echo "vm: nandsim did not load"
cat /proc/mtd

# ---------------------------------------------------------------- fracclk
echo "== fracclk alone (must be refused)"
insmod $mods/fracclk.ko
alone=$?
echo "== vpss stand-in, then fracclk"
insmod $mods/vpss.ko
stub=$?
insmod $mods/fracclk.ko
loaded=$?
$run /bin/fracclk_vm_test /bin/outmode $alone $stub $loaded > /tmp/fracclk.out 2>&1
cat /tmp/fracclk.out
count fracclk /tmp/fracclk.out

# ------------------------------------------------- the amd64 tier's checks
# busybox's reboot signals init with SIGTERM: record the request.
trap 'echo requested > /tmp/reboot.requested' TERM
# Waits (at most LIMIT_S) for a file, or for a line in it.
wait_for() { # LIMIT_S FILE [PATTERN]
    n=0
    while [ $n -lt $(($1 * 2)) ]; do
        if [ -e "$2" ] && { [ -z "${3:-}" ] || grep -q -E "$3" "$2"; }; then
            return 0
        fi
        sleep 0.5
        n=$((n + 1))
    done
    return 1
}
# On a machine without a second UART the host's part is played here, by the
# armhf host tool, through a pair of pseudo-terminals.
guest_host() {
    c=/tmp/guest-host.out
    : > $c
    run() { # WANT ARGS...
        want=$1
        shift
        /bin/vou-update -d /dev/ttyACM0 -q "$@" >> /tmp/guest-host.log 2>&1
        st=$?
        check $c $([ $st = "$want" ]; echo $?) "guest host: vou-update $* exits with $st (want $want)"
    }
    if wait_for 400 /tmp/system.out '^vm: update is serving /dev/ttyGS0'; then
        run 0 push /etc/vm/good.tar.gz
        run 0 reboot 100
    fi
    if wait_for 300 /tmp/update2.serving; then
        run 12 push /etc/vm/good.tar.gz
        wait_for 120 /tmp/key.removed
        run 13 --force push /etc/vm/f1.tar.gz
        run 16 push /etc/vm/e0.tar.gz
        run 0 state
        run 0 reboot 0
    fi
    close_checks $c
}
if [ "$machine" = virt ]; then
    # The update service's serial gadget is the second port of the PCI UART
    # (ttyS1, wired to a host pseudo-terminal by qemu).
    ln -s /dev/ttyS1 /dev/ttyGS0
else
    /bin/arm_guest_test relay > /tmp/relay.out 2>&1 &
    relay_pid=$!
    wait_for 30 /dev/ttyACM0
    cat /tmp/relay.out
    guest_host &
    guest_host_pid=$!
fi
gs=$(readlink /dev/ttyGS0)
if [ "$machine" = virt ]; then
    sections="watchdog nand update time console"
else
    sections="nand update"
fi
# Lines go to the console as they come (the host waits for one of them).
$run /bin/vm_system_test $sections 2>&1 | tee /tmp/system.out &
tee_pid=$!
while kill -0 "$tee_pid" 2>/dev/null; do
    wait "$tee_pid"
done
count system /tmp/system.out

# ------------------------------------------ update: second phase, memory
c=/tmp/update2.out
: > $c
rm -f /tmp/reboot.requested /tmp/upgradefinish.ran
$run /bin/update > /tmp/update2.log 2>&1 &
upid=$!
n=0
while [ $n -lt 100 ] && ! ls -l /proc/$upid/fd 2>/dev/null | grep -q "$gs"; do
    sleep 0.2
    n=$((n + 1))
done
ls -l /proc/$upid/fd 2>/dev/null | grep -q "$gs"
check $c $? "a fresh update holds $gs open"
sleep 3
if [ -r /proc/$upid/smaps_rollup ]; then
    rss=$(awk '/^Rss:/ {print $2}' /proc/$upid/smaps_rollup)
    pss=$(awk '/^Pss:/ {print $2}' /proc/$upid/smaps_rollup)
    dirty=$(awk '/^Private_Dirty:/ {print $2}' /proc/$upid/smaps_rollup)
    anon=$(awk '/^Anonymous:/ {print $2}' /proc/$upid/smaps_rollup)
    # Files in the initramfs have no backing store: their pages count as
    # dirty. On the unit's flash only the anonymous ones would.
    echo "vm: memory of the idle armhf update: Rss $rss kB, Pss $pss kB, Private_Dirty $dirty kB" \
        "(of which Anonymous $anon kB; the rest is program and library pages, dirty in a ramfs)"
fi
$run /bin/update > /tmp/update-second.log 2>&1
second=$?
grep -q '^update already run,exit!$' /tmp/update-second.log
check $c $(( second != 255 || $? != 0 )) "a second update prints \"update already run,exit!\" and ends with 255 ($second)"
kill -0 $upid 2>/dev/null
check $c $? "the first update keeps running"
# The next push is refused with F2: the unit trusts a key now, and the
# host's archive is not signed. Once it has been refused the key goes again,
# for the pushes after it (the host waits for the line saying so).
mkdir -p /etc/update
cp /etc/vm/trusted_key.pem /etc/update/trusted_key.pem
echo "vm: arm: update serving again"
touch /tmp/update2.serving
if wait_for 300 /tmp/update2.log '^ERROR: signed archive refused'; then
    rm -f /etc/update/trusted_key.pem
    echo "vm: arm: trusted key removed"
    touch /tmp/key.removed
fi
n=0
while [ ! -e /tmp/reboot.requested ] && [ $n -lt 600 ] && kill -0 $upid 2>/dev/null; do
    sleep 0.5
    n=$((n + 1))
done
[ -e /tmp/reboot.requested ]
check $c $? "the host's pushes ended with a reboot request"
[ "$(grep -c '^ERROR: signed archive refused' /tmp/update2.log)" = 1 ]
check $c $? "with a trusted key, update refused the unsigned archive once (F2)"
[ "$(grep -c '^ERROR: Usbupdate_Deal_DM368$' /tmp/update2.log)" = 2 ]
check $c $? "update reported two failed installs (unpacking, finishing script)"
[ ! -e /mnt/userdata/tmp/usbupdate.tar.gz ] && [ ! -L /mnt/userdata/tmp/usbupdate.tar.gz ]
check $c $? "no archive is left behind"
[ ! -e /tmp/upgradefinish.ran ]
check $c $? "the failing finishing script left no success mark"
$run /bin/arm_guest_test e0image > /tmp/e0image.out 2>&1
check $c $? "the image of the archive whose script failed stays in /dev/mtd2 (nothing is undone)"
kill -INT $upid
close_checks $c
echo "--- update's output (second phase)"
cat /tmp/update2.log
echo "---"
count update2 $c
if [ -n "${guest_host_pid:-}" ]; then
    while kill -0 $guest_host_pid 2>/dev/null; do
        wait $guest_host_pid
    done
    kill $relay_pid
    cat /tmp/guest-host.log
    count guest-host /tmp/guest-host.out
fi

# ------------------------------------- the start-up script, a bundle update
# The real /etc/init.d/S90update under this BusyBox (its sh and applets, /var
# on the initramfs, where inode numbers are small), the host played here by
# the armhf host tool through the relay's pseudo-terminals: start, status,
# restart, a restart from an archive's finishing script, a bundle update by
# the real installer that vou-update pack --bundle made, stop.
initscript() {
    c=/tmp/initscript.out
    : > $c
    S=/etc/init.d/S90update
    # A process that has ended but not been reaped (the services this
    # script starts are orphans that this shell, process 1, adopts) is a
    # zombie in every thread, and kill -0 still finds it.
    ended() { # PID
        for t in /proc/"$1"/task/*/status; do
            [ -e "$t" ] || continue
            grep -qs '^State:[[:space:]]*Z' "$t" || return 1
        done
        return 0
    }
    gone() { # PID
        n=0
        while ! ended "$1"; do
            [ $n -lt 120 ] || return 1
            sleep 0.5
            n=$((n + 1))
        done
    }
    gone $upid
    wait $upid 2>/dev/null
    rm -f /dev/ttyGS0
    /bin/arm_guest_test relay > /tmp/relay-initscript.out 2>&1 &
    irelay_pid=$!
    wait_for 30 /dev/ttyACM0
    mkdir -p /usr/bin
    if [ -n "$run" ]; then
        # Started from under the profile (the waiter of a restart that a
        # finishing script asked for), the program stays under it: the
        # filter is inherited, and its supervisor serves while any process
        # under it is left.
        {
            echo '#!/bin/sh'
            echo 'grep -qs "^Seccomp:[[:space:]]*2" /proc/$$/status && exec /bin/update "$@"'
            echo "exec $run /bin/update \"\$@\""
        } > /usr/bin/update
        chmod 0755 /usr/bin/update
    else
        cp /bin/update /usr/bin/update
    fi
    state() { /bin/vou-update -d /dev/ttyACM0 -q state > /dev/null 2>> /tmp/initscript-host.log; }
    # Waits (at most 60 tries) for a service of another pid than $1 to answer.
    serves_anew() { # OLD_PID
        n=0
        while [ $n -lt 60 ]; do
            p=$(tr -d '\000' < /var/update.pid 2>/dev/null)
            if [ -n "$p" ] && [ "$p" != "$1" ] && state; then
                return 0
            fi
            sleep 0.5
            n=$((n + 1))
        done
        return 1
    }
    pid_now() { tr -d '\000' < /var/update.pid; }
    # Hundredths of a second since boot.
    uptime_cs() {
        read -r up _ < /proc/uptime
        echo $((${up%.*} * 100 + 1${up#*.} - 100))
    }

    out=$($S status)
    st=$?
    check $c $([ $st = 1 ] && [ "$out" = "update is not running" ]; echo $?) "S90update status, nothing started: \"$out\""
    out=$($S start)
    st=$?
    check $c $([ $st = 0 ] && [ "$out" = "Starting update" ]; echo $?) "S90update start: \"$out\""
    serves_anew none
    check $c $? "the service it started answers the host"
    p1=$(pid_now)
    out=$($S status)
    st=$?
    check $c $([ $st = 0 ] && [ "$out" = "update is running (pid $p1)" ]; echo $?) "S90update status: \"$out\""
    out=$($S start)
    check $c $([ "$out" = "update: already running" ]; echo $?) "a second start: \"$out\""
    out=$($S restart 2>&1)
    st=$?
    check $c $([ $st = 0 ] && [ "$out" = "Stopping update
Starting update" ]; echo $?) "S90update restart: \"$out\""
    ended "$p1"
    check $c $? "the first instance ($p1) ended before the restart returned"
    serves_anew "$p1"
    check $c $? "a new instance answers"
    p2=$(pid_now)
    /bin/vou-update -d /dev/ttyACM0 -q push /etc/vm/restart.tar.gz >> /tmp/initscript-host.log 2>&1
    check $c $? "a push whose finishing script runs S90update restart is answered 00"
    check $c $([ "$(cat /tmp/restart.status 2>/dev/null)" = 0 ]; echo $?) "that restart exits with 0: $(cat /tmp/restart.out 2>/dev/null)"
    gone "$p2"
    check $c $? "the instance that ran the install ($p2) ended"
    serves_anew "$p2"
    check $c $? "the waiter the restart left started a new instance, which answers"
    p3=$(pid_now)
    before=$(ls -i /usr/bin/update)
    /bin/vou-update -d /dev/ttyACM0 -q push /etc/vm/bundle-update.tar.gz >> /tmp/initscript-host.log 2>&1
    check $c $? "a bundle update is answered 00"
    grep -q '^upgradefinish: installed the 7 files of the bundle$' /var/log/update.log
    check $c $? "the bundle's installer put its 7 files in place"
    check $c $([ "$(cat /usr/bin/bundle-mark 2>/dev/null)" = v2 ]; echo $?) "the bundle's new file is there"
    gone "$p3"
    check $c $? "the instance that installed the bundle ($p3) ended"
    serves_anew "$p3"
    check $c $? "a new instance answers after the bundle"
    p4=$(pid_now)
    set -- $before $(ls -i /usr/bin/update)
    check $c $([ "$1" != "$3" ]; echo $?) "/usr/bin/update was replaced by a rename (inode $1, now $3)"
    exe=$(readlink /proc/$p4/exe)
    check $c $([ "$exe" = /usr/bin/update ]; echo $?) "the new instance runs the bundle's program: $exe"
    # The same bundle pushed with --reboot: the host waits for the instance
    # the finishing script starts to answer, then asks it for the reboot.
    rm -f /tmp/reboot.requested
    t0=$(uptime_cs)
    out=$(/bin/vou-update -d /dev/ttyACM0 -q --reboot 0 push /etc/vm/bundle-update.tar.gz 2>> /tmp/initscript-host.log)
    st=$?
    t1=$(uptime_cs)
    check $c $([ $st = 0 ]; echo $?) "a bundle push with --reboot succeeds ($st): $out"
    case $out in *"; reboot in 0 ms"*) r=0 ;; *) r=1 ;; esac
    check $c $r "the host reports the reboot requested after the install"
    waited=$(echo "$out" | sed -n 's/.*\(the service answered again after [0-9.]* s\).*/\1/p')
    echo "vm: arm: bundle push with --reboot: $(((t1 - t0) * 10)) ms from the push's start to the reboot request answered (${waited:-answered at once})"
    gone "$p4"
    check $c $? "the instance that installed the bundle again ($p4) ended"
    wait_for 10 /tmp/reboot.requested
    check $c $? "the reboot request reached the new instance, which asked init to reboot"
    serves_anew "$p4"
    check $c $? "the instance that took the reboot request answers"
    p4=$(pid_now)
    out=$($S stop 2>&1)
    st=$?
    check $c $([ $st = 0 ] && [ "$out" = "Stopping update" ]; echo $?) "S90update stop: \"$out\""
    ended "$p4"
    check $c $? "the service ($p4) ended before stop returned"
    out=$($S status)
    st=$?
    check $c $([ $st = 1 ] && [ "$out" = "update is not running" ]; echo $?) "S90update status after stop: \"$out\""
    handed=$(grep -c 'receive sigint!process quit,let kernel feed watchdog!!!' /var/log/update.log)
    check $c $([ "$handed" = 5 ]; echo $?) "each of the 5 instances handed the watchdog over ($handed)"
    kill $irelay_pid
    close_checks $c
    echo "--- the service's log (/var/log/update.log)"
    cat /var/log/update.log
    cat /tmp/initscript-host.log 2>/dev/null
    echo "---"
    count initscript $c
}
initscript

if [ "$machine" = cubieboard ]; then
    # ------------------------------------------------ a real USB link
    # The service's /dev/ttyGS0 and usb0 a configfs gadget on dummy_hcd, the
    # armhf host tool on cdc_acm's tty and cdc_ether's interface; the cable
    # scenarios pull and replug it. The relay's links go first: the gadget's
    # and the host driver's device nodes take their names.
    rm -f /dev/ttyGS0 /dev/ttyACM0
    # The fracclk section laid the display driver's attributes on a tmpfs
    # over /sys/devices/platform, where dummy_hcd's devices live: lift it.
    umount /sys/devices/platform 2>/dev/null
    for m in configfs libcomposite dummy_hcd usb_f_acm usb_f_ecm cdc_acm cdc_ether; do
        modprobe $m || echo "vm: $m did not load"
    done
    grep -q configfs /proc/mounts || mount -t configfs none /sys/kernel/config
    $run /bin/usb_vm_test /bin/vou-update > /tmp/usb.out 2>&1
    cat /tmp/usb.out
    count usb /tmp/usb.out
fi

if [ "$machine" = virt ]; then
    # ------------------------------------------------ time, NAND writer
    # The NAND comparison runs mtd-utils, Debian's dynamically linked
    # programs, which cannot start under the profile (see its section): it
    # runs plainly. Our NAND writer runs under the profile in the system
    # and update sections.
    { $run /bin/arm_guest_test time32 && /bin/arm_guest_test nandwrite; } > /tmp/arm.out 2>&1
    cat /tmp/arm.out
    count arm /tmp/arm.out

    # ------------------------------------------------ sdireg, buzzcmd
    c=/tmp/tools.out
    : > $c
    out=$($run /bin/sdireg 0x12 2>&1)
    check $c $([ "$out" = "get gv7600 reg val failed" ]; echo $?) "sdireg without the driver: \"$out\""
    insmod $mods/gv7600.ko
    check $c $? "the GV7600 stand-in loads"
    out=$($run /bin/sdireg 0x12 2>&1)
    check $c $([ "$out" = "0x12: 0xa012(40978)" ]; echo $?) "sdireg 0x12 reads the stand-in's register: \"$out\""
    out=$($run /bin/sdireg 0x3ff 0xbeef 2>&1)
    st=$?
    check $c $([ -z "$out" ] && [ $st = 0 ]; echo $?) "sdireg 0x3ff 0xbeef writes silently (status $st)"
    out=$($run /bin/sdireg 0x3ff 2>&1)
    check $c $([ "$out" = "0x3ff: 0xbeef(48879)" ]; echo $?) "and reads it back: \"$out\""
    out=$($run /bin/sdireg 0x400 2>&1)
    check $c $([ "$out" = "get gv7600 reg val failed" ]; echo $?) "an address the driver refuses: \"$out\""
    # buzzcmd's UART is the PCI UART's first port, written to a host file.
    ln -s /dev/ttyS0 /dev/ttyO1
    $run /bin/buzzcmd 1
    check $c $? "buzzcmd 1 on /dev/ttyO1 (the first PCI UART)"
    $run /bin/buzzcmd 3
    check $c $? "buzzcmd 3 on /dev/ttyO1"
    close_checks $c
    count tools $c

    # --------------------------------------- the library's unit tests
    # Every file system of kernel attributes mounted, for the file tests'
    # check of their types (the unit's 2.6.37 headers name none of the last three).
    for fs in debugfs tracefs securityfs cgroup cgroup2; do
        mkdir -p /tmp/pfs/$fs
        opts=
        [ $fs = cgroup ] && opts="-o none,name=vou"
        mount -t $fs $opts none /tmp/pfs/$fs || echo "vm: $fs could not be mounted"
    done
    c=/tmp/gtest.out
    : > $c
    cd /tmp
    for t in /opt/gtest/*; do
        name=${t##*/}
        $run "$t" --gtest_brief=1 > /tmp/gtest-$name.log 2>&1
        st=$?
        r=$(sed -nE 's/^\[==========\] ([0-9]+) tests? from .* ran\..*$/\1/p' /tmp/gtest-$name.log)
        p=$(sed -nE 's/^\[  PASSED  \] ([0-9]+) tests?\.$/\1/p' /tmp/gtest-$name.log)
        # Brief output names each failed test (once or twice; a parametrised
        # one with ", where GetParam() = ..."), with no count; it counts the
        # skipped ones ("N tests."; "N tests, listed below:" without
        # --gtest_brief).
        f=$(sed -nE 's/^\[  FAILED  \] ([^ ,]+)(, where .*)? \([0-9]+ ms\)$/\1/p' /tmp/gtest-$name.log | sort -u | wc -l)
        s=$(sed -nE 's/^\[  SKIPPED \] ([0-9]+) tests?(\.|, listed below:)$/\1/p' /tmp/gtest-$name.log)
        echo "gtest $name: status $st, ${r:-0} ran, ${p:-0} passed, ${f:-0} failed, ${s:-0} skipped"
        # Every test that ran is counted once: a count misread fails the section.
        miscount=0
        if [ -n "$p" ] && [ $((p + f + ${s:-0})) != "${r:-0}" ]; then
            echo "gtest $name: $p passed + $f failed + ${s:-0} skipped is not the ${r:-0} that ran"
            miscount=1
        fi
        if [ "$st" != 0 ] || [ -z "$p" ]; then
            grep -E '^\[  FAILED  \]|Failure|error' /tmp/gtest-$name.log | head -20
            tail -5 /tmp/gtest-$name.log
        fi
        echo "${p:-0} ${f:-0} ${s:-0} $st $miscount" >> /tmp/gtest.counts
    done
    cd /
    awk '{p += $1; f += $2 + $5; s += $3; if ($4 != 0 && $2 == 0) f++} END {printf "gtest: %d skipped\n%d passed, %d failed\n", s, p, f}' \
        /tmp/gtest.counts > $c
    cat $c
    count gtest $c
fi

if [ "$profile" = none ] && [ "$machine" = virt ]; then
    # ------------------------------------------------ a power cut on flash
    # The installer is a BusyBox sh script and mtd-utils cannot start under
    # the profile: it runs in the plain run alone.
    sh /bin/powercut.sh /etc/vm/powercut-old.tar.gz /etc/vm/powercut-update.tar.gz /etc/vm/powercut-new.sha256 \
        > /tmp/powercut.out 2>&1
    cat /tmp/powercut.out
    count powercut /tmp/powercut.out
fi

if [ "$profile" = 2637 ] && [ "$machine" = virt ]; then
    # ---------------------------------- the 2.6.37 profile is faithful
    # The same checks plainly and under the profile, then what the unit's
    # kernel does to programs without our shims.
    c=/tmp/profile.out
    : > $c
    /bin/arm_guest_test newkernel > /tmp/newkernel.out 2>&1
    check $c $? "the test kernel's own answers, run plainly"
    /bin/linux2637 /bin/arm_guest_test oldkernel > /tmp/oldkernel.out 2>&1
    check $c $? "under the profile the kernel answers as 2.6.37's"
    cat /tmp/newkernel.out /tmp/oldkernel.out
    /usr/sbin/nandwrite --version > /dev/null 2>&1
    check $c $? "a Debian program (nandwrite, dynamically linked) starts plainly"
    out=$(/bin/linux2637 /usr/sbin/nandwrite --version 2>&1)
    st=$?
    echo "$out" | grep -q 'cannot stat shared object: Invalid argument'
    check $c $(( st == 0 || $? != 0 )) "under the profile it dies in the loader, as on the unit: $(echo "$out" | head -1) (status $st)"
    out=$(/bin/linux2637 /bin/busybox ls /proc 2>&1 >/dev/null)
    check $c $([ "$out" = "ls: can't open '/proc': Invalid argument" ]; echo $?) "BusyBox of glibc 2.36 under the profile: \"$out\""
    /bin/linux2637 --native /bin/busybox /bin/busybox ls /proc > /dev/null
    check $c $? "named native, it stands in for the unit's own and lists /proc"
    /opt/bare/fileutil_test --gtest_brief=1 > /tmp/bare-plain.log 2>&1
    check $c $? "libcommon's file tests linked without the shims pass plainly"
    /bin/linux2637 /opt/bare/fileutil_test --gtest_brief=1 > /tmp/bare-2637.log 2>&1
    st=$?
    n=$(sed -nE 's/^\[  FAILED  \] ([^ ]+) \([0-9]+ ms\)$/\1/p' /tmp/bare-2637.log | sort -u | wc -l)
    check $c $([ "$st" != 0 ]; echo $?) "under the profile they fail, as on the unit (status $st, $n failed)"
    close_checks $c
    count profile $c
fi

echo "== guest done"
echo "$total_passed passed, $total_failed failed"
sync
if [ "$machine" = cubieboard ]; then
    /bin/semihost_exit
fi
poweroff -f
