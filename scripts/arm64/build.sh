#!/usr/bin/env bash
# Cross-builds the addon, the test cores (C, C++ and Go) and the example cores
# for linux-arm64 into build/arm64 (or $VESK_ARM64_BUILD), with the flags of
# the x64 build. The plugin is not part of the npm package and is left out.
set -euo pipefail
shopt -s inherit_errexit
source "$(dirname "$0")/env.sh"

[ -f "$VESK_ROOT/node_modules/node-api-headers/include/node_api.h" ] || (cd "$VESK_ROOT" && npm_ci)

log "configuring $VESK_ARM64_BUILD"
cmake -S "$VESK_ROOT" -B "$VESK_ARM64_BUILD" -DCMAKE_BUILD_TYPE=Release \
  -DCMAKE_TOOLCHAIN_FILE="$VESK_ROOT/cmake/aarch64-linux-gnu.cmake" \
  -DVESK_BUILD_PLUGIN=OFF -DVESK_OUT_DIR="$(arm64_out_dir)" >/dev/null
log "building"
cmake --build "$VESK_ARM64_BUILD" -j"$(nproc)"
