#!/usr/bin/env bash
# Figures of the AVIF and JPEG XL conversions, each beside a baseline measured in the same run:
#   1  "jxl" from JPEG through the back-end: bytes of the results against the original JPEGs, and
#      the share of results from which djxl rebuilds the original bit for bit (goal <= 0.82, 100 %)
#   2  "avif" against our JPEG result (the back-end's plain JPEG compression) at the same perceptual
#      score (SSIMULACRA 2.1, bench/score_tool): for each photo, the worst avifenc quantiser whose
#      score is at least that of our JPEG; bytes of the two (goal <= 0.7)
#   3  a batch of photos converted to "avif" and to "jxl" by the back-end (first START to last
#      event) against the bare tool lines (bench/modern_lines.sh) run by `xargs -P` with the
#      back-end's pool size (goal <= 1.05 each); for "jxl" also against bare lines that rebuild the
#      JPEG and compare it, as the back-end does for every result
#
#   bash bench/modern.sh [--count N] [--size WxH] [--score-count N] [--reps N] [--figures 1,2,3]
#                        [--photos DIR]
#
# --photos takes the JPEGs of DIR instead of bench_data's stand-ins (all of them, whatever --count,
# --size and --score-count say), e.g. the real photographs that bench/real_photos.sh fetches.
# MODERN_ONLY=avif or jxl limits figure 3 to that conversion.
# Uses a build tree with core, bench_data, bench_drive and score_tool (QUORV_BENCH_BUILD, default
# build/) and the tools directory build/tools (QUORV_TOOLS_DIR). The photos are bench_data's
# stand-ins (JPEG quality 90) made from fixed seeds; everything runs in a temporary directory that
# is removed at the end. A benchmark never fails on a figure: exit 0 whenever all were measured.
set -euo pipefail
here="$(cd "$(dirname "$0")/.." && pwd)"
count=50 size=1600x1200 score_count=10 reps=1 figures=1,2,3 photo_dir=""
while [ $# -gt 0 ]; do
  case "$1" in
  --count) count="$2"; shift ;;
  --size) size="$2"; shift ;;
  --score-count) score_count="$2"; shift ;;
  --reps) reps="$2"; shift ;;
  --figures) figures="$2"; shift ;;
  --photos) photo_dir="$2"; shift ;;
  -h | --help) sed -n '2,22p' "$0"; exit 0 ;;
  *) echo "bench: unknown argument $1" >&2; exit 2 ;;
  esac
  shift
done
want() { [[ ",$figures," == *",$1,"* ]]; }
build="${QUORV_BENCH_BUILD:-$here/build}"
tools="${QUORV_TOOLS_DIR:-$here/build/tools}"
core="$build/cmd/core/core" drive="$build/bench/bench_drive" data_bin="$build/bench/bench_data" score="$build/bench/score_tool"
for b in "$core" "$drive" "$data_bin" "$score"; do [ -x "$b" ] || { echo "bench: $b is missing" >&2; exit 1; }; done
# The default AVIF quantiser of the back-end (app/util/img/modern.h).
quantiser="$(sed -n 's/.*DefaultAvifQuantizer = \([0-9]*\);.*/\1/p' "$here/app/util/img/modern.h")"
cores=$(nproc)
pool=$((cores > 1 ? cores - 1 : 1))
run="$(mktemp -d)"
backends=()
cleanup() {
  local p
  for p in "${backends[@]}"; do kill -9 "$p" 2>/dev/null || true; done
  rm -rf "$run"
}
trap cleanup EXIT
log() { echo "bench: $*" >&2; }
field() { sed -n "s/^$1=//p" <<<"$2" | head -1; }
ratio() { awk -v a="$1" -v b="$2" 'BEGIN {printf "%.3f", a / b}'; }
sum_bytes() { find "$@" -type f -printf '%s\n' | awk '{s += $1} END {print s + 0}'; }

