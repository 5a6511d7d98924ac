#!/usr/bin/env bash
# The layout and lint check: clang-format-14 (.clang-format) over every
# tracked C and C++ file; ESLint's recommended rules (eslint.config.js, the
# pinned devDependency) over the JavaScript of lib/, tests/, bench/, scripts/
# and demo/; and clang-tidy-14 (.clang-tidy: bugprone-*, performance-*) over
# the addon's and the plugin's sources, with the compile commands of a CMake
# build folder (default build, which scripts/test.sh makes). Fails on any
# finding.
#
#   bash scripts/lint.sh [--fix] [build-folder]
#
# --fix first lays out every C and C++ file and applies ESLint's fixes, then
# checks as without it: one command after a merge.
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/lib.sh lint
fix=0
if [ "${1:-}" = --fix ]; then
  fix=1
  shift
fi
build=${1:-build}

mapfile -t sources < <(git ls-files '*.c' '*.cc' '*.cpp' '*.h' '*.hpp')
eslint=(node node_modules/eslint/bin/eslint.js --max-warnings 0)
[ -f node_modules/eslint/bin/eslint.js ] || die "ESLint is missing: run npm ci first"

if [ "$fix" -eq 1 ]; then
  bounded 5 clang-format-14 -i "${sources[@]}" || die "clang-format -i failed"
  bounded 5 "${eslint[@]}" --fix . || true  # what it cannot fix is reported below
  log "laid out ${#sources[@]} C and C++ files, applied ESLint's fixes"
fi

# One layout, the top-level one: a folder's own .clang-format would give its
# files another width than the rest.
mapfile -t layouts < <(git ls-files --cached --others --exclude-standard | grep -E '(^|/)\.clang-format$' | grep -vx .clang-format || true)
[ ${#layouts[@]} -eq 0 ] || die "clang-format: layouts besides .clang-format: ${layouts[*]} (one for the whole tree)"
bounded 2 clang-format-14 --dry-run --Werror "${sources[@]}" \
  || die "clang-format: files above differ from the layout (bash scripts/lint.sh --fix)"
log "clang-format: ${#sources[@]} files as .clang-format lays them out"

bounded 5 "${eslint[@]}" . || die "ESLint: findings above"
log "ESLint: the JavaScript of lib/, tests/, bench/, scripts/ and demo/ clean"

[ -f "$build/compile_commands.json" ] || die "no $build/compile_commands.json: build first (scripts/build.sh)"
# The addon is one translation unit; its part headers are checked through it.
mapfile -t units < <(git ls-files 'src/win/*.cc' 'plugin/*.cpp')
bounded 10 bash -c 'printf "%s\n" "${@:2}" | xargs -P 4 -n 1 clang-tidy-14 -p "$1" --quiet 2>/dev/null' \
  clang-tidy "$build" "${units[@]}" || die "clang-tidy: findings above"
log "clang-tidy: ${#units[@]} translation units clean"
