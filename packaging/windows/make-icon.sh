#!/bin/sh
# Makes packaging/windows/gadri-nadiro-connector.ico, the Windows programs'
# and the installer's icon, from the Linux package's SVG icon. The .ico is
# committed; run this again after the SVG changes. Needs librsvg2-bin
# (rsvg-convert) and icoutils (icotool).
set -eu
here=$(cd "$(dirname "$0")" && pwd)
svg=$here/../gadri-nadiro-connector.svg
work=$(mktemp -d)
trap 'rm -r -- "$work"' EXIT
# The sizes Windows asks for at 100 % to 250 % in Explorer, the task bar,
# the title bar and the Start menu; all but the largest are stored as
# bitmaps, the 256 px image PNG-compressed (-r), as Windows expects.
set --
for size in 16 20 24 32 40 48 64 96; do
  rsvg-convert -w "$size" -h "$size" -o "$work/icon-$size.png" "$svg"
  set -- "$@" "$work/icon-$size.png"
done
rsvg-convert -w 256 -h 256 -o "$work/icon-256.png" "$svg"
icotool -c -o "$here/gadri-nadiro-connector.ico" "$@" -r "$work/icon-256.png"
