#!/usr/bin/python3
"""What one visitor who sends without pause costs skenzatron-server:
OpenSSH's `ssh -tt host < /dev/zero`, for a fixed time. The bench starts the
server itself (loopback only), runs the flood, and prints:

  - the CPU the server's processes took over the time (the listener's own
    and its children's, ended or not), as a share of one core;
  - the bytes the server took in and sent (its log line), and whether the
    show played on to its end (ssh ended with status 0 and the log says
    finished);
  - the largest memory (VmHWM) the visitor's process reached.

Set against it: the same visitor with its input a key at the title instead
of the flood (the show's own cost).

  bench/server_flood.py --server build/skenzatron-server --seconds 10
"""

import argparse
import os
import select
import subprocess
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "server"))

TICK = os.sysconf("SC_CLK_TCK")


def cpu_seconds(pid, with_children):
    """utime + stime (and cutime + cstime: the children it has reaped)."""
    try:
        with open(f"/proc/{pid}/stat") as f:
            fields = f.read().rsplit(")", 1)[1].split()
    except OSError:  # gone meanwhile
        return 0.0
    ticks = int(fields[11]) + int(fields[12])
    if with_children:
        ticks += int(fields[13]) + int(fields[14])
    return ticks / TICK


def tree_cpu(listener, children):
    return cpu_seconds(listener, True) + sum(cpu_seconds(pid, False) for pid in children)


def peak_memory_kb(pid):
    try:
        with open(f"/proc/{pid}/status") as f:
            for line in f:
                if line.startswith("VmHWM:"):
                    return int(line.split()[1])
    except OSError:  # gone meanwhile
        pass
    return 0


def run(server_class, process_tree, ssh_options, seconds, flood):
    with server_class() as server:
        listener = server.process.pid
        before = tree_cpu(listener, [])
        started = time.monotonic()
        stdin = open("/dev/zero", "rb") if flood else subprocess.PIPE
        client = subprocess.Popen(["ssh", "-tt", "-p", str(server.port), *ssh_options(),
                                   "anyone@127.0.0.1"],
                                  stdin=stdin, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
        output = b""
        pressed = False
        peak = 0
        seen = set()
        while time.monotonic() - started < seconds:
            children = [pid for pid in process_tree(listener) if pid != listener]
            seen.update(children)
            for pid in children:
                peak = max(peak, peak_memory_kb(pid))
            ready, _, _ = select.select([client.stdout], [], [], 0.1)
            if ready:
                chunk = os.read(client.stdout.fileno(), 65536)
                output += chunk
                if not flood and not pressed and b"press any key to continue" in output:
                    client.stdin.write(b"x")
                    client.stdin.flush()
                    pressed = True
        children = [pid for pid in process_tree(listener) if pid != listener]
        spent = tree_cpu(listener, children) - before
        elapsed = time.monotonic() - started
        status = client.poll()
        client.kill()
        client.wait()
        if flood:
            stdin.close()
        line = server.wait_for_line(r"^session ", timeout=5)
        return {
            "share": spent / elapsed,
            "cpu": spent,
            "elapsed": elapsed,
            # The verdict's words may come in pieces over frames: its end
            # is ssh's own exit with the show's status.
            "verdict": status == 0 and line is not None and " ended=finished " in line,
            "line": line,
            "peak_kb": peak,
        }


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--server", default="build/skenzatron-server")
    parser.add_argument("--seconds", type=float, default=10)
    args = parser.parse_args()
    if not 1 <= args.seconds <= 120:
        parser.error("1 to 120 seconds")
    os.environ["SKENZATRON_SERVER"] = os.path.abspath(args.server)
    from server_harness import Server, process_tree, ssh_options  # reads SKENZATRON_SERVER

    for name, flood in (("ssh -tt < /dev/zero", True), ("a key at the title", False)):
        r = run(Server, process_tree, ssh_options, args.seconds, flood)
        print(f"{name}: {r['cpu']:.3f} CPU s in {r['elapsed']:.1f} s, "
              f"{100 * r['share']:.2f} % of a core; the show played to its end: {r['verdict']}; "
              f"visitor's peak memory {r['peak_kb']} KB")
        print(f"  {r['line']}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
