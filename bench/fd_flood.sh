#!/usr/bin/env bash
# Descriptors under a flood (see bench/fd_flood_bench.cpp): the service runs under the usual
# descriptor limit of 1024 (ulimit -n, soft and hard, so it cannot raise its way out); the
# flood of connections that never log in, and the relay service that accepts and holds
# every connection, run in a process of their own with a higher limit. Builds first.
#   bench/fd_flood.sh [flood connections=2560] [seconds=60]
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cmake --build "$here/build" --target fd_flood_bench >/dev/null
bin="$here/build/bench/fd_flood_bench"
count="${1:-2560}"
seconds="${2:-60}"
if (( count < 2048 )); then
    echo "fd_flood.sh: the flood must be at least twice the limit (2048 connections)" >&2
    exit 2
fi
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
mkfifo "$work/to_flood" "$work/from_flood"
# The flood's own limit: as high as the hard limit allows (it raises its soft limit itself).
"$bin" flood "$count" <"$work/to_flood" >"$work/from_flood" &
flood=$!
status=0
( ulimit -n 1024 && exec "$bin" service "$seconds" "$work/to_flood" "$work/from_flood" ) || status=$?
wait "$flood" || true
exit "$status"
