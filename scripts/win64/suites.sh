# The suites of the Windows leg as functions, for scripts/win64/test.sh and
# the arm64 leg's scripts/win-arm64/test.sh; sourced after env.sh, in the
# clone's folder. Each notes its run in the summary and its failures in
# failures (lib.sh). Every program runs under wine within VESK_WINE_LIMIT
# minutes (default 10).

# The built programs, and the folder of their logs.
out_dir=$(win64_out_dir)
logs=$VESK_WIN64_BUILD/logs
mkdir -p "$logs"

# run_logged <log> <Windows program> <arguments...>: runs it under wine, then
# prints what it wrote.
run_logged() {
  local log=$1 status=0
  shift
  wine_logged "${VESK_WINE_LIMIT:-10}" "$log" "$@" || status=$?
  cat "$log"
  return "$status"
}

# tap_count <tap file> <pass|fail|skipped|tests>
tap_count() { awk -v k="$2" '$1 == "#" && $2 == k { n = $3 } END { print n + 0 }' "$1"; }

# tap_failures <tap file>: the failed tests' names on one line, so that the
# summary at the end of a long log says which ones.
tap_failures() {
  sed -n 's/^ *not ok [0-9]* - //p' "$1" | awk '{ printf "%s%s", (NR > 1 ? "; " : ""), $0 }'
}

# renamed_node <node.exe>: a copy of it under a name of its own (an
# application that embeds Node.js); prints its path.
renamed_node() {
  local embedder=$VESK_WIN64_BUILD/embedder/vesk-client.exe
  mkdir -p "$(dirname "$embedder")"
  cp "$1" "$embedder"
  echo "$embedder"
}

