#!/usr/bin/env bash
# Builds with AddressSanitizer+UndefinedBehaviorSanitizer and with
# ThreadSanitizer, and runs the suites that can run under them. Node.js is not
# instrumented, so the sanitizer runtime is preloaded into it, and only the C
# core is used: the Go runtime does not run under the sanitizers.
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/lib.sh sanitizers

run_node_suites() {  # build-dir runtime-library options-var options files...
  local dir=$1 runtime=$2 optvar=$3 options=$4
  shift 4
  env LD_PRELOAD="$(gcc -print-file-name="$runtime")" "$optvar=$options" \
    VESK_BUILD_DIR="$dir/Release" VESK_NO_GO=1 node --test --test-timeout=600000 "$@"
}

log "ASan+UBSan"
bash scripts/build.sh build/asan -DVESK_SANITIZE=ON -DVESK_WITH_GO=OFF
node scripts/check-test-timeouts.js build/asan
ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
  ctest --test-dir build/asan --output-on-failure --timeout 1200 -j"$(nproc)"
# Leak checking is off inside node: V8 and libuv keep memory until exit.
run_node_suites build/asan libasan.so ASAN_OPTIONS detect_leaks=0 tests/addon/*.test.js
# Leak checking on for one run: environments that end with calls in flight
# leave nothing of the addon's behind.
bounded 5 env LD_PRELOAD="$(gcc -print-file-name=libasan.so)" ASAN_OPTIONS=detect_leaks=1 \
  LSAN_OPTIONS="suppressions=$PWD/tests/addon/lsan-env-end.supp" VESK_BUILD_DIR=build/asan/Release \
  node tests/addon/leak-env-end.js
# The same in Deno, which completes no call of an ended environment and keeps
# its own Node-API records of each: only what the addon allocated may not be
# left. Deno is the pinned one of scripts/node-lines.sh, when installed.
deno=${VESK_NODE_LINES_CACHE:-/var/cache/vesk-node-lines}/hosts-$(sha256sum scripts/node-lines/package-lock.json | cut -c1-16)/node_modules/deno-linux-x64-glibc/deno
if [ -x "$deno" ]; then
  reports=$(mktemp -d)
  bounded 5 env LD_PRELOAD="$(gcc -print-file-name=libasan.so)" ASAN_OPTIONS=detect_leaks=1 \
    LSAN_OPTIONS="suppressions=$PWD/tests/addon/lsan-env-end.supp:log_path=$reports/lsan:exitcode=0" \
    VESK_BUILD_DIR=build/asan/Release "$deno" run -A tests/addon/leak-env-end.js
  node tests/addon/lsan-report-check.js "$reports"/lsan.*
  rm -rf "$reports"
else
  log "Deno is not installed (scripts/node-lines.sh installs it): its leak check is skipped"
fi

log "TSan"
bash scripts/build.sh build/tsan -DVESK_TSAN=ON -DVESK_WITH_GO=OFF
node scripts/check-test-timeouts.js build/tsan
TSAN_OPTIONS=halt_on_error=1 ctest --test-dir build/tsan --output-on-failure --timeout 1200 -j"$(nproc)"
# The frame path of the benchmark's checks: 8 media threads and parameter
# changes under traffic.
TSAN_OPTIONS=halt_on_error=1 bounded 10 build/tsan/Release/plugin_bench --quick >/dev/null
# The progress path (texts posted from the core's threads into the addon's
# queue, delivered in slices), calls given up through their cell, the async
# calls on Node's pool, exceptions from the core, and the name
# caches that environments on other threads bring up to date when the core
# changes.
run_node_suites build/tsan libtsan.so TSAN_OPTIONS \
  "halt_on_error=1 exitcode=66 suppressions=$PWD/tests/addon/tsan-node.supp" \
  tests/addon/process.test.js tests/addon/async.test.js tests/addon/sync.test.js \
  tests/addon/environments.test.js tests/addon/pool.test.js tests/addon/exceptions.test.js \
  tests/addon/abort.test.js tests/addon/progress_delivery.test.js
