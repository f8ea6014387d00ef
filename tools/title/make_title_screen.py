#!/usr/bin/env python3
"""Builds src/title/title_screen.cpp from the picture in tools/title/title.art.

The picture is drawn in "pixels" two to a text cell (upper and lower half),
so a 78x23 screen is 78 columns by 46 pixel lines.  Each pixel is one letter
of the palette in the art file.  Two pixels of one cell become a space, a full
block or a half block; a palette entry can also stand for a shade glyph, which
then fills its whole cell.  Labels are laid over the pixels afterwards.

The screen text that comes out:
  ESC[2J ESC[0m, then 23 rows of exactly 78 columns, each ending in
  ESC[0m CR LF, then ESC[0m and the DOS end-of-file byte 0x1A.
Within a row only ESC[p;..;pm (one to three parameters from 0, 1, 30-37,
40, 41, 43, 46, 47) and ESC[nC (3 <= n <= 41, over blank cleared cells)
occur, and each rendition change is the shortest that does the job.

Usage:
  make_title_screen.py                 write src/title/title_screen.cpp
  make_title_screen.py --ans FILE      also write the raw screen bytes to FILE
  make_title_screen.py --check         fail if the .cpp is not up to date
Standard library only.
"""

import argparse
import os
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(os.path.dirname(HERE))
ART = os.path.join(HERE, "title.art")
CPP = os.path.join(ROOT, "src", "title", "title_screen.cpp")

ROWS = 23
COLUMNS = 78
MAX_FORWARD = 41

ESC = "\x1b"

# Colour letters: lower case the dark colours 0-7, upper case the bright 8-15.
COLOUR_LETTERS = "krgybmcw"
# The backgrounds the screen may use (no bright backgrounds, no blink).
BACKGROUNDS = {0, 1, 3, 6, 7}

GLYPHS = {
    "light": 0xB0,
    "medium": 0xB1,
    "dark": 0xB2,
    "full": 0xDB,
    "lower": 0xDC,
    "left": 0xDD,
    "right": 0xDE,
    "upper": 0xDF,
    "square": 0xFE,
}
LABEL_CHARACTERS = set("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ->. ")


class ArtError(Exception):
    pass


def colour(letter, what):
    if letter in COLOUR_LETTERS:
        return COLOUR_LETTERS.index(letter)
    if letter.lower() in COLOUR_LETTERS:
        return COLOUR_LETTERS.index(letter.lower()) + 8
    raise ArtError(f"{what}: unknown colour letter {letter!r}")


# ---------------------------------------------------------------------------
# Reading the art file


def read_art(path):
    """Returns (palette, pixels, labels).

    palette: pixel letter -> ("solid", colour) or ("glyph", code, fg, bg)
    pixels:  list of 46 strings of 78 pixel letters
    labels:  list of (row, column, text, colours), rows and columns from 1
    """
    palette = {}
    pixels = []
    labels = []
    section = None
    with open(path, encoding="utf-8") as f:
        for number, raw in enumerate(f, 1):
            line = raw.rstrip("\n")
            where = f"{path}:{number}"
            if not line.strip() or line.lstrip().startswith("#"):
                continue
            if line.startswith("[") and line.rstrip().endswith("]"):
                section = line.strip()[1:-1]
                continue
            if section == "palette":
                fields = line.split()
                letter = fields[0]
                if len(letter) != 1 or letter in palette:
                    raise ArtError(f"{where}: bad or repeated pixel letter {letter!r}")
                if fields[1] == "solid":
                    palette[letter] = ("solid", colour(fields[2], where))
                elif fields[1] in GLYPHS:
                    fg = colour(fields[2], where)
                    bg = colour(fields[3], where)
                    if bg not in BACKGROUNDS:
                        raise ArtError(f"{where}: background {fields[3]!r} not allowed")
                    palette[letter] = ("glyph", GLYPHS[fields[1]], fg, bg)
                else:
                    raise ArtError(f"{where}: unknown palette kind {fields[1]!r}")
            elif section == "pixels":
                if not line.startswith("|"):
                    raise ArtError(f"{where}: pixel lines start with |")
                body = line[1:]
                if body.endswith("|"):
                    body = body[:-1]
                if len(body) > COLUMNS:
                    raise ArtError(f"{where}: pixel line longer than {COLUMNS}")
                pixels.append(body.ljust(COLUMNS, "."))
            elif section == "labels":
                # row column colours text   (colours: one letter per character,
                # the last one repeats for the rest of the text)
                fields = line.split(None, 3)
                row, column, colours, text = int(fields[0]), int(fields[1]), fields[2], fields[3]
                if not set(text) <= LABEL_CHARACTERS:
                    raise ArtError(f"{where}: label {text!r} holds other characters")
                labels.append((row, column, text, colours))
            else:
                raise ArtError(f"{where}: text outside a section")
    if len(pixels) != 2 * ROWS:
        raise ArtError(f"{path}: {len(pixels)} pixel lines, want {2 * ROWS}")
    return palette, pixels, labels


