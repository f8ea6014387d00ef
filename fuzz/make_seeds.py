#!/usr/bin/env python3
"""Writes the seed corpora of the fuzz targets into fuzz/corpus/<target>/.

Each seed is a meaningful case in the target's own input layout (see the
comment at the top of each fuzz_*.cpp): the title screen as the console
receives it, keys as terminals send them, replies as xterm and others give
them, screens of the show in the colours it uses. Run again after changing
a layout; the files are committed.
"""

import pathlib
import struct
import subprocess
import sys
import tempfile

ROOT = pathlib.Path(__file__).resolve().parent.parent
CORPUS = ROOT / "fuzz" / "corpus"

ESC = b"\x1b"
ST = ESC + b"\\"


def title_screen() -> bytes:
    """The stored title screen, built from its source."""
    with tempfile.TemporaryDirectory() as tmp:
        dump = pathlib.Path(tmp) / "dump.cpp"
        dump.write_text(
            '#include "title/title_screen.h"\n#include <cstdio>\n#include <cstring>\n'
            "int main() { std::fwrite(title_screen, 1, std::strlen(title_screen), stdout); }\n")
        exe = pathlib.Path(tmp) / "dump"
        subprocess.run(["c++", "-std=c++20", "-I", str(ROOT / "src"), str(dump),
                        str(ROOT / "src/title/title_screen.cpp"), "-o", str(exe)], check=True)
        return subprocess.run([str(exe)], check=True, capture_output=True).stdout


def write(target: str, name: str, data: bytes) -> None:
    folder = CORPUS / target
    folder.mkdir(parents=True, exist_ok=True)
    (folder / name).write_bytes(data)


# --- ansi_console: cut count, cut lengths, bytes -------------------------


def console_case(stream: bytes, cuts: list[int]) -> bytes:
    assert len(cuts) <= 32 and all(0 <= c <= 255 for c in cuts)
    return bytes([len(cuts)]) + bytes(cuts) + stream


def dos_text(text: bytes) -> bytes:
    """A Text as console_write sends it: every LF as CR LF."""
    return text.replace(b"\n", b"\r\n")


def ansi_console_seeds() -> None:
    title = title_screen()
    # In runs of 80 bytes, as console_write sends it; cut in sequences.
    write("ansi_console", "title_in_80_byte_runs", console_case(title, [80] * 32))
    write("ansi_console", "title_whole", console_case(title, []))
    prank = dos_text(b"Stub exec failed:\ndos4gw.exe\nNo such file or directory\n")
    write("ansi_console", "prank_typed", console_case(prank + b"just kidding", [1] * 32))
    write("ansi_console", "doctor_and_verdict",
          console_case(dos_text(b"The doctor at vusk research says : dont worry about it\n"),
                       [7, 3, 0, 11]))
    renditions = (ESC + b"[2J" + ESC + b"[1;33;44mbold yellow on blue" + ESC + b"[0m" +
                  ESC + b"[7mreverse" + ESC + b"[27;8mconcealed" + ESC + b"[28;5;37;41m" +
                  ESC + b"[10Cten on" + ESC + b"[;m" + ESC + b"[999;999mbig")
    write("ansi_console", "renditions", console_case(renditions, [2, 1, 5, 3, 9]))
    moves = (ESC + b"[5;10Hat 5,10" + ESC + b"[s" + ESC + b"[25;80H!" + ESC + b"[u" +
             ESC + b"[3A" + ESC + b"[2B" + ESC + b"[4D" + ESC + b"[K" + ESC + b"[=7l" +
             b"x" * 100 + ESC + b"[=7h" + b"\t\b\x07" + ESC + b"[6n" + ESC + b"[?25l")
    write("ansi_console", "cursor_moves", console_case(moves, [4, 4, 4, 4]))
    scroll = b"".join(b"line %d\r\n" % i for i in range(40))
    write("ansi_console", "scrolls", console_case(scroll, [13] * 10))
    write("ansi_console", "eof_and_controls",
          console_case(b"before\x1aafter\x00\x1b\x1b[" + b"1;" * 40 + b"m" + ESC + b'["quoted"p',
                       [6, 1, 1, 2]))


# --- key_decoder and replies: chunks --------------------------------------

