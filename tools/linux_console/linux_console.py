#!/usr/bin/env python3
"""The show on the Linux console of an emulated PC: Debian's kernel in QEMU
(no network), an initramfs of busybox, the built show and a probe of our
own, once on the VGA text console and once on the framebuffer console
(bochs-drm). The probe asks the console what the show depends on (SGR 90-97
and the dark colours after them, the palette's ioctls, the UTF-8 mode, and
whether a palette change repaints what is drawn, seen in QEMU's screendump)
and sets a user's palette with PIO_CMAP (colour 0 not black); then the show
plays, watched in pictures as fast as QEMU gives them, its title is read
from /dev/vcsa1 and compared cell for cell with the title as the PC shows
it (show_frames cells, the same page DOSBox shows, tests/dos), a key is
sent by QEMU's monitor, and GIO_CMAP is read after the show.

    linux_console.py --build build [--out build/linux-console] [vga] [fb]

Writes report.md, the screendumps and the serial log to --out. Exits 1 if a
row did not boot, the show did not end with status 0, the error did not
fade step by step, the screen was not wholly dark (a cursor neither) for
33 ms before the title, the user's palette was not given back exactly, the
framebuffer showed another colour beyond the PC's 80x25 than the picture's
black, or a row's title differs from the PC's where it is not listed as
known.
"""

import argparse
import concurrent.futures
import glob
import json
import gzip
import os
import re
import shutil
import socket
import stat
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))

INIT = r"""#!/bin/busybox sh
/bin/busybox --install -s /bin
export PATH=/bin
mount -t proc proc /proc
mount -t sysfs sysfs /sys
mount -t devtmpfs devtmpfs /dev
mkdir -p /dev/pts
mount -t devpts devpts /dev/pts
report=/dev/ttyS0
if grep -q console_kind=fb /proc/cmdline; then
  for module in $(cat /modules.order); do insmod /$module; done
  # The framebuffer console takes over from the text console.
  for i in $(seq 50); do grep -q frame /sys/class/vtconsole/vtcon1/name 2>/dev/null && break; sleep 0.1; done
fi
echo "probe consoles $(cat /sys/class/vtconsole/vtcon*/name | tr '\n' ';')" > $report
echo "probe size $(stty -F /dev/tty1 size)" > $report
console_probe facts /dev/tty1 /dev/vcsa1 $report
# The user's own colours (setvtrgb sets them so), colour 0 not black.
console_probe set_cmap /dev/tty1 USER_CMAP $report
# And one colour of this console's own (ESC ] P), which only the
# framebuffer's colour map shows.
printf '\033]P2123456' > /dev/tty1
console_probe fb_cmap fb_cmap_before $report
console_probe title /dev/vcs1 /dev/vcsa1 $report &
start=$(cut -d' ' -f1 /proc/uptime)
if grep -q relay=1 /proc/cmdline; then
  # The show on a pseudo-terminal relayed to the console, its bytes kept.
  TERM=linux LANG=C.UTF-8 console_probe relay /dev/tty1 /tmp/show.bytes /bin/skenzatron
  echo "probe status $?" > $report
  echo "probe show_bytes $(hexdump -v -e '1/1 "%02x"' /tmp/show.bytes)" > $report
else
  setsid -c sh -c 'TERM=linux LANG=C.UTF-8 /bin/skenzatron; echo "probe status $?" > /dev/ttyS0' </dev/tty1 >/dev/tty1 2>&1
fi
echo "probe show_seconds $start $(cut -d' ' -f1 /proc/uptime)" > $report
console_probe get_cmap /dev/tty1 after_cmap $report
console_probe fb_cmap fb_cmap_after $report
sleep 0.5
echo "probe end_vcsa $(hexdump -v -e '1/1 "%02x"' /dev/vcsa1)" > $report
echo "probe done" > $report
poweroff -f
"""


# The user's palette the show is played under: every colour a little off
# the kernel's, colour 0 not black (a framebuffer shows any difference
# between what was cleared in it and what was drawn in it).
USER_CMAP = ("040404" "b01010" "10b010" "b05810" "1010b0" "b010b0" "10b0b0" "b0b0b0"
             "585858" "f85858" "58f858" "f8f858" "5858f8" "f858f8" "58f8f8" "f8f8f8")


