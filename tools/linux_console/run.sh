#!/usr/bin/env bash
# The show on the Linux console of an emulated PC (QEMU, Debian's kernel, an
# initramfs of busybox), on the VGA text console and the framebuffer console.
# Needs qemu-system-x86, busybox-static, linux-image-amd64 (a kernel in
# /boot), g++ (the probe is linked statically) and imagemagick. Some 30 s
# under TCG, 20 s with --jobs 2 (both machines at once).
#
#   tools/linux_console/run.sh [BUILD] [--jobs 2] [vga] [fb]
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
build=${1:-build}
shift || true
exec python3 "$here/linux_console.py" --build "$build" --out "$build/linux-console" "$@"
