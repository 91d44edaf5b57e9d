# What the end-to-end scripts share: a scratch folder cleaned up on exit
# (with the viewer started last, pid), the check counters, the X queries
# and key presses they make on a server without a window manager, and a
# desktop with a window manager and a panel for the scripts that want one.
# Sourced after `set -uo pipefail`; a script that sets `label` first has it
# shown in every line it prints, and one that sets `tool` (e2e_tool) can
# read screenshots' pixels.
work="$(mktemp -d)"
failures=0
pid=""
label="${label:-}"

cleanup() {
  [ -n "$pid" ] && kill "$pid" 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT

fail() { echo "FAIL${label:+ [$label]}: $*"; failures=$((failures + 1)); }
pass() { echo "ok   ${label:+[$label]}: $*"; }
check() { # check DESCRIPTION ACTUAL EXPECTED
  if [ "$2" = "$3" ]; then pass "$1"; else fail "$1: got '$2', expected '$3'"; fi
}

# Starts the viewer (viewer) in the background with these arguments.
start() {
  "$viewer" "$@" >>"$work/viewer.log" 2>&1 &
  pid=$!
}

# The id of the first visible window whose title matches the pattern,
# waiting up to 15 s.
window_matching() { # window_matching PATTERN
  local deadline=$((SECONDS + 15)) id
  while [ $SECONDS -lt $deadline ]; do
    id=$(xdotool search --onlyvisible --name "$1" 2>/dev/null | head -1)
    if [ -n "$id" ]; then echo "$id"; return 0; fi
    sleep 0.1
  done
  return 1
}
quoted() { printf '%s' "$1" | sed 's/[][\.*^$()+?{}|]/\\&/g'; }
# ... with exactly this title.
window_named() { window_matching "^$(quoted "$1")\$"; }
# ... whose title starts with this text.
window_titled() { window_matching "^$(quoted "$1")"; }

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

# Types a key into the window: keyboard input follows the pointer without a
# window manager.
key_into() { # key_into WINDOW KEY
  local x y w h
  read -r x y w h <<<"$(geometry "$1")"
  xdotool mousemove $((x + w / 2)) $((y + h / 2))
  sleep 0.3
  xdotool key "$2"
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

# Waits up to 10 s for the viewer to end; sets ended to its exit status.
wait_exit() {
  local deadline=$((SECONDS + 10)) status
  while kill -0 "$pid" 2>/dev/null && [ $SECONDS -lt $deadline ]; do sleep 0.1; done
  if kill -0 "$pid" 2>/dev/null; then ended="still running"; return; fi
  wait "$pid"
  status=$?
  ended="exited $status"
  pid=""
}

stop() { kill "$pid" 2>/dev/null; wait "$pid" 2>/dev/null; pid=""; }

# File, Exit, from the keyboard, in the main window (main); the viewer must
# end with status 0.
exit_viewer() {
  keys_into "$main" alt+f x
  wait_exit
  if [ "$ended" = "still running" ]; then fail "viewer did not end"
  else check "viewer exit status" "$ended" "exited 0"; fi
}

screenshot() { import -window root -depth 8 "$work/shot.ppm"; }

# Colour at (X, Y) of the last screenshot, as "R G B".
pixel() { "$tool" pixel "$work/shot.ppm" "$1" "$2"; }

# Colour at (X, Y) of the last screenshot within TOL of R G B.
colour_near() { # colour_near DESCRIPTION X Y R G B TOL
  local got r g b
  got=$("$tool" pixel "$work/shot.ppm" "$2" "$3") || { fail "$1: no pixel"; return; }
  read -r r g b <<<"$got"
  if [ $((r - $4)) -le "$7" ] && [ $(($4 - r)) -le "$7" ] && [ $((g - $5)) -le "$7" ] && [ $(($5 - g)) -le "$7" ] &&
     [ $((b - $6)) -le "$7" ] && [ $(($6 - b)) -le "$7" ]; then
    pass "$1 ($got)"
  else
    fail "$1: colour at $2,$3 is $got, expected near $4 $5 $6"
  fi
}

# The scripts' last word: the viewer's log (and the desktop's) when a
# check failed.
report() {
  if [ "$failures" -gt 0 ]; then
    echo "viewer log:"; cat "$work/viewer.log" 2>/dev/null
    [ -f "$work/desktop.log" ] && { echo "desktop log:"; cat "$work/desktop.log"; }
    echo "$failures check(s) failed"
    exit 1
  fi
  echo "all checks passed"
}

# --- a desktop: openbox frames the windows and tint2's panel takes the
# bottom of the screen, so the work area is smaller than the screen.

# Starts both with their packaged settings, not the user's, and waits for
# the panel's strip; sets screen_w screen_h and the work area wa_x wa_y wa_w
# wa_h. Both end with the script.
start_desktop() {
  export XDG_CONFIG_HOME="$work/config"
  mkdir -p "$XDG_CONFIG_HOME"
  openbox --sm-disable >>"$work/desktop.log" 2>&1 &
  openbox_pid=$!
  tint2 >>"$work/desktop.log" 2>&1 &
  tint2_pid=$!
  trap 'kill "$tint2_pid" "$openbox_pid" 2>/dev/null; cleanup' EXIT

  read -r screen_w screen_h <<<"$(xwininfo -root | awk '/Width:/ {w=$NF} /Height:/ {h=$NF} END {print w, h}')"
  local deadline=$((SECONDS + 15))
  while :; do
    read -r wa_x wa_y wa_w wa_h <<<"$(xprop -root _NET_WORKAREA 2>/dev/null | sed -n 's/.*= \([0-9]*\), \([0-9]*\), \([0-9]*\), \([0-9]*\).*/\1 \2 \3 \4/p')"
    if [ -n "${wa_h:-}" ] && [ "$wa_h" -lt "$screen_h" ]; then break; fi
    if [ $SECONDS -ge $deadline ]; then
      fail "no panel reserved a strip of the screen (work area '${wa_x:-} ${wa_y:-} ${wa_w:-} ${wa_h:-}')"
      cat "$work/desktop.log"
      report
    fi
    sleep 0.2
  done
  pass "work area $wa_x,$wa_y ${wa_w}x$wa_h on a ${screen_w}x$screen_h screen"
}

# The window's frame: sets x y w h (client area with menu bar), the
# frame's extents fl fr ft fb and its outer fx fy fw fh, waiting for the
# window manager to frame it.
framed_geometry() { # framed_geometry WINDOW
  local deadline=$((SECONDS + 5)) extents
  while :; do
    extents=$(xprop -id "$1" _NET_FRAME_EXTENTS 2>/dev/null | sed -n 's/.*= //p' | tr -d ,)
    [ -n "$extents" ] || [ $SECONDS -ge $deadline ] && break
    sleep 0.1
  done
  read -r fl fr ft fb <<<"${extents:-0 0 0 0}"
  read -r x y w h <<<"$(geometry "$1")"
  fx=$((x - fl)) fy=$((y - ft)) fw=$((w + fl + fr)) fh=$((h + ft + fb))
}

# Inside the work area and centred in it (to a pixel: the centre may fall
# between two).
check_placed() { # check_placed WHAT
  if [ "$fx" -ge "$wa_x" ] && [ "$fy" -ge "$wa_y" ] && [ $((fx + fw)) -le $((wa_x + wa_w)) ] &&
     [ $((fy + fh)) -le $((wa_y + wa_h)) ]; then
    pass "$1: frame $fx,$fy ${fw}x$fh inside the work area"
  else
    fail "$1: frame $fx,$fy ${fw}x$fh leaves the work area $wa_x,$wa_y ${wa_w}x$wa_h"
  fi
  local cx=$(((2 * wa_x + wa_w - fw) / 2)) cy=$(((2 * wa_y + wa_h - fh) / 2))
  if [ $((fx - cx)) -le 1 ] && [ $((cx - fx)) -le 1 ] && [ $((fy - cy)) -le 1 ] && [ $((cy - fy)) -le 1 ]; then
    pass "$1: centred in the work area"
  else
    fail "$1: frame at $fx,$fy, centred would be $cx,$cy"
  fi
}
