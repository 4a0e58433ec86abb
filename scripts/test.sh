#!/usr/bin/env bash
# Sets up, builds and runs every test.
#
# The tests build with AddressSanitizer and UndefinedBehaviorSanitizer
# (LeakSanitizer included) in the libraries, at -O1 with line tables (what
# the sanitizers' reports need; full debug information cost a tenth more to
# compile).  Test and fuzzing-harness code is built at -O0 with line tables
# only, its stack and global objects poisoned for AddressSanitizer (a library
# that overruns a test's buffer is caught) but its own accesses unchecked, and
# the test files of a program a batch at a time (ORVAN_UNITY_BUILD), with the
# compiler's garbage collector held off until its heap passes 1 GB (a batch
# then compiles in about a tenth less time; the code it makes is the same).  The
# benchmarks are not built here: the optimised tree of scripts/run.sh builds
# them (and they are run there).  That one build is what CI runs.  At its end
# the script prints what the build and the test run cost, in wall and CPU
# seconds, and what each library's code and tests took to compile.
# ORVAN_TSAN=1 also builds a ThreadSanitizer tree and runs the tests
# labelled "thread" in it.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh

jobs=${ORVAN_JOBS:-$(nproc)}  # ORVAN_JOBS caps the parallel jobs on a shared machine
costs=()

# Sets usr and sys to the user and system CPU seconds of every waited-for
# child of this shell so far (it must run in this shell, not in a command
# substitution).
child_cpu() {
  local f
  f=$(mktemp)
  times >"$f"
  read -r usr sys < <(awk 'NR == 2 {
               split($1, u, /[ms]/); split($2, s, /[ms]/)
               printf "%.1f %.1f\n", u[1] * 60 + u[2], s[1] * 60 + s[2] }' "$f")
  rm -f "$f"
}

# timed <what> <command...>: runs the command and records its cost.
timed() {
  local what=$1
  shift
  local wall0 usr0 sys0 wall1 usr sys
  wall0=$(date +%s.%N)
  child_cpu
  usr0=$usr sys0=$sys
  "$@"
  wall1=$(date +%s.%N)
  child_cpu
  costs+=("$(awk -v w0="$wall0" -v w1="$wall1" -v u0="$usr0" -v u1="$usr" -v s0="$sys0" \
    -v s1="$sys" -v what="$what" 'BEGIN {
      printf "cost of %s: %.0f s wall, %.0f s CPU (%.0f user, %.0f system)",
             what, w1 - w0, u1 - u0 + s1 - s0, u1 - u0, s1 - s0 }')")
}

report_costs() {
  local line
  for line in "${costs[@]}"; do echo "$line"; done
  # What each library's code, tests and benchmarks took to compile.
  if [ -f build-test/.ninja_log ]; then bash scripts/compile-cost.sh build-test || true; fi
}
trap report_costs EXIT

tree() {  # tree <folder> <sanitizers> <bench ON|OFF> <library flags> <cmake options...>
  local dir=$1 sanitize=$2 bench=$3 debug_flags=$4
  shift 4
  cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=Debug \
        -DCMAKE_C_FLAGS_DEBUG="$debug_flags" -DCMAKE_CXX_FLAGS_DEBUG="$debug_flags" \
        -DORVAN_SANITIZE="$sanitize" -DORVAN_BENCH="$bench" "$@" >/dev/null
  cmake --build "$dir" -j "$jobs"
}

timed build tree build-test address,undefined OFF "-g1 -O1" -DORVAN_UNITY_BUILD=ON \
  -DORVAN_TEST_CODE_FLAGS="-O0;-g1;--param=ggc-min-expand=100;--param=ggc-min-heapsize=1048576" \
  -DORVAN_TEST_CODE_SANITIZE=poison
export ASAN_OPTIONS=detect_leaks=1:abort_on_error=0:allow_user_segv_handler=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
export QT_QPA_PLATFORM=offscreen
# Every test program also leaves a GoogleTest report, so the log shows how
# many cases ran, whatever the grouping of cases into CTest tests.
rm -rf build-test/gtest
export GTEST_OUTPUT=xml:$PWD/build-test/gtest/
timed tests ctest --test-dir build-test --output-on-failure -j "$jobs" --timeout 600
cat build-test/gtest/*.xml | awk '
  /<testcase / { n++ } /<skipped/ { s++ } /<failure/ { f++ }
  END { printf "GoogleTest cases: %d run, %d skipped, %d failures\n", n, s, f }'
unset GTEST_OUTPUT

if [ "${ORVAN_TSAN:-0}" = 1 ]; then
  timed "ThreadSanitizer build" tree build-tsan thread OFF "-g -O1" \
    -DORVAN_TEST_CODE_FLAGS="-Og;-g1" \
    -DORVAN_TEST_CODE_SANITIZE=full -DORVAN_BENCH_CODE_SANITIZE=full
  # Some tests ask for impossible blocks on purpose: they must come back null.
  export TSAN_OPTIONS=allocator_may_return_null=1
  timed "ThreadSanitizer tests" \
    ctest --test-dir build-tsan --output-on-failure -j "$jobs" -L thread --timeout 600
fi
