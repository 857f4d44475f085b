#!/usr/bin/env bash
# Start-up time and idle memory of the window: starts the program N times (default 5) on a
# virtual display and reports, per run, the time until its window is mapped and, after
# some idle seconds, the resident memory of the program and of all its child processes.
# Usage: bench/window_startup.sh [build/ui/veltmoor] [runs] [idle seconds]
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
exe="$(realpath "${1:-$here/build/ui/veltmoor}")"
runs="${2:-5}"
idle="${3:-8}"
work="$(mktemp -d)"
trap 'kill "${xvfb:-0}" 2>/dev/null || true; rm -rf "$work"' EXIT

disp=":$((200 + RANDOM % 500))"
Xvfb "$disp" -screen 0 1280x800x24 -nolisten tcp >/dev/null 2>&1 &
xvfb=$!
for _ in $(seq 100); do xwininfo -display "$disp" -root >/dev/null 2>&1 && break; sleep 0.05; done

rss_kb() {  # resident memory of a process and its descendants
  local total=0 p
  for p in "$1" $(pgrep -P "$1" 2>/dev/null) $(for c in $(pgrep -P "$1" 2>/dev/null); do pgrep -P "$c"; done); do
    total=$((total + $(awk '/^VmRSS/ {print $2}' "/proc/$p/status" 2>/dev/null || echo 0)))
  done
  echo "$total"
}

printf "%-4s %10s %12s %12s\n" run start_ms main_rss_MB tree_rss_MB
for i in $(seq "$runs"); do
  (cd "$work" && exec env DISPLAY="$disp" "$exe" >/dev/null 2>&1) &
  pid=$!
  t0=$(date +%s%N)
  shown=""
  for _ in $(seq 600); do
    if xwininfo -display "$disp" -name Veltmoor 2>/dev/null | grep -q "IsViewable"; then
      shown=$(( ($(date +%s%N) - t0) / 1000000 )); break
    fi
    sleep 0.01
  done
  sleep "$idle"
  main=$(awk '/^VmRSS/ {print $2}' "/proc/$pid/status")
  tree=$(rss_kb "$pid")
  printf "%-4s %10s %12.1f %12.1f\n" "$i" "${shown:-none}" "$(echo "$main/1024" | bc -l)" "$(echo "$tree/1024" | bc -l)"
  kill "$pid"; wait "$pid" 2>/dev/null || true
done
