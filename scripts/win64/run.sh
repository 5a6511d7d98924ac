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

# Each step bounded (minutes): the first run makes the caches.
step packages 20 bash "$here/packages.sh"
step "wine root" 20 bash "$here/wine-root.sh"
step "node.exe runtimes" 20 bash -c 'bash "$0" >/dev/null' "$here/node-runtimes.sh"
step "cross build" 40 bash "$here/build.sh"
step "suites under wine" 40 bash "$here/test.sh"
log "Windows leg passed in $((SECONDS - start)) s"
