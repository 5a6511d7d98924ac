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
source scripts/lib.sh fuzz
seconds=${1:-${VESK_FUZZ_SECONDS:-60}}
build=${VESK_FUZZ_BUILD:-build/fuzz}
targets=(parameter frame)

# CI runs this alongside other steps, so it installs nothing (packages.sh does).
need_packages clang-14 libclang-rt-14-dev pkg-config libssl-dev libjsoncpp-dev cmake make
cmake -S tests/fuzz -B "$build" -DCMAKE_CXX_COMPILER=clang++-14 >/dev/null
cmake --build "$build" -j"$(nproc)" >/dev/null

mkdir -p "$build/logs" "$build/findings"
for t in "${targets[@]}"; do
  mkdir -p "$build/corpus-$t"
  dict=()
  [ -f "tests/fuzz/$t.dict" ] && dict=(-dict="tests/fuzz/$t.dict")
  # The plugin logs every control call to stdout: closed, so it costs nothing.
  # libFuzzer stops itself after the given time; the limit bounds what it does not.
  background "fuzz $t" "$((seconds + 300))s" "$build/logs/$t.log" \
    "$build/${t}_fuzzer" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 \
    -close_fd_mask=1 -print_final_stats=1 -artifact_prefix="$build/findings/$t-" "${dict[@]}" \
    "$build/corpus-$t" "tests/fuzz/corpus/$t"
done
wait_background

for t in "${targets[@]}"; do
  if [ "${background_status[fuzz $t]}" -ne 0 ]; then
    log "fuzz $t: log $build/logs/$t.log" >&2
    grep -E 'fuzz check failed|ERROR:|runtime error|SUMMARY|Test unit written' "$build/logs/$t.log" >&2 \
      || tail -n 30 "$build/logs/$t.log" >&2
  else
    log "fuzz $t: $(sed -n 's/^stat::number_of_executed_units: *//p' "$build/logs/$t.log") inputs in $seconds s, no finding"
  fi
done
[ ${#failures[@]} -eq 0 ] || log "findings are in $build/findings/" >&2
summary_report "no findings"
