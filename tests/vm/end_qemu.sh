# Sourced by the runners that start qemu in the background: qemu always ends
# with the runner, whatever happens to it. The runner sets $pidfile (qemu's
# -pidfile) before it starts qemu and $qemu_job to the background job.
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
