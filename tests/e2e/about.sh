#!/usr/bin/env bash
# The About box of the real viewer, on the X server in DISPLAY (no window
# manager, so windows have no frame):  about.sh IMGVIEW E2E_TOOL
# Help, About... from the keyboard shows the box titled with the product
# name, centred, with the icon drawn; Enter and Escape close it and the
# viewer keeps running.
set -uo pipefail
viewer="$1"
tool="$2"
work="$(mktemp -d)"
screen_w=1280
screen_h=1024
failures=0
pid=""

cleanup() {
  [ -n "$pid" ] && kill "$pid" 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT

fail() { echo "FAIL: $*"; failures=$((failures + 1)); }
pass() { echo "ok   : $*"; }
check() { # check DESCRIPTION ACTUAL EXPECTED
  if [ "$2" = "$3" ]; then pass "$1"; else fail "$1: got '$2', expected '$3'"; fi
}

# The id of the first visible window with exactly this title, waiting up to 15 s.
window_named() {
  local deadline=$((SECONDS + 15)) id
  while [ $SECONDS -lt $deadline ]; do
    id=$(xdotool search --onlyvisible --name "^$(printf '%s' "$1" | sed 's/[][\.*^$()+?{}|]/\\&/g')\$" 2>/dev/null |
         head -1)
    if [ -n "$id" ]; then echo "$id"; return 0; fi
    sleep 0.1
  done
  return 1
}

# Succeeds once the window is no longer mapped, waiting up to 5 s.
window_gone() {
  local deadline=$((SECONDS + 5))
  while [ $SECONDS -lt $deadline ]; do
    xwininfo -id "$1" 2>/dev/null | grep -q "Map State: IsViewable" || return 0
    sleep 0.1
  done
  return 1
}

# "X Y W H" of a window, from the server.
geometry() {
  xwininfo -id "$1" | awk '/Absolute upper-left X/ {x=$NF} /Absolute upper-left Y/ {y=$NF}
                           /Width:/ {w=$NF} /Height:/ {h=$NF} END {print x, y, w, h}'
}

# Types keys into the window. Without a window manager nobody activates
# windows, and the menu bar's access keys work only in the active window:
# give it the input focus outright.
keys_into() { # keys_into WINDOW KEY...
  local x y w h
  read -r x y w h <<<"$(geometry "$1")"
  xdotool mousemove $((x + w / 2)) $((y + h / 2))
  xdotool windowfocus --sync "$1"
  shift
  sleep 0.3
  for k in "$@"; do
    xdotool key "$k"
    sleep 0.3
  done
}

# Help, About... from the menu bar's access keys; sets about to the box's id.
open_about() {
  keys_into "$main" alt+h a
  about=$(window_named "About Tavrel's Image Viewer")
}

"$viewer" >>"$work/viewer.log" 2>&1 &
pid=$!
if ! main=$(window_named "Tavrel's Image Viewer"); then
  fail "no main window"
else
  sleep 0.3
  if open_about; then
    pass "Help, About... shows \"About Tavrel's Image Viewer\""
    sleep 0.5
    read -r x y w h <<<"$(geometry "$about")"
    check "client area 298 x 213" "$w x $h" "298 x 213"
    check "centred on the screen" "$x,$y" "$(((screen_w - w) / 2)),$(((screen_h - h) / 2))"
    import -window root -depth 8 "$work/shot.ppm"
    if [ -n "${E2E_SHOTS:-}" ]; then
      convert "$work/shot.ppm" -crop "${w}x${h}+${x}+${y}" "$E2E_SHOTS/about.png"
    fi
    # The icon sits at 24, 24 in the box (16, 16 inside the panel at 8, 8):
    # its middle shows the picture's colours, not the grey of the panel.
    read -r r g b <<<"$("$tool" pixel "$work/shot.ppm" $((x + 40)) $((y + 40)))"
    spread=$(printf '%s\n' "$r" "$g" "$b" | sort -n | awk 'NR == 1 {low = $1} END {print $1 - low}')
    if [ "${spread:-0}" -gt 40 ]; then pass "icon drawn ($r $g $b)"
    else fail "no icon at the icon's place ($r $g $b)"; fi

    keys_into "$about" Return
    if window_gone "$about"; then pass "Enter closes the box"; else fail "Enter left the box open"; fi
    kill -0 "$pid" 2>/dev/null && pass "viewer still running" || fail "viewer ended with the box"

    if open_about; then
      pass "the box opens again"
      keys_into "$about" Escape
      if window_gone "$about"; then pass "Escape closes the box"; else fail "Escape left the box open"; fi
    else
      fail "Help, About... a second time showed nothing"
    fi
  else
    fail "no About box ($(xdotool search --onlyvisible --name . getwindowname %@ 2>/dev/null | tr '\n' '|'))"
  fi
  # File, Exit, from the keyboard.
  keys_into "$main" alt+f x
  deadline=$((SECONDS + 10))
  while kill -0 "$pid" 2>/dev/null && [ $SECONDS -lt $deadline ]; do sleep 0.1; done
  if kill -0 "$pid" 2>/dev/null; then
    fail "viewer did not end"
  else
    wait "$pid"
    check "viewer exit status" "$?" 0
    pid=""
  fi
fi

if [ "$failures" -gt 0 ]; then
  echo "viewer log:"; cat "$work/viewer.log"
  echo "$failures check(s) failed"
  exit 1
fi
echo "all checks passed"
