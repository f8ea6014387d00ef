#!/usr/bin/env python3
"""Ask the terminal this runs in a fixed batch of questions and keep the exact
bytes it answers, one file per question.

    reply_probe.py [--colours | --reported-only] OUT_DIR

--colours asks only the 16 palette entries and the default colours (for
comparing a terminal's colours before and after a program); --reported-only
probes changes and resets only of colours the terminal reported, so nothing
is left changed that cannot be put back.

Runs inside the terminal under test (its controlling tty is the terminal).
The tty is raw while asking, so nothing answered is echoed or cooked. Every
question is followed by DA1 (CSI c) as a sentinel: every terminal in use
answers DA1 (xterm's ctlseqs, "Send Device Attributes"), so the sentinel's
reply marks the end of what the question brought. The question's file holds
the bytes before the sentinel's reply; a question that brought nothing leaves
an empty file. Bytes that come within 150 ms after the sentinel's reply are
kept in NAME.late (GNU screen passes some questions on to the terminal around
it, whose answers arrive after screen's own DA1 reply). If the sentinel does not come back within a second, the file
holds whatever came and index.tsv says so.

OUT_DIR/index.tsv lists, per question, the bytes sent, what came back and how
long it took; OUT_DIR/session.bin is the whole stream as read, in order, for
checking the split. OUT_DIR/done is written last.
"""

import os
import re
import select
import sys
import termios
import time
import tty

ESC = b"\x1b"
ST = ESC + b"\\"
BEL = b"\x07"
DA1 = ESC + b"[c"
# A primary device attributes reply: CSI ? Pm c (xterm's ctlseqs).
DA1_REPLY = re.compile(rb"\x1b\[\?[0-9;]*c")
TIMEOUT = 1.0
# Bytes still arriving after the sentinel within this time count as late.
SETTLE = 0.15


def osc(body):
    return ESC + b"]" + body + ST


def queries():
    out = [
        ("cpr", ESC + b"[6n"),
        ("da1", DA1),
        ("da2", ESC + b"[>c"),
        ("xtversion", ESC + b"[>0q"),
    ]
    out += [("osc4_%02d" % n, osc(b"4;%d;?" % n)) for n in range(16)]
    out += [
        ("osc10", osc(b"10;?")),
        ("osc11", osc(b"11;?")),
        # The same question ended by BEL: xterm answers with the terminator it
        # was asked with.
        ("osc11_bel", ESC + b"]11;?" + BEL),
        ("decrqss_cursor_style", ESC + b"P$q q" + ST),
        ("decrqm_25", ESC + b"[?25$p"),
        ("decrqm_2026", ESC + b"[?2026$p"),
    ]
    return out


RGB = re.compile(rb"rgb:([0-9a-fA-F]{1,4})/([0-9a-fA-F]{1,4})/([0-9a-fA-F]{1,4})")


def reported_rgb(reply):
    """The colour in a reply as 8-bit channels, or None."""
    match = RGB.search(reply)
    if not match:
        return None
    channels = []
    for text in match.groups():
        value = int(text, 16)
        top = (1 << (4 * len(text))) - 1
        channels.append(round(value * 255 / top))
    return tuple(channels)


def nearby(rgb):
    """A colour a little way from rgb in every channel, never equal to it."""
    return tuple(c - 16 if c >= 128 else c + 16 for c in rgb)


def rgb_text(rgb):
    return b"rgb:%02x/%02x/%02x" % rgb


class Terminal:
    def __init__(self, fd, log):
        self.fd = fd
        self.log = log

    def write(self, data):
        while data:
            done = os.write(self.fd, data)
            data = data[done:]

    def read_for(self, seconds):
        """Everything that arrives within seconds."""
        got = b""
        end = time.monotonic() + seconds
        while True:
            left = end - time.monotonic()
            if left <= 0:
                return got
            ready, _, _ = select.select([self.fd], [], [], left)
            if ready:
                chunk = os.read(self.fd, 4096)
                self.log.write(chunk)
                got += chunk

    def ask(self, question, sentinels=1):
        """Send question and a DA1, and read until the DA1's reply (the
        sentinels-th one in the stream) or the timeout. Returns the reply
        to the question, whether the sentinel came, the seconds to the
        sentinel and any late bytes."""
        self.write(question + DA1)
        start = time.monotonic()
        got = b""
        while True:
            matches = list(DA1_REPLY.finditer(got))
            if len(matches) >= sentinels:
                sentinel = matches[sentinels - 1]
                seconds = time.monotonic() - start
                late = got[sentinel.end():] + self.read_for(SETTLE)
                return got[: sentinel.start()], True, seconds, late
            left = start + TIMEOUT - time.monotonic()
            if left <= 0:
                return got, False, TIMEOUT, b""
            ready, _, _ = select.select([self.fd], [], [], left)
            if ready:
                chunk = os.read(self.fd, 4096)
                self.log.write(chunk)
                got += chunk


