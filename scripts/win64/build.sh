#!/usr/bin/env bash
# Cross-builds the addon, the plugin, the test core libraries and the test
# programs for 64-bit Windows into build/win64 (or $VESK_WIN64_BUILD).
set -euo pipefail
shopt -s inherit_errexit
source "$(dirname "$0")/env.sh"

deps=$(bash "$VESK_ROOT/scripts/win64/deps.sh")
[ -f "$VESK_ROOT/node_modules/node-api-headers/def/node_api.def" ] \
  || (cd "$VESK_ROOT" && npm_ci)

# pkg-config's findings and the toolchain file's initial flags stay in
# CMake's cache: a build folder configured with libraries of another recipe or
# another toolchain file starts its configuration afresh, or it would go on
# linking the old ones with the old flags.
cache=$VESK_WIN64_BUILD/CMakeCache.txt
toolchain_file=${VESK_WIN64_TOOLCHAIN:-$VESK_ROOT/cmake/mingw-w64.cmake}
toolchain_digest=$(cat "$VESK_ROOT"/cmake/mingw-w64*.cmake "$toolchain_file" | sha256sum | cut -c1-16)
if [ -f "$cache" ] && ! grep -qx "VESK_WIN64_DEPS:[A-Z]*=$deps" "$cache"; then
  log "the libraries changed ($deps): configuring $VESK_WIN64_BUILD afresh"
  rm -f "$cache"
elif [ -f "$cache" ] && ! grep -qx "VESK_WIN64_TOOLCHAIN:[A-Z]*=$toolchain_digest" "$cache"; then
  log "the toolchain file changed: configuring $VESK_WIN64_BUILD afresh"
  rm -f "$cache"
fi
log "configuring $VESK_WIN64_BUILD"
cmake -S "$VESK_ROOT" -B "$VESK_WIN64_BUILD" -DCMAKE_BUILD_TYPE=Release --no-warn-unused-cli \
  -DCMAKE_TOOLCHAIN_FILE="$toolchain_file" \
  -DVESK_WIN64_DEPS="$deps" -DVESK_WIN64_TOOLCHAIN="$toolchain_digest" -DVESK_OUT_DIR="$VESK_WIN64_BUILD" >/dev/null
log "building"
cmake --build "$VESK_WIN64_BUILD" -j"$(nproc)"
