#!/usr/bin/python3
"""Load bench of skenzatron-server on loopback: N visitors at once, each an SSH
session (Debian's python3-asyncssh) on a terminal that answers the show's
questions as xterm does; each plays the whole show and presses a key two
seconds after the title. It starts the server itself (optionally pinned to
some cores with taskset), and prints:

  - the fraction of fade frames that arrived on time: frame i of a show's 63
    within 2 ms of its place in the 14.27 ms rhythm (the show's first fade
    frame's arrival, less the least lateness of its frames, is the rhythm's
    start), a frame that never came counting as late;
  - p50/p99 from connecting to the first byte of the error ("Stub exec
    failed"), and from connecting to the first byte at all;
  - CPU a session (the server's children's user and system time, over the
    sessions that ended);
  - memory a session at the key wait (the sum of the PSS of the visitors'
    processes, over their number), in a run that holds every session there.

Everything is bounded: sessions, rate and a time limit; loopback only.

  bench/server_load.py --server build/skenzatron-server --sessions 500 --rate 100
  bench/server_load.py --sessions 2000 --rate 200 --hold        (memory at the key wait)
  bench/server_load.py --sessions 600 --rate 50 --cores 0,1     (server on two cores)
"""

import argparse
import asyncio
import collections
import multiprocessing
import os
import re
import signal
import socket
import statistics
import subprocess
import sys
import tempfile
import threading
import time
import warnings

warnings.filterwarnings("ignore")
import asyncssh  # noqa: E402

RHYTHM = 1 / (25_175_000 / 800 / 449)  # 14.27 ms: the VGA's 70 Hz text mode
ON_TIME = 0.002
# 64 passes, but the last finds every entry at 0 already and changes nothing.
FADE_FRAMES = 63
ERROR_TEXT = b"Stub exec failed"
TITLE_TEXT = b"press any key to continue"

# What the terminal reports of its colours: xterm's defaults.
XTERM_PALETTE = [
    (0x00, 0x00, 0x00), (0xCD, 0x00, 0x00), (0x00, 0xCD, 0x00), (0xCD, 0xCD, 0x00),
    (0x00, 0x00, 0xEE), (0xCD, 0x00, 0xCD), (0x00, 0xCD, 0xCD), (0xE5, 0xE5, 0xE5),
    (0x7F, 0x7F, 0x7F), (0xFF, 0x00, 0x00), (0x00, 0xFF, 0x00), (0xFF, 0xFF, 0x00),
    (0x5C, 0x5C, 0xFF), (0xFF, 0x00, 0xFF), (0x00, 0xFF, 0xFF), (0xFF, 0xFF, 0xFF),
]
FOREGROUND = (0xE5, 0xE5, 0xE5)
BACKGROUND = (0x00, 0x00, 0x00)

SEQUENCE = re.compile(
    rb"\x1b\[(?P<csi>[<=>?]?[0-9;$ ]*[@-~])"
    rb"|\x1b\](?P<osc>[^\x07\x1b]*)(?:\x07|\x1b\\)"
    rb"|\x1bP(?P<dcs>[^\x1b]*)\x1b\\")


def colour_text(rgb):
    return "rgb:%04x/%04x/%04x" % tuple(c * 257 for c in rgb)


