# Shared settings of the Windows leg; sourced by the scripts next to it.
# Everything slow to make (wine prefix, node.exe runtimes, libraries built for
# mingw) is cached outside the clone, keyed on what it was made from.

VESK_ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
VESK_WIN64_CACHE=${VESK_WIN64_CACHE:-/var/cache/vesk-win64}
VESK_WIN64_BUILD=${VESK_WIN64_BUILD:-$VESK_ROOT/build/win64}
VESK_MINGW=x86_64-w64-mingw32
VESK_WINE=/usr/lib/wine/wine64

# Raised when the way a cached piece is made changes, so old caches are not reused.
VESK_WIN64_RECIPE=2

export WINEPREFIX=${WINEPREFIX:-$VESK_WIN64_CACHE/wineprefix}
export WINEDEBUG=-all
# No window system: wine must not try to open dialogs or a display.
unset DISPLAY WAYLAND_DISPLAY
export WINEDLLOVERRIDES=${WINEDLLOVERRIDES:-mscoree,mshtml=}

log() { printf '::: win64: %s\n' "$*"; }
die() { printf 'win64: %s\n' "$*" >&2; exit 1; }

# The Windows form (Z:\...) of a Unix path, for programs that run under wine.
winpath() { "$VESK_WINE" winepath -w "$1" 2>/dev/null; }

# Where the built DLLs and programs are: build/win64 itself when the top-level
# build honours VESK_OUT_DIR, else its Release folder.
win64_out_dir() {
  if [ -f "$VESK_WIN64_BUILD/vesksdk.node" ]; then
    echo "$VESK_WIN64_BUILD"
  else
    echo "$VESK_WIN64_BUILD/Release"
  fi
}
