#!/usr/bin/env bash
# libcrypto, jsoncpp and GoogleTest built for mingw-w64 as static libraries.
# Debian ships no mingw build of them. OpenSSL is Debian 13's source package
# of the 3.5 LTS line with Debian's own patches applied (Debian 12's 3.0 line
# is past its upstream support); jsoncpp is Debian 12's source (the upstream
# version of the Linux build's libjsoncpp-dev), GoogleTest /usr/src/googletest.
# Each lands in a prefix of its own in the cache, keyed on its version; the
# CMake list of the three prefixes is printed on stdout.
#
# Sourced with VESK_DEPS_LIB=1, it only defines the OpenSSL functions
# (openssl_source_version, fetch_debian_source, build_openssl) for a leg of
# another architecture, which sets its own toolchain first.
set -euo pipefail
shopt -s inherit_errexit
source "$(dirname "${BASH_SOURCE[0]}")/env.sh"
jobs=$(nproc)
[ "$jobs" -le 8 ] || jobs=8
# The target's toolchain: Debian's mingw-w64 GCC for x64, or what the arm64
# leg's env.sh names (its toolchain file, compiler, and OpenSSL target).
toolchain=${VESK_WIN64_TOOLCHAIN:-$VESK_ROOT/cmake/mingw-w64.cmake}
cc=${VESK_MINGW_CC:-$VESK_MINGW-gcc-posix}
gcc_version=$($cc -dumpversion)
suffix=${VESK_WIN64_DEPS_TAG:-mingw64-gcc}$gcc_version-r$VESK_WIN64_RECIPE

# What the plugin's libcrypto is made from and how it is configured, in one
# place for every architecture. The line is checked again by the release.
openssl_suite=trixie
openssl_line=3.5
# Only libcrypto, static, with what the plugin uses: AES in counter mode (the
# GCM keystream) from the default provider and the Base64 decoder. Everything
# that OpenSSL lets Configure leave out goes: sockets and the HTTP client
# (ws2_32), the certificate store (crypt32), EC, DH, DSA, the post-quantum
# schemes, the other ciphers, digests and KDFs, CMS, OCSP, time stamps,
# engines, modules and DSO, configuration autoloading, the console UI, async
# fibres and deprecated APIs. (File I/O stays: the tests plant configuration
# files that the test programs' own libcrypto must be able to read.) RSA, ASN.1 and X.509 stay: OpenSSL 3.5 has
# no option to take RSA out of its default provider, whose key encoders and
# decoders need the other two.
openssl_configure_options=(
  no-shared no-tests no-apps no-docs no-module no-engine no-dso no-legacy no-deprecated
  no-bulk no-sock no-http no-ssl no-tls no-dtls no-quic no-winstore no-uplink no-comp
  no-ui-console no-async no-thread-pool no-autoload-config
  no-ec no-dh no-dsa no-ml-kem no-ml-dsa no-slh-dsa no-sm2 no-sm3 no-sm4 no-gost
  no-scrypt no-argon2 no-siv no-cmac no-poly1305 no-chacha no-blake2 no-siphash
  no-aria no-camellia no-cast no-des no-idea no-seed no-bf no-rc2 no-rc4 no-rc5
  no-md4 no-mdc2 no-rmd160 no-whirlpool no-ocb
  no-cms no-ts no-ocsp no-ct no-cmp no-rfc3779 no-srp no-psk
  # A fatal OpenSSL error is written to standard error (when the host has
  # one) instead of a message box or the event log: no user32.
  -DOPENSSL_SYS_WIN_CORE
  -fstack-protector-strong)