PAUSES = {"0": 0, "1ns": 1, "1ms": 2, "10ms": 3, "49ms": 4, "50ms": 5, "51ms": 6, "1s": 7}


def chunks(data: bytes, pause: str = "0", flag: bool = False) -> bytes:
    """Bytes in reads of at most 15, the first after `pause`."""
    out = b""
    first = True
    for at in range(0, max(len(data), 1), 15):
        part = data[at:at + 15]
        head = len(part) | (PAUSES[pause if first else "0"] << 4) | (0x80 if flag and first else 0)
        out += bytes([head]) + part
        first = False
    return out


def key_decoder_seeds() -> None:
    write("key_decoder", "typed_text", chunks(b"hello", "10ms") + chunks(b"\r", "1s"))
    write("key_decoder", "xterm_cursor_and_function_keys",
          chunks(ESC + b"[A" + ESC + b"[B" + ESC + b"[C" + ESC + b"[D" + ESC + b"[H") +
          chunks(ESC + b"OP" + ESC + b"OQ" + ESC + b"[15~" + ESC + b"[24~", "10ms"))
    write("key_decoder", "modifiers",
          chunks(ESC + b"[1;5C" + ESC + b"[1;2A" + ESC + b"[3;3~" + ESC + b"[Z" + ESC +
                 b"[5;5~"))
    write("key_decoder", "lone_escape_then_alt",
          chunks(ESC, "0") + chunks(b"x", "51ms") + chunks(ESC + b"x", "1s") +
          chunks(ESC + ESC + b"[A", "1s"))
    write("key_decoder", "sequence_split_across_reads",
          chunks(ESC) + chunks(b"[", "10ms") + chunks(b"1;5", "10ms") + chunks(b"D", "49ms"))
    write("key_decoder", "escape_too_slow", chunks(ESC + b"[") + chunks(b"A", "1s"))
    write("key_decoder", "linux_console_and_keypad",
          chunks(ESC + b"[[A" + ESC + b"[[E" + ESC + b"OM" + ESC + b"Oq" + ESC + b"Ok"))
    write("key_decoder", "utf8_and_controls",
          chunks("é£░█".encode()) + chunks(b"\x03\x00\x7f\x08\t\x1c\x1d", "10ms"))
    write("key_decoder", "reply_among_keys",
          chunks(b"a", flag=True) + chunks(ESC + b"[24;1R" + b"b") +
          chunks(ESC + b"]11;rgb:0000/0000/0000" + ST))


