#!/usr/bin/python3
"""Load bench of skenzatron-server on loopback: a crowd of visitors, each an SSH
session (Debian's python3-asyncssh) from a loopback address of its own
(127.x.y.1, each in its own /24), on a terminal that answers the show's questions as xterm does;
each plays the whole show and presses a key two seconds after the title. It
starts the server itself with its default limits (optionally pinned to some
cores with taskset; the visitors run on other cores), and prints how it was
run and:

  - the fraction of fade frames that arrived on time: frame i of a show's 63
    within 2 ms of its place in the 14.27 ms rhythm (the show's first fade
    frame's arrival, less the least lateness of its frames, is the rhythm's
    start), a frame that never came counting as late;
  - the title's lateness: from the error's first byte to the title's, less
    the same span in shows played one at a time before the crowd came;
  - p50/p99 from connecting to the first byte of the error ("Stub exec
    failed"), and from connecting to the first byte at all;
  - CPU a session (the server's children's user and system time, over the
    sessions that ended);
  - with --hold, memory at the key wait, every visitor held there: the PSS
    and page tables of the server's processes, what one visitor's process
    holds by mapping, and how much the machine's free memory fell;
  - the visitors' own load (their busiest process's CPU and the lateness of
    their event loops), which says whether they kept up.

Everything is bounded: sessions, rate and a time limit; loopback only.

  bench/server_load.py --sessions 1000 --rate 100 --cores 0,1      (the crowd)
  bench/server_load.py --sessions 10000 --rate 200 --cores 0,1 --hold
                                                  (memory at the key wait)
"""

import argparse
import json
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
# What the server tells a newcomer it cannot start a show for at once.
WAIT_TEXT = b" in line; your show starts by itself."
FULL_TEXT = b"The server is full"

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
    def __init__(self, record, hold, held):
        self.record = record
        self.hold = hold
        self.held = held  # visitors at the key wait, counted across the workers
        self.terminal = Terminal()
        self.channel = None
        self.seen = b""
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
        if "waited" not in record and "error" not in record and WAIT_TEXT in self.seen:
            record["waited"] = now
        if "full" not in record and FULL_TEXT in self.seen:
            record["full"] = now
        answers, sets = self.terminal.feed(data)
        if sets and "title" not in record and "error" in record:
            self.fade.append(now)
        if "title" not in record and TITLE_TEXT in self.seen:
            record["title"] = now
            record["fade"] = list(self.fade)
            if self.hold:
                record["held"] = True
                if self.held is not None:
                    with self.held.get_lock():
                        self.held.value += 1
            else:
                asyncio.get_event_loop().call_later(2.0, self.press)
        if answers:
            self.channel.write(answers)

    def press(self):
        if not self.closed.done():
            self.channel.write(b"x")

    def exit_status_received(self, status):
        self.record["status"] = status

    def connection_lost(self, exc):
        if not self.closed.done():
            self.closed.set_result(None)


