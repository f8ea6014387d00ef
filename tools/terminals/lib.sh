# Shared by the scripts in this folder: a virtual X display, real terminal
# emulators started on it with a command inside, their windows found and
# photographed. Source it from bash.
#
# Every terminal gets a private HOME, so no user configuration reaches it,
# and is placed at the top-left corner of a display with no window manager.

terminals_dir=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
terminals_font='DejaVu Sans Mono'
terminals_font_size=11

# start_display: a fresh Xvfb on a free display number; sets DISPLAY.
start_display() {
    local fifo
    fifo=$(mktemp -u)
    mkfifo "$fifo"
    Xvfb -displayfd 3 -screen 0 1600x1000x24 -nolisten tcp 3>"$fifo" >/dev/null 2>&1 &
    xvfb_pid=$!
    local number
    read -r number <"$fifo"
    rm -f "$fifo"
    export DISPLAY=:$number
    # One session bus for the display, for the terminals that want one
    # (VTE, konsole); no accessibility bus.
    local bus
    bus=$(dbus-daemon --session --fork --print-address=1 --print-pid=1)
    DBUS_SESSION_BUS_ADDRESS=$(sed -n 1p <<<"$bus")
    dbus_pid=$(sed -n 2p <<<"$bus")
    export DBUS_SESSION_BUS_ADDRESS NO_AT_BRIDGE=1 GTK_A11Y=none
}

stop_display() {
    [ -n "${dbus_pid:-}" ] && kill "$dbus_pid" 2>/dev/null
    dbus_pid=
    [ -n "${xvfb_pid:-}" ] && kill "$xvfb_pid" 2>/dev/null && wait "$xvfb_pid" 2>/dev/null
    xvfb_pid=
}

# terminal_version NAME: the Debian package version of a terminal.
terminal_version() {
    local package
    case "$1" in
        xterm* | tmux* | screen*) package=${1%%-*} ;;
        urxvt) package=rxvt-unicode ;;
        st) package=stterm ;;
        xfce4-terminal) package=xfce4-terminal ;;
        *) package=$1 ;;
    esac
    case "$1" in
        tmux*) printf 'tmux %s in xterm %s' "$(dpkg-query -W -f '${Version}' tmux)" \
            "$(dpkg-query -W -f '${Version}' xterm)" ;;
        screen*) printf 'screen %s in xterm %s' "$(dpkg-query -W -f '${Version}' screen)" \
            "$(dpkg-query -W -f '${Version}' xterm)" ;;
        vim | nvim)
            local editor=vim
            [ "$1" = nvim ] && editor=neovim
            printf '%s %s in xterm %s' "$1" "$(dpkg-query -W -f '${Version}' "$editor")" \
                "$(dpkg-query -W -f '${Version}' xterm)" ;;
        xtermjs)
            local dir=$terminals_dir/xtermjs/node_modules
            printf '@xterm/xterm %s, node-pty %s, Chromium %s' \
                "$(node -p "require('$dir/@xterm/xterm/package.json').version")" \
                "$(node -p "require('$dir/node-pty/package.json').version")" \
                "$(dpkg-query -W -f '${Version}' chromium)" ;;
        xfce4-terminal | lxterminal) printf '%s (VTE %s)' "$(dpkg-query -W -f '${Version}' "$1")" \
            "$(dpkg-query -W -f '${Version}' libvte-2.91-0)" ;;
        *) dpkg-query -W -f '${Version}' "$package" ;;
    esac
}

