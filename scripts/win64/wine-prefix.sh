#!/usr/bin/env bash
# A 64-bit wine prefix that reports Windows 10: a new prefix reports Windows 7,
# where node.exe refuses to start (exit 216).
set -euo pipefail
source "$(dirname "$0")/env.sh"

stamp=$WINEPREFIX/.vesk-win10
if [ -f "$stamp" ] && [ -f "$WINEPREFIX/system.reg" ]; then
  exit 0
fi
log "creating wine prefix $WINEPREFIX (once, about 700 MB)"
# An existing prefix is updated in place, never removed: WINEPREFIX may be
# somebody's own.
mkdir -p "$(dirname "$WINEPREFIX")"
export WINEARCH=win64
"$VESK_WINE" wineboot --init >/dev/null 2>&1 </dev/null || die "wineboot failed"
"$VESK_WINE" winecfg /v win10 >/dev/null 2>&1 </dev/null || die "winecfg /v win10 failed"
/usr/lib/wine/wineserver -w
grep -q '^"ProductName"="Microsoft Windows 10"' "$WINEPREFIX/system.reg" \
  || die "the wine prefix does not report Windows 10"
touch "$stamp"
