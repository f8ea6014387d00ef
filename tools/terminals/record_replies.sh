#!/usr/bin/env bash
# Record what real terminals answer to the questions a terminal program asks
# at start-up: each terminal runs reply_probe.py under Xvfb, which keeps the
# exact bytes of every answer in its own file. Afterwards the window is
# photographed and, where the terminal can give it, its text is dumped, to
# show which questions a terminal (or a multiplexer in between) prints as
# text.
#
#   tools/terminals/record_replies.sh [OUT_DIR [TERMINAL...]]
#
# OUT_DIR defaults to tests/terminal/fixtures/replies; terminals default to
# all: xterm urxvt st mlterm kitty alacritty xfce4-terminal konsole qterminal
# zutty lxterminal tmux screen vim nvim (the last four inside xterm).
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
# shellcheck source=lib.sh
source "$here/lib.sh"

out=${1:-$root/tests/terminal/fixtures/replies}
shift || true
all=(xterm urxvt st mlterm kitty alacritty xfce4-terminal konsole qterminal zutty lxterminal tmux screen
    vim nvim)
[ $# -gt 0 ] && all=("$@")
mkdir -p "$out"
out=$(cd "$out" && pwd)

work=$(mktemp -d)
cleanup() {
    stop_terminal
    stop_display
    rm -rf "$work"
}
trap cleanup EXIT
start_display

record() {
    local kind=$1 dir=$out/$1 run=$work/$1
    rm -rf "$dir"
    mkdir -p "$dir" "$run"
    local probe="python3 '$here/reply_probe.py' '$dir'"
    local script=$run/inside.sh
    case "$kind" in
        tmux)
            printf '%s\n' "exec tmux -S '$run/tmux.sock' -f /dev/null new-session \"$probe; sleep 600\"" >"$script"
            ;;
        screen)
            mkdir -p "$run/screendir"
            chmod 700 "$run/screendir"
            printf '%s\n' "SCREENDIR='$run/screendir' exec screen -c /dev/null -S probe sh -c \"$probe; sleep 600\"" >"$script"
            ;;
        *)
            printf '%s\n' "$probe; sleep 600" >"$script"
            ;;
    esac
    start_terminal "$kind" "replies-$kind" 80 24 "$run" "$script"
    if ! wait_for_file "$dir/done" 60; then
        echo "$kind: no answers within 60 s" >&2
        wait_for_window 1 && screenshot "$dir/screen.png"
        stop_terminal
        return 1
    fi
    rm -f "$dir/done"
    # Let the last text reach the window before it is photographed.
    sleep 1
    wait_for_window 10
    screenshot "$dir/screen.png"
    case "$kind" in
        tmux) tmux -S "$run/tmux.sock" capture-pane -p >"$dir/screen.txt" ;;
        screen)
            SCREENDIR=$run/screendir screen -S probe -X hardcopy "$dir/screen.txt"
            wait_for_file "$dir/screen.txt" 5
            ;;
    esac
    case "$kind" in
        xterm) xterm_print "$dir/screen.txt" ;;
        tmux | screen) xterm_print "$dir/outer-screen.txt" ;;
    esac
    [ -f "$dir/screen.txt" ] && sed -i -e 's/[[:space:]]*$//' "$dir/screen.txt"
    # Only the lines that hold something.
    local text
    for text in "$dir"/*screen.txt; do
        [ -f "$text" ] && sed -i -e :a -e '/^\n*$/{$d;N;ba' -e '}' "$text"
    done
    convert "$dir/screen.png" -strip "$dir/screen.png"
    terminal_version "$kind" >"$dir/version"
    echo >>"$dir/version"
    stop_terminal
    case "$kind" in
        tmux) tmux -S "$run/tmux.sock" kill-server 2>/dev/null || true ;;
        screen) SCREENDIR=$run/screendir screen -S probe -X quit 2>/dev/null || true ;;
    esac
    echo "$kind: $(wc -l <"$dir/index.tsv") lines in index.tsv"
}

status=0
for kind in "${all[@]}"; do
    record "$kind" || status=1
done
exit $status