def reply_seeds() -> None:
    def osc(payload: bytes, end: bytes = ST) -> bytes:
        return ESC + b"]" + payload + end

    # What xterm answers to the questions asked at start.
    xterm_palette = [
        "0000/0000/0000", "cdcd/0000/0000", "0000/cdcd/0000", "cdcd/cdcd/0000",
        "0000/0000/eeee", "cdcd/0000/cdcd", "0000/cdcd/cdcd", "e5e5/e5e5/e5e5",
        "7f7f/7f7f/7f7f", "ffff/0000/0000", "0000/ffff/0000", "ffff/ffff/0000",
        "5c5c/5c5c/ffff", "ffff/0000/ffff", "0000/ffff/ffff", "ffff/ffff/ffff"]
    xterm = (ESC + b"[24;1R" + osc(b"10;rgb:0000/0000/0000") + osc(b"11;rgb:ffff/ffff/ffff") +
             b"".join(osc(b"4;%d;rgb:%s" % (i, c.encode())) for i, c in enumerate(xterm_palette)) +
             ESC + b"P1$r2 q" + ST + ESC + b"[?25;1$y" + ESC + b"[?2026;0$y" +
             ESC + b"[?64;1;2;6;9;15;18;21;22c")
    write("replies", "xterm", bytes([32]) + chunks(xterm, "1ms"))
    write("replies", "xterm_faded_to_black", bytes([62]) + chunks(xterm, "1ms"))
    # rxvt-style BEL endings and short components; a dark theme.
    rxvt = (ESC + b"[1;1R" + osc(b"10;rgb:ff/ff/ff", b"\x07") + osc(b"11;rgb:1c/1c/1c", b"\x07") +
            osc(b"4;1;rgb:c/0/0", b"\x07") + osc(b"4;15;#ffffff", b"\x07") + ESC + b"[?1;2c")
    write("replies", "bel_endings_short_components", bytes([5]) + chunks(rxvt, "10ms"))
    # The Linux console: no colours, only the cursor and DA1.
    write("replies", "linux_console", bytes([0x80 | 10]) + chunks(ESC + b"[5;1R" + ESC + b"[?6c"))
    # Nothing comes back at all, or only late.
    write("replies", "silent", bytes([20]) + chunks(b"", "1s"))
    write("replies", "late_answers",
          bytes([20]) + chunks(b"", "1s") + chunks(osc(b"11;rgb:0000/0000/0000") + ESC + b"[?6c"))
    # Garbage and replies cut off and broken into.
    garbage = (osc(b"4;300;rgb:ffff/0000/0000") + osc(b"4;3;rgb:12345/0/0") +
               osc(b"10;rgb:ff/ff") + ESC + b"]11;rgb:ff" + ESC + b"[A" +
               osc(b"4;2;rgb:0000/8000/0000\x18") + ESC + b"P1$r9 q" + ST +
               ESC + b"[0;0R" + ESC + b"[?25;7$y" + ESC + b"[c")
    write("replies", "garbage_and_cut_off", bytes([40]) + chunks(garbage, "1ms"))
    # A person typing while the terminal answers, and the answers split.
    write("replies", "keys_meanwhile",
          bytes([12]) + chunks(b"y" + ESC + b"[24;") + chunks(b"80R" + ESC + b"]10;", "10ms") +
          chunks(b"rgb:aaaa/bbbb/cccc" + ST + b"\r", "49ms") + chunks(ESC + b"[?62c", "51ms"))
    # rxvt-unicode: colour replies ended by a bare ESC, its DA2, then DA1.
    urxvt = (osc(b"10;rgb:0000/0000/0000", ESC) + osc(b"4;1;rgb:cdcd/0000/0000", ESC) +
             ESC + b"[>85;95;0c" + ESC + b"[?1;2c")
    write("replies", "bare_escape_endings", bytes([7]) + chunks(urxvt, "1ms"))
    # Who the terminal is: XTVERSION and DA2, a multiplexer's among them.
    identities = (ESC + b"P>|XTerm(379)" + ST + ESC + b"[>41;379;0c" + ESC + b"P>|tmux 3.3a" + ST +
                  ESC + b"[>84;0;0c" + ESC + b"[>83;40900;0c" + ESC + b"[?64;1;2c")
    write("replies", "identities", bytes([9]) + chunks(identities, "1ms"))
    # The colour probe's read-backs after the first DA1: the set seen, the
    # reset not (as rxvt-unicode ignores OSC 104), then the second DA1.
    probed = (osc(b"4;1;rgb:cdcd/0000/0000") + osc(b"10;rgb:0000/0000/0000") + ESC + b"[>41;379;0c" +
              ESC + b"[?64;1c" + ESC + b"P1$r2 q" + ST + ESC + b"[?2026;2$y" +
              osc(b"4;1;rgb:bdbd/1010/1010") + osc(b"4;1;rgb:bdbd/1010/1010") +
              osc(b"10;rgb:1010/1010/1010") + osc(b"10;rgb:0000/0000/0000") + ESC + b"[?64;1c")
    write("replies", "colour_probe_read_backs", bytes([11]) + chunks(probed, "1ms"))
    # A terminal that answers colour questions after the whole write
    # (alacritty): the first read-backs show the put-back colour, the
    # confirming set's read-back the change, then two DA1s.
    late = (osc(b"4;1;rgb:cccc/6666/6666") + ESC + b"[>0;1700;1c" + ESC + b"[?6c" +
            osc(b"4;1;rgb:cccc/6666/6666") + osc(b"4;1;rgb:cccc/6666/6666") + ESC + b"[?6c" +
            ESC + b"[?6c" + osc(b"4;1;rgb:bcbc/7676/7676") + ESC + b"[?6c")
    write("replies", "colour_probe_answered_late", bytes([13]) + chunks(late, "1ms"))


# --- renderer -------------------------------------------------------------

VGA = [(0, 0, 0), (0, 0, 170), (0, 170, 0), (0, 170, 170), (170, 0, 0), (170, 0, 170),
       (170, 85, 0), (170, 170, 170), (85, 85, 85), (85, 85, 255), (85, 255, 85),
       (85, 255, 255), (255, 85, 85), (255, 85, 255), (255, 255, 85), (255, 255, 255)]