# Debian version that apt would install for a binary package, and its
# upstream part (no epoch, no Debian revision).
# A binary-only rebuild (+bN) has no source of its own.
candidate() { apt-cache policy "$1" | awk '/Candidate:/ { sub(/\+b[0-9]+$/, "", $2); print $2 }'; }
upstream() { local v=${1#*:}; echo "${v%-*}"; }

# This machine's Debian release, whose apt entries the private lists copy.
host_suite=$(. /etc/os-release && echo "${VERSION_CODENAME:-}")

# deb-src entries of Debian release $1 made from the machine's own apt sources
# (their suites renamed: bookworm-security becomes trixie-security), into the
# folder $2. Entries of other archives are left out when renaming.
write_src_entries() {
  local suite=$1 dir=$2 f n=0
  for f in /etc/apt/sources.list.d/*.sources; do
    [ -f "$f" ] || continue
    awk -v from="$host_suite" -v to="$suite" '
      function flush() { if (text != "" && (from == to || renamed)) printf "%s\n", text; text = ""; renamed = 0 }
      /^[ \t]*$/ { flush(); next }
      tolower($1) == "types:" { $0 = "Types: deb-src" }
      tolower($1) == "suites:" && from != to {
        line = ""
        for (i = 2; i <= NF; i++) if (index($i, from) == 1) { line = line " " to substr($i, length(from) + 1); renamed = 1 }
        $0 = "Suites:" line
      }
      { text = text $0 "\n" }
      END { flush() }' "$f" >"$dir/$n.sources"
    n=$((n + 1))
  done
  for f in /etc/apt/sources.list /etc/apt/sources.list.d/*.list; do
    [ -f "$f" ] || continue
    awk -v from="$host_suite" -v to="$suite" '
      $1 == "deb" {
        i = 2; if ($i ~ /^\[/) { while (i < NF && $i !~ /\]$/) i++; i++ }
        s = i + 1
        if (from != to) { if (index($s, from) != 1) next; $s = to substr($s, length(from) + 1) }
        $1 = "deb-src"; print }' "$f" >"$dir/$n.list"
    n=$((n + 1))
  done
}

# apt_src <suite> <apt-get|apt-cache> <arguments...>: the command over those
# entries, through private apt options so that /etc/apt stays untouched. The
# lists live in one folder per suite under a folder of this script's, so that
# calls from subshells (command substitutions) share them.
apt_src_root=$(mktemp -d)
on_exit "rm -rf '$apt_src_root'"
apt_src() {
  local suite=$1 tool=$2 dir=$apt_src_root/$1
  shift 2
  [ -n "$host_suite" ] || die "/etc/os-release names no Debian release"
  if [ ! -d "$dir/parts" ]; then
    mkdir -p "$dir"/{parts,lists/partial,cache/archives/partial}
    write_src_entries "$suite" "$dir/parts"
  fi
  local opts=(-o APT::Sandbox::User=root -o Dir::Etc::SourceList=/dev/null -o "Dir::Etc::SourceParts=$dir/parts"
              -o "Dir::State::Lists=$dir/lists" -o "Dir::Cache=$dir/cache")
  if [ ! -f "$dir/.updated" ]; then
    log "reading Debian $suite source package lists" >&2
    apt-get "${opts[@]}" update -qq >&2
    touch "$dir/.updated"
  fi
  "$tool" "${opts[@]}" "$@"
}

# The newest Debian version of source package $2 in release $1.
newest_source_version() {
  apt_src "$1" apt-cache showsrc "$2" | awk -v p="$2" '$1 == "Package:" { ours = ($2 == p) } ours && $1 == "Version:" { print $2 }' |
    sort -V | tail -n1
}

# The Debian version of OpenSSL to build: the newest of its line in its suite.
openssl_source_version() {
  local v
  v=$(newest_source_version "$openssl_suite" openssl)
  [ -n "$v" ] || die "Debian $openssl_suite has no openssl source package in this machine's apt sources"
  case $(upstream "$v") in
    "$openssl_line".*) echo "$v" ;;
    *) die "Debian $openssl_suite's openssl is $v, not of the $openssl_line line" ;;
  esac
}

# Unpacks Debian source package $2 at version $3 of release $1 into $4/src,
# with Debian's patches applied (dpkg-source, as Debian builds it).
fetch_debian_source() {
  local work=$4/download
  mkdir -p "$work"
  (cd "$work" && apt_src "$1" apt-get source -qq "$2=$3" >&2)
  local tree
  tree=$(find "$work" -mindepth 1 -maxdepth 1 -type d | head -n1)
  [ -n "$tree" ] && [ -f "$tree/debian/changelog" ] || die "no unpacked source of $2 $3"
  mv "$tree" "$4/src"
}

# Unpacks the upstream tarball of Debian source package $1 at version $2 into $3.
fetch_source() {
  local work=$3/download
  mkdir -p "$work"
  # --tar-only: the newest version's Debian patch archive can be missing.
  (cd "$work" && apt_src "$host_suite" apt-get source --tar-only -qq "$1=$2" >&2)
  local tarball
  tarball=$(ls "$work"/*.orig.tar.* | head -n1)
  mkdir -p "$3/src"
  tar -xf "$tarball" -C "$3/src" --strip-components=1
}

# build_openssl <upstream version> <prefix> <work folder> <Debian version>:
# libcrypto.a and its headers from Debian's source of that version, for the
# target $openssl_target (Configure's name) with the compilers of
# $openssl_cross_prefix and $openssl_cc, into <prefix>.
openssl_target=${openssl_target:-${VESK_OPENSSL_TARGET:-mingw64}}
openssl_cross_prefix=${openssl_cross_prefix:-$VESK_MINGW-}
openssl_cc=${openssl_cc:-${cc#"$VESK_MINGW"-}}
build_openssl() {
  local version=$1 prefix=$2 work=$3 debver=$4
  fetch_debian_source "$openssl_suite" openssl "$debver" "$work"
  cd "$work/src"
  # shellcheck disable=SC2086 # a target and its options (the arm64 leg's)
  ./Configure $openssl_target "${openssl_configure_options[@]}" \
    --cross-compile-prefix="$openssl_cross_prefix" CC="$openssl_cc" >/dev/null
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
  # The licence of exactly this source tree, and what it was made from, for
  # the DLL's third-party notices: the Debian version and the patches that
  # Debian applies on top of the upstream release, in order.
  cp LICENSE.txt "$prefix/LICENSE.txt"
  {
    echo "version: $version"
    echo "debian-version: $debver"
    echo "debian-suite: $openssl_suite"
    # (a target file of the clone's named from the clone's top folder)
    echo "configure: ${openssl_target//"$VESK_ROOT"\//} ${openssl_configure_options[*]}"
    sed -e 's/#.*//' -e '/^[[:space:]]*$/d' -e 's/^/patch: /' debian/patches/series
  } >"$prefix/SOURCE"
  # Static only, so the Windows libraries libcrypto needs are in Libs itself:
  # bcrypt for its random seed, advapi32 for its thread and registry calls.
# (libssp, for its stack canaries, comes with -fstack-protector-strong at the
# link, as cmake/mingw-w64.cmake links everything.)
  mkdir -p "$prefix/lib/pkgconfig"
  cat >"$prefix/lib/pkgconfig/libcrypto.pc" <<PC
prefix=$prefix
Name: libcrypto
Description: OpenSSL's libcrypto, static, for mingw-w64
Version: $version
Cflags: -I\${prefix}/include
Libs: -L\${prefix}/lib -lcrypto -lbcrypt -ladvapi32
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

# ensure <name> <version> <builder> [debian version [debian revision]]:
# builds into the cache unless a complete build of that version (and Debian
# revision, where Debian's patches are applied) is there; prints the prefix.
ensure() {
  local name=$1 version=$2 builder=$3 debver=${4:-} revision=${5:-}
  local prefix=$VESK_WIN64_CACHE/$name-$version${revision:+-$revision}-$suffix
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

[ -z "${VESK_DEPS_LIB:-}" ] || return 0

openssl_deb=$(openssl_source_version)
jsoncpp_deb=$(candidate libjsoncpp-dev)
gtest_deb=$(dpkg-query -W -f='${Version}' googletest 2>/dev/null || true)
[ -n "$jsoncpp_deb" ] && [ "$jsoncpp_deb" != "(none)" ] || die "apt knows no libjsoncpp-dev"
[ -n "$gtest_deb" ] && [ -d /usr/src/googletest ] || die "the googletest package is not installed"

# One assignment each, so that a failed build stops the script.
openssl_prefix=$(ensure openssl "$(upstream "$openssl_deb")" build_openssl "$openssl_deb" "${openssl_deb##*-}")
jsoncpp_prefix=$(ensure jsoncpp "$(upstream "$jsoncpp_deb")" build_jsoncpp "$jsoncpp_deb")
gtest_prefix=$(ensure googletest "$(upstream "$gtest_deb")" build_googletest)
parts=
if [ -n "${VESK_WIN64_MINGW_PARTS:-}" ]; then
  mingw_deb=$(candidate mingw-w64-common)
  parts_prefix=$(ensure mingw-parts "$(upstream "$mingw_deb")" build_mingw_parts "$mingw_deb")
  parts=";$parts_prefix"
fi
echo "$openssl_prefix;$jsoncpp_prefix;$gtest_prefix$parts"
