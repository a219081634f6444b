#!/usr/bin/env bash
# Installs the Debian packages that this project needs, by purpose:
#
#   ./install-deps.sh          building and running (what ./run.sh needs)
#   ./install-deps.sh package  and what making the Debian package needs (./run.sh package)
#   ./install-deps.sh test     and what the tests run besides (what ./test.sh needs)
#   ./install-deps.sh bench    and the benchmarks' tools and peers (wrk, nginx)
#   ./install-deps.sh fuzz     and clang with libFuzzer (the "fuzz" preset)
#   ./install-deps.sh docs     and the virtual X server of the screenshot script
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
  [test]="dpkg-dev lintian"
  [bench]="time wrk nginx-light libbenchmark-dev"
  [fuzz]="clang libclang-rt-14-dev"
  [docs]="xvfb xauth"
)
for purpose in "$@" ${GADRI_DEPS:-}; do
  if [ -z "${EXTRA[$purpose]+set}" ]; then
    echo "install-deps: unknown purpose '$purpose' (package, test, bench, fuzz, docs)" >&2
    exit 2
  fi
  read -r -a more <<<"${EXTRA[$purpose]}"
  PACKAGES+=("${more[@]}")
done
# Extra packages for the optional parts (browser fixtures, peer parsers in bench/).
if [ "${GADRI_WITH_BROWSER:-0}" = 1 ]; then PACKAGES+=(chromium python3-requests); fi
if [ "${GADRI_WITH_BENCH_PEERS:-0}" = 1 ]; then PACKAGES+=(golang-go nodejs npm); fi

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
