#!/usr/bin/env bash
# Installs what a fresh Debian 12 machine lacks to build and test the project
# (run as root), then the pinned npm packages.
set -euo pipefail
cd "$(dirname "$0")/.."

packages=(cmake g++ make pkg-config libssl-dev libjsoncpp-dev googletest libgtest-dev
          libbenchmark-dev golang-go)
command -v node >/dev/null 2>&1 || packages+=(nodejs npm)

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  echo "installing: ${missing[*]}"
  apt-get update -qq
  DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi

npm ci --ignore-scripts --no-audit --no-fund --loglevel=error
