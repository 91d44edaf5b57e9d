#!/usr/bin/env bash
# The Properties dialog of the real viewer, on the X server in DISPLAY (no
# window manager, so windows have no frame):  properties.sh IMGVIEW
# File, Properties... from the keyboard, before any file and after a GIF was
# opened: the dialog's caption, size and place; Escape and Enter close it and
# the viewer keeps running. With E2E_SHOTS set, the dialog is saved there as
# properties-none.png and properties-gif.png.
set -uo pipefail
viewer="$1"
screen_w=1280
screen_h=1024
title="Tavrel's Image Viewer"
source "$(dirname "$0")/lib.sh"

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

report
