#!/usr/bin/env bash
# Takes docs/launcher.png: the launcher window under a virtual X server, with
# an example cookie in a throw-away home folder, after the button was pressed;
# and docs/launcher-drafts.png: the same with two drafts in flight.
# Needs a build (cmake --build build) and the xvfb package.
set -euo pipefail
cd "$(dirname "$0")/.."
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
printf 'sid=example-session-0123456789abcdef; uid=10001; lang=zh-CN\n' >"$tmp/.gadri-nadiro-cookie"
# Any free port, and the example's values of the keys that have no default.
printf 'listen_port = 0\nbase_url = "https://nadiro.example"\nstorage_account_id = 1250000000\nobject_store_domain = "myqcloud.example"\n' >"$tmp/settings.toml"
for shot in "docs/launcher.png" "docs/launcher-drafts.png --two-drafts"; do
  # shellcheck disable=SC2086  # the picture's name and its option
  HOME="$tmp" GADRI_NADIRO_SETTINGS="$tmp/settings.toml" QT_QPA_PLATFORM=xcb LC_ALL=C.UTF-8 \
    xvfb-run -a -s "-screen 0 800x600x24 -dpi 96" build/bin/launcher_screenshot $shot
  echo "wrote ${shot%% *}"
done