start_backend() {
  local name="$1" attempt i
  mkdir -p "$run/$name-cache"
  for attempt in 1 2 3 4 5; do
    be_port=$((20000 + RANDOM % 40000))
    "$core" -port "$be_port" -binDir "$tools" -cacheDir "$run/$name-cache" >"$run/$name.log" 2>&1 &
    be_pid=$!
    backends+=("$be_pid")
    for i in $(seq 100); do
      kill -0 "$be_pid" 2>/dev/null || break
      if curl -sf "http://127.0.0.1:$be_port/info" >/dev/null 2>&1; then return 0; fi
      sleep 0.1
    done
    kill -9 "$be_pid" 2>/dev/null || true
    wait "$be_pid" 2>/dev/null || true
  done
  log "the back-end did not start"; cat "$run/$name.log" >&2; exit 1
}
stop_backend() { kill "$be_pid" 2>/dev/null || true; wait "$be_pid" 2>/dev/null || true; }

w="${size%x*}" h="${size#*x}"
photos="$run/photos"
if [ -n "$photo_dir" ]; then
  mkdir -p "$photos"
  find "$photo_dir" -maxdepth 1 -type f -iname '*.jpg' -exec cp {} "$photos/" \;
  count="$(find "$photos" -type f | wc -l)" score_count="$count" size="as found in $photo_dir"
  [ "$count" -gt 0 ] || { log "no JPEG in $photo_dir"; exit 1; }
else
  "$data_bin" photos "$photos" "$count" "$w" "$h" 24 >/dev/null
fi
log "load average $(cut -d' ' -f1-3 /proc/loadavg); $cores logical processors, pool $pool; $count photos of $size"

