#!/usr/bin/env bash
# Installs the Debian packages that building, running and testing need.
# Safe to run again: it only installs what is missing.
set -euo pipefail

PACKAGES=(
  cmake ninja-build g++ pkg-config git
  libgtest-dev libgmock-dev libbenchmark-dev
  libasio-dev libcurl4-openssl-dev libssl-dev nlohmann-json3-dev libicu-dev libtomlplusplus-dev
  qt6-base-dev libgl-dev fonts-noto-cjk fonts-liberation
  python3 openssl curl ca-certificates time wrk xvfb xauth
  clang libclang-rt-14-dev
  chromium
)
# Extra packages for the optional parts (browser fixtures, peer parsers in bench/).
if [ "${GADRI_WITH_BROWSER:-0}" = 1 ]; then PACKAGES+=(python3-requests); fi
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
