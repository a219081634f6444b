#!/usr/bin/env bash
# Installs the Debian packages that this project needs, by purpose:
#
#   ./install-deps.sh          building and running (what ./run.sh needs)
#   ./install-deps.sh package  and what making the Debian package needs (./run.sh package)
#   ./install-deps.sh test     and what the tests run besides (what ./test.sh needs)
#   ./install-deps.sh bench    and the benchmarks' tools and peers (wrk, nginx)
#   ./install-deps.sh fuzz     and clang with libFuzzer (the "fuzz" preset)
#   ./install-deps.sh docs     and the virtual X server of the screenshot script
#   ./install-deps.sh windows  and the Windows cross build, its installer and Wine
#                              (adds deb-src lines for the archive, from which
#                              packaging/windows/build-deps.sh builds libraries)
#
# Several purposes may be given; GADRI_DEPS="bench fuzz" adds the same. Safe
# to run again: it only installs what is missing. When nothing is missing it
# needs no root, so an ordinary user can run ./run.sh once the packages are
# there; otherwise it names what is missing and, as root, installs it.
set -euo pipefail

# Building (the default preset builds the tests too) and running the launcher,
# the connector and the demo (./run.sh demo: the stand-in makes its
# certificates with openssl and the demo prints curl lines).
PACKAGES=(
  cmake ninja-build g++ pkg-config git
  libgtest-dev libgmock-dev
  libasio-dev libcurl4-openssl-dev libssl-dev nlohmann-json3-dev libicu-dev libtomlplusplus-dev
  qt6-base-dev libgl-dev fonts-noto-cjk fonts-liberation
  python3 openssl curl ca-certificates
)
declare -A EXTRA=(
  # CPack computes the package's dependencies with dpkg-shlibdeps; the
  # package test also checks the package with lintian.
  [package]="dpkg-dev"
  # The browser suite drives Debian's chromium; it fails without it. The
  # window tests size the cookie box once per installed monospace family, so
  # two are installed besides Liberation Mono: DejaVu Sans Mono and Noto Mono,
  # Debian's desktop default, whose lines round up differently.
  [test]="dpkg-dev lintian chromium fonts-dejavu-core fonts-noto-mono"
  [bench]="time wrk nginx-light libbenchmark-dev"
  [fuzz]="clang libclang-rt-14-dev"
  [docs]="xvfb xauth"
  # MinGW-w64 with POSIX threads (std::thread), MinGW's zlib, ICU's data
  # tools (the Windows ICU data is cut from the release's own), NSIS, and
  # Wine with a virtual X server for the Windows tests.
  [windows]="g++-mingw-w64-x86-64-posix mingw-w64-tools libz-mingw-w64-dev icu-devtools dpkg-dev make perl nsis wine wine64 xvfb xauth fonts-noto-cjk"
)
for purpose in "$@" ${GADRI_DEPS:-}; do
  if [ -z "${EXTRA[$purpose]+set}" ]; then
    echo "install-deps: unknown purpose '$purpose' (package, test, bench, fuzz, docs, windows)" >&2
    exit 2
  fi
  read -r -a more <<<"${EXTRA[$purpose]}"
  PACKAGES+=("${more[@]}")
done
# Extra packages for the optional parts (browser fixtures, peer parsers in bench/).
if [ "${GADRI_WITH_BROWSER:-0}" = 1 ]; then PACKAGES+=(python3-requests); fi
if [ "${GADRI_WITH_BENCH_PEERS:-0}" = 1 ]; then PACKAGES+=(golang-go nodejs npm); fi

# The Windows libraries are built from Debian's source packages: apt must know
# them. Without a deb-src line, one is added for each Debian archive that apt
# already uses (the same archive, so the sources match the installed packages).
want_sources=0
for purpose in "$@" ${GADRI_DEPS:-}; do [ "$purpose" = windows ] && want_sources=1; done
sources_known() {
  # Read all of apt-cache's answer first: grep -q stopping early would fail
  # the pipe under pipefail.
  local answer
  answer=$(apt-cache showsrc openssl 2>/dev/null) || return 1
  grep -q '^Package: openssl' <<<"$answer"
}
if [ "$want_sources" = 1 ] && ! sources_known; then
  if [ "$(id -u)" != 0 ]; then
    echo "install-deps: apt knows no source packages (no deb-src line); run as root" >&2
    exit 1
  fi
  list=/etc/apt/sources.list.d/gadri-nadiro-deb-src
  for f in /etc/apt/sources.list.d/*.sources; do
    [ -e "$f" ] && [ "$f" != "$list.sources" ] || continue
    # Each stanza of a Debian archive, as a deb-src stanza.
    awk 'BEGIN { RS = ""; ORS = "\n\n" }
         /(^|\n)Types:[^\n]*deb/ && /debian/ { sub(/Types:[^\n]*/, "Types: deb-src"); print }' "$f"
  done >"$list.sources"
  if [ -f /etc/apt/sources.list ]; then
    sed -n 's/^deb \(.*debian.*\)$/deb-src \1/p' /etc/apt/sources.list >"$list.list"
  fi
  if ! apt-get update -qq >/dev/null 2>&1 || ! sources_known; then
    echo "install-deps: added $list.*, but apt still knows no source packages" >&2
    exit 1
  fi
fi

missing=()
for p in "${PACKAGES[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0

if [ "$(id -u)" != 0 ]; then
  echo "install-deps: missing packages (${missing[*]}); run as root or install them" >&2
  exit 1
fi
export DEBIAN_FRONTEND=noninteractive
if ! apt-get update -qq >/dev/null 2>&1; then
  echo "install-deps: apt-get update failed; cannot install ${missing[*]}" >&2
  exit 1
fi
echo "install-deps: installing ${missing[*]}" >&2
if ! apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null 2>&1; then
  # Name the package that cannot be installed.
  for p in "${missing[@]}"; do
    if ! apt-get install -y -qq --no-install-recommends "$p" >/dev/null 2>&1; then
      echo "install-deps: cannot install package '$p'" >&2
      exit 1
    fi
  done
fi
