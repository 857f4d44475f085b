#!/usr/bin/env bash
# Descriptors under a flood (see bench/fd_flood_bench.cpp): the service runs under the usual
# descriptor limit of 1024 (ulimit -n, soft and hard, so it cannot raise its way out); the
# flood runs in a process of its own with a higher limit. The cases:
#   unbound    connections that never log in, and a relay service that accepts and holds
#              every relay connection (15 stations stream);
#   logins     logins with the right password to the last station's mountpoint, each holding
#              on, silent, as a receiver that reconnects while its old connections never
#              close (the other 14 stations stream);
# then three with silent connections from one address, each replaced once ended, and a relay
# service that reads and counts every byte:
#   relayed    every relayed byte arrives near the limit: two old station connections and two
#              strangers relay beside the flood (bytes arrived of bytes sent, connections
#              ended, connections counted as not relayed);
#   burst      relayed connections outlive a burst of silent ones: 30 relayed connections
#              sending every 1 to 3 s, then the flood (relayed connections ended, bytes);
#   slowlogin  slow logins from another address answered beside a one-address flood: a
#              station from 127.0.0.2 logs in 0.3, 1 or 2 s after connecting, again and again
#              (answered of tried, slowest answer, data stored);
# and four floods of other kinds, each reporting stations answered and relayed bytes kept:
#   onebyte    the one-address flood sends one byte on each connection (relayed); nine
#              stations from other addresses, three behind one, log in 0.3 to 2 s after
#              connecting, round after round;
#   manyburst  a silent burst from 200 addresses, opened once; then ten stations behind one
#              address (six with old connections open) and two alone, on 127.0.0.3 and
#              127.0.9.9, log in 0 to 2 s after connecting;
#   steady     a flood kept going at 50 connections a second from 200 addresses, each sending
#   steadyS    one byte (steadyS: "S"), beside five connections relayed every 0.2 s and a
#              station logging in 1 s after connecting, again and again.
# Builds first.
#   bench/fd_flood.sh [flood connections=2560] [seconds=60]
#                     [case=all|unbound|logins|relayed|burst|slowlogin|onebyte|manyburst|steady|steadyS]
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cmake --build "$here/build" --target fd_flood_bench >/dev/null
bin="$here/build/bench/fd_flood_bench"
count="${1:-2560}"
seconds="${2:-60}"
which="${3:-all}"
if (( count < 2048 )); then
    echo "fd_flood.sh: the flood must be at least twice the limit (2048 connections)" >&2
    exit 2
fi
case "$which" in
    all) cases=(unbound logins relayed burst slowlogin onebyte manyburst steady steadyS) ;;
    unbound|logins|relayed|burst|slowlogin|onebyte|manyburst|steady|steadyS) cases=("$which") ;;
    *) echo "fd_flood.sh: case is all, unbound, logins, relayed, burst, slowlogin, onebyte, manyburst," \
            "steady or steadyS" >&2; exit 2 ;;
esac
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
status=0
for c in "${cases[@]}"; do
    station=()
    [[ "$c" == logins ]] && station=(S14)
    echo "== $c: $count flood connections, $seconds s" >&2
    rm -f "$work/to_flood" "$work/from_flood"
    mkfifo "$work/to_flood" "$work/from_flood"
    if [[ "$c" != unbound && "$c" != logins ]]; then
        "$bin" traffic <"$work/to_flood" >"$work/from_flood" &
        traffic=$!
        ( ulimit -n 1024 && exec "$bin" relaycase "$c" "$count" "$seconds" "$work/to_flood" \
              "$work/from_flood" ) || status=1
        wait "$traffic" || true
        continue
    fi
    # The flood's own limit: as high as the hard limit allows (it raises its soft limit itself).
    "$bin" flood "$count" "${station[@]}" <"$work/to_flood" >"$work/from_flood" &
    flood=$!
    ( ulimit -n 1024 && exec "$bin" service "$seconds" "$work/to_flood" "$work/from_flood" \
          "${station[@]}" ) || status=1
    wait "$flood" || true
done
exit "$status"
