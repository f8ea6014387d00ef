#!/usr/bin/env python3
"""Plants each fault of faults.txt in a scratch copy of the tree, one at a
time, and reports the faults that no test of the default preset catches.

    tools/mutants/run.py [--only ID,ID...] [--jobs N] [--scratch DIR] [--keep]

The copy is taken from the working tree (tracked and untracked files, not
ignored ones) into --scratch (default build-mutants/ at the top), configured
with the default preset (benchmarks off) and built once. The unchanged copy
must pass the default preset; its run also times every test. Then for each
fault: the line is changed, the copy rebuilt, and the tests run in two
rounds, the quick ones (under a second each) first and, if none failed, the
rest, stopping at the first failure; the file is put back. A fault whose text
is not found exactly once in its file is reported as stale (it needs
re-targeting after the code moved), one that does not compile as such.

Writes build-mutants/report.md and exits 1 if a fault survives.
"""
import argparse
import dataclasses
import os
import pathlib
import re
import shutil
import subprocess
import sys
import time
import xml.etree.ElementTree as ET

ROOT = pathlib.Path(__file__).resolve().parents[2]


@dataclasses.dataclass
class Fault:
    id: str
    file: str = ""
    find: str = ""
    put: str = ""
    why: str = ""

    @property
    def folder(self):
        parts = pathlib.PurePosixPath(self.file).parts
        return "/".join(parts[:2]) if len(parts) > 2 else self.file


def unescape(text):
    # The code's own backslashes stay as they are: <NL> stands for a line break.
    return text.replace("<NL>", "\n")


def read_faults(path):
    faults = []
    for number, line in enumerate(path.read_text().splitlines(), 1):
        if not line.strip() or line.lstrip().startswith("#"):
            continue
        if line.startswith("[") and line.rstrip().endswith("]"):
            faults.append(Fault(line.strip()[1:-1]))
            continue
        key, sep, value = line.partition(": ")
        if not faults or not sep or key not in ("file", "find", "put", "why"):
            sys.exit(f"{path}:{number}: not a fault line: {line}")
        setattr(faults[-1], key, unescape(value) if key in ("find", "put") else value)
    for fault in faults:
        if not (fault.file and fault.find):
            sys.exit(f"{path}: fault {fault.id} has no file or find")
    return faults


def run(command, cwd, log, timeout=None):
    with open(log, "a") as out:
        out.write(f"\n$ {' '.join(command)}\n")
        out.flush()
        try:
            return subprocess.run(command, cwd=cwd, stdout=out, stderr=subprocess.STDOUT,
                                  timeout=timeout).returncode
        except subprocess.TimeoutExpired:
            return 124


def copy_tree(scratch):
    tree = scratch / "tree"
    listed = subprocess.run(
        ["git", "ls-files", "-z", "--cached", "--others", "--exclude-standard"],
        cwd=ROOT, check=True, capture_output=True).stdout.decode().split("\0")
    for name in filter(None, listed):
        source = ROOT / name
        if not source.is_file():
            continue  # deleted in the working tree
        target = tree / name
        target.parent.mkdir(parents=True, exist_ok=True)
        if not target.exists() or target.read_bytes() != source.read_bytes():
            shutil.copy2(source, target)
    return tree


def junit_results(path):
    results = {}
    if path.exists():
        for case in ET.parse(path).getroot().iter("testcase"):
            results[case.get("name")] = (case.get("status"), float(case.get("time") or 0))
    return results


def ctest(tree, jobs, log, junit, numbers=None, stop=False):
    command = ["ctest", "--preset", "default", "-j", str(jobs), "--output-junit", str(junit)]
    if numbers is not None:
        command += ["-I", "0,0,0," + ",".join(str(n) for n in numbers)]
    if stop:
        command.append("--stop-on-failure")
    junit.unlink(missing_ok=True)
    status = run(command, tree, log)
    return status, junit_results(junit)


