#!/usr/bin/env bash
# Sets up, builds and runs the whole test suite.
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
bash "$here/scripts/build.sh"
jobs="$(nproc 2>/dev/null || echo 2)"
cd "$here/build"
ctest --output-on-failure -j"$jobs" --timeout 600