# ---------------------------------------------------------------------------
# Cells.  A cell is a list of ways to draw it, each (code, fg, bg) where fg or
# bg may be None when it does not show.  A blank cell is None.


def pixel_cell(palette, top, bottom, where):
    try:
        upper, lower = palette[top], palette[bottom]
    except KeyError as missing:
        raise ArtError(f"{where}: pixel letter {missing} not in the palette") from None
    if upper[0] == "glyph" or lower[0] == "glyph":
        if upper != lower:
            raise ArtError(f"{where}: a shade pixel needs the same pixel above or below")
        _, code, fg, bg = upper
        return [(code, fg, bg)]
    a, b = upper[1], lower[1]
    if a == b:
        if a == 0:
            return None
        ways = [(0xDB, a, None)]
        if a in BACKGROUNDS:
            ways.append((0x20, None, a))
        return ways
    ways = []
    if b in BACKGROUNDS:
        ways.append((0xDF, a, b))
    if a in BACKGROUNDS:
        ways.append((0xDC, b, a))
    if not ways:
        raise ArtError(f"{where}: two bright halves {top!r}/{bottom!r} cannot share a cell")
    return ways


def build_cells(palette, pixels, labels):
    grid = []
    problems = []
    for row in range(ROWS):
        top, bottom = pixels[2 * row], pixels[2 * row + 1]
        cells = []
        for c in range(COLUMNS):
            try:
                cells.append(pixel_cell(palette, top[c], bottom[c],
                                        f"row {row + 1} column {c + 1}"))
            except ArtError as e:
                problems.append(str(e))
                cells.append(None)
        grid.append(cells)
    if problems:
        raise ArtError("\n  ".join(["the pixels do not fit in cells:"] + problems))
    for row, column, text, colours in labels:
        for i, ch in enumerate(text):
            c = column - 1 + i
            if c >= COLUMNS:
                raise ArtError(f"label {text!r} runs past column {COLUMNS}")
            if ch == " ":
                grid[row - 1][c] = None
                continue
            letters, _, background = colours.partition("/")
            fg = colour(letters[min(i, len(letters) - 1)], f"label {text!r}")
            bg = colour(background, f"label {text!r}") if background else 0
            if bg not in BACKGROUNDS:
                raise ArtError(f"label {text!r}: background {background!r} not allowed")
            grid[row - 1][c] = [(ord(ch), fg, bg)]
    return grid


# ---------------------------------------------------------------------------
# Renditions.  A rendition is (bright, foreground 0-7, background 0-7).

RESET = (False, 7, 0)


def sgr_params(current, target):
    """The shortest parameter list that takes current to target, or None."""
    options = []
    if not (current[0] and not target[0]):
        p = []
        if target[0] and not current[0]:
            p.append("1")
        if target[1] != current[1]:
            p.append(str(30 + target[1]))
        if target[2] != current[2]:
            p.append(str(40 + target[2]))
        options.append(p)
    p = ["0"]
    if target[0]:
        p.append("1")
    if target[1] != 7:
        p.append(str(30 + target[1]))
    if target[2] != 0:
        p.append(str(40 + target[2]))
    options.append(p)
    options = [o for o in options if len(o) <= 3]
    if not options:
        return None
    return min(options, key=lambda o: len(";".join(o)))


def sgr_text(params):
    return f"{ESC}[{';'.join(params)}m" if params else ""


def renditions_for(way, current):
    """Renditions that show `way`, keeping what does not show from current."""
    code, fg, bg = way
    fgs = [(current[0], current[1])] if fg is None else [(fg >= 8, fg & 7)]
    if fg is None:
        fgs += [(b, f) for b in (False, True) for f in range(8)]
    bgs = [current[2]] if bg is None else [bg]
    if bg is None:
        bgs += sorted(BACKGROUNDS)
    return [(b, f, g) for (b, f) in fgs for g in bgs]


