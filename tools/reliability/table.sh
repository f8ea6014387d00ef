#!/usr/bin/env bash
# Runs the hostile surroundings and the kill matrix against a built
# skenzatron and writes their outcome, one real run a row, as a markdown
# table to doc/reliability.md.
#
#   tools/reliability/table.sh [build-folder] [output]
#
# The build folder (default: build) must hold terminal_hostile_tests and
# terminal_kill_tests; the cases run two at a time.
set -euo pipefail
cd "$(dirname "$0")/../.."
build=${1:-build}
output=${2:-doc/reliability.md}
tests="$build/tests/host"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

run_cases() { # binary, label
  local binary=$1 label=$2
  "$tests/$binary" --gtest_list_tests | awk '
    /^[^ ]/ { suite = $1; next }
    { print suite $1 }' >"$work/$label.list"
  # Two cases at a time, each in a run of its own, each with its own JSON.
  local n=0
  while read -r name; do
    n=$((n + 1))
    echo "$name" >"$work/$label.$n.name"
    echo "$tests/$binary --gtest_filter=$name --gtest_also_run_disabled_tests --gtest_output=json:$work/$label.$n.json >/dev/null 2>&1 || true"
  done <"$work/$label.list" | xargs -P 2 -I{} bash -c '{}'
}

start=$(date +%s)
run_cases terminal_hostile_tests hostile
run_cases terminal_kill_tests kill
seconds=$(($(date +%s) - start))

python3 - "$work" "$output" "$seconds" "$(git rev-parse --short HEAD)" "$build" <<'PY'
import glob, json, os, sys
work, output, seconds, commit, build = sys.argv[1:6]

def cases(label):
    rows = []
    for path in sorted(glob.glob(os.path.join(work, label + ".*.json")),
                       key=lambda p: int(p.split(".")[-2])):
        with open(path) as f:
            data = json.load(f)
        for suite in data["testsuites"]:
            for case in suite["testsuite"]:
                rows.append((suite["name"], case))
    return rows

def held(case, key):
    value = case.get(key)
    if value is None:
        return "not run" if case.get("failures") else "?"
    return "held" if value == "held" else "**broken**: " + value

def seconds_of(case):
    return case.get("time", "").rstrip("s")

lines = ["# Reliability", "",
         "Every row is one real run of the built `skenzatron` on a pseudo-terminal read by",
         "libvterm (tests/host/hostile_surroundings_test.cpp, kill_matrix_test.cpp), written",
         "by `tools/reliability/table.sh %s` at commit %s in %s s (two cases at a time)." %
         (build, commit, seconds),
         "", "**Terminal** held: the pty's modes as before (tcgetattr), the cursor visible in",
         "the shape the shell left (a steady bar), the colours (OSC 4/10/11) as before, no",
         "alternate screen, no scroll region, the shell's next text in its own rendition.",
         "", "## Hostile surroundings", "",
         "**Show** held: exit status 0, the fake error whole (under the prompt where the",
         "terminal says where its cursor is), the fade, the title and the verdict wherever",
         "this terminal is meant to show them. The first byte of the error is timed from",
         "the fork.", "",
         "The figures follow from the design: with no controlling terminal or TERM=dumb the",
         "terminal gets the DOS bytes as a file would, and the program writes a file in",
         "512-byte blocks, so the error comes with the title; a terminal that never answers",
         "(or answers only garbage, never DA1) costs the whole reply timeout of the",
         "start-up questions. A dash: the error does not go to this terminal.", "",
         "| Case | Terminal | Show | First byte of the error (ms) | Run (s) |",
         "|---|---|---|---|---|"]
for _, case in cases("hostile"):
    name = case["name"].split("/")[-1]
    lines.append("| %s | %s | %s | %s | %s |" % (
        name, held(case, "terminal"), held(case, "show"),
        case.get("first_error_byte_ms", "-"), seconds_of(case)))

kill = cases("kill")

def cell(case):
    # A case whose signal found another stage than its point tested nothing
    # of that point: it is missed, whatever else held.
    both = held(case, "terminal") == "held" and held(case, "show") == "held"
    missed = case.get("point_missed")
    if both:
        return "missed: " + missed if missed else "held"
    return "**broken**" + (" (point missed: %s)" % missed if missed else "")

def matrix(suite_name, row_of):
    points, signals, cells = [], [], {}
    for suite, case in kill:
        if not suite.endswith(suite_name):
            continue
        name = case["name"].split("/")[-1].removeprefix("DISABLED_")
        signal, rest = name.split("_at_")
        point = row_of(rest)
        if point not in points:
            points.append(point)
        if signal not in signals:
            signals.append(signal)
        cells[(signal, point)] = cell(case)
    # The default run's cases and the full matrix's come in two instances.
    order = ["SIGINT", "SIGTERM", "SIGHUP", "SIGQUIT", "SIGABRT", "SIGSEGV", "SIGTSTP"]
    signals.sort(key=lambda s: order.index(s) if s in order else len(order))
    rows = ["| Point | " + " | ".join(signals) + " |", "|---" * (len(signals) + 1) + "|"]
    for point in points:
        rows.append("| %s | %s |" % (point, " | ".join(cells.get((s, point), "-") for s in signals)))
    return rows

lines += ["", "## Kill matrix", "",
          "Each signal sent with kill(2) at ten points of the show. **Show** held: the",
          "process died by that signal as the shell sees it (WIFSIGNALED, WTERMSIG), or for",
          "SIGTSTP it stopped with the terminal given back, and once continued played to the",
          "verdict and exited 0. The points inside a write (start-up, title write, verdict)",
          "hold the terminal's output (XOFF) so the program sits in write(2) with the frame",
          "until the signal is taken. A point is checked before the signal and again in what",
          "the terminal shows once it took effect; a case whose signal found another stage",
          "is **missed** (it tested nothing of its point), never held.", ""]
lines += matrix("KillMatrix", lambda rest: rest)
lines += ["", "The same with every reply of the terminal 400 ms late, as over a slow link.", ""]
lines += matrix("KillMatrixRepliesLate", lambda rest: rest)
lines += ["", "Where TERM names no terminal the show can draw on: with TERM=dumb it runs",
          "headless and the terminal gets the DOS bytes, with TERM unset it draws but leaves",
          "the terminal's colours alone.", ""]
lines += matrix("KillMatrixWithoutTerminalType",
                lambda rest: "%s, %s" % tuple(reversed(rest.split("_with_"))))
broken = [(s, c) for s, c in kill if held(c, "terminal") != "held" or held(c, "show") != "held"]
lines += ["", "A crash after a suspend: SIGTSTP at the point, SIGCONT, then SIGSEGV once the",
          "show has the terminal again and has drawn it anew.", "",
          "| Point | Terminal | Show |", "|---|---|---|"]
for suite, case in kill:
    if suite.endswith("CrashAfterSuspend"):
        missed = case.get("point_missed")
        point = case["name"].split("/")[-1] + (" (missed: %s)" % missed if missed else "")
        lines.append("| %s | %s | %s |" % (point, held(case, "terminal"), held(case, "show")))
if broken:
    lines += ["", "Broken runs:", ""]
    for suite, case in broken:
        lines.append("- %s: terminal %s; show %s" % (case["name"], held(case, "terminal"),
                                                     held(case, "show")))
with open(output, "w") as f:
    f.write("\n".join(lines) + "\n")
print("wrote", output)
PY
