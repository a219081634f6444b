#!/usr/bin/env bash
# Cross-builds, for 64-bit Windows, the libraries that Windows lacks, from
# Debian's own source packages: OpenSSL, curl, ICU's common library (with its
# data cut down to the character converters) and GoogleTest. The header-only
# libraries (Asio, nlohmann-json, toml++) are copied from Debian's packages, so
# that the cross build never needs /usr/include on its include path.
#
#   packaging/windows/build-deps.sh          builds what is missing, prints the prefix
#   packaging/windows/build-deps.sh --key    prints the key of the current sources only
#
# The result is a prefix in a cache folder outside the work tree:
#   $GADRI_WINDOWS_DEPS_CACHE, else ${XDG_CACHE_HOME:-$HOME/.cache}/gadri-nadiro-connector/windows-deps
# with one folder per key (the source versions, the compiler's version and
# this script), and "current" pointing at the last one built. A later run with
# the same key does nothing. Needs: apt-get source (a deb-src line for the
# archive, which ./install-deps.sh windows adds), dpkg-source, the MinGW-w64
# cross compilers, cmake, ninja, make, perl and icupkg/genccode (icu-devtools).
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)

TRIPLE=x86_64-w64-mingw32
CC=$TRIPLE-gcc-posix
CXX=$TRIPLE-g++-posix
JOBS=${GADRI_JOBS:-$(nproc)}
# icu-devtools puts its tools in /usr/sbin, which an ordinary user's PATH may lack.
tool() { command -v "$1" 2>/dev/null || echo "/usr/sbin/$1"; }
ICUPKG=$(tool icupkg)
GENCCODE=$(tool genccode)

