#!/usr/bin/env bash
# Sets up, builds and runs the whole test suite: every test of the normal build, then the
# service tests again in a ThreadSanitizer build (a data race fails the run).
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
