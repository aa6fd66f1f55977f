#!/usr/bin/env bash
# scripts/compile-times.sh against ninja logs made up here: each case's log
# lines ("run start ms" and the step's start and end on that run's clock),
# the mark, and the report it must give. A copy of the script runs in a
# scratch tree of its own, so the checkout's build/ is not read.
set -euo pipefail
source=$1
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/scripts"
cp "$source/scripts/compile-times.sh" "$work/scripts/"
failed=0

# Writes build/$1/.ninja_log from "RUN_START START END" lines on stdin, each
# output written 3 ms before its step's end, as a compiler's output is.
log() {
  mkdir -p "$work/build/$1"
  { echo "# ninja log v5"
    awk '{ printf "%d\t%d\t%d000000\tout%d\t%x\n", $2, $3, $1 + $3 - 3, NR, NR }'
  } > "$work/build/$1/.ninja_log"
}
# CASE MARK_MS EXPECTED_REPORT
check() {
  echo "$2" > "$work/mark"
  got=$(sh "$work/scripts/compile-times.sh" report "$work/mark" | tr -s ' ')
  if [[ $got == "$3" ]]; then
    echo "ok - $1"
  else
    printf 'FAIL - %s\n  expected: %s\n  got:      %s\n' "$1" "$3" "$got"
    failed=1
  fi
  rm -rf "$work/build"
}

# A build before the mark, then two after it; the log compacted out of
# order. Spans 1,190 ms and 400 ms.
log asan <<'L'
2005000 50 405
2000100 300 1200
1000000 0 500
2000100 10 300
2005000 5 105
2000100 20 900
L
check "builds before the mark are left out; two runs of one tree, compacted out of order" 2000000 \
  " build/asan 2 build(s) 5 steps 1.6 s
 all 5 steps 1.6 s"

# A package build's kept log counts; the real-kernel tiers' cache does not.
log deb/amd64 <<'L'
3000000 0 2500
L
log vm/kmod <<'L'
3000000 0 9000
L
log default <<'L'
3000000 100 350
L
check "a package build's log counts, build/vm is not read" 2000000 \
  " build/deb/amd64 1 build(s) 1 steps 2.5 s
 build/default 1 build(s) 1 steps 0.2 s
 all 2 steps 2.8 s"

mkdir -p "$work/build"
check "no build since the mark" 2000000 " all 0 steps 0.0 s"

exit $failed