def cpio_newc(root, out_path):
    """An initramfs: the tree at root as a gzipped newc cpio archive."""
    entries = []
    for folder, dirs, files in os.walk(root):
        dirs.sort()
        for name in sorted(dirs) + sorted(files):
            entries.append(os.path.join(folder, name))
    data = bytearray()

    def add(name, mode, body=b"", nlink=1):
        fields = [0, mode, 0, 0, nlink, 0, len(body), 0, 0, 0, 0, len(name) + 1, 0]
        header = b"070701" + b"".join(b"%08X" % f for f in fields)
        data.extend(header + name.encode() + b"\0")
        data.extend(b"\0" * (-len(data) % 4))
        data.extend(body)
        data.extend(b"\0" * (-len(data) % 4))

    for ino, path in enumerate(entries, 1):
        rel = os.path.relpath(path, root)
        st = os.lstat(path)
        if stat.S_ISLNK(st.st_mode):
            add(rel, st.st_mode, os.readlink(path).encode())
        elif stat.S_ISDIR(st.st_mode):
            add(rel, st.st_mode, nlink=2)
        else:
            with open(path, "rb") as f:
                add(rel, st.st_mode, f.read())
    add("TRAILER!!!", 0)
    with gzip.open(out_path, "wb", compresslevel=1) as f:
        f.write(bytes(data))


def copy_into(root, path, target=None):
    target = os.path.join(root, (target or path).lstrip("/"))
    os.makedirs(os.path.dirname(target), exist_ok=True)
    shutil.copy2(path, target, follow_symlinks=True)


def libraries(program):
    out = subprocess.run(["ldd", program], capture_output=True, text=True, check=True).stdout
    found = re.findall(r"(/\S+) \(0x", out)
    return [p for p in found if os.path.exists(p)]


def kernel():
    kernels = sorted(glob.glob("/boot/vmlinuz-*"))
    if not kernels:
        raise SystemExit("no kernel in /boot: apt-get install linux-image-amd64")
    path = kernels[-1]
    return path, path.split("vmlinuz-", 1)[1]


def fb_modules(version):
    """bochs and what it needs, in an order insmod can load them."""
    base = "/lib/modules/%s" % version
    deps = {}
    with open(os.path.join(base, "modules.dep")) as f:
        for line in f:
            name, _, rest = line.partition(":")
            deps[name] = rest.split()
    order = []

    def visit(name):
        for dep in deps.get(name, []):
            visit(dep)
        if name not in order:
            order.append(name)

    visit(next(n for n in deps if n.endswith("/tiny/bochs.ko")))
    return base, order


def build_initramfs(build, work, version, probe):
    root = os.path.join(work, "root")
    for folder in ("bin", "dev", "proc", "sys", "tmp"):
        os.makedirs(os.path.join(root, folder), exist_ok=True)
    copy_into(root, "/bin/busybox", "/bin/busybox")
    program = os.path.join(build, "skenzatron")
    copy_into(root, program, "/bin/skenzatron")
    copy_into(root, probe, "/bin/console_probe")
    for lib in libraries(program):
        copy_into(root, lib)
    # The C.UTF-8 locale and the console's terminfo entry.
    shutil.copytree("/usr/lib/locale/C.utf8", os.path.join(root, "usr/lib/locale/C.utf8"))
    copy_into(root, "/lib/terminfo/l/linux")
    base, modules = fb_modules(version)
    for module in modules:
        copy_into(root, os.path.join(base, module), "/" + module)
    with open(os.path.join(root, "modules.order"), "w") as f:
        f.write("\n".join(modules) + "\n")
    with open(os.path.join(root, "init"), "w") as f:
        f.write(INIT.replace("USER_CMAP", USER_CMAP))
    os.chmod(os.path.join(root, "init"), 0o755)
    image = os.path.join(work, "initramfs.gz")
    cpio_newc(root, image)
    return image


