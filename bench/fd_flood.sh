#!/usr/bin/env bash
# Runs fd_flood_bench under the usual descriptor limit of 1024 (soft and hard), so the
# program cannot raise its way out: builds it first.
#   bench/fd_flood.sh [peers=1000] [seconds=60]
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cmake --build "$here/build" --target fd_flood_bench >/dev/null
ulimit -n 1024
exec "$here/build/bench/fd_flood_bench" "${1:-1000}" "${2:-60}"
