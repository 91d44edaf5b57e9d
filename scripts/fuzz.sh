#!/usr/bin/env bash
# Builds the libFuzzer targets with clang, ASan and UBSan, and runs each one
# for the given number of seconds (default 10) on its seeds, then prints a
# summary per target: executions, executions per second, coverage (libFuzzer's
# cov and ft) and findings.
#
# A target is tools/fuzz/fuzz_NAME.cpp, with beside it, when it has them,
# fuzz_NAME.options (libFuzzer's options, such as max_len, one "key = value"
# a line under [libfuzzer]) and fuzz_NAME.dict (a dictionary of the format's
# markers and chunk names). Its seeds are the kept seed set in
# tests/fixtures/seeds/NAME (tiny HEIF, AVIF and JPEG XL files made for the
# purpose; corpus files are read from the shared corpus, never kept), the
# crash fixtures in
# tests/fixtures/crashes/NAME and, when it is there, the shared corpus folder
# NAME; fuzz_view is seeded with every target's. They are merged (-merge=1,
# at the target's max_len) into a small set in build-fuzz/seeds/fuzz_NAME,
# made again when they change.
#
# In CI (CI=true) the random seed is fixed, so that a run explores the same
# inputs for the same code and a failure there comes from a change, not
# from luck; set FUZZ_SEED to choose another.
#
#   scripts/fuzz.sh [SECONDS] [TARGET]
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
seconds=${1:-10}
only=${2:-}

CC=clang CXX=clang++ cmake -S . -B build-fuzz -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DIMGVIEW_FUZZ=ON -DBUILD_TESTING=OFF -DIMGVIEW_BENCH=OFF >/dev/null
cmake --build build-fuzz -j "$(nproc)"

shared=$root/../shared/corpus
if [ ! -d "$shared" ]; then
  if [ "${CI:-}" = true ]; then echo "fuzz: ../shared/corpus is missing in CI" >&2; exit 1; fi
  echo "fuzz: ../shared/corpus not found; fuzzing from the repository's seeds only"
fi

# AddressSanitizer keeps freed memory aside for a while (its quarantine) to
# catch a use after free. At its default 256 MB, which every run's
# allocations cycle through, page faults and cache misses took a quarter of
# the metafile targets' time; 64 MB still holds the frees of many runs.
# Nor does it hand its free memory back to the system every few seconds
# (madvise), after which the next runs fault those pages in again.
export ASAN_OPTIONS=${ASAN_OPTIONS:-quarantine_size_mb=64:allocator_release_to_os_interval_ms=-1}

seed=()
if [ -n "${FUZZ_SEED:-}" ]; then seed=(-seed="$FUZZ_SEED")
elif [ "${CI:-}" = true ]; then seed=(-seed=1)
fi

# The seed folders of a format: its kept seeds, its corpus and its crash
# fixtures (and a metafile corpus's windows). HEIC and AVIF share one reader
# (heif).
seed_dirs() {
  [ -d "$root/tests/fixtures/seeds/$1" ] && echo "$root/tests/fixtures/seeds/$1"
  [ -d "$root/build-fuzz/windows/$1" ] && echo "$root/build-fuzz/windows/$1"
  if [ "$1" = heif ]; then
    for each in heic avif; do [ -d "$shared/$each" ] && echo "$shared/$each"; done
  fi
  # Colour profiles: the pictures that carry them.
  if [ "$1" = colour ]; then
    for each in jpeg/wide-gamut-tests png/wide-gamut-tests png/pillow jpeg/libjpeg-turbo webp; do
      [ -d "$shared/$each" ] && echo "$shared/$each"
    done
  fi
  [ -d "$shared/$1" ] && echo "$shared/$1"
  [ -d "$root/tests/fixtures/crashes/$1" ] && echo "$root/tests/fixtures/crashes/$1"
  return 0
}

# libFuzzer's options from a target's .options file, as -key=value.
target_options() {
  local file=$root/tools/fuzz/$1.options
  [ -f "$file" ] || return 0
  sed -n 's/^[[:space:]]*\([a-z_]*\)[[:space:]]*=[[:space:]]*\([^[:space:]]*\).*$/-\1=\2/p' "$file"
}

# libFuzzer cuts every seed at the target's max_len, so the records of a
# large metafile past its first kilobytes would never reach the fuzzer: the
# corpus's WMF and EMF files are also cut into windows of their header and a
# run of their records, each within max_len (tools/fuzz/metafile_windows.cpp),
# made again when the corpus or the tool changes.
for format in wmf emf; do
  windows=build-fuzz/windows/$format
  [ -d "$shared/$format" ] || continue
  if [ ! -f "$windows.made" ] || [ build-fuzz/tools/fuzz/metafile_windows -nt "$windows.made" ] ||
     [ -n "$(find "$shared/$format" "$root/tools/fuzz/fuzz_$format.options" -newer "$windows.made" | head -n 1)" ]; then
    rm -rf "$windows" "$windows.made"
    max_len=$(target_options "fuzz_$format" | sed -n 's/^-max_len=//p')
    find "$shared/$format" -type f -print0 | sort -z |
      xargs -0 build-fuzz/tools/fuzz/metafile_windows "${max_len:-8192}" "$windows"
    touch "$windows.made"
  fi
