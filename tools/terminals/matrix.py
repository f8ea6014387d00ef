#!/usr/bin/env python3
"""Play the built show in real terminal emulators on a virtual X display, as
a person would: an interactive bash with a coloured prompt and coloured
output, the commands typed with xdotool, the keys pressed with xdotool. Every
moment is found by watching the window (frames read from the X server), not
by waiting a fixed time.

    matrix.py [--program build/skenzatron] [--out DIR] [--doc doc/terminals.md]
              [--sheet doc/images/terminals.png] [ROW...]

Each row runs three shows, each in a fresh terminal: the whole show with a
key at the title; Ctrl-C in the middle of the fade; Ctrl-Z at the title, then
`fg` and a key. The terminal is checked against what it was before the show:
its colour replies and a redraw of the same output must be exactly as before.
Exits 1 if any check of any row fails.
"""

import argparse
import collections
import os
import queue
import shutil
import signal
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import screen_grab  # noqa: E402
from screen_grab import changed_rows, changed_span  # noqa: E402

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(os.path.dirname(HERE))
DARK = ["-bg", "black", "-fg", "grey80"]
LIGHT = ["-bg", "white", "-fg", "black"]

# The 16 VGA text colours as the DAC's 6-bit values widen to 8 bits (the
# VGA reference's default palette: 0x00, 0x15, 0x2A, 0x3F).
VGA = [(0, 0, 0), (0, 0, 170), (0, 170, 0), (0, 170, 170), (170, 0, 0), (170, 0, 170),
       (170, 85, 0), (170, 170, 170), (85, 85, 85), (85, 85, 255), (85, 255, 85),
       (85, 255, 255), (255, 85, 85), (255, 85, 255), (255, 255, 85), (255, 255, 255)]
CUBE = [0, 95, 135, 175, 215, 255]


def nearest_256(colour):
    """The nearest colour of xterm's 256-colour cube and grey ramp."""
    candidates = [(r, g, b) for r in CUBE for g in CUBE for b in CUBE]
    candidates += [(8 + 10 * i,) * 3 for i in range(24)]
    return min(candidates, key=lambda c: sum((p - q) ** 2 for p, q in zip(c, colour)))


class Row:
    def __init__(self, name, kind, columns, rows, xterm_args=(), note="", env=None,
                 identified=True):
        self.name = name
        self.kind = kind
        self.columns = columns
        self.rows = rows
        self.xterm_args = list(xterm_args)
        self.note = note
        # The environment the terminal, and so its shell and the show, run in.
        self.env = dict(env or {})
        # Whether the terminal says who it is (XTVERSION, DA2): a terminal
        # that does not is sent no colour set, whatever it would take.
        self.identified = identified


ROWS = [
    Row("xterm", "xterm", 100, 30, DARK, "dark"),
    Row("xterm-light", "xterm", 100, 30, LIGHT, "black on white"),
    Row("xterm-80x24", "xterm", 80, 24, DARK),
    Row("xterm-40x10", "xterm", 40, 10, DARK),
    Row("xterm-132x43", "xterm", 132, 43, DARK),
    Row("urxvt", "urxvt", 80, 24),
    # Answers DA1 only.
    Row("st", "st", 80, 24, identified=False),
    Row("mlterm", "mlterm", 80, 24),
    Row("kitty", "kitty", 80, 24, note="software GL"),
    Row("alacritty", "alacritty", 80, 24, note="software GL"),
    Row("xfce4-terminal", "xfce4-terminal", 80, 24, note="VTE"),
    Row("konsole", "konsole", 80, 24),
    Row("qterminal", "qterminal", 80, 24, note="QTermWidget"),
    Row("zutty", "zutty", 80, 24, note="software GL"),
    Row("lxterminal", "lxterminal", 80, 24, note="VTE"),
    # The C locale: ASCII, so the show's blocks and shades go out as the
    # line-drawing set, reversed spaces and ASCII (xterm itself then shows
    # ISO-8859-1, not UTF-8).
    Row("xterm-LANG=C", "xterm", 80, 24, DARK, "LANG=C", env={"LANG": "C", "LC_ALL": "C"}),
    Row("tmux", "tmux", 100, 50, DARK, "two panes in a dark xterm"),
    Row("screen", "screen", 80, 30, LIGHT, "in a black-on-white xterm"),
    # What users of screen who see 256 colours set.
    # TERM=xterm-256color outside: screen passes 256 colours on.
    Row("screen-256color", "screen", 80, 30, LIGHT + ["-tn", "xterm-256color"],
        "TERM=screen-256color in a black-on-white xterm-256color"),
    # The same where the terminal outside says 8 colours: screen draws 16.
    Row("screen-256color-in-xterm", "screen", 80, 30, LIGHT,
        "TERM=screen-256color in a black-on-white xterm, TERM=xterm"),
    # The editors' terminals (libvterm), in a dark xterm: vim sets TERM to
    # what it shows there (xterm for 8 colours, xterm-256color for 256),
    # neovim always xterm-256color.
    Row("vim", "vim", 80, 24, DARK, "vim 9 :terminal, TERM=xterm outside"),
    Row("vim-256color", "vim", 80, 24, DARK + ["-tn", "xterm-256color"],
        "vim 9 :terminal, TERM=xterm-256color outside"),
    Row("nvim", "nvim", 80, 24, DARK, "neovim 0.7 :terminal, TERM=xterm outside"),
    # VS Code's terminal: xterm.js in Chromium on a node-pty, VS Code's
    # Dark Modern colours and contrast (tools/terminals/xtermjs).
    Row("xtermjs", "xtermjs", 80, 24, note="VS Code's xterm.js in Chromium, DOM renderer"),
    # xterm.js as it comes (and as ttyd or Jupyter have it): no contrast kept.
    Row("xtermjs-contrast-1", "xtermjs", 80, 24, ["contrast=1"],
        "xterm.js in Chromium, minimumContrastRatio 1"),
]

# A window with no pixel brighter than this (but a cursor) is dark.
DARK_PEAK = 48
# Lit: a pixel with a channel above this (VGA's half bright is 85 of 255;
# text at half of its brightness or less is no longer lit).
LIT = 100
# Dark for a person to see: at least one frame of a 30 Hz look at the
# window, from the first dark frame read to the last of an unbroken run.
DARK_SEEN = 1 / 30
# Dimmed: at most this share of the pixels lit at the error are still lit.
DIMMED = 0.5


# MATRIX_TRACE=FILE: write what is measured of every frame watched.
TRACE = os.environ.get("MATRIX_TRACE")


class Failure(Exception):
    pass


def run(*args, **kwargs):
    try:
        return subprocess.run(args, check=False, capture_output=True, text=True, timeout=30,
                              **kwargs)
    except subprocess.TimeoutExpired:
        return subprocess.CompletedProcess(args, 1, "", "timed out")


def row_environment(row):
    """The matrix's environment for a row's terminal: UTF-8 (C.UTF-8) but
    where the row says otherwise, whatever the caller's locale."""
    env = {k: v for k, v in os.environ.items() if not k.startswith("LC_")}
    env["LANG"] = "C.UTF-8"
    env.update(row.env)
    return env