cache=${GADRI_WINDOWS_DEPS_CACHE:-${XDG_CACHE_HOME:-$HOME/.cache}/gadri-nadiro-connector/windows-deps}
case $cache in
  /*) ;;
  *) echo "build-deps: the cache folder must be an absolute path: '$cache'" >&2; exit 2 ;;
esac

say() { printf 'build-deps: [%s] %s\n' "$(date +%H:%M:%S)" "$*" >&2; }

source_version() {
  apt-cache showsrc "$1" 2>/dev/null | awk '/^Version:/ {print $2; exit}'
}
package_version() {
  dpkg-query -W -f='${Version}' "$1" 2>/dev/null || echo none
}

declare -A VERSION
for src in openssl curl icu googletest; do
  VERSION[$src]=$(source_version "$src")
  if [ -z "${VERSION[$src]}" ]; then
    echo "build-deps: no source package '$src' known to apt; run ./install-deps.sh windows (it adds the deb-src lines)" >&2
    exit 1
  fi
done

key_text=$(
  for src in openssl curl icu googletest; do echo "$src ${VERSION[$src]}"; done
  for pkg in libasio-dev nlohmann-json3-dev libtomlplusplus-dev libz-mingw-w64-dev icu-devtools; do
    echo "$pkg $(package_version "$pkg")"
  done
  $CXX --version | head -1
  sha256sum "$0" | cut -d' ' -f1
)
key=$(printf '%s\n' "$key_text" | sha256sum | cut -c1-16)
if [ "${1:-}" = --key ]; then
  echo "$key"
  exit 0
fi
prefix=$cache/$key

if [ -f "$prefix/.complete" ]; then
  ln -sfn "$key" "$cache/current"
  echo "$prefix"
  exit 0
fi

mkdir -p "$cache"
# One build at a time per cache.
exec 9>"$cache/.lock"
flock 9
if [ -f "$prefix/.complete" ]; then
  ln -sfn "$key" "$cache/current"
  echo "$prefix"
  exit 0
fi
# Everything is built in a work folder of this key and moved into place at
# the end, so that no half prefix is ever used. A library finished there is
# kept when a later step fails, and the next run goes on from it.
work=$cache/.build-$key
# The work folder is this script's own: made here with its marker, or made by
# an earlier run and marked so. Anything else at that name (a folder without
# the marker, a link) is left alone, and nothing in it is ever removed.
marker=$work/.gadri-nadiro-windows-deps
if [ -L "$work" ] || { [ -e "$work" ] && [ ! -f "$marker" ]; }; then
  echo "build-deps: $work was not made by this script; leaving it alone" >&2
  exit 1
fi
if [ ! -e "$work" ]; then
  mkdir "$work"
  echo "work folder of packaging/windows/build-deps.sh" >"$marker"
fi
stage=$work/prefix
mkdir -p "$stage/include" "$stage/lib" "$work/src"
done_with() { [ -f "$work/$1.done" ]; }
mark_done() { touch "$work/$1.done"; }
started=$(date +%s)
say "building the Windows libraries into $prefix ($JOBS jobs)"

fetch() {
  say "fetching the source of $1 ${VERSION[$1]}"
  mkdir -p "$work/src/$1"
  find "$work/src/$1" -mindepth 1 -maxdepth 1 -exec rm -rf --one-file-system -- {} +
  (cd "$work/src/$1" && apt-get source -qq "$1=${VERSION[$1]}" >/dev/null 2>&1) || {
    echo "build-deps: apt-get source $1 failed" >&2
    exit 1
  }
}

# Header-only libraries: their own headers only.
rm -rf --one-file-system -- "$stage/include/asio" "$stage/include/nlohmann" "$stage/include/toml++"
cp -r /usr/include/asio /usr/include/asio.hpp "$stage/include/"
cp -r /usr/include/nlohmann "$stage/include/"
cp -r /usr/include/toml++ "$stage/include/"

# --- OpenSSL: static libcrypto and libssl only (no programs, tests or docs).
if ! done_with openssl; then
fetch openssl
say "OpenSSL: configuring"
(
  cd "$work/src/openssl"/openssl-*/
  ./Configure mingw64 no-shared no-tests no-module --prefix="$stage" --libdir=lib \
    --cross-compile-prefix= CC="$CC" AR=$TRIPLE-ar RANLIB=$TRIPLE-ranlib RC=$TRIPLE-windres >/dev/null
  say "OpenSSL: compiling (the longest step)"
  make -s -j"$JOBS" build_libs >/dev/null 2>&1
  make -s install_dev >/dev/null 2>&1
)
mark_done openssl
say "OpenSSL: done"
fi

toolchain=$work/toolchain.cmake
cat >"$toolchain" <<EOF
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)
set(CMAKE_C_COMPILER $CC)
set(CMAKE_CXX_COMPILER $CXX)
set(CMAKE_RC_COMPILER $TRIPLE-windres)
set(CMAKE_FIND_ROOT_PATH $stage /usr/$TRIPLE)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
EOF

# --- curl: HTTP and HTTPS only, static, on that OpenSSL and MinGW's zlib.
if ! done_with curl; then
fetch curl
say "curl: configuring"
(
  cd "$work/src/curl"/curl-*/
  cmake -S . -B build -G Ninja -DCMAKE_TOOLCHAIN_FILE="$toolchain" -DCMAKE_BUILD_TYPE=Release \
    -DCMAKE_INSTALL_PREFIX="$stage" -DBUILD_SHARED_LIBS=OFF -DBUILD_CURL_EXE=OFF -DBUILD_TESTING=OFF \
    -DHTTP_ONLY=ON -DCURL_USE_OPENSSL=ON -DOPENSSL_ROOT_DIR="$stage" -DOPENSSL_USE_STATIC_LIBS=ON \
    -DLIB_EAY="$stage/lib/libcrypto.a" -DSSL_EAY="$stage/lib/libssl.a" \
    -DCURL_ZLIB=ON -DCURL_BROTLI=OFF -DCURL_ZSTD=OFF -DCURL_USE_LIBSSH2=OFF -DCURL_USE_LIBPSL=OFF \
    -DUSE_LIBIDN2=OFF -DUSE_NGHTTP2=OFF -DCURL_DISABLE_LDAP=ON -DENABLE_MANUAL=OFF \
    -DCURL_CA_BUNDLE=none -DCURL_CA_PATH=none >/dev/null
  say "curl: compiling"
  cmake --build build -j"$JOBS" >/dev/null
  cmake --install build >/dev/null
)
mark_done curl
say "curl: done"
fi

