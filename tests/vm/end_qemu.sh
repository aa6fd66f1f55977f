# Sourced by the runners that start qemu in the background: qemu always ends
# with the runner, whatever happens to it. The runner sets $pidfile (qemu's
# -pidfile) before it starts qemu, $qemu_job to the background job and $log
# to the console log wait_line reads.
qemu_job=
end_qemu() {
    if [ -s "$pidfile" ]; then
        kill "$(cat "$pidfile")" 2>/dev/null || true
    fi
    if [ -n "$qemu_job" ]; then
        wait "$qemu_job" 2>/dev/null || true
    fi
}
trap end_qemu EXIT

# Waits for a line in the console log while qemu runs; prints what matched.
wait_line() { # PATTERN LIMIT_S
    local limit=$(( $(date +%s) + $2 ))
    while [ "$(date +%s)" -le "$limit" ] && kill -0 "$qemu_job" 2>/dev/null; do
        if [ -f "$log" ] && tr -d '\r' < "$log" | grep -E -m1 "$1"; then
            return 0
        fi
        sleep 0.5
    done
    return 1
}

# The host end of the guest's serial line LABEL once qemu has named it
# (within 60 s); fails when it has not.
qemu_pty() { # LABEL
    wait_line "char device redirected to /dev/pts/[0-9]+ \\(label $1\\)" 60 |
        sed -E 's/.*(\/dev\/pts\/[0-9]+).*/\1/'
}
