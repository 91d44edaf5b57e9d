#!/usr/bin/env bash
# The viewer as a user meets it, on the X server in DISPLAY (no window
# manager, so windows have no frame):  viewer.sh IMGVIEW E2E_TOOL DEPTH
set -uo pipefail
viewer="$1"
tool="$2"
depth="$3"
screen_w=1280
screen_h=1024
label="depth $depth"
source "$(dirname "$0")/lib.sh"

title="Tavrel's Image Viewer"

# --- started without an argument: empty, 298 x 170 client, centred on the screen
start
if id=$(window_named "$title"); then
  sleep 0.3
  read -r x y w h <<<"$(geometry "$id")"
  menu=$((h - 170))
  check "empty window width" "$w" 298
  if [ "$menu" -gt 10 ] && [ "$menu" -lt 60 ]; then pass "client height 170 below a ${menu}-pixel menu bar"
  else fail "window height $h leaves no room for a 170-pixel client area under a menu bar"; fi
  check "centred on the screen" "$x,$y" "$(((screen_w - w) / 2)),$(((screen_h - h) / 2))"
  screenshot
  cp "$work/shot.ppm" "${E2E_SHOTS:-$work}/empty-$depth.ppm" 2>/dev/null
  key_into "$id" Escape
  wait_exit
  check "Escape closes the window" "$ended" "exited 0"
else
  fail "no window titled $title"
  menu=20
fi
stop

# --- Escape after the menus were used from the keyboard: the first closes the
# menu, the second leaves the menu bar, the third closes the window
start
if id=$(window_named "$title"); then
  sleep 0.3
  read -r x y w h <<<"$(geometry "$id")"
  # The menu's letter needs the window active: focus it as a window manager would.
  xdotool windowfocus --sync "$id"
  key_into "$id" alt+h
  sleep 0.3
  screenshot
  # The Help menu's one item drops below the menu bar, over the client area.
  colour_near "Alt+H opens the Help menu" "$((x + 80))" "$((y + menu + 10))" 48 140 198 90
  xdotool key Escape
  sleep 0.3
  xdotool key Escape
  sleep 0.5
  if kill -0 "$pid" 2>/dev/null; then pass "two Escapes leave the menus, the window stays"
  else fail "the window closed while the menu bar still had a title highlighted"; fi
  xdotool key Escape
  wait_exit
  check "the third Escape closes the window" "$ended" "exited 0"
else
  fail "no window titled $title"
fi
stop

# --- a JPEG larger than the screen: fitted, centred in the work area, titled
"$tool" jpeg 1600 1200 "$work/cat.jpg"
start "$work/cat.jpg"
if id=$(window_named "cat.jpg - $title - Version 2.2.2.17"); then
  pass "title of cat.jpg"
  sleep 0.8
  # 1600 x 1200 in 1280 x (1024 - menu): the width decides, s = 1.25, full-size decode.
  read -r x y w h <<<"$(geometry "$id")"
  check "fitted window" "$w x $h" "1280 x $((960 + menu))"
  check "centred in the work area" "$x,$y" "0,$(((screen_h - 960 - menu) / 2))"
  screenshot
  cp "$work/shot.ppm" "${E2E_SHOTS:-$work}/cat-fit-$depth.ppm" 2>/dev/null
  top=$((y + menu))
  colour_near "magenta quadrant on screen" $((x + 320)) $((top + 240)) 255 0 255 24
  colour_near "green quadrant on screen" $((x + 960)) $((top + 240)) 0 200 0 24
  colour_near "blue quadrant on screen" $((x + 320)) $((top + 720)) 0 0 255 24
  colour_near "yellow quadrant on screen" $((x + 960)) $((top + 720)) 255 255 0 24

  # Right button: actual size, clamped to the largest window, scroll bars;
  # the picture's centre, where the quadrants meet, stays under the pointer.
  px=$((x + 640)) py=$((top + 480))
  xdotool mousemove "$px" "$py" click 3
  sleep 0.8
  read -r x y w h <<<"$(geometry "$id")"
  check "actual size fills the largest window" "$x,$y $w x $h" "0,0 1280 x 1024"
  screenshot
  cp "$work/shot.ppm" "${E2E_SHOTS:-$work}/cat-actual-$depth.ppm" 2>/dev/null
  colour_near "actual size: magenta up and left of the pointer" $((px - 30)) $((py - 30)) 255 0 255 24
  colour_near "green up and right" $((px + 30)) $((py - 30)) 0 200 0 24
  colour_near "blue down and left" $((px - 30)) $((py + 30)) 0 0 255 24
  colour_near "yellow down and right" $((px + 30)) $((py + 30)) 255 255 0 24
  # Where they meet is within a few pixels of the pointer.
  colour_near "magenta 4 pixels left of the pointer" $((px - 4)) $((py - 30)) 255 0 255 60
  colour_near "green 4 pixels right of it" $((px + 4)) $((py - 30)) 0 200 0 60
  xdotool mousemove 640 500 click 3
  sleep 0.8
  read -r x y w h <<<"$(geometry "$id")"
  check "second right click fits again" "$w x $h" "1280 x $((960 + menu))"
  key_into "$id" Escape
  wait_exit
  check "Escape ends the program" "$ended" "exited 0"
