# Shared settings of the Windows leg; sourced by the scripts next to it.
# Everything slow to make (wine prefix, node.exe runtimes, libraries built for
# mingw) is cached outside the clone, keyed on what it was made from.

VESK_ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
VESK_WIN64_CACHE=${VESK_WIN64_CACHE:-/var/cache/vesk-win64}
VESK_WIN64_BUILD=${VESK_WIN64_BUILD:-$VESK_ROOT/build/win64}
# The Windows machine the leg builds for and runs: x64 here, arm64 when
# scripts/win-arm64/env.sh sourced this with its own cache, build folder and
# cross prefix.
VESK_WIN64_ARCH=${VESK_WIN64_ARCH:-x64}
VESK_MINGW=${VESK_MINGW:-x86_64-w64-mingw32}

# Raised when the way a cached piece is made changes, so old caches are not reused.
VESK_WIN64_RECIPE=6

# Every Windows program runs in wine 10 of a Debian 13 root (wine-root.sh);
# the cross build stays on this machine. Its wine prefix lives inside the root.
VESK_WINE_ROOT_SUITE=trixie
VESK_WINE_ROOT_RECIPE=1
VESK_WINE_ROOT=$VESK_WIN64_CACHE/wine-root-$VESK_WINE_ROOT_SUITE-r$VESK_WINE_ROOT_RECIPE
[ "$VESK_WIN64_ARCH" = x64 ] || VESK_WINE_ROOT=$VESK_WINE_ROOT-$VESK_WIN64_ARCH
VESK_WINE_PREFIX=${VESK_WINE_PREFIX:-/var/lib/vesk/wineprefix}

export WINEDEBUG=-all
# No window system: wine must not try to open dialogs or a display.
unset DISPLAY WAYLAND_DISPLAY
export WINEDLLOVERRIDES=${WINEDLLOVERRIDES:-mscoree,mshtml=}

# log, die, step, the suite summary, npm helpers; a script that sourced them
# first keeps its own name in front of its lines.
source "$VESK_ROOT/scripts/lib.sh" win64

# The Windows form (Z:\...) of an absolute Unix path, for programs under wine:
# drive Z: is the root of the file system.
winpath() { local p; p=$(realpath -m "$1"); printf 'Z:%s\n' "${p//\//\\}"; }

