#!/usr/bin/env bash
# PNG, WebP, TIFF, HEIC and AVIF pictures on a desktop with a window manager and a panel:
# large ones fitted whole and centred in the work area, a phone's JPEG turned
# by its EXIF orientation, a PNG's right-click
# to actual size and back, and a PNG's transparency drawn over the window's
# colour.
#   formats.sh IMGVIEW E2E_TOOL       (on the X server in DISPLAY)
set -uo pipefail
viewer="$1"
tool="$2"
label="formats"
source "$(dirname "$0")/lib.sh"

start_desktop

title="Tavrel's Image Viewer"
version="2.2.2.17"
shots="${E2E_SHOTS:-$work}"
keep_shot() { cp "$work/shot.ppm" "$shots/formats-$1.ppm" 2>/dev/null; }

# The quadrants of e2e_tool's pictures: magenta, green (top), blue, yellow.
magenta="255 0 255" green="0 200 0" blue="0 0 255" yellow="255 255 0"

# Not within 40 of R G B: something other than that picture colour.
colour_not() { # colour_not DESCRIPTION X Y R G B
  local got r g b
  got=$(pixel "$2" "$3") || { fail "$1: no pixel"; return; }
  read -r r g b <<<"$got"
  if [ $((r - $4)) -le 40 ] && [ $(($4 - r)) -le 40 ] && [ $((g - $5)) -le 40 ] && [ $(($5 - g)) -le 40 ] &&
     [ $((b - $6)) -le 40 ] && [ $(($6 - b)) -le 40 ]; then
    fail "$1: colour at $2,$3 is $got, the picture's"
  else
    pass "$1 ($got)"
  fi
}

# --- the empty window: the menu bar's height and the window's colour
start
if id=$(window_named "$title"); then
  sleep 0.5
  framed_geometry "$id"
  menu=$((h - 170))
  screenshot
  keep_shot empty
  read -r back_r back_g back_b <<<"$(pixel $((x + w / 2)) $((y + menu + 85)))"
  pass "the window's colour is $back_r $back_g $back_b below a ${menu}-pixel menu bar"
else
  fail "no window titled $title"
  report
fi
stop
# The largest picture area a framed window gets: the screen's width and the
# work area's height, less the frame (and the menu bar).
max_w=$((screen_w - fl - fr))
max_h=$((wa_h - ft - fb - menu))

# A PW x PH picture of e2e_tool's quadrants, fitted: the window is the
# picture shrunk into the largest area, centred in the work area, and shows
# the whole picture: each corner's colour in the client area's corner
# pixels (no scroll bar, nothing cut), each quadrant where it belongs.
# Leaves the window's geometry in x y w h, the picture area's top in top.
check_fitted() { # check_fitted NAME PW PH SHOT
  local name="$1" pw="$2" ph="$3" want_w want_h
  framed_geometry "$id"
  check_placed "$name fitted"
  # The side that reaches its limit decides; the other is in proportion.
  if [ $((pw * max_h)) -ge $((ph * max_w)) ]; then
    want_w=$max_w want_h=$(((ph * max_w + pw / 2) / pw))
  else
    want_w=$(((pw * max_h + ph / 2) / ph)) want_h=$max_h
  fi
  top=$((y + menu))
  local got_h=$((h - menu))
  if [ $((w - want_w)) -le 1 ] && [ $((want_w - w)) -le 1 ] && [ $((got_h - want_h)) -le 1 ] &&
     [ $((want_h - got_h)) -le 1 ]; then
    pass "$name: picture area ${w}x$got_h, shrunk into ${max_w}x$max_h"
  else
    fail "$name: picture area ${w}x$got_h, expected ${want_w}x$want_h (the picture shrunk into ${max_w}x$max_h)"
  fi
  screenshot
  keep_shot "$4"
  colour_near "$name: top-left corner" "$x" "$top" $magenta 40
  colour_near "$name: top-right corner" $((x + w - 1)) "$top" $green 40
  colour_near "$name: bottom-left corner" "$x" $((y + h - 1)) $blue 40
  colour_near "$name: bottom-right corner" $((x + w - 1)) $((y + h - 1)) $yellow 40
  # The quadrants meet at three tenths of each side.
  local mx=$((x + w * 3 / 10)) my=$((top + got_h * 3 / 10))
  colour_near "$name: magenta quadrant" $((mx - 40)) $((my - 40)) $magenta 40
  colour_near "$name: green quadrant" $((mx + 40)) $((my - 40)) $green 40
  colour_near "$name: blue quadrant" $((mx - 40)) $((my + 40)) $blue 40
  colour_near "$name: yellow quadrant" $((mx + 40)) $((my + 40)) $yellow 40
}

