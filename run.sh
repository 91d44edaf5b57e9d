#!/usr/bin/env bash
# Installs what is missing, builds the viewer and starts it, on IMAGE when one
# is given:  ./run.sh [IMAGE]
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
image=()
if [ $# -gt 0 ]; then image=("$(realpath -m -- "$1")"); fi
cd "$here"

./scripts/install-deps.sh
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build -j "$(nproc)" --target imgview imgdump 2>/dev/null || cmake --build build -j "$(nproc)" --target imgdump

if [ -x build/src/app/imgview ]; then
  exec build/src/app/imgview "${image[@]}"
fi
echo "The viewer window is not built yet; showing what imgdump reads instead."
if [ ${#image[@]} -gt 0 ]; then exec build/tools/imgdump "${image[@]}"; fi
echo "Give an image: ./run.sh IMAGE"
