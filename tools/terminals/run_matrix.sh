#!/usr/bin/env bash
# The real-terminal matrix: plays build/skenzatron in every terminal of
# matrix.py on a fresh Xvfb and writes doc/terminals.md and its contact
# sheet. Needs xvfb, xdotool, imagemagick, python3, fonts-dejavu-core, dbus
# and the terminals (see .ci/run); VS Code's row `npm ci` in xtermjs/.
#
#   tools/terminals/run_matrix.sh [--program P] [--doc D] [--sheet S] [--jobs N] [ROW...]
#
# --jobs N plays N rows at once, each on an Xvfb of its own; the doc's looks
# are measured with the default, one row at a time, on a quiet machine.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
# shellcheck source=lib.sh
source "$here/lib.sh"
trap stop_display EXIT
start_display
python3 "$here/matrix.py" "$@"
