#!/usr/bin/env bash
# Command form of arm64_exec (env.sh): exec.sh <command> <arguments...>, for
# callers that need a program rather than a shell function (timeout). The
# script becomes the command, so nothing of it outlives a timeout that ends
# this process.
set -euo pipefail
source "$(dirname "$0")/env.sh"
arm64_exec "$@"
