#!/usr/bin/env bash
# Renders how a waveform viewer opens a file, without a display: starts the
# viewer under a virtual X server, waits for its window, and saves the
# screen as a PNG. A check by eye, not a test (it needs Xvfb, ImageMagick
# and the viewer: apt-get install xvfb imagemagick x11-utils gtkwave pulseview).
#
#   scripts/waveform_snapshot.sh OUT.png gtkwave run.gtkw
#   scripts/waveform_snapshot.sh OUT.png pulseview -i run.vcd -s run.pvs
set -euo pipefail
[ $# -ge 2 ] || { echo "usage: $0 OUT.png VIEWER [ARGS...]" >&2; exit 2; }
out=$1; shift
for tool in Xvfb xwininfo import "$1"; do
    command -v "$tool" >/dev/null || { echo "$0: $tool is not installed" >&2; exit 2; }
done

display=:$((90 + RANDOM % 100))
Xvfb "$display" -screen 0 1600x900x24 -nolisten tcp >/dev/null 2>&1 &
xvfb=$!
viewer=
cleanup() {
    [ -n "$viewer" ] && kill "$viewer" 2>/dev/null
    kill "$xvfb" 2>/dev/null
    wait 2>/dev/null || true
}
trap cleanup EXIT
export DISPLAY=$display

# Up to 10 s for the server, 30 s for a window, then 3 s to draw.
for _ in $(seq 100); do xwininfo -root >/dev/null 2>&1 && break; sleep 0.1; done
"$@" >/dev/null 2>&1 &
viewer=$!
for _ in $(seq 300); do
    xwininfo -root -tree 2>/dev/null | grep -qiE "\"[^\"]*($(basename "$1"))[^\"]*\"" && break
    kill -0 "$viewer" 2>/dev/null || { echo "$0: $1 ended without a window" >&2; exit 1; }
    sleep 0.1
done
sleep 3
import -window root "$out"
echo "$out"
