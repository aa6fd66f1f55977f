#!/bin/sh
# What a run spent compiling, read from ninja's own logs (.ninja_log) of the
# build trees under build/ (a package build keeps its tree's log as
# build/deb/<arch>/.ninja_log):
#
#   compile-times.sh mark FILE     notes the time the run starts
#   compile-times.sh report FILE   for each tree, the builds made since the
#                                  mark: how many, their steps, and the wall
#                                  time of each from its first step's start
#                                  to its last step's end, added up
#
# Configure runs and the kernel module builds (kbuild, not ninja) are not in.
#
# Each line of a log holds a step's start and end in milliseconds on the
# clock of the ninja run that made it, and its output's time of change in
# nanoseconds since the epoch. The steps of one run share the difference of
# the two (their run's start, to within the time between a step's end and its
# output's last write); the log is appended to by every build of its tree and
# now and then compacted out of order, so that difference is what tells one
# run from another.
set -eu
cd "$(dirname "$0")/.."
usage="usage: compile-times.sh mark|report FILE"
cmd=${1:?$usage} state=${2:?$usage}

# Steps of the same run: starts within this many milliseconds of each other.
same_run_ms=2000

# Each step since the mark: its run's start (epoch ms), its start and end.
steps() { # LOG SINCE_MS
  awk -v since="$2" '!/^#/ && NF >= 3 {
      done = int(substr($3, 1, length($3) - 6))   # ns to ms
      if (done >= since) print done - $2, $1, $2
    }' "$1" | sort -n
}

# Folds the steps of one tree into runs: "RUNS STEPS MS".
runs() {
  awk -v gap="$same_run_ms" '
    function flush() { if (n) { ms += max - min; r++ } }
    {
      if (!n || $1 - origin > gap) { flush(); origin = $1; min = $2; max = $3; n = 0 }
      if ($2 < min) min = $2
      if ($3 > max) max = $3
      n++; steps++
    }
    END { flush(); print r + 0, steps + 0, ms + 0 }'
}

seconds() { awk -v ms="$1" 'BEGIN { printf "%.1f", ms / 1000 }'; }

case $cmd in
mark)
  date +%s%3N > "$state"
  ;;
report)
  since=$(cat "$state")
  total_steps=0 total_ms=0
  for log in $( [ -d build ] && find build -name .ninja_log -not -path 'build/vm/*' | LC_ALL=C sort); do
    set -- $(steps "$log" "$since" | runs)
    [ "$2" -gt 0 ] || continue
    printf '   %-28s %2d build(s) %5d steps %7s s\n' "${log%/.ninja_log}" "$1" "$2" "$(seconds "$3")"
    total_steps=$((total_steps + $2)) total_ms=$((total_ms + $3))
  done
  printf '   %-28s %15d steps %7s s\n' "all" "$total_steps" "$(seconds "$total_ms")"
  ;;
*)
  echo "compile-times.sh: $usage" >&2
  exit 2
  ;;
esac
