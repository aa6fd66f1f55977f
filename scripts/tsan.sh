#!/usr/bin/env bash
# The update service under ThreadSanitizer: both channels, the transfer and
# the install, stops through S90update, in the sandbox. Fails on any race
# report of the service (the reports are written to files, since the
# service's standard error is not kept by the sandbox). VOU_JOBS: parallel
# build jobs (default: the number of CPUs).
set -euo pipefail
cd "$(dirname "$0")/.."

cmake --preset tsan >/dev/null
cmake --build --preset tsan -j "${VOU_JOBS:-$(nproc)}"
# Every program the selection names must have been built: a test program
# missing here would leave its cases out of the run in silence.
missing=0
while read -r program; do
  if [[ ! -x $program ]]; then
    echo "tsan.sh: $program was not built: its tests would not run" >&2
    missing=1
  fi
done <build/tsan/sandbox-update-programs.txt
((missing == 0)) || exit 1
reports=$PWD/build/tsan/tsan-reports
rm -rf "$reports" && mkdir -p "$reports"
TSAN_OPTIONS="log_path=$reports/report halt_on_error=0" \
  ctest --preset tsan
if compgen -G "$reports/report*" >/dev/null; then
  cat "$reports"/report*
  echo "tsan: race reports above"
  exit 1
fi
echo "tsan: no race reports"
