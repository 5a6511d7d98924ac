#!/usr/bin/env bash
# Cross-builds the addon, the plugin, the test core libraries and the test
# programs for Windows on arm64 into build/win-arm64 (or
# $VESK_WIN_ARM64_BUILD): the Windows leg's build (scripts/win64/build.sh,
# with the libraries of its deps.sh) with the zig toolchain. Then the licence
# files of what the toolchain links into every DLL go to licences/ there,
# with their versions, for the third-party notices of the package and of the
# plugin's release (scripts/third-party-notices.py).
set -euo pipefail
shopt -s inherit_errexit
source "$(dirname "$0")/env.sh"
bin=$(warm_toolchain)
export VESK_WARM_BIN=$bin PATH=$bin:$PATH
bash "$VESK_ROOT/scripts/win64/build.sh"

zig=$(warm_zig_dir)
parts=$(bash "$VESK_ROOT/scripts/win64/deps.sh" | tr ';' '\n' | grep '/mingw-parts-')
out=$VESK_WIN64_BUILD/licences
rm -rf "$out"
mkdir -p "$out"
cp "$zig/LICENSE" "$out/zig-LICENSE"
for part in libcxx libcxxabi libunwind; do cp "$zig/lib/$part/LICENSE.TXT" "$out/$part-LICENSE.TXT"; done
cp "$zig/lib/libc/mingw/COPYING" "$out/mingw-w64-COPYING"
cp "$parts/COPYING" "$out/winpthreads-COPYING"
{
  echo "zig=$(node -p "require('$zig/package.json').version")"
  echo "llvm=$("$bin/$VESK_MINGW-gcc" -dumpversion)"
  echo "winpthreads=$(basename "$parts" | cut -d- -f3)"
  echo "zig_package=$(node -p "require('$zig/package.json').name")"
} >"$out/versions"
