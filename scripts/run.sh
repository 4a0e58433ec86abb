#!/usr/bin/env bash
# Sets up, builds (optimised) and renders.
#
#   bash scripts/run.sh                  renders the sample scene samples/first.ovx
#   bash scripts/run.sh <scene.ovx> ...  renders your own scene file (Kaleidora's options too)
#
# The sample scene is written by scripts/make_first_scene.py (kept beside it).
# Rendering happens in build/render/: progress goes to standard error, and the
# paths of the saved Targa, the "-stats.xml" statistics and the "-thumb.png"
# thumbnail are printed on standard output.  The status is Kaleidora's: 0 when
# every output was saved, 2 otherwise.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
bash scripts/setup.sh
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DORVAN_TESTS=OFF >/dev/null
cmake --build build -j "$(nproc)" >&2
if [ $# -eq 0 ]; then
  [ -f samples/first.ovx ] || /usr/bin/python3 scripts/make_first_scene.py samples/first.ovx >/dev/null
  set -- "$root/samples/first.ovx"
fi
# Relative scene paths are the caller's: make them absolute before changing folder.
args=()
for a in "$@"; do
  if [[ "$a" != -* && -e "$a" && "$a" != /* ]]; then
    a="$root/$a"
  fi
  args+=("$a")
done
mkdir -p build/render
cd build/render
exec "$root/build/bin/Kaleidora" "${args[@]}"
