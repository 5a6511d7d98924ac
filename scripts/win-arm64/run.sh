#!/usr/bin/env bash
# The whole Windows arm64 leg in one command, as root on Debian 12: packages,
# the arm64 Debian 13 root with wine 10 and its prefix, the arm64 node.exe
# runtimes, zig and the libraries for the target (all cached after the first
# run), the cross build into build/win-arm64, every suite under wine on qemu,
# then the arm64 plugin release beside the x64 one (dist/). CI runs the build
# (`run.sh build`) as a step of its own and the rest (`run.sh test`) alongside
# later steps.
#   run.sh [build|test]   (default: both)
set -euo pipefail
shopt -s inherit_errexit
here=$(cd "$(dirname "$0")" && pwd)
source "$here/env.sh"
part=${1:-all}
case $part in all|build|test) ;; *) die "usage: $0 [build|test]" ;; esac
start=$SECONDS

# Each step bounded (minutes): the first run makes the caches.
if [ "$part" != test ]; then
  step packages 20 bash "$here/packages.sh"
  step "arm64 wine root" 20 bash "$VESK_ROOT/scripts/win64/wine-root.sh"
  step "arm64 node.exe runtimes" 20 bash -c 'bash "$0" >/dev/null' "$VESK_ROOT/scripts/win64/node-runtimes.sh"
  step "cross build" 30 bash "$here/build.sh"
fi
if [ "$part" != build ]; then
  step "suites under wine on qemu" 40 bash "$here/test.sh"
  step "arm64 plugin release folder" 20 bash "$VESK_ROOT/scripts/plugin-release.sh" --arch arm64
fi
log "Windows arm64 leg ($part) passed in $((SECONDS - start)) s"