def cheapest(current, ways):
    best = None
    for way in ways:
        for target in renditions_for(way, current):
            params = [] if target == current else sgr_params(current, target)
            if params is None:
                continue
            cost = len(sgr_text(params))
            if best is None or cost < best[0]:
                best = (cost, way[0], target, params)
    return best


def encode_row(cells):
    """The bytes of one row, as a list of pieces (str with chars 0-255)."""
    out = []
    current = RESET
    c = 0
    while c < COLUMNS:
        if cells[c] is None:
            run = c
            while run < COLUMNS and cells[run] is None:
                run += 1
            n = run - c
            if n >= 3:
                while n > 0:
                    step = min(n, MAX_FORWARD)
                    if 0 < n - step < 3:
                        step = n - 3
                    out.append(f"{ESC}[{step}C")
                    n -= step
            else:
                _, _, current, params = cheapest(current, [(0x20, None, 0)])
                out.append(sgr_text(params) + " " * n)
            c = run
            continue
        _, code, current, params = cheapest(current, cells[c])
        out.append(sgr_text(params) + chr(code))
        c += 1
    out.append(f"{ESC}[0m\r\n")
    return out


def screen_rows(grid):
    return [encode_row(cells) for cells in grid]


def screen_bytes(rows):
    text = f"{ESC}[2J{ESC}[0m" + "".join("".join(r) for r in rows) + f"{ESC}[0m\x1a"
    return text.encode("latin-1")


# ---------------------------------------------------------------------------
# The C++ file


def c_literal(piece_bytes):
    out = []
    for b in piece_bytes:
        if b == 0x0D:
            out.append("\\r")
        elif b == 0x0A:
            out.append("\\n")
        elif b in (0x22, 0x5C):
            out.append("\\" + chr(b))
        elif 0x20 <= b < 0x7F:
            out.append(chr(b))
        else:
            out.append(f"\\{b:03o}")  # octal escapes stop after three digits
    return "".join(out)


def cpp_source(rows, data):
    renditions = sum(1 for i in range(len(data)) if data[i] == 0x1B and _kind(data, i) == "m")
    forwards = sum(1 for i in range(len(data)) if data[i] == 0x1B and _kind(data, i) == "C")
    lines = [
        "// Generated by tools/title/make_title_screen.py from tools/title/title.art.",
        "// Do not edit by hand: change the art and run the script again.",
        f"// {len(data)} bytes before the NUL: {renditions} rendition and {forwards} cursor-forward",
        "// sequences. One string per screen row.",
        '#include "title/title_screen.h"',
        "",
        "// clang-format off",
        "const char title_screen[] =",
        f'    "{c_literal(chr(27).encode() + b"[2J" + chr(27).encode() + b"[0m")}"',
    ]
    for number, row in enumerate(rows, 1):
        lines.append(f"    // row {number}")
        chunk = ""
        for piece in row:
            lit = c_literal(piece.encode("latin-1"))
            if chunk and len(chunk) + len(lit) > 88:
                lines.append(f'    "{chunk}"')
                chunk = ""
            chunk += lit
        lines.append(f'    "{chunk}"')
    lines.append(f'    "{c_literal(chr(27).encode() + b"[0m" + bytes([0x1A]))}";')
    lines.append("// clang-format on")
    return "\n".join(lines) + "\n"


def _kind(data, i):
    j = i + 2
    while j < len(data) and (0x30 <= data[j] <= 0x39 or data[j] == 0x3B):
        j += 1
    return chr(data[j]) if j < len(data) else ""


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--ans", help="also write the raw screen bytes here")
    parser.add_argument("--check", action="store_true", help="only compare with the .cpp")
    args = parser.parse_args()
    try:
        palette, pixels, labels = read_art(ART)
        rows = screen_rows(build_cells(palette, pixels, labels))
    except ArtError as e:
        sys.exit(f"make_title_screen: {e}")
    data = screen_bytes(rows)
    source = cpp_source(rows, data)
    if args.ans:
        with open(args.ans, "wb") as f:
            f.write(data)
    if args.check:
        with open(CPP, encoding="utf-8") as f:
            if f.read() != source:
                sys.exit("make_title_screen: src/title/title_screen.cpp is out of date")
        return
    with open(CPP, "w", encoding="utf-8") as f:
        f.write(source)
    print(f"{CPP}: {len(data)} bytes", file=sys.stderr)


if __name__ == "__main__":
    main()