# The Debian mirror of this machine's apt sources (the first "deb" entry of
# the Debian archive itself, not of its security archive), found where apt's
# own configuration says its sources are. The project names no mirror of its
# own: without one in apt's sources, this fails.
debian_mirror() {
  local list="" parts="" uri f deb822=() one_line=()
  command -v apt-config >/dev/null || die "apt-config is missing: the Debian mirror comes from apt's sources"
  eval "$(apt-config shell list Dir::Etc::SourceList/f parts Dir::Etc::SourceParts/d)"
  for f in "$parts"/*.sources; do [ -f "$f" ] && deb822+=("$f"); done
  for f in "$list" "$parts"/*.list; do [ -f "$f" ] && one_line+=("$f"); done
  uri=$( { [ ${#deb822[@]} -eq 0 ] || _vesk_deb822_uris "${deb822[@]}"
           [ ${#one_line[@]} -eq 0 ] || _vesk_one_line_uris "${one_line[@]}"; } \
           | grep -v security | grep -E '/debian/*$' | head -n1 || true)
  [ -n "$uri" ] || die "no Debian mirror in this machine's apt sources ($list, $parts): the Debian 13 root for wine is made from the mirror apt uses"
  echo "$uri"
}

# URIs of the enabled "deb" stanzas of deb822 .sources files.
_vesk_deb822_uris() {
  awk '
    function stanza_end() {
      if (types ~ /(^| )deb( |$)/ && enabled != "no") { n = split(uris, u, " "); for (i = 1; i <= n; i++) print u[i] }
      types = ""; uris = ""; enabled = ""
    }
    FNR == 1 { stanza_end() }
    /^[ \t]*#/ { next }
    /^[ \t]*$/ { stanza_end(); next }
    tolower($1) == "types:" { $1 = ""; types = $0 }
    tolower($1) == "uris:" { $1 = ""; uris = $0 }
    tolower($1) == "enabled:" { enabled = tolower($2) }
    END { stanza_end() }' "$@"
}

# URIs of the "deb" lines of one-line .list files ("deb [options] uri suite ...").
_vesk_one_line_uris() {
  awk '$1 == "deb" { i = 2; if ($i ~ /^\[/) { while (i < NF && $i !~ /\]$/) i++; i++ } print $i }' "$@"
}

# wine_exec <program> <arguments...>: runs a Windows program (a path, or one of
# wine's own such as wineboot) in the wine of the Debian 13 root, in the
# current directory, with this environment. The program's folder, the clone,
# the build folder, the current directory, /tmp and the folders in
# VESK_WINE_BINDS (colon-separated) are seen at their own paths. The mounts
# live in a mount namespace of the call's own, so nothing is left mounted.
# Each call has a wine server of its own, which sees its mounts, and its PID
# namespace ends every process it started when it returns. Calls on this
# machine take turns (a lock around the whole call): they share the prefix and
# the server's socket folder, and callers that waited for the same server all
# started at once, ran their programs under one winner's server in namespaces
# it could not see, and hung. Exits with the program's status.
wine_exec() {
  _vesk_wine_root_ready
  (exec_wine "$@")
}

# exec_wine <program> <arguments...>: wine_exec in place of the calling shell,
# which is gone once the program starts: the command form (wine-exec.sh) is
# then the namespace's own unshare, so that a timeout or a signal meant for it
# reaches the call itself, and with it every process of the call.
exec_wine() {
  _vesk_wine_root_ready
  local dirs=("$VESK_ROOT" "$VESK_WIN64_BUILD" "$PWD") d
  [ -e "$1" ] && dirs+=("$(cd "$(dirname "$1")" && pwd)")
  local extra
  IFS=: read -r -a extra <<<"${VESK_WINE_BINDS:-}"
  for d in "${extra[@]}"; do [ -n "$d" ] && dirs+=("$(realpath -m "$d")"); done
  local program=$1
  [ -e "$program" ] && program=$(realpath "$program")
  shift
  # An arm64 root runs under qemu: a user namespace of the call's own gets a
  # binfmt_misc with the arm64 handler (as scripts/arm64/ runs its programs).
  # Its prefixes are its own, each with its own server: a lock for each.
  local userns=() binfmt= lock=/run/lock/vesk-wine.lock
  if [ "$VESK_WIN64_ARCH" != x64 ]; then
    lock=/run/lock/vesk-wine-$VESK_WIN64_ARCH-$(basename "$VESK_WINE_PREFIX").lock
    userns=(--user --map-root-user)
    binfmt=$(grep -m1 '^:' "$VESK_WINE_BINFMT") || die "no binfmt entry in $VESK_WINE_BINFMT (install qemu-user-static)"
  fi
  # The turn is held on a descriptor that unshare and everything in its
  # namespace inherit: it passes on when the last process of the call is gone,
  # not before.
  exec 9>>"$lock"
  flock 9
  # XDG_RUNTIME_DIR: a private folder, else wine complains on every start.
  WINEPREFIX=$VESK_WINE_PREFIX HOME=/root XDG_RUNTIME_DIR=/run/user/0 \
    exec unshare "${userns[@]}" --mount --propagation private --pid --fork --kill-child -- \
      bash -c "$_vesk_wine_inner" wine_exec "$VESK_WINE_ROOT" "$PWD" "$binfmt" "${VESK_WINE_END:--w}" \
      "${#dirs[@]}" "${dirs[@]}" "$program" "$@"
}

_vesk_wine_root_ready() {
  [ -f "$VESK_WINE_ROOT/.complete" ] || die "no wine root in $VESK_WINE_ROOT: run scripts/win64/wine-root.sh"
}

_vesk_wine_inner='
set -e
root=$1 cwd=$2 binfmt=$3 end=$4 n=$5
shift 5
if [ -n "$binfmt" ]; then
  mount -t binfmt_misc binfmt_misc /proc/sys/fs/binfmt_misc
  echo "$binfmt" >/proc/sys/fs/binfmt_misc/register
fi
mkdir -p -m 700 "$root/run/user/0"
mount --rbind /dev "$root/dev"
mount -t proc proc "$root/proc"
mount --bind /tmp "$root/tmp"
# Shortest first, so that a folder inside another is mounted over it.
while read -r d; do
  [ -d "$d" ] && [ "$d" != / ] || continue
  mkdir -p "$root$d"
  mount --bind "$d" "$root$d"
done < <(printf "%s\n" "${@:1:$n}" | awk "!seen[\$0]++ { print length, \$0 }" | sort -n -s | cut -d" " -f2-)
shift "$n"
set +e
PATH=/usr/local/bin:/usr/bin:/bin /usr/sbin/chroot "$root" /bin/sh -c "cd \"\$0\" && { /usr/lib/wine/wineserver -w; /usr/lib/wine/wineserver -p0 2>/dev/null; /usr/lib/wine/wine64 \"\$@\"; s=\$?; /usr/lib/wine/wineserver $end; exit \$s; }" "$cwd" "$@"
'

# wine_logged <limit> <log> <program> <arguments...>: wine_exec within the
# limit (lib.sh's bounded), everything the program writes into <log>: node.exe
# under wine cannot write to a Unix pipe. Returns the program's status.
wine_logged() {
  local limit=$1 out=$2
  shift 2
  bounded "$limit" bash "$VESK_ROOT/scripts/win64/wine-exec.sh" "$@" >"$out" 2>&1
}

# Where the built DLLs and programs are: build/win64 itself when the top-level
# build honours VESK_OUT_DIR, else its Release folder.
win64_out_dir() {
  if [ -f "$VESK_WIN64_BUILD/vesksdk.node" ]; then
    echo "$VESK_WIN64_BUILD"
  else
    echo "$VESK_WIN64_BUILD/Release"
  fi
}
