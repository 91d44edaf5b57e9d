#!/usr/bin/env bash
# Runs a command with DISPLAY set to a private Xvfb server of its own, and
# stops the server afterwards:  scripts/with-xvfb.sh [-depth 24|16] [-size WxH] COMMAND...
# No window manager runs, so windows have no frame.
set -euo pipefail

depth=24
size=1280x1024
while [ $# -gt 0 ]; do
  case "$1" in
    -depth) depth="$2"; shift 2 ;;
    -size) size="$2"; shift 2 ;;
    *) break ;;
  esac
done
[ $# -gt 0 ] || { echo "usage: $0 [-depth D] [-size WxH] COMMAND..." >&2; exit 2; }

fifo_dir="$(mktemp -d)"
fifo="$fifo_dir/displayfd"
mkfifo "$fifo"
Xvfb -displayfd 3 -screen 0 "${size}x${depth}" -nolisten tcp -noreset 3>"$fifo" 2>"$fifo_dir/xvfb.log" &
xvfb_pid=$!
cleanup() {
  kill "$xvfb_pid" 2>/dev/null || true
  wait "$xvfb_pid" 2>/dev/null || true
  rm -rf "$fifo_dir"
}
trap cleanup EXIT

if ! read -r -t 20 number <"$fifo"; then
  echo "Xvfb did not start:" >&2
  cat "$fifo_dir/xvfb.log" >&2
  exit 1
fi
export DISPLAY=":$number"
unset WAYLAND_DISPLAY QT_QPA_PLATFORM
"$@"
