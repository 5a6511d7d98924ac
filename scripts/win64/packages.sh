#!/usr/bin/env bash
# Debian packages of the Windows leg: the mingw-w64 cross compilers (-posix:
# the win32-thread ones have no std::mutex), dlltool, and debootstrap for the
# Debian 13 root whose wine runs the programs (wine-root.sh), and LLVM's
# Windows tools.
set -euo pipefail
source "$(dirname "$0")/env.sh"

packages=(g++-mingw-w64-x86-64-posix gcc-mingw-w64-x86-64-posix mingw-w64-tools
          binutils-mingw-w64-x86-64 debootstrap dpkg-dev perl make cmake pkg-config
          python3 xz-utils googletest
          # the header-only host for the Microsoft C++ ABI: clang-cl, lld-link, llvm-dlltool
          clang-tools-14 lld-14 llvm-14)
command -v go >/dev/null 2>&1 || packages+=(golang-go)
command -v npm >/dev/null 2>&1 || packages+=(nodejs npm)

bash "$VESK_ROOT/scripts/apt-install.sh" "${packages[@]}"
