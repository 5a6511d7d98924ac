#!/usr/bin/env bash
# Debian packages of the linux-arm64 leg (scripts/packages.sh installs them
# too): the aarch64 cross compilers with their glibc, and qemu-user.
set -euo pipefail
source "$(dirname "$0")/env.sh"

packages=(g++-aarch64-linux-gnu qemu-user-static cmake make)
command -v go >/dev/null 2>&1 || packages+=(golang-go)
command -v npm >/dev/null 2>&1 || packages+=(nodejs npm)

bash "$VESK_ROOT/scripts/apt-install.sh" "${packages[@]}"