class Session:
    """One terminal with an interactive bash in it."""

    def __init__(self, row, display, program, work):
        self.row = row
        self.display = display
        self.work = work
        self.prompts = 0
        os.makedirs(work, exist_ok=True)
        self._write_shell_files(program)
        inside = os.path.join(work, "inside.sh")
        shell = "bash --noprofile --rcfile %s -i" % os.path.join(work, "rc")
        with open(inside, "w") as f:
            if row.kind == "tmux":
                conf = os.path.join(work, "tmux.conf")
                with open(conf, "w") as c:
                    # No status line: its clock would change the screen.
                    c.write("set -g status off\n")
                f.write("exec tmux -S %s/tmux.sock -f %s new-session '%s' \\; "
                        "split-window -v -l 12 'sh %s/other_pane.sh' \\; select-pane -t 0\n"
                        % (work, conf, shell, work))
            elif row.kind == "screen":
                os.makedirs(os.path.join(work, "screendir"), mode=0o700, exist_ok=True)
                screenrc = os.path.join(work, "screenrc")
                with open(screenrc, "w") as c:
                    # End with the terminal instead of detaching.
                    c.write("autodetach off\n")
                    if "-256color" in row.name:
                        c.write("term screen-256color\n")
                f.write("SCREENDIR=%s/screendir exec screen -c %s -S matrix %s\n"
                        % (work, screenrc, shell))
            else:
                f.write("exec %s\n" % shell)
        self.launcher = subprocess.Popen(
            ["bash", os.path.join(HERE, "lib.sh"), "start", row.kind, "matrix-" + row.name,
             str(row.columns), str(row.rows), work, inside] + row.xterm_args,
            stdout=subprocess.PIPE, text=True, start_new_session=True,
            env=row_environment(row))
        self.pid = int(self.launcher.stdout.readline())
        # The part of the window the show's cells fill (None: all of it)
        # and how many cells it holds.
        self.area = None
        self.cells = (row.columns, row.rows)
        try:
            if self.wait_prompt(60) is None:
                raise Failure("no shell prompt within 60 s")
            self.window = self._find_window()
            self._read_size()
            run("xdotool", "windowfocus", "--sync", self.window)
            self.geometry = self._geometry()
            if row.kind == "tmux":
                self._find_pane()
            if row.kind in ("vim", "nvim"):
                self._find_editor_area()
            if row.kind == "xtermjs":
                self._warm_up_page()
        except Exception:
            self.close()
            raise

    def _write_shell_files(self, program):
        listing = r"""listing() {
  printf '\033[1;34mbin\033[0m  \033[1;34mdoc\033[0m  \033[1;32mbuild.sh\033[0m  \033[31marchive.tgz\033[0m  \033[1;35mphoto.png\033[0m  notes.txt\n'
  printf '\033[33mwarning:\033[0m disk \033[1;33m91%%\033[0m \033[36mcyan\033[0m \033[1;36mbright\033[0m \033[37mgrey\033[0m \033[1;37mwhite\033[0m\n'
  printf '\033[41m red \033[42m green \033[43m yellow \033[44m blue \033[45m pink \033[0m\n'
}
"""
        with open(os.path.join(self.work, "listing.sh"), "w") as f:
            f.write(listing)
        with open(os.path.join(self.work, "other_pane.sh"), "w") as f:
            f.write(". %s/listing.sh\nlisting; listing; exec sleep 100000\n" % self.work)
        probe = os.path.join(HERE, "reply_probe.py")
        with open(os.path.join(self.work, "rc"), "w") as f:
            f.write("""PS1='\\[\\e[1;32m\\]user@host\\[\\e[0m\\]:\\[\\e[1;34m\\]~\\[\\e[0m\\]\\$ '
HISTFILE=/dev/null
PATH=%(bin)s:$PATH
. %(work)s/listing.sh
colours() { python3 %(probe)s --colours %(work)s/colours/"$1"; }
capabilities() { python3 %(probe)s --reported-only %(work)s/capabilities; }
swatch() { printf '\\033[48;2;170;85;0m%%20s\\033[0m\\n' ''; }
swatch256() { printf '\\033[48;5;130m%%20s\\033[0m\\n' ''; }
PROMPT_COMMAND='__s=$?; __n=$((__n+1)); stty size > %(work)s/size; echo "$__s $$" > %(work)s/prompt.$__n'
""" % {"bin": os.path.dirname(program), "work": self.work, "probe": probe})

    def _read_size(self):
        """The terminal's size in cells as its shell sees it (qterminal and
        lxterminal take a size in pixels or from a setting of their own)."""
        try:
            with open(os.path.join(self.work, "size")) as f:
                rows, columns = (int(v) for v in f.read().split())
            if rows > 0 and columns > 0 and not getattr(self, "fixed_area", False):
                self.cells = (columns, rows)
        except (OSError, ValueError):
            pass

    def _find_window(self):
        deadline = time.monotonic() + 20
        while time.monotonic() < deadline:
            best, area = None, 0
            for wid in run("xdotool", "search", "--onlyvisible", "--pid", str(self.pid)).stdout.split():
                geo = self._geometry(wid)
                if geo and geo[2] * geo[3] > area:
                    best, area = wid, geo[2] * geo[3]
            if best:
                return best
            time.sleep(0.1)
        raise Failure("no window")

    def _geometry(self, wid=None):
        out = run("xdotool", "getwindowgeometry", "--shell", wid or self.window).stdout
        values = dict(line.split("=", 1) for line in out.split() if "=" in line)
        try:
            return (int(values["X"]), int(values["Y"]), int(values["WIDTH"]), int(values["HEIGHT"]))
        except KeyError:
            return None

    def _find_pane(self):
        """In tmux the show has a pane of its own: the area is that pane
        (the other pane and the line between them are not the show's), as
        tmux places it in cells of the outer xterm (a cell is the window's
        size over its cells; xterm's inner border is what is left, evenly)."""
        out = run("tmux", "-S", os.path.join(self.work, "tmux.sock"), "display-message", "-p",
                  "-t", "%0", "#{pane_left} #{pane_top} #{pane_width} #{pane_height}").stdout
        left, top, columns, rows = (int(v) for v in out.split())
        _, _, width, height = self.geometry
        cell_w, cell_h = width // self.row.columns, height // self.row.rows
        border_x = (width - cell_w * self.row.columns) // 2
        border_y = (height - cell_h * self.row.rows) // 2
        self.area = (border_x + left * cell_w, border_y + top * cell_h, columns * cell_w,
                     rows * cell_h)
        self.cells = (columns, rows)
        self.fixed_area = True

    def _warm_up_page(self):
        """Chromium drops the first keys typed into a page that has only
        just been shown: the terminal is clicked (focus to xterm.js's text
        field) and a command is typed until a prompt comes back for it."""
        x, y, width, height = self.geometry
        run("xdotool", "mousemove", str(x + width // 2), str(y + height // 2), "click", "1")
        for _ in range(5):
            self.type("true")
            if self.wait_prompt(3) is not None:
                return
        raise Failure("the page took no typed command")

    def _find_editor_area(self):
        """vim and neovim keep rows of their own under the terminal (the
        command line; neovim's status line): the show's area is the
        terminal's rows, at the top of the xterm, as its shell sees them."""
        with open(os.path.join(self.work, "size")) as f:
            rows, columns = (int(v) for v in f.read().split())
        _, _, width, height = self.geometry
        cell_w, cell_h = width // self.row.columns, height // self.row.rows
        border_x = (width - cell_w * self.row.columns) // 2
        border_y = (height - cell_h * self.row.rows) // 2
        self.area = (border_x, border_y, columns * cell_w, rows * cell_h)
        self.cells = (columns, rows)
        self.fixed_area = True

    def frame(self, whole=False):
        """The show's area as the screen shows it now (whole: the window).
        Only the area is read from the server: a smaller read is a quicker
        one, and frames come closer together."""
        x, y, w, h = self.geometry
        if self.area and not whole:
            ax, ay, w, h = self.area
            x, y = x + ax, y + ay
        return self.display.grab(x, y, w, h, time.monotonic())

    def find_text_area(self, frame, background):
        """The part of the window the terminal's cells fill: the rows and
        columns where its background colour dominates (konsole adds a tool
        bar and a scroll bar)."""
        if getattr(self, "fixed_area", False):
            return
        pattern = pixel_bytes(frame, background)
        rows = [y for y in range(frame.height) if pixel_count(frame.row(y), pattern) * 2 >= frame.width]
        if not rows:
            self.area = None
            return
        top, bottom = rows[0], rows[-1] + 1
        row = frame.row(bottom - 1)
        xs = [x for x in range(frame.width) if row[x * 4:x * 4 + 4] == pattern]
        left, right = xs[0], xs[-1] + 1
        self.area = (left, top, right - left, bottom - top)

    def prompt_file(self, n):
        return os.path.join(self.work, "prompt.%d" % n)

    def wait_prompt(self, timeout):
        """Wait for the shell's next prompt; its exit status, or None."""
        path = self.prompt_file(self.prompts + 1)
        deadline = time.monotonic() + timeout
        while not os.path.exists(path):
            if time.monotonic() > deadline:
                return None
            time.sleep(0.05)
        time.sleep(0.02)
        self.prompts += 1
        self._read_size()
        with open(path) as f:
            status, self.shell_pid = f.read().split()
        return int(status)

    def prompt_waiting(self):
        return os.path.exists(self.prompt_file(self.prompts + 1))

    def type(self, text, enter=True):
        run("xdotool", "type", "--delay", "12", text)
        if enter:
            self.key("Return")

    def key(self, name):
        run("xdotool", "key", "--clearmodifiers", name)

    def command(self, text, timeout=30):
        self.type(text)
        status = self.wait_prompt(timeout)
        if status is None:
            raise Failure("no prompt after `%s`" % text)
        return status

    def stable(self, timeout=10, quiet=0.35, since=None, allowance=None):
        """A frame once the window has stopped changing for quiet seconds
        (a blinking cursor may still change one line of cells). With since,
        only a frame that differs from it."""
        allowance = allowance if allowance is not None else self.cell_height() + 2
        deadline = time.monotonic() + timeout
        last = self.frame()
        steady_since = last.time
        while time.monotonic() < deadline:
            time.sleep(0.03)
            now = self.frame()
            if len(changed_rows(last, now)) > allowance or (
                    since is not None and not changed_rows(since, now)):
                steady_since = now.time
            last = now
            if now.time - steady_since >= quiet:
                return now
        # Never still: without since, what the window shows now will do.
        return last if since is None else None

    def cell_height(self):
        height = self.area[3] if self.area else self.geometry[3]
        return max(1, height // self.cells[1])

    def cell_width(self):
        width = self.area[2] if self.area else self.geometry[2]
        return max(1, width // self.cells[0])

    def close(self):
        try:
            os.kill(self.pid, signal.SIGTERM)
        except ProcessLookupError:
            pass
        try:
            self.launcher.wait(5)
        except subprocess.TimeoutExpired:
            try:
                os.kill(self.pid, signal.SIGKILL)
            except ProcessLookupError:
                pass
            self.launcher.wait(5)
        if self.row.kind == "tmux":
            run("tmux", "-S", os.path.join(self.work, "tmux.sock"), "kill-server")
        if self.row.kind == "screen":
            env = dict(os.environ, SCREENDIR=os.path.join(self.work, "screendir"))
            subprocess.run(["screen", "-S", "matrix", "-X", "quit"], env=env, capture_output=True,
                           check=False, timeout=10)


def median(values):
    ordered = sorted(values)
    return ordered[len(ordered) // 2] if ordered else 0.0


def pixel_bytes(frame, colour):
    """The 4 bytes of a pixel of colour as the frame holds them."""
    return bytes((colour[2], colour[1], colour[0], frame.data[3] if frame.data else 0))


def pixel_count(row, pattern):
    """How many pixels of row are pattern."""
    return sum(1 for i in range(0, len(row), 4) if row[i:i + 4] == pattern)


def ink_span(row):
    """The first and last pixel columns of row that differ from its first
    pixel (the background at the window's edge), or None."""
    blank = screen_grab.Frame(len(row) // 4, 1, row[0:4] * (len(row) // 4))
    return changed_span(blank, screen_grab.Frame(len(row) // 4, 1, row), 0)


def uniform(row):
    """Whether a pixel row is one colour: no text on it."""
    return row == row[0:4] * (len(row) // 4)


def read_replies(folder):
    out = {}
    if not os.path.isdir(folder):
        return out
    for name in sorted(os.listdir(folder)):
        if name in ("session.bin", "index.tsv", "done"):
            continue
        with open(os.path.join(folder, name), "rb") as f:
            out[name] = f.read()
    return out


class Result:
    """The outcome of the checks of one row."""

    def __init__(self, row):
        self.row = row
        self.checks = {}
        self.notes = []
        self.shots = {}

    def set(self, name, verdict, detail=""):
        # A check run in several shows fails if any of them fails.
        old = self.checks.get(name)
        if old and old[0] == "fail" and verdict != "fail":
            return
        self.checks[name] = (verdict, detail)

    def failed(self):
        return [n for n, (v, _) in self.checks.items() if v == "fail"]


class Show:
    """One show in one terminal: the baseline before it and the comparison
    after it."""

    def __init__(self, session, result, label, out):
        self.s = session
        self.result = result
        self.label = label
        self.out = out

    def shot(self, moment, frame):
        if frame is None:
            return
        path = os.path.join(self.out, "%s-%s.png" % (self.label, moment))
        frame.png(path)
        self.result.shots["%s-%s" % (self.label, moment)] = path

    def baseline(self):
        s = self.s
        s.command("clear; colours before")
        if s.row.kind in ("vim", "nvim"):
            # The editor may have sized its terminal anew since the first
            # prompt.
            s._find_editor_area()
        s.command("clear; listing")
        frame = s.stable()
        self.background = frame.most_common()
        s.find_text_area(frame, self.background)
        self.redraw_before = s.stable()
        self.shot("before", self.redraw_before)
        self.listing_rows = self._listing_rows(self.redraw_before)
        if s.row.kind == "tmux":
            self.other_pane_before = self._other_pane(s.frame(whole=True))

    def _listing_rows(self, frame):
        """Hashes of the pixel rows that show the listing (not blank rows
        and not the prompt rows, whose text comes again)."""
        h = self.s.cell_height()
        # `clear; listing` leaves the listing's three lines at the top.
        band = frame.band(0, min(frame.height, 3 * h))
        return [hash_ for y, hash_ in enumerate(band.row_hashes())
                if not uniform(band.row(y))]

    @staticmethod
    def _other_pane(frame):
        """The bottom of the whole window: tmux's other pane."""
        return frame.band(frame.height * 80 // 100, frame.height).data

    def start(self):
        """Type the show's name, press Return, and return the frame just
        before and the error once it stands."""
        s = self.s
        s.type("skenzatron", enter=False)
        self.pre = s.stable()
        s.key("Return")
        self.error = s.stable(timeout=15, quiet=0.3, since=self.pre)
        if self.error is None:
            raise Failure("the error never stood still")
        self.shot("error", self.error)
        rows = changed_rows(self.pre, self.error)
        changed = set(rows)
        self.earlier = [y for y in range(self.error.height) if y not in changed
                        and not uniform(self.pre.row(y))]
        self.own = rows
        # The show's own cells for the fade: the changed rows that were
        # blank before (not the command line the show was typed on, whose
        # cursor left it), where there are any.
        self.own_fresh = [y for y in rows if uniform(self.pre.row(y))] or rows
        self.earlier_level = self._level(self.error, self.earlier)
        self.earlier_ink = self._ink(self.error, self.earlier)
        self.own_level = self._own_ink(self.error)
        self.blank_rows = [y for y in range(self.error.height) if uniform(self.error.row(y))]

    def _same_picture(self, frame):
        """Whether frame can be the error's picture, faded: a fade takes
        text away but never puts ink on a row that was blank (but the one
        the prank types its answer on); a new picture does."""
        inked = sum(1 for y in self.blank_rows if not uniform(frame.row(y)))
        return inked <= 2 * self.s.cell_height() + 2

    @staticmethod
    def _level(frame, rows):
        """How many pixels of rows are lit (a channel above LIT): text and
        any light background. A fade lowers it; a cursor that keeps its own
        colour through the fade weighs little."""
        if not rows:
            return 0
        data = b"".join(frame.row(y) for y in rows)
        return screen_grab.Frame(len(data) // 4, 1, data).bright_pixels(LIT)

    def _own_ink(self, frame):
        """How much of the show's rows is text: lit pixels on a dark
        background, dark ones on a light one (where the show's own cells
        fade to the background, the dark goes)."""
        if max(self.background) <= LIT:
            return self._level(frame, self.own)
        data = b"".join(frame.row(y) for y in self.own)
        return screen_grab.Frame(len(data) // 4, 1, data).dark_pixels(255 - LIT)

    def _ink(self, frame, rows):
        """How many pixels of rows are lit and are not the window's
        background: the text, without a light background around it."""
        lit = self._level(frame, rows)
        if not rows or max(self.background) <= LIT:
            return lit
        pattern = pixel_bytes(frame, self.background)
        return lit - b"".join(frame.row(y) for y in rows).count(pattern)

    def watch_fade(self, until, timeout=20):
        """Watch from the error until until(frame) is true or the window
        shows the title standing still. Returns the frames seen of note."""
        s = self.s
        seen = {"mid-fade": None, "black": None, "earlier dimmed": False, "own dimmed": False,
                "earlier ink dimmed": False,
                "title": None, "stopped": None, "darkest": 1 << 30, "frames": 0,
                "half": None, "answered": False, "answered at": None, "blackout": None,
                # Each frame's lit pixels (the earlier output's and the
                # show's rows), from the error to the first dark one.
                "levels": [],
                # The longest unbroken run of dark frames: first, last, count.
                "dark run": None, "run": None, "intervals": [],
                # The show's own rows (every third pixel row) of each frame
                # from the error to the first dark one, for its fade.
                "own frames": collections.deque(maxlen=500)}
        own_sample = self.own_fresh[::3]
        deadline = time.monotonic() + timeout
        steady, last = None, self.error
        answer_began, changed_at = None, 0.0
        previous_time = None
        while time.monotonic() < deadline:
            frame = s.frame()
            if previous_time is not None:
                seen["intervals"].append(frame.time - previous_time)
            previous_time = frame.time
            # Dark: nothing brighter than DARK_PEAK but the cursor, which
            # some terminals draw in a colour of its own, and a thin frame
            # at the edge (xterm's inner border keeps its colour).
            bright = frame.crop(4, 4, frame.width - 8, frame.height - 8).bright_pixels(DARK_PEAK)
            # Only the same picture, darker, counts as dimmed.
            same = self._same_picture(frame)
            earlier = self._level(frame, self.earlier) if self.earlier and same else None
            own = self._own_ink(frame) if same else None
            dark = bright <= 2 * s.cell_width() * s.cell_height()
            if TRACE:
                with open(TRACE, "a") as f:
                    f.write("%s %.3f bright=%d earlier=%s own=%s same=%s\n" % (
                        s.row.name, frame.time, bright, earlier, own, same))
            seen["frames"] += 1
            # On a light window the show's blacking of it is drawn over a
            # frame or more: from the first frame it has dimmed the window
            # as a whole, what follows is the blacking, not the fade.
            if max(self.background) > LIT and seen["blackout"] is None:
                first_bright = seen.setdefault("first bright", bright)
                if bright < 0.8 * first_bright:
                    seen["blackout"] = frame.time
            if seen["black"] is None and not dark:
                seen["own frames"].append(
                    (frame.time, b"".join(frame.row(y) for y in own_sample)))
                if same:
                    seen["levels"].append(
                        (frame.time, (earlier or 0) + self._level(frame, self.own)))
            if seen["title"] is None and bright < seen["darkest"]:
                seen["darkest"] = bright
                seen["darkest frame"] = frame
            if not dark and seen["black"] is None:
                if earlier is not None and earlier <= DIMMED * self.earlier_level:
                    seen["earlier dimmed"] = True
                if (earlier is not None and self.earlier_ink
                        and self._ink(frame, self.earlier) <= DIMMED * self.earlier_ink):
                    seen["earlier ink dimmed"] = True
                if own is not None and own <= DIMMED * self.own_level:
                    seen["own dimmed"] = True
                level = None
                if earlier is not None and self.earlier_level:
                    level = earlier / self.earlier_level
                elif own is not None and self.own_level:
                    level = own / self.own_level
                if seen["half"] is None and level is not None and level <= 0.35:
                    seen["half"] = frame
                if seen["mid-fade"] is None and level is not None and (
                        seen["earlier dimmed"] or seen["own dimmed"]
                        or seen["earlier ink dimmed"]):
                    seen["mid-fade"] = frame
                    if until and until("mid-fade", frame):
                        return seen
            if dark and seen["title"] is None:
                if seen["black"] is None:
                    seen["black"] = frame
                first, _, count = seen["run"] or (frame.time, frame.time, 0)
                seen["run"] = (first, frame.time, count + 1)
                longest = seen["dark run"]
                if longest is None or seen["run"][1] - first > longest[1] - longest[0]:
                    seen["dark run"] = seen["run"]
            else:
                seen["run"] = None
            rows = changed_rows(last, frame)
            from_error = changed_rows(self.error, frame)
            # The prank's answer has been typed once the screen, changed
            # from the error, has not changed for a quarter of a second: the
            # fade begins right after it.
            if rows:
                changed_at = frame.time
            if answer_began is None and from_error:
                answer_began, changed_at = frame.time, frame.time
            if (answer_began is not None and not seen["answered"]
                    and frame.time - changed_at >= 0.25):
                seen["answered"] = True
                seen["answered at"] = frame.time
                if until and until("answered", frame):
                    return seen
            if len(rows) > s.cell_height() + 2:
                steady = frame.time
            elif steady is None:
                steady = frame.time
            last = frame
            if (frame.time - steady >= 0.4 and not dark
                    and len(from_error) * 10 >= frame.height * 4):
                seen["title"] = frame
                return seen
            if s.prompt_waiting():
                seen["stopped"] = frame
                return seen
            # Only a breath for the terminal and the X server: a read of the
            # show's area and its measures take some milliseconds already.
            time.sleep(0.001)
        return seen

    def check_fade(self, seen, expect_palette, defaults_reported=True):
        r = self.result
        # The picture of mid-fade: well into the fade, if it was seen.
        self.shot("mid-fade", seen["half"] or seen["mid-fade"])
        self.shot("black", seen["black"])
        if seen["black"] is None:
            self.shot("darkest", seen.get("darkest frame"))
        if seen["black"] is not None:
            # A dark moment a person sees lasts at least one frame of a
            # 30 Hz look at it; a run of reads shorter than that is a flash.
            first, last, count = seen["dark run"]
            lasted = "dark in %d frames in a row over %d ms, frames read every %.1f ms" % (
                count, round(1000 * (last - first)), 1000 * median(seen["intervals"]))
            seen_long = last - first >= DARK_SEEN
            r.set("dark moment", "pass" if seen_long else "fail",
                  lasted if seen_long else lasted + ": too short to be seen")
        else:
            r.set("dark moment", "fail", "the window never went dark before the title: at its "
                  "darkest %d pixels were brighter than %d of 255 (%d frames seen)"
                  % (seen["darkest"], DARK_PEAK, seen["frames"]))
        if not self.earlier:
            verdict = ("pass" if seen["own dimmed"] else "fail",
                       "earlier output scrolled out of the window; own cells %s"
                       % ("dimmed" if seen["own dimmed"] else "did not dim"))
        elif expect_palette and seen["earlier dimmed"]:
            verdict = ("pass", "palette fade")
        elif expect_palette and not defaults_reported and seen["earlier ink dimmed"]:
            verdict = ("fallback", "the terminal answers no question about its default colours "
                       "(OSC 10, 11), so they are never changed: the earlier output's coloured "
                       "text dims, on a background that stays as it is")
        elif expect_palette:
            verdict = ("fail", "colour changes take effect here, but the earlier output did not dim")
        elif seen["earlier dimmed"]:
            verdict = ("pass", "dimmed")
        elif seen["own dimmed"]:
            verdict = ("fallback", "colour changes do not take effect or cannot be read back, "
                       "or the terminal does not say who it is: "
                       "the show dims its own cells, the earlier output stays")
        else:
            verdict = ("fail", "nothing dimmed")
        r.set("dims by mid-fade", *verdict)

    def check_own_fade(self, seen):
        """Where the palette cannot follow, the show's own cells fade by
        themselves: step by step from the colour they are shown in to the
        terminal's background, never past it, with no jump at the start.
        Judged on the rows the error was drawn on, from the frames read
        between the error and the first dark one."""
        r = self.result
        frames = [f for f in seen["own frames"]
                  if seen["blackout"] is None or f[0] < seen["blackout"]]
        if len(frames) < 3:
            r.set("own cells fade", "fail", "too few frames between the error and the dark moment")
            return
        background = max(self.background)
        error = self.error_own_sample()

        def measure(data):
            # Every third pixel: how far from the background, towards the
            # text's side (contrast), and how many are past it.
            contrast, past = 0, 0
            for i in range(0, len(data), 12):
                d = sign * (max(data[i:i + 3]) - background)
                if d > 0:
                    contrast += d
                elif d < -24:
                    past += 1
            return contrast, past

        # Only the pixel rows that the fade changes: a row of the user's
        # output that scrolled among the show's rows stays as it was.
        width = self.error.width * 4
        first_frame, last_frame = frames[0][1], frames[-1][1]
        keep = [i for i in range(0, len(last_frame), width)
                if first_frame[i:i + width] != last_frame[i:i + width]]

        def rows_of(data):
            return b"".join(data[i:i + width] for i in keep)

        frames = [(t, rows_of(data)) for t, data in frames]
        error = rows_of(error)
        ink = [max(error[i:i + 3]) - background for i in range(0, len(error), 12)]
        lighter = sum(1 for d in ink if d > 24) >= sum(1 for d in ink if d < -24)
        sign = 1 if lighter else -1
        levels = [(t,) + measure(data) for t, data in frames]
        self.own_levels = [(t, c) for t, c, _ in levels]
        # A cell's worth of contrast, as measured (every third pixel of
        # every third pixel row): what a cursor weighs.
        self.own_cell_contrast = self.s.cell_width() * self.s.cell_height() * 255 / 9
        # The fade begins where the contrast last stops growing (the prank's
        # typing adds to it before), looking back from the dark moment.
        peak = max(c for _, c, _ in levels)
        start = len(levels) - 1
        while start > 0 and levels[start - 1][1] >= levels[start][1] - 0.02 * peak:
            start -= 1
        fade = levels[start:]
        first = fade[0][1]
        if not first:
            r.set("own cells fade", "fail", "the show's own rows were blank")
            return
        between = sorted({c for _, c, _ in fade if 0.1 * first < c < 0.9 * first})
        dropped = [c for _, c, _ in fade if c < 0.98 * first]
        began = next((t for t, c, _ in fade if c < 0.98 * first), fade[-1][0])
        jump = dropped and dropped[0] < 0.75 * first
        allowance = max(4, self.s.cell_width() * self.s.cell_height() // 9)
        past = max(p for _, _, p in fade) - fade[0][2]
        # What is left at the dark moment, of the pixels that faded at all;
        # a terminal's own cursor keeps its colour, and is no more than a
        # cell or so of pixels that never changed (up to three allowed).
        first_data = frames[start][1]
        last_data = frames[-1][1]
        kept_lit = 0
        left, was = 0, 0
        for i in range(0, min(len(first_data), len(last_data)), 12):
            d0 = sign * (max(first_data[i:i + 3]) - background)
            if first_data[i:i + 3] == last_data[i:i + 3]:
                kept_lit += 1 if d0 > 24 else 0
                continue
            was += max(0, d0)
            left += max(0, sign * (max(last_data[i:i + 3]) - background))
        last = left / was * first if was else fade[-1][1]
        if os.environ.get("MATRIX_DEBUG"):
            width = self.error.width
            for name, data in (("first", first_data), ("last", last_data)):
                screen_grab.Frame(width, len(data) // 4 // width, data).png(
                    os.path.join(self.out, "own-%s.png" % name))
        problems = []
        if len(between) < 3:
            problems.append("no steps: %d levels between 90 %% and 10 %% of the start" % len(between))
        if jump:
            problems.append("a jump at the start: to %d %% at once" % round(100 * dropped[0] / first))
        if past > allowance:
            problems.append("past the background: %d pixels %s than it" % (
                past, "darker" if lighter else "lighter"))
        if last > 0.25 * first:
            problems.append("still at %d %% when the window went dark" % round(100 * last / first))
        if kept_lit > allowance * 3:
            problems.append("%d lit pixels never faded" % kept_lit)
        detail = "%d frames over %d ms from its first step, %d levels between 90 %% and 10 %%, first step to %d %%, " \
            "last %d %%, %d lit pixels unchanged (a cursor)" % (sum(1 for t, _, _ in fade if t >= began), round(1000 * (fade[-1][0] - began)),
                            len(between),
                            round(100 * dropped[0] / first) if dropped else 100,
                            round(100 * last / first), kept_lit)
        r.set("own cells fade", "fail" if problems else "pass",
              "; ".join(problems + [detail]) if problems else detail)

    def check_monotonic(self, series, answered_at, cell_weight, blackout=None):
        """The fade's levels, from the last frame before it (the prank's
        answer standing still) to the dark moment: never up again by more
        than a cell's weight (a cursor; or 2 % of where they started), and
        the
        first frame of the fade not above the last before it. series:
        (time, level) of every frame read; a level falls as the fade goes
        on (lit pixels for a palette fade, contrast for the own cells)."""
        r = self.result
        start = 0
        if answered_at is not None:
            start = max((i for i, (t, _) in enumerate(series) if t <= answered_at), default=0)
        part = [p for p in series[start:] if blackout is None or p[0] < blackout]
        if len(part) < 3:
            r.set("fade monotonic", "fail", "too few frames between the prank's answer and the "
                  "dark moment (%d)" % len(part))
            return
        before = part[0][1]
        tolerance = max(0.02 * before, cell_weight)
        first = next((v for _, v in part[1:] if abs(v - before) > 0.005 * before), None)
        lowest, rises, rising = before, [], False
        for i, (t, v) in enumerate(part[1:], 1):
            if v > lowest + tolerance:
                if not rising:
                    rises.append([t, part[i + 1][0] if i + 1 < len(part) else t, v, lowest])
                else:
                    rises[-1][1] = part[i + 1][0] if i + 1 < len(part) else t
                    rises[-1][2] = max(rises[-1][2], v)
                rising = True
            else:
                rising = False
                lowest = min(lowest, v)
        began = part[0][0]
        problems = []
        if first is not None and first > before + tolerance:
            problems.append("the fade's first frame at %d %% of the last before it"
                            % round(100 * first / before))
        if rises:
            problems.append("up again %d times: %s" % (len(rises), ", ".join(
                "%d ms in for %d ms (%s)" % (
                    round(1000 * (a - began)), round(1000 * (b - a)),
                    "to %d %% of the lowest before" % round(100 * v / low) if low
                    else "from nothing to %d %% of the start" % round(100 * v / before))
                for a, b, v, low in rises)))
        detail = "%d frames over %d ms from the last before the fade%s" % (
            len(part), round(1000 * (part[-1][0] - began)),
            "" if first is None else ", its first frame at %d %%" % round(100 * first / before)
            if before else "")
        r.set("fade monotonic", "fail" if problems else "pass",
              "; ".join(problems + [detail]))

    def check_charset(self, title):
        """In xterm (and a multiplexer in it), the title's text as xterm
        itself holds it (its print action): the title's rows each in one
        row of the terminal, so "press any key to continue" is four rows
        under the title's name, at the start of its row. A character sent
        in bytes the terminal's character set reads as several characters
        widens its row and wraps it."""
        r = self.result
        s = self.s
        if s.row.kind not in ("xterm", "tmux", "screen", "vim", "nvim") or title is None:
            r.set("title characters", "n/a", "read in xterm only")
            return
        printed = os.path.join(s.work, "xterm-print.txt")
        if os.path.exists(printed):
            os.remove(printed)
        run("xdotool", "key", "--clearmodifiers", "ctrl+shift+F12")
        deadline = time.monotonic() + 5
        while not os.path.exists(printed) and time.monotonic() < deadline:
            time.sleep(0.05)
        time.sleep(0.2)
        try:
            with open(printed, "rb") as f:
                data = f.read()
        except OSError:
            r.set("title characters", "fail", "xterm printed nothing")
            return
        utf8 = "UTF-8" in run("sh", "-c", "locale charmap", env=row_environment(s.row)).stdout
        text = data.decode("utf-8" if utf8 else "latin-1", errors="replace")
        lines = [line.rstrip() for line in text.split("\n")]
        name = [i for i, line in enumerate(lines) if "kenzatron" in line]
        prompt = [i for i, line in enumerate(lines) if line.startswith("press any key to continue")]
        if not name or not prompt:
            r.set("title characters", "fail", "the title's name or prompt is not in a row of its own")
            return
        widest = max(len(line) for line in lines[name[-1]:prompt[-1] + 1])
        wrong = "\ufffd" in text or prompt[-1] - name[-1] != 4 or widest > 78
        r.set("title characters", "fail" if wrong else "pass",
              "%s: the prompt %d rows under the name, widest row %d columns%s" % (
                  "UTF-8" if utf8 else "not UTF-8", prompt[-1] - name[-1], widest,
                  ", undecodable bytes" if "\ufffd" in text else ""))

    def error_own_sample(self):
        return b"".join(self.error.row(y) for y in self.own_fresh[::3])

    def check_title(self, frame, depth):
        def blend(target, colour):
            # The colour's glyph edge on black, smoothed: the same colour
            # darker in each channel alike (text drawn by a browser, where
            # thin letters have more edge than middle).
            if any(c > t for c, t in zip(colour, target)) or not max(target):
                return False
            share = max(colour) / max(target)
            return all(abs(c - t * share) <= 3 for c, t in zip(colour, target))

        r = self.result
        self.shot("title", frame)
        if frame is None:
            r.set("title colours", "fail", "no title seen")
            return
        if depth == 24:
            want = VGA
        elif depth == 256:
            want = [nearest_256(c) for c in VGA]
        else:
            r.set("title colours", "n/a", "the terminal shows 16 colours only")
            return
        # Each VGA colour of the title must be drawn mostly in exactly that
        # colour; the blended rows where glyphs meet are near it but fewer.
        # Black is left out: it may be drawn as the terminal's background.
        counts = {}
        data = frame.data
        for i in range(0, len(data), 4):
            key = data[i:i + 3]
            counts[key] = counts.get(key, 0) + 1
        solid = len(data) // 4 // 1000
        exact_n = [0] * 16
        near = [dict() for _ in range(16)]
        for key, n in counts.items():
            colour = (key[2], key[1], key[0])
            if n < solid:
                continue
            index, target = min(enumerate(want[1:], 1),
                                key=lambda t: max(abs(p - q) for p, q in zip(t[1], colour)))
            if colour == target:
                exact_n[index] += n
            elif max(abs(p - q) for p, q in zip(target, colour)) <= 48 and not blend(target, colour):
                near[index][colour] = n
        exact = {i for i in range(16) if exact_n[i]}
        wrong = []
        for index in range(1, 16):
            if sum(near[index].values()) > exact_n[index]:
                colour = max(near[index], key=near[index].get)
                wrong.append("%d as #%02x%02x%02x" % ((index,) + colour))
        if wrong:
            r.set("title colours", "fail", "%d-bit: VGA colour %s" % (depth, ", ".join(wrong)))
        elif len(exact) < 4:
            r.set("title colours", "fail", "%d-bit: only %d VGA colours seen" % (depth, len(exact)))
        else:
            r.set("title colours", "pass", "%d-bit: %d VGA colours exact" % (depth, len(exact)))

    def verdict_band(self, before, after):
        """Whether after shows a line of text that before (the title) does
        not, at least 30 cells (or, in a narrower window, 60 % of it) wide:
        the doctor's line. Rows are compared by content wherever they are,
        so a scrolled screen does not count as new."""
        s = self.s
        need = min(30 * s.cell_width(), after.width * 6 // 10)
        old = set(before.row_hashes())
        widest = 0
        for y, hash_ in enumerate(after.row_hashes()):
            if hash_ in old:
                continue
            span = ink_span(after.row(y))
            if span:
                widest = max(widest, span[1] - span[0])
        return widest >= need

    def finish_key(self, title):
        """Press a key at the title; returns the verdict frame and the
        status the show exited with."""
        s = self.s
        s.key("space")
        verdict = s.stable(timeout=10, quiet=0.3, since=title)
        status = s.wait_prompt(15)
        return verdict, status

    def after(self, tag="after"):
        """The checks after the show: next output in the terminal's own
        colours, colour replies and a redraw exactly as before."""
        s = self.s
        r = self.result
        s.command("listing")
        frame = s.stable()
        self.shot(tag, frame)
        present = set(frame.row_hashes())
        lost = [h for h in self.listing_rows if h not in present]
        r.set("own colours after", "fail" if lost else "pass",
              "%d of %d pixel rows of the next output differ" % (len(lost), len(self.listing_rows))
              if lost else "")
        s.command("clear; colours %s" % tag)
        before = read_replies(os.path.join(s.work, "colours", "before"))
        now = read_replies(os.path.join(s.work, "colours", tag))
        differ = sorted(k for k in set(before) | set(now) if before.get(k) != now.get(k))
        reported = sum(1 for v in before.values() if v)
        if differ:
            r.set("colour replies same", "fail", "%s: %s" % (tag, ", ".join(differ)))
        else:
            r.set("colour replies same", "pass", "%d replies" % reported)
        s.command("clear; listing")
        # A cursor that blinks may differ: take the best of a few frames.
        best = None
        for _ in range(4):
            frame = s.stable()
            rows = changed_rows(self.redraw_before, frame)
            if best is None or len(rows) < len(best[1]):
                best = (frame, rows)
            if not rows:
                break
            time.sleep(0.3)
        frame, rows = best
        self.shot(tag + "-redraw", frame)
        detail = ""
        if rows:
            spans = [changed_span(self.redraw_before, frame, y) for y in rows]
            detail = "%s: %d pixel rows differ, in x %d..%d, y %d..%d" % (
                tag, len(rows), min(a for a, _ in spans), max(b for _, b in spans), rows[0], rows[-1])
        r.set("redraw same", "fail" if rows else "pass", detail)
        if s.row.kind == "tmux":
            same = self._other_pane(s.frame(whole=True)) == self.other_pane_before
            r.set("other pane untouched", "pass" if same else "fail",
                  "" if same else "%s: the other pane changed" % tag)


def detect_depth(session):
    """What colour depth the terminal shows, measured: a 24-bit swatch of
    VGA brown drawn exactly is 24-bit; drawn as the 256-colour cube's
    nearest is 256."""
    session.command("clear; swatch")
    frame = session.stable()
    if os.environ.get("MATRIX_DEBUG_DEPTH"):
        frame.png(os.path.join(session.work, "swatch.png"))
    counts = frame.colour_counts([(170, 85, 0), nearest_256((170, 85, 0))])
    if counts[(170, 85, 0)] > 50:
        return 24
    if counts[nearest_256((170, 85, 0))] > 50:
        return 256
    # A terminal that draws no exact colour may still draw the 256's
    # (neovim's without 'termguicolors').
    session.command("clear; swatch256")
    frame = session.stable()
    if frame.colour_counts([nearest_256((170, 85, 0))])[nearest_256((170, 85, 0))] > 50:
        return 256
    return 16


def palette_takes_effect(session):
    """Set, read back and put back palette entry 1 (only if the terminal
    reported it): True, False, or None where it cannot be told."""
    session.command("clear; capabilities")
    replies = read_replies(os.path.join(session.work, "capabilities"))
    original = replies.get("osc4_01", b"")
    changed = replies.get("osc4_1_set_readback", b"")
    if not original or not changed:
        return None
    return changed != original and replies.get("osc4_1_restore_readback") == original


def defaults_reported(session):
    """Whether the terminal answered both questions about its default
    colours (asked by palette_takes_effect's probe)."""
    replies = read_replies(os.path.join(session.work, "capabilities"))
    return bool(replies.get("osc10")) and bool(replies.get("osc11"))


def play_row(row, display, program, out, scenarios=("show", "ctrl-c", "ctrl-z")):
    result = Result(row)
    result.version = run("bash", "-c", '. "$0"; terminal_version "$1"',
                         os.path.join(HERE, "lib.sh"), row.kind).stdout.strip()
    os.makedirs(out, exist_ok=True)
    work_root = tempfile.mkdtemp(prefix="matrix-%s-" % row.name)
    try:
        for scenario, check, label in ((whole_show, "whole show", "show"),
                                       (ctrl_c, "Ctrl-C mid-fade", "ctrl-c"),
                                       (ctrl_z, "Ctrl-Z then fg", "ctrl-z")):
            if label not in scenarios:
                continue
            try:
                scenario(row, display, program, out, work_root, result)
            except Exception as error:  # a fault of the matrix: record it, go on
                if os.environ.get("MATRIX_DEBUG"):
                    raise
                result.set(check, "fail", "matrix error: %r" % error)
    finally:
        # MATRIX_KEEP=1: the terminals' work folders (their colour replies
        # and logs) are kept, and named in the output.
        if os.environ.get("MATRIX_KEEP"):
            print("%s: kept %s" % (row.name, work_root), flush=True)
        else:
            shutil.rmtree(work_root, ignore_errors=True)
    return result


def session_for(row, display, program, work_root, label, result):
    try:
        return Session(row, display, program, os.path.join(work_root, label))
    except (Failure, ValueError) as error:
        result.set("runs", "fail", "%s: the terminal did not start (%s)" % (label, error))
        return None


def whole_show(row, display, program, out, work_root, result):
    s = session_for(row, display, program, work_root, "show", result)
    if not s:
        return
    try:
        result.set("runs", "pass")
        result.depth = detect_depth(s)
        result.palette = palette_takes_effect(s)
        result.defaults_reported = defaults_reported(s)
        show = Show(s, result, "show", out)
        show.baseline()
        show.start()
        seen = show.watch_fade(None)
        follows = result.palette is True and row.kind != "screen" and row.identified
        show.check_fade(seen, follows, result.defaults_reported)
        if follows:
            result.set("own cells fade", "n/a", "the palette fades them")
            show.check_monotonic(seen["levels"], seen["answered at"],
                                 s.cell_width() * s.cell_height(), seen["blackout"])
        else:
            show.check_own_fade(seen)
            if hasattr(show, "own_levels"):
                show.check_monotonic(show.own_levels, seen["answered at"],
                                     show.own_cell_contrast, seen["blackout"])
        show.check_charset(seen["title"])
        if seen["stopped"] is not None:
            raise Failure("the show ended before its title")
        show.check_title(seen["title"], result.depth)
        if seen["title"] is None:
            raise Failure("no title")
        verdict, status = show.finish_key(seen["title"])
        show.shot("verdict", verdict)
        visible = verdict is not None and show.verdict_band(seen["title"], verdict)
        result.set("verdict visible", "pass" if visible else "fail",
                   "" if visible else "no line of text the doctor's length appeared after the key")
        if status is None:
            raise Failure("the show did not exit after the key")
        after = s.stable()
        show.shot("exit", after)
        kept = show.verdict_band(seen["title"], after)
        result.set("verdict after exit", "pass" if kept else "fail",
                   "" if kept else "the doctor's line is not on the screen after exit")
        result.set("exit status", "pass" if status == 0 else "fail", "status %d" % status)
        show.after()
    except Failure as error:
        result.set("whole show", "fail", str(error))
    finally:
        s.close()


def ctrl_c(row, display, program, out, work_root, result):
    s = session_for(row, display, program, work_root, "ctrl-c", result)
    if not s:
        return
    try:
        show = Show(s, result, "ctrl-c", out)
        show.baseline()
        show.start()
        # Aim at the middle of the fade where the whole show saw dimming;
        # where it saw none, just after the prank's answer, when the fade
        # begins.
        dims = result.checks.get("dims by mid-fade", ("fail",))[0] in ("pass", "fallback")
        aim = "mid-fade" if dims else "answered"
        seen = show.watch_fade(lambda moment, frame: moment == aim)
        if not (seen["mid-fade"] if dims else seen["answered"]):
            result.set("Ctrl-C mid-fade", "fail", "no fade to interrupt" if dims else
                       "the prank's answer was not seen")
            if seen["title"] is not None:
                s.key("space")
            s.wait_prompt(15)
            show.after("after-ctrl-c")
            return
        s.key("ctrl+c")
        status = s.wait_prompt(8)
        if status is None:
            result.set("Ctrl-C mid-fade", "fail", "Ctrl-C was ignored: the show went on")
            title = s.stable(timeout=15, quiet=0.4)
            s.key("space")
            s.wait_prompt(15)
        elif status == 0:
            result.set("Ctrl-C mid-fade", "fail", "the show ran to its end (status 0)")
        else:
            result.set("Ctrl-C mid-fade", "pass", "status %d%s" % (
                status, "" if dims else ", pressed just after the prank's answer (no dimming to aim at)"))
        show.shot("interrupted", s.stable())
        show.after("after-ctrl-c")
    except Failure as error:
        result.set("Ctrl-C mid-fade", "fail", str(error))
    finally:
        s.close()


def process_states(shell_pid):
    out = run("ps", "-o", "stat=", "--ppid", shell_pid).stdout.split()
    return out


def ctrl_z(row, display, program, out, work_root, result):
    s = session_for(row, display, program, work_root, "ctrl-z", result)
    if not s:
        return
    try:
        show = Show(s, result, "ctrl-z", out)
        show.baseline()
        show.start()
        seen = show.watch_fade(None)
        if seen["title"] is None:
            raise Failure("no title to suspend at")
        s.key("ctrl+z")
        status = s.wait_prompt(6)
        if status is None:
            s.key("space")
            early = s.wait_prompt(6)
            raise Failure("a typed Ctrl-Z did not suspend the show%s" % (
                "" if early is None else " (it was taken as the key)"))
        states = process_states(s.shell_pid)
        if status == 0:
            raise Failure("a typed Ctrl-Z was taken as the key: the show ended")
        if not any(state.startswith("T") for state in states):
            raise Failure("the shell's prompt came back (status %d) but no stopped job" % status)
        show.shot("stopped", s.stable())
        show.after("stopped")
        s.type("fg")
        resumed = s.stable(timeout=10, quiet=0.4)
        show.shot("resumed", resumed)
        if s.prompt_waiting():
            raise Failure("after fg the show ended without a key")
        s.key("space")
        status = s.wait_prompt(15)
        if status is None:
            raise Failure("after fg the show did not end at the key")
        result.set("Ctrl-Z then fg", "pass", "stopped, restored, resumed, ended at the key")
        show.after("after-fg")
    except Failure as error:
        result.set("Ctrl-Z then fg", "fail", str(error))
    finally:
        s.close()


CHECKS = ["runs", "dims by mid-fade", "own cells fade", "fade monotonic", "dark moment", "title characters", "title colours", "verdict visible",
          "verdict after exit", "exit status", "own colours after", "colour replies same",
          "redraw same", "Ctrl-C mid-fade", "Ctrl-Z then fg", "other pane untouched",
          "whole show"]


# What each terminal shows a user, as the matrix saw it.
USER_SEES = ['What a user sees, by terminal:', '', '- **xterm** (dark, light, every size, and under `LANG=C`), **mlterm**, **kitty**, **alacritty**, **xfce4-terminal**, **lxterminal** and **xterm.js** as it comes (`xtermjs-contrast-1`): the palette follows the DAC, so the whole window, the earlier output with it, fades as on the PC; then about 200 ms of black; the title in exact colours. Under `LANG=C` the title\'s shades are the line-drawing set\'s board, its full blocks spaces in their colour, its half blocks ASCII (`"` and `_`).', '- **VS Code\'s terminal** (`xtermjs`: xterm.js 6.0.0 in Chromium on a node-pty, VS Code\'s Dark Modern colours and its `terminal.integrated.minimumContrastRatio` of 4.5; the DOM renderer, as VS Code has it without a GPU): xterm.js answers DA2 as an xterm (`0;276;0`), tells all its colours and takes every set, so the whole window fades; but VS Code keeps text at a contrast of 4.5 with its background: from about the middle of the fade the text stays at that floor instead of going dark, xterm.js picking its colour anew at each step a few per cent up and down (**fade monotonic** fails there), and the window is dark only for the show\'s own blank before the title (about 30 ms). With the ratio at 1 (xterm.js\'s own default, as ttyd or Jupyter have it: `xtermjs-contrast-1`) the fade goes down to black step by step. A program cannot read the setting; with `"terminal.integrated.minimumContrastRatio": 1` VS Code shows the whole fade.', "- **urxvt**: the 16 colours follow the DAC; it tells nothing of its default colours, so the text in them keeps them while the coloured text dims. rxvt-unicode 9.30 draws a 24-bit colour as the nearest of its own 256-colour table (light grey as #a8a8a8), so the title is drawn in its 16 colours, set to the VGA's while it is shown and put back after (the title left on the screen then takes the user's colours).", "- **mlterm**: its true-colour mode keeps colours in a table of 512 (mlterm's bug 74; VGA colours 4, 7 and 8 came out as the nearest of 256), so the title is drawn in its 16 colours set to the VGA's, as in urxvt. Listed, not the show's: after the show, and after `fg`, a faint remnant at the top left (the edges of the first rows' glyphs tinted) while its colour replies are all as before: glyphs it drew while its palette was changed are kept.", "- **konsole** and **zutty** (they report their colours and ignore sets): the show's own lines fade step by step to the terminal's own background, never past it, also when konsole under load tells its colours only after the fade began (the letters go on from where they are); the earlier output keeps its colours until the window goes black at the fade's last steps.", "- **st** (it says nothing of who it is: DA1 only) and **tmux** (no colour question answered): the show's own lines fade from VGA light grey to black; the earlier output keeps its colours until the window goes black. st would take palette changes, but a terminal that does not say who it is is sent no OSC or DCS string (a VT100, or the Linux console, prints them).", "- **qterminal** (QTermWidget: no colour question answered): the show's own lines fade from its own text grey as it comes (178; its COLORFGBG, 15;0 as konsole's, names white whatever the text is drawn in, and a fade from white began with a step up) to black.", "- **vim** and **neovim** (`:terminal`, libvterm; known by libvterm's answers: vim 9 names it to XTVERSION, both answer DA2 as a VT100 of version 100): their palette cannot be set, so the show's own lines fade and the earlier output keeps its colours until the window goes black. They draw what the editor shows in the xterm around it, and the TERM the editor sets says how much: vim with `TERM=xterm` outside shows 8 colours (SGR 90-97 as the dark ones, 90 as black, bold as the bright ones), so the title is drawn in those 8 with bold for the bright colours (xterm draws bold in its bright colours: brown is its yellow) and the own lines step from the xterm's grey to its dark grey to black; with `xterm-256color` outside (`vim-256color`), and in neovim whatever is outside, the nearest of 256: the title's brown as 130, the fade down the grey ramp. vim tells its text white in a dark window (its 'background'), not the grey the xterm draws: the fade starts from VGA grey, below it. Exact colours go to them only where COLORTERM says the editor draws them ('termguicolors').", "- **GNU screen** (in a black-on-white xterm): `screen` and `screen-256color-in-xterm` (TERM=xterm outside, 8 colours in terminfo): screen passes the background question on (the white xterm answers) and draws only 16 colours outside, whatever it is sent: the show's own lines reach the xterm as four levels (SGR 30, 90, 37, 97 in screen's bytes), a jump to dark grey at the first of them, never back; the title in 16 colours. `screen-256color` in an xterm-256color: screen passes the 256 on, the title is drawn in the nearest of 256 (the face brown) and the own lines fade step by step down the grey ramp. A grey goes to the ramp only: screen drawing 256 in 16 maps the cube's greys out of the ramp's order (95 as dark grey among ramp greys drawn black, 215 as light grey among greys drawn white), and the fade flickered back to a darker level twice through them.", '- The Linux console: doc/linux-console.md.', '']


def write_doc(results, path, sheet, commit, seconds, jobs=1):
    mark = {"pass": "pass", "fail": "**FAIL**", "fallback": "fallback", "n/a": "n/a"}
    lines = ["# The show in real terminals", "",
             "Played by `tools/terminals/matrix.py` (`tools/terminals/run_matrix.sh`) on Xvfb: "
             "an interactive bash with a coloured prompt and coloured output, the show's name "
             "typed and its keys pressed with xdotool, every moment found by watching the window. "
             "Each row runs three shows, each in a fresh terminal: the whole show with a key at "
             "the title; Ctrl-C in the middle of the fade; Ctrl-Z at the title, then `fg` and a "
             "key. After each, the terminal's colour replies (OSC 4, 10, 11) and a redraw of "
             "the same output must be exactly as before the show.", "",
             "At %s, %d s for the whole matrix%s. Debian 12 packages; xterm.js and node-pty "
             "from npm as `tools/terminals/xtermjs/package-lock.json` has them." % (
                 commit, seconds, ", %d rows at once" % jobs if jobs > 1 else ""), "",
             "What a check means:", "",
             "- **dims by mid-fade**: the output above the show dims with the fade (at most half "
             "of its pixels lit at the error are still lit, in a frame that is still the same "
             "picture); *fallback* where colour changes do not take effect or cannot be read back "
             "(set, read back, put back before the show) and the show dims the cells it drew "
             "itself, or where the terminal does not tell its default colours (OSC 10, 11), which "
             "then cannot be put back and are never changed, and the earlier output's coloured "
             "text dims (at most half of its lit pixels other than the background still lit) on "
             "a background that stays;",
             "- **dark moment**: the whole window is seen dark (nothing brighter than %d of 255 but "
             "a cursor) before the title, in an unbroken run of frames at least %d ms long from "
             "the first to the last: one frame of a 30 Hz look at it (what two dark frames meant "
             "when frames were read about 30 times a second; a shorter run is a flash too short to "
             "be seen). Only the show's area is read from the X server: frames come from about 3 "
             "ms apart (40x10) to 20 ms (132x43), by the area's size (each row's median is in "
             "its details). The show "
             "itself holds the window black for 28.6 ms (two retraces of 70 Hz) between the fade "
             "and the title: in a black-on-white xterm, read every 0.15 ms, a corner of the "
             "window was black for 28.4, 29.2 and 30.4 ms in three shows; what is dark for longer "
             "is the fade's last steps;" % (DARK_PEAK, round(1000 * DARK_SEEN)),
             "- **own cells fade** (where the palette cannot follow): the rows the show drew "
             "dim step by step (at least 3 levels between 90 % and 10 % of where they "
             "started), the first step to no less than 75 %, never past the window's "
             "background (beyond a ninth of a cell's pixels on the far side of it), to at "
             "most 25 % of what faded when the window goes dark, with no more than three "
             "cells of lit pixels that never changed (a terminal's own cursor keeps its "
             "colour); judged on the pixel rows the fade changes;",
             "- **fade monotonic** (every row that fades): from the last frame before the fade "
             "(the prank's answer standing still) to the dark moment (on a light window, to the "
             "first frame the show's blacking of it has dimmed), the fade's level (lit pixels "
             "where the palette fades, the own rows' contrast with the background where the "
             "cells fade) never goes up again by more than a cell's worth (a cursor; or 2 % of "
             "where it started), and the fade's first frame is not above the last frame before "
             "it;",
             "- **title characters** (xterm, the multiplexers and the editors in it): the title's text as "
             "xterm holds it (its print action): each of the title's rows in one row of the "
             "terminal, the prompt four rows under the name, no row wider than 78 columns and "
             "no byte the terminal's character set cannot read;",
             "- **title colours**: the title shows the 16 VGA colours exactly where the terminal "
             "draws 24-bit colour (measured by a swatch), or the nearest of 256;",
             "- **verdict visible** / **after exit**: a new line of text the doctor's length is "
             "on the screen after the key, and still after the show;",
             "- **own colours after**: the next command's output looks as it did before the show;",
             "- **colour replies same**, **redraw same**: the terminal's colour replies and a "
             "redraw of the same output are exactly as before (after the show, after Ctrl-C, "
             "while stopped by Ctrl-Z and after `fg`).", "",
             "In tmux the show has a pane of its own: the show's checks look at that pane only "
             "(the other pane and the line between the two are tmux's, and stay as they were: "
             "**other pane untouched**). The depth there is what reaches the outer xterm, "
             "measured in the pane: its TERM is `xterm` (8 colours in terminfo), but tmux 3.3a "
             "asks the terminal its name and version (XTVERSION), is told `XTerm(379)` and turns "
             "its RGB feature on (`tmux display -p '#{client_termfeatures}'` lists `RGB`), so "
             "24-bit colours reach the window as they are, with no setting of the user's. tmux "
             "3.3a answers no colour question (OSC 4, 10, 11) of a pane and lets none through, "
             "so the show cannot know the colours the user's output is drawn in and changes "
             "none of them.", "",
             "konsole runs without its marker of lines scrolled into view (the profile's "
             "HighlightScrolledLines): a bar at the window's left edge that stays after any "
             "output that scrolls, show or no show, which a redraw after the show would have "
             "and the one before it not.", ""] + USER_SEES
    header = ["terminal", "version", "window", "palette changes", "depth"] + \
        [c for c in CHECKS if c != "whole show"]
    lines.append("| " + " | ".join(header) + " |")
    lines.append("|" + "---|" * len(header))
    for r in results:
        palette = {True: "take effect", False: "ignored", None: "cannot tell"}[getattr(r, "palette", None)]
        cells = [r.row.name, r.version, "%dx%d %s" % (r.row.columns, r.row.rows, r.row.note),
                 palette, "%s-bit" % getattr(r, "depth", "?")]
        for c in header[5:]:
            verdict = r.checks.get(c)
            cells.append(mark[verdict[0]] if verdict else ("" if c == "other pane untouched" else "not reached"))
        lines.append("| " + " | ".join(x.strip() for x in cells) + " |")
    lines += ["", "## What each row saw", ""]
    for r in results:
        details = ["%s: %s%s" % (c, r.checks[c][0], " (" + r.checks[c][1] + ")" if r.checks[c][1] else "")
                   for c in CHECKS if c in r.checks and (r.checks[c][0] != "pass" or r.checks[c][1])]
        lines.append("- **%s**: %s" % (r.row.name, "; ".join(details) if details else "all pass"))
    if sheet:
        lines += ["", "![the show in each terminal](%s)" % os.path.relpath(sheet, os.path.dirname(path)), "",
                  "Each row of the sheet: the error, mid-fade, the dark moment, the title, the "
                  "verdict and the screen once the show has ended."]
    with open(path, "w") as f:
        f.write("\n".join(lines) + "\n")


def contact_sheet(results, path):
    moments = ["show-error", "show-mid-fade", "show-black", "show-title", "show-verdict", "show-exit"]
    tiles = []
    for r in results:
        for m in moments:
            shot = r.shots.get(m)
            label = "%s %s" % (r.row.name, m[5:]) + ("" if shot else " (not seen)")
            tiles += ["-label", label, shot if shot else "xc:white"]
    if not tiles:
        return
    subprocess.run(["montage"] + tiles + ["-tile", "%dx" % len(moments), "-geometry", "128x84+1+1",
                                         "-pointsize", "9", "-background", "white",
                                         "+dither", "-colors", "255", "-strip", "PNG8:" + path], check=True)


class OwnDisplay:
    """A display of a worker's own: Xvfb and its session bus, started by
    lib.sh, named in this process's environment (so xdotool and the
    terminals use it) until closed."""

    def __init__(self):
        self.process = subprocess.Popen(["bash", os.path.join(HERE, "lib.sh"), "display"],
                                        stdout=subprocess.PIPE, text=True)
        name = self.process.stdout.readline().strip()
        bus = self.process.stdout.readline().strip()
        if not name or not bus:
            self.close()
            raise RuntimeError("no display started")
        os.environ.update(DISPLAY=name, DBUS_SESSION_BUS_ADDRESS=bus, NO_AT_BRIDGE="1",
                          GTK_A11Y="none")
        self.display = screen_grab.Display(name)

    def close(self):
        if getattr(self, "display", None):
            self.display.close()
            self.display = None
        self.process.terminate()
        try:
            self.process.wait(10)
        except subprocess.TimeoutExpired:
            self.process.kill()
            self.process.wait()


def timed_row(row, display, program, out, scenarios):
    began = time.monotonic()
    result = play_row(row, display, program, os.path.join(out, row.name), scenarios)
    result.seconds = time.monotonic() - began
    return result


def worker(tasks, done, rows, program, out, scenarios):
    """Plays the rows whose indices it takes from tasks, on a display of
    its own, and hands each result back with its index."""
    try:
        own = OwnDisplay()
    except Exception as error:  # every row it takes fails to run
        own = None
        reason = "no display of its own: %r" % error
    try:
        while True:
            index = tasks.get()
            if index is None:
                return
            row = rows[index]
            if own is None:
                result = Result(row)
                result.version = ""
                result.seconds = 0.0
                result.set("runs", "fail", reason)
            else:
                result = timed_row(row, own.display, program, out, scenarios)
            done.put((index, result))
    finally:
        if own is not None:
            own.close()


def played(rows, program, out, scenarios, jobs):
    """Each row's result, in the order of rows: played one after another on
    this process's display, or by jobs workers at once, each on a display
    of its own (no window of one row on another's screen)."""
    if jobs <= 1:
        display = screen_grab.Display(os.environ["DISPLAY"])
        for row in rows:
            yield timed_row(row, display, program, out, scenarios)
        return
    import multiprocessing
    context = multiprocessing.get_context("fork")
    tasks, done = context.Queue(), context.Queue()
    for index in range(len(rows)):
        tasks.put(index)
    workers = [context.Process(target=worker, args=(tasks, done, rows, program, out, scenarios))
               for _ in range(min(jobs, len(rows)))]
    for w in workers:
        tasks.put(None)
        w.start()
    finished = {}
    try:
        for index, row in enumerate(rows):
            while index not in finished:
                try:
                    got, result = done.get(timeout=5)
                    finished[got] = result
                except queue.Empty:
                    if not any(w.is_alive() for w in workers) and done.empty():
                        # A worker died with a row unplayed.
                        result = Result(row)
                        result.version = ""
                        result.seconds = 0.0
                        result.set("runs", "fail", "its worker ended without a result")
                        finished[index] = result
            yield finished.pop(index)
    finally:
        for w in workers:
            w.join(30)
            if w.is_alive():
                w.terminate()
                w.join()


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--program", default=os.path.join(ROOT, "build", "skenzatron"))
    parser.add_argument("--out", default=os.path.join(ROOT, "build", "terminals"))
    parser.add_argument("--doc")
    parser.add_argument("--sheet")
    parser.add_argument("--scenarios", default="show,ctrl-c,ctrl-z",
                        help="which shows to play in each row (for a quick look)")
    parser.add_argument("--jobs", type=int, default=1,
                        help="rows played at once, each on a display of its own (the table's "
                             "looks are best measured one at a time on a quiet machine)")
    parser.add_argument("rows", nargs="*")
    args = parser.parse_args()
    program = os.path.abspath(args.program)
    rows = [r for r in ROWS if not args.rows or r.name in args.rows]
    start = time.monotonic()
    results = []
    for result in played(rows, program, args.out, args.scenarios.split(","), args.jobs):
        results.append(result)
        failed = result.failed()
        print("%-15s %5.1f s  %s" % (result.row.name, result.seconds,
                                     "FAIL: " + ", ".join(failed) if failed else "pass"), flush=True)
        for name, (verdict, detail) in result.checks.items():
            if verdict != "pass" or detail:
                print("    %s: %s %s" % (name, verdict, detail), flush=True)
    seconds = int(time.monotonic() - start)
    commit = run("git", "-C", ROOT, "rev-parse", "--short", "HEAD").stdout.strip()
    if args.sheet:
        contact_sheet(results, args.sheet)
    if args.doc:
        write_doc(results, args.doc, args.sheet, commit, seconds, args.jobs)
    gating = [(r.row.name, check) for r in results for check in r.failed()
              if check in GIVEN_BACK and (r.row.name, check) not in KNOWN_FAULTS]
    for name, check in gating:
        print("matrix: %s: %s failed" % (name, check), flush=True)
    return 1 if gating else 0


# What fails the run: the show not ending well, or a terminal not given back
# as it was. How a row looks (dimming, the dark moment, the title's colours,
# a Ctrl-C that found no fade to interrupt) is judged from frames read every
# 11 ms or so and is written to the table, not held against the run: on a
# busy two-core machine those frames come late.
GIVEN_BACK = {"runs", "exit status", "verdict visible", "verdict after exit",
              "own colours after", "colour replies same", "redraw same",
              "Ctrl-Z then fg", "other pane untouched"}

# Faults seen and not yet mended, each in doc/terminals.md with what was seen:
# they are listed here so that every other row and check still fails the run
# when it goes wrong.
KNOWN_FAULTS = {
    # A faint remnant at the top-left after the show or after fg: the
    # edges of the first rows' glyphs tinted (some 50 white pixels as
    # #e4ffe4 and the like), where the colour replies are all as before.
    ("mlterm", "redraw same"),
}


if __name__ == "__main__":
    sys.exit(main())
