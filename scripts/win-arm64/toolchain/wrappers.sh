#!/usr/bin/env bash
# Writes the mingw-style commands of the arm64 cross build into <bin>, over
# the zig of <zig package folder>: aarch64-w64-mingw32-gcc and -g++ (zig cc
# and c++ for aarch64-windows-gnu: clang 16, lld, mingw-w64 and libc++, all
# built for the target by zig itself into its cache), -ar, -ranlib and
# -dlltool (zig's), -objcopy and -strip (Debian's LLVM 14) and -windres
# (llvm-windres 14). Run by warm_toolchain (env.sh) once per zig version.
#   wrappers.sh <zig package folder> <bin>
set -euo pipefail
zig_dir=$(realpath "$1") bin=$2
[ -x "$zig_dir/zig" ] || { echo "wrappers.sh: no zig in $zig_dir" >&2; exit 1; }
mkdir -p "$bin"
triple=aarch64-w64-mingw32
# zig keeps what it builds for the target (the C runtime, libc++) beside it.
cache=$(dirname "$(realpath -m "$bin")")/zig-cache

# The compilers. zig's linker takes no -delayload or --exclude-all-symbols,
# which the addon links with (a delay-loaded Node-API, no exports but its own),
# and zig's libunwind for this target marks its functions dllexport, so every
# DLL linked with it would export the unwinder too. So a link is done by zig
# with its lld-link command printed, then done again with that command: the
# taken-out options added, libunwind replaced by a copy without its export
# directives (made once beside it), and the PDB named in the DLL by its file
# name alone.
for kind in cc c++; do
  name=gcc
  [ "$kind" = c++ ] && name=g++
  cat >"$bin/$triple-$name" <<SH
#!/usr/bin/env bash
set -euo pipefail
export ZIG_GLOBAL_CACHE_DIR=\${ZIG_GLOBAL_CACHE_DIR:-$cache} ZIG_LOCAL_CACHE_DIR=\${ZIG_LOCAL_CACHE_DIR:-$cache}
zig=$zig_dir/zig
args=() extra=() link=1 debug=
for a in "\$@"; do
  case \$a in
    -g*) debug=1; args+=("\$a") ;;
    -Wl,-delayload=*|-Wl,--delayload=*) extra+=("-delayload:\${a#*=}") ;;
    -Wl,--exclude-all-symbols) extra+=(-exclude-all-symbols) ;;
    -c|-E|-S|-M|-MM|-dumpversion|-dumpmachine|--version|-v) link=; args+=("\$a") ;;
    *) args+=("\$a") ;;
  esac
done
# As GCC: no debug information unless asked for (zig would write CodeView,
# with the build's paths, into every object).
[ -n "\$debug" ] || args+=(-g0)
[ -n "\$link" ] || exec "\$zig" $kind -target aarch64-windows-gnu "\${args[@]}"
log=\$(mktemp)
trap 'rm -f "\$log"' EXIT
status=0
ZIG_VERBOSE_LINK=1 "\$zig" $kind -target aarch64-windows-gnu "\${args[@]}" 2>"\$log" || status=\$?
line=\$(grep '^lld-link ' "\$log" | tail -n1 || true)
if [ "\$status" -ne 0 ] || [ -z "\$line" ]; then
  grep -v '^ar rcs \|^lld-link ' "\$log" >&2 || true
  exit "\$status"
fi
grep -v '^ar rcs \|^lld-link ' "\$log" >&2 || true
read -r -a cmd <<<"\${line#lld-link }"
for i in "\${!cmd[@]}"; do
  lib=\${cmd[\$i]}
  # The debug directory names the PDB without its folder, as MSVC's link does.
  [[ \$lib != -PDBALTPATH:* ]] || cmd[\$i]=-PDBALTPATH:%_PDB%
  [[ \$lib == */unwind.lib ]] || continue
  plain=\${lib%.lib}-noexport.lib
  if [ ! -f "\$plain" ]; then
    llvm-objcopy-14 --remove-section=.drectve "\$lib" "\$plain.\$\$"
    mv -f "\$plain.\$\$" "\$plain"
  fi
  cmd[\$i]=\$plain
done
exec "\$zig" lld-link "\${cmd[@]}" "\${extra[@]}"
SH
done
for tool in ar ranlib dlltool; do
  printf '#!/bin/sh\nexec "%s/zig" %s "$@"\n' "$zig_dir" "$tool" >"$bin/$triple-$tool"
done
for tool in objcopy strip; do
  printf '#!/bin/sh\nexec llvm-%s-14 "$@"\n' "$tool" >"$bin/$triple-$tool"
done
# Resource scripts include the Windows headers (winver.h) of zig's mingw-w64.
printf '#!/bin/sh\nexec llvm-windres-14 --target=%s -I%s "$@"\n' "$triple" \
  "$zig_dir/lib/libc/include/any-windows-any" >"$bin/$triple-windres"
chmod +x "$bin"/*
