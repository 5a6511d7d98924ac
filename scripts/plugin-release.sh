#!/usr/bin/env bash
# The plugin's release folder for SDK integrators, in one command (as root on
# Debian 12: it installs the cross compilers it needs):
#   dist/veskplugin-<version>-win64/   veskplugin.dll (stripped), veskplugin.dll.debug,
#                                      INTEGRATION.md, LICENSE, CHANGELOG.md, SHA256SUMS
#   dist/veskplugin-<version>-win64.zip
# The plugin is built on its own, from a copy of just its sources, with no
# Node.js and no npm packages: mingw-w64 against the static libcrypto and
# jsoncpp of the Windows leg (scripts/win64/deps.sh, cached), with debug
# information that is then split off into veskplugin.dll.debug. The folder is
# checked at the end (contents, exports, imports, debug link, version resource).
#   VESK_PLUGIN_RELEASE_BUILD  build folder (default build/plugin-release)
#   VESK_DIST                  output folder (default dist)
set -euo pipefail
shopt -s inherit_errexit
cd "$(dirname "$0")/.."
root=$PWD
build=$(realpath -m "${VESK_PLUGIN_RELEASE_BUILD:-build/plugin-release}")
dist=$(realpath -m "${VESK_DIST:-dist}")
mingw=x86_64-w64-mingw32
start=$SECONDS
source scripts/lib.sh "plugin release"
# wine_exec and the Windows build folder of the Windows leg.
source scripts/win64/env.sh

bash scripts/apt-install.sh g++-mingw-w64-x86-64-posix gcc-mingw-w64-x86-64-posix mingw-w64-tools \
  binutils-mingw-w64-x86-64 cmake make pkg-config python3 dpkg-dev perl xz-utils googletest
deps=$(bash scripts/win64/deps.sh)
version=$(python3 -c 'import json; print(json.load(open("package.json"))["version"])')
# Upstream versions of the linked-in libraries, from their cache folder names.
dep_version() { tr ';' '\n' <<<"$deps" | sed -n "s|.*/$1-\([^-]*\)-.*|\1|p"; }

log "staging the plugin's sources in $build/source"
rm -rf "$build/source" "$build/out"
mkdir -p "$build/source"
cp -r CMakeLists.txt package.json cmake plugin "$build/source/"

log "building veskplugin.dll $version"
cmake -S "$build/source" -B "$build/cmake" -DCMAKE_BUILD_TYPE=Release \
  -DCMAKE_TOOLCHAIN_FILE="$build/source/cmake/mingw-w64.cmake" -DVESK_WIN64_DEPS="$deps" \
  -DVESK_BUILD_ADDON=OFF -DVESK_BUILD_TESTS=OFF -DVESK_OUT_DIR="$build/out" \
  -DCMAKE_C_FLAGS=-g -DCMAKE_CXX_FLAGS=-g >/dev/null
cmake --build "$build/cmake" --target veskplugin -j"$(nproc)"

name=veskplugin-$version-win64
out=$dist/$name
rm -rf "$out" "$out.zip"
mkdir -p "$out"
cp "$build/out/veskplugin.dll" "$out/"
(
  cd "$out"
  $mingw-objcopy --only-keep-debug veskplugin.dll veskplugin.dll.debug
  $mingw-strip --strip-all veskplugin.dll
  $mingw-objcopy --add-gnu-debuglink=veskplugin.dll.debug veskplugin.dll
)
sed -e "s/@VERSION@/$version/g" -e "s/@OPENSSL@/$(dep_version openssl)/g" \
  -e "s/@JSONCPP@/$(dep_version jsoncpp)/g" docs/veskplugin-integration.md >"$out/INTEGRATION.md"
cp LICENSE CHANGELOG.md "$out/"
(cd "$out" && sha256sum veskplugin.dll veskplugin.dll.debug >SHA256SUMS)
(cd "$dist" && python3 -m zipfile -c "$name.zip" "$name")

log "checking $out"
python3 tests/package/check_plugin_release.py "$out" "$out.zip" "$version"
# The released DLL, stripped as it ships, in the stand-in host under wine.
demo=$(win64_out_dir)/plugin_demo.exe
if [ -f "$demo" ] && declare -F wine_exec >/dev/null && [ -f "${VESK_WINE_ROOT:-/nonexistent}/.complete" ]; then
  log "running the released DLL in $demo"
  status=0
  (cd "$out" && wine_exec "$demo" --frames 500 --plugin "$(winpath "$out/veskplugin.dll")" \
     >"$build/demo.log" 2>&1 </dev/null) || status=$?
  grep -v '^<VeskGCM' "$build/demo.log" || true
  [ "$status" -eq 0 ] || { echo "the released DLL failed in the stand-in host (exit $status)" >&2; exit 1; }
else
  log "not run in the stand-in host: no $demo (bash scripts/win64/build.sh) or no wine root"
fi
log "$out and $out.zip made in $((SECONDS - start)) s"
