#!/usr/bin/env bash
# The viewer on a desktop with a window manager and a panel, as users have
# it: openbox frames the windows and tint2's panel takes the bottom of the
# screen, so the work area is smaller than the screen.
#   desktop.sh IMGVIEW E2E_TOOL       (on the X server in DISPLAY)
set -uo pipefail
viewer="$1"
tool="$2"
label="desktop"
source "$(dirname "$0")/lib.sh"

start_desktop

title="Tavrel's Image Viewer"
version="2.2.2.17"

# --- the empty window: the menu bar as it is with room to spare
start
menu_end=""
if id=$(window_named "$title"); then
  sleep 0.5
  framed_geometry "$id"
  empty_x=$x empty_y=$y
  menu=$((h - 170))
  screenshot
  cp "$work/shot.ppm" "$work/empty.ppm"
  # Where the last menu title's text ends.
  menu_end=$("$tool" lastdark "$work/shot.ppm" "$x" "$y" "$w" "$menu")
  if [ "${menu_end:--1}" -gt 20 ]; then pass "menu titles end ${menu_end} pixels in"
  else fail "no menu text found in the empty window (${menu_end:-})"; menu_end=""; fi
else
  fail "no window titled $title"
fi
stop

# --- a 200 x 150 GIF: whole, no scroll bars, centred in the work area, and
# in the middle of the window's picture area, which the menu keeps wider
convert -size 200x150 xc:'#3070c0' -fill '#e02020' -draw 'rectangle 0,0 199,0' -draw 'rectangle 0,149 199,149' \
  -draw 'rectangle 0,0 0,149' -draw 'rectangle 199,0 199,149' "$work/small.gif"
start "$work/small.gif"
if id=$(window_named "small.gif - $title - Version $version"); then
  sleep 0.8
  framed_geometry "$id"
  check_placed "small.gif"
  top=$((y + h - 150))
  left=$((x + (w - 200) / 2))
  screenshot
  cp "$work/shot.ppm" "${E2E_SHOTS:-$work}/desktop-small-gif.ppm" 2>/dev/null
  # The red border all round: its four corners and the middle of each
  # side, the last column and row included, and blue just inside.
  for p in "0 0" "199 0" "0 149" "199 149" "100 0" "100 149" "0 75" "199 75"; do
    read -r px py <<<"$p"
    check "picture border at $px,$py" "$(pixel $((left + px)) $((top + py)))" "224 32 32"
  done
  for p in "1 1" "198 148" "100 75"; do
    read -r px py <<<"$p"
    check "picture inside at $px,$py" "$(pixel $((left + px)) $((top + py)))" "48 112 192"
  done
  # Beside the picture the window's own background, no scroll bar: the
  # client area's last column and row show what its middle shows.
  beside=$((left + 200 + (x + w - left - 200) / 2))
  bg=$(pixel "$beside" $((top + 75)))
  check "background left of the picture as right of it" "$(pixel $((x + (left - x) / 2)) $((top + 75)))" "$bg"
  check "no vertical scroll bar" "$(pixel $((x + w - 3)) $((top + 75)))" "$bg"
  check "no horizontal scroll bar" "$(pixel "$beside" $((top + 147)))" "$bg"
else
  fail "no window for small.gif"
fi
stop

# --- a 16 x 16 icon: a window wide enough for both menu titles
convert -size 16x16 xc:'#20a040' "$work/icon16.ico"
start "$work/icon16.ico"
if id=$(window_named "icon16.ico - $title - Version $version"); then
  sleep 0.8
  framed_geometry "$id"
  check_placed "icon16.ico"
  screenshot
  cp "$work/shot.ppm" "${E2E_SHOTS:-$work}/desktop-icon.ppm" 2>/dev/null
  if [ -n "$menu_end" ]; then
    if [ "$w" -gt $((menu_end + 4)) ]; then pass "window ${w} wide holds the menu titles (${menu_end})"
    else fail "window ${w} wide cannot hold the menu titles, which end at ${menu_end}"; fi
    # The menu bar shows what it shows in the roomy empty window: the same
    # pixels, so both titles and no overflow button.
    check "menu bar as in the empty window" \
      "$("$tool" differ "$work/empty.ppm" "$empty_x" "$empty_y" "$work/shot.ppm" "$x" "$y" $((menu_end + 5)) "$menu")" 0
  fi
  # The icon in the middle of the picture area: its corners there.
  ix=$((x + (w - 16) / 2)) iy=$((y + menu + (h - menu - 16) / 2))
  check "icon's top-left in the middle of the picture area" "$(pixel "$ix" "$iy")" "32 160 64"
  check "icon's bottom-right in the middle of the picture area" "$(pixel $((ix + 15)) $((iy + 15)))" "32 160 64"
