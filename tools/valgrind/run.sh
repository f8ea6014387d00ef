#!/usr/bin/env bash
# The show under valgrind's memcheck: one whole run of the built skenzatron,
# with no terminal, standard output to a file and a key file as standard
# input, and one run of the show's tests on simulated time. Any memory error
# or leak fails the run.
#
#   tools/valgrind/run.sh [build folder]   (default: build)
#
# The folder must be configured; the two programs are built in it first. The
# reports stay in <build>/valgrind/. Skipped, with a message, where valgrind
# is not installed (a failure where SKENZATRON_REQUIRE_TOOLS=1).
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
build=$(cd "${1:-$root/build}" && pwd)
out=$build/valgrind

if ! command -v valgrind >/dev/null; then
    # Where every tool is required (CI), a missing one is a failure.
    if [ "${SKENZATRON_REQUIRE_TOOLS:-}" = 1 ]; then
        echo "valgrind: not installed, and SKENZATRON_REQUIRE_TOOLS=1" >&2
        exit 1
    fi
    echo "valgrind: not installed, SKIPPED"
    exit 0
fi

cmake --build "$build" --target skenzatron show_sequence_test -j "$(nproc)"
rm -rf "$out"
mkdir -p "$out"

memcheck=(valgrind --tool=memcheck --error-exitcode=99 --leak-check=full
          --show-leak-kinds=definite,indirect,possible
          --errors-for-leak-kinds=definite,indirect,possible --track-origins=yes)
failed=0

# One keystroke for the key wait, as a key file gives it.
printf 'k' >"$out/keys"
echo "== skenzatron, headless, under memcheck"
started=$(date +%s.%N)
status=0
# setsid: no controlling terminal, so the show runs as it does in a pipeline.
env -u TMUX TERM=xterm-256color setsid -w "${memcheck[@]}" --log-file="$out/skenzatron.memcheck" \
    "$build/skenzatron" <"$out/keys" >"$out/skenzatron.out" 2>"$out/skenzatron.err" || status=$?
elapsed=$(awk -v a="$started" -v b="$(date +%s.%N)" 'BEGIN { print b - a }')
errors=$(sed -n 's/.*ERROR SUMMARY: \([0-9]*\) errors.*/\1/p' "$out/skenzatron.memcheck" | tail -n 1)
printf 'exit %d in %.1f s, memcheck errors: %s\n' "$status" "$elapsed" "${errors:-?}"
grep -E 'definitely lost|indirectly lost|possibly lost|All heap blocks were freed|in use at exit' \
    "$out/skenzatron.memcheck" | sed 's/^==[0-9]*== */   /'
for text in "Stub exec failed:" "The doctor at vusk research says : "; do
    if ! grep -aqF "$text" "$out/skenzatron.out"; then
        echo "the output lacks \"$text\"" >&2
        failed=1
    fi
done
if [[ $status -ne 0 || ${errors:-1} -ne 0 ]]; then
    echo "skenzatron under memcheck FAILED; see $out/skenzatron.memcheck" >&2
    failed=1
fi

# The tests are split into as many shards as there are cores, each under a
# memcheck of its own: memcheck runs a program on one core.
shards=$(nproc)
echo "== show_sequence_test (simulated time) under memcheck, $shards shards"
pids=()
for ((shard = 0; shard < shards; shard++)); do
    GTEST_TOTAL_SHARDS=$shards GTEST_SHARD_INDEX=$shard \
        "${memcheck[@]}" --log-file="$out/show_sequence_test.$shard.memcheck" \
        "$build/tests/show_sequence_test" >"$out/show_sequence_test.$shard.out" 2>&1 &
    pids+=($!)
done
for ((shard = 0; shard < shards; shard++)); do
    status=0
    wait "${pids[$shard]}" || status=$?
    log=$out/show_sequence_test.$shard.memcheck
    errors=$(sed -n 's/.*ERROR SUMMARY: \([0-9]*\) errors.*/\1/p' "$log" | tail -n 1)
    echo "shard $shard: exit $status, memcheck errors: ${errors:-?}, $(grep -E '^\[  PASSED  \]|^\[  FAILED  \]' "$out/show_sequence_test.$shard.out" | head -n 1)"
    if [[ $status -ne 0 || ${errors:-1} -ne 0 ]]; then
        echo "show_sequence_test under memcheck FAILED; see $log" >&2
        failed=1
    fi
done

exit "$failed"
