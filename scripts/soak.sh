#!/usr/bin/env bash
# Soak of the plugin library: 8 media threads pass 160-byte frames without
# pause while the parameters switch every millisecond and the engine is
# replaced (uninit/init) every 100 switches. Fails on a frame that is not the
# transform under a parameter set in force while it ran, and on memory growth
# from the first sample (a tenth into the run) to the last.
#
#   scripts/soak.sh [seconds]          default 60
#   scripts/soak.sh --tsan [seconds]   under ThreadSanitizer, default 15; no
#                                      memory bound (TSan's allocator keeps
#                                      freed blocks and has no heap figures)
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/lib.sh soak
tsan=0
if [ "${1:-}" = --tsan ]; then tsan=1; shift; fi

if [ "$tsan" -eq 1 ]; then
  seconds=${1:-15}
  build=${VESK_SOAK_BUILD:-build/soak-tsan}
  cmake -S tests/soak -B "$build" -DVESK_SOAK_TSAN=ON >/dev/null
  run=(env TSAN_OPTIONS="halt_on_error=1 exitcode=66" "$build/out/plugin_soak" --no-memory-check)
else
  seconds=${1:-60}
  build=${VESK_SOAK_BUILD:-build/soak}
  cmake -S tests/soak -B "$build" -DVESK_SOAK_TSAN=OFF >/dev/null
  run=("$build/out/plugin_soak")
fi
cmake --build "$build" -j"$(nproc)" >/dev/null
# Standard output carries the plugin's log lines (one per control call); the
# figures go to standard error.
# The soak stops itself after its time; the limit bounds what it does not.
bounded "$((seconds + 300))s" "${run[@]}" --seconds "$seconds" >/dev/null
