#!/usr/bin/env bash
# Moving through a folder of mixed formats on a desktop with a window manager
# and a panel: forward and back by keys with the captions in order, F11
# covering the screen and Escape leaving it, and a zoom about the pointer.
#   browse.sh IMGVIEW E2E_TOOL       (on the X server in DISPLAY)
set -uo pipefail
viewer="$1"
tool="$2"
label="browse"
source "$(dirname "$0")/lib.sh"

start_desktop

title="Tavrel's Image Viewer"
pics="$work/pictures"
mkdir -p "$pics"
"$tool" jpeg 1600 1200 "$pics/1.jpg" || fail "no JPEG made"
"$tool" picture png 640 480 "$pics/2.png" || fail "no PNG made"
"$tool" picture webp 900 700 "$pics/3.webp" || fail "no WebP made"
"$tool" picture tiff 500 400 "$pics/10.tiff" || fail "no TIFF made"
echo "not a picture" >"$pics/notes.txt"

caption() { xdotool getwindowname "$main" 2>/dev/null | sed 's/ - .*//'; }
# Waits up to 5 s for the caption to name the file.
expect_caption() { # expect_caption WHAT NAME
  local deadline=$((SECONDS + 5)) got
  while :; do
    got=$(caption)
    [ "$got" = "$2" ] || [ $SECONDS -ge $deadline ] && break
    sleep 0.1
  done
  check "$1" "$got" "$2"
}

start "$pics/2.png"
if ! main=$(window_titled "2.png - $title"); then
  fail "no window for 2.png"
  report
fi
sleep 1
xdotool windowactivate --sync "$main" 2>/dev/null
framed_geometry "$main"
xdotool mousemove $((x + w / 2)) $((y + h / 2))
sleep 0.5

# --- forward and back, in natural order, around the ends
for step in "Right 3.webp" "Right 10.tiff" "Right 1.jpg" "Right 2.png" "Left 1.jpg" "Left 10.tiff" \
            "space 1.jpg" "BackSpace 10.tiff" "Next 1.jpg" "Prior 10.tiff" "Home 1.jpg" "End 10.tiff"; do
  read -r key name <<<"$step"
  xdotool key "$key"
  expect_caption "$key shows $name" "$name"
done

# --- full screen: F11 covers the screen with the picture on black
xdotool key F11
deadline=$((SECONDS + 5))
while :; do
  read -r gx gy gw gh <<<"$(geometry "$main")"
  [ "$gw" = "$screen_w" ] && [ "$gh" = "$screen_h" ] || [ $SECONDS -ge $deadline ] || { sleep 0.1; continue; }
  break
done
check "F11 covers the screen" "$gx $gy ${gw}x$gh" "0 0 ${screen_w}x$screen_h"
sleep 0.5
screenshot
colour_near "full screen: black around the picture" 2 2 0 0 0 0
# 10.tiff (500 x 400) sits in the middle of the screen, whole: its quadrants.
cx=$((screen_w / 2)) cy=$((screen_h / 2))
colour_near "full screen: the picture's top-left quadrant" $((cx - 200)) $((cy - 170)) 255 0 255 40
colour_near "full screen: the picture's bottom-right quadrant" $((cx + 200)) $((cy + 170)) 255 255 0 40
xdotool key Right
expect_caption "browsing in full screen" "1.jpg"
xdotool key Escape
deadline=$((SECONDS + 5))
while :; do
  read -r gx gy gw gh <<<"$(geometry "$main")"
  [ "$gw" != "$screen_w" ] || [ $SECONDS -ge $deadline ] && break
  sleep 0.1
done
if [ "$gw" -lt "$screen_w" ] && [ "$gh" -lt "$screen_h" ]; then
  pass "Escape leaves full screen (${gw}x$gh)"
else
  fail "Escape left the window at ${gw}x$gh"
fi
kill -0 "$pid" 2>/dev/null && pass "the viewer is still running" || fail "Escape in full screen ended the viewer"

# --- zoom about the pointer: 2.png shown whole, the pointer on its magenta
# quadrant near the quadrants' meeting point; after two steps in, the pixels
# around changed and magenta is still under the pointer.
xdotool key Home Right
expect_caption "back to 2.png" "2.png"
sleep 0.5
framed_geometry "$main"
menu_h=$((h - 480))
top=$((y + menu_h))
px=$((x + 640 * 3 / 10 - 15)) py=$((top + 480 * 3 / 10 - 15))
xdotool mousemove "$px" "$py"
sleep 0.3
screenshot
cp "$work/shot.ppm" "$work/before.ppm"
xdotool key plus
sleep 0.3
xdotool key plus
sleep 0.8
screenshot
colour_near "zoomed: the point under the pointer stays" "$px" "$py" 255 0 255 40
# The quadrants are flat: what changes is the band their borders swept, some
# 8 pixels of the 440 rows and of the 600 columns compared.
changed=$("$tool" differ "$work/before.ppm" "$x" "$top" "$work/shot.ppm" "$x" "$top" 600 440)
if [ "${changed:-0}" -gt 5000 ]; then
  pass "zoomed: $changed pixels changed on screen"
else
  fail "zoomed: only ${changed:-0} pixels changed"
fi
# The quadrants' meeting point moved away from the pointer's side: 15 px
# from the pointer before, about 23 after two steps of 1.25.
colour_near "zoomed: magenta reaches further right" $((px + 20)) "$py" 255 0 255 40

xdotool key Escape
wait_exit
check "Escape outside full screen ends the viewer" "$ended" "exited 0"
report