else
  fail "no window for icon16.ico"
fi
stop

# --- a picture larger than the window at actual size: keys and a drag move it
"$tool" jpeg 3000 2400 "$work/large.jpg"
start "$work/large.jpg"
if id=$(window_named "large.jpg - $title - Version $version"); then
  sleep 0.8
  framed_geometry "$id"
  check_placed "large.jpg fitted"
  # Fitted whole: each quadrant where it belongs, the bottom-right one
  # reaching the client area's last pixel (no scroll bar, nothing cut).
  sleep 1
  screenshot
  cp "$work/shot.ppm" "${E2E_SHOTS:-$work}/desktop-large-fitted.ppm" 2>/dev/null
  ph=$((h - menu))
  for q in "1 1 255 0 255" "3 1 0 200 0" "1 3 0 0 255" "3 3 255 255 0"; do
    read -r qx qy r g b <<<"$q"
    got=$(pixel $((x + w * qx / 4)) $((y + menu + ph * qy / 4)))
    read -r gr gg gb <<<"$got"
    if [ $((gr - r)) -le 40 ] && [ $((r - gr)) -le 40 ] && [ $((gg - g)) -le 40 ] && [ $((g - gg)) -le 40 ] &&
       [ $((gb - b)) -le 40 ] && [ $((b - gb)) -le 40 ]; then pass "fitted quadrant $qx,$qy ($got)"
    else fail "fitted quadrant $qx,$qy: got $got, expected near $r $g $b"; fi
  done
  got=$(pixel $((x + w - 1)) $((y + h - 1)))
  read -r gr gg gb <<<"$got"
  if [ "$gr" -ge 215 ] && [ "$gg" -ge 215 ] && [ "$gb" -le 40 ]; then pass "fitted picture reaches the last pixel ($got)"
  else fail "the client area's last pixel is $got, not the picture's yellow"; fi
  xdotool mousemove $((x + w / 2)) $((y + h / 2)) click 3
  sleep 1
  framed_geometry "$id"
  check_placed "large.jpg at actual size"
  # (100, 100) of the picture area; the quadrants meet at 1500, 1200.
  px=$((x + 100)) py=$((y + menu + 100))
  probe() { # probe WHAT R G B
    sleep 0.5
    screenshot
    local got r g b
    got=$(pixel "$px" "$py")
    read -r r g b <<<"$got"
    if [ $((r - $2)) -le 40 ] && [ $(($2 - r)) -le 40 ] && [ $((g - $3)) -le 40 ] && [ $(($3 - g)) -le 40 ] &&
       [ $((b - $4)) -le 40 ] && [ $(($4 - b)) -le 40 ]; then pass "$1 ($got)"; else fail "$1: got $got"; fi
  }
  keys_into "$id" Home
  probe "Home shows the top-left quadrant" 255 0 255
  keys_into "$id" End
  probe "End shows the bottom-right quadrant" 255 255 0
  keys_into "$id" Home Next Next
  probe "two Page Downs reach the bottom-left quadrant" 0 0 255
  # Dragged right and down with the left button: back towards the top-left.
  keys_into "$id" End
  xdotool mousemove "$px" "$py" mousedown 1
  for step in 1 2 3 4 5 6 7 8; do
    xdotool mousemove $((px + step * 110)) $((py + step * 80))
    sleep 0.05
  done
  xdotool mouseup 1
  probe "a left-button drag pans to the top-left quadrant" 255 0 255
  key_into "$id" Escape
  wait_exit
  check "Escape still closes the window" "$ended" "exited 0"
else
  fail "no window for large.jpg"
fi
stop

report
