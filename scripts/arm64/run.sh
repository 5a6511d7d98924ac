#!/usr/bin/env bash
# The whole linux-arm64 leg in one command, as root on Debian 12: packages,
# the pinned arm64 Node.js lines (cached after the first run), the cross build
# into build/arm64, then the suites under qemu-user.
set -euo pipefail
shopt -s inherit_errexit
here=$(cd "$(dirname "$0")" && pwd)
source "$here/env.sh"
start=$SECONDS

step packages 20 bash "$here/packages.sh"
step "arm64 Node.js runtimes" 20 bash -c 'source "$0" && arm64_nodes >/dev/null' "$here/env.sh"
step "cross build" 20 bash "$here/build.sh"
step "suites under qemu" 40 bash "$here/test.sh"
log "linux-arm64 leg passed in $((SECONDS - start)) s"
