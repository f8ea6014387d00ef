#!/usr/bin/env bash
# Turns every frame of a whole show, as show_frames draws them, into an
# animated PNG at the VGA's 70.087 Hz: each frame's delay is 127/8901 s, the
# nearest fraction with 16-bit terms to one frame of 449 lines of 900 dots at
# 28.322 MHz. ffmpeg's APNG encoder stores only the part of each frame that
# changed, so the still stretches of the show cost next to nothing.
#   make_animation.sh SHOW_FRAMES OUTPUT.png
set -euo pipefail
show_frames=$1
output=$2
"$show_frames" video |
  ffmpeg -v error -y -f rawvideo -pix_fmt rgba -s 720x400 -framerate 28322000/404100 -i - \
    -pix_fmt rgb24 -plays 0 -f apng "$output"
