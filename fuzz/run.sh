#!/usr/bin/env bash
# Builds the fuzz targets with clang, replays their seed corpora and every
# regression case, then fuzzes each target for a bounded time and reports the
# executions and coverage reached, on the terminal and in
# build-fuzz/fuzz-report.md.
#
#   FUZZ_SECONDS  seconds of fuzzing per target (default 60; 0 replays only)
#   FUZZ_BUILD    the build folder (default build-fuzz at the top)
#   FUZZ_TARGETS  the targets to run (default all six)
#   FUZZ_JOBS     targets fuzzed at once (default: the number of cores)
#
# A crash, a failed property or a hang stops nothing else: the input is kept
# under build-fuzz/artifacts/<target>/, and the script fails at the end. Copy
# the input to fuzz/regressions/<target>/ to replay it from then on.
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build=${FUZZ_BUILD:-$root/build-fuzz}
seconds=${FUZZ_SECONDS:-60}
read -r -a targets <<<"${FUZZ_TARGETS:-ansi_console key_decoder renderer replies proxy_header visitor_requests}"

mkdir -p "$build"
CC=${CC:-clang-14} CXX=${CXX:-clang++-14} cmake -S "$root" -B "$build" \
    -DCMAKE_BUILD_TYPE=RelWithDebInfo -DSKENZATRON_FUZZ=ON \
    -DSKENZATRON_TESTS=OFF -DSKENZATRON_BENCH=OFF >"$build/configure.log" 2>&1 ||
    { cat "$build/configure.log"; exit 1; }
cmake --build "$build" --target fuzz_targets -j "$(nproc)"

# One target: replay, then fuzz. Its report row goes to $results/<target>.row
# and a failure to $results/<target>.failed, so that targets can run side by
# side.
results=$build/results
rm -rf "$results"
mkdir -p "$results"
fuzz_target() {
    local target=$1
    local exe=$build/fuzz_$target
    local seeds=$root/fuzz/corpus/$target
    local regressions=$root/fuzz/regressions/$target
    local logs=$build/logs
    local artifacts=$build/artifacts/$target/
    mkdir -p "$logs" "$artifacts"

    # Seeds and regression cases, each input once.
    local replay=("$seeds"/*)
    local regression_count=0
    if [[ -d $regressions ]]; then
        for input in "$regressions"/*; do
            [[ -f $input ]] || continue
            replay+=("$input")
            regression_count=$((regression_count + 1))
        done
    fi
    echo "== $target: replaying ${#replay[@]} inputs ($regression_count regression cases)"
    if ! "$exe" -artifact_prefix="$artifacts" "${replay[@]}" >"$logs/$target.replay.log" 2>&1; then
        tail -n 40 "$logs/$target.replay.log"
        echo "$target (replay)" >"$results/$target.failed"
        echo "| $target | ${#replay[@]} | replay failed | | | | | |" >"$results/$target.row"
        return
    fi

    if [[ $seconds -eq 0 ]]; then
        echo "| $target | ${#replay[@]} | replayed | 0 | | | | |" >"$results/$target.row"
        return
    fi

    # New inputs go to a working corpus in the build folder, never into the
    # committed seeds.
    local work=$build/corpus/$target
    mkdir -p "$work"
    echo "== $target: fuzzing for $seconds s"
    local status=0
    "$exe" "$work" "$seeds" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 \
        -max_len=8192 -print_final_stats=1 -artifact_prefix="$artifacts" \
        >"$logs/$target.log" 2>&1 || status=$?
    local executions rate last cov ft corpus result
    executions=$(sed -n 's/^stat::number_of_executed_units: *//p' "$logs/$target.log" | tail -n 1)
    rate=$(sed -n 's/^stat::average_exec_per_sec: *//p' "$logs/$target.log" | tail -n 1)
    # The last status line: "#N DONE cov: C ft: F corp: K/..." (or the last
    # line printed before a crash).
    last=$(grep -E '^#[0-9]+' "$logs/$target.log" | tail -n 1 || true)
    cov=$(sed -n 's/.* cov: \([0-9]*\).*/\1/p' <<<"$last")
    ft=$(sed -n 's/.* ft: \([0-9]*\).*/\1/p' <<<"$last")
    corpus=$(sed -n 's/.* corp: \([0-9]*\)\/.*/\1/p' <<<"$last")
    if [[ $status -eq 0 ]]; then
        result=passed
    else
        result="FAILED (exit $status)"
        echo "$target" >"$results/$target.failed"
        grep -E 'does not hold|ERROR: |SUMMARY: |Test unit written' "$logs/$target.log" | head -n 20 || true
    fi
    printf '%-13s %4s s  %10s executions  %8s exec/s  cov: %-5s ft: %-6s corpus: %s  %s\n' \
        "$target" "$seconds" "${executions:-?}" "${rate:-?}" "${cov:-?}" "${ft:-?}" \
        "${corpus:-?}" "$result"
    echo "| $target | ${#replay[@]} | $result | $seconds | ${executions:-?} | ${rate:-?} | ${cov:-?} | ${ft:-?} |" \
        >"$results/$target.row"
}

# A fuzzer keeps one core busy: as many run at once as there are cores, so
# that a bounded time a target costs the run less where cores are free.
jobs=${FUZZ_JOBS:-$(nproc)}
running=0
for target in "${targets[@]}"; do
    if [[ $running -ge $jobs ]]; then
        wait -n || true
        running=$((running - 1))
    fi
    fuzz_target "$target" &
    running=$((running + 1))
done
wait

failed=()
rows=()
for target in "${targets[@]}"; do
    if [[ -f $results/$target.row ]]; then
        rows+=("$(cat "$results/$target.row")")
    else
        rows+=("| $target | | did not finish | | | | | |")
        failed+=("$target (did not finish)")
    fi
    if [[ -f $results/$target.failed ]]; then
        failed+=("$(cat "$results/$target.failed")")
    fi
done

{
    echo "# Fuzzing"
    echo
    echo "$(date -u '+%Y-%m-%d %H:%M UTC'), $(git -C "$root" rev-parse --short HEAD 2>/dev/null || echo unknown)," \
        "$("${CXX:-clang++-14}" --version | head -n 1), $seconds s per target"
    echo
    echo "| target | inputs replayed | result | seconds | executions | exec/s | cov | ft |"
    echo "| --- | --- | --- | --- | --- | --- | --- | --- |"
    printf '%s\n' "${rows[@]}"
} >"$build/fuzz-report.md"
echo "== report: $build/fuzz-report.md"

if [[ ${#failed[@]} -gt 0 ]]; then
    echo "FAILED: ${failed[*]}; inputs under $build/artifacts/" >&2
    exit 1
fi