def colours(table, blink: bool = True) -> bytes:
    return b"".join(bytes(c) for c in table) + bytes([1 if blink else 0])


def faded(table, steps: int):
    return [tuple(max(0, v - 4 * steps) for v in c) for c in table]


def runs(cells) -> bytes:
    """(length, word) runs of the previous page."""
    assert len(cells) <= 255
    return bytes([len(cells)]) + b"".join(struct.pack("<BH", n - 1, w) for n, w in cells)


def edits(changes) -> bytes:
    assert len(changes) <= 255
    return bytes([len(changes)]) + b"".join(struct.pack("<HBH", at, n - 1, w)
                                            for at, n, w in changes)


def renderer_case(*, depth: int, previous_exact: bool, next_exact: bool, cleared: bool,
                  forgotten: bool = False, pen_reset: bool = False, cursor: bool = False,
                  columns: int = 80, rows: int = 25, offset: int = 0, previous_colours=VGA,
                  next_colours=VGA, blink=True, page=(), changes=(), at=(24, 0)) -> bytes:
    flags = (depth | (4 if previous_exact else 0) | (8 if next_exact else 0) |
             (0x10 if cleared else 0) | (0x20 if forgotten else 0) | (0x40 if pen_reset else 0) |
             (0x80 if cursor else 0))
    return (bytes([flags, columns - 1, rows - 1, (offset * 4) & 0xFF]) +
            colours(previous_colours, blink) + colours(next_colours, blink) + runs(list(page)) +
            edits(list(changes)) + bytes(at))


def renderer_seeds() -> None:
    prank = [(17, 0x0741), (63, 0x0720), (10, 0x0742), (70, 0x0720), (25, 0x0743)]
    title = [(2, 0x0ADB), (6, 0x7AB2), (30, 0x0720), (4, 0x0FDC), (38, 0x0720), (10, 0x0E53),
             (5, 0x4E20), (20, 0x1EDF), (12, 0x8F41), (80, 0x0720), (9, 0x05B0), (40, 0x3BDC)]
    write("renderer", "prank_in_terminal_colours",
          renderer_case(depth=0, previous_exact=False, next_exact=False, cleared=False,
                        page=prank, changes=[(160, 5, 0x0744)], cursor=True, at=(2, 5)))
    write("renderer", "half_faded_prank",
          renderer_case(depth=0, previous_exact=False, next_exact=True, cleared=False,
                        next_colours=faded(VGA, 8), page=prank))
    write("renderer", "blank_then_title_direct",
          renderer_case(depth=0, previous_exact=True, next_exact=True, cleared=True,
                        page=[(255, 0x0000)] * 8, changes=[(0, 255, 0x1EDB), (300, 80, 0x4F41)]))
    write("renderer", "title_256_colours",
          renderer_case(depth=1, previous_exact=True, next_exact=True, cleared=True, page=title,
                        changes=[(1999, 1, 0x8F58)], forgotten=True))
    write("renderer", "title_16_colours_narrow",
          renderer_case(depth=2, previous_exact=True, next_exact=True, cleared=True, page=title,
                        columns=40, rows=10, offset=-3, pen_reset=True, cursor=True, at=(5, 39)))
    write("renderer", "wide_window_below_the_shell",
          renderer_case(depth=0, previous_exact=False, next_exact=True, cleared=False,
                        page=title, columns=100, rows=30, offset=5, cursor=True, at=(24, 79),
                        next_colours=faded(VGA, 30)))
    write("renderer", "no_blink_bright_backgrounds",
          renderer_case(depth=0, previous_exact=True, next_exact=True, cleared=True,
                        blink=False, page=[(255, 0xF0DB), (255, 0x8F20)],
                        changes=[(500, 10, 0xCC41)]))


PROXY_SIGNATURE = b"\r\n\r\n\x00\r\nQUIT\n"


def proxy_header(command: int, family: int, body: bytes) -> bytes:
    return PROXY_SIGNATURE + bytes([command, family]) + struct.pack(">H", len(body)) + body


