#!/usr/bin/env bash
# Builds the fuzz targets of tests/fuzz (clang, libFuzzer, AddressSanitizer and
# UndefinedBehaviorSanitizer) into build-fuzz/ and runs each on its seed corpus for a
# bounded time: VELTMOOR_FUZZ_SECONDS each (default 15), side by side on the machine's
# cores. Names given as arguments run only those targets. A finding fails the run and
# prints the reproducer.
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="$here/build-fuzz"
seconds="${VELTMOOR_FUZZ_SECONDS:-15}"
jobs="$(nproc 2>/dev/null || echo 2)"
seeds="$here/tests/fuzz/corpus"
data="$here/tests/data/rtcm"

cmake -S "$here" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVELTMOOR_UI=OFF \
      -DVELTMOOR_FUZZ=ON -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
      -DRTKLIB_INCLUDE_DIR="$here/build/third_party/rtklib" >/dev/null
cmake --build "$build" -j"$jobs"

targets=("$@")
if [ "${#targets[@]}" = 0 ]; then
  for src in "$here"/tests/fuzz/*_fuzz.cpp; do targets+=("$(basename "$src" .cpp)"); done
fi

export ASAN_OPTIONS="abort_on_error=1:detect_leaks=1"
export UBSAN_OPTIONS="halt_on_error=1:print_stacktrace=1"

# The targets run side by side, at most one per core, each for the same time.
echo "== fuzzing ${targets[*]} for ${seconds} s each, up to $jobs at once"
for t in "${targets[@]}"; do
  name="${t%_fuzz}"
  work="$build/corpus/$name"
  found="$build/findings/$name"
  rm -rf "$found" "$build/$name.rc"
  mkdir -p "$work" "$found"
  # Recorded streams behind a login, as stations send them.
  if [ "$name" = login ] && [ -d "$data" ]; then
    for f in "$data"/*.rtcm*; do
      { printf 'SOURCE pw\377 MP1\r\nSource-Agent: NTRIP RTKLIB/2.4.3\r\n\r\n'; head -c 1500 "$f"; } \
        > "$work/seed-$(basename "$f")"
    done
  fi
  while [ "$(jobs -pr | wc -l)" -ge "$jobs" ]; do wait -n || true; done
  (
    rc=0
    "$build/tests/fuzz/$t" -max_total_time="$seconds" -timeout=20 -rss_limit_mb=4096 \
      -print_final_stats=1 -artifact_prefix="$found/" "$work" "$seeds/$name" \
      >"$build/$name.log" 2>&1 || rc=$?
    echo "$rc" > "$build/$name.rc"
  ) &
done
wait

failed=0
for t in "${targets[@]}"; do
  name="${t%_fuzz}"
  found="$build/findings/$name"
  echo "== $name"
  if [ "$(cat "$build/$name.rc" 2>/dev/null)" != 0 ]; then
    tail -n 60 "$build/$name.log"
    for r in "$found"/*; do
      [ -f "$r" ] || continue
      echo "FINDING in $name: $r"
      echo "reproducer (hex): $(od -An -v -tx1 "$r" | tr -d ' \n')"
      echo "rerun: $build/tests/fuzz/$t $r"
    done
    failed=1
  else
    grep -E '^(#[0-9]+.*DONE|stat::number_of_executed_units)' "$build/$name.log" | tail -n 2
  fi
done
exit "$failed"
