#!/usr/bin/env bash
# Installs what a fresh Debian 12 machine lacks to build and test the project
# (run as root), then the pinned npm packages.
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/lib.sh packages

packages=(cmake g++ make pkg-config libssl-dev libjsoncpp-dev googletest libgtest-dev
          libbenchmark-dev golang-go
          # fuzzing and memcheck, which CI runs alongside other steps: installed
          # here, so that no two apt-get runs meet
          clang-14 libclang-rt-14-dev valgrind
          # the plugin release: clang and lld for mingw-w64 (the PDB), llvm's tools,
          # clang-cl for the Microsoft-ABI host, osslsigncode for signing
          lld-14 llvm-14 clang-tools-14 osslsigncode
          # the layout and lint check (scripts/lint.sh)
          clang-format-14 clang-tidy-14
          # the linux-arm64 prebuild and its run under emulation (scripts/arm64/)
          g++-aarch64-linux-gnu qemu-user-static
          # the Windows arm64 leg, which CI runs alongside other steps
          # (scripts/win-arm64/packages.sh): its arm64 Debian 13 root and the
          # sources of its libraries
          debootstrap dpkg-dev perl xz-utils)
command -v node >/dev/null 2>&1 || packages+=(nodejs npm)

bash scripts/apt-install.sh "${packages[@]}"

npm_ci
