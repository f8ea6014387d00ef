"""A crowd of visitors that all leave at once, and the server's log of it.

Each visitor is an SSH session of Debian's python3-asyncssh (far lighter
than one OpenSSH client a visitor) on a terminal that answers the status
and position reports and the device attributes (no colour); each
plays the show to the title and waits there (the title drawn: its first
word came, then nothing for half a second). When every one is there, all
leave at the same moment, each in its own way: half press a key (the verdict
follows, exit status 0: the log must say finished, status 0), half drop the
connection (hung-up). The log must then have one line a visitor, each with
the ending that visitor knows it had, its bytes, its TERM, size and client.

Used by the test (a few hundred) and by bench/server_endings.py (thousands).
"""

import asyncio
import multiprocessing
import queue
import re
import time
import warnings

warnings.filterwarnings("ignore")
import asyncssh  # noqa: E402

# The title has begun: its words may come in pieces over several frames,
# so the title counts as drawn once its first word came and the show has
# then sent nothing for a while (the key wait draws nothing).
TITLE_WORD = b"press"
QUIET = 0.5
TERM = "xterm-256color"
SIZE = (80, 25)
GROUPS = ("key", "drop")
CSI = re.compile(rb"\x1b\[([>?]?[0-9;]*)([A-Za-z])")
ANSWERS = {(b"", b"c"): b"\x1b[?62;22c", (b">", b"c"): b"\x1b[>41;380;0c",
           (b"5", b"n"): b"\x1b[0n", (b"6", b"n"): b"\x1b[24;1R"}


class Visitor(asyncssh.SSHClientSession):
    def __init__(self, record, at_title):
        self.record = record
        self.at_title = at_title
        self.seen = b""
        self.held = b""
        self.quiet = None
        self.channel = None
        self.closed = asyncio.get_event_loop().create_future()

    def connection_made(self, channel):
        self.channel = channel

    def data_received(self, data, datatype):
        self.record["bytes"] = self.record.get("bytes", 0) + len(data)
        data = self.held + data
        end = 0
        for m in CSI.finditer(data):
            end = m.end()
            answer = ANSWERS.get((m.group(1).rstrip(b"0") if m.group(1) in (b"0", b">0") else
                                  m.group(1), m.group(2)))
            if answer and self.channel is not None:
                self.channel.write(answer)
        tail = data[end:]
        cut = tail.rfind(b"\x1b")
        self.held = tail[cut:] if cut >= 0 and len(tail) - cut < 64 else b""
        if not self.at_title.done():
            seen = self.seen + data
            if TITLE_WORD in seen or self.quiet is not None:
                if self.quiet is not None:
                    self.quiet.cancel()
                self.quiet = asyncio.get_event_loop().call_later(QUIET, self.drawn)
            self.seen = seen[-len(TITLE_WORD):]

    def drawn(self):
        if not self.at_title.done():
            self.at_title.set_result(None)

    def exit_status_received(self, status):
        self.record["status"] = status

    def connection_lost(self, exc):
        if self.quiet is not None:
            self.quiet.cancel()
        if not self.at_title.done():
            self.at_title.set_exception(ConnectionError("gone before the title"))
        if not self.closed.done():
            self.closed.set_result(None)


async def visit(port, record, go, timeout):
    loop = asyncio.get_event_loop()
    at_title = loop.create_future()
    try:
        async with asyncssh.connect("127.0.0.1", port, username="visitor", known_hosts=None,
                                    client_keys=None, agent_path=None, preferred_auth="none",
                                    login_timeout=timeout) as conn:
            record["port"] = conn.get_extra_info("sockname")[1]
            channel, session = await conn.create_session(
                lambda: Visitor(record, at_title), term_type=TERM, term_size=SIZE,
                encoding=None)
            await asyncio.wait_for(at_title, timeout=timeout)
            record["at_title"] = True
            await go.wait()
            if record["group"] == "key":
                channel.write(b"x")
                await asyncio.wait_for(session.closed, timeout=timeout)
            else:
                conn.abort()
    except Exception as error:  # a visitor that never got there is a result too
        record["failure"] = f"{type(error).__name__}: {error}"


