#!/usr/bin/env bash
# Runs the Windows builds in build/win64 under wine: the addon's node --test
# suites in each pinned node.exe, once more in the newest node.exe copied under
# another name (an application that embeds Node.js: Node-API must come from
# whatever executable hosts the addon), the plugin's GoogleTest programs, the
# plugin unload host, the two header-only hosts, and the import/export checks
# of the two DLLs (the plugin's OpenSSL must name no folder a user may
# create), and the plugin under a planted OpenSSL configuration. Exits
# non-zero on any failure.
set -euo pipefail
shopt -s inherit_errexit nullglob
source "$(dirname "$0")/env.sh"
cd "$VESK_ROOT"

source "$VESK_ROOT/scripts/win64/suites.sh"

log "checking imports and exports"
if python3 scripts/win64/check-pe.py "$out_dir"; then
  summary+=("DLL imports and exports: ok")
else
  failures+=("DLL imports and exports")
fi

runtimes=$(bash scripts/win64/node-runtimes.sh)
last_major= last_exe=
while read -r major exe; do
  addon_suite "node$major" "node.exe $major" "$exe"
  last_major=$major last_exe=$exe
done <<<"$runtimes"

# The same suites in a program that embeds Node.js under a name of its own,
# with the raw calls on the addon's own pool too (the package's are there in
# every run): its waker finds libuv in that program as well.
embedder=$(renamed_node "$last_exe")
VESK_TEST_POOL=addon addon_suite "node$last_major-renamed" \
  "node.exe $last_major copied as vesk-client.exe, on the addon's pool" "$embedder"

plugin_suites

summary_report "all Windows suites passed"
