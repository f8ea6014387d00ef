#!/bin/sh
# Pictures of the show for the README, taken in a real xterm on a virtual X
# display: the fake error, the title screen and the verdict.
#
#   tools/screenshots/take_screenshots.sh [path/to/skenzatron] [output folder]
#
# Needs xterm, Xvfb, xwininfo and ImageMagick's import. The key that ends
# the wait comes through standard input from a pipe, so no key injection is
# needed; the screen itself is the controlling terminal's.
set -eu

here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
program=${1:-"$root/build/skenzatron"}
out=${2:-"$root/doc/images"}
display=:${SKENZATRON_SHOT_DISPLAY:-97}
mkdir -p "$out"
program=$(cd "$(dirname "$program")" && pwd)/$(basename "$program")

Xvfb "$display" -screen 0 1280x800x24 -nolisten tcp >/dev/null 2>&1 &
xvfb=$!
xterm_pid=
cleanup() {
    [ -n "$xterm_pid" ] && kill "$xterm_pid" 2>/dev/null || true
    kill "$xvfb" 2>/dev/null || true
}
trap cleanup EXIT INT TERM
sleep 1

# A prompt, the command, and the show; the key arrives about 3.5 s after the
# title has been drawn (the prank and the fade take about 4.2 s), so the
# title is shot well clear of the fade whatever xterm's start-up costs.
script="PS1='user@host:~\$ '; printf '%s\n' \"user@host:~\$ ls\" 'notes.txt  photos  projects' \"user@host:~\$ skenzatron\"; (sleep 8; printf x) | '$program'; sleep 30"
DISPLAY=$display xterm -T skenzatron-shot -geometry 80x25+0+0 -fa 'DejaVu Sans Mono' -fs 11 \
    -bg black -fg grey80 -xrm 'XTerm*cursorBlink: false' -e sh -c "$script" &
xterm_pid=$!

shot() {
    window=$(DISPLAY=$display xwininfo -name skenzatron-shot | awk '/Window id:/ {print $4}')
    DISPLAY=$display import -window "$window" "$out/$1"
    echo "wrote $out/$1"
}

sleep 2.5
shot fake-error.png
sleep 4.5
shot title.png
sleep 3
shot verdict.png