def worker(port, first, count, rate, timeout, go_event, reports):
    async def run():
        go = asyncio.Event()
        records = [{"index": first + i, "group": GROUPS[(first + i) % len(GROUPS)]}
                   for i in range(count)]
        tasks = []
        start = time.monotonic()
        for i, record in enumerate(records):
            delay = start + i / rate - time.monotonic()
            if delay > 0:
                await asyncio.sleep(delay)
            tasks.append(asyncio.create_task(visit(port, record, go, timeout)))
        # Ready once each visitor is at the title or has failed.
        while not all(r.get("at_title") or "failure" in r for r in records):
            await asyncio.sleep(0.05)
        reports.put(("ready", count))
        await asyncio.get_event_loop().run_in_executor(None, go_event.wait)
        go.set()
        await asyncio.gather(*tasks)
        return records
    reports.put(("records", asyncio.run(run())))


def run_crowd(port, visitors, rate, workers=4, timeout=120.0):
    """Runs the crowd against the server on `port`: the records of every
    visitor, and the moment all were told to leave (time.monotonic())."""
    go = multiprocessing.Event()
    reports = multiprocessing.Queue()
    processes = []
    share = [visitors // workers + (1 if w < visitors % workers else 0) for w in range(workers)]
    first = 0
    for count in share:
        if count == 0:
            continue
        p = multiprocessing.Process(target=worker, args=(port, first, count, rate / workers,
                                                         timeout, go, reports))
        p.start()
        processes.append(p)
        first += count
    ready = 0
    records = []
    deadline = time.monotonic() + timeout
    while ready < visitors and time.monotonic() < deadline:
        try:
            kind, value = reports.get(timeout=1)
        except queue.Empty:
            continue
        if kind == "ready":
            ready += value
        else:
            records.extend(value)
    left_at = time.monotonic()
    go.set()
    while len(records) < visitors and time.monotonic() < deadline + timeout:
        try:
            kind, value = reports.get(timeout=1)
        except queue.Empty:
            if not any(p.is_alive() for p in processes):
                break
            continue
        if kind == "records":
            records.extend(value)
    for p in processes:
        p.join(timeout=10)
        if p.is_alive():
            p.kill()
    return records, left_at


SESSION = re.compile(r"^session source=127\.0\.0\.1:(\d+) .* ended=(\S+)(?: status=(\d+))?"
                     r"(?: signal=\d+)? in=(\d+) out=(\d+) term=\"([^\"]*)\" size=(\d+x\d+) "
                     r"client=\"([^\"]*)\"$")


def compare(records, lines):
    """What the log got wrong: a list of (visitor, what), empty when every
    visitor's ending is logged as it was."""
    logged = {}
    for line in lines:
        m = SESSION.match(line)
        if m:
            logged[int(m.group(1))] = m
    wrong = []
    for record in records:
        m = logged.get(record.get("port"))
        if "failure" in record or "port" not in record:
            wrong.append((record.get("index"), "never at the title: " + record.get("failure", "?"),
                          record.get("bytes"), m.group(0) if m else None))
            continue
        if m is None:
            wrong.append((record["index"], "no line"))
            continue
        ended, status = m.group(2), m.group(3)
        if record["group"] == "key":
            if record.get("status") != 0:
                wrong.append((record["index"], f"the visitor saw status {record.get('status')}"))
            if (ended, status) != ("finished", "0"):
                wrong.append((record["index"], f"logged {ended} status={status} for finished"))
        elif ended != "hung-up":
            wrong.append((record["index"], f"logged {ended} for hung-up"))
        if int(m.group(4)) == 0 or int(m.group(5)) == 0:
            wrong.append((record["index"], "no bytes logged"))
        if (m.group(6), m.group(7)) != (TERM, f"{SIZE[0]}x{SIZE[1]}"):
            wrong.append((record["index"], f"term {m.group(6)} size {m.group(7)}"))
        if not m.group(8).startswith("SSH-2.0-AsyncSSH"):
            wrong.append((record["index"], f"client {m.group(8)}"))
    return wrong
