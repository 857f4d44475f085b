#!/usr/bin/env bash
# Sets up, builds and runs the whole test suite: every test of the normal build, then the
# service tests again in a ThreadSanitizer build (a data race fails the run), then every
# test again in an AddressSanitizer + UndefinedBehaviorSanitizer build (a memory error,
# undefined behaviour or a leak of our own fails the run), then a short fuzzing pass of
# every parser (scripts/fuzz.sh: a finding fails the run and prints its reproducer).
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
bash "$here/scripts/build.sh"
jobs="$(nproc 2>/dev/null || echo 2)"
(cd "$here/build" && ctest --output-on-failure -j"$jobs" --timeout 600)

echo "== service tests under ThreadSanitizer"
cmake -S "$here" -B "$here/build-tsan" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVELTMOOR_UI=OFF \
      -DVELTMOOR_SANITIZE=thread >/dev/null
cmake --build "$here/build-tsan" -j"$jobs"
(cd "$here/build-tsan" && TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1" \
   ctest --output-on-failure -j"$jobs" --timeout 600)

echo "== whole suite under AddressSanitizer and UndefinedBehaviorSanitizer"
# Leaks inside a few system libraries' start-up allocations are theirs, not ours: the
# suppressions name only those libraries.
export ASAN_OPTIONS="detect_leaks=1:abort_on_error=1:detect_stack_use_after_return=1"
export UBSAN_OPTIONS="halt_on_error=1:print_stacktrace=1"
export LSAN_OPTIONS="suppressions=$here/tests/lsan.supp:print_suppressions=0"
cmake -S "$here" -B "$here/build-asan" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
      -DVELTMOOR_SANITIZE=address,undefined >/dev/null
cmake --build "$here/build-asan" -j"$jobs"
(cd "$here/build-asan" && ctest --output-on-failure -j"$jobs" --timeout 900 -LE window)
# Qt WebEngine frees one of its own objects with the wrong size when a page goes (seen in
# WebContentsAdapter's destructor); that one check is off for the window tests only.
(cd "$here/build-asan" && ASAN_OPTIONS="$ASAN_OPTIONS:new_delete_type_mismatch=0" \
   ctest --output-on-failure -j"$jobs" --timeout 900 -L window)
unset ASAN_OPTIONS UBSAN_OPTIONS LSAN_OPTIONS

echo "== fuzzing every parser"
bash "$here/scripts/fuzz.sh"
