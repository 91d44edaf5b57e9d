#!/usr/bin/env bash
# The viewer on a Wayland desktop with no X server for it:
#   wayland.sh IMGVIEW headless|x11 [E2E_TOOL]
# Starts weston and runs the viewer there with DISPLAY unset, on a 200 x 150
# bitmap: it must find Qt's Wayland platform plugin, title its window after
# the file and show it.
#
# headless: weston's headless backend (one 1024 x 640 output, weston's own
#   size, with its panel along the top), no X at all. The picture must be on
#   the compositor's output, and the viewer must keep running until it is
#   stopped. Then a 6000 x 4000 JPEG (made with E2E_TOOL) is fitted: its
#   window, title bar and frame included, must be whole on the output below
#   the panel, which the compositor keeps to itself. This backend has no seat (weston advertises
#   no wl_seat there, so no client has a keyboard) and weston offers no
#   virtual keyboard a test could type with, so no key can reach the viewer:
#   the run ends with SIGTERM, by which the viewer must end and by nothing
#   else (no abort, no crash).
# x11: weston's X11 backend, its output a window on the X server in DISPLAY
#   (Xvfb), which is weston's seat. The viewer still gets no DISPLAY and talks
#   Wayland only; keys typed into weston's window reach it through weston's
#   keyboard: File, Properties... opens the dialog, Escape closes it, and
#   Escape then closes the viewer with status 0.
#
# Exits 77 (skipped) when weston cannot start on this machine.
set -uo pipefail
viewer="$1"
backend="$2"
tool="${3:-}"
title="Tavrel's Image Viewer"
label="$backend"
source "$(dirname "$0")/lib.sh"

unset QT_QPA_PLATFORM WAYLAND_DISPLAY
xdisplay="${DISPLAY:-}"
export XDG_RUNTIME_DIR="$work/runtime"
mkdir -m 700 "$XDG_RUNTIME_DIR"
socket="imgview-e2e-$$"
weston_pid=""
stop_weston() {
  [ -n "$weston_pid" ] && kill "$weston_pid" 2>/dev/null && wait "$weston_pid" 2>/dev/null
  weston_pid=""
}
trap 'stop; stop_weston; cleanup' EXIT

if ! command -v weston >/dev/null; then
  echo "SKIP: weston is not installed (scripts/install-deps.sh installs it)"
  exit 77
fi
# --use-pixman: the headless backend draws nothing otherwise; --debug lets
# weston-screenshooter read the output.
case "$backend" in
  headless) options=(--backend=headless-backend.so --width=1024 --height=640 --debug) ;;
  x11) options=(--backend=x11-backend.so --width=800 --height=600) ;;
  *) echo "unknown backend $backend"; exit 2 ;;
esac
weston "${options[@]}" --use-pixman --socket="$socket" --idle-time=0 --no-config >"$work/weston.log" 2>&1 &
weston_pid=$!
deadline=$((SECONDS + 15))
while [ ! -S "$XDG_RUNTIME_DIR/$socket" ] && kill -0 "$weston_pid" 2>/dev/null && [ $SECONDS -lt $deadline ]; do
  sleep 0.1
done
if [ ! -S "$XDG_RUNTIME_DIR/$socket" ]; then
  echo "SKIP: weston could not start:"
  tail -5 "$work/weston.log"
  exit 77
fi
export WAYLAND_DISPLAY="$socket"
unset DISPLAY
# The desktop shell's own panel and background come up first.
sleep 1

picture="$work/pic.bmp"
convert -size 200x150 xc:'#d02030' BMP3:"$picture"

# WAYLAND_DEBUG logs the viewer's side of the protocol: what it asks the
# compositor for shows that it really runs on Wayland.
WAYLAND_DEBUG=client start "$picture"
want="set_title(\"pic.bmp - $title - Version "
deadline=$((SECONDS + 20))
while ! grep -qF "$want" "$work/viewer.log" && kill -0 "$pid" 2>/dev/null && [ $SECONDS -lt $deadline ]; do
  sleep 0.2
done
if grep -qF "$want" "$work/viewer.log"; then pass "window titled after the picture, through xdg_toplevel"
else fail "no xdg_toplevel title for pic.bmp"; fi
grep -q 'Could not find the Qt platform plugin\|could not connect to display' "$work/viewer.log" \
  && fail "platform plugin: $(grep -m1 'Could not\|could not' "$work/viewer.log")" \
  || pass "no platform plugin error"
sleep 1.5
kill -0 "$pid" 2>/dev/null && pass "viewer still running with its window shown" || fail "viewer ended by itself"

# Waits up to 10 s for the viewer to ask for a window title starting with
# the text.
titled() { # titled TEXT
  local deadline=$((SECONDS + 10))
  while ! grep -qF "set_title(\"$1" "$work/viewer.log" && [ $SECONDS -lt $deadline ]; do sleep 0.2; done
  grep -qF "set_title(\"$1" "$work/viewer.log"
}

