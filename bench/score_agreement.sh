#!/usr/bin/env bash
# Agreement of our SSIMULACRA 2.1 with a build of the published one (cloudinary/ssimulacra2, built
# by hand on highway and lcms2; nothing here fetches or builds it), on the very same pixels: every
# pair is written as PNG files that both read.
#
#   bash bench/score_agreement.sh <buildDir> <reference ssimulacra2 binary> [workDir]
#
# Pairs: the twelve nature photos of bench/real_photos.sh, shrunk to short sides from 8 px to full
# size, each against cjpeg-mod at qualities 40, 70, 85 and 95; the same with an alpha gradient
# (colours of the JPEG, alpha scaled by 0.8); grey versions; and each pair turned on its side.
# Prints one line per pair (class, name, ours, reference, difference) and a table by size class.
set -euo pipefail
here="$(cd "$(dirname "$0")/.." && pwd)"
build="$(cd "$1" && pwd)"
ref="$2"
work="${3:-$(mktemp -d)}"
mkdir -p "$work"
tools="${QUORV_TOOLS_DIR:-$here/build/tools}"
st="$build/bench/score_tool"
photos="$(bash "$here/bench/real_photos.sh" "$work/photos")"
sides="${AGREE_SIDES:-8 12 16 32 50 64 100 112 128 160 225 500 1000 0}"
quals="${AGREE_QUALITIES:-40 70 85 95}"
out="$work/agree.tsv"
: >"$out"
IM=(-define png:exclude-chunk=gAMA,cHRM,bKGD,date,tIME,sRGB,iCCP)  # no colour chunks: both read plain sRGB
score_pair() {  # class name original distorted
  local ours theirs
  ours="$("$st" pair "$3" "$4" | cut -d' ' -f3)" || ours=nan
  theirs="$("$ref" "$3" "$4" 2>/dev/null)" || theirs=nan
  printf '%s\t%s\t%s\t%s\n' "$1" "$2" "$ours" "$theirs" | tee -a "$out"
}
for f in "$photos"/*.jpg; do
  name="$(basename "$f" .jpg)"
  for s in $sides; do
    d="$work/p/$name.$s"
    mkdir -p "$d"
    if [ "$s" = 0 ]; then vips copy "$f" "$d/o.png"; else vips thumbnail "$f" "$d/o.png" 100000 --height "$s" --size both >/dev/null 2>&1 || true; fi
    # thumbnail keeps the aspect ratio: the short side is the height for these landscape photos
    [ -f "$d/o.png" ] || continue
    vips copy "$d/o.png" "$d/o.ppm"
    short="$(vipsheader -f height "$d/o.png")"
    cls="$short"
    for q in $quals; do
      "$tools/cjpeg-mod" -quality "$q" "$d/o.ppm" >"$d/q$q.jpg"
      vips copy "$d/q$q.jpg" "$d/q$q.png"
      score_pair "$cls" "$name.q$q" "$d/o.png" "$d/q$q.png"
    done
    if [ "${AGREE_EXTRA:-1}" = 1 ] && { [ "$s" = 64 ] || [ "$s" = 225 ] || [ "$s" = 1000 ]; }; then
      w="$(vipsheader -f width "$d/o.png")"
      convert "${IM[@]}" "$d/o.png" \( -size "${w}x${short}" gradient:white-black \) -alpha off -compose CopyOpacity -composite "PNG32:$d/a.png"
      convert "${IM[@]}" "$d/a.png" -channel A -evaluate multiply 0.8 +channel "PNG32:$d/a08.png"
      convert "${IM[@]}" "$d/q70.png" \( "$d/a.png" -alpha extract \) -alpha off -compose CopyOpacity -composite "PNG32:$d/aq70.png"
      score_pair "$cls-alpha" "$name.alpha0.8" "$d/a.png" "$d/a08.png"
      score_pair "$cls-alpha" "$name.alphaq70" "$d/a.png" "$d/aq70.png"
      convert "${IM[@]}" "$d/o.png" -colorspace Gray -type Grayscale "PNG8:$d/g.png"
      convert "${IM[@]}" "$d/q70.png" -colorspace Gray -type Grayscale "PNG8:$d/gq70.png"
      score_pair "$cls-grey" "$name.greyq70" "$d/g.png" "$d/gq70.png"
      vips rot "$d/o.png" "$d/t.png" d90
      vips rot "$d/q85.png" "$d/tq85.png" d90
      score_pair "$cls-turned" "$name.turnedq85" "$d/t.png" "$d/tq85.png"
    fi
  done
done
echo
echo "class	pairs	mean|diff|	mean diff	max|diff|	(ours - reference)"
awk -F'\t' '$3!="nan" && $4!="nan" {d=$3-$4; ad=d<0?-d:d; n[$1]++; s[$1]+=ad; sd[$1]+=d; if(ad>m[$1])m[$1]=ad}
  END {for (c in n) printf "%s\t%d\t%.3f\t%+.3f\t%.3f\n", c, n[c], s[c]/n[c], sd[c]/n[c], m[c]}' "$out" | sort -t- -k1,1n -k2
