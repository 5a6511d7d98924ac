#!/usr/bin/env bash
# The plugin's release folder for SDK integrators, in one command (as root on
# Debian 12: it installs the compilers and tools it needs):
#   dist/veskplugin-<version>-win64/   veskplugin.dll (stripped, signed when a certificate is given),
#                                      veskplugin.lib (import library), veskplugin.def,
#                                      veskplugin.pdb, veskplugin.dll.debug, include/veskplugin.h,
#                                      samples/ (the two header-only hosts and their build script),
#                                      INTEGRATION.md, CHANGELOG.md (the plugin's own), LICENSE,
#                                      THIRD-PARTY-NOTICES, SHA256SUMS
#   dist/veskplugin-<version>-win64.zip
# With --arch arm64 (or VESK_PLUGIN_ARCH=arm64), the same for Windows on
# arm64 beside it, dist/veskplugin-<version>-win-arm64/ and its .zip: built
# with zig's clang and lld for aarch64-windows-gnu (the arm64 leg's toolchain,
# scripts/win-arm64/, and its libraries), whose debug information is the PDB
# alone (CodeView; there is no DWARF to split off, so no veskplugin.dll.debug),
# checked the same way and run under the arm64 wine root.
# The plugin is built on its own, from a copy of just its sources, with no
# Node.js and no npm packages: clang and lld for mingw-w64 (the mingw runtime,
# libstdc++ and winpthread of Debian's -posix GCC) against the static
# libcrypto of the Windows leg (scripts/win64/deps.sh, cached).
# lld writes the PDB that WinDbg and Visual Studio read and its CodeView entry
# in the DLL's debug directory; the DWARF for gdb is split off into
# veskplugin.dll.debug. No file may hold this machine's paths: clang 14
# writes its whole command line into the CodeView build records, and lld its
# own into the PDB. So the build runs in a mount namespace of its own with the
# build folder at /srv/veskplugin-<version> and the toolchain mounted inside
# it (toolchain/: LLVM, the mingw-w64 headers and libraries, GCC's libstdc++),
# with an empty environment (a LIBRARY_PATH or the like of the machine would
# reach lld's command line), and the debug information maps the sources to
# /veskplugin-<version>. Unreferenced code is dropped (--gc-sections; lld for
# mingw links with -opt:noref otherwise).
# The folder is checked at the end (contents, exports, import library,
# imports, PDB and debug links, no path outside the build folder, signature,
# version resource), and the released DLL is run under wine by the stand-in
# host and by the two sample hosts, built from the release's own samples
# folder with its build script and linked through its veskplugin.lib.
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
arch=${VESK_PLUGIN_ARCH:-x64}
[ "${1:-}" != --arch ] || arch=${2:-}
case $arch in
  x64) release_suffix=win64 ;;
  arm64) release_suffix=win-arm64 ;;
  *) echo "usage: $0 [--arch x64|arm64]" >&2; exit 2 ;;
esac
build=$(realpath -m "${VESK_PLUGIN_RELEASE_BUILD:-build/plugin-release}")
[ "$arch" = x64 ] || build=$build-$arch
dist=$(realpath -m "${VESK_DIST:-dist}")
mingw=x86_64-w64-mingw32
start=$SECONDS
source scripts/lib.sh "plugin release"
# wine_exec, winpath and the Windows build folder of the Windows leg (of the
# arm64 one: its wine root, cache, build folder and toolchain).
if [ "$arch" = arm64 ]; then
  source scripts/win-arm64/env.sh
  mingw=$VESK_MINGW
else
  source scripts/win64/env.sh
fi

if [ "$arch" = arm64 ]; then
  # The arm64 leg's packages, which scripts/packages.sh installs (CI runs this
  # alongside other steps: it installs nothing), and its zig commands.
  bash scripts/win-arm64/packages.sh --check
  warm_bin=$(warm_toolchain)
  export PATH=$warm_bin:$PATH
