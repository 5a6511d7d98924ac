#!/usr/bin/env bash
# libcrypto, jsoncpp and GoogleTest built for mingw-w64 as static libraries.
# Debian ships no mingw build of them: OpenSSL and jsoncpp come from Debian's
# own source packages (the same upstream versions as the Linux build's
# libssl-dev and libjsoncpp-dev), GoogleTest from /usr/src/googletest.
# Each lands in a prefix of its own in the cache, keyed on its version; the
# CMake list of the three prefixes is printed on stdout.
set -euo pipefail
shopt -s inherit_errexit
source "$(dirname "$0")/env.sh"
jobs=$(nproc)
# The target's toolchain: Debian's mingw-w64 GCC for x64, or what the arm64
# leg's env.sh names (its toolchain file, compiler, and OpenSSL target).
toolchain=${VESK_WIN64_TOOLCHAIN:-$VESK_ROOT/cmake/mingw-w64.cmake}
cc=${VESK_MINGW_CC:-$VESK_MINGW-gcc-posix}
gcc_version=$($cc -dumpversion)
suffix=${VESK_WIN64_DEPS_TAG:-mingw64-gcc}$gcc_version-r$VESK_WIN64_RECIPE

# Debian version that apt would install for a binary package, and its
# upstream part (no epoch, no Debian revision).
# A binary-only rebuild (+bN) has no source of its own.
candidate() { apt-cache policy "$1" | awk '/Candidate:/ { sub(/\+b[0-9]+$/, "", $2); print $2 }'; }
upstream() { local v=${1#*:}; echo "${v%-*}"; }

# deb-src entries made from the machine's own apt sources, used through private
# apt options so that /etc/apt stays untouched.
apt_src_dir=
apt_src() {
  if [ -z "$apt_src_dir" ]; then
    apt_src_dir=$(mktemp -d)
    mkdir -p "$apt_src_dir"/{parts,lists/partial,cache/archives/partial}
    local f n=0
    for f in /etc/apt/sources.list.d/*.sources; do
      [ -f "$f" ] || continue
      sed 's/^Types:.*/Types: deb-src/' "$f" >"$apt_src_dir/parts/$((n++)).sources"
    done
    for f in /etc/apt/sources.list /etc/apt/sources.list.d/*.list; do
      [ -f "$f" ] || continue
      sed -n 's/^deb \(.*\)/deb-src \1/p' "$f" >"$apt_src_dir/parts/$((n++)).list"
    done
    apt_src_opts=(-o APT::Sandbox::User=root -o Dir::Etc::SourceList=/dev/null -o "Dir::Etc::SourceParts=$apt_src_dir/parts"
                  -o "Dir::State::Lists=$apt_src_dir/lists" -o "Dir::Cache=$apt_src_dir/cache")
    log "reading Debian source package lists" >&2
    apt-get "${apt_src_opts[@]}" update -qq >&2
  fi
  apt-get "${apt_src_opts[@]}" "$@"
}
on_exit '[ -z "$apt_src_dir" ] || rm -rf "$apt_src_dir"'

# Unpacks the upstream tarball of Debian source package $1 at version $2 into $3.
fetch_source() {
  local work=$3/download
  mkdir -p "$work"
  # --tar-only: the newest version's Debian patch archive can be missing.
  (cd "$work" && apt_src source --tar-only -qq "$1=$2" >&2)
  local tarball
  tarball=$(ls "$work"/*.orig.tar.* | head -n1)
  mkdir -p "$3/src"
  tar -xf "$tarball" -C "$3/src" --strip-components=1
}

build_openssl() {
  local version=$1 prefix=$2 work=$3
  fetch_source openssl "$4" "$work"
  cd "$work/src"
  # Only libcrypto is used; no shared library so the plugin DLL carries it.
  # shellcheck disable=SC2086 # a target and its options
  ./Configure ${VESK_OPENSSL_TARGET:-mingw64} no-shared no-tests no-module no-engine no-dso \
    --cross-compile-prefix=$VESK_MINGW- CC=${cc#"$VESK_MINGW"-} >/dev/null
  # The folders libcrypto would read its configuration, engines and modules
  # from. Configure takes only Unix paths and would name /usr/local/..., which
  # on Windows is \usr\local on the current drive, a folder any local user may
  # create. The plugin reads none of them (no configuration is loaded, and
  # there are no engines, modules or DSO), but the defaults it carries point
  # into the system folder, which only administrators can write.
  local dirs=(OPENSSLDIR="C:/Windows/System32/veskplugin/openssl"
              ENGINESDIR="C:/Windows/System32/veskplugin/openssl/engines"
              MODULESDIR="C:/Windows/System32/veskplugin/openssl/modules")
  # Generated headers first: made in parallel with the objects, they can
  # come too late for the first compilations.
  make -j"$jobs" "${dirs[@]}" build_generated >/dev/null
  make -j"$jobs" "${dirs[@]}" libcrypto.a >/dev/null
  # No path of the build machine's may be left in the library.
  if strings libcrypto.a | grep '/usr/local' >&2; then
    echo "libcrypto.a still names /usr/local" >&2
    return 1
  fi
  mkdir -p "$prefix/include/openssl" "$prefix/lib"
  cp include/openssl/*.h "$prefix/include/openssl/"
  cp libcrypto.a "$prefix/lib/"
  # The licence of exactly this source tree, for the DLL's third-party notices.
  cp LICENSE.txt "$prefix/LICENSE.txt"
  # Static only, so the Windows libraries libcrypto needs are in Libs itself.
  mkdir -p "$prefix/lib/pkgconfig"
  cat >"$prefix/lib/pkgconfig/libcrypto.pc" <<PC
prefix=$prefix
Name: libcrypto
Description: OpenSSL's libcrypto, static, for mingw-w64
Version: $version
Cflags: -I\${prefix}/include
Libs: -L\${prefix}/lib -lcrypto -lws2_32 -lcrypt32 -lbcrypt -ladvapi32 -luser32 -lgdi32
PC
}

build_cmake_project() {
  local src=$1 prefix=$2 build=$3
  shift 3
  cmake -S "$src" -B "$build" -DCMAKE_TOOLCHAIN_FILE="$toolchain" -DCMAKE_BUILD_TYPE=Release \
    -DCMAKE_INSTALL_PREFIX="$prefix" -DBUILD_SHARED_LIBS=OFF "$@" >/dev/null
  cmake --build "$build" -j"$jobs" --target install >/dev/null
}

build_jsoncpp() {
  local version=$1 prefix=$2 work=$3
  fetch_source libjsoncpp "$4" "$work"
  build_cmake_project "$work/src" "$prefix" "$work/build" -DBUILD_STATIC_LIBS=ON \
    -DBUILD_OBJECT_LIBS=OFF -DJSONCPP_WITH_TESTS=OFF -DJSONCPP_WITH_POST_BUILD_UNITTEST=OFF \
    -DJSONCPP_WITH_EXAMPLE=OFF -DJSONCPP_WITH_PKGCONFIG_SUPPORT=ON
}

build_googletest() {
  local version=$1 prefix=$2 work=$3
  build_cmake_project /usr/src/googletest "$prefix" "$work/build" -DBUILD_GMOCK=ON
}

# What Debian's mingw-w64 GCC for x64 carries and zig's mingw-w64 for arm64
# lacks, from the mingw-w64 source of the same Debian version as the x64
# one: winpthreads (POSIX threads over Windows' own) and the static parts of
# ws2_32 (getaddrinfo's fallbacks and gai_strerror, which libcrypto's
# sockets code names), as libws2_32_parts.a.
build_mingw_parts() {
  local version=$1 prefix=$2 work=$3
  fetch_source mingw-w64 "$4" "$work"
  cd "$work/src/mingw-w64-libraries/winpthreads"
  ./configure --host="$VESK_MINGW" --prefix="$prefix" --enable-static --disable-shared \
    CC="$cc" AR="$VESK_MINGW-ar" RANLIB="$VESK_MINGW-ranlib" >/dev/null
  make -j"$jobs" install >/dev/null
  cp COPYING "$prefix/COPYING"
  mkdir -p "$work/parts"
  cd "$work/parts"
  local f sources=("$work"/src/mingw-w64-crt/libsrc/wspiapi/*.c "$work"/src/mingw-w64-crt/libsrc/ws2tcpip/*.c)
  [ -f "${sources[0]}" ] || { echo "no libsrc/wspiapi in mingw-w64 $version" >&2; return 1; }
  for f in "${sources[@]}"; do
    "$cc" -O2 -c "$f" -o "$(basename "${f%.c}").o"
  done
  "$VESK_MINGW-ar" rcs "$prefix/lib/libws2_32_parts.a" ./*.o
}

# ensure <name> <version> <builder> [debian version]: builds into the cache
# unless a complete build of that version is there; prints the prefix.
ensure() {
  local name=$1 version=$2 builder=$3 debver=${4:-}
  local prefix=$VESK_WIN64_CACHE/$name-$version-$suffix
  if [ ! -f "$prefix/.complete" ]; then
    log "building $name $version for mingw-w64" >&2
    local start=$SECONDS work
    work=$(mktemp -d)
    rm -rf "$prefix"
    if ! ( "$builder" "$version" "$prefix" "$work" "$debver" ) >"$work.log" 2>&1; then
      tail -n 40 "$work.log" >&2
      die "building $name $version failed (whole log: $work.log)"
    fi
    rm -f "$work.log"
    rm -rf "$work"
    touch "$prefix/.complete"
    log "$name $version built in $((SECONDS - start)) s" >&2
  fi
  echo "$prefix"
}

openssl_deb=$(candidate libssl-dev)
jsoncpp_deb=$(candidate libjsoncpp-dev)
gtest_deb=$(dpkg-query -W -f='${Version}' googletest 2>/dev/null || true)
[ -n "$openssl_deb" ] && [ "$openssl_deb" != "(none)" ] || die "apt knows no libssl-dev"
[ -n "$jsoncpp_deb" ] && [ "$jsoncpp_deb" != "(none)" ] || die "apt knows no libjsoncpp-dev"
[ -n "$gtest_deb" ] && [ -d /usr/src/googletest ] || die "the googletest package is not installed"

# One assignment each, so that a failed build stops the script.
openssl_prefix=$(ensure openssl "$(upstream "$openssl_deb")" build_openssl "$openssl_deb")
jsoncpp_prefix=$(ensure jsoncpp "$(upstream "$jsoncpp_deb")" build_jsoncpp "$jsoncpp_deb")
gtest_prefix=$(ensure googletest "$(upstream "$gtest_deb")" build_googletest)
parts=
if [ -n "${VESK_WIN64_MINGW_PARTS:-}" ]; then
  mingw_deb=$(candidate mingw-w64-common)
  parts_prefix=$(ensure mingw-parts "$(upstream "$mingw_deb")" build_mingw_parts "$mingw_deb")
  parts=";$parts_prefix"
fi
echo "$openssl_prefix;$jsoncpp_prefix;$gtest_prefix$parts"