def escaped(data):
    out = []
    for byte in data:
        if byte == 0x1B:
            out.append("\\e")
        elif byte == 0x07:
            out.append("\\a")
        elif byte == 0x5C:
            out.append("\\\\")
        elif 0x20 <= byte < 0x7F:
            out.append(chr(byte))
        else:
            out.append("\\x%02x" % byte)
    return "".join(out)


def colour_queries():
    return [(name, q) for name, q in queries() if name.startswith("osc") and name != "osc11_bel"]


def main():
    args = sys.argv[1:]
    colours_only = "--colours" in args
    reported_only = "--reported-only" in args
    out_dir = [a for a in args if not a.startswith("--")][0]
    os.makedirs(out_dir, exist_ok=True)
    fd = os.open("/dev/tty", os.O_RDWR | os.O_NOCTTY)
    saved = termios.tcgetattr(fd)
    rows = []
    with open(os.path.join(out_dir, "session.bin"), "wb") as log:
        term = Terminal(fd, log)
        # A clean screen, so the screenshot shows only what the questions
        # made the terminal print.
        term.write(ESC + b"[H" + ESC + b"[2J" + b"questions:\r\n")
        tty.setraw(fd, termios.TCSANOW)
        try:
            answers = {}

            def step(name, question, sentinels=1, note=""):
                reply, sentinel, seconds, late = term.ask(question, sentinels)
                answers[name] = (reply, late)
                with open(os.path.join(out_dir, name), "wb") as f:
                    f.write(reply)
                if late:
                    with open(os.path.join(out_dir, name + ".late"), "wb") as f:
                        f.write(late)
                rows.append((name, escaped(question), escaped(reply), len(reply),
                             "yes" if sentinel else "no", "%.3f" % seconds,
                             escaped(late), note))

            # Drop anything typed or answered before the first question.
            term.read_for(0.2)
            for name, question in colour_queries() if colours_only else queries():
                step(name, question, sentinels=2 if question == DA1 else 1)
            # Set a nearby colour, read it back, put the reported one back and
            # read again; then set the nearby colour once more, reset and read.
            probes = [
                ("osc4_1", b"4;1;", b"104;1", answers.get("osc4_01"), (0xCD, 0x00, 0x00)),
                ("osc10", b"10;", b"110", answers.get("osc10"), (0xC0, 0xC0, 0xC0)),
                ("osc11", b"11;", b"111", answers.get("osc11"), (0x00, 0x00, 0x00)),
            ]
            for name, prefix, reset, (reply, late), fallback in [] if colours_only else probes:
                # A multiplexer may pass the question on to the terminal
                # around it, whose answer then comes after the sentinel.
                original = reported_rgb(reply) or reported_rgb(late)
                if not original and reported_only:
                    continue
                note = "" if original else "not reported: %s assumed" % rgb_text(fallback).decode()
                original = original or fallback
                changed = nearby(original)
                query = osc(prefix + b"?")
                step(name + "_set_readback", osc(prefix + rgb_text(changed)) + query,
                     note="set %s" % rgb_text(changed).decode())
                step(name + "_restore_readback", osc(prefix + rgb_text(original)) + query,
                     note="set %s" % rgb_text(original).decode())
                step(name + "_reset_readback",
                     osc(prefix + rgb_text(changed)) + osc(reset) + query,
                     note="set %s, then reset" % rgb_text(changed).decode())
                step(name + "_final_readback", osc(prefix + rgb_text(original)) + query,
                     note="set %s" % rgb_text(original).decode())
        finally:
            termios.tcsetattr(fd, termios.TCSANOW, saved)
    term.write(b"\r\nanswered.\r\n")
    with open(os.path.join(out_dir, "index.tsv"), "w") as f:
        f.write("question\tsent\tanswer\tbytes\tsentinel\tseconds\tlate\tnote\n")
        for row in rows:
            f.write("\t".join(str(x) for x in row) + "\n")
    with open(os.path.join(out_dir, "done"), "w") as f:
        f.write("done\n")


if __name__ == "__main__":
    main()