def source_address(index):
    """The visitor's own loopback address, each in a /24 of its own as a crowd
    from many networks comes: 127.1.0.1, 127.1.1.1, ... 127.1.255.1,
    127.2.0.1, ..."""
    return "127.%d.%d.1" % (1 + index // 256 % 254, index % 256)


async def visit(port, index, record, hold, hold_seconds, held=None):
    record["start"] = time.monotonic()
    try:
        async with asyncssh.connect("127.0.0.1", port, username="visitor", known_hosts=None,
                                    client_keys=None, agent_path=None, preferred_auth="none",
                                    local_addr=(source_address(index), 0),
                                    login_timeout=60) as conn:
            record["connected"] = time.monotonic()
            channel, session = await conn.create_session(
                lambda: Visitor(record, hold, held), term_type="xterm-256color", term_size=(80, 25),
                encoding=None)
            await asyncio.wait_for(session.closed, timeout=hold_seconds if hold else 90)
            record["end"] = time.monotonic()
    except asyncio.TimeoutError:
        record["timeout"] = True
    except Exception as error:  # a refused or lost connection is a result too
        record["failure"] = type(error).__name__


async def watch_loop(lags, stop):
    """How late the loop runs a 10 ms timer: a late loop reads late frames."""
    loop = asyncio.get_running_loop()
    while not stop.done():
        due = loop.time() + 0.010
        await asyncio.sleep(0.010)
        lags.append(loop.time() - due)


async def release_when(release, tasks):
    """Held visitors leave once the memory is read."""
    while not release.is_set():
        await asyncio.sleep(0.2)
    for task in tasks:
        task.cancel()


def worker(port, indices, rate, offset, hold, hold_seconds, held, release, queue):
    async def run():
        records = [{} for _ in indices]
        lags = []
        stop = asyncio.get_running_loop().create_future()
        watcher = asyncio.create_task(watch_loop(lags, stop))
        tasks = []
        releaser = asyncio.create_task(release_when(release, tasks))
        start = time.monotonic() + offset
        for i, (index, record) in enumerate(zip(indices, records)):
            delay = start + i / rate - time.monotonic()
            if delay > 0:
                await asyncio.sleep(delay)
            tasks.append(asyncio.create_task(visit(port, index, record, hold, hold_seconds, held)))
        await asyncio.gather(*tasks, return_exceptions=True)
        releaser.cancel()
        stop.set_result(None)
        await watcher
        return records, lags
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


def process_cpu_seconds(pid, children=False):
    """User and system time of `pid`, or of its reaped children."""
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    ticks = os.sysconf("SC_CLK_TCK")
    first = 13 if children else 11
    return (int(fields[first]) + int(fields[first + 1])) / ticks


def children_of(pid):
    found = []
    for task in os.listdir(f"/proc/{pid}/task"):
        with open(f"/proc/{pid}/task/{task}/children") as f:
            found.extend(int(c) for c in f.read().split())
    return found


def process_memory_kb(pid):
    """PSS, private dirty and page tables of a process, in kB."""
    memory = {"Pss": 0, "Private_Dirty": 0, "VmPTE": 0}
    with open(f"/proc/{pid}/smaps_rollup") as rollup:
        for line in rollup:
            key, _, value = line.partition(":")
            if key in memory:
                memory[key] = int(value.split()[0])
    with open(f"/proc/{pid}/status") as status:
        for line in status:
            if line.startswith("VmPTE:"):
                memory["VmPTE"] = int(line.split()[1])
    return memory


def server_memory_kb(pid):
    """The listener's memory and the sum over its children."""
    listener = process_memory_kb(pid)
    total = {"Pss": 0, "Private_Dirty": 0, "VmPTE": 0}
    count = 0
    for child in children_of(pid):
        try:
            memory = process_memory_kb(child)
        except OSError:
            continue
        for key in total:
            total[key] += memory[key]
        count += 1
    return listener, total, count


def mapping_breakdown(pid):
    """PSS and private dirty by mapping, for one process."""
    by_name = collections.defaultdict(lambda: [0, 0, 0])
    name = None
    with open(f"/proc/{pid}/smaps") as f:
        for line in f:
            first = line.split()[0]
            if not first.endswith(":") and "-" in first:
                parts = line.split()
                name = os.path.basename(parts[5]) if len(parts) > 5 else "[anonymous]"
            elif first == "Pss:":
                by_name[name][0] += int(line.split()[1])
            elif first == "Private_Dirty:":
                by_name[name][1] += int(line.split()[1])
            elif first == "Rss:":
                by_name[name][2] += int(line.split()[1])
    return sorted(by_name.items(), key=lambda item: -item[1][0])


def start_server(args, extra):
    folder = tempfile.mkdtemp(prefix="skenzatron-bench-")
    command = [args.server, "--listen", "127.0.0.1:0", "--host-key", os.path.join(folder, "key")]
    command += extra
    if os.geteuid() == 0 and "--user" not in command:
        # Started by root, the server drops its visitors to a user of their
        # own: the one every Debian system has, unless one is named.
        command += ["--user", "nobody"]
    if args.cores:
        command = ["taskset", "-c", args.cores] + command
    server = subprocess.Popen(command, stderr=subprocess.PIPE, text=True)
    port = None
    for line in server.stderr:
        m = re.match(r"listening on 127\.0\.0\.1:(\d+)", line)
        if m:
            port = int(m.group(1))
            break
    if port is None:
        sys.exit("the server did not start")
    lines = []
    threading.Thread(target=lambda: lines.extend(server.stderr), daemon=True).start()
    return server, port, lines, command


def reference_span(port, count=3):
    """Error to title for shows played one at a time: the span unhurried."""
    spans = []
    for i in range(count):
        record = {}
        asyncio.run(visit(port, 60_000 + i, record, False, 0))
        if "error" in record and "title" in record:
            spans.append(record["title"] - record["error"])
    return min(spans) if spans else None


def run_crowd(args, port, server):
    """The visitors, spread over worker processes; the records, the loops'
    lateness, and what was sampled while they ran."""
    workers = max(1, min(args.workers, args.sessions))
    queue = multiprocessing.Queue()
    held = multiprocessing.Value("i", 0)
    release = multiprocessing.Event()
    processes = []
    hold_seconds = args.sessions / args.rate + args.hold_for + 30
    for i in range(workers):
        # The workers' visitors interleave: together they arrive at `rate`.
        indices = list(range(i, args.sessions, workers))
        p = multiprocessing.Process(target=worker, args=(
            port, indices, args.rate / workers, i / args.rate, args.hold, hold_seconds, held,
            release, queue))
        p.start()
        processes.append(p)
    started = time.monotonic()
    samples = {"busiest": 0.0, "memory": None, "breakdown": None}
    previous = {p.pid: process_cpu_seconds(p.pid) for p in processes}
    results = []
    held_since = None
    while len(results) < len(processes):
        try:
            results.append(queue.get(timeout=1.0))
            continue
        except Exception:
            pass
        if time.monotonic() - started > args.limit + 120:
            break
        for p in processes:
            try:
                now = process_cpu_seconds(p.pid)
            except OSError:
                continue
            samples["busiest"] = max(samples["busiest"], now - previous.get(p.pid, now))
            previous[p.pid] = now
        if args.hold and server and samples["memory"] is None:
            late = time.monotonic() - started > args.sessions / args.rate + args.hold_for - args.settle
            if held_since is None and (held.value >= args.sessions or (late and held.value > 0)):
                held_since = time.monotonic()
            # Every visitor there and settled: the show gives back what it
            # no longer needs a moment into the wait.
            if held_since is not None and time.monotonic() - held_since >= args.settle:
                samples["memory"] = server_memory_kb(server.pid)
                children = children_of(server.pid)
                if children:
                    sample = children[len(children) // 2]
                    samples["breakdown"] = (process_memory_kb(sample), mapping_breakdown(sample))
                release.set()
    records = []
    lags = []
    for records_of, lags_of in results:
        records.extend(records_of)
        lags.extend(lags_of)
    for p in processes:
        p.join(timeout=30)
    return records, lags, samples


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--server", default="build/skenzatron-server")
    parser.add_argument("--sessions", type=int, default=100)
    parser.add_argument("--rate", type=float, default=100.0, help="new visitors a second")
    parser.add_argument("--workers", type=int, default=12, help="client processes")
    parser.add_argument("--cores", help="taskset the server to these cores, e.g. 0,1")
    parser.add_argument("--client-cores",
                        help="the clients' cores (default: every core but the server's)")
    parser.add_argument("--hold", action="store_true",
                        help="press no key: measure memory with every session at the key wait")
    parser.add_argument("--settle", type=float, default=5.0,
                        help="seconds every visitor is at the key wait before memory is read")
    parser.add_argument("--hold-for", type=float, default=30.0,
                        help="seconds a held visitor may wait beyond the arrivals")
    parser.add_argument("--limit", type=float, default=300, help="seconds the run may take")
    parser.add_argument("--server-arg", action="append", default=[],
                        help="a flag for the server (repeat), beyond its defaults")
    args = parser.parse_args()
    if args.sessions > 12000 or args.rate > 1000:
        parser.error("at most 12000 sessions at 1000 a second")

    extra = list(args.server_arg)
    if args.hold:
        # The defaults carry 2,000 sessions and a 120 s wait: a held crowd
        # larger or longer needs room (said below, with the command).
        flags = " ".join(extra)
        if "--max-sessions" not in flags and args.sessions > 2000:
            extra += ["--max-sessions", str(args.sessions)]
        if "--idle-limit" not in flags:
            extra += ["--idle-limit", str(int(args.sessions / args.rate + args.hold_for + 60))]
    server, port, lines, command = start_server(args, extra)
    client_cores = args.client_cores
    if client_cores is None and args.cores:
        taken = {int(c) for c in args.cores.split(",")}
        client_cores = ",".join(str(c) for c in range(os.cpu_count()) if c not in taken)
    if client_cores:
        os.sched_setaffinity(0, {int(c) for c in client_cores.split(",")})

    reference = None if args.hold else reference_span(port)
    cpu_before = process_cpu_seconds(server.pid, children=True)
    records, lags, samples = run_crowd(args, port, server)
    # Every visitor's process reaped (its line written): the listener's
    # children's time is theirs.
    deadline = time.monotonic() + 60
    while time.monotonic() < deadline and \
            sum(1 for l in lines if l.startswith("session ")) < len(records) + (0 if args.hold else 3):
        time.sleep(0.2)
    cpu = process_cpu_seconds(server.pid, children=True) - cpu_before
    server.send_signal(signal.SIGTERM)
    server.wait(timeout=30)

    print("command: " + " ".join(sys.argv))
    print("server:  " + " ".join(command))
    print(f"visitors: {args.sessions} at {args.rate:g}/s, each from its own 127.x.y.1, "
          f"{args.workers} client processes on cores {client_cores or 'all'}")
    ended = [r for r in records if "end" in r]
    if args.hold:
        print(f"  reached the key wait: {sum(1 for r in records if r.get('held'))}")
    else:
        print(f"  finished {len(ended)}, timeouts {sum(1 for r in records if r.get('timeout'))}, "
              f"failed {sum(1 for r in records if 'failure' in r)}, "
              f"exit 0: {sum(1 for r in records if r.get('status') == 0)}")
    waited = [r for r in records if "waited" in r]
    full = [r for r in records if "full" in r]
    print(f"  told to wait in line: {len(waited)}, of whom {sum(1 for r in waited if 'error' in r)} "
          f"got their show (waiting p50 {percentile([r['error'] - r['waited'] for r in waited if 'error' in r], 50):.1f} s); "
          f"told the server is full: {len(full)}")
    to_error = [r["error"] - r["start"] for r in records if "error" in r and "waited" not in r]
    to_byte = [r["first_byte"] - r["start"] for r in records if "first_byte" in r]
    print(f"  connect to the error's first byte (visitors not told to wait): p50 {percentile(to_error, 50) * 1000:.1f} ms, "
          f"p99 {percentile(to_error, 99) * 1000:.1f} ms, max {max(to_error, default=0) * 1000:.1f} ms "
          f"(first byte at all: p50 {percentile(to_byte, 50) * 1000:.1f} ms, "
          f"p99 {percentile(to_byte, 99) * 1000:.1f} ms)")
    if not args.hold:
        fraction, shows = on_time_fraction(records)
        print(f"  fade frames on time (within 2 ms of the 14.27 ms rhythm): {fraction * 100:.2f} % "
              f"of {shows} shows' fades")
        if reference is not None:
            late = [r["title"] - r["error"] - reference for r in records if "title" in r and "error" in r]
            print(f"  the title's lateness (error to title, less {reference * 1000:.1f} ms alone): "
                  f"p50 {percentile(late, 50) * 1000:.1f} ms, p99 {percentile(late, 99) * 1000:.1f} ms, "
                  f"max {max(late, default=0) * 1000:.1f} ms")
    failures = collections.Counter(r["failure"] for r in records if "failure" in r)
    if failures:
        print(f"  failures: {dict(failures)}")
    session_lines = [l for l in lines if l.startswith("session ")]
    if os.environ.get("BENCH_DEBUG"):
        for l in session_lines:
            if "ended=finished" not in l:
                print("   ", l)
    endings = collections.Counter(m.group(1) for m in
                                  (re.search(r"ended=(\S+)", l) for l in session_lines) if m)
    refused = collections.Counter(m.group(1) for m in
                                  (re.search(r'reason="([^"]*)"', l) for l in lines
                                   if l.startswith("refused ")) if m)
    print(f"  server's endings: {dict(endings)}" + (f", refused: {dict(refused)}" if refused else ""))
    if session_lines and not args.hold:
        print(f"  CPU a session: {cpu / len(session_lines) * 1000:.1f} ms "
              f"({cpu:.1f} s for {len(session_lines)} sessions)")
    print(f"  the visitors' load: busiest client process {samples['busiest'] * 100:.0f} % of a core "
          f"in its busiest second; their loops late by p99 {percentile(lags, 99) * 1000:.1f} ms, "
          f"max {max(lags, default=0) * 1000:.1f} ms")
    if samples["memory"]:
        listener, total, count = samples["memory"]
        whole = listener["Pss"] + listener["VmPTE"] + total["Pss"] + total["VmPTE"]
        print(f"  memory at the key wait, {count} visitors' processes: PSS {total['Pss'] / 1024:.0f} MB "
              f"+ page tables {total['VmPTE'] / 1024:.0f} MB; the listener "
              f"{(listener['Pss'] + listener['VmPTE']) / 1024:.1f} MB; in all {whole / 1024:.0f} MB "
              f"({whole / 1024 / 1024:.2f} GB)")
        print(f"  a visitor: PSS {total['Pss'] / count:.0f} kB + page tables "
              f"{total['VmPTE'] / count:.0f} kB = {(total['Pss'] + total['VmPTE']) / count:.0f} kB "
              f"(private dirty {total['Private_Dirty'] / count:.0f} kB)")
        if samples["breakdown"]:
            memory, mappings = samples["breakdown"]
            print(f"  one visitor's process by mapping (kB: PSS, private dirty, RSS), "
                  f"page tables {memory['VmPTE']} kB:")
            for name, (pss, dirty, rss) in mappings[:12]:
                print(f"    {pss:6d} {dirty:6d} {rss:6d}  {name}")


if __name__ == "__main__":
    main()
