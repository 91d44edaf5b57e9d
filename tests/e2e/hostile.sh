#!/usr/bin/env bash
# Odd and hostile files in the real viewer, on the X server in DISPLAY:
#   hostile.sh IMGVIEW E2E_TOOL
# A named pipe is refused with a box and the window stays; a zero-byte JPEG
# shows its decoder's error in a box over a visible window; a Targa of no
# width leaves a visible window; Escape while a long conversion runs ends
# the program.
set -uo pipefail
viewer="$1"
tool="$2"
source "$(dirname "$0")/lib.sh"

# The ids of the visible windows whose title starts with the text.
windows_titled() { xdotool search --onlyvisible --name "^$(quoted "$1")" 2>/dev/null; }

viewable() { xwininfo -id "$1" 2>/dev/null | grep -q "Map State: IsViewable"; }

# Waits up to 10 s for a second visible window with the title start (the
# box over the main window); sets box to its id.
wait_box() { # wait_box TITLE MAIN
  local deadline=$((SECONDS + 10))
  box=""
  while [ $SECONDS -lt $deadline ]; do
    box=$(windows_titled "$1" | grep -vx "$2" | head -1)
    [ -n "$box" ] && return 0
    sleep 0.1
  done
  return 1
}

# The main window, found by find_main (window_named or window_titled) and
# TITLE, must be visible with a box over it saying why (WHAT names the file
# in the failure message); Return closes the box, the window stays, and
# Escape then ends the viewer.
box_over_visible_window() { # box_over_visible_window FIND_MAIN TITLE WHAT
  if ! main=$("$1" "$2"); then
    fail "no visible main window"
    return
  fi
  pass "main window visible"
  if wait_box "$2" "$main"; then
    pass "a box says why"
    keys_into "$box" Return
    window_gone "$box" && pass "Return closes the box" || fail "the box stays"
    viewable "$main" && pass "main window still visible" || fail "main window gone"
  else
    fail "no box for $3"
  fi
  key_into "$main" Escape
  wait_exit
  check "Escape ends the viewer" "$ended" "exited 0"
}

# --- A named pipe: refused at once, the window stays -----------------------
label=fifo
mkfifo "$work/pipe.gif"
start "$work/pipe.gif"
box_over_visible_window window_named "Tavrel's Image Viewer" "the named pipe"
stop

# --- A zero-byte JPEG: the decoder's error in a box, the window visible -----
label=empty-jpeg
: >"$work/empty.jpg"
start "$work/empty.jpg"
# Titled for the file: the box shows the decoder's error.
box_over_visible_window window_titled "empty.jpg - Tavrel's Image Viewer" "the empty JPEG"
stop

# --- A Targa 0 pixels wide: a visible window ---------------------------------
label=zero-width-tga
"$tool" hostile zero-width.tga "$work/zero-width.tga"
start "$work/zero-width.tga"
if ! main=$(window_titled "zero-width.tga - Tavrel's Image Viewer"); then
  fail "no visible main window titled for the file"
else
  pass "main window visible, titled for the file"
  key_into "$main" Escape
  wait_exit
  check "Escape ends the viewer" "$ended" "exited 0"
fi
stop

# --- Escape while a metafile converts ----------------------------------------
# Enough ellipses to keep the converter busy far longer than the wait below
# (it gives up after 20 s); Escape must end the program meanwhile.
label=escape-while-converting
"$tool" wmf 1500000 "$work/many.wmf"
start "$work/many.wmf"
if ! main=$(window_named "Tavrel's Image Viewer"); then
  fail "no visible main window"
else
  sleep 1.5
  if kill -0 "$pid" 2>/dev/null && pgrep -P "$pid" >/dev/null; then
    pass "the converter is at work"
  else
    fail "no converter at work after 1.5 s"
  fi
  key_into "$main" Escape
  wait_exit
  check "Escape during the conversion ends the viewer" "$ended" "exited 0"
fi
stop

report
