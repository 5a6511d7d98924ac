#!/usr/bin/env bash
# Runs the Windows arm64 build in build/win-arm64 in the arm64 wine root,
# under qemu: the import/export checks of the two DLLs (built for arm64),
# the plugin's GoogleTest programs, the plugin under a planted OpenSSL
# configuration, the unload host and the two header-only hosts, as the x64 leg
# runs them (scripts/win64/suites.sh); then every addon suite in the lowest
# pinned arm64 node.exe (the engines floor), the smoke suite, the example
# cores' suite and the libuv contract in the others, and the smoke suite in the newest one copied
# under another name (Node-API from whatever executable hosts the addon).
# Exits non-zero on any failure.
set -euo pipefail
shopt -s inherit_errexit nullglob
source "$(dirname "$0")/env.sh"
cd "$VESK_ROOT"

# Emulated code runs several times slower: the suites stretch their
# children's time limits by this factor (tests/child_process.cjs), and each
# program under wine has longer to finish.
export VESK_TIME_SCALE=4
export VESK_WINE_LIMIT=30
source "$VESK_ROOT/scripts/win64/suites.sh"
[ -f "$out_dir/vesksdk.node" ] || die "no arm64 build in $out_dir (run: bash scripts/win-arm64/build.sh)"

log "checking imports, exports and machine"
if python3 scripts/win64/check-pe.py "$out_dir" --machine arm64; then
  summary+=("DLL imports, exports and machine (arm64): ok")
else
  failures+=("DLL imports, exports and machine (arm64)")
fi

# The plugin's programs first: they take minutes where the addon suites take
# a quarter of an hour.
plugin_suites

# smoke <log name> <what runs it> <node.exe>
smoke() {
  local log=$logs/smoke-$1.log status=0 t=$SECONDS
  log "smoke suite in $2"
  VESK_BUILD_DIR=$(winpath "$out_dir") run_logged "$log" "$3" tests/smoke/smoke.cjs || status=$?
  summary+=("smoke suite, $2: $(grep -E '^smoke: [0-9]+ passed' "$log" || echo 'no result line'), exit $status, $((SECONDS - t)) s")
  [ "$status" -eq 0 ] || failures+=("smoke suite in $2 (exit $status)")
}

runtimes=$(bash scripts/win64/node-runtimes.sh | sort -n)
no_go_reason="Go 1.19's windows/arm64 runtime mishandles exceptions on threads it did not make"
first=1 last_major= last_exe=
while read -r major exe; do
  if [ -n "$first" ]; then
    # The Go cores are built by Debian 12's Go 1.19, whose windows/arm64
    # runtime takes exceptions raised on threads it did not make for its own
    # and spins on "signal received on thread not created by Go" (fixed in Go
    # 1.20): the Go suites are skipped in every line here. The example Go
    # core, which defers a recover in every export, times out there too, on
    # either pool (most likely the same runtime); the C example core runs.
    VESK_NO_GO=1 VESK_NO_GO_REASON="$no_go_reason" addon_suite "arm64-node$major" "arm64 node.exe $major" "$exe"
    first=
  else
    smoke "arm64-node$major" "arm64 node.exe $major" "$exe"
    VESK_NO_GO=1 VESK_NO_GO_REASON="$no_go_reason" \
      addon_suite "arm64-node$major-examples" "arm64 node.exe $major, example cores and libuv contract" "$exe" \
      tests/addon/examples.test.js tests/addon/libuv_contract.test.js
  fi
  last_major=$major last_exe=$exe
done <<<"$runtimes"

embedder=$(renamed_node "$last_exe")
smoke "arm64-node$last_major-renamed" "arm64 node.exe $last_major copied as vesk-client.exe" "$embedder"


summary_report "all Windows arm64 suites passed"
