#!/usr/bin/env bash
# Builds the two sample hosts of the veskplugin release from its own files
# alone: samples/header_host.cpp, include/veskplugin.h and the import library
# veskplugin.lib. Run from anywhere, on Linux (or WSL) with LLVM and mingw-w64:
#   bash samples/build-samples.sh [OUT]     (default: samples-build beside samples/)
# OUT then holds, with a copy of veskplugin.dll beside them:
#   header_host_msvc.exe  Microsoft C++ ABI: clang-cl, lld-link, no C runtime
#   header_host_gnu.exe   GNU C++ ABI: mingw-w64 g++ (for arm64:
#                         aarch64-w64-mingw32-g++, e.g. llvm-mingw's)
# each for the machine of veskplugin.dll (x64 or arm64).
# Each links veskplugin.dll through veskplugin.lib, refuses a DLL whose
# version does not match the header, runs its checks and exits 0 when all pass.
set -euo pipefail
samples=$(cd "$(dirname "$0")" && pwd)
release=$(dirname "$samples")
out=$(realpath -m "${1:-$release/samples-build}")
mkdir -p "$out"

# The first of the given names on PATH.
tool() {
  local name
  for name in "$@"; do
    if command -v "$name" >/dev/null; then
      command -v "$name"
      return
    fi
  done
  echo "build-samples: none of $* is installed" >&2
  exit 1
}
# The hosts are built for the DLL's machine, as its PE header names it.
at=$(od -An -tu4 -j60 -N4 "$release/veskplugin.dll" | tr -d ' ')
case $(od -An -tx2 -j$((at + 4)) -N2 "$release/veskplugin.dll" | tr -d ' \n') in
  8664) machine=i386:x86-64 msvc_target=x86_64-pc-windows-msvc mingw=x86_64-w64-mingw32 ;;
  aa64) machine=arm64 msvc_target=aarch64-pc-windows-msvc mingw=aarch64-w64-mingw32 ;;
  *) echo "build-samples: $release/veskplugin.dll is neither an x64 nor an arm64 DLL" >&2; exit 1 ;;
esac
clang_cl=$(tool clang-cl clang-cl-14)
lld_link=$(tool lld-link lld-link-14)
dlltool=$(tool llvm-dlltool llvm-dlltool-14)
gxx=$(tool "$mingw-g++" "$mingw-g++-posix")
set -x

# Microsoft ABI. kernel32.lib comes from the Windows SDK on Windows; here it
# is made from the list of the functions the sample calls. "--" before the
# source: clang-cl reads a path that starts with "/" as an option.
"$dlltool" -m "$machine" -d "$samples/kernel32.def" -l "$out/kernel32.lib"
"$clang_cl" --target="$msvc_target" /nologo /c /O2 /GS- /GR- /EHs-c- /Zl /std:c++17 \
  /clang:-ffreestanding /W4 /WX -DVESKPLUGIN_IMPORT "-I$release/include" "/Fo$out/header_host.obj" \
  -- "$samples/header_host.cpp"
"$lld_link" /nologo /entry:hostEntry /subsystem:console /nodefaultlib "/out:$out/header_host_msvc.exe" \
  "$out/header_host.obj" "$out/kernel32.lib" "$release/veskplugin.lib"

# GNU ABI, with the mingw-w64 runtime linked in.
"$gxx" -std=c++17 -O2 -Wall -Wextra -Werror -DVESKPLUGIN_IMPORT "-I$release/include" \
  "$samples/header_host.cpp" "$release/veskplugin.lib" -static -o "$out/header_host_gnu.exe"

cp "$release/veskplugin.dll" "$out/"