else
  fail "no window titled cat.jpg - $title - Version 2.2.2.17 ($(xdotool search --name . getwindowname %@ 2>/dev/null | tr '\n' '|'))"
fi
stop

# --- a grey ramp, black at the left to white at the right: fitted to the
# screen, it stays as grey as one shown at actual size. On a 16-bit screen
# the bitmap is reduced with the error carried from pixel to pixel, and the
# stretched drawing is reduced so again; averaged and cut to 5 and 6 bits
# by the server, red, green and blue would fall apart in tinted bands.
declare -A cast
for ramp in actual:1000x300 fitted:2600x700; do
  name="${ramp%%:*}" size="${ramp#*:}"
  convert -size "${size#*x}x${size%x*}" gradient:white-black -rotate -90 -type TrueColor BMP3:"$work/$name.bmp"
  start "$work/$name.bmp"
  if id=$(window_named "$name.bmp - $title - Version 2.2.2.17"); then
    sleep 0.8
    read -r x y w h <<<"$(geometry "$id")"
    screenshot
    cp "$work/shot.ppm" "${E2E_SHOTS:-$work}/ramp-$name-$depth.ppm" 2>/dev/null
    cast[$name]=$("$tool" cast "$work/shot.ppm" "$((x + 10))" "$((y + menu + 10))" "$((w - 20))" 200 | cut -d' ' -f1)
    key_into "$id" Escape
    wait_exit
  else
    fail "no window for $name.bmp"
  fi
  stop
done
echo "colour cast between the channels, mean over the columns: fitted ${cast[fitted]:-?}, actual size ${cast[actual]:-?}"
if awk -v f="${cast[fitted]:-99}" -v a="${cast[actual]:-0}" 'BEGIN { exit !(f <= a + 0.75) }'; then
  pass "fitted ramp as grey as at actual size (${cast[fitted]} against ${cast[actual]})"
else
  fail "fitted ramp has a colour cast: ${cast[fitted]:-?} levels between its channels, ${cast[actual]:-?} at actual size"
fi

# --- a missing file: the not-found box, and the program ends after OK
missing="$work/no such.jpg"
start "$missing"
if id=$(window_named "Cannot find file: \"$missing\""); then
  pass "not-found box"
  key_into "$id" Return
  wait_exit
  check "program ends after the not-found box" "$ended" "exited 1"
else
  fail "no not-found box"
fi
stop

# --- an extension without a reader: the read-error box, then the end
printf 'not an image' >"$work/picture.xcf"
start "$work/picture.xcf"
if id=$(window_named "Error reading graphics file"); then
  pass "read-error box"
  sleep 0.3
  screenshot
  cp "$work/shot.ppm" "${E2E_SHOTS:-$work}/read-error-$depth.ppm" 2>/dev/null
  key_into "$id" Return
  wait_exit
  check "program ends after the read-error box" "$ended" "exited 1"
else
  fail "no read-error box"
fi
stop

# --- the same binary without its version resource: the caption ends in "Version "
if objcopy --remove-section .imgview_version "$viewer" "$work/imgview-unversioned" 2>>"$work/viewer.log"; then
  viewer_saved="$viewer"
  viewer="$work/imgview-unversioned"
  start "$work/cat.jpg"
  if id=$(window_named "cat.jpg - $title - Version "); then
    pass "caption without a version resource"
  else
    fail "no window titled 'cat.jpg - $title - Version ' from the unversioned binary"
  fi
  stop
  viewer="$viewer_saved"
else
  fail "objcopy could not strip the version resource"
fi

report
