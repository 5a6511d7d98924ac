#!/usr/bin/env bash
# One command on a fresh Debian 12 machine: install, build, run the demo.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/packages.sh
bash scripts/build.sh build
node demo/demo.js
