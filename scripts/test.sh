#!/usr/bin/env bash
# Builds, then runs every test suite: the native GoogleTest suites through
# CTest and the addon's node --test suites.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/build.sh build
ctest --test-dir build --output-on-failure -j"$(nproc)"
node node_modules/typescript/bin/tsc -p tests/types/tsconfig.json && echo "TypeScript declarations: ok"
node --test tests/addon/*.test.js
# The same suites in each Node.js line CI tests, and the smoke suite in those and in Bun and Deno.
bash scripts/node-lines.sh
