#!/usr/bin/env bash
# Makes a set of photo-like JPEGs and PNGs (and two GIFs) with ImageMagick for the target-size
# measurement: its built-in pictures and fractal plasma, scaled up, some with grain. They are saved
# the way pictures on the web are (JPEG at quality 72, PNG with a 256-colour palette), so that the
# ordinary compression alone does not already reach 30 % of their size and the search has work.
#   bash bench/target_size_images.sh <dir>
#   build/bench/target_size_search build/tools <dir>/* >/dev/null
set -euo pipefail
dir="${1:?usage: target_size_images.sh <dir>}"
mkdir -p "$dir"
cd "$dir"

photo() { # <name> <convert arguments...>: writes <name>.jpg and <name>.png
  local name="$1"
  shift
  convert "$@" -strip "$name.full.png"
  convert "$name.full.png" -quality 72 "$name.jpg"
  convert "$name.full.png" -colors 256 "PNG8:$name.png"
  rm "$name.full.png"
}

photo plasma1 -seed 11 -size 960x640 plasma:fractal -blur 0x1
photo plasma2 -seed 23 -size 800x600 plasma:green-brown -blur 0x2
photo plasma3 -seed 5 -size 600x800 plasma:fractal -attenuate 0.4 +noise Gaussian
photo wizard wizard: -resize 600x800 -attenuate 0.2 +noise Gaussian
photo rose rose: -resize 960x630 -attenuate 0.3 +noise Gaussian
photo logo logo: -resize 800x600
photo gradient -size 800x600 gradient:navy-orange -attenuate 0.5 +noise Gaussian
photo granite granite: -virtual-pixel tile -set option:distort:viewport 800x600 -distort SRT 0
convert wizard: -resize 600x800 wizard.gif
convert logo: -resize 800x600 logo.gif
ls -l "$dir"
