#!/usr/bin/env bash
# Sets up, builds and runs every test.
#
# The tests build with AddressSanitizer and UndefinedBehaviorSanitizer
# (LeakSanitizer included) at -O1; that one build is what CI runs.
# ORVAN_TSAN=1 also builds a ThreadSanitizer tree and runs the tests
# labelled "thread" in it.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh

jobs=$(nproc)
cmake -S . -B build-test -G Ninja -DCMAKE_BUILD_TYPE=Debug \
      -DCMAKE_C_FLAGS_DEBUG="-g -O1" -DCMAKE_CXX_FLAGS_DEBUG="-g -O1" \
      -DORVAN_SANITIZE=address,undefined -DORVAN_BENCH=ON >/dev/null
cmake --build build-test -j "$jobs"
export ASAN_OPTIONS=detect_leaks=1:abort_on_error=0:allow_user_segv_handler=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
export QT_QPA_PLATFORM=offscreen
ctest --test-dir build-test --output-on-failure -j "$jobs" --timeout 600

if [ "${ORVAN_TSAN:-0}" = 1 ]; then
  cmake -S . -B build-tsan -G Ninja -DCMAKE_BUILD_TYPE=Debug \
        -DCMAKE_C_FLAGS_DEBUG="-g -O1" -DCMAKE_CXX_FLAGS_DEBUG="-g -O1" \
        -DORVAN_SANITIZE=thread -DORVAN_BENCH=OFF >/dev/null
  cmake --build build-tsan -j "$jobs"
  # Some tests ask for impossible blocks on purpose: they must come back null.
  export TSAN_OPTIONS=allocator_may_return_null=1
  ctest --test-dir build-tsan --output-on-failure -j "$jobs" -L thread --timeout 600
fi
