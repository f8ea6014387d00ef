#!/usr/bin/env python3
"""Plants each fault of faults.txt in a scratch copy of the tree, one at a
time, and reports the faults that no test of the default preset catches.

    tools/mutants/run.py [--only ID,ID...] [--jobs N] [--scratch DIR]

The copy is taken from the working tree (tracked and untracked files, not
ignored ones) into --scratch (default build-mutants/ at the top), configured
with the default preset (benchmarks off) and built once. The unchanged copy
must pass the default preset, each test run as ctest runs it (its command,
folder and environment as `ctest --show-only` gives them), --jobs at a time;
that run also times every test. Then for each
fault: the line is changed, the copy rebuilt, and the tests run in two
rounds, the quick ones (under a second each) first and, if none failed, the
rest, stopping at the first failure; the file is put back. A fault whose text
is not found exactly once in its file is reported as stale (it needs
re-targeting after the code moved), one that does not compile as such.

A fault in the page or the picture (WEB_FOLDERS) that the default preset's
tests let through is tried on the web preset's tests too: the copy is then
also configured with the web preset (its browser tests need `npm ci` in
tests/browser: the copy shares the tree's node_modules, or installs its own)
and the page rebuilt with the fault in it.

Writes build-mutants/report.md and exits 1 if a fault survives.
"""
import argparse
import concurrent.futures
import dataclasses
import json
import os
import pathlib
import re
import shutil
import subprocess
import sys
import threading
import time

ROOT = pathlib.Path(__file__).resolve().parents[2]
# Folders whose faults the browser edition's tests (the web preset's) see
# too: the page itself, and the picture it draws.
WEB_FOLDERS = ("src/browser", "src/vga_picture")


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


@dataclasses.dataclass
class Test:
    name: str
    command: list
    cwd: str
    env: dict
    timeout: float
    will_fail: bool
    skip: list
    pass_regex: list
    fail_regex: list
    locks: list


def list_tests(tree):
    """The default preset's tests as ctest would run them, each its own process."""
    listed = json.loads(subprocess.run(
        ["ctest", "--preset", "default", "--show-only=json-v1"], cwd=tree, check=True,
        capture_output=True, text=True).stdout)
    tests = []
    for entry in listed["tests"]:
        properties = {p["name"]: p["value"] for p in entry.get("properties", [])}
        if properties.get("DISABLED") or "command" not in entry:
            continue
        env = dict(os.environ)
        for setting in properties.get("ENVIRONMENT", []):
            key, _, value = setting.partition("=")
            env[key] = value
        def listed_property(name):
            value = properties.get(name, [])
            return [value] if isinstance(value, str) else value

        locks = listed_property("RESOURCE_LOCK")
        if properties.get("RUN_SERIAL"):
            locks = locks + ["(run serial)"]
        tests.append(Test(entry["name"], entry["command"],
                          properties.get("WORKING_DIRECTORY", str(tree / "build")), env,
                          float(properties.get("TIMEOUT", 1500)),
                          bool(properties.get("WILL_FAIL", False)),
                          listed_property("SKIP_REGULAR_EXPRESSION"),
                          listed_property("PASS_REGULAR_EXPRESSION"),
                          listed_property("FAIL_REGULAR_EXPRESSION"), sorted(locks)))
    return tests


LOCKS = {}
LOCKS_GUARD = threading.Lock()


def run_test(test):
    with LOCKS_GUARD:
        held = [LOCKS.setdefault(name, threading.Lock()) for name in test.locks]
    for lock in held:
        lock.acquire()
    began = time.monotonic()
    try:
        done = subprocess.run(test.command, cwd=test.cwd, env=test.env, stdout=subprocess.PIPE,
                              stderr=subprocess.STDOUT, timeout=test.timeout)
        output = done.stdout.decode(errors="replace")
        # As ctest judges: a pass expression replaces the exit status.
        if test.pass_regex:
            passed = any(re.search(pattern, output) for pattern in test.pass_regex)
        else:
            passed = (done.returncode == 0) != test.will_fail
        if any(re.search(pattern, output) for pattern in test.fail_regex):
            passed = False
        if any(re.search(pattern, output) for pattern in test.skip):
            passed = True
    except subprocess.TimeoutExpired:
        passed = False
    finally:
        for lock in reversed(held):
            lock.release()
    return test.name, passed, time.monotonic() - began


