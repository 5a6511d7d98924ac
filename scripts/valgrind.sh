#!/usr/bin/env bash
# Runs the plugin's GoogleTest programs and the unload host under valgrind's
# memcheck: any invalid read or write, use of uninitialised memory or
# definite leak fails the run. Reachable blocks at exit (OpenSSL's and
# GoogleTest's globals) are not leaks.
#
#   scripts/valgrind.sh              (build folder $VESK_VALGRIND_BUILD, default build/valgrind)
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/lib.sh valgrind
build=${VESK_VALGRIND_BUILD:-build/valgrind}

# CI runs this alongside other steps, so it installs nothing (packages.sh does).
need_packages valgrind
programs=(plugin_tests plugin_concurrency_tests plugin_unload_host)
# The plugin and its test programs alone, with debug information for readable reports.
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVESK_BUILD_ADDON=OFF -DVESK_WITH_GO=OFF >/dev/null
cmake --build "$build" -j"$(nproc)" --target veskplugin "${programs[@]}" >/dev/null
out=$build/Release

# --fair-sched: valgrind runs one thread at a time; without a fair hand-over,
# the frame threads of the concurrency suite that wait for each other by
# yielding make almost no progress.
memcheck=(valgrind --tool=memcheck --error-exitcode=99 --leak-check=full
          --errors-for-leak-kinds=definite --show-leak-kinds=definite --track-origins=yes
          --fair-sched=yes -q)
# Left out here: the engine retirement load test. Its control thread
# replaces the engine 12,000 times and logs each call, and every log line is
# a write to standard output; under memcheck each system call waits for all
# the busy frame threads to take their turn, which makes it run for half an
# hour or more. The same path runs here with fewer rounds (ConcurrentFrames),
# and the load test itself in every other build, ASan and TSan included.
declare -A program_args=(
  [plugin_concurrency_tests]=--gtest_filter=-EngineRetirement.ReplacedEnginesAreReleasedWhileFramesNeverPause)
mkdir -p "$build/logs"
for program in "${programs[@]}"; do
  [ -x "$out/$program" ] || { note_run "valgrind $program (not built)" 1 "$SECONDS"; continue; }
  # 20 minutes each at most: a program that stalls under memcheck fails here.
  suite --log "$build/logs/$program.log" "valgrind $program" 20 \
    env -C "$out" "${memcheck[@]}" "./$program" ${program_args[$program]:-}
  if [ "$suite_status" -ne 0 ]; then
    log "valgrind $program: log $build/logs/$program.log" >&2
    grep -E '^==[0-9]+==|\[  FAILED  \]' "$build/logs/$program.log" | head -n 60 >&2 || true
  fi
done
summary_report "no memory errors, no definite leaks"
