#!/usr/bin/env bash
# Debian packages of the Windows arm64 leg (scripts/packages.sh installs them
# too, so that CI's run of the leg alongside other steps installs nothing):
# qemu-user and debootstrap for the arm64 Debian 13 root whose wine runs the
# programs, LLVM 14's tools (clang-cl, lld-link, llvm-dlltool, llvm-windres,
# llvm-objcopy and llvm-strip for COFF arm64), and what the libraries of
# scripts/win64/deps.sh are built with. The compilers are zig's, from npm.
#   packages.sh [--check]   (--check: install nothing, fail naming what is missing)
set -euo pipefail
source "$(dirname "$0")/env.sh"

packages=(qemu-user-static debootstrap clang-tools-14 lld-14 llvm-14 cmake make pkg-config
          dpkg-dev perl python3 xz-utils googletest)
command -v npm >/dev/null 2>&1 || packages+=(nodejs npm)

if [ "${1:-}" = --check ]; then
  need_packages "${packages[@]}"
else
  bash "$VESK_ROOT/scripts/apt-install.sh" "${packages[@]}"
fi
