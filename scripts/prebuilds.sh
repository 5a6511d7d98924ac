#!/usr/bin/env bash
# Puts the built addons into prebuilds/ in the layout the package's loader
# (node-gyp-build) reads, before `npm pack`:
#   prebuilds/linux-x64/node.napi.glibc.node   from the Linux build
#   prebuilds/linux-arm64/node.napi.glibc.node from the aarch64 cross build
#   prebuilds/win32-x64/node.napi.node         from the mingw-w64 cross build
#   prebuilds/win32-arm64/node.napi.node       from the zig cross build for arm64
#   THIRD-PARTY-NOTICES                        of what the win32 addons link in
# VESK_LINUX_BUILD (default build/Release), VESK_ARM64_BUILD (default
# build/arm64), VESK_WIN64_BUILD (default build/win64) and
# VESK_WIN_ARM64_BUILD (default build/win-arm64) say where the builds are.
# All must exist.
set -euo pipefail
cd "$(dirname "$0")/.."
linux_dir=${VESK_LINUX_BUILD:-build/Release}
arm64_dir=${VESK_ARM64_BUILD:-build/arm64}/Release
win64_dir=${VESK_WIN64_BUILD:-build/win64}
[ -f "$win64_dir/vesksdk.node" ] || win64_dir=$win64_dir/Release
win_arm64_dir=${VESK_WIN_ARM64_BUILD:-build/win-arm64}
source scripts/lib.sh prebuilds

# magic <file>: the first four bytes in hex.
magic() { od -An -tx1 -N4 "$1" | tr -d ' \n'; }

# check_linux <addon> <machine as readelf names it> <build command>: an ELF
# file for that machine, no sanitizer build, and no newer glibc than the
# loader's Error names.
check_linux() {
  local file=$1 machine=$2 build=$3 newest
  [ -f "$file" ] || die "no Linux build at $file: run $build"
  [ "$(magic "$file")" = 7f454c46 ] || die "$file is not an ELF file"
  readelf -h "$file" | grep -q "Machine: *$machine\$" || die "$file is not built for $machine"
  # A sanitizer build needs its runtime preloaded: never ship one.
  if readelf -d "$file" | grep -Eq 'lib(a|t|ub)san'; then
    die "$file is a sanitizer build"
  fi
  # The loader's Error names package.json's binary.glibc as the glibc that
  # the Linux prebuilds need: no symbol of the binary may need a newer one.
  newest=$(readelf --dyn-syms -W "$file" | grep -o 'GLIBC_[0-9.]*' | sed 's/^GLIBC_//' | sort -uV | tail -n1)
  [ "$(printf '%s\n%s\n' "$newest" "$glibc" | sort -V | tail -n1)" = "$glibc" ] \
    || die "$file needs glibc $newest, but package.json's binary.glibc says $glibc"
}

glibc=$(node -p "require('./package.json').binary.glibc")
linux=$linux_dir/vesksdk.node
arm64=$arm64_dir/vesksdk.node
win64=$win64_dir/vesksdk.node
check_linux "$linux" "Advanced Micro Devices X86-64" "bash scripts/build.sh"
check_linux "$arm64" AArch64 "bash scripts/arm64/build.sh"
# pe_machine <file>: the machine field of a PE file's header, in hex.
pe_machine() {
  local at
  at=$(od -An -tu4 -j60 -N4 "$1" | tr -d ' ')
  od -An -tx2 -j$((at + 4)) -N2 "$1" | tr -d ' \n'
}

# check_windows <addon> <machine field> <build command>: a PE file for that machine.
check_windows() {
  [ -f "$1" ] || die "no Windows build at $1: run $3"
  [ "$(magic "$1" | cut -c1-4)" = 4d5a ] || die "$1 is not a Windows DLL"
  [ "$(pe_machine "$1")" = "$2" ] || die "$1 is built for machine $(pe_machine "$1"), not $2"
}
win_arm64=$win_arm64_dir/vesksdk.node
check_windows "$win64" 8664 "bash scripts/win64/build.sh"
check_windows "$win_arm64" aa64 "bash scripts/win-arm64/build.sh"

rm -rf prebuilds
mkdir -p prebuilds/linux-x64 prebuilds/linux-arm64 prebuilds/win32-x64 prebuilds/win32-arm64
strip --strip-unneeded -o prebuilds/linux-x64/node.napi.glibc.node "$linux"
aarch64-linux-gnu-strip --strip-unneeded -o prebuilds/linux-arm64/node.napi.glibc.node "$arm64"
x86_64-w64-mingw32-strip --strip-unneeded -o prebuilds/win32-x64/node.napi.node "$win64"
llvm-strip-14 --strip-unneeded -o prebuilds/win32-arm64/node.napi.node "$win_arm64"
# The win32 addons link the C++ and C runtimes of their toolchains in (GCC's
# and mingw-w64's; zig's libc++, libunwind, compiler-rt and mingw-w64, and
# winpthreads): their notices ship in the package (package.json "files").
python3 scripts/third-party-notices.py addon THIRD-PARTY-NOTICES \
  --arm64-licences "$win_arm64_dir/licences"
for f in prebuilds/*/*.node; do
  printf '%s  %s bytes\n' "$f" "$(stat -c %s "$f")"
done