def parse_colour(text):
    m = re.match(r"rgb:([0-9a-fA-F]+)/([0-9a-fA-F]+)/([0-9a-fA-F]+)$", text)
    if not m:
        return None
    out = []
    for part in m.groups():
        value = int(part, 16)
        out.append(value * 255 // ((1 << (4 * len(part))) - 1))
    return tuple(out)


class Terminal:
    """Answers the show's questions as xterm does and applies its colour sets."""

    def __init__(self):
        self.palette = list(XTERM_PALETTE)
        self.foreground = FOREGROUND
        self.background = BACKGROUND
        self.held = b""

    def feed(self, data):
        """The answers to what `data` asked, and whether it set a colour."""
        data = self.held + data
        answers = []
        sets = 0
        end = 0
        for m in SEQUENCE.finditer(data):
            end = m.end()
            if m.group("csi") is not None:
                csi = m.group("csi")
                if csi == b"6n":
                    answers.append(b"\x1b[24;1R")
                elif csi == b"5n":
                    answers.append(b"\x1b[0n")
                elif csi in (b"c", b"0c"):
                    answers.append(b"\x1b[?64;1;2;6;9;15;16;17;18;21;22;28c")
                elif csi in (b">c", b">0c"):
                    answers.append(b"\x1b[>41;380;0c")
                elif csi == b">0q":
                    answers.append(b"\x1bP>|XTerm(380)\x1b\\")
                elif csi == b"?25$p":
                    answers.append(b"\x1b[?25;1$y")
                elif csi == b"?2026$p":
                    answers.append(b"\x1b[?2026;0$y")
            elif m.group("osc") is not None:
                sets += self.osc(m.group("osc").decode("latin-1"), answers)
            elif m.group("dcs") is not None:
                if m.group("dcs") == b"$q q":
                    answers.append(b"\x1bP1$r2 q\x1b\\")
        # An escape sequence cut by the read waits for the rest.
        tail = data[end:]
        cut = tail.rfind(b"\x1b")
        self.held = tail[cut:] if cut >= 0 and len(tail) - cut < 256 else b""
        return b"".join(answers), sets

    def osc(self, body, answers):
        parts = body.split(";")
        sets = 0
        if parts[0] == "4":
            for i in range(1, len(parts) - 1, 2):
                index, value = int(parts[i]), parts[i + 1]
                if index >= 16:
                    continue
                if value == "?":
                    answers.append(("\x1b]4;%d;%s\x1b\\" % (index, colour_text(self.palette[index]))).encode())
                elif parse_colour(value):
                    self.palette[index] = parse_colour(value)
                    sets += 1
        elif parts[0] in ("10", "11") and len(parts) > 1:
            attr = "foreground" if parts[0] == "10" else "background"
            if parts[1] == "?":
                answers.append(("\x1b]%s;%s\x1b\\" % (parts[0], colour_text(getattr(self, attr)))).encode())
            elif parse_colour(parts[1]):
                setattr(self, attr, parse_colour(parts[1]))
                sets += 1
        elif parts[0] == "104":
            for index in parts[1:] or range(16):
                if int(index) < 16:
                    self.palette[int(index)] = XTERM_PALETTE[int(index)]
        elif parts[0] == "110":
            self.foreground = FOREGROUND
        elif parts[0] == "111":
            self.background = BACKGROUND
        return sets


class Visitor(asyncssh.SSHClientSession):
    def __init__(self, record, hold):
        self.record = record
        self.hold = hold
        self.terminal = Terminal()
        self.channel = None
        self.seen = b""
        self.pressed = False
        self.fade = []  # arrival times of frames that set colours, before the title
        self.closed = asyncio.get_event_loop().create_future()

    def connection_made(self, channel):
        self.channel = channel

    def data_received(self, data, datatype):
        now = time.monotonic()
        record = self.record
        if "first_byte" not in record:
            record["first_byte"] = now
        self.seen = (self.seen + data)[-4096:]
        if "error" not in record and ERROR_TEXT in self.seen:
            record["error"] = now
        answers, sets = self.terminal.feed(data)
        if sets and "title" not in record and "error" in record:
            self.fade.append(now)
        if "title" not in record and TITLE_TEXT in self.seen:
            record["title"] = now
            record["fade"] = list(self.fade)
            if not self.hold:
                asyncio.get_event_loop().call_later(2.0, self.press)
            else:
                record["held"] = True
        if answers:
            self.channel.write(answers)

    def press(self):
        if not self.closed.done():
            self.pressed = True
            self.channel.write(b"x")

    def exit_status_received(self, status):
        self.record["status"] = status

    def connection_lost(self, exc):
        if not self.closed.done():
            self.closed.set_result(None)


async def visit(port, record, hold, hold_seconds):
    record["start"] = time.monotonic()
    try:
        async with asyncssh.connect("127.0.0.1", port, username="visitor", known_hosts=None,
                                    client_keys=None, agent_path=None, preferred_auth="none",
                                    login_timeout=60) as conn:
            record["connected"] = time.monotonic()
            channel, session = await conn.create_session(
                lambda: Visitor(record, hold), term_type="xterm-256color", term_size=(80, 25),
                encoding=None)
            if hold:
                await asyncio.wait_for(session.closed, timeout=hold_seconds)
            else:
                await asyncio.wait_for(session.closed, timeout=60)
            record["end"] = time.monotonic()
    except asyncio.TimeoutError:
        record["timeout"] = True
    except Exception as error:  # a refused or lost connection is a result too
        record["failure"] = type(error).__name__


def worker(port, count, rate, offset, hold, hold_seconds, queue):
    async def run():
        records = [{} for _ in range(count)]
        tasks = []
        start = time.monotonic() + offset
        for i, record in enumerate(records):
            delay = start + i / rate - time.monotonic()
            if delay > 0:
                await asyncio.sleep(delay)
            tasks.append(asyncio.create_task(visit(port, record, hold, hold_seconds)))
        await asyncio.gather(*tasks)
        return records
    queue.put(asyncio.run(run()))


def percentile(values, p):
    if not values:
        return float("nan")
    values = sorted(values)
    return values[min(len(values) - 1, int(round(p / 100 * (len(values) - 1))))]


def on_time_fraction(records):
    """Frames on time over the frames a fade should have had."""
    on_time = 0
    expected = 0
    for record in records:
        if "title" not in record:
            continue
        times = record.get("fade", [])[:FADE_FRAMES]
        expected += FADE_FRAMES
        if not times:
            continue
        # Frame i belongs at start + i * RHYTHM; the start is where the
        # least-late frame puts it.
        start = min(t - i * RHYTHM for i, t in enumerate(times))
        on_time += sum(1 for i, t in enumerate(times) if t - (start + i * RHYTHM) <= ON_TIME)
    return on_time / expected if expected else float("nan"), expected // FADE_FRAMES


def children_cpu_seconds(pid):
    """User and system time of the reaped children of `pid`."""
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    ticks = os.sysconf("SC_CLK_TCK")
    return (int(fields[13]) + int(fields[14])) / ticks


def children_pss_kb(pid):
    total = 0
    count = 0
    for task in os.listdir(f"/proc/{pid}/task"):
        with open(f"/proc/{pid}/task/{task}/children") as f:
            for child in f.read().split():
                try:
                    with open(f"/proc/{child}/smaps_rollup") as rollup:
                        for line in rollup:
                            if line.startswith("Pss:"):
                                total += int(line.split()[1])
                                count += 1
                except OSError:
                    pass
    return total, count


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--server", default="build/skenzatron-server")
    parser.add_argument("--port", type=int, help="a server already running on this loopback port")
    parser.add_argument("--sessions", type=int, default=100)
    parser.add_argument("--rate", type=float, default=50.0, help="new visitors a second")
    parser.add_argument("--workers", type=int, default=8, help="client processes")
    parser.add_argument("--cores", help="taskset the server to these cores, e.g. 0,1")
    parser.add_argument("--client-cores", help="taskset the clients to these cores")
    parser.add_argument("--hold", action="store_true",
                        help="press no key: measure memory with every session at the key wait")
    parser.add_argument("--limit", type=float, default=300, help="seconds the run may take")
    args = parser.parse_args()
    if args.sessions > 5000 or args.rate > 1000:
        parser.error("at most 5000 sessions at 1000 a second")

    folder = tempfile.mkdtemp(prefix="skenzatron-bench-")
    command = [args.server, "--listen", "127.0.0.1:0", "--host-key", os.path.join(folder, "key"),
               "--per-source", str(args.sessions + 10), "--max-sessions", str(args.sessions + 10),
               "--max-startups", str(max(200, args.sessions)), "--handshake-timeout", "60",
               "--idle-limit", str(int(args.limit) + 60)]
    if args.cores:
        command = ["taskset", "-c", args.cores] + command
    lines = []
    if args.port:
        server = None
        port = args.port
    else:
        server = subprocess.Popen(command, stderr=subprocess.PIPE, text=True)
        port = None
        for line in server.stderr:
            m = re.match(r"listening on 127\.0\.0\.1:(\d+)", line)
            if m:
                port = int(m.group(1))
                break
        if port is None:
            sys.exit("the server did not start")
        threading.Thread(target=lambda: lines.extend(server.stderr), daemon=True).start()

    if args.client_cores:
        os.sched_setaffinity(0, {int(c) for c in args.client_cores.split(",")})
    workers = max(1, min(args.workers, args.sessions))
    queue = multiprocessing.Queue()
    processes = []
    per_worker = [args.sessions // workers + (1 if i < args.sessions % workers else 0)
                  for i in range(workers)]
    hold_seconds = args.sessions / args.rate + 20
    started = time.monotonic()
    for i, count in enumerate(per_worker):
        # The workers' visitors interleave: together they arrive at `rate`.
        p = multiprocessing.Process(target=worker, args=(
            port, count, args.rate / workers, i / args.rate, args.hold, hold_seconds, queue))
        p.start()
        processes.append(p)

    pss = None
    if args.hold:
        # Every session at the key wait: the last one's title came.
        deadline = started + min(args.limit, hold_seconds - 5)
        best = (0, 0)
        while time.monotonic() < deadline:
            time.sleep(1.0)
            total, count = children_pss_kb(server.pid) if server else (0, 0)
            if count >= best[1]:
                best = (total, count)
            if count >= args.sessions and time.monotonic() - started > args.sessions / args.rate + 8:
                break
        pss = best
    records = []
    for _ in processes:
        records.extend(queue.get(timeout=args.limit + 120))
    for p in processes:
        p.join()
    # Every visitor's process reaped (its line written): the listener's
    # children's time is theirs.
    cpu = None
    if server:
        deadline = time.monotonic() + 30
        while time.monotonic() < deadline and \
                sum(1 for l in lines if l.startswith("session ")) < len(records):
            time.sleep(0.1)
        cpu = children_cpu_seconds(server.pid)
        server.send_signal(signal.SIGTERM)
        server.wait(timeout=30)

    ended = [r for r in records if "end" in r]
    print(f"sessions: {args.sessions} at {args.rate:g}/s, server on cores {args.cores or 'all'}")
    if args.hold:
        print(f"  reached the key wait: {sum(1 for r in records if r.get('held'))} "
              f"(then held until the run's end)")
    print(f"  finished {len(ended)}, timeouts {sum(1 for r in records if r.get('timeout'))}, "
          f"failed {sum(1 for r in records if 'failure' in r)}, "
          f"exit 0: {sum(1 for r in records if r.get('status') == 0)}")
    to_error = [r["error"] - r["start"] for r in records if "error" in r]
    to_byte = [r["first_byte"] - r["start"] for r in records if "first_byte" in r]
    print(f"  connect to the error's first byte: p50 {percentile(to_error, 50) * 1000:.1f} ms, "
          f"p99 {percentile(to_error, 99) * 1000:.1f} ms (first byte at all: p50 "
          f"{percentile(to_byte, 50) * 1000:.1f} ms, p99 {percentile(to_byte, 99) * 1000:.1f} ms)")
    if not args.hold:
        fraction, shows = on_time_fraction(records)
        counts = sorted(len(r.get("fade", [])) for r in records if "title" in r)
        if os.environ.get("BENCH_DEBUG"):
            print("fade frame counts", counts[:5], counts[-5:])
            r = next(r for r in records if "title" in r)
            ts = r["fade"]
            print("intervals ms", [round((b - a) * 1000, 1) for a, b in zip(ts, ts[1:])])
        print(f"  fade frames on time (within 2 ms of the 14.27 ms rhythm): {fraction * 100:.2f} % "
              f"of {shows} shows' fades")
    failures = collections.Counter(r["failure"] for r in records if "failure" in r)
    if failures:
        print(f"  failures: {dict(failures)}")
    session_lines = [l for l in lines if l.startswith("session ")]
    if os.environ.get("BENCH_DEBUG"):
        for l in session_lines:
            if "ended=finished" not in l:
                print("   ", l)
    endings = collections.Counter(re.search(r"ended=(\S+)", l).group(1) for l in session_lines)
    refused = collections.Counter(re.search(r'reason="([^"]*)"', l).group(1)
                                  for l in lines if l.startswith("refused "))
    print(f"  server's endings: {dict(endings)}" + (f", refused: {dict(refused)}" if refused else ""))
    print(f"  server log: {len(session_lines)} session lines, "
          f"{sum(1 for l in session_lines if 'ended=finished' in l)} finished")
    reaped = sum(1 for l in session_lines)
    if reaped and cpu is not None:
        print(f"  CPU a session: {cpu / reaped * 1000:.0f} ms ({cpu:.1f} s for {reaped} sessions)")
    if pss:
        print(f"  memory at the key wait: {pss[0] / 1024:.0f} MB PSS for {pss[1]} sessions, "
              f"{pss[0] / max(1, pss[1]):.0f} kB a session")


if __name__ == "__main__":
    main()
