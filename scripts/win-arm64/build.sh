#!/usr/bin/env bash
# Cross-builds the addon, the plugin, the test core libraries and the test
# programs for Windows on arm64 into build/win-arm64 (or
# $VESK_WIN_ARM64_BUILD): the Windows leg's build (scripts/win64/build.sh,
# with the libraries of its deps.sh) with the zig toolchain.
set -euo pipefail
shopt -s inherit_errexit
source "$(dirname "$0")/env.sh"
bin=$(warm_toolchain)
VESK_WARM_BIN=$bin PATH=$bin:$PATH exec bash "$VESK_ROOT/scripts/win64/build.sh"