if [ "$backend" = x11 ]; then
  # Weston's window is the only one on the X server: it has the keyboard,
  # and gives it to the viewer's window, the one it mapped last.
  typed() { for k in "$@"; do DISPLAY="$xdisplay" xdotool key "$k"; sleep 0.4; done; }
  # A dialog: File, Properties... opens it, Escape closes it.
  typed alt+f r
  titled "Properties for pic.bmp" && pass "File, Properties... opens the dialog" || fail "no Properties dialog"
  # Once the dialog is gone, weston hands the keyboard back to the main
  # window: the viewer logs the keyboard's enter event.
  enters() { grep -c 'wl_keyboard@[0-9]*\.enter(' "$work/viewer.log"; }
  before=$(enters)
  typed Escape
  deadline=$((SECONDS + 5))
  while [ "$(enters)" -le "$before" ] && [ $SECONDS -lt $deadline ]; do sleep 0.1; done
  kill -0 "$pid" 2>/dev/null && pass "Escape in the dialog leaves the viewer running" || fail "viewer ended"
  [ "$(enters)" -gt "$before" ] && pass "the main window has the keyboard again" || fail "no keyboard for the main window"
  typed Escape
  wait_exit
  check "Escape closes the window" "$ended" "exited 0"
  report
  exit 0
fi

# The picture on the compositor's output.
if (cd "$work" && timeout 20 weston-screenshooter >"$work/screenshooter.log" 2>&1); then
  shot=$(ls "$work"/wayland-screenshot*.png 2>/dev/null | head -1)
  # Everything but the picture's red turned black; what is left is the
  # part of the picture the window shows (its scroll bars may cover an
  # edge: the window's size is checked on X, in viewer.sh).
  read -r w h <<<"$(convert "$shot" -fuzz 6% -fill black +opaque '#d02030' -trim -format '%w %h' info: 2>/dev/null)"
  if [ "${w:-0}" -ge 150 ] && [ "${w:-0}" -le 200 ] && [ "${h:-0}" -ge 100 ] && [ "${h:-0}" -le 150 ]; then
    pass "picture shown on the output (${w} x ${h} of its 200 x 150)"
  else
    fail "picture not on the output: red extent '${w:-} x ${h:-}'"
  fi
  [ -n "${E2E_SHOTS:-}" ] && cp "$shot" "$E2E_SHOTS/wayland.png"
else
  fail "weston-screenshooter: $(cat "$work/screenshooter.log")"
fi

# SIGTERM ends it as the default action of the signal: no abort or crash
# on the way (those would end it by SIGABRT or SIGSEGV).
kill -TERM "$pid"
wait_exit
check "SIGTERM ends the viewer" "$ended" "exited 143"

# A picture larger than the output, fitted: the window and its frame stay
# on the output. The quadrants' colours show where the picture is; the
# panel is weston's, 32 pixels along the top.
# on_output WHAT SHOT_NAME: the fitted picture in a screenshot of the output.
on_output() {
  rm -f "$work"/wayland-screenshot*.png
  if ! (cd "$work" && timeout 20 weston-screenshooter >"$work/screenshooter.log" 2>&1); then
    fail "weston-screenshooter: $(cat "$work/screenshooter.log")"
    return
  fi
  local shot
  shot=$(ls "$work"/wayland-screenshot*.png 2>/dev/null | head -1)
  read -r out_w out_h <<<"$(identify -format '%w %h' "$shot")"
  # "W H X Y" of the part of the screenshot in one quadrant's colour.
  extent() { convert "$shot" -fuzz 8% -fill black +opaque "$1" -format '%@' info: | tr 'x+' '  '; }
  read -r tw th tx ty <<<"$(extent '#ff00ff')"
  read -r bw bh bx by <<<"$(extent '#0000ff')"
  echo "$1: output $out_w x $out_h; magenta ${tw}x${th}+${tx}+${ty}; blue ${bw}x${bh}+${bx}+${by}"
  [ "${bw:-0}" -ge 300 ] && pass "$1: picture fitted (its quarter ${bw} pixels wide)" \
    || fail "$1: no fitted picture: blue '${bw:-}'"
  # Below the panel, a title bar above the picture.
  [ "${ty:-0}" -ge 52 ] && pass "$1: title bar below the panel (picture from row $ty)" \
    || fail "$1: picture starts at row ${ty:-?}, under the panel or with no title bar above it"
  # The frame's bottom edge still on the output below the picture.
  local bottom=$(( ${by:-0} + ${bh:-0} ))
  [ "$bottom" -le $((out_h - 2)) ] && pass "$1: picture ends at row $bottom, the frame below it on the output" \
    || fail "$1: window runs past the output: picture down to row $bottom of $out_h"
  [ -n "${E2E_SHOTS:-}" ] && cp "$shot" "$E2E_SHOTS/$2.png"
}

if [ -n "$tool" ]; then
  "$tool" jpeg 6000 4000 "$work/big.jpg"
  : >"$work/viewer.log"
  WAYLAND_DEBUG=client start "$work/big.jpg"
  titled "big.jpg - $title" && pass "fitted JPEG's window titled" || fail "no window for big.jpg"
  sleep 2
  on_output "opened" wayland-fitted
  kill -TERM "$pid"
  wait_exit

  # A window that grows once shown: the picture shown is rewritten with a
  # larger one, and the viewer shows it again, fitted. Where the compositor
  # placed the small window, the large one would run past the output's
  # bottom edge.
  "$tool" jpeg 300 200 "$work/grow.jpg"
  "$tool" jpeg 6000 4000 "$work/grown.jpg"
  : >"$work/viewer.log"
  WAYLAND_DEBUG=client start "$work/grow.jpg"
  titled "grow.jpg - $title" && pass "small JPEG's window titled" || fail "no window for grow.jpg"
  sleep 1.5
  mv -f "$work/grown.jpg" "$work/grow.jpg"
  sleep 3
  on_output "grown" wayland-grown
  kill -TERM "$pid"
  wait_exit
fi
report