done

summary=()
passed=0; failed=0
for target in build-fuzz/tools/fuzz/fuzz_*; do
  [ -x "$target" ] || continue
  name=$(basename "$target")          # fuzz_bmp
  format=${name#fuzz_}                # bmp
  [ -n "$only" ] && [ "$only" != "$name" ] && continue
  mapfile -t options < <(target_options "$name")
  [ -f "tools/fuzz/$name.dict" ] && options+=(-dict="$root/tools/fuzz/$name.dict")

  sources=()
  if [ "$format" = view ]; then
    # The whole viewer's road takes every format: it is seeded with them all.
    for each in build-fuzz/tools/fuzz/fuzz_*; do
      other=$(basename "$each"); other=${other#fuzz_}
      [ "$other" = view ] && continue
      mapfile -t -O "${#sources[@]}" sources < <(seed_dirs "$other")
    done
  fi
  mapfile -t -O "${#sources[@]}" sources < <(seed_dirs "$format")

  # The merged seeds, made again when the seed files or the options change.
  seeds=build-fuzz/seeds/$name
  stamp=$({ printf '%s\n' "${options[@]}"
            if [ "${#sources[@]}" -gt 0 ]; then find "${sources[@]}" -type f -printf '%p %s %T@\n' | sort; fi
          } | md5sum | cut -d' ' -f1)
  if [ "$(cat "$seeds.stamp" 2>/dev/null)" != "$stamp" ]; then
    rm -rf "$seeds" "$seeds.stamp"
    mkdir -p "$seeds"
    if [ "${#sources[@]}" -gt 0 ]; then
      echo "fuzz: merging the seeds of $name"
      (cd "$seeds" && "$root/$target" -merge=1 "${options[@]}" -rss_limit_mb=2560 -timeout=10 \
         "$root/$seeds" "${sources[@]}" >"$root/$seeds.log" 2>&1) ||
        { tail -n 30 "$seeds.log"; echo "fuzz: merging the seeds of $name failed"; }
    fi
    echo "$stamp" >"$seeds.stamp"
  fi

  work=$(mktemp -d)
  mkdir "$work/corpus"
  echo "fuzz: $name for ${seconds}s ($(find "$seeds" -type f | wc -l) seeds)"
  status=0
  (cd "$work" && "$root/$target" -max_total_time="$seconds" "${seed[@]}" "${options[@]}" -rss_limit_mb=2560 \
      -timeout=10 -print_final_stats=1 -artifact_prefix="$work/" "$work/corpus" "$root/$seeds" \
      >"$work/log" 2>&1) || status=$?
  runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$work/log" | tail -n 1)
  rate=$(sed -n 's/^stat::average_exec_per_sec: *//p' "$work/log" | tail -n 1)
  line=$(grep -E '^#[0-9]+.*cov: ' "$work/log" | tail -n 1 || true)
  cov=$(sed -n 's/.* cov: \([0-9]*\).*/\1/p' <<<"$line")
  ft=$(sed -n 's/.* ft: \([0-9]*\).*/\1/p' <<<"$line")
  found=$(find "$work" -maxdepth 1 -type f \( -name 'crash-*' -o -name 'leak-*' -o -name 'timeout-*' \
            -o -name 'oom-*' -o -name 'slow-unit-*' \) -printf '%f\n' | sed 's/-.*//' | sort | uniq -c |
            awk '{printf "%s%s %s", sep, $1, $2; sep=", "}')
  if [ "$status" -eq 0 ]; then
    passed=$((passed + 1))
    rm -rf "$work"
  else
    tail -n 60 "$work/log"
    echo "fuzz: $name FOUND A FAILURE (log and inputs kept in $work)"
    failed=$((failed + 1))
    found=${found:-"exit $status"}
  fi
  summary+=("$(printf '%-18s %10s %8s %7s %7s  %s' "$name" "${runs:--}" "${rate:--}" "${cov:--}" "${ft:--}" "${found:-none}")")
done

printf '\n%-18s %10s %8s %7s %7s  %s\n' target executions exec/s cov ft findings
printf '%s\n' "${summary[@]}"
echo "fuzz: ${seconds}s each; $passed passed, $failed failed"
[ "$failed" -eq 0 ]
