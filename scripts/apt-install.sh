#!/usr/bin/env bash
# Installs those of the named Debian packages that are missing (as root).
set -euo pipefail
source "$(dirname "$0")/lib.sh" apt-install
mapfile -t missing < <(missing_packages "$@")
if [ ${#missing[@]} -gt 0 ]; then
  log "installing: ${missing[*]}"
  apt-get update -qq
  DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi
