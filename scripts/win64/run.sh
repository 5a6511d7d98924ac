#!/usr/bin/env bash
# The whole Windows leg in one command, as root on Debian 12: packages, the
# Debian 13 root with wine 10 and its prefix, node.exe runtimes, libraries for
# mingw (all cached after the first run), the cross build into build/win64,
# then every suite under wine.
set -euo pipefail
shopt -s inherit_errexit
here=$(cd "$(dirname "$0")" && pwd)
source "$here/env.sh"
start=$SECONDS

step() {
  local name=$1 t=$SECONDS
  shift
  "$@"
  log "$name: $((SECONDS - t)) s"
}

step packages bash "$here/packages.sh"
step "wine root" bash "$here/wine-root.sh"
runtimes() { bash "$here/node-runtimes.sh" >/dev/null; }
step "node.exe runtimes" runtimes
step "cross build" bash "$here/build.sh"
step "suites under wine" bash "$here/test.sh"
log "Windows leg passed in $((SECONDS - start)) s"