def test_numbers(tree):
    listed = subprocess.run(["ctest", "--preset", "default", "-N"], cwd=tree, check=True,
                            capture_output=True, text=True).stdout
    return {m.group(2): int(m.group(1))
            for m in re.finditer(r"^\s*Test\s+#(\d+): (\S+)\s*$", listed, re.M)}


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--faults", type=pathlib.Path, default=ROOT / "tools/mutants/faults.txt")
    parser.add_argument("--only", help="comma-separated fault ids")
    parser.add_argument("--jobs", type=int, default=4)
    parser.add_argument("--scratch", type=pathlib.Path, default=ROOT / "build-mutants")
    parser.add_argument("--quick", type=float, default=1.0,
                        help="tests faster than this many seconds run in the first round")
    args = parser.parse_args()

    faults = read_faults(args.faults)
    if args.only:
        wanted = set(args.only.split(","))
        faults = [f for f in faults if f.id in wanted]
    scratch = args.scratch.resolve()
    scratch.mkdir(parents=True, exist_ok=True)
    log = scratch / "log.txt"
    log.write_text("")
    tree = copy_tree(scratch)
    print(f"tree copied to {tree}; log in {log}", flush=True)

    configure = ["cmake", "--preset", "default", "-DSKENZATRON_BENCH=OFF"]
    build = ["cmake", "--build", "--preset", "default", "-j", str(args.jobs)]
    if run(configure, tree, log) != 0 or run(build, tree, log) != 0:
        sys.exit(f"the unchanged copy does not build: see {log}")
    started = time.monotonic()
    status, clean = ctest(tree, args.jobs, log, scratch / "clean.xml")
    if status != 0:
        sys.exit(f"the unchanged copy fails its tests: see {log}")
    print(f"unchanged copy: {len(clean)} tests pass in {time.monotonic() - started:.0f} s",
          flush=True)
    numbers = test_numbers(tree)
    quick = sorted(numbers[n] for n, (_, t) in clean.items() if t < args.quick and n in numbers)
    slow = sorted(numbers[n] for n, (_, t) in clean.items() if t >= args.quick and n in numbers)

    rows = []
    for fault in faults:
        path = tree / fault.file
        original = path.read_text() if path.exists() else ""
        count = original.count(fault.find)
        began = time.monotonic()
        if count != 1:
            outcome, by = "stale", f"its text is found {count} times"
        else:
            path.write_text(original.replace(fault.find, fault.put))
            try:
                if run(build, tree, log) != 0:
                    outcome, by = "does not build", ""
                else:
                    outcome, by = "survives", ""
                    for numbers_round, stop in ((quick, False), (slow, True)):
                        _, results = ctest(tree, args.jobs, log, scratch / "fault.xml",
                                           numbers_round, stop)
                        failed = [n for n, (s, _) in results.items() if s == "fail"]
                        if failed:
                            outcome = "caught"
                            by = f"{failed[0]} (+{len(failed) - 1} more)" if len(failed) > 1 \
                                else failed[0]
                            break
            finally:
                path.write_text(original)
        seconds = time.monotonic() - began
        rows.append((fault, outcome, by, seconds))
        print(f"{fault.id:32s} {outcome:15s} {seconds:5.0f} s  {by}", flush=True)
    run(build, tree, log)

    caught = sum(1 for _, o, _, _ in rows if o == "caught")
    lines = ["# Planted faults", "",
             f"{len(rows)} faults: {caught} caught, "
             f"{sum(1 for _, o, _, _ in rows if o == 'survives')} survive, "
             f"{sum(1 for _, o, _, _ in rows if o == 'stale')} stale, "
             f"{sum(1 for _, o, _, _ in rows if o == 'does not build')} do not build.", "",
             "| fault | folder | outcome | first failing test | s |", "|---|---|---|---|---|"]
    for fault, outcome, by, seconds in rows:
        lines.append(f"| {fault.id} | {fault.folder} | {outcome} | {by} | {seconds:.0f} |")
    (scratch / "report.md").write_text("\n".join(lines) + "\n")
    print("\n".join(lines[:3]))
    print(f"report: {scratch / 'report.md'}")
    return 0 if all(o == "caught" for _, o, _, _ in rows) else 1


if __name__ == "__main__":
    sys.exit(main())
