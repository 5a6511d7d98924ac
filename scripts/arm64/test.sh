#!/usr/bin/env bash
# Runs the linux-arm64 build in build/arm64 in the pinned arm64 Node.js lines
# under qemu-user: in every line the smoke suite and the example cores'
# suite; in the lowest line (the engines floor) every addon suite. Emulation
# makes the full suites several times slower, so the other lines run only
# what shows that the addon loads and works there, and that their libuv keeps
# the contract the addon's pool queue assumes. Exits non-zero on any failure.
set -euo pipefail
shopt -s inherit_errexit
here=$(cd "$(dirname "$0")" && pwd)
source "$here/env.sh"
cd "$VESK_ROOT"

out_dir=$(arm64_out_dir)
[ -f "$out_dir/vesksdk.node" ] && [ -f "$out_dir/libcore_c.so" ] \
  || die "no arm64 build in $out_dir (run: bash scripts/arm64/build.sh)"
for f in "$out_dir/vesksdk.node" "$out_dir/libcore_c.so" "$out_dir/libcore_go.so"; do
  readelf -h "$f" | grep -q 'Machine:.*AArch64' || die "$f is not an arm64 ELF file"
done
export VESK_BUILD_DIR=$out_dir
# Emulated code runs several times slower: the suites stretch their children's
# time limits by this factor (tests/child_process.cjs).
export VESK_TIME_SCALE=4

# in_arm64 <label> <limit> <node> <arguments...>: one suite under qemu.
in_arm64() {
  local label=$1 limit=$2
  shift 2
  suite "$label" "$limit" bash "$here/exec.sh" "$@"
}
node_test=(--test --test-timeout=300000 --test-reporter=tap)

runtimes=$(arm64_nodes)
first=1
while read -r version node; do
  in_arm64 "smoke suite, arm64 node v$version" 10 "$node" tests/smoke/smoke.cjs
  if [ -n "$first" ]; then
    in_arm64 "addon suites, arm64 node v$version" 20 "$node" "${node_test[@]}" tests/addon/*.test.js
    first=
  else
    in_arm64 "example cores and libuv contract, arm64 node v$version" 10 "$node" "${node_test[@]}" \
      tests/addon/examples.test.js tests/addon/libuv_contract.test.js
  fi
done < <(sort -V <<<"$runtimes")

summary_report "all arm64 suites passed"