# ---- 3 (and 1 from its JPEG XL results) ------------------------------------------------------------
declare -A wall_ours wall_lines
wall_checked=""
jxl_ratio="" rebuilt="" rebuild_total=""
if want 3 || want 1; then
  for rep in $(seq "$reps"); do
    for to in avif jxl; do
      want 3 || [ "$to" = jxl ] || continue
      [ -z "${MODERN_ONLY:-}" ] || [ "$to" = "$MODERN_ONLY" ] || continue
      ours="$run/ours-$to" base="$run/base-$to"
      rm -rf "$ours" "$base"
      cp -r "$photos" "$ours"
      cp -r "$photos" "$base"
      cat "$ours"/* "$base"/* >/dev/null
      TIMEFORMAT='%R'
      lines_s="$({ time find "$base" -name '*.jpg' | sort | xargs -P "$pool" -n 1 sh "$here/bench/modern_lines.sh" "$tools" "$to" "$quantiser"; } 2>&1)"
      if [ "$to" = jxl ]; then
        checked="$run/checked"
        rm -rf "$checked"
        cp -r "$photos" "$checked"
        checked_s="$({ time find "$checked" -name '*.jpg' | sort | xargs -P "$pool" -n 1 sh "$here/bench/modern_lines.sh" "$tools" jxlcheck "$quantiser"; } 2>&1)"
        wall_checked+="$checked_s "
        log "3 jxl: bare lines with the rebuild and comparison $checked_s s"
        rm -rf "$checked"
      fi
      start_backend "$to-$rep"
      out="$("$drive" "$be_port" compress "$ours" "$to")"
      stop_backend
      [ "$(field failed "$out")" = 0 ] || log "$to: $(field failed "$out") failed: $(grep '^error=' <<<"$out" | head -3)"
      ours_s="$(field seconds "$out")"
      wall_ours[$to]+="$ours_s " wall_lines[$to]+="$lines_s "
      log "3 $to: back-end $ours_s s, xargs -P $pool $lines_s s"
      if [ "$to" = jxl ] && [ "$rep" = 1 ]; then
        jxl_bytes="$(sum_bytes "$ours" -name '*.jxl')"
        jxl_ratio="$(ratio "$jxl_bytes" "$(sum_bytes "$photos")")"
        rebuilt=0 rebuild_total=0
        for f in "$photos"/*.jpg; do
          rebuild_total=$((rebuild_total + 1))
          djxl "$ours/$(basename "$f").jxl" "$run/back.jpg" >/dev/null 2>&1 && cmp -s "$f" "$run/back.jpg" && rebuilt=$((rebuilt + 1))
        done
      fi
      rm -rf "$ours" "$base"
    done
  done
fi
median() { tr ' ' '\n' <<<"$1" | grep . | sort -g | awk '{a[NR] = $1} END {print (NR % 2) ? a[(NR + 1) / 2] : (a[NR / 2] + a[NR / 2 + 1]) / 2}'; }

# ---- 2 ----------------------------------------------------------------------------------------------
avif_total=0 jpeg_total=0 score_lines=""
if want 2; then
  n=0
  for f in "$photos"/*.jpg; do
    n=$((n + 1))
    [ "$n" -le "$score_count" ] || break
    jpg="$run/ours.jpg"
    "$tools/cjpeg-mod" -optimize -quant-baseline -quality 67 -sample 1x1 -quant-table 3 "$f" >"$jpg"
    s_jpeg="$("$score" pair "$f" "$jpg" | cut -d' ' -f3)"
    # The worst quantiser that still reaches our JPEG's score: bisection over 4..60.
    lo=4 hi=60 best="" best_q=""
    while [ "$lo" -le "$hi" ]; do
      q=$(((lo + hi) / 2))
      avifenc --speed 6 --depth 8 --min "$q" --max "$q" --ignore-xmp --ignore-exif -- "$f" "$run/t.avif" >/dev/null
      avifdec "$run/t.avif" "$run/t.png" >/dev/null
      s="$("$score" pair "$f" "$run/t.png" | cut -d' ' -f3)"
      if awk -v a="$s" -v b="$s_jpeg" 'BEGIN {exit !(a >= b)}'; then
        best="$(stat -c %s "$run/t.avif")" best_q=$q lo=$((q + 1))
      else
        hi=$((q - 1))
      fi
    done
    [ -n "$best" ] || { best="$(stat -c %s "$run/t.avif")"; best_q="none"; }
    jb="$(stat -c %s "$jpg")"
    avif_total=$((avif_total + best)) jpeg_total=$((jpeg_total + jb))
    score_lines+="$(basename "$f"): JPEG $jb bytes score $s_jpeg, AVIF q=$best_q $best bytes"$'\n'
  done
  printf '%s' "$score_lines" >&2
fi

echo
echo "| Figure | Ours | Baseline | Ratio | Goal |"
echo "|---|---|---|---|---|"
if want 1; then
  echo "| 1 \"jxl\" from $count JPEGs ($size): bytes, rebuilt bit for bit | $(sum_bytes "$photos" >/dev/null; echo "$rebuilt/$rebuild_total rebuilt") | original JPEGs | $jxl_ratio | ≤ 0.82, 100 % |"
fi
if want 2; then
  echo "| 2 \"avif\" at our JPEG's score, $score_count photos: bytes | $avif_total | our JPEG $jpeg_total | $(ratio "$avif_total" "$jpeg_total") | ≤ 0.7 |"
fi
if want 3; then
  for to in avif jxl; do
    [ -n "${wall_ours[$to]:-}" ] || continue
    o="$(median "${wall_ours[$to]}")" l="$(median "${wall_lines[$to]}")"
    echo "| 3 $count photos to \"$to\" in place, pool $pool (median of $reps) | $o s | xargs -P $pool $l s | $(ratio "$o" "$l") | ≤ 1.05 |"
  done
  if [ -n "$wall_checked" ]; then
    o="$(median "${wall_ours[jxl]}")" l="$(median "$wall_checked")"
    echo "| 3 the same \"jxl\" against bare lines that also rebuild and compare (cjxl && djxl && cmp) | $o s | xargs -P $pool $l s | $(ratio "$o" "$l") | — |"
  fi
fi
