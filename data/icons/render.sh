#!/bin/sh
# Renders the program icon's PNG sizes from trennwerk.svg (run after changing the SVG; the PNGs
# are committed so that building needs no SVG renderer).
set -e
cd "$(dirname "$0")"
for s in 16 22 24 32 48 64 128 256; do
  rsvg-convert -w "$s" -h "$s" trennwerk.svg -o "trennwerk-$s.png"
done
