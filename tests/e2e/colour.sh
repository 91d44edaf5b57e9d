#!/usr/bin/env bash
# The display's colour profile as a colour manager publishes it, the root
# window's _ICC_PROFILE: a picture tagged sRGB is shown as it is without the
# property, and converted to the display's profile with it, as lcms2 itself
# converts; a picture without a profile is never converted; a property that
# is no profile (set with xprop, which sets at most 64 bytes) leaves sRGB.
# The real profile is set by e2e_tool, read back with xprop.
#   colour.sh IMGVIEW E2E_TOOL       (on the X server in DISPLAY)
set -uo pipefail
viewer="$1"
tool="$2"
label="colour"
source "$(dirname "$0")/lib.sh"

"$tool" srgb-png 400 300 "$work/tagged.png"
"$tool" jpeg 400 300 "$work/plain.jpg"
"$tool" p3-profile "$work/p3.icc"

# The left and right halves of the picture shown for FILE, after a screenshot.
show() { # show FILE
  start "$work/$1"
  if ! id=$(window_titled "$1 - "); then
    fail "no window for $1"
    return 1
  fi
  sleep 0.8
  read -r x y w h <<<"$(geometry "$id")"
  screenshot
  cp "$work/shot.ppm" "${E2E_SHOTS:-$work}/colour-$1-$2.ppm" 2>/dev/null
  left_x=$((x + w / 4)) right_x=$((x + 3 * w / 4)) mid_y=$((y + h - 150))
  return 0
}

# --- no profile on the root window: the display is sRGB, nothing moves
if show tagged.png srgb; then
  colour_near "sRGB red on an sRGB display" "$left_x" "$mid_y" 255 0 0 1
  colour_near "sRGB green on an sRGB display" "$right_x" "$mid_y" 0 255 0 1
fi
stop

# --- 64 bytes that are no profile, set with xprop: taken as sRGB
xprop -root -f _ICC_PROFILE 8c -set _ICC_PROFILE "$(seq -s, 1 64)"
check "xprop set the property" "$(xprop -root _ICC_PROFILE | cut -d= -f2 | tr -d ' ' | cut -d, -f1-4)" "1,2,3,4"
if show tagged.png junk; then
  colour_near "sRGB red on a display whose profile is junk" "$left_x" "$mid_y" 255 0 0 1
fi
stop

# --- a Display P3 profile on the root window
"$tool" set-root-profile "$work/p3.icc"
bytes=$(od -An -tu1 -v "$work/p3.icc" | head -1 | tr -s ' ' ',' | sed 's/^,//; s/,$//')
check "the root window holds the profile" \
  "$(xprop -root _ICC_PROFILE | cut -d= -f2 | tr -d ' ' | cut -d, -f1-16)" "$bytes"
read -r red_r red_g red_b <<<"$("$tool" on-p3 255 0 0)"
read -r green_r green_g green_b <<<"$("$tool" on-p3 0 255 0)"
if show tagged.png p3; then
  colour_near "sRGB red converted for the P3 display" "$left_x" "$mid_y" "$red_r" "$red_g" "$red_b" 1
  colour_near "sRGB green converted for the P3 display" "$right_x" "$mid_y" "$green_r" "$green_g" "$green_b" 1
fi
stop

# A picture without a profile of its own is shown as stored, whatever the
# display: e2e_tool's JPEG keeps its magenta top-left quadrant.
if show plain.jpg p3; then
  colour_near "an untagged picture is not converted" "$((x + w / 4))" "$((y + h - 225))" 255 0 255 8
fi
stop

xprop -root -remove _ICC_PROFILE
report