# A right-click where the quadrants meet, on a fitted PW x PH picture of
# e2e_tool's: actual size in the largest window, with scroll bars, and the
# meeting point still under the pointer (the range allows it here, and the
# window moves to the work area's corner meanwhile). Leaves the pointer in
# px py.
check_actual_size() { # check_actual_size NAME PW PH SHOT
  local name="$1" pw="$2" ph="$3"
  px=$((x + (pw * 3 / 10 * w + pw / 2) / pw)) py=$((top + (ph * 3 / 10 * (h - menu) + ph / 2) / ph))
  xdotool mousemove "$px" "$py" click 3
  sleep 1.5
  framed_geometry "$id"
  check "$name at actual size: the frame fills the work area's height and the screen's width" \
    "$fx,$fy ${fw}x$fh" "$wa_x,$wa_y ${screen_w}x$wa_h"
  screenshot
  keep_shot "$4"
  colour_near "$name at actual size: magenta up and left of the pointer" $((px - 30)) $((py - 30)) $magenta 24
  colour_near "$name: green up and right" $((px + 30)) $((py - 30)) $green 24
  colour_near "$name: blue down and left" $((px - 30)) $((py + 30)) $blue 24
  colour_near "$name: yellow down and right" $((px + 30)) $((py + 30)) $yellow 24
  # Where they meet is within a few pixels of the pointer, both ways.
  colour_near "$name: magenta 4 pixels left of the pointer" $((px - 4)) $((py - 30)) $magenta 60
  colour_near "$name: green 4 pixels right of it" $((px + 4)) $((py - 30)) $green 60
  colour_near "$name: magenta 4 pixels above the pointer" $((px - 30)) $((py - 4)) $magenta 60
  colour_near "$name: blue 4 pixels below it" $((px - 30)) $((py + 4)) $blue 60
  # Scroll bars along the right and bottom edges, over the picture.
  colour_not "$name: a vertical scroll bar" $((x + w - 3)) $((py - 30)) $green
  colour_not "$name: a horizontal scroll bar" $((px - 30)) $((y + h - 3)) $blue
}

# --- a 4000 x 3000 PNG: fitted; a right-click to actual size; the keys
# move it; a second right-click fits again
"$tool" picture png 4000 3000 "$work/large.png" || fail "e2e_tool could not write large.png"
start "$work/large.png"
if id=$(window_named "large.png - $title - Version $version"); then
  sleep 1
  check_fitted large.png 4000 3000 png-fitted
  fitted="$x $y $w $h"
  check_actual_size large.png 4000 3000 png-actual
  keys_into "$id" End
  sleep 0.3
  screenshot
  colour_near "End shows the bottom-right quadrant" "$px" "$py" $yellow 24
  keys_into "$id" Home
  sleep 0.3
  screenshot
  colour_near "Home shows the top-left quadrant" "$px" "$py" $magenta 24
  xdotool mousemove "$px" "$py" click 3
  sleep 1.5
  check_fitted "large.png again" 4000 3000 png-refitted
  check "the second right-click restores the fitted window" "$x $y $w $h" "$fitted"
  key_into "$id" Escape
  wait_exit
  check "Escape ends the program" "$ended" "exited 0"
else
  fail "no window for large.png"
fi
stop

# --- a 2400 x 3000 PNG: fitted narrow in the middle of the work area, so
# the right-click moves the window a long way to the left
"$tool" picture png 2400 3000 "$work/tall.png" || fail "e2e_tool could not write tall.png"
start "$work/tall.png"
if id=$(window_named "tall.png - $title - Version $version"); then
  sleep 1
  check_fitted tall.png 2400 3000 tall-fitted
  check_actual_size tall.png 2400 3000 tall-actual
