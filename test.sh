#!/usr/bin/env bash
# Installs what is missing, builds, and runs every test through CTest.
set -euo pipefail
cd "$(dirname "$0")"
./install-deps.sh test
cmake --preset default >/dev/null
cmake --build --preset default
ctest --preset default --timeout 900 -j2
