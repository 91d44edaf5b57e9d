#!/usr/bin/env bash
# Where a start's time goes, from the launch to the picture on the screen.
#
#   scripts/trace-startup.sh [-n RUNS] [-b VIEWER]... [-o DIR] IMAGE...
#     -n RUNS    starts per image (default 5), interleaved across the images
#     -b VIEWER  the executable (default build/src/app/imgview); given more
#                than once (an older build beside a newer), the viewers take
#                turns in every round, so that the machine's load falls on all
#     -o DIR     keep each run's raw trace there (default: a temporary folder)
#
# Each run starts a private Xvfb (1920x1080x24, no window manager, as the
# launch bench has it), takes the launch moment, starts the viewer on IMAGE
# with a clean environment and IMGVIEW_TRACE set, and has the bench's probe
# (firstpaint) watch the screen until the picture shows. The viewer and the
# server are then stopped, by their process ids.
#
# Printed per image: every mark the viewer wrote, as the median over the runs
# of its milliseconds since the launch and since the mark before it, then
# "on the screen", the probe's first paint. A mark made more than once in a
# run is numbered (image paint, image paint #2). The thread column tells the
# window's thread (main) from the others.
#
# The probe: FIRSTPAINT, else $BENCH_WORK/firstpaint, else built from
# firstpaint.c in BENCH_DIR (default ../shared/bench beside the repository).
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/.." && pwd)
runs=5
viewers=()
keep=""
while getopts "n:b:o:h" opt; do
  case $opt in
    n) runs=$OPTARG ;;
    b) viewers+=("$OPTARG") ;;
    o) keep=$OPTARG ;;
    *) sed -n '2,24p' "$0" | sed 's/^# \{0,1\}//'; exit 2 ;;
  esac
done
shift $((OPTIND - 1))
[ $# -gt 0 ] || { sed -n '2,24p' "$0" | sed 's/^# \{0,1\}//'; exit 2; }
[ ${#viewers[@]} -gt 0 ] || viewers=("$root/build/src/app/imgview")
for viewer in "${viewers[@]}"; do
  [ -x "$viewer" ] || { echo "trace-startup.sh: no viewer at $viewer" >&2; exit 1; }
done
for img in "$@"; do [ -f "$img" ] || { echo "trace-startup.sh: no image $img" >&2; exit 1; }; done

work=$(mktemp -d)
out=${keep:-$work/traces}
mkdir -p "$out" "$work/home" "$work/runtime"
chmod 700 "$work/runtime"

fp=${FIRSTPAINT:-${BENCH_WORK:-${TMPDIR:-/tmp}/viewer-bench}/firstpaint}
if [ ! -x "$fp" ]; then
  bench=${BENCH_DIR:-$root/../shared/bench}
  [ -f "$bench/firstpaint.c" ] || { echo "trace-startup.sh: no firstpaint probe (set FIRSTPAINT or BENCH_DIR)" >&2; exit 1; }
  fp=$work/firstpaint
  gcc -O2 -o "$fp" "$bench/firstpaint.c" -lX11 -lXext
fi

xvfb_pid="" viewer_pid=""
stop() { # PID: TERM, then KILL after 2 s
  local p=$1 i
  [ -n "$p" ] || return 0
  kill -TERM "$p" 2>/dev/null || true
  for ((i = 0; i < 40; i++)); do kill -0 "$p" 2>/dev/null || break; sleep 0.05; done
  kill -KILL "$p" 2>/dev/null || true
  wait "$p" 2>/dev/null || true
}
cleanup() { stop "$viewer_pid"; stop "$xvfb_pid"; rm -rf "$work"; }
trap cleanup EXIT

# One run: the raw trace and the probe's first paint, side by side.
run_one() {
  local viewer=$1 img=$2 tag=$3 dfd=$work/displayfd t0 first
  : > "$dfd"
  Xvfb -displayfd 3 -screen 0 1920x1080x24 -nolisten tcp 3>"$dfd" >"$work/xvfb.log" 2>&1 &
  xvfb_pid=$!
  for ((i = 0; i < 200; i++)); do [ -s "$dfd" ] && break; sleep 0.025; done
  [ -s "$dfd" ] || { echo "trace-startup.sh: Xvfb did not start" >&2; exit 1; }
  local display=":$(head -n1 "$dfd")"
  local trace=$out/$tag.trace
  : > "$trace"
  t0=$("$fp" --now)
  env -i PATH="$PATH" LANG="${LANG:-C.UTF-8}" HOME="$work/home" DISPLAY="$display" \
    XDG_RUNTIME_DIR="$work/runtime" QT_QPA_PLATFORM=xcb IMGVIEW_TRACE="$trace" \
    setsid "$viewer" "$img" >"$out/$tag.log" 2>&1 &
  viewer_pid=$!
  first=$("$fp" -d "$display" -t 20000 -i 10 -s 0 -p "$viewer_pid" "$t0" 2>>"$out/$tag.log" | cut -f1) || first=NA
  stop "$viewer_pid"; viewer_pid=""
  stop "$xvfb_pid"; xvfb_pid=""
  echo "$t0 $first" > "$out/$tag.launch"
}

for ((r = 1; r <= runs; r++)); do
  for img in "$@"; do
    for v in "${!viewers[@]}"; do
      run_one "${viewers[$v]}" "$img" "$(basename "$img").$v.$r"
    done
  done
done

for img in "$@"; do
  for v in "${!viewers[@]}"; do
    name=$(basename "$img")
    echo "== $name, ${viewers[$v]} ($runs runs, ms since launch, medians)"
    for ((r = 1; r <= runs; r++)); do
      read -r t0 first < "$out/$name.$v.$r.launch"
      # The window's thread wrote the first mark, "main".
      awk -v t0="$t0" -v first="$first" -v run="$r" '
        NR == 1 { mainTid = $2 }
        { what = $3; for (i = 4; i <= NF; i++) what = what " " $i
          seen[what]++; if (seen[what] > 1) what = what " #" seen[what]
          printf "%s\t%s\t%.1f\t%s\n", run, ($2 == mainTid ? "main" : "other"), ($1 - t0) / 1e6, what }
        END { if (first != "NA") printf "%s\tprobe\t%s\ton the screen\n", run, first }
      ' "$out/$name.$v.$r.trace"
    done | awk -F'\t' '
      { key = $4; thread[key] = $2; n[key]++; v[key, n[key]] = $3 + 0 }
      END {
        for (k in n) {
          m = n[k]; for (i = 1; i <= m; i++) a[i] = v[k, i]
          for (i = 2; i <= m; i++) { x = a[i]; for (j = i - 1; j >= 1 && a[j] > x; j--) a[j + 1] = a[j]; a[j + 1] = x }
          med = (m % 2) ? a[(m + 1) / 2] : (a[m / 2] + a[m / 2 + 1]) / 2
          printf "%.1f\t%s\t%s\t%d\n", med, thread[k], k, m
        }
      }' | sort -n | awk -F'\t' '
        BEGIN { printf "%9s %8s  %-6s %-38s %s\n", "ms", "+ms", "thread", "mark", "runs" }
        { d = (NR == 1) ? $1 : $1 - prev; prev = $1
          printf "%9.1f %8.1f  %-6s %-38s %s\n", $1, d, $2, $3, $4 }'
  done
done