else
  fail "no window for tall.png"
fi
stop

# --- a phone's portrait photo, stored 4000 x 3000 with EXIF orientation 6:
# fitted as the 3000 x 4000 picture it shows, the right way up; a right-click
# to actual size keeps the point under the pointer in that orientation
"$tool" phone-jpeg 3000 4000 "$work/phone.jpg" || fail "e2e_tool could not write phone.jpg"
start "$work/phone.jpg"
if id=$(window_named "phone.jpg - $title - Version $version"); then
  sleep 1
  check_fitted phone.jpg 3000 4000 phone-fitted
  check_actual_size phone.jpg 3000 4000 phone-actual
else
  fail "no window for phone.jpg"
fi
stop

# --- a 4000 x 3000 WebP: fitted
"$tool" picture webp 4000 3000 "$work/large.webp" || fail "e2e_tool could not write large.webp"
start "$work/large.webp"
if id=$(window_named "large.webp - $title - Version $version"); then
  sleep 1
  check_fitted large.webp 4000 3000 webp-fitted
else
  fail "no window for large.webp"
fi
stop

# --- a 2000 x 1500 TIFF: fitted
"$tool" picture tiff 2000 1500 "$work/large.tif" || fail "e2e_tool could not write large.tif"
start "$work/large.tif"
if id=$(window_named "large.tif - $title - Version $version"); then
  sleep 1
  check_fitted large.tif 2000 1500 tiff-fitted
else
  fail "no window for large.tif"
fi
stop

# --- a 4000 x 3000 HEIC and AVIF, a phone's photo size: fitted
for ext in heic avif; do
  "$tool" picture "$ext" 4000 3000 "$work/large.$ext" || fail "e2e_tool could not write large.$ext"
  start "$work/large.$ext"
  if id=$(window_named "large.$ext - $title - Version $version"); then
    sleep 1
    check_fitted "large.$ext" 4000 3000 "$ext-fitted"
  else
    fail "no window for large.$ext"
  fi
  stop
done

# --- a 400 x 300 PNG, transparent but for a blue square at half opacity:
# the window's colour where it is transparent, blue over that colour in the
# square; read ahead at start-up, and read again by the right-click
"$tool" alpha-png 400 300 "$work/alpha.png" || fail "e2e_tool could not write alpha.png"
# Blue at 128 of 255 over the window's colour, rounded as the viewer does.
blend() { echo $((($1 * 128 + $2 * 127 + 127) / 255)); }
mix_r=$(blend 0 "$back_r") mix_g=$(blend 0 "$back_g") mix_b=$(blend 255 "$back_b")
start "$work/alpha.png"
if id=$(window_named "alpha.png - $title - Version $version"); then
  for pass_name in "read ahead" "read again"; do
    sleep 1
    framed_geometry "$id"
    check_placed "alpha.png ($pass_name)"
    check "alpha.png ($pass_name): picture area at its own size" "$w x $((h - menu))" "400 x 300"
    top=$((y + menu))
    screenshot
    keep_shot "alpha-${pass_name// /-}"
    for p in "0 0" "399 0" "0 299" "399 299" "99 149" "200 74" "300 149"; do
      read -r ax ay <<<"$p"
      colour_near "alpha.png ($pass_name): transparent at $ax,$ay shows the window" \
        $((x + ax)) $((top + ay)) "$back_r" "$back_g" "$back_b" 2
    done
    for p in "100 75" "299 224" "200 150"; do
      read -r ax ay <<<"$p"
      colour_near "alpha.png ($pass_name): half-transparent blue at $ax,$ay" \
        $((x + ax)) $((top + ay)) "$mix_r" "$mix_g" "$mix_b" 2
    done
    [ "$pass_name" = "read ahead" ] && xdotool mousemove $((x + 200)) $((top + 150)) click 3
  done
  key_into "$id" Escape
  wait_exit
  check "Escape ends the program" "$ended" "exited 0"
else
  fail "no window for alpha.png"
fi
stop

report
