#!/usr/bin/env bash
# The package as a user on Windows on arm64 installs it (called by
# scripts/package-test.sh): npm in arm64 node.exe 22, in the arm64 wine root
# under qemu, installs the tarball offline from the npm cache of the Linux
# install into a fresh application, where no compiler or build tool is at
# hand (checked). The consumer scripts then load the win32-arm64 prebuild in
# every pinned arm64 node.exe against the arm64 C test core, and the README's
# example C core, built for arm64, answers through the installed package.
# The programs run in a wine prefix of their own (a copy of the leg's), so
# that CI's suites of the leg, running alongside in the first, never hold
# them up.
#
#   scripts/win-arm64/package-test.sh <tarball> <npm cache> <app folder>
set -euo pipefail
shopt -s inherit_errexit
source "$(dirname "$0")/env.sh"
npm_cli=$(npm root -g)/npm/bin/npm-cli.js
[ -f "$npm_cli" ] || die "no npm-cli.js at $npm_cli"
out_dir=$(win64_out_dir)
core=$out_dir/core_c.dll example=$out_dir/example_core_c.dll
[ -f "$core" ] && [ -f "$example" ] || die "no arm64 cores in $out_dir (run: bash scripts/win-arm64/build.sh)"
[ $# -eq 3 ] || die "usage: $0 <tarball> <npm cache> <app folder>"
tarball=$(realpath "$1") cache=$(realpath "$2") app=$(realpath -m "$3")

shared=$VESK_WINE_ROOT$VESK_WINE_PREFIX
export VESK_WINE_PREFIX=$VESK_WINE_PREFIX-package
own=$VESK_WINE_ROOT$VESK_WINE_PREFIX
if [ ! -f "$own/.vesk-win10" ]; then
  [ -f "$shared/.vesk-win10" ] || die "no wine prefix in $shared (run: bash scripts/win64/wine-root.sh under scripts/win-arm64/env.sh)"
  rm -rf "$own" "$own.tmp"
  cp -a "$shared" "$own.tmp"
  mv "$own.tmp" "$own"
fi

# in_app <log> <node.exe> <arguments...>: in the app's folder, output into
# <log> (node.exe under wine cannot write to a Unix pipe); npm's folder is
# seen too. The machine's extra CA file is not in the root.
in_app() {
  local out=$1
  shift
  (cd "$app" && unset NODE_EXTRA_CA_CERTS &&
    VESK_WINE_BINDS="$(dirname "$(dirname "$npm_cli")")" wine_logged 10 "$out" "$@")
}

runtimes=$(bash "$VESK_ROOT/scripts/win64/node-runtimes.sh" | sort -n)
read -r major22 node22 <<<"$(head -n1 <<<"$runtimes")"
mkdir -p "$app"
cp "$VESK_ROOT"/tests/package/app/* "$app/"
printf '{ "name": "vesk-user-app", "version": "1.0.0", "private": true }\n' >"$app/package.json"
# shellcheck disable=SC2016
in_app "$app.tools.log" "$node22" -e '
  const { execFileSync } = require("node:child_process");
  for (const tool of ["cl", "clang", "clang-cl", "gcc", "g++", "cmake", "make", "nmake", "msbuild"]) {
    try { execFileSync(tool, ["--version"], { stdio: "ignore" }); } catch { continue; }
    console.error(`${tool} runs in the arm64 app`);
    process.exit(1);
  }' || { cat "$app.tools.log"; die "a compiler or build tool is at hand in the arm64 Windows app"; }

log "npm install in arm64 node.exe $major22 under wine on qemu into $app"
in_app "$app.npm-install.log" "$node22" "$(winpath "$npm_cli")" install --offline --no-audit --no-fund \
  --cache "$(winpath "$cache")" "$(winpath "$tarball")" \
  || { cat "$app.npm-install.log"; die "npm install in arm64 node.exe"; }
cat "$app.npm-install.log"
if grep -iE '(^|[^a-z])warn' "$app.npm-install.log"; then die "npm install in arm64 node.exe printed warnings (above)"; fi
[ ! -e "$app/node_modules/vesksdk/build" ] || die "the arm64 install built something"

binary='prebuilds\win32-arm64\node.napi.node'
while read -r major node; do
  log "arm64 consumers in node.exe $major"
  for script in cjs.cjs esm.mjs; do
    out=$app.$script-$major.log
    in_app "$out" "$node" "$script" "$(winpath "$core")" prebuild || { cat "$out"; die "$script in arm64 node.exe $major"; }
    cat "$out"
    # versions.binary, which the consumer prints, names the arm64 prebuild.
    grep -qF "$binary)" "$out" || die "$script in arm64 node.exe $major did not load the package's $binary"
  done
done <<<"$runtimes"

log "the README's example C core through the installed package, in arm64 node.exe $major22"
out=$app.example.log
# shellcheck disable=SC2016
in_app "$out" "$node22" -e '
  const assert = require("node:assert");
  const vesk = require("vesksdk");
  vesk.loadCore(process.argv[1]);
  assert.strictEqual(vesk.callCoreSync("greet", "arm64"), "Hello, arm64!");
  const texts = [];
  vesk.runCoreProcess("count", "3", (t) => texts.push(t)).then(() => {
    assert.strictEqual(texts.length, 12, texts.join(", "));
    console.log(`example core: greet and count (${texts.length} texts) through ${vesk.versions.binary}`);
  });' "$(winpath "$example")" || { cat "$out"; die "the example core in arm64 node.exe"; }
cat "$out"
grep -qF "$binary" "$out" || die "the example core ran without the package's $binary"
log "the arm64 Windows app loaded the win32-arm64 prebuild"
