#!/usr/bin/env bash
# Browsing as the user sees it, beside other viewers: each viewer opened on
# the first of 50 photos of 4000 x 3000 (bench/BrowsePhotos.h) on a private
# Xvfb screen with openbox, then stepped by bench_key_to_screen with a key
# press every INTERVAL ms, each step timed from the key to the new picture on
# the screen. Rounds are interleaved (every viewer once, then again), so that
# the machine's load spreads over all of them.
#
#   scripts/bench-browse-peers.sh [-r ROUNDS] [-i INTERVAL_MS] [-n STEPS]
#                                 [-v NAME,NAME] [-o OUTDIR] [-m] BUILD_DIR
#
# Viewers, those installed: ours (BUILD_DIR/src/app/imgview), feh, gpicview,
# nsxiv; each gets the key it steps with. Defaults: 3 rounds, 300 ms, 49
# steps, all viewers. PHOTOS names the photo folder (made once, kept;
# default /tmp/imgview-browse-photos). -m steps through a mix of formats
# instead: the same photos in turn as JPEG, PNG, WebP, TIFF, BMP, Targa and
# JPEG XL, made once into MIXED (default /tmp/imgview-browse-mixed).
# Output: OUTDIR/NAME-ROUND.tsv (the steps of one run) and
# OUTDIR/summary.tsv (every round's steps together, and the peak memory).
set -uo pipefail

rounds=3 interval=300 steps=49 only="" out="" mixed=0
while getopts "r:i:n:v:o:mh" opt; do
  case $opt in
    r) rounds=$OPTARG ;; i) interval=$OPTARG ;; n) steps=$OPTARG ;; v) only=$OPTARG ;; o) out=$OPTARG ;;
    m) mixed=1 ;;
    *) sed -n '2,19p' "$0" | sed 's/^# \{0,1\}//'; exit 2 ;;
  esac
done
shift $((OPTIND - 1))
[ $# -eq 1 ] || { sed -n '2,19p' "$0" | sed 's/^# \{0,1\}//'; exit 2; }
build=$(cd "$1" && pwd)
probe=$build/bench/bench_key_to_screen
[ -x "$probe" ] || { echo "no $probe: build the bench_key_to_screen target" >&2; exit 1; }
for tool in Xvfb openbox xdotool; do
  command -v $tool >/dev/null || { echo "missing $tool" >&2; exit 1; }
done
photos=${PHOTOS:-/tmp/imgview-browse-photos}
out=${out:-/tmp/imgview-browse-peers/$(date +%Y%m%d-%H%M%S)}
mkdir -p "$out/home" || exit 1

first=$("$probe" photos "$photos" $((steps + 1))) || exit 1
if [ "$mixed" = 1 ]; then
  for tool in convert cwebp cjxl; do
    command -v $tool >/dev/null || { echo "missing $tool (imagemagick, webp, libjxl-tools)" >&2; exit 1; }
  done
  jpegs=$photos
  photos=${MIXED:-/tmp/imgview-browse-mixed}
  mkdir -p "$photos" || exit 1
  formats=(jpg png webp tif bmp tga jxl)
  i=0
  for jpeg in "$jpegs"/photo-*.jpg; do
    base=$(basename "$jpeg" .jpg)
    ext=${formats[i % ${#formats[@]}]}
    i=$((i + 1))
    made=$photos/$base.$ext
    [ -s "$made" ] && continue
    case $ext in
      jpg) cp "$jpeg" "$made" ;;
      webp) cwebp -quiet -q 85 "$jpeg" -o "$made" ;;
      jxl) cjxl -q 90 -e 3 "$jpeg" "$made" >/dev/null 2>&1 ;;
      tif) convert "$jpeg" -compress lzw "$made" ;;
      *) convert "$jpeg" "$made" ;;
    esac || { echo "could not make $made" >&2; rm -f "$made"; exit 1; }
  done
  first=$photos/$(basename "$first")
fi
cat "$photos"/photo-* >/dev/null # into the page cache: the viewers are timed, not the disk

# name, key, command line
viewers=(
  "ours|Right|$build/src/app/imgview $first"
  "feh|Right|feh --scale-down --start-at $first $photos"
  "gpicview|Right|gpicview $first"
  "nsxiv|n|nsxiv $photos/photo-*"
)

# --- the screen and the window manager, ours alone ---------------------------------------------
xvfb_pid="" wm_pid="" viewer_pid=""
stop() { # PID: TERM, then KILL after 2 s
  [ -n "$1" ] || return 0
  kill -TERM "$1" 2>/dev/null
  for _ in $(seq 40); do kill -0 "$1" 2>/dev/null || break; sleep 0.05; done
  kill -KILL "$1" 2>/dev/null
  wait "$1" 2>/dev/null
  return 0
}
cleanup() { stop "$viewer_pid"; stop "$wm_pid"; stop "$xvfb_pid"; rm -f "$out/displayfd"; }
trap cleanup EXIT
trap 'exit 130' INT TERM

