#!/usr/bin/env python3
"""Draws an ANSI screen text the way a VGA in 80x25 text mode shows it, as PNG.

  render_title.py SCREEN.ans OUT.png [--scale N] [--crop C1 C2]

The bytes are played through a small ANSI console of its own (clear, SGR,
cursor forward, CR, LF, output stops at 0x1A), so the picture shows what the
bytes do, not what the art file meant.  Block and shade glyphs are drawn as
the VGA font has them, 9 dots wide; letters come from the X11 8x16 bitmap font
through ImageMagick's convert, which also turns the PPM into PNG.
Standard library only, apart from calling convert.
"""

import argparse
import os
import subprocess
import tempfile



def vga_text_colours():
    """The 16 text colours as the BIOS leaves them in mode 3, worked out the
    way src/virtual_pc/text_palette.cpp does (its one home): the attribute
    controller sends colour 6 to DAC entry 20 and 8-15 to 56-63; DAC entry
    bits 2/1/0 add 42 to red/green/blue and bits 5/4/3 add 21; six bits
    widen to eight as the terminal front end widens them."""
    entries = [0, 1, 2, 3, 4, 5, 20, 7, 56, 57, 58, 59, 60, 61, 62, 63]

    def level(i, high, low):
        v = 42 * ((i >> high) & 1) + 21 * ((i >> low) & 1)
        return (v << 2) | (v >> 4)

    return [(level(i, 2, 5), level(i, 1, 4), level(i, 0, 3)) for i in entries]


VGA = vga_text_colours()
# ANSI colour order (black red green yellow blue magenta cyan white) to VGA.
ANSI_TO_VGA = [0, 4, 2, 6, 1, 5, 3, 7]
FONT = "/usr/share/fonts/X11/misc/8x16.pcf.gz"
FONT_CHARS = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789->.:!?,"
CW, CH = 9, 16


def play(data):
    """Returns 25 rows of 80 (char, attribute) cells and the final cursor."""
    screen = [[(0x20, 0x07) for _ in range(80)] for _ in range(25)]
    row = col = 0
    bright, fg, bg = False, 7, 0
    i = 0
    while i < len(data):
        b = data[i]
        if b == 0x1A:
            break
        if b == 0x1B and i + 1 < len(data) and data[i + 1] == ord("["):
            j = i + 2
            while data[j] in b"0123456789;":
                j += 1
            params = [int(p) if p else 0 for p in data[i + 2:j].decode().split(";")]
            final = chr(data[j])
            if final == "J" and params == [2]:
                screen = [[(0x20, (bg << 4) | fg) for _ in range(80)] for _ in range(25)]
                row = col = 0
            elif final == "m":
                for p in params:
                    if p == 0:
                        bright, fg, bg = False, 7, 0
                    elif p == 1:
                        bright = True
                    elif 30 <= p <= 37:
                        fg = ANSI_TO_VGA[p - 30]
                    elif 40 <= p <= 47:
                        bg = ANSI_TO_VGA[p - 40]
            elif final == "C":
                col = min(79, col + (params[0] or 1))
            i = j + 1
            continue
        if b == 0x0D:
            col = 0
        elif b == 0x0A:
            row += 1
            if row == 25:
                screen = screen[1:] + [[(0x20, 0x07) for _ in range(80)]]
                row = 24
        else:
            screen[row][col] = (b, (bg << 4) | fg | (8 if bright else 0))
            col += 1
            if col == 80:
                col = 0
                row = min(24, row + 1)
        i += 1
    return screen, (row, col)


def letter_bitmaps():
    with tempfile.TemporaryDirectory() as tmp:
        out = os.path.join(tmp, "font.gray")
        subprocess.run(["convert", "-size", f"{len(FONT_CHARS) * 8}x16", "xc:black",
                        "-font", FONT, "-pointsize", "16", "-fill", "white",
                        "-gravity", "NorthWest", "-annotate", "+0+0", FONT_CHARS,
                        "-depth", "8", f"gray:{out}"], check=True)
        with open(out, "rb") as f:
            data = f.read()
    width = len(FONT_CHARS) * 8
    glyphs = {}
    for n, ch in enumerate(FONT_CHARS):
        rows = []
        for y in range(16):
            bits = [data[y * width + n * 8 + x] > 127 for x in range(8)]
            rows.append(bits + [False])
        glyphs[ord(ch)] = rows
    return glyphs


def block_bitmap(code):
    """The 9x16 dot pattern of a block or shade glyph, or None."""
    def pattern(fn):
        return [[fn(x, y) for x in range(9)] for y in range(16)]
    if code == 0xB0:
        return pattern(lambda x, y: x < 8 and (x + (2 if y % 2 else 0)) % 4 == 1)
    if code == 0xB1:
        return pattern(lambda x, y: x < 8 and (x + y) % 2 == 0)
    if code == 0xB2:
        return pattern(lambda x, y: x == 8 or not (x < 8 and (x + (2 if y % 2 else 0)) % 4 == 3))
    if code == 0xDB:
        return pattern(lambda x, y: True)
    if code == 0xDC:
        return pattern(lambda x, y: y >= 8)
    if code == 0xDD:
        return pattern(lambda x, y: x < 4)
    if code == 0xDE:
        return pattern(lambda x, y: x >= 4)
    if code == 0xDF:
        return pattern(lambda x, y: y < 8)
    if code == 0xFE:
        return pattern(lambda x, y: 1 <= x <= 6 and 4 <= y <= 11)
    if code == 0x20:
        return pattern(lambda x, y: False)
    return None


def render(screen, scale):
    letters = letter_bitmaps()
    width, height = 80 * CW, 25 * CH
    pixels = bytearray(width * height * 3)
    for r in range(25):
        for c in range(80):
            code, attr = screen[r][c]
            bitmap = block_bitmap(code) or letters.get(code)
            if bitmap is None:  # anything unexpected shows as a magenta box
                bitmap = [[True] * 9 for _ in range(16)]
                attr = 0x0D
            fg, bg = VGA[attr & 15], VGA[attr >> 4 & 7]
            for y in range(CH):
                base = ((r * CH + y) * width + c * CW) * 3
                for x in range(CW):
                    pixels[base + 3 * x:base + 3 * x + 3] = bytes(fg if bitmap[y][x] else bg)
    return width, height, bytes(pixels)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("screen")
    parser.add_argument("png")
    parser.add_argument("--scale", type=int, default=2)
    parser.add_argument("--crop", nargs=2, type=int, metavar=("FIRST", "LAST"),
                        help="only columns FIRST..LAST (from 1)")
    args = parser.parse_args()
    with open(args.screen, "rb") as f:
        screen, cursor = play(f.read())
    width, height, pixels = render(screen, args.scale)
    with tempfile.TemporaryDirectory() as tmp:
        ppm = os.path.join(tmp, "screen.ppm")
        with open(ppm, "wb") as f:
            f.write(b"P6\n%d %d\n255\n" % (width, height) + pixels)
        command = ["convert", ppm]
        if args.crop:
            first, last = args.crop
            command += ["-crop", f"{(last - first + 1) * CW}x{height}+{(first - 1) * CW}+0"]
        command += ["-scale", f"{args.scale * 100}%", args.png]
        subprocess.run(command, check=True)
    print(f"{args.png}: cursor ends at row {cursor[0] + 1} column {cursor[1] + 1}")


if __name__ == "__main__":
    main()
