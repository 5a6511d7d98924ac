#!/usr/bin/env bash
# A minimal Debian 13 root with its wine 10, in the cache: Debian 12's wine 8
# cannot start node.exe 24 or newer (V8's placeholder memory reservations are
# refused), wine 10 runs them. Made once per recipe with debootstrap from the
# Debian mirror this machine's apt uses; wine_exec (env.sh) runs programs in it.
# Then the wine prefix inside it is made to report Windows 10.
set -euo pipefail
shopt -s inherit_errexit
source "$(dirname "$0")/env.sh"

# wine_root_debootstrap <root> <mirror>: the root of this machine's
# architecture in one go; an arm64 one is unpacked here and configured by its
# own programs under qemu (the second stage, in a user namespace with the
# arm64 handler, as wine_exec runs it; dpkg there wants container=lxc and
# the machine's /dev).
wine_root_debootstrap() {
  local suite=$VESK_WINE_ROOT_SUITE packages=wine64,wine
  if [ "$VESK_WIN64_ARCH" = x64 ]; then
    debootstrap --variant=minbase --include=$packages "$suite" "$1" "$2"
    return
  fi
  debootstrap --arch="$VESK_WIN64_ARCH" --foreign --variant=minbase --include=$packages "$suite" "$1" "$2"
  local binfmt
  binfmt=$(grep -m1 '^:' "$VESK_WINE_BINFMT")
  # shellcheck disable=SC2016
  container=lxc with_ids_namespace bash -c '
    set -e
    mount -t binfmt_misc binfmt_misc /proc/sys/fs/binfmt_misc
    echo "$2" >/proc/sys/fs/binfmt_misc/register
    mount --rbind /dev "$1/dev"
    /usr/sbin/chroot "$1" /debootstrap/debootstrap --second-stage' second-stage "$1" "$binfmt"
}

# with_ids_namespace <command...>: in a user, mount and PID namespace of its
# own whose users and groups are the machine's first 65536 (the packages'
# scripts give files to system users and groups); unshare maps more than
# one only through newuidmap and /etc/subuid, so the map is written here.
with_ids_namespace() {
  local fifo pid status=0
  fifo=$(mktemp -u)
  mkfifo "$fifo"
  # shellcheck disable=SC2016
  unshare --user --mount --propagation private --pid --fork -- bash -c 'read -r _ <"$0"; exec "$@"' "$fifo" "$@" &
  pid=$!
  while [ "$(readlink "/proc/$pid/ns/user")" = "$(readlink /proc/self/ns/user)" ]; do sleep 0.1; done
  echo "0 0 65536" >"/proc/$pid/uid_map"
  echo "0 0 65536" >"/proc/$pid/gid_map"
  echo go >"$fifo"
  wait "$pid" || status=$?
  rm -f "$fifo"
  return "$status"
}

root=$VESK_WINE_ROOT
if [ ! -f "$root/.complete" ]; then
  mirror=$(debian_mirror)
  log "making the $VESK_WINE_ROOT_SUITE root with wine in $root from $mirror (once, about a minute)"
  start=$SECONDS
  rm -rf "$root"
  mkdir -p "$root"
  debootstrap_log=$(mktemp)
  if ! wine_root_debootstrap "$root" "$mirror" >"$debootstrap_log" 2>&1; then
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