def run_round(tests, jobs, stop):
    """Runs `tests`, `jobs` at a time; the names of those that failed (at the
    first failure, when `stop`) and every test's time."""
    failed, times = [], {}
    with concurrent.futures.ThreadPoolExecutor(jobs) as pool:
        futures = [pool.submit(run_test, test) for test in tests]
        for future in concurrent.futures.as_completed(futures):
            name, passed, seconds = future.result()
            times[name] = seconds
            if not passed:
                failed.append(name)
                if stop:
                    for other in futures:
                        other.cancel()
                    break
    return failed, times


def prepare_web(tree, log, jobs):
    """Configures and builds the web preset in the copy, and checks that its
    tests pass unchanged; the command that rebuilds the page."""
    modules = tree / "tests/browser/node_modules"
    if not modules.exists():
        own = ROOT / "tests/browser/node_modules"
        if own.is_dir():
            modules.symlink_to(own, target_is_directory=True)
        elif run(["npm", "ci", "--no-audit", "--no-fund"], tree / "tests/browser", log) != 0:
            sys.exit(f"npm ci failed in the copy's tests/browser: see {log}")
    build = ["cmake", "--build", "--preset", "web", "-j", str(jobs)]
    if run(["cmake", "--preset", "web"], tree, log) != 0 or run(build, tree, log) != 0:
        sys.exit(f"the unchanged copy's page does not build: see {log}")
    failed = web_failures(tree, log)
    if failed:
        sys.exit(f"the unchanged copy fails the web preset's {failed[0]}: see {log}")
    return build


def web_failures(tree, log):
    """The web preset's tests that fail, by name (ctest's own list of them)."""
    done = subprocess.run(["ctest", "--preset", "web"], cwd=tree, stdout=subprocess.PIPE,
                          stderr=subprocess.STDOUT)
    output = done.stdout.decode(errors="replace")
    with open(log, "a") as out:
        out.write(f"\n$ ctest --preset web\n{output}")
    failed = re.findall(r"^\s*\d+ - (\S+) \(", output, re.MULTILINE)
    if done.returncode != 0 and not failed:
        failed = ["ctest --preset web"]
    return failed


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
    tests = list_tests(tree)
    failed, clean = run_round(sorted(tests, key=lambda t: t.timeout, reverse=True), args.jobs,
                              False)
    if failed:
        sys.exit(f"the unchanged copy fails {len(failed)} tests, {failed[0]} first")
    print(f"unchanged copy: {len(clean)} tests pass in {time.monotonic() - started:.0f} s",
          flush=True)
    web_build = None
    if any(fault.folder in WEB_FOLDERS for fault in faults):
        web_build = prepare_web(tree, log, args.jobs)
        print("unchanged copy: the web preset's tests pass", flush=True)
    by_time = sorted(tests, key=lambda t: clean[t.name], reverse=True)
    quick = [t for t in by_time if clean[t.name] < args.quick]
    slow = [t for t in by_time if clean[t.name] >= args.quick]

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
                    for tests_round in (quick, slow):
                        failed, _ = run_round(tests_round, args.jobs, True)
                        if failed:
                            outcome = "caught"
                            by = failed[0] + (f" (+{len(failed) - 1} more)" if len(failed) > 1
                                              else "")
                            break
                    if outcome == "survives" and fault.folder in WEB_FOLDERS:
                        if run(web_build, tree, log) != 0:
                            outcome, by = "does not build", "(the page)"
                        elif failed := web_failures(tree, log):
                            outcome, by = "caught", f"web: {failed[0]}"
            finally:
                path.write_text(original)
        seconds = time.monotonic() - began
        rows.append((fault, outcome, by, seconds))
        print(f"{fault.id:32s} {outcome:15s} {seconds:5.0f} s  {by}", flush=True)
    run(build, tree, log)
    if web_build:
        run(web_build, tree, log)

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
