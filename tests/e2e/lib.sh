# What the end-to-end scripts share: a scratch folder cleaned up on exit
# (with the viewer started last, pid), the check counters, and the X queries
# and key presses they make on a server without a window manager. Sourced
# after `set -uo pipefail`; a script that sets `label` first has it shown in
# every line it prints.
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

# The scripts' last word: the viewer's log when a check failed.
report() {
  if [ "$failures" -gt 0 ]; then
    echo "viewer log:"; cat "$work/viewer.log" 2>/dev/null
    echo "$failures check(s) failed"
    exit 1
  fi
  echo "all checks passed"
}
