#!/usr/bin/env bash
# The package as a user on linux-arm64 installs it (called by
# scripts/package-test.sh): npm in arm64 Node.js 22 under qemu-user installs
# the tarball, offline from the npm cache of the Linux install, into a fresh
# application, with nothing on PATH but that Node.js and with a root for
# qemu that holds only the C and C++ runtime libraries: no compiler, CMake or
# headers. The consumer scripts then load the linux-arm64 prebuild in every
# pinned arm64 line against the arm64 C test core.
#
#   scripts/arm64/package-test.sh <tarball> <npm cache> <app folder>
set -euo pipefail
shopt -s inherit_errexit
here=$(cd "$(dirname "$0")" && pwd)
source "$here/env.sh"
[ $# -eq 3 ] || die "usage: $0 <tarball> <npm cache> <app folder>"
tarball=$(realpath "$1") cache=$(realpath "$2") app=$(realpath -m "$3")
core=$(arm64_out_dir)/libcore_c.so
[ -f "$core" ] || die "no arm64 C test core at $core (run: bash scripts/arm64/build.sh)"
npm_cli=$(npm root -g)/npm/bin/npm-cli.js
[ -f "$npm_cli" ] || die "no npm-cli.js at $npm_cli"

# What an arm64 image without build tools has: the dynamic loader, glibc,
# libstdc++, libgcc_s and libatomic (Node.js 26), for Node.js and the addon.
root=$app.root
mkdir -p "$root/lib"
for lib in ld-linux-aarch64.so.1 libc.so.6 libm.so.6 libdl.so.2 libpthread.so.0 librt.so.1 \
           libatomic.so.1 libstdc++.so.6 libgcc_s.so.1; do
  cp -L "$VESK_ARM64_LIBS/lib/$lib" "$root/lib/"
done
export VESK_ARM64_LIBS=$root

# in_app <node> <arguments...>: in the app's folder, with only <node>'s folder
# on PATH, within 5 minutes.
in_app() {
  local node=$1
  shift
  (cd "$app" && bounded 5 bash "$here/exec.sh" env PATH="$(dirname "$node")" "$node" "$@")
}

runtimes=$(arm64_nodes | sort -V)
node22=$(head -n1 <<<"$runtimes" | cut -d' ' -f2-)
mkdir -p "$app"
cp "$VESK_ROOT"/tests/package/app/* "$app/"
printf '{ "name": "vesk-user-app", "version": "1.0.0", "private": true }\n' >"$app/package.json"
in_app "$node22" -e '
  const { execFileSync } = require("node:child_process");
  for (const tool of ["cc", "gcc", "c++", "g++", "cmake", "make"]) {
    try { execFileSync(tool, ["--version"], { stdio: "ignore" }); } catch { continue; }
    console.error(`${tool} runs in the arm64 app`);
    process.exit(1);
  }' || die "a compiler or build tool is at hand in the arm64 app: the test would not show that none is needed"

log "npm install in arm64 Node.js $(head -n1 <<<"$runtimes" | cut -d' ' -f1) under qemu into $app"
out=$app.npm-install.log
in_app "$node22" "$npm_cli" install --offline --no-audit --no-fund --cache "$cache" "$tarball" >"$out" 2>&1 \
  || { cat "$out"; die "npm install in arm64 Node.js"; }
cat "$out"
if grep -iE '(^|[^a-z])warn' "$out"; then die "npm install in arm64 Node.js printed warnings (above)"; fi
[ ! -e "$app/node_modules/vesksdk/build" ] || die "the arm64 install built something"

binary=$app/node_modules/vesksdk/prebuilds/linux-arm64/node.napi.glibc.node
while read -r version node; do
  log "arm64 consumers in node v$version"
  for script in cjs.cjs esm.mjs; do
    out=$app.$script-$version.log
    in_app "$node" "$script" "$core" prebuild >"$out" 2>&1 || { cat "$out"; die "$script in arm64 node v$version"; }
    cat "$out"
    # versions.binary, which the consumer prints, names the arm64 prebuild.
    grep -qF "(prebuild $binary)" "$out" || die "$script in arm64 node v$version did not load $binary"
  done
done <<<"$runtimes"
log "the arm64 app loaded the linux-arm64 prebuild"
