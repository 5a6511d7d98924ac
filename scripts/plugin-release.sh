#!/usr/bin/env bash
# The plugin's release folder for SDK integrators, in one command (as root on
# Debian 12: it installs the compilers and tools it needs):
#   dist/veskplugin-<version>-win64/   veskplugin.dll (stripped, signed when a certificate is given),
#                                      veskplugin.pdb, veskplugin.dll.debug, include/veskplugin.h,
#                                      INTEGRATION.md, CHANGELOG.md (the plugin's own), LICENSE,
#                                      THIRD-PARTY-NOTICES, SHA256SUMS
#   dist/veskplugin-<version>-win64.zip
# The plugin is built on its own, from a copy of just its sources, with no
# Node.js and no npm packages: clang and lld for mingw-w64 (the mingw runtime,
# libstdc++ and winpthread of Debian's -posix GCC) against the static
# libcrypto and jsoncpp of the Windows leg (scripts/win64/deps.sh, cached).
# lld writes the PDB that WinDbg and Visual Studio read and its CodeView entry
# in the DLL's debug directory; the DWARF for gdb is split off into
# veskplugin.dll.debug. No file may hold this machine's paths: the build runs
# in a mount namespace of its own with the build folder at
# /srv/veskplugin-<version> (clang 14 writes its whole command line into the
# CodeView build records, and lld its own into the PDB), and the debug
# information maps the sources to /veskplugin-<version>.
# The folder is checked at the end (contents, exports, imports, PDB and debug
# links, no build paths, signature, version resource), and the released DLL
# is run under wine by the stand-in host and the two header-only hosts.
#   VESK_PLUGIN_RELEASE_BUILD  build folder (default build/plugin-release)
#   VESK_DIST                  output folder (default dist)
# Authenticode signing with osslsigncode, only when VESK_SIGN_CERT is set:
#   VESK_SIGN_CERT             certificate (chain) file, PEM or DER
#   VESK_SIGN_KEY              its private key file (PEM or DER)
#   VESK_SIGN_KEY_PASSWORD_FILE  file with the key's password, if it has one
#   VESK_SIGN_TIMESTAMP_URL    RFC 3161 time-stamping service (optional)
#   VESK_SIGN_CA               CA file the signature is verified against
#                              (default: the certificate file itself)
set -euo pipefail
shopt -s inherit_errexit
cd "$(dirname "$0")/.."
root=$PWD
build=$(realpath -m "${VESK_PLUGIN_RELEASE_BUILD:-build/plugin-release}")
dist=$(realpath -m "${VESK_DIST:-dist}")
mingw=x86_64-w64-mingw32
start=$SECONDS
source scripts/lib.sh "plugin release"
# wine_exec, winpath and the Windows build folder of the Windows leg.
source scripts/win64/env.sh

bash scripts/apt-install.sh g++-mingw-w64-x86-64-posix gcc-mingw-w64-x86-64-posix mingw-w64-tools \
  binutils-mingw-w64-x86-64 cmake make pkg-config python3 dpkg-dev perl xz-utils googletest \
  clang-14 lld-14 llvm-14 osslsigncode
deps=$(bash scripts/win64/deps.sh)
version=$(python3 -c 'import json; print(json.load(open("package.json"))["version"])')
# Upstream versions of the linked-in libraries, from their cache folder names.
dep_version() { tr ';' '\n' <<<"$deps" | sed -n "s|.*/$1-\([^-]*\)-.*|\1|p"; }
neutral=/srv/veskplugin-$version

