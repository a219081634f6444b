#!/bin/sh
# Runs one test program with a HOME and a TMPDIR of its own, in a folder made
# for this run alone, and removes that folder afterwards: whatever the test,
# or the programs it starts, write or sweep stays inside it. The user's own
# settings and cookie are never in reach.
set -u
parent=${TMPDIR:-/tmp}
case $parent in
  /?*) [ -d "$parent" ] || parent=/tmp ;;
  *) parent=/tmp ;;
esac
dir=$(mktemp -d "$parent/gadri-test-run-XXXXXXXX") || exit 125
mkdir "$dir/home" "$dir/tmp" || exit 125
# Passable (not readable) by others, so that a test run by root can start a
# program as another account on files it placed under a folder of its own.
chmod 0711 "$dir" "$dir/tmp" || exit 125
unset XDG_CONFIG_HOME XDG_DATA_HOME XDG_CACHE_HOME XDG_RUNTIME_DIR GADRI_NADIRO_SETTINGS NADIRO_COOKIE_FILE
HOME=$dir/home TMPDIR=$dir/tmp "$@"
status=$?
# Only the folder that mktemp made above, never across a mount.
case $dir in
  "$parent"/gadri-test-run-????????) rm -rf --one-file-system -- "$dir" ;;
esac
exit $status
