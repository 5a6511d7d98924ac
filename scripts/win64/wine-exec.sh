#!/usr/bin/env bash
# Command form of wine_exec (env.sh): wine-exec.sh <program> <arguments...>,
# for callers that need a program rather than a shell function (timeout).
set -euo pipefail
source "$(dirname "$0")/env.sh"
wine_exec "$@"
