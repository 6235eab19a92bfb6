#!/usr/bin/env bash
# Renders win/icon.mvg into win/brantel.ico at the sizes Windows asks for
# (16 to 48 for lists, the title bar and the notification area at 100-200 %
# scaling, 64 and 256 for large icon views). Each size is drawn from the
# shapes, not scaled down from a large picture, so small sizes stay sharp.
# Needs ImageMagick; the output is byte-for-byte the same on every run.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

shapes=$(grep -v '^#' "$here/icon.mvg")
frames=()
for size in 16 20 24 32 40 48 64 256; do
  scale=$(awk -v s="$size" 'BEGIN { printf "%.6f", s / 256 }')
  convert -size "${size}x${size}" xc:none -draw "affine $scale,0,0,$scale,0,0 $shapes" \
    -depth 8 +set date:create +set date:modify -define png:exclude-chunks=date,time \
    "PNG32:$work/$size.png"
  frames+=("$work/$size.png")
done
convert "${frames[@]}" "$here/brantel.ico"
echo "wrote $here/brantel.ico"