else
  bash scripts/apt-install.sh g++-mingw-w64-x86-64-posix gcc-mingw-w64-x86-64-posix mingw-w64-tools \
    binutils-mingw-w64-x86-64 cmake make pkg-config python3 dpkg-dev perl xz-utils googletest \
    clang-14 lld-14 llvm-14 osslsigncode
fi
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
  for pc in "$build/deps/$name"/lib/pkgconfig/*.pc; do
    [ ! -f "$pc" ] || sed -i "s|$prefix|$neutral/deps/$name|g" "$pc"
  done
  neutral_deps+=("$neutral/deps/$name")
done < <(tr ';' '\n' <<<"$deps")

# What each build does first inside the mount namespace: the build folder at
# $neutral, and an empty toolchain folder in it.
# shellcheck disable=SC2016
neutral_folders='
mount -t tmpfs -o mode=755 tmpfs /srv
mkdir -p "$neutral"
mount --bind "$build" "$neutral"
tools=$neutral/toolchain
mkdir -p "$tools"
mount -t tmpfs -o mode=755 tmpfs "$tools"
tools=$neutral/toolchain
'
# Runs inside the mount namespace, in an empty environment: the build folder
# appears at $1, the toolchain at $1/toolchain.
# shellcheck disable=SC2016
inner='
set -euo pipefail
neutral=$1 build=$2 deps=$3 version=$4 jobs=$5 gcc=$6 mingw=$7
'"$neutral_folders"'
mkdir -p "$tools/llvm" "$tools/$mingw" "$tools/share/mingw-w64" "$tools/lib/gcc/$mingw/$(basename "$gcc")"
mount --bind /usr/lib/llvm-14 "$tools/llvm"
mount --bind "/usr/$mingw" "$tools/$mingw"
# Debian links the mingw-w64 headers there from usr/share.
mount --bind /usr/share/mingw-w64 "$tools/share/mingw-w64"
mount --bind "$gcc" "$tools/lib/gcc/$mingw/$(basename "$gcc")"
maps="-ffile-prefix-map=$neutral/source=/veskplugin-$version -ffile-prefix-map=$neutral=/veskplugin-$version/build"
debug="-g -gcodeview -gdwarf-4 $maps"
sections="-ffunction-sections -fdata-sections"
# CFLAGS, CXXFLAGS and LDFLAGS add to what the toolchain file sets. An empty
# --pdb= puts veskplugin.pdb beside the DLL; -pdbaltpath names it without a
# folder in the debug directory.
CFLAGS="$debug $sections" CXXFLAGS="$debug $sections" \
LDFLAGS="-Wl,--pdb= -Wl,--Xlink=-pdbaltpath:veskplugin.pdb -Wl,--gc-sections" \
  cmake -S "$neutral/source" -B "$neutral/cmake" -DCMAKE_BUILD_TYPE=Release \
    -DCMAKE_TOOLCHAIN_FILE="$neutral/source/cmake/mingw-w64-clang.cmake" -DVESK_TOOLCHAIN_ROOT="$tools" \
    -DVESK_WIN64_DEPS="$deps" -DVESK_BUILD_ADDON=OFF -DVESK_BUILD_TESTS=OFF -DVESK_OUT_DIR="$neutral/out" >/dev/null
cmake --build "$neutral/cmake" --target veskplugin -j"$jobs"
'
# The arm64 build, in the same namespace and environment: zig's package at
# $1/toolchain/zig, and zig's cache for this release's folder (the C and C++
# runtimes it builds for the target, with their paths under $1) kept in the
# arm64 cache between runs, at $1/toolchain/zig-cache; the mingw-style
# commands are written for those places.
# shellcheck disable=SC2016
inner_arm64='
set -euo pipefail
neutral=$1 build=$2 deps=$3 version=$4 jobs=$5 zig=$6 zig_cache=$7
'"$neutral_folders"'
mkdir -p "$tools/zig" "$tools/zig-cache"
mount --bind "$zig" "$tools/zig"
mount --bind "$zig_cache" "$tools/zig-cache"
bash "$neutral/source/wrappers.sh" "$tools/zig" "$tools/bin"
maps="-ffile-prefix-map=$neutral/source=/veskplugin-$version -ffile-prefix-map=$neutral=/veskplugin-$version/build"
debug="-g -gcodeview $maps"
sections="-ffunction-sections -fdata-sections"
# zig names the PDB after the DLL, beside it, and only by its name in the
# debug directory.
CFLAGS="$debug $sections" CXXFLAGS="$debug $sections" LDFLAGS="-Wl,--gc-sections" VESK_WARM_BIN=$tools/bin \
  cmake -S "$neutral/source" -B "$neutral/cmake" -DCMAKE_BUILD_TYPE=Release \
    -DCMAKE_TOOLCHAIN_FILE="$neutral/source/cmake/aarch64-windows.cmake" \
    -DVESK_WIN64_DEPS="$deps" -DVESK_BUILD_ADDON=OFF -DVESK_BUILD_TESTS=OFF -DVESK_OUT_DIR="$neutral/out" >/dev/null
VESK_WARM_BIN=$tools/bin cmake --build "$neutral/cmake" --target veskplugin -j"$jobs"
'
deps_list=$(IFS=';'; echo "${neutral_deps[*]}")
jobs=$(nproc)
[ "$jobs" -le 8 ] || jobs=8
if [ "$arch" = arm64 ]; then
  log "building veskplugin.dll $version for arm64 (zig's clang and lld) at $neutral"
  cp scripts/win-arm64/toolchain/wrappers.sh "$build/source/"
  zig_cache=$VESK_WIN64_CACHE/zig-release-cache-$version
  mkdir -p "$zig_cache"
  unshare --mount --propagation private -- \
    env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin LC_ALL=C.UTF-8 HOME=/nonexistent \
    bash -c "$inner_arm64" plugin-release "$neutral" "$build" "$deps_list" "$version" "$jobs" \
    "$(warm_zig_dir)" "$zig_cache"
else
  log "building veskplugin.dll $version (clang, lld) at $neutral"
  # The GCC folder that holds libstdc++ for the target (gcc/<triple>/12-posix).
  gcc_dir=$(dirname "$($mingw-g++-posix -print-file-name=libstdc++.a)")
  unshare --mount --propagation private -- \
    env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin LC_ALL=C.UTF-8 HOME=/nonexistent \
    bash -c "$inner" plugin-release "$neutral" "$build" "$deps_list" "$version" "$jobs" "$gcc_dir" "$mingw"
fi

name=veskplugin-$version-$release_suffix
out=$dist/$name
rm -rf "$out" "$out.zip"
mkdir -p "$out/include"
cp "$build/out/veskplugin.dll" "$build/out/veskplugin.pdb" "$build/out/veskplugin.lib" \
  plugin/veskplugin.def "$out/"
cp plugin/include/veskplugin.h "$out/include/"
mkdir -p "$out/samples"
cp tests/header_hosts/header_host.cpp tests/header_hosts/kernel32.def tests/header_hosts/build-samples.sh \
  tests/header_hosts/README.md "$out/samples/"
debug_files=()
if [ "$arch" = x64 ]; then
  (
    cd "$out"
    $mingw-objcopy --only-keep-debug veskplugin.dll veskplugin.dll.debug
    $mingw-strip --strip-all veskplugin.dll
    $mingw-objcopy --add-gnu-debuglink=veskplugin.dll.debug veskplugin.dll
  )
  debug_files=(veskplugin.dll.debug)
else
  # The symbol table lld leaves; the debug information is all in the PDB.
  llvm-strip-14 --strip-all "$out/veskplugin.dll"
fi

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
# OpenSSL's licence from the source tree that was built (scripts/win64/deps.sh).
openssl_prefix=$(tr ';' '\n' <<<"$deps" | grep '/openssl-')
notices=(--arch "$arch")
[ "$arch" = x64 ] || notices+=(--arm64-licences "$(win64_out_dir)/licences")
python3 scripts/third-party-notices.py plugin "$out/THIRD-PARTY-NOTICES" \
  --openssl "$(dep_version openssl)" --openssl-licence "$openssl_prefix/LICENSE.txt" \
  --openssl-source "$openssl_prefix/SOURCE" "${notices[@]}"
openssl_debian=$(sed -n 's/^debian-version: //p' "$openssl_prefix/SOURCE")
python3 - docs/veskplugin-integration.md "$out/INTEGRATION.md" "$version" "$(dep_version openssl)" \
  "$signing" "$openssl_debian" "$arch" <<'PY'
import re
import sys
template, out, version, openssl, signing, openssl_debian, arch = sys.argv[1:]
text = open(template).read()
# Lines for one machine only: "@X64@ ..." and "@ARM64@ ...".
keep, drop = ('@X64@ ', '@ARM64@ ') if arch == 'x64' else ('@ARM64@ ', '@X64@ ')
text = re.sub('^' + re.escape(drop) + '.*\n', '', text, flags=re.M).replace(keep, '')
for key, value in (('@VERSION@', version), ('@OPENSSL@', openssl), ('@SIGNING@', signing),
                   ('@OPENSSL_DEBIAN@', openssl_debian)):
    text = text.replace(key, value)
open(out, 'w').write(text)
PY
cp plugin/CHANGELOG.md "$out/CHANGELOG.md"
cp LICENSE "$out/"
(cd "$out" && sha256sum veskplugin.dll veskplugin.lib veskplugin.def veskplugin.pdb "${debug_files[@]}" \
   include/veskplugin.h samples/* >SHA256SUMS)
(cd "$dist" && python3 -m zipfile -c "$name.zip" "$name")

log "checking $out"
python3 tests/package/check_plugin_release.py "$out" "$out.zip" "$version" --signed "$signed" --machine "$arch" \
  --openssl "$(dep_version openssl)" --build-path "$build" --build-path "$root" --build-path "$VESK_WIN64_CACHE" \
  --neutral-path "$neutral" --neutral-path "/veskplugin-$version"

# The sample hosts, built as an integrator builds them: from the release
# folder alone, with its build script, linked through its veskplugin.lib.
log "building the sample hosts from $out/samples"
rm -rf "$build/samples"
bash "$out/samples/build-samples.sh" "$build/samples" >"$build/samples.log" 2>&1 \
  || { cat "$build/samples.log" >&2; echo "the samples do not build from the release" >&2; exit 1; }

# The released DLL, stripped (and signed) as it ships, under wine: in the
# stand-in host, then in the two sample hosts beside their copy of it.
run_released() {  # label log folder program arguments...
  local label=$1 logfile=$2 folder=$3 status=0
  shift 3
  (cd "$folder" && wine_logged 10 "$logfile" "$@" </dev/null) || status=$?
  grep -v '^<VeskGCM' "$logfile" || true
  [ "$status" -eq 0 ] || die "the released DLL failed in $label (exit $status)"
}
bin=$(win64_out_dir)
if [ -f "$bin/plugin_demo.exe" ] && [ -f "$VESK_WINE_ROOT/.complete" ]; then
  log "running the released DLL in the stand-in host"
  run_released "the stand-in host" "$build/demo.log" "$out" "$bin/plugin_demo.exe" --frames 500 \
    --plugin "$(winpath "$out/veskplugin.dll")"
  cmp -s "$build/samples/veskplugin.dll" "$out/veskplugin.dll" || die "the samples' DLL is not the release's"
  for abi in gnu msvc; do
    log "running the released DLL in the sample host ($abi ABI)"
    run_released "header_host_$abi" "$build/header_host_$abi.log" "$build/samples" \
      "$build/samples/header_host_$abi.exe"
  done
else
  log "not run under wine: no $bin/plugin_demo.exe (bash scripts/win64/build.sh) or no wine root"
fi
log "$out and $out.zip made in $((SECONDS - start)) s ($([ "$signed" = yes ] && echo signed || echo unsigned))"
