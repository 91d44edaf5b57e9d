#!/usr/bin/env bash
# The About box of the real viewer, on the X server in DISPLAY (no window
# manager, so windows have no frame):  about.sh IMGVIEW E2E_TOOL
# Help, About... from the keyboard shows the box titled with the product
# name, centred, with the icon drawn; Enter and Escape close it and the
# viewer keeps running.
set -uo pipefail
viewer="$1"
tool="$2"
screen_w=1280
screen_h=1024
source "$(dirname "$0")/lib.sh"

# Help, About... from the menu bar's access keys; sets about to the box's id.
open_about() {
  keys_into "$main" alt+h a
  about=$(window_named "About Tavrel's Image Viewer")
}

"$viewer" >>"$work/viewer.log" 2>&1 &
pid=$!
if ! main=$(window_named "Tavrel's Image Viewer"); then
  fail "no main window"
else
  sleep 0.3
  if open_about; then
    pass "Help, About... shows \"About Tavrel's Image Viewer\""
    sleep 0.5
    read -r x y w h <<<"$(geometry "$about")"
    check "client area 298 x 213" "$w x $h" "298 x 213"
    check "centred on the screen" "$x,$y" "$(((screen_w - w) / 2)),$(((screen_h - h) / 2))"
    import -window root -depth 8 "$work/shot.ppm"
    if [ -n "${E2E_SHOTS:-}" ]; then
      convert "$work/shot.ppm" -crop "${w}x${h}+${x}+${y}" "$E2E_SHOTS/about.png"
    fi
    # The icon sits at 24, 24 in the box (16, 16 inside the panel at 8, 8):
    # its middle shows the picture's colours, not the grey of the panel.
    read -r r g b <<<"$("$tool" pixel "$work/shot.ppm" $((x + 40)) $((y + 40)))"
    spread=$(printf '%s\n' "$r" "$g" "$b" | sort -n | awk 'NR == 1 {low = $1} END {print $1 - low}')
    if [ "${spread:-0}" -gt 40 ]; then pass "icon drawn ($r $g $b)"
    else fail "no icon at the icon's place ($r $g $b)"; fi

    keys_into "$about" Return
    if window_gone "$about"; then pass "Enter closes the box"; else fail "Enter left the box open"; fi
    kill -0 "$pid" 2>/dev/null && pass "viewer still running" || fail "viewer ended with the box"

    if open_about; then
      pass "the box opens again"
      keys_into "$about" Escape
      if window_gone "$about"; then pass "Escape closes the box"; else fail "Escape left the box open"; fi
    else
      fail "Help, About... a second time showed nothing"
    fi
  else
    fail "no About box ($(xdotool search --onlyvisible --name . getwindowname %@ 2>/dev/null | tr '\n' '|'))"
  fi
  exit_viewer
fi

report
