#!/usr/bin/env bash
# Sets up, builds (optimised) and runs the main job.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DORVAN_TESTS=OFF >/dev/null
cmake --build build -j "$(nproc)"
exec build/bin/Kaleidora "$@"
