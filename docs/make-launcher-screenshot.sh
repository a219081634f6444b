#!/usr/bin/env bash
# Takes docs/launcher.png: the launcher window under a virtual X server, with
# an example cookie in a throw-away home folder, after the button was pressed.
# Needs a build (cmake --build build) and the xvfb package.
set -euo pipefail
cd "$(dirname "$0")/.."
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
printf 'sid=example-session-0123456789abcdef; uid=10001; lang=zh-CN\n' >"$tmp/.gadri-nadiro-cookie"
printf 'listen_port = 0\n' >"$tmp/settings.toml"  # any free port
HOME="$tmp" GADRI_NADIRO_SETTINGS="$tmp/settings.toml" QT_QPA_PLATFORM=xcb LC_ALL=C.UTF-8 \
  xvfb-run -a -s "-screen 0 800x600x24 -dpi 96" build/bin/launcher_screenshot docs/launcher.png
echo "wrote docs/launcher.png"
