#!/usr/bin/env bash
# Puts the built addons into prebuilds/ in the layout the package's loader
# (node-gyp-build) reads, before `npm pack`:
#   prebuilds/linux-x64/node.napi.glibc.node   from the Linux build
#   prebuilds/win32-x64/node.napi.node         from the mingw-w64 cross build
#   THIRD-PARTY-NOTICES                        of what the win32 addon links in
# VESK_LINUX_BUILD (default build/Release) and VESK_WIN64_BUILD (default
# build/win64) say where the builds are. Both must exist.
set -euo pipefail
cd "$(dirname "$0")/.."
linux_dir=${VESK_LINUX_BUILD:-build/Release}
win64_dir=${VESK_WIN64_BUILD:-build/win64}
[ -f "$win64_dir/vesksdk.node" ] || win64_dir=$win64_dir/Release
source scripts/lib.sh prebuilds

# magic <file>: the first four bytes in hex.
magic() { od -An -tx1 -N4 "$1" | tr -d ' \n'; }

linux=$linux_dir/vesksdk.node
win64=$win64_dir/vesksdk.node
[ -f "$linux" ] || die "no Linux build at $linux: run bash scripts/build.sh"
[ -f "$win64" ] || die "no Windows build at $win64: run bash scripts/win64/build.sh"
[ "$(magic "$linux")" = 7f454c46 ] || die "$linux is not an ELF file"
[ "$(magic "$win64" | cut -c1-4)" = 4d5a ] || die "$win64 is not a Windows DLL"
# A sanitizer build needs its runtime preloaded: never ship one.
if readelf -d "$linux" | grep -Eq 'lib(a|t|ub)san'; then
  die "$linux is a sanitizer build"
fi

# The loader's Error names package.json's binary.glibc as the glibc that the
# Linux prebuild needs: no symbol of the binary may need a newer one.
glibc=$(node -p "require('./package.json').binary.glibc")
newest=$(objdump -T "$linux" | grep -o 'GLIBC_[0-9.]*' | sed 's/^GLIBC_//' | sort -uV | tail -n1)
[ "$(printf '%s\n%s\n' "$newest" "$glibc" | sort -V | tail -n1)" = "$glibc" ] \
  || die "$linux needs glibc $newest, but package.json's binary.glibc says $glibc"

rm -rf prebuilds
mkdir -p prebuilds/linux-x64 prebuilds/win32-x64
strip --strip-unneeded -o prebuilds/linux-x64/node.napi.glibc.node "$linux"
x86_64-w64-mingw32-strip --strip-unneeded -o prebuilds/win32-x64/node.napi.node "$win64"
# The win32 addon links the GCC runtime and mingw-w64's in: their notices
# ship in the package (package.json "files").
python3 scripts/third-party-notices.py addon THIRD-PARTY-NOTICES
for f in prebuilds/*/*.node; do
  printf '%s  %s bytes\n' "$f" "$(stat -c %s "$f")"
done
