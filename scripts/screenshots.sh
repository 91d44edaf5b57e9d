#!/usr/bin/env bash
# Takes the README's screenshots from the real viewer on a private X server:
# the main window on a generated picture, File > Properties... and
# Help > About..., written to docs/screenshots/*.png.
#   scripts/screenshots.sh [BUILD_DIR]     (default: build; imgview must be built)
# No window manager runs, so the windows are captured without a frame.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build="$(cd "${1:-$root/build}" && pwd)"
viewer="$build/src/app/imgview"
[ -x "$viewer" ] || { echo "no viewer at $viewer: build the imgview target first" >&2; exit 1; }

if [ -z "${IMGVIEW_SCREENSHOTS_DISPLAY:-}" ]; then
  export IMGVIEW_SCREENSHOTS_DISPLAY=1
  exec "$root/scripts/with-xvfb.sh" -depth 24 -size 1280x1024 "$0" "$build"
fi

out="$root/docs/screenshots"
mkdir -p "$out"
# A fixed folder, as the Properties dialog shows it: the same picture on every run.
work="${TMPDIR:-/tmp}/imgview-screenshots"
rm -rf "$work"
mkdir -p "$work"
pid=""
cleanup() {
  [ -n "$pid" ] && kill "$pid" 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT

# The id of the first visible window with exactly this title, waiting up to 15 s.
window_named() {
  local deadline=$((SECONDS + 15)) id
  while [ $SECONDS -lt $deadline ]; do
    id=$(xdotool search --onlyvisible --name "^$(printf '%s' "$1" | sed 's/[][\.*^$()+?{}|]/\\&/g')\$" 2>/dev/null | head -1)
    if [ -n "$id" ]; then echo "$id"; return 0; fi
    sleep 0.1
  done
  echo "no window titled '$1'" >&2
  return 1
}

# "X Y W H" of a window, from the server.
geometry() {
  xwininfo -id "$1" | awk '/Absolute upper-left X/ {x=$NF} /Absolute upper-left Y/ {y=$NF}
                           /Width:/ {w=$NF} /Height:/ {h=$NF} END {print x, y, w, h}'
}

# Types keys into a window: keyboard focus follows the pointer without a
# window manager.
keys_into() { # keys_into WINDOW KEY...
  local id="$1" x y w h
  shift
  read -r x y w h <<<"$(geometry "$id")"
  xdotool mousemove $((x + w / 2)) $((y + h / 2))
  xdotool windowfocus --sync "$id"
  sleep 0.3
  for k in "$@"; do
    xdotool key "$k"
    sleep 0.3
  done
}

grab() { # grab WINDOW NAME
  sleep 0.5
  import -window "$1" "$work/$2.png"
  # Strip the timestamps ImageMagick writes, so an unchanged picture gives an
  # unchanged file.
  convert "$work/$2.png" -strip -define png:exclude-chunks=date,time "$out/$2.png"
  echo "wrote docs/screenshots/$2.png"
}

# A landscape: a warm sky over two dark hills.
image="$work/sunset.jpg"
convert -size 480x320 gradient:'#ffd27a'-'#e0592a' \
  -fill '#4a2c4f' -draw 'polygon 0,320 0,230 110,170 220,240 300,200 480,250 480,320' \
  -fill '#2b1b33' -draw 'polygon 0,320 0,280 160,240 330,290 480,270 480,320' \
  -fill '#fff4d6' -draw 'circle 350,120 350,90' \
  -quality 92 "$image"

"$viewer" "$image" >"$work/viewer.log" 2>&1 &
pid=$!
main=$(window_named "sunset.jpg - Tavrel's Image Viewer - Version $(sed -n 's/^project(imgview VERSION \([0-9.]*\).*/\1/p' "$root/CMakeLists.txt")")
grab "$main" main-window

missing=0
keys_into "$main" alt+f r
if props=$(window_named "Properties for sunset.jpg"); then
  grab "$props" properties
  keys_into "$props" Escape
else
  missing=1
fi

keys_into "$main" alt+h a
if about=$(window_named "About Tavrel's Image Viewer"); then
  grab "$about" about
  keys_into "$about" Escape
else
  missing=1
fi

keys_into "$main" Escape
deadline=$((SECONDS + 10))
while kill -0 "$pid" 2>/dev/null && [ $SECONDS -lt $deadline ]; do sleep 0.1; done
exit $missing
