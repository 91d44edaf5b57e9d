#!/usr/bin/env bash
# Builds the tests under the sanitizers and runs them: the unit and widget
# tests under ThreadSanitizer (build-tsan), the unit tests under
# AddressSanitizer with UndefinedBehaviorSanitizer (build-asan). Only the
# test executables and what they need are built. A report in the program's
# code stops the test it comes from and fails the run; the only reports let
# through are those of tests/sanitizers/tsan.supp and lsan.supp, each inside
# a library's own threads or allocations, each with its reason.
#
#   scripts/sanitize.sh [thread|address]    both when not told
set -euo pipefail
cd "$(dirname "$0")/.."
which=${1:-all}
jobs=$(nproc)
status=0

# build_and_test DIR SANITIZER LABELS EXCLUDED TARGETS...
build_and_test() {
  local dir=$1 sanitizer=$2 labels=$3 excluded=$4
  shift 4
  local start=$SECONDS
  cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DIMGVIEW_SANITIZER="$sanitizer" \
    -DIMGVIEW_BENCH=OFF >/dev/null
  cmake --build "$dir" -j "$jobs" --target "$@"
  local built=$SECONDS
  local result=passed
  (cd "$dir" && ctest --output-on-failure -j "$jobs" -L "$labels" -E "$excluded") || { result=FAILED; status=1; }
  echo "sanitize: $sanitizer $result (build $((built - start)) s, tests $((SECONDS - built)) s)"
}

# The tests of one reader over every file of the shared corpus (and of the
# generated Targa table) run each file down the same threads, and take most
# of ThreadSanitizer's time: it runs the readers' own tests and leaves the
# tables to the AddressSanitizer build, which runs them all.
# The read-ahead's JPEG cases compare the progress reports of a decode,
# whose count follows its speed: under ThreadSanitizer's slowdown they come
# out different. The read-ahead's other cases run.
tsan_excluded='^(Corpus|Wmf|Emf|Generated|Heic|HeicShown|Avif)/'
tsan_excluded+='|ReadingAhead/(JpegShrunkForTheScreen|TurnedJpegShrunkForTheScreen|ProgressiveJpeg)$'
tsan_excluded+='|TheFileIsTheSame/(Unchanged|TruncatedJpeg)$'

if [ "$which" = all ] || [ "$which" = thread ]; then
# Thread leaks are not reported: a child process forked for a metafile
# converter while the folder listing has ended but is not yet joined (it is,
# once its names are taken) reports the listing thread as leaked and fails.
  TSAN_OPTIONS="halt_on_error=1 exitcode=66 second_deadlock_stack=1 report_thread_leaks=0 suppressions=$PWD/tests/sanitizers/tsan.supp" \
    build_and_test build-tsan thread '^(unit|widgets)$' "$tsan_excluded" unit_tests widget_tests
fi
if [ "$which" = all ] || [ "$which" = address ]; then
  ASAN_OPTIONS="halt_on_error=1 detect_leaks=1 check_initialization_order=1" \
  LSAN_OPTIONS="suppressions=$PWD/tests/sanitizers/lsan.supp" \
  UBSAN_OPTIONS="halt_on_error=1 print_stacktrace=1" \
    build_and_test build-asan address '^unit$' '^$' unit_tests
fi
exit $status
