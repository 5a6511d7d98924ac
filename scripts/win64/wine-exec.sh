#!/usr/bin/env bash
# Command form of wine_exec (env.sh): wine-exec.sh <program> <arguments...>,
# for callers that need a program rather than a shell function (timeout). The
# script becomes the call (exec_wine), so nothing of it outlives a timeout
# that ends this process.
set -euo pipefail
source "$(dirname "$0")/env.sh"
exec_wine "$@"
