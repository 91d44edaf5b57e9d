#!/usr/bin/env bash
# Installs what is missing, builds, and runs every test layer: units,
# widgets (offscreen), end to end (under Xvfb, started by the tests), the
# unit and widget tests again under the sanitizers, and a short run of every
# fuzz target on its seeds.
#
#   ./test.sh                    everything
#   FUZZ_SECONDS=60 ./test.sh    longer fuzz runs
#   SKIP_FUZZ=1 ./test.sh        no fuzzing
#   SKIP_SANITIZERS=1 ./test.sh  no sanitizer builds
set -euo pipefail
cd "$(dirname "$0")"

./scripts/install-deps.sh

jobs=$(nproc)
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DIMGVIEW_WERROR=ON >/dev/null
cmake --build build -j "$jobs"

status=0
(cd build && ctest --output-on-failure -j "$jobs") || status=1

# The unit and widget tests under ThreadSanitizer, the unit tests under
# AddressSanitizer with UndefinedBehaviorSanitizer: a report fails the run.
if [ "${SKIP_SANITIZERS:-0}" != 1 ]; then
  ./scripts/sanitize.sh || status=1
fi

if [ "${SKIP_FUZZ:-0}" != 1 ]; then
  ./scripts/fuzz.sh "${FUZZ_SECONDS:-10}" || status=1
fi
exit $status
