#!/usr/bin/env bash
# Builds the libFuzzer targets with clang, ASan and UBSan, and runs each one
# for the given number of seconds (default 10) on its seeds: the shared
# corpus files of its format and the crash fixtures kept in the repository.
# In CI (CI=true) the random seed is fixed, so that a run explores the same
# inputs for the same code and a failure there comes from a change, not
# from luck; set FUZZ_SEED to choose another.
#
#   scripts/fuzz.sh [SECONDS] [TARGET]
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-10}
only=${2:-}

CC=clang CXX=clang++ cmake -S . -B build-fuzz -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DIMGVIEW_FUZZ=ON -DBUILD_TESTING=OFF -DIMGVIEW_BENCH=OFF >/dev/null
cmake --build build-fuzz -j "$(nproc)"

shared=../shared/corpus
if [ ! -d "$shared" ]; then
  if [ "${CI:-}" = true ]; then echo "fuzz: ../shared/corpus is missing in CI" >&2; exit 1; fi
  echo "fuzz: ../shared/corpus not found; fuzzing from the repository's seeds only"
fi

seed=()
if [ -n "${FUZZ_SEED:-}" ]; then seed=(-seed="$FUZZ_SEED")
elif [ "${CI:-}" = true ]; then seed=(-seed=1)
fi

passed=0; failed=0
for target in build-fuzz/tools/fuzz/fuzz_*; do
  [ -x "$target" ] || continue
  name=$(basename "$target")          # fuzz_bmp
  format=${name#fuzz_}                # bmp
  [ -n "$only" ] && [ "$only" != "$name" ] && continue
  work=$(mktemp -d)
  seeds=()
  [ -d "$shared/$format" ] && seeds+=("$shared/$format")
  # HEIC and AVIF share one reader; their corpus files are small (under 1 MB).
  if [ "$format" = heif ]; then
    for each in heic avif; do [ -d "$shared/$each" ] && seeds+=("$shared/$each"); done
  fi
  [ -d "tests/fixtures/crashes/$format" ] && seeds+=("tests/fixtures/crashes/$format")
  # The whole viewer's road takes every format: it is seeded with them all.
  if [ "$format" = view ]; then
    for each in bmp gif jpeg tga ico wmf emf png tiff webp heic avif jxl; do [ -d "$shared/$each" ] && seeds+=("$shared/$each"); done
  fi
  echo "fuzz: $name for ${seconds}s"
  if (cd "$work" && "$OLDPWD/$target" -max_total_time="$seconds" "${seed[@]}" -rss_limit_mb=2560 -timeout=10 \
        -print_final_stats=1 "$work" "${seeds[@]/#/$OLDPWD/}" >"$work/log" 2>&1); then
    grep -E '^stat::number_of_executed_units' "$work/log" || true
    passed=$((passed + 1))
  else
    tail -n 60 "$work/log"
    echo "fuzz: $name FOUND A FAILURE (inputs kept in $work)"
    failed=$((failed + 1))
    continue
  fi
  rm -rf "$work"
done
echo "fuzz: $passed passed, $failed failed"
[ "$failed" -eq 0 ]
