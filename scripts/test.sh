#!/usr/bin/env bash
# Builds, then runs every test suite: the native GoogleTest suites through
# CTest, the addon's node --test suites and those of the scripts' helpers.
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/lib.sh test
bash scripts/build.sh build
# Every CTest test carries its own time limit; --timeout bounds any that would not.
node scripts/check-test-timeouts.js build
ctest --test-dir build --output-on-failure --timeout 600 -j"$(nproc)"
node node_modules/typescript/bin/tsc -p tests/types/tsconfig.json && log "TypeScript declarations: ok"
# With the example Go core's declaration file (vesksdk-types): its exports only, each as its kind.
node node_modules/typescript/bin/tsc -p tests/types/bound/tsconfig.json && log "TypeScript declarations of a typed core: ok"
node --test --test-timeout=120000 tests/addon/*.test.js
# The scripts' own helpers.
node --test --test-timeout=120000 tests/scripts/*.test.js
# The same suites in each Node.js line CI tests, and the smoke suite in those and in Bun and Deno.
bash scripts/node-lines.sh