log "staging the plugin's sources and libraries in $build"
rm -rf "$build/source" "$build/deps" "$build/cmake" "$build/out"
mkdir -p "$build/source" "$build/deps"
cp -r CMakeLists.txt package.json cmake plugin "$build/source/"
# Copies of the static libraries whose pkg-config files name their place in
# the namespace, so that no cache path reaches a command line.
neutral_deps=()
while read -r prefix; do
  name=$(basename "$prefix")
  cp -a "$prefix" "$build/deps/$name"
  sed -i "s|$prefix|$neutral/deps/$name|g" "$build/deps/$name"/lib/pkgconfig/*.pc
  neutral_deps+=("$neutral/deps/$name")
done < <(tr ';' '\n' <<<"$deps")

# Runs inside the mount namespace: the build folder appears at $1.
# shellcheck disable=SC2016
inner='
set -euo pipefail
neutral=$1 build=$2 deps=$3 version=$4 jobs=$5
mount -t tmpfs -o mode=755 tmpfs /srv
mkdir -p "$neutral"
mount --bind "$build" "$neutral"
maps="-ffile-prefix-map=$neutral/source=/veskplugin-$version -ffile-prefix-map=$neutral=/veskplugin-$version/build"
debug="-g -gcodeview -gdwarf-4 $maps"
# CFLAGS, CXXFLAGS and LDFLAGS add to what the toolchain file sets. An empty
# --pdb= puts veskplugin.pdb beside the DLL; -pdbaltpath names it without a
# folder in the debug directory.
CFLAGS=$debug CXXFLAGS=$debug LDFLAGS="-Wl,--pdb= -Wl,--Xlink=-pdbaltpath:veskplugin.pdb" \
  cmake -S "$neutral/source" -B "$neutral/cmake" -DCMAKE_BUILD_TYPE=Release \
    -DCMAKE_TOOLCHAIN_FILE="$neutral/source/cmake/mingw-w64-clang.cmake" -DVESK_WIN64_DEPS="$deps" \
    -DVESK_BUILD_ADDON=OFF -DVESK_BUILD_TESTS=OFF -DVESK_OUT_DIR="$neutral/out" >/dev/null
cmake --build "$neutral/cmake" --target veskplugin -j"$jobs"
'
log "building veskplugin.dll $version (clang, lld) at $neutral"
deps_list=$(IFS=';'; echo "${neutral_deps[*]}")
jobs=$(nproc)
[ "$jobs" -le 8 ] || jobs=8
unshare --mount --propagation private -- \
  bash -c "$inner" plugin-release "$neutral" "$build" "$deps_list" "$version" "$jobs"

name=veskplugin-$version-win64
out=$dist/$name
rm -rf "$out" "$out.zip"
mkdir -p "$out/include"
cp "$build/out/veskplugin.dll" "$build/out/veskplugin.pdb" "$out/"
cp plugin/include/veskplugin.h "$out/include/"
(
  cd "$out"
  $mingw-objcopy --only-keep-debug veskplugin.dll veskplugin.dll.debug
  $mingw-strip --strip-all veskplugin.dll
  $mingw-objcopy --add-gnu-debuglink=veskplugin.dll.debug veskplugin.dll
)

signed=no
if [ -n "${VESK_SIGN_CERT:-}" ]; then
  [ -n "${VESK_SIGN_KEY:-}" ] || die "VESK_SIGN_CERT is set but VESK_SIGN_KEY is not"
  log "signing veskplugin.dll with $VESK_SIGN_CERT"
  sign=(osslsigncode sign -certs "$VESK_SIGN_CERT" -key "$VESK_SIGN_KEY" -h sha256
        -n "veskplugin $version" -in "$out/veskplugin.dll" -out "$build/veskplugin.signed.dll")
  [ -z "${VESK_SIGN_KEY_PASSWORD_FILE:-}" ] || sign+=(-readpass "$VESK_SIGN_KEY_PASSWORD_FILE")
  [ -z "${VESK_SIGN_TIMESTAMP_URL:-}" ] || sign+=(-ts "$VESK_SIGN_TIMESTAMP_URL")
  rm -f "$build/veskplugin.signed.dll"
  "${sign[@]}" >/dev/null
  mv "$build/veskplugin.signed.dll" "$out/veskplugin.dll"
  osslsigncode verify -CAfile "${VESK_SIGN_CA:-$VESK_SIGN_CERT}" -in "$out/veskplugin.dll" >"$build/verify.log" 2>&1 \
    || { cat "$build/verify.log" >&2; die "the signature does not verify"; }
  signed=yes
fi

if [ "$signed" = yes ]; then
  signing="This \`veskplugin.dll\` carries an Authenticode signature (SHA-256) of the release."
else
  signing="This \`veskplugin.dll\` is not signed: sign it with your own certificate, as you sign the rest of your application."
fi
python3 scripts/third-party-notices.py plugin "$out/THIRD-PARTY-NOTICES" \
  --openssl "$(dep_version openssl)" --jsoncpp "$(dep_version jsoncpp)"
python3 - docs/veskplugin-integration.md "$out/INTEGRATION.md" "$version" "$(dep_version openssl)" \
  "$(dep_version jsoncpp)" "$signing" <<'PY'
import sys
template, out, version, openssl, jsoncpp, signing = sys.argv[1:]
text = open(template).read()
for key, value in (('@VERSION@', version), ('@OPENSSL@', openssl), ('@JSONCPP@', jsoncpp), ('@SIGNING@', signing)):
    text = text.replace(key, value)
open(out, 'w').write(text)
PY
cp plugin/CHANGELOG.md "$out/CHANGELOG.md"
cp LICENSE "$out/"
(cd "$out" && sha256sum veskplugin.dll veskplugin.pdb veskplugin.dll.debug include/veskplugin.h >SHA256SUMS)
(cd "$dist" && python3 -m zipfile -c "$name.zip" "$name")

log "checking $out"
python3 tests/package/check_plugin_release.py "$out" "$out.zip" "$version" --signed "$signed" \
  --openssl "$(dep_version openssl)" --build-path "$build" --build-path "$root" --build-path "$VESK_WIN64_CACHE"

# The released DLL, stripped (and signed) as it ships, under wine: in the
# stand-in host, then in the two hosts built from the released header alone.
run_released() {  # label log program arguments...
  local label=$1 logfile=$2 status=0
  shift 2
  (cd "$out" && VESK_PLUGIN_DLL=$(winpath "$out/veskplugin.dll") wine_logged 10 "$logfile" "$@") || status=$?
  grep -v '^<VeskGCM' "$logfile" || true
  [ "$status" -eq 0 ] || die "the released DLL failed in $label (exit $status)"
}
bin=$(win64_out_dir)
if [ -f "$bin/plugin_demo.exe" ] && [ -f "$VESK_WINE_ROOT/.complete" ]; then
  log "running the released DLL in the stand-in host"
  run_released "the stand-in host" "$build/demo.log" "$bin/plugin_demo.exe" --frames 500 \
    --plugin "$(winpath "$out/veskplugin.dll")"
  for abi in gnu msvc; do
    log "running the released DLL in the header-only host ($abi ABI)"
    run_released "header_host_$abi" "$build/header_host_$abi.log" "$bin/header_host_$abi.exe"
  done
else
  log "not run under wine: no $bin/plugin_demo.exe (bash scripts/win64/build.sh) or no wine root"
fi
log "$out and $out.zip made in $((SECONDS - start)) s ($([ "$signed" = yes ] && echo signed || echo unsigned))"
