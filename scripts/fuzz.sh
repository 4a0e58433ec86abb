#!/usr/bin/env bash
# Builds the fuzzing harnesses (fuzz/) with clang and libFuzzer and runs them.
#
#   bash scripts/fuzz.sh [NAME] [SECONDS]
#
# NAME is one harness (blkbin, blktext, blkxml, iff, recstore, token, cline,
# settings, attrib, wave ...: the list in fuzz/CMakeLists.txt) or "all" (the
# default); SECONDS is the time each one runs (60).
# The whole tree is built in build-fuzz with AddressSanitizer,
# UndefinedBehaviorSanitizer (the function-type check included) and coverage
# instrumentation.  Each harness first replays its committed seeds
# (fuzz/seeds/<name>), then fuzzes from them; what it finds new goes to
# build-fuzz/corpus/<name>, a crashing input to build-fuzz/crashes/.  The
# summary gives each harness's executions and coverage (edges and features
# libFuzzer counts).  The exit status is 1 when any harness failed.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh

# Every harness of fuzz/CMakeLists.txt's list.
mapfile -t all < <(sed -n '/^set(ORVAN_FUZZ_HARNESSES/,/^)/{/^  [a-z0-9_]*$/s/^  //p}' fuzz/CMakeLists.txt)
name=${1:-all}
seconds=${2:-60}
if [ "$name" = all ]; then
  harnesses=("${all[@]}")
elif [[ " ${all[*]} " == *" $name "* ]]; then
  harnesses=("$name")
else
  echo "fuzz: no harness named '$name' (one of: ${all[*]}, all)" >&2
  exit 2
fi
if ! [[ "$seconds" =~ ^[0-9]+$ ]] || [ "$seconds" -lt 1 ]; then
  echo "fuzz: SECONDS must be a whole number above 0" >&2
  exit 2
fi

jobs=$(nproc)
[ "$jobs" -gt 4 ] && jobs=4
cmake -S . -B build-fuzz -G Ninja -DCMAKE_BUILD_TYPE=Debug \
      -DCMAKE_C_COMPILER=clang-14 -DCMAKE_CXX_COMPILER=clang++-14 \
      -DCMAKE_C_FLAGS_DEBUG="-g -O1" -DCMAKE_CXX_FLAGS_DEBUG="-g -O1" \
      -DORVAN_SANITIZE=address,undefined,function,fuzzer-no-link \
      -DORVAN_TESTS=OFF -DORVAN_BENCH=OFF >/dev/null
targets=()
for h in "${harnesses[@]}"; do targets+=("fuzz_$h"); done
cmake --build build-fuzz -j "$jobs" --target "${targets[@]}"

# Crashes are the sanitizers' to report: the library's own crash handlers
# stay out of the way.
export ASAN_OPTIONS=detect_leaks=1:allow_user_segv_handler=0:abort_on_error=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
# The harnesses that read files write each input to a scratch folder: in
# memory where the machine has /dev/shm.
base=${TMPDIR:-/tmp}
[ -d /dev/shm ] && [ -w /dev/shm ] && base=/dev/shm
scratch=$(mktemp -d "$base/orvan-fuzz.XXXXXX")
trap 'rm -rf "$scratch"' EXIT
export TMPDIR=$scratch

mkdir -p build-fuzz/corpus build-fuzz/crashes build-fuzz/logs
failed=0
summary=()
for h in "${harnesses[@]}"; do
  exe=build-fuzz/bin/fuzz_$h
  seeds=fuzz/seeds/$h
  corpus=build-fuzz/corpus/$h
  log=build-fuzz/logs/$h.log
  mkdir -p "$corpus"
  echo "== $h: replaying $(ls "$seeds" | wc -l) seeds, then fuzzing for ${seconds}s"
  if ! "$exe" -runs=0 -artifact_prefix="build-fuzz/crashes/$h-" "$seeds" >"$log" 2>&1; then
    echo "fuzz: $h fails on its seeds (see $log)" >&2
    tail -n 30 "$log" >&2
    failed=1
    summary+=("$(printf '%-9s seed replay FAILED' "$h")")
    continue
  fi
  # Inputs may grow to 4 KB, or to the largest seed where one is larger
  # (store files do not fit in 4 KB).
  largest=$(find "$seeds" -type f -printf '%s\n' | sort -n | tail -n 1)
  maxlen=$(( ${largest:-0} > 4096 ? ${largest:-0} : 4096 ))
  if "$exe" -max_total_time="$seconds" -max_len="$maxlen" -timeout=10 -rss_limit_mb=2048 \
       -print_final_stats=1 -artifact_prefix="build-fuzz/crashes/$h-" \
       "$corpus" "$seeds" >"$log" 2>&1; then
    status=ok
  else
    status=FAILED
    failed=1
    tail -n 40 "$log" >&2
  fi
  execs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -n 1)
  line=$(grep -E '^#[0-9]+' "$log" | tail -n 1)
  cov=$(sed -n 's/.* cov: \([0-9]*\).*/\1/p' <<<"$line")
  ft=$(sed -n 's/.* ft: \([0-9]*\).*/\1/p' <<<"$line")
  units=$(ls "$corpus" | wc -l)
  summary+=("$(printf '%-9s %-6s %10s executions  %6s edges  %6s features  %5s corpus files' \
               "$h" "$status" "${execs:-?}" "${cov:-?}" "${ft:-?}" "$units")")
done

echo
echo "harness   status       executions   coverage"
printf '%s\n' "${summary[@]}"
exit $failed