# start_terminal KIND TITLE COLUMNS ROWS WORKDIR SCRIPT [xterm options...]
# Starts terminal KIND running `sh SCRIPT`, sets terminal_pid. WORKDIR holds
# the private HOME. Extra arguments go to xterm (for colours) where KIND is
# xterm, a multiplexer inside xterm, or an editor's terminal inside xterm
# (vim, nvim: the editor with no settings of its own, SCRIPT in its
# :terminal filling its window).
start_terminal() {
    local kind=$1 title=$2 columns=$3 rows=$4 work=$5 script=$6
    shift 6
    work_dir=$work
    local home=$work/home
    mkdir -p "$home"
    local env=(env HOME="$home" XDG_CONFIG_HOME="$home/.config" XDG_CACHE_HOME="$home/.cache"
        XDG_DATA_HOME="$home/.local/share" XDG_RUNTIME_DIR="$work/run" SHELL=/bin/sh)
    mkdir -p "$work/run"
    chmod 700 "$work/run"
    case "$kind" in
        xterm | tmux | screen | vim | nvim)
            local command=(sh "$script")
            case "$kind" in
                # Its terminal keeps the whole window but vim's command line.
                vim) command=(vim -u NONE -i NONE -N -c "terminal ++curwin ++close sh $script") ;;
                # No start in its Normal mode: keys go to the terminal.
                nvim) command=(nvim -u NONE -i NONE -c "terminal sh $script" -c startinsert) ;;
            esac
            "${env[@]}" xterm -T "$title" -geometry "${columns}x${rows}+0+0" -fa "$terminals_font" \
                -fs "$terminals_font_size" -xrm 'XTerm*cursorBlink: false' \
                -xrm "XTerm*printerCommand: cat > $work/xterm-print.txt" \
                -xrm 'XTerm*printAttributes: 0' \
                -xrm 'XTerm*VT100.translations: #override Ctrl Shift <Key>F12: print()' "$@" -e "${command[@]}" &
            ;;
        urxvt)
            "${env[@]}" urxvt -title "$title" -geometry "${columns}x${rows}+0+0" \
                -fn "xft:$terminals_font:size=$terminals_font_size" -e sh "$script" &
            ;;
        st)
            "${env[@]}" st -t "$title" -g "${columns}x${rows}+0+0" \
                -f "$terminals_font:size=$terminals_font_size" -e sh "$script" &
            ;;
        mlterm)
            "${env[@]}" mlterm -T "$title" -g "${columns}x${rows}+0+0" \
                --deffont "$terminals_font" -w 15 -e sh "$script" &
            ;;
        kitty)
            "${env[@]}" LIBGL_ALWAYS_SOFTWARE=1 kitty --config NONE -T "$title" \
                -o font_family="$terminals_font" -o font_size="$terminals_font_size" \
                -o remember_window_size=no -o initial_window_width="${columns}c" \
                -o initial_window_height="${rows}c" -o cursor_blink_interval=0 \
                -o enable_audio_bell=no -o placement_strategy=top-left -o window_padding_width=0 \
                sh "$script" &
            ;;
        alacritty)
            "${env[@]}" LIBGL_ALWAYS_SOFTWARE=1 alacritty --config-file /dev/null -t "$title" \
                -o "window.dimensions.columns=$columns" -o "window.dimensions.lines=$rows" \
                -o "window.position.x=0" -o "window.position.y=0" \
                -o "font.normal.family=$terminals_font" -o "font.size=$terminals_font_size" \
                -e sh "$script" &
            ;;
        xfce4-terminal)
            "${env[@]}" xfce4-terminal --disable-server -T "$title" \
                --geometry "${columns}x${rows}+0+0" --font "$terminals_font $terminals_font_size" \
                --hide-menubar --hide-toolbar --hide-scrollbar -x sh "$script" &
            ;;
        konsole)
            # konsole marks the lines that scrolled into view with a bar at
            # the window's left edge, and keeps it (measured: after `seq 40`,
            # `clear` and coloured output, the 3 pixels at the left of the
            # rows are #1F6A9F): a marker of its own, not what was written,
            # that a redraw after a scroll would show and one before it not.
            "${env[@]}" QT_QPA_PLATFORM=xcb konsole --nofork --separate \
                --hide-menubar --hide-tabbar -p "TerminalColumns=$columns" -p "TerminalRows=$rows" \
                -p HighlightScrolledLines=false \
                -p "Font=$terminals_font,$terminals_font_size" -e sh "$script" &
            ;;
        qterminal)
            # Its window's size and font come from its settings file.
            mkdir -p "$home/.config/qterminal.org"
            cat >"$home/.config/qterminal.org/qterminal.ini" <<EOF
[General]
fontFamily=$terminals_font
fontSize=$terminals_font_size
MenuVisible=false
HideTabBarWithOneTab=true
ScrollbarPosition=0
AskOnExit=false
SavePosOnExit=false
SaveSizeOnExit=false
UseCWD=false
[MainWindow]
size=@Size($((columns * 9)) $((rows * 18)))
pos=@Point(0 0)
fixedSize=@Size($((columns * 9)) $((rows * 18)))
EOF
            "${env[@]}" QT_QPA_PLATFORM=xcb qterminal -e "sh $script" &
            ;;
        zutty)
            "${env[@]}" LIBGL_ALWAYS_SOFTWARE=1 zutty -title "$title" -geometry "${columns}x${rows}" \
                -font DejaVuSansMono -fontsize 15 -quiet -e sh "$script" &
            ;;
        lxterminal)
            mkdir -p "$home/.config/lxterminal"
            cat >"$home/.config/lxterminal/lxterminal.conf" <<EOF
