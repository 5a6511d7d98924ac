#!/usr/bin/env bash
# The layout check (clang-format-14, .clang-format) over the C and C++ sources
# of src/, plugin/, host/ and tests/addon_native/, and clang-tidy-14
# (.clang-tidy: bugprone-*, performance-*) over the addon's and the plugin's
# sources, with the compile commands of a CMake build folder (default build,
# which scripts/test.sh makes). Fails on any finding.
#
#   bash scripts/lint.sh [build-folder]
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/lib.sh lint
build=${1:-build}

mapfile -t sources < <(git ls-files 'src/*.c' 'src/*.cc' 'src/*.h' 'plugin/*.cpp' 'plugin/*.h' \
  'host/*.cpp' 'host/*.h' 'tests/addon_native/*.cpp')
timeout 120 clang-format-14 --dry-run --Werror "${sources[@]}"
log "clang-format: ${#sources[@]} files as .clang-format lays them out"

[ -f "$build/compile_commands.json" ] || die "no $build/compile_commands.json: build first (scripts/build.sh)"
# The addon is one translation unit; its part headers are checked through it.
mapfile -t units < <(git ls-files 'src/win/*.cc' 'plugin/*.cpp')
printf '%s\n' "${units[@]}" |
  timeout 600 xargs -P 4 -n 1 clang-tidy-14 -p "$build" --quiet 2>/dev/null
log "clang-tidy: ${#units[@]} translation units clean"