def proxy_header_seeds() -> None:
    """Headers as HAProxy's send-proxy-v2 writes them, and what a stranger
    might send instead; read whole (no read sizes) or in small reads."""
    v4 = bytes([203, 0, 113, 7, 10, 0, 0, 1]) + struct.pack(">HH", 40022, 2222)
    v6 = (bytes.fromhex("20010db8000000000000000000000001") +
          bytes.fromhex("20010db8000000000000000000000002") + struct.pack(">HH", 40022, 2222))
    tlvs = b"\x04\x00\x04abcd" + b"\x20\x00\x00"
    banner = b"SSH-2.0-OpenSSH_9.2p1 Debian-2\r\n"
    whole = b"\x00"
    write("proxy_header", "ipv4_then_ssh", whole + proxy_header(0x21, 0x11, v4) + banner)
    write("proxy_header", "ipv6_with_records", whole + proxy_header(0x21, 0x21, v6 + tlvs))
    write("proxy_header", "local_health_check", whole + proxy_header(0x20, 0x00, b""))
    write("proxy_header", "local_with_addresses", whole + proxy_header(0x20, 0x11, v4))
    write("proxy_header", "ipv4_byte_by_byte", b"\x01\x01" + proxy_header(0x21, 0x11, v4))
    write("proxy_header", "ipv6_in_odd_reads", b"\x03\x05\x0b\x00" + proxy_header(0x21, 0x21, v6))
    write("proxy_header", "ssh_without_a_header", whole + banner)
    write("proxy_header", "record_cut_short", whole + proxy_header(0x21, 0x11, v4 + b"\x04\x00\x09ab"))
    write("proxy_header", "shorter_than_its_addresses", whole + proxy_header(0x21, 0x21, v4))
    write("proxy_header", "udp", whole + proxy_header(0x21, 0x12, v4))
    write("proxy_header", "too_long", whole + proxy_header(0x21, 0x11, v4 + b"\x00" * 600))
    write("proxy_header", "version_1_text", whole + b"PROXY TCP4 203.0.113.7 10.0.0.1 40022 2222\r\n")


def request(kind: int, *fields) -> bytes:
    data = bytes([kind])
    for field in fields:
        if isinstance(field, int):
            data += struct.pack("<i", field)
        elif isinstance(field, bytearray):  # as it is: an index into the target's names
            data += field
        else:
            data += bytes([len(field)]) + field
    return data


def visitor_requests_seeds() -> None:
    """Requests as OpenSSH's ssh sends them, and out of order or absurd."""
    bound = bytes([0])  # then 0: nothing typed ahead is kept
    real = bytes([255])  # 16320 bytes kept
    openssh = (request(6, bytearray([0]), b"C.UTF-8") + request(1, b"LANG", b"en_US.UTF-8") +
               request(0, b"xterm-256color", 80, 24) + request(3) + request(4, b"typed ahead"))
    write("visitor_requests", "openssh_with_lang", real + openssh)
    write("visitor_requests", "nothing_typed_ahead_kept", bound + openssh)
    write("visitor_requests", "c_locale_and_window_changes",
          real + request(1, b"LC_ALL", b"C") + request(0, b"vt100", 80, 25) +
          request(2, 120, 40) + request(2, 0, 40) + request(2, 1001, 1000) + request(3) +
          request(2, 1000, 1000))
    write("visitor_requests", "shell_before_pty_and_twice",
          real + request(3) + request(0, b"xterm", 100, 30) + request(0, b"linux", 90, 30) +
          request(3) + request(3) + request(1, b"LANG", b"C"))
    write("visitor_requests", "absurd_sizes_and_names",
          real + request(0, b"../../etc/passwd", -1, 2147483647) + request(2, -5, -5) +
          request(1, b"LD_PRELOAD", b"/tmp/x.so") + request(1, b"LANG", b"C; rm -rf /") +
          request(5, bytearray([4]), 0, 0) + request(3))
    write("visitor_requests", "keys_past_the_bound",
          bytes([1]) + request(0, b"xterm", 80, 24) + request(3) +
          request(4, b"x" * 255) + request(4, b"y" * 10))


def main() -> int:
    ansi_console_seeds()
    key_decoder_seeds()
    reply_seeds()
    renderer_seeds()
    proxy_header_seeds()
    visitor_requests_seeds()
    for folder in sorted(CORPUS.iterdir()):
        print(f"{folder.name}: {len(list(folder.iterdir()))} seeds")
    return 0


if __name__ == "__main__":
    sys.exit(main())