[general]
fontname=$terminals_font $terminals_font_size
hidescrollbar=true
hidemenubar=true
hideclosebutton=true
cursorblinks=false
geometry_columns=$columns
geometry_rows=$rows
EOF
            "${env[@]}" lxterminal --no-remote -t "$title" --geometry="${columns}x${rows}" \
                -e "sh $script" &
            ;;
        xtermjs)
            # VS Code's terminal: xterm.js in a Chromium page on a node-pty
            # (xtermjs/server.js; `npm ci` in xtermjs/ installs both). The
            # window is Chromium's; the server ends with the page. An extra
            # argument goes to the page's address (contrast=1).
            local port_file=$work/xtermjs.port
            rm -f "$port_file"
            "${env[@]}" node "$terminals_dir/xtermjs/server.js" "$script" "$columns" "$rows" \
                "$port_file" >"$work/xtermjs.log" 2>&1 &
            wait_for_file "$port_file" 20 || return 1
            local port token
            read -r port token <"$port_file"
            local sandbox=()
            # Chromium does not start as root with its sandbox.
            [ "$(id -u)" = 0 ] && sandbox=(--no-sandbox)
            "${env[@]}" chromium "${sandbox[@]}" --user-data-dir="$work/chromium" --no-first-run \
                --disable-background-networking --disable-component-update --disable-sync \
                --disable-default-apps --disable-extensions --disable-gpu --password-store=basic \
                --force-device-scale-factor=1 --test-type --window-position=0,0 \
                --window-size="$((columns * 9 + 40)),$((rows * 17 + 40))" \
                --app="http://127.0.0.1:$port/?token=$token&cols=$columns&rows=$rows${1:+&$1}" \
                >"$work/chromium.log" 2>&1 &
            ;;
        *)
            echo "unknown terminal $kind" >&2
            return 1
            ;;
    esac
    terminal_pid=$!
}

stop_terminal() {
    if [ -n "${terminal_pid:-}" ]; then
        kill "$terminal_pid" 2>/dev/null
        local i
        for i in $(seq 50); do
            kill -0 "$terminal_pid" 2>/dev/null || break
            sleep 0.1
        done
        kill -9 "$terminal_pid" 2>/dev/null
        wait "$terminal_pid" 2>/dev/null
    fi
    terminal_pid=
}

# wait_for_file PATH SECONDS: true once PATH exists.
wait_for_file() {
    local path=$1 deadline=$((SECONDS + $2))
    while [ ! -e "$path" ]; do
        [ "$SECONDS" -ge "$deadline" ] && return 1
        sleep 0.05
    done
}

# terminal_window: the id of the terminal's top-level window (the biggest
# mapped window of its process; toolkits map small helper windows too).
terminal_window() {
    local id best= best_area=0 WIDTH HEIGHT
    for id in $(xdotool search --onlyvisible --pid "$terminal_pid" 2>/dev/null); do
        eval "$(xdotool getwindowgeometry --shell "$id" 2>/dev/null | grep -E '^(WIDTH|HEIGHT)=')"
        if [ $((${WIDTH:-0} * ${HEIGHT:-0})) -gt "$best_area" ]; then
            best=$id
            best_area=$((WIDTH * HEIGHT))
        fi
    done
    [ -n "$best" ] && echo "$best"
}

# wait_for_window SECONDS: sets window once the terminal's window is mapped.
wait_for_window() {
    local deadline=$((SECONDS + $1))
    window=
    while [ -z "$window" ]; do
        [ "$SECONDS" -ge "$deadline" ] && return 1
        window=$(terminal_window) || true
        [ -z "$window" ] && sleep 0.1
    done
    return 0
}

# screenshot PATH: the terminal window as it is on the display (read from
# the screen, so GL terminals are caught too).
screenshot() {
    local X Y WIDTH HEIGHT
    eval "$(xdotool getwindowgeometry --shell "$window" | grep -E '^(X|Y|WIDTH|HEIGHT)=')"
    import -window root -crop "${WIDTH}x${HEIGHT}+${X}+${Y}" +repage "$1"
}

# xterm_print PATH: the text of the xterm's screen as xterm itself sees it
# (its print() action, bound to Ctrl+Shift+F12 above, typed through XTEST);
# for a multiplexer row this is what reached the outer terminal.
xterm_print() {
    local printed=$work_dir/xterm-print.txt
    rm -f "$printed"
    xdotool windowfocus --sync "$window" 2>/dev/null || xdotool windowfocus "$window"
    xdotool key --clearmodifiers ctrl+shift+F12
    wait_for_file "$printed" 5 && sed -e 's/[[:space:]]*$//' "$printed" >"$1"
}

# When run as a script with `display`: a display of its own (Xvfb and its
# session bus), its DISPLAY and DBUS_SESSION_BUS_ADDRESS printed on two
# lines, until a TERM; the matrix's workers each play on one of these.
if [ "${BASH_SOURCE[0]}" = "$0" ] && [ "${1:-}" = display ]; then
    trap 'stop_display; exit 0' TERM INT HUP
    start_display
    printf '%s\n%s\n' "$DISPLAY" "$DBUS_SESSION_BUS_ADDRESS"
    exec >/dev/null
    wait "$xvfb_pid"
    stop_display
    exit 0
fi

# When run as a script: start one terminal (the arguments of start_terminal),
# print its process id and wait for it; the matrix starts terminals this way
# so there is one list of terminal command lines.
if [ "${BASH_SOURCE[0]}" = "$0" ] && [ "${1:-}" = start ]; then
    shift
    start_terminal "$@" </dev/null >"$5/terminal.log" 2>&1
    echo "$terminal_pid"
    exec >/dev/null
    trap 'kill "$terminal_pid" 2>/dev/null' TERM
    wait "$terminal_pid"
fi