mkfifo "$out/displayfd"
Xvfb -displayfd 3 -screen 0 1920x1080x24 -nolisten tcp -noreset 3>"$out/displayfd" 2>"$out/xvfb.log" &
xvfb_pid=$!
read -r -t 20 number <"$out/displayfd" || { echo "Xvfb did not start" >&2; exit 1; }
export DISPLAY=:$number HOME=$out/home XDG_CONFIG_HOME=$out/home/.config XDG_CACHE_HOME=$out/home/.cache
export NO_AT_BRIDGE=1 GDK_BACKEND=x11 QT_QPA_PLATFORM=xcb
unset WAYLAND_DISPLAY
openbox --sm-disable >"$out/openbox.log" 2>&1 &
wm_pid=$!
for _ in $(seq 100); do xprop -root _NET_SUPPORTING_WM_CHECK 2>/dev/null | grep -q window && break; sleep 0.1; done

# --- the runs --------------------------------------------------------------------------------
{
  echo "date: $(date -Is)  cpus: $(nproc)  load: $(cut -d' ' -f1-3 /proc/loadavg)"
  echo "rounds $rounds, $steps steps, a key every $interval ms"
  dpkg-query -W -f '${Package} ${Version}\n' feh gpicview nsxiv openbox xvfb 2>/dev/null
} >"$out/env.txt"
for ((round = 1; round <= rounds; round++)); do
  for entry in "${viewers[@]}"; do
    IFS='|' read -r name key command <<<"$entry"
    [ -n "$only" ] && [[ ",$only," != *",$name,"* ]] && continue
    command -v "${command%% *}" >/dev/null || { echo "skip $name: not installed" >&2; continue; }
    echo "round $round: $name" >&2
    # shellcheck disable=SC2086 # the command line is split into its words
    setsid $command >>"$out/$name.log" 2>&1 &
    viewer_pid=$!
    # Its window, by its process or else by its class, given the focus: the
    # keys go to the window that has it.
    window=""
    for _ in $(seq 200); do
      window=$( (xdotool search --onlyvisible --pid "$viewer_pid"; xdotool search --onlyvisible --class "$name") \
                2>/dev/null | tail -n1)
      [ -n "$window" ] && break
      sleep 0.1
    done
    [ -n "$window" ] && xdotool windowactivate --sync "$window" 2>/dev/null
    if [ -z "$window" ] || [ "$(xdotool getactivewindow 2>/dev/null)" != "$window" ]; then
      echo "  $name: no window with the focus" >&2
    else
      xdotool mousemove 1919 1079
      "$probe" steps -k "$key" -n "$steps" -i "$interval" >"$out/$name-$round.tsv" 2>>"$out/$name.log"
      tail -n1 "$out/$name-$round.tsv" >&2
      # The viewer's peak memory over the run, in kB.
      awk '/^VmHWM:/ { print $2 }' "/proc/$viewer_pid/status" >"$out/$name-$round.peak" 2>/dev/null
    fi
    stop "$viewer_pid"
    viewer_pid=""
    sleep 0.5
  done
done
echo "load at end: $(cut -d' ' -f1-3 /proc/loadavg)" >>"$out/env.txt"

# --- every round's steps together --------------------------------------------------------------
{
  printf 'viewer\tsteps\tunchanged\tunsettled\tfirst_median_ms\tshown_median_ms\tshown_p95_ms\tshown_max_ms\tpeak_mb\n'
  for entry in "${viewers[@]}"; do
    name=${entry%%|*}
    ls "$out/$name"-*.tsv >/dev/null 2>&1 || continue
    peak=$(cat "$out/$name"-*.peak 2>/dev/null | sort -n | tail -n1)
    # A step still changing at the next key counts as the interval.
    awk -F'\t' -v name="$name" -v interval="$interval" -v peak="${peak:-0}" '
      /^#/ || $1 == "step" { next }
      { n++ }
      $2 == "-" { unchanged++; next }
      { first[++f] = $2; shown[++s] = ($5 == 1 ? $3 : interval); if ($5 != 1) unsettled++ }
      function sort(a, k,   i, j, t) { for (i = 2; i <= k; i++) for (j = i; j > 1 && a[j - 1] > a[j]; j--) { t = a[j]; a[j] = a[j - 1]; a[j - 1] = t } }
      function at(a, k, q,   i) { if (k == 0) return "NA"; i = int(q * k) + 1; if (i > k) i = k; return a[i] }
      END {
        sort(first, f); sort(shown, s)
        printf "%s\t%d\t%d\t%d\t%s\t%s\t%s\t%s\t%.0f\n", name, n, unchanged, unsettled, at(first, f, 0.5),
               at(shown, s, 0.5), at(shown, s, 0.95), (s ? shown[s] : "NA"), peak / 1024
      }' "$out/$name"-*.tsv
  done
} | tee "$out/summary.tsv"
echo "results in $out" >&2
