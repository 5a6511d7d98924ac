#!/usr/bin/env bash
# Builds the plugin's libFuzzer targets (tests/fuzz) with clang and runs every
# target at the same time for a bounded time, each from its seed corpus.
# Fails on any crash, sanitizer report or oracle mismatch, and names the input.
#
#   scripts/fuzz.sh [seconds per target]     (default 60, or $VESK_FUZZ_SECONDS)
#
# New inputs go to $VESK_FUZZ_BUILD/corpus-<target>, never into the
# repository; a finding is written to $VESK_FUZZ_BUILD/findings/ and belongs,
# once the fault is fixed, in tests/fuzz/corpus/<target>/ as a regression case.
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-${VESK_FUZZ_SECONDS:-60}}
build=${VESK_FUZZ_BUILD:-build/fuzz}
targets=(parameter frame)

bash scripts/apt-install.sh clang-14 libclang-rt-14-dev pkg-config libssl-dev libjsoncpp-dev cmake make
cmake -S tests/fuzz -B "$build" -DCMAKE_CXX_COMPILER=clang++-14 >/dev/null
cmake --build "$build" -j"$(nproc)" >/dev/null

mkdir -p "$build/logs" "$build/findings"
pids=()
for t in "${targets[@]}"; do
  mkdir -p "$build/corpus-$t"
  dict=()
  [ -f "tests/fuzz/$t.dict" ] && dict=(-dict="tests/fuzz/$t.dict")
  # The plugin logs every control call to stdout: closed, so it costs nothing.
  # libFuzzer stops itself after the given time; timeout bounds what it does not.
  timeout --kill-after=30 $((seconds + 300)) "$build/${t}_fuzzer" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 \
    -close_fd_mask=1 -print_final_stats=1 -artifact_prefix="$build/findings/$t-" "${dict[@]}" \
    "$build/corpus-$t" "tests/fuzz/corpus/$t" >"$build/logs/$t.log" 2>&1 &
  pids+=($!)
done

failed=()
for i in "${!targets[@]}"; do
  t=${targets[$i]}
  status=0
  wait "${pids[$i]}" || status=$?
  runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$build/logs/$t.log")
  if [ "$status" -eq 0 ]; then
    echo "fuzz $t: ${runs:-?} inputs in ${seconds} s, no finding"
  else
    echo "fuzz $t: FAILED (exit $status); log $build/logs/$t.log" >&2
    grep -E 'fuzz check failed|ERROR:|runtime error|SUMMARY|Test unit written' "$build/logs/$t.log" >&2 || tail -n 30 "$build/logs/$t.log" >&2
    failed+=("$t")
  fi
done
[ ${#failed[@]} -eq 0 ] || { echo "fuzz: findings in ${failed[*]} (inputs in $build/findings/)" >&2; exit 1; }