class Monitor:
    """QEMU's human monitor on a Unix socket."""

    def __init__(self, path):
        deadline = time.monotonic() + 20
        while True:
            try:
                self.sock = socket.socket(socket.AF_UNIX)
                self.sock.connect(path)
                break
            except OSError:
                if time.monotonic() > deadline:
                    raise
                time.sleep(0.05)
        self.read_prompt()

    def read_prompt(self):
        data = b""
        self.sock.settimeout(20)
        while not data.endswith(b"(qemu) "):
            chunk = self.sock.recv(4096)
            if not chunk:
                break
            data += chunk
        return data

    def command(self, text):
        self.sock.sendall(text.encode() + b"\n")
        return self.read_prompt()


def parse_vcsa(hexed):
    data = bytes.fromhex(hexed)
    rows, columns = data[0], data[1]
    cells = data[4:]
    return rows, columns, [(cells[2 * i], cells[2 * i + 1]) for i in range(rows * columns)]


# LINUX_CONSOLE_RELAY=1: the show runs on a pseudo-terminal relayed to the
# console, and every byte it wrote is kept (show_bytes in the serial log).
RELAY = os.environ.get("LINUX_CONSOLE_RELAY") == "1"

# The title's rows; the rest of the page is the cleared screen.
TITLE_ROWS = 23


# The characters the VGA draws as nothing but the background.
BLANKS = (0x00, 0x20, 0xFF)


def compare_title(vcsa, reference):
    """Cells of the title that look other than the PC's page shows them:
    another character or colour (a blank's background only)."""
    rows, columns, cells = vcsa
    differ = []
    for row in range(TITLE_ROWS):
        for column in range(80):
            want = (reference[2 * (row * 80 + column)], reference[2 * (row * 80 + column) + 1])
            got = cells[row * columns + column]
            # A blank shows its background only: its foreground is not seen.
            if want[0] in BLANKS and got[0] in BLANKS and want[1] >> 4 == got[1] >> 4:
                continue
            if got != want:
                differ.append((row, column, want, got))
    return differ


def describe_differences(differ):
    kinds = {}
    for _, _, want, got in differ:
        if want[0] != got[0]:
            key = "character %02x as %02x" % (want[0], got[0])
        else:
            key = "colour %x on %x as %x on %x" % (want[1] & 15, want[1] >> 4 & 7,
                                                   got[1] & 15, got[1] >> 4 & 7)
        kinds[key] = kinds.get(key, 0) + 1
    return ", ".join("%s: %d" % kv for kv in sorted(kinds.items(), key=lambda kv: -kv[1])[:8])


def ppm_pixels(path):
    with open(path, "rb") as f:
        data = f.read()
    parts = data.split(maxsplit=4)
    width, height = int(parts[1]), int(parts[2])
    return width, height, parts[4][-width * height * 3:]


def cell_colour(path, row, column, cell=(9, 16)):
    """The colour most of a cell's pixels have in a screendump."""
    width, _, pixels = ppm_pixels(path)
    counts = {}
    for y in range(row * cell[1], (row + 1) * cell[1]):
        for x in range(column * cell[0], (column + 1) * cell[0]):
            i = 3 * (y * width + x)
            key = tuple(pixels[i:i + 3])
            counts[key] = counts.get(key, 0) + 1
    return max(counts, key=counts.get)


def colours_beyond_picture(path, cell=(8, 16)):
    """The colours a screendump shows right of column 80 and below row 25
    (a framebuffer console is larger than the PC's screen)."""
    width, height, pixels = ppm_pixels(path)
    right, bottom = 80 * cell[0], 25 * cell[1]
    found = set()
    for y in range(0, height, 4):
        row = pixels[3 * y * width:3 * (y + 1) * width]
        for x in range(0 if y >= bottom else right, width, 4):
            found.add(tuple(row[3 * x:3 * x + 3]))
    return found


# A pixel with a channel above this is lit.
LIT = 48


