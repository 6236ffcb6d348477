#!/usr/bin/env bash
# Renders the desktop program's pictures from their SVG sources in
# resources/desktop/ into OUTDIR: icons 128 and 140 as 128-SIZE.png and
# 140-SIZE.png at every size of the icon theme, picture 133 as 133.png at
# 480 x 360. The build runs it; run it by hand to look at the results.
set -euo pipefail
if [ "$#" -ne 1 ]; then
  echo "usage: render-art.sh OUTDIR" >&2
  exit 2
fi
top=$(cd "$(dirname "$0")/.." && pwd)
art=$top/resources/desktop
out=$1
mkdir -p "$out"
for id in 128 140; do
  for size in 16 22 24 32 48 64 128 256; do
    rsvg-convert -w "$size" -h "$size" "$art/icon_$id.svg" -o "$out/$id-$size.png"
  done
done
rsvg-convert -w 480 -h 360 "$art/picture_133.svg" -o "$out/133.png"
