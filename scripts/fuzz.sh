#!/usr/bin/env bash
# Builds the libFuzzer targets (clang, ASan + UBSan) in build/fuzz and runs
# each for a bounded time on a scratch copy of its seed corpus
# (tests/fuzz/corpus/<target>/). Exits non-zero when a build fails or any
# target reports a finding; the reproducer is left in build/fuzz/artifacts/.
#
#   FUZZ_SECONDS   run time per target (default 20)
#   FUZZ_TARGETS   space-separated subset of targets (default: all)
#   FUZZ_BUILD_DIR build directory (default: build/fuzz, the fuzz preset's)
#   VOU_JOBS       parallel build jobs (default: the number of CPUs)
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build=${FUZZ_BUILD_DIR:-$root/build/fuzz}
seconds=${FUZZ_SECONDS:-20}

if [[ -n ${FUZZ_TARGETS:-} ]]; then
    read -r -a targets <<<"$FUZZ_TARGETS"
else
    targets=()
    for src in "$root"/tests/fuzz/*_fuzz.cpp; do
        targets+=("$(basename "$src" .cpp)")
    done
fi

cmake -S "$root" --preset fuzz -B "$build" >/dev/null
cmake --build "$build" -j "${VOU_JOBS:-$(nproc)}" --target "${targets[@]}"

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
artifacts="$build/artifacts"
mkdir -p "$artifacts"

failed=()
for t in "${targets[@]}"; do
    corpus="$work/$t"
    mkdir -p "$corpus"
    if [[ -d $root/tests/fuzz/corpus/$t ]]; then
        cp "$root/tests/fuzz/corpus/$t"/* "$corpus"/ 2>/dev/null || true
    fi
    log="$work/$t.log"
    echo "== $t: ${seconds} s"
    if "$build/tests/fuzz/$t" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 \
        -print_final_stats=1 -artifact_prefix="$artifacts/$t-" "$corpus" >"$log" 2>&1; then
        grep -E '^stat::number_of_executed_units|^#[0-9]+ +DONE' "$log" | sed 's/^/   /'
    else
        failed+=("$t")
        tail -n 60 "$log"
        echo "== $t: FINDING (reproducer under $artifacts/)"
    fi
done

if ((${#failed[@]})); then
    echo "fuzz: findings in: ${failed[*]}"
    exit 1
fi
echo "fuzz: ${#targets[@]} targets, no findings"
