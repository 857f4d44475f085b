#!/usr/bin/env bash
# Runs every figure of service_cost_bench in one go: the relay beside a direct copy and
# socat, CPU per relayed block as relay pairs grow, the intake beside the bare decoder,
# stations at a real pace. Not part of the tests. Build first (scripts/build.sh or the
# target service_cost_bench in build/).
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
if ! command -v socat >/dev/null 2>&1; then
  if [ "$(id -u)" = 0 ]; then
    apt-get update -q >/dev/null && apt-get install -y -q socat >/dev/null
  else
    echo "service_cost.sh: socat is missing (Debian package socat); the relay runs without it" >&2
  fi
fi
cmake --build "$here/build" -j4 --target service_cost_bench >/dev/null
bench="$here/build/bench/service_cost_bench"
"$bench" relay 200 5
"$bench" pairs 2000 3 3
"$bench" block 2 3
"$bench" rate 30