# --- ICU: the common library (converters, character properties) compiled
# directly, with the prebuilt data of the same release cut down to the
# converters and their alias table and linked in as an object. The character
# properties that the program asks for are compiled into the library itself.
if ! done_with icu; then
fetch icu
say "ICU: cutting the data down to the converters"
(
  icu=$(echo "$work/src/icu"/icu-*/source)
  data=$icu/data/in/icudt*l.dat
  name=$(basename $data .dat)
  "$ICUPKG" -l $data | grep -v -E '\.cnv$|^cnvalias\.icu$' >"$work/icu-remove.txt"
  "$ICUPKG" -r "$work/icu-remove.txt" $data "$work/$name.dat"
  # The entry point that the library looks for: icudt<major>_dat.
  major=${name#icudt}
  major=${major%l}
  "$GENCCODE" -q -a gcc-mingw64 -e "icudt$major" -d "$work" "$work/$name.dat" >/dev/null
  mkdir -p "$work/icu-build"
  cat >"$work/icu-build/CMakeLists.txt" <<EOF
cmake_minimum_required(VERSION 3.16)
project(icu_common C CXX ASM)
set(CMAKE_CXX_STANDARD 17)
file(GLOB sources $icu/common/*.cpp $icu/common/*.c)
add_library(icuuc STATIC \${sources} $work/${name}_dat.S)
target_include_directories(icuuc PRIVATE $icu/common)
target_compile_definitions(icuuc PRIVATE U_COMMON_IMPLEMENTATION U_STATIC_IMPLEMENTATION
  U_ATTRIBUTE_DEPRECATED= U_ENABLE_DYLOAD=0 UCONFIG_NO_FILE_IO=0)
install(TARGETS icuuc ARCHIVE DESTINATION lib)
install(DIRECTORY $icu/common/unicode DESTINATION include)
EOF
  cmake -S "$work/icu-build" -B "$work/icu-build/out" -G Ninja -DCMAKE_TOOLCHAIN_FILE="$toolchain" \
    -DCMAKE_ASM_COMPILER="$CC" -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX="$stage" >/dev/null
  say "ICU: compiling the common library"
  cmake --build "$work/icu-build/out" -j"$JOBS" >/dev/null
  cmake --install "$work/icu-build/out" >/dev/null
)
mark_done icu
say "ICU: done"
fi

# --- GoogleTest and GoogleMock.
if ! done_with googletest; then
fetch googletest
say "GoogleTest: compiling"
(
  cd "$work/src/googletest"/googletest-*/
  cmake -S . -B build -G Ninja -DCMAKE_TOOLCHAIN_FILE="$toolchain" -DCMAKE_BUILD_TYPE=Release \
    -DCMAKE_INSTALL_PREFIX="$stage" -DBUILD_GMOCK=ON -DINSTALL_GTEST=ON >/dev/null
  cmake --build build -j"$JOBS" >/dev/null
  cmake --install build >/dev/null
)
mark_done googletest
say "GoogleTest: done"
fi

printf '%s\n' "$key_text" >"$stage/versions.txt"
touch "$stage/.complete"
mv -T "$stage" "$prefix"
ln -sfn "$key" "$cache/current"
# The sources and build folders of this key (the path is this script's own).
case $work in
  "$cache"/.build-????????????????) [ -f "$marker" ] && rm -rf --one-file-system -- "$work" ;;
esac
say "all built in $(($(date +%s) - started)) s"
echo "$prefix"
