#!/usr/bin/env bash
# Draws the tray icons and the dark-look lens image from the product mark's
# geometry (a ring around a stem and a chevron, on a 64-unit grid, as in
# ../mark.svg). The results are committed; run this again only when the mark
# changes. Needs ImageMagick's convert; CONVERT overrides which one.
#
# Tray icons: 36 x 36, 8-bit RGBA, black glyph on transparency (the tray
# tints template images itself). Each is drawn 8 times larger and scaled down
# so the edges are smooth.
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")"
convert_bin="${CONVERT:-/usr/bin/convert}"
tmp="$(mktemp -d)"
trap 'rm -rf "$tmp"' EXIT

s=8          # drawing scale: 64 grid units -> 512 pixels
size=$((64 * s))
u() { awk -v v="$1" -v s="$s" 'BEGIN { printf "%g", v * s }'; }

# Writes the stem and chevron of the mark in colour $1 with a stroke of $2 units.
glyph() {
  local colour="$1" width="$2"
  printf 'fill none stroke %s stroke-width %s stroke-linecap round stroke-linejoin round ' "$colour" "$(u "$width")"
  printf 'line %s,%s %s,%s ' "$(u 23)" "$(u 20)" "$(u 23)" "$(u 44)"
  printf 'polyline %s,%s %s,%s %s,%s' "$(u 45)" "$(u 20)" "$(u 33)" "$(u 32)" "$(u 45)" "$(u 44)"
}
# A ring of radius $2 and stroke $3 (units) in colour $1; $4 is an optional dash pattern.
ring() {
  local colour="$1" r="$2" width="$3" dash="${4:-}"
  printf 'fill none stroke %s stroke-width %s ' "$colour" "$(u "$width")"
  if [[ -n "$dash" ]]; then printf 'stroke-dasharray %s ' "$dash"; fi
  printf 'circle %s,%s %s,%s' "$(u 32)" "$(u 32)" "$(u 32)" "$(u $((32 - r)))"
}
disc() {
  local colour="$1" cx="$2" cy="$3" r="$4"
  printf 'fill %s stroke none circle %s,%s %s,%s' "$colour" "$(u "$cx")" "$(u "$cy")" "$(u "$cx")" \
    "$(awk -v c="$cy" -v r="$r" -v s="$s" 'BEGIN { printf "%g", (c - r) * s }')"
}

canvas() { "$convert_bin" -size "${size}x${size}" xc:none "$@"; }
finish() {
  # PNG32 forces 8-bit RGBA even for a one-colour image; no time chunks, so
  # running the script again gives the same bytes.
  "$convert_bin" "$1" -filter Triangle -resize "$2x$2" -strip \
    -define png:exclude-chunks=date,time PNG32:"$3"
}

# Reading: the mark as it is, at full opacity.
canvas -draw "$(ring black 27 6)" -draw "$(glyph black 6)" "$tmp/reading.png"
finish "$tmp/reading.png" 36 tray-reading.png

# Idle: the same mark at reduced opacity.
"$convert_bin" "$tmp/reading.png" -channel A -evaluate multiply 0.45 +channel "$tmp/idle.png"
finish "$tmp/idle.png" 36 tray-idle.png

# Disconnected: the mark crossed by a diagonal stroke, set off by a clear moat.
slash() {
  printf 'fill none stroke %s stroke-width %s stroke-linecap round line %s,%s %s,%s' \
    "$1" "$(u "$2")" "$(u 10)" "$(u 10)" "$(u 54)" "$(u 54)"
}
canvas -draw "$(slash black 14)" "$tmp/slash-moat.png"
"$convert_bin" "$tmp/reading.png" "$tmp/slash-moat.png" -compose Dst_Out -composite \
  -draw "$(slash black 6)" "$tmp/disconnected.png"
finish "$tmp/disconnected.png" 36 tray-disconnected.png

# Problem: the mark with a badge dot at the lower right, set off by a clear moat.
canvas -draw "$(disc black 52 52 16)" "$tmp/moat.png"
canvas -draw "$(ring black 27 6)" -draw "$(glyph black 6)" "$tmp/base.png"
"$convert_bin" "$tmp/base.png" "$tmp/moat.png" -compose Dst_Out -composite \
  -draw "$(disc black 52 52 11)" "$tmp/problem.png"
finish "$tmp/problem.png" 36 tray-problem.png

# The lens image of the dark look: the mark in the dark palette, 176 pixels
# (twice the lens size).
canvas -draw "$(ring '#FF8999' 27 6)" -draw "$(glyph '#F5F2F5' 6)" "$tmp/mark-dark.png"
finish "$tmp/mark-dark.png" 176 mark-dark.png