def lit_pixels(pixels):
    """How many pixels have a channel above LIT (the most of any channel)."""
    table = bytes(1 if v > LIT else 0 for v in range(256))
    return max(pixels[c::3].translate(table).count(1) for c in range(3))


# A pixel with no channel above this is dark: the colour 0 a user may have
# set (040404) and the fade's last steps (DAC 4 of 63 and below) are dark.
DARK = 16
# A dark picture may hold a cursor: its cell's channels above DARK.
DARK_CURSOR = 9 * 16 * 3


def picture_levels(path):
    """A fade picture's light: the sum of the channels over the error's rows
    (the show starts at the top of the cleared console), the pixels lit
    above LIT, and the channels above DARK (a cursor's cell is 9x16 pixels,
    3 channels each)."""
    width, height, pixels = ppm_pixels(path)
    top = pixels[:width * 3 * min(height, 16 * 5)]
    dark_table = bytes(1 if v > DARK else 0 for v in range(256))
    black_table = bytes(1 if v > 4 else 0 for v in range(256))
    return (sum(top), lit_pixels(pixels), pixels.translate(dark_table).count(1),
            pixels.translate(black_table).count(1))


def play(kind, build, work, out, image, kernel_path, accel):
    serial = os.path.join(work, "%s-serial.log" % kind)
    monitor_path = os.path.join(work, "%s-monitor.sock" % kind)
    command = ["qemu-system-x86_64", "-accel", accel, "-m", "256M", "-vga", "std",
               "-display", "none", "-nic", "none", "-no-reboot",
               "-kernel", kernel_path, "-initrd", image,
               "-append", "console=tty1 quiet loglevel=0 vt.global_cursor_default=1 console_kind=%s%s"
               % (kind, " relay=1" if RELAY else ""),
               "-serial", "file:%s" % serial,
               "-monitor", "unix:%s,server=on,wait=off" % monitor_path]
    # The pictures kept of an earlier run are not this one's.
    for old in glob.glob(os.path.join(out, "%s-fade-*.png" % kind)):
        os.unlink(old)
    began = time.monotonic()
    qemu = subprocess.Popen(command, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
    facts = {"kind": kind, "accel": accel}
    shots = {}
    try:
        monitor = Monitor(monitor_path)
        seen = 0
        watching = False
        fade = []
        kept = []
        deadline = time.monotonic() + (120 if accel == "kvm" else 600)
        while time.monotonic() < deadline and qemu.poll() is None:
            with open(serial, "rb") as f:
                lines = f.read().decode("latin-1").split("\n")
            for line in lines[seen:-1]:
                seen += 1
                parts = line.strip().split(" ", 2)
                if len(parts) < 2 or parts[0] != "probe":
                    continue
                key, value = parts[1], parts[2] if len(parts) > 2 else ""
                if key == "mark":
                    shot = os.path.join(out, "%s-%s.ppm" % (kind, value))
                    monitor.command("screendump %s" % shot)
                    shots[value] = shot
                    if value == "title":
                        facts["title_at"] = time.monotonic() - began
                        monitor.command("sendkey spc")
                    else:
                        # The probe waits for a key once its picture is taken.
                        monitor.command("sendkey a")
                elif key == "facts":
                    facts["booted_at"] = time.monotonic() - began
                    watching = True
                else:
                    facts[key] = value
                if key == "status":
                    time.sleep(0.3)
                    shot = os.path.join(out, "%s-end.ppm" % kind)
                    monitor.command("screendump %s" % shot)
                    shots["end"] = shot
            if "done" in facts:
                break
            if watching and "title_vcsa" not in facts and len(fade) < 4000:
                # The fade as the screen shows it: a picture as often as
                # QEMU and the reading of it allow (some 3-10 ms apart),
                # read at once; every tenth kept to look at, and each one
                # where the screen went dark or lit again.
                shot = os.path.join(work, "%s-fade-%04d.ppm" % (kind, len(fade)))
                asked = time.monotonic() - began
                monitor.command("screendump %s" % shot)
                at = (asked + time.monotonic() - began) / 2
                try:
                    levels = picture_levels(shot)
                except (OSError, IndexError, ValueError):
                    continue
                dark = levels[2] <= DARK_CURSOR
                if len(fade) % 10 == 0 or (fade and dark != (fade[-1][3] <= DARK_CURSOR)):
                    kept.append(shot)
                else:
                    os.unlink(shot)
                fade.append((at,) + levels)
                continue
            time.sleep(0.01 if watching else 0.05)
    finally:
        try:
            qemu.wait(15)
        except subprocess.TimeoutExpired:
            qemu.kill()
            qemu.wait()
    facts["seconds"] = time.monotonic() - began
    facts["fade"] = fade
    with open(os.path.join(out, "%s-fade.json" % kind), "w") as f:
        json.dump(fade, f)
    shutil.copy(serial, os.path.join(out, os.path.basename(serial)))
    for name, shot in shots.items():
        if os.path.exists(shot):
            subprocess.run(["convert", shot, shot[:-4] + ".png"], check=False)
    facts["shots"] = shots
    for shot in kept:
        if os.path.exists(shot):
            subprocess.run(["convert", shot, os.path.join(out, os.path.basename(shot)[:-4] + ".png")],
                           check=False)
    return facts


def summarise(facts, reference):
    """What a row's facts say, as lines of the report, and its failures."""
    lines, failures = [], []
    kind = facts["kind"]
    lines.append("## %s console" % ("VGA text" if kind == "vga" else "framebuffer (bochs-drm)"))
    lines.append("")
    lines.append("- consoles: %s; size %s; boot to the probe %.1f s, title at %.1f s, "
                 "whole run %.1f s (%s)" % (
                     facts.get("consoles", "?"), facts.get("size", "?"),
                     facts.get("booted_at", -1), facts.get("title_at", -1), facts["seconds"],
                     facts["accel"]))
    sgr = facts.get("sgr")
    if sgr and sgr != "unreadable":
        attrs = [int(sgr[i + 2:i + 4], 16) for i in range(0, len(sgr), 4)]
        lines.append("- `ESC[90m A ESC[31m B ESC[0m C ESC[91m D ESC[22;31m E`: attributes %s "
                     "(B is %s: %s)" % (
                         " ".join("%02x" % a for a in attrs),
                         "%02x" % attrs[1],
                         "bright red, the bold of 90 sticks through 31" if attrs[1] == 0x0C
                         else "red" if attrs[1] == 0x04 else "neither red nor bright red"))
    cmap = facts.get("gio_cmap", "")
    if cmap:
        lines.append("- GIO_CMAP: `%s`; after PIO_CMAP of entry 1 `%s`; after `ESC]P1abcdef` "
                     "`%s`; put back `%s` (%s)" % (
                         cmap, facts.get("pio_cmap_readback", "?")[6:12],
                         facts.get("osc_p_readback", "?")[6:12],
                         facts.get("restored_readback", "?")[6:12],
                         "exactly as read" if facts.get("restored_readback") == cmap else "DIFFERS"))
    utf = facts.get("utf8_mode")
    if utf and utf != "unreadable":
        chars = [utf[i:i + 2] for i in range(0, len(utf), 4)]
        lines.append("- the full block's UTF-8 bytes, then byte DB, with UTF-8 mode off "
                     "(`ESC%%@`) and on (`ESC%%G`): glyphs %s" % " ".join(chars))
    shots = facts.get("shots", {})
    if all(k in shots for k in ("palette-before", "palette-changed", "palette-redrawn")):
        try:
            cell = (9, 16) if kind == "vga" else (8, 16)
            before = cell_colour(shots["palette-before"], 0, 0, cell)
            changed = cell_colour(shots["palette-changed"], 0, 0, cell)
            redrawn_old = cell_colour(shots["palette-redrawn"], 0, 0, cell)
            redrawn_new = cell_colour(shots["palette-redrawn"], 2, 0, cell)
            lines.append("- blue cells, then entry 4 (blue) set to red (`ESC]P4ff0000`): the cells drawn "
                         "before %s → %s%s; cells drawn after it %s" % (
                             "#%02x%02x%02x" % before, "#%02x%02x%02x" % changed,
                             " (repainted)" if changed != before else " (not repainted)",
                             "#%02x%02x%02x" % redrawn_new) +
                         ("" if redrawn_old == changed else "; the old ones then #%02x%02x%02x"
                          % redrawn_old))
        except (OSError, IndexError, ValueError) as error:
            lines.append("- palette pictures unreadable: %s" % error)
    fade = facts.get("fade", [])
    lit = [top for _, top, _, _, _ in fade]
    if lit:
        # From the error at its brightest to its fade's end: after the error
        # was shown, not the blank screen's cursor blinking before the show
        # writes anything.
        shown = next((i for i in range(len(fade)) if fade[i][2] > 300), len(fade))
        out_at = next((i for i in range(shown, len(fade)) if fade[i][2] <= 300), len(fade))
        start = max(range(max(1, out_at)), key=lambda i: lit[i])
        steps = sorted(set(lit[start:out_at]), reverse=True)
        lines.append("- the fade, in pictures %.0f ms apart: the error's light %d, then %d "
                     "levels down to %d" % (
                         1000 * (fade[-1][0] - fade[0][0]) / max(1, len(fade) - 1), lit[start],
                         max(0, len(steps) - 1), steps[-1] if steps else lit[start]))
        if len(steps) < 4:
            failures.append("%s: the error's cells did not fade step by step" % kind)
        # The dark moment: the unbroken run of pictures with nothing
        # brighter than DARK (a cursor neither: the PC draws its cursor in
        # the colour of the cell under it, black there) up to the title,
        # the first picture after it with more than a cursor's cell lit.
        title_at = next((i for i in range(shown, len(fade))
                         if fade[i][3] > DARK_CURSOR and any(f[3] == 0 for f in fade[shown:i])),
                        None)
        if title_at is None:
            failures.append("%s: no title after a dark screen" % kind)
        else:
            # Back from the title over the dark pictures and any with no
            # more than a cursor's cell lit.
            first = title_at
            while first > shown and fade[first - 1][3] <= DARK_CURSOR:
                first -= 1
            stretch = fade[first:title_at]
            dark = [f[0] for f in stretch if f[3] == 0]
            dark_ms = 1000 * (dark[-1] - dark[0]) if dark else 0
            cursor = [f for f in stretch if f[3] > 0 and dark and f[0] > dark[0]]
            lines.append("- the dark moment before the title: nothing brighter than %d of 255 "
                         "(a cursor neither) in %d pictures over %.0f ms%s" % (
                             DARK, len(dark), dark_ms,
                             "; then a cursor alone lit it in %d pictures" % len(cursor)
                             if cursor else ""))
            if dark_ms < 33:
                failures.append("%s: no dark moment of 33 ms" % kind)
            if cursor:
                failures.append("%s: a cursor lit the dark moment" % kind)
    user, after = facts.get("user_cmap"), facts.get("after_cmap")
    lines.append("- the user's palette set with PIO_CMAP before the show (colour 0 %s): "
                 "GIO_CMAP after it %s" % (
                     (user or "?")[:6],
                     "the same, exactly" if user and user == after else "`%s`: DIFFERS" % after))
    if not user or user != after:
        failures.append("%s: the user's palette not given back" % kind)
    if kind == "fb":
        before, after = facts.get("fb_cmap_before"), facts.get("fb_cmap_after")
        kept = before is not None and before == after and len(before) == 96
        lines.append("- a colour of the console's own (`ESC]P2123456`, the framebuffer's colour "
                     "map entry 2 %s): after the show %s" % (
                         (before or "?")[12:18], "the map is as it was, exactly" if kept
                         else "`%s`: DIFFERS" % after))
        if not kept:
            failures.append("fb: the console's own colours not given back")
        for name in ("title", "end"):
            shot = shots.get(name)
            if not shot:
                continue
            try:
                beyond = colours_beyond_picture(shot)
                blank = cell_colour(shot, 5, 70, (8, 16))
            except (OSError, IndexError, ValueError) as error:
                lines.append("- %s picture unreadable: %s" % (name, error))
                failures.append("%s: %s picture unreadable" % (kind, name))
                continue
            same = beyond == {blank}
            lines.append("- the %s picture beyond the 80x25 picture: %s (the picture's blank "
                         "cells #%02x%02x%02x)" % (
                             name, ", ".join("#%02x%02x%02x" % c for c in sorted(beyond)),
                             *blank) + ("" if same else ": a rectangle"))
            if not same:
                failures.append("fb: a rectangle beyond the picture (%s)" % name)
    status = facts.get("status")
    if status != "0":
        failures.append("%s: the show's status is %s" % (kind, status))
    lines.append("- the show: status %s, %s s of the guest's time" % (
        status, " to ".join(facts.get("show_seconds", "? ?").split())))
    title = facts.get("title_vcsa")
    if not title or title == "never":
        failures.append("%s: no title seen" % kind)
        lines.append("- title: never seen")
    else:
        differ = compare_title(parse_vcsa(title), reference)
        total = TITLE_ROWS * 80
        if differ:
            lines.append("- title: %d of %d cells differ from the PC's (%s)" % (
                len(differ), total, describe_differences(differ)))
            failures.append("%s: title" % kind)
        else:
            lines.append("- title: all %d cells as the PC shows them" % total)
    lines.append("")
    return lines, failures


# Faults seen and not yet mended: listed so that everything else still
# fails the run.
KNOWN_FAULTS = set()


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--build", default="build")
    parser.add_argument("--out", default=None)
    # TCG by default: it runs everywhere the same (KVM inside a virtual
    # machine may be offered and hang).
    parser.add_argument("--accel", default="tcg", choices=["tcg", "kvm"])
    parser.add_argument("--jobs", type=int, default=1,
                        help="rows played at once (each row's timings are best read one at a "
                             "time on a quiet machine)")
    parser.add_argument("kinds", nargs="*", default=["vga", "fb"])
    args = parser.parse_args()
    build = os.path.abspath(args.build)
    out = os.path.abspath(args.out or os.path.join(build, "linux-console"))
    os.makedirs(out, exist_ok=True)
    accel = args.accel
    kernel_path, version = kernel()
    work = tempfile.mkdtemp(prefix="linux-console-")
    try:
        probe = os.path.join(work, "console_probe")
        subprocess.run(["g++", "-std=c++20", "-O2", "-static", "-o", probe,
                        os.path.join(HERE, "console_probe.cpp")], check=True)
        reference_path = os.path.join(work, "title.cells")
        subprocess.run([os.path.join(build, "tools/show_in_motion/show_frames"), "cells",
                        reference_path], check=True)
        with open(reference_path, "rb") as f:
            reference = f.read()
        began = time.monotonic()
        image = build_initramfs(build, work, version, probe)
        lines = ["# The show on the Linux console", "",
                 "Debian's kernel %s in QEMU (%s), an initramfs of busybox and the show "
                 "(%d KiB, built in %.1f s). Written by `tools/linux_console/run.sh`." % (
                     version, accel, os.path.getsize(image) // 1024, time.monotonic() - began), ""]
        failures = []
        # Each row is a machine of its own: with --jobs 2 both boot at once.
        with concurrent.futures.ThreadPoolExecutor(max(1, args.jobs)) as pool:
            played = [pool.submit(play, kind, build, work, out, image, kernel_path, accel)
                      for kind in args.kinds]
            played = [future.result() for future in played]
        for facts in played:
            row_lines, row_failures = summarise(facts, reference)
            lines += row_lines
            failures += row_failures
            print("\n".join(row_lines), flush=True)
        with open(os.path.join(out, "report.md"), "w") as f:
            f.write("\n".join(lines) + "\n")
    finally:
        shutil.rmtree(work, ignore_errors=True)
    for failure in failures:
        print("linux console: %s%s" % (failure, " (known)" if failure in KNOWN_FAULTS else ""),
              flush=True)
    return 1 if any(f not in KNOWN_FAULTS for f in failures) else 0


if __name__ == "__main__":
    sys.exit(main())
