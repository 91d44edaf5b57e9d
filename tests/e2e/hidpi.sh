#!/usr/bin/env bash
# The viewer on a screen scaled to twice the size (QT_SCALE_FACTOR=2 on a
# 3840 x 2160 server): a picture at its own size shows one of its pixels per
# screen pixel, so a 1-pixel checkerboard stays a 1-pixel checkerboard.
#   hidpi.sh IMGVIEW E2E_TOOL       (on the X server in DISPLAY)
set -uo pipefail
viewer="$1"
tool="$2"
label="2x screen"
source "$(dirname "$0")/lib.sh"
export QT_SCALE_FACTOR=2

title="Tavrel's Image Viewer"
convert -size 400x300 pattern:gray50 -type palette "$work/checker.gif"
start "$work/checker.gif"
if id=$(window_named "checker.gif - $title - Version 2.2.2.17"); then
  sleep 1
  # Screen pixels; the picture area's 300 rows are the window's last ones.
  read -r x y w h <<<"$(geometry "$id")"
  top=$((y + h - 300))
  # The window is kept wide enough for its menu and title: the picture sits
  # in the middle, a whole number of window-system units from the left.
  x=$((x + (w / 2 - 200) / 2 * 2))
  screenshot
  cp "$work/shot.ppm" "${E2E_SHOTS:-$work}/hidpi-checker.ppm" 2>/dev/null
  # The checkerboard starts black at the picture's top-left corner.
  check "first row, 24 pixels" "$("$tool" row "$work/shot.ppm" "$x" "$top" 24)" "bwbwbwbwbwbwbwbwbwbwbwbw"
  check "first column, 24 pixels" "$("$tool" column "$work/shot.ppm" "$x" "$top" 24)" "bwbwbwbwbwbwbwbwbwbwbwbw"
  check "row 151 from pixel 201" "$("$tool" row "$work/shot.ppm" $((x + 201)) $((top + 151)) 8)" "bwbwbwbw"
  check "last pixel of the picture" "$("$tool" row "$work/shot.ppm" $((x + 399)) $((top + 299)) 1)" "b"
  # The menu is drawn at twice the size: its bar is taller than at 1x.
  menu=$((h - 300))
  if [ "$menu" -ge 30 ]; then pass "menu bar $menu pixels high, scaled"; else fail "menu bar only $menu pixels high"; fi
  key_into "$id" Escape
  wait_exit
  check "Escape closes the window" "$ended" "exited 0"
else
  fail "no window for checker.gif"
fi
stop
report