# addon_suite <log name> <what runs them> <node.exe> [test files...]
# (default: every addon suite)
addon_suite() {
  local id=$1 label=$2 exe=$3
  shift 3
  local files=("$@")
  [ ${#files[@]} -gt 0 ] || files=(tests/addon/*.test.js)
  local log=$logs/addon-$id.log tap=$logs/addon-$id.tap
  log "addon suites in $label"
  rm -f "$tap"
  local status=0 t=$SECONDS
  VESK_BUILD_DIR=$(winpath "$out_dir") run_logged "$log" "$exe" --test --test-timeout=300000 \
    --test-reporter=tap --test-reporter-destination=stdout \
    --test-reporter=tap --test-reporter-destination="$(winpath "$tap")" \
    "${files[@]}" || status=$?
  local pass=0 fail=0 skipped=0 failed_names=
  if [ -f "$tap" ]; then
    pass=$(tap_count "$tap" pass) fail=$(tap_count "$tap" fail) skipped=$(tap_count "$tap" skipped)
    failed_names=$(tap_failures "$tap")
  fi
  summary+=("addon suites, $label: $pass passed, $fail failed, $skipped skipped, $((SECONDS - t)) s")
  if [ "$status" -ne 0 ] || [ "$fail" -ne 0 ] || [ "$pass" -eq 0 ]; then
    failures+=("addon suites in $label (exit $status)${failed_names:+: $failed_names}")
  fi
}

# The GoogleTest programs: the plugin's, and the addon's native parts
# (addon_*), each named for what it tests.
native_suites() {
  local programs=("$out_dir"/*_test.exe "$out_dir"/*_tests.exe)
  if [ ${#programs[@]} -eq 0 ]; then
    failures+=("no native test programs (*_test.exe) in $out_dir")
    return
  fi
  local exe status name pass fail skipped t
  for exe in "${programs[@]}"; do
    name=$(basename "$exe" .exe)
    local kind=plugin
    [[ $name == addon_* ]] && kind=addon
    log "$kind suite $name"
    status=0 t=$SECONDS
    (cd "$out_dir" && run_logged "$logs/$name.log" "$exe" --gtest_color=no) || status=$?
    pass=$(sed -n 's/^\[  PASSED  \] \([0-9]*\) test.*/\1/p' "$logs/$name.log")
    fail=$(sed -n 's/^\[  FAILED  \] \([0-9]*\) test.*/\1/p' "$logs/$name.log")
    skipped=$(sed -n 's/^\[  SKIPPED \] \([0-9]*\) test.*/\1/p' "$logs/$name.log")
    summary+=("$kind $name: ${pass:-0} passed, ${fail:-0} failed, ${skipped:-0} skipped, $((SECONDS - t)) s")
    [ "$status" -eq 0 ] || failures+=("$kind suite $name (exit $status)")
  done
}

# The SDK's way of using the plugin: load, use and unload veskplugin.dll in
# several rounds with media threads alive, then a normal exit (status 0). The
# second run first loads and frees the DLL 1,500 times with no plugin object
# (a host that only reads its version): TLS indexes and memory must stay flat.
unload_host() {
  local exe=$out_dir/plugin_unload_host.exe
  [ -f "$exe" ] || return 0
  local name args status t
  for name in plugin_unload_host plugin_unload_host-bare-cycles; do
    args=()
    [ "$name" = plugin_unload_host ] || args=(1 --bare-cycles 1500)
    log "$name"
    status=0 t=$SECONDS
    (cd "$out_dir" && run_logged "$logs/$name.log" "$exe" "${args[@]}") || status=$?
    summary+=("$name: exit status $status, $((SECONDS - t)) s")
    [ "$status" -eq 0 ] || failures+=("$name (exit $status)")
    # Its last line comes from the exit handler it registered first, which
    # runs after OpenSSL's and any other the plugin left: a crash in one of
    # those would end the process before it, and wine may still report 0.
    grep -q '^plugin_unload_host: exit handlers done' "$logs/$name.log" ||
      failures+=("$name (exit handlers did not finish)")
  done
}

# The configuration planted where the DLL's libcrypto would look without
# OPENSSL_CONF (native_suites ran the same program through OPENSSL_CONF). Wine
# programs run one at a time, and the program removes the file before it
# ends.
planted_default_config() {
  local exe=$out_dir/plugin_config_tests.exe
  [ -f "$exe" ] || { failures+=("no $exe"); return; }
  log "plugin suite plugin_config_tests at the default configuration path"
  local status=0 t=$SECONDS log=$logs/plugin_config_tests-default-path.log
  (cd "$out_dir" && run_logged "$log" "$exe" --plant-at-default-path --gtest_color=no) || status=$?
  summary+=("plugin plugin_config_tests at the default path: $(sed -n 's/^\[  PASSED  \] \([0-9]*\) test.*/\1/p' "$log") passed, exit status $status, $((SECONDS - t)) s")
  [ "$status" -eq 0 ] || failures+=("plugin_config_tests at the default path (exit $status)")
}

# The two hosts built from the public header alone (tests/header_hosts): the
# GNU and the Microsoft C++ ABI against the same DLL.
header_hosts() {
  local abi exe status t
  for abi in gnu msvc; do
    exe=$out_dir/header_host_$abi.exe
    log "header-only host, $abi ABI"
    status=0 t=$SECONDS
    [ -f "$exe" ] || { failures+=("no $exe"); continue; }
    (cd "$out_dir" && run_logged "$logs/header_host_$abi.log" "$exe") || status=$?
    summary+=("header_host_$abi: $(grep -E '^[0-9]+ passed, [0-9]+ failed' "$logs/header_host_$abi.log" \
      || echo 'no result line'), exit status $status, $((SECONDS - t)) s")
    [ "$status" -eq 0 ] || failures+=("header_host_$abi (exit $status)")
  done
}

# The plugin's programs: its GoogleTest programs and the addon's native ones,
# the configuration planted at the default path, the unload host and the two
# header-only hosts.
plugin_suites() {
  native_suites
  planted_default_config
  unload_host
  header_hosts
}
