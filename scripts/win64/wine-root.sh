#!/usr/bin/env bash
# A minimal Debian 13 root with its wine 10, in the cache: Debian 12's wine 8
# cannot start node.exe 24 or newer (V8's placeholder memory reservations are
# refused), wine 10 runs them. Made once per recipe with debootstrap from the
# Debian mirror this machine's apt uses; wine_exec (env.sh) runs programs in it.
# Then the wine prefix inside it is made to report Windows 10.
set -euo pipefail
shopt -s inherit_errexit
source "$(dirname "$0")/env.sh"

root=$VESK_WINE_ROOT
if [ ! -f "$root/.complete" ]; then
  mirror=$(debian_mirror)
  log "making the $VESK_WINE_ROOT_SUITE root with wine in $root from $mirror (once, about a minute)"
  start=$SECONDS
  rm -rf "$root"
  mkdir -p "$root"
  debootstrap_log=$(mktemp)
  if ! debootstrap --variant=minbase --include=wine64,wine "$VESK_WINE_ROOT_SUITE" "$root" "$mirror" \
         >"$debootstrap_log" 2>&1; then
    tail -n 30 "$debootstrap_log" >&2
    die "debootstrap failed (whole log: $debootstrap_log)"
  fi
  rm -f "$debootstrap_log"
  # Downloaded .debs are not needed once unpacked.
  rm -rf "$root"/var/cache/apt/archives/*.deb
  touch "$root/.complete"
  log "root made in $((SECONDS - start)) s"
fi

stamp=$root$VESK_WINE_PREFIX/.vesk-win10
[ -f "$stamp" ] && exit 0
log "creating the wine prefix (once)"
mkdir -p "$root$VESK_WINE_PREFIX"
WINEARCH=win64 wine_exec wineboot --init >/dev/null 2>&1 || die "wineboot failed"
wine_exec winecfg /v win10 >/dev/null 2>&1 || die "winecfg /v win10 failed"
grep -q '^"ProductName"=".*Windows 10' "$root$VESK_WINE_PREFIX/system.reg" \
  || die "the wine prefix does not report Windows 10"
touch "$stamp"
