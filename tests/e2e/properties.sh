#!/usr/bin/env bash
# The Properties dialog of the real viewer, on the X server in DISPLAY (no
# window manager, so windows have no frame):  properties.sh IMGVIEW
# File, Properties... from the keyboard, before any file and after a GIF was
# opened: the dialog's caption, size and place; Escape and Enter close it and
# the viewer keeps running. With E2E_SHOTS set, the dialog is saved there as
# properties-none.png and properties-gif.png.
set -uo pipefail
viewer="$1"
work="$(mktemp -d)"
screen_w=1280
screen_h=1024
failures=0
pid=""
title="Tavrel's Image Viewer"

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

# The id of the first visible window whose title starts with this text,
# waiting up to 15 s.
window_titled() { # window_titled PREFIX
  local deadline=$((SECONDS + 15)) id
  while [ $SECONDS -lt $deadline ]; do
    id=$(xdotool search --onlyvisible --name "^$(printf '%s' "$1" | sed 's/[][\.*^$()+?{}|]/\\&/g')" 2>/dev/null |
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

# File, Properties... ("P&roperties..."); sets props to the dialog's id.
open_properties() { # open_properties EXPECTED_CAPTION
  keys_into "$main" alt+f r
  props=$(window_titled "$1")
}

# Caption, size and place of the open dialog; its picture into E2E_SHOTS.
inspect() { # inspect CAPTION SHOT_NAME
  local x y w h
  sleep 0.5
  check "caption" "$(xdotool getwindowname "$props")" "$1"
  read -r x y w h <<<"$(geometry "$props")"
  check "client area 345 x 385" "$w x $h" "345 x 385"
  check "centred on the screen" "$x,$y" "$(((screen_w - w) / 2)),$(((screen_h - h) / 2))"
  if [ -n "${E2E_SHOTS:-}" ]; then
    import -window root -depth 8 "$work/shot.ppm"
    convert "$work/shot.ppm" -crop "${w}x${h}+${x}+${y}" "$E2E_SHOTS/$2.png"
  fi
}

exit_viewer() {
  # File, Exit, from the keyboard.
  keys_into "$main" alt+f x
  local deadline=$((SECONDS + 10))
  while kill -0 "$pid" 2>/dev/null && [ $SECONDS -lt $deadline ]; do sleep 0.1; done
  if kill -0 "$pid" 2>/dev/null; then
    fail "viewer did not end"
  else
    wait "$pid"
    check "viewer exit status" "$?" 0
    pid=""
  fi
}

# A 1 x 1 GIF89a whose only pixel is transparent: a two-colour global table,
# a graphic control extension naming index 0, the image, the trailer.
printf 'GIF89a\x01\x00\x01\x00\x80\x00\x00\x00\x00\x00\xff\xff\xff' >"$work/pic.gif"
printf '\x21\xf9\x04\x01\x00\x00\x00\x00' >>"$work/pic.gif"
printf '\x2c\x00\x00\x00\x00\x01\x00\x01\x00\x00\x02\x02\x44\x01\x00\x3b' >>"$work/pic.gif"

# --- before any file: the caption says so
"$viewer" >>"$work/viewer.log" 2>&1 &
pid=$!
if ! main=$(window_titled "$title"); then
  fail "no main window"
else
  sleep 0.3
  if open_properties "(no file currently selected)"; then
    pass "File, Properties... before any file"
    inspect "(no file currently selected)" properties-none
    keys_into "$props" Escape
    if window_gone "$props"; then pass "Escape closes the dialog"; else fail "Escape left the dialog open"; fi
    kill -0 "$pid" 2>/dev/null && pass "viewer still running" || fail "viewer ended with the dialog"
  else
    fail "no Properties dialog ($(xdotool search --onlyvisible --name . getwindowname %@ 2>/dev/null | tr '\n' '|'))"
  fi
  exit_viewer
fi

# --- after a GIF was opened from the command line
"$viewer" "$work/pic.gif" >>"$work/viewer.log" 2>&1 &
pid=$!
if ! main=$(window_titled "pic.gif - $title - Version "); then
  fail "no main window showing pic.gif"
else
  sleep 0.3
  if open_properties "Properties for pic.gif"; then
    pass "File, Properties... after opening pic.gif"
    inspect "Properties for pic.gif" properties-gif
    keys_into "$props" Return
    if window_gone "$props"; then pass "Enter closes the dialog"; else fail "Enter left the dialog open"; fi
    if open_properties "Properties for pic.gif"; then
      pass "the dialog opens again"
      keys_into "$props" Escape
      if window_gone "$props"; then pass "Escape closes it again"; else fail "Escape left the dialog open"; fi
    else
      fail "File, Properties... a second time showed nothing"
    fi
  else
    fail "no Properties dialog ($(xdotool search --onlyvisible --name . getwindowname %@ 2>/dev/null | tr '\n' '|'))"
  fi
  exit_viewer
fi

if [ "$failures" -gt 0 ]; then
  echo "viewer log:"; cat "$work/viewer.log"
  echo "$failures check(s) failed"
  exit 1
fi
echo "all checks passed"
