#!/usr/bin/env bash
# The benchmark suite: fifteen figures of the back-end, each beside a baseline measured in the same
# run on the same data, repeated, with medians and the ratio of the two.
#
#   bash scripts/bench.sh            full run (about 10 to 15 minutes on an idle two-core machine)
#   bash scripts/bench.sh --quick    smaller data sets, one repetition (a few minutes)
#   bash scripts/bench.sh --reps N   N repetitions of every timed figure
#   bash scripts/bench.sh --data     only build and make the data sets (with --quick: the small ones)
#   bash scripts/bench.sh --figures 3,9   only the figures listed (any of the options above too)
#   bash scripts/bench.sh --figures 8     only the browser page's figure (about a minute)
#   bash scripts/bench.sh --figures 12,13,14,15   only the modern formats' figures (bench/modern.sh
#                                    over bench_data's stand-ins and, for 12 and 13, over real photos
#                                    from bench/real_photos.sh; heif_thumbnail_bench for 15)
#
# Builds a Release tree in build-bench/ (QUORV_BENCH_BUILD and QUORV_BENCH_BUILD_TYPE to change
# it, e.g. to measure in an existing RelWithDebInfo tree without building another) and uses the tools
# directory of the main tree, build/tools (QUORV_TOOLS_DIR). Data sets are made by bench_data from
# fixed seeds into <build>/bench-data and kept for later runs; each run works in a temporary
# directory that is removed at the end. The table goes to standard output and to
# <build>/bench-results/<time>.md; per-repetition values to <time>.tsv beside it.
#
# A benchmark never fails on a time: the exit status is 0 whenever every figure could be measured,
# whether or not its goal was met. Figures are only comparable when the machine is otherwise idle;
# the load average at the start and at the end is printed with the table.
set -euo pipefail
here="$(cd "$(dirname "$0")/.." && pwd)"
cd "$here"

quick=0
reps=""
data_only=0
figures=1,2,3,4,5,6,7,8,9,10,11,12,13,14,15
while [ $# -gt 0 ]; do
  case "$1" in
  --quick) quick=1 ;;
  --reps) reps="$2"; shift ;;
  --data) data_only=1 ;;
  --figures) figures="$2"; shift ;;
  -h | --help) sed -n '2,24p' "$0"; exit 0 ;;
  *) echo "bench: unknown argument $1" >&2; exit 2 ;;
  esac
  shift
done

# want <figure>: whether the figure is to be measured (figure 2 comes with figure 1, 9 needs 3's data,
# 10, Include at ten times figure 1's size, needs figure 1 beside it).
want() { [[ ",$figures," == *",$1,"* ]]; }

build="${QUORV_BENCH_BUILD:-$here/build-bench}"
tools="${QUORV_TOOLS_DIR:-$here/build/tools}"
convert_bin=/usr/bin/convert-im6.q16 # Debian's ImageMagick itself, whatever stands first in PATH
[ -x "$convert_bin" ] || convert_bin=/usr/bin/convert

# ---- sizes ----------------------------------------------------------------------------------------
if [ "$quick" = 1 ]; then
  : "${reps:=1}"
  tree_folders=100 tree_files=100         # 10,000 files
  scale_folders=1000                      # at scale (figure 10): 100,000 files
  mixed_jpg=20 mixed_png=20 mixed_gif=20  # 60 images
  unary_requests=2000
  thumb_count=20
  idle_seconds=10
  search_jpg=8 search_png=8
  journal_runs=200
  page_rounds=3
  webp_count=8
  modern_count=10
else
  : "${reps:=3}"
  tree_folders=1000 tree_files=100        # 100,000 files
  scale_folders=10000                     # at scale (figure 10): 1,000,000 files
  mixed_jpg=100 mixed_png=60 mixed_gif=40 # 200 images
  unary_requests=10000
  thumb_count=100
  idle_seconds=30
  search_jpg=50 search_png=50
  journal_runs=1000
  page_rounds=8
  webp_count=16
  modern_count=50
fi
page_listed=10000 # figure 8: images in the page's list; its baseline lists only those it compresses
page_baseline=12
unary_clients=8
unary_sent=$((unary_requests + unary_requests / 20)) # with the warm-up of bench_drive
cores=$(nproc)
pool=$((cores > 1 ? cores - 1 : 1)) # the back-end's worker pool: max(logical processors - 1, 1)

# ---- build ----------------------------------------------------------------------------------------
if [ ! -x "$tools/cjpeg-mod" ]; then bash scripts/tools.sh "$tools"; fi
cmake -S "$here" -B "$build" -DCMAKE_BUILD_TYPE="${QUORV_BENCH_BUILD_TYPE:-Release}" >/dev/null
cmake --build "$build" -j2 --target core bench_data bench_tag bench_drive target_size_search journal_cost webp_keep_cost \
  score_tool heif_thumbnail_bench >/dev/null
core="$build/cmd/core/core"
data_bin="$build/bench/bench_data"
tag_bin="$build/bench/bench_tag"
drive="$build/bench/bench_drive"
search_bin="$build/bench/target_size_search"
journal_bin="$build/bench/journal_cost"
webp_bin="$build/bench/webp_keep_cost"

# ---- data sets ------------------------------------------------------------------------------------
data="$build/bench-data"
mkdir -p "$data"
# make_set <name> <bench_data arguments...>: made again only when the arguments or the maker changed.
make_set() {
  local name="$1"
  shift
  local stamp
  stamp="$(sha1sum <"$here/bench/bench_data.cpp" | cut -c1-12) $*"
  if [ "$(cat "$data/$name.stamp" 2>/dev/null)" != "$stamp" ]; then
    echo "bench: making data set $name ($*)" >&2
    rm -rf "${data:?}/$name" "$data/$name.stamp"
    "$data_bin" "$1" "$data/$name" "${@:2}" >/dev/null
    echo "$stamp" >"$data/$name.stamp"
  fi
}
# Only the sets of the figures to measure (--data makes them all).
if [ "$data_only" = 1 ] || want 1 || want 10; then make_set "tree-$tree_folders-$tree_files" tree "$tree_folders" "$tree_files"; fi
if [ "$data_only" = 1 ] || want 10; then make_set "tree-$scale_folders-$tree_files" tree "$scale_folders" "$tree_files"; fi
if [ "$data_only" = 1 ] || want 3 || want 9; then
  make_set "mixed-$mixed_jpg-$mixed_png-$mixed_gif" mixed "$mixed_jpg" "$mixed_png" "$mixed_gif" 3
fi
if [ "$data_only" = 1 ] || want 5 || want 11; then make_set "photos12mp-$thumb_count" photos "$thumb_count" 4000 3000 12; fi
if [ "$data_only" = 1 ] || want 7; then make_set "search-$search_jpg-$search_png" search "$search_jpg" "$search_png" 7; fi
tree="$data/tree-$tree_folders-$tree_files"
scale_tree="$data/tree-$scale_folders-$tree_files"
mixed="$data/mixed-$mixed_jpg-$mixed_png-$mixed_gif"
photos="$data/photos12mp-$thumb_count"
search="$data/search-$search_jpg-$search_png"
# The same photos as phones write them: EXIF orientations 1 to 8 in turn and a Display P3 profile.
tagged="$data/photos12mp-$thumb_count-p3"
if [ "$data_only" = 1 ] || want 5 || want 11; then
  tag_stamp="$(cat "$photos.stamp") $(sha1sum <"$here/bench/bench_tag.cpp" | cut -c1-12)"
  if [ "$(cat "$tagged.stamp" 2>/dev/null)" != "$tag_stamp" ]; then
    echo "bench: making data set $(basename "$tagged")" >&2
    rm -rf "$tagged" "$tagged.stamp"
    "$tag_bin" "$photos" "$tagged" >/dev/null
    echo "$tag_stamp" >"$tagged.stamp"
  fi
fi
if [ "$data_only" = 1 ]; then exit 0; fi
want 8 && bash "$here/clients/setup.sh" >/dev/null # figure 8 drives the page through the shared client code

# ---- run directory, back-ends -------------------------------------------------------------------
run="$(mktemp -d /tmp/quorv-bench-XXXXXX)"
results="$build/bench-results"
mkdir -p "$results"
stamp="$(date +%Y%m%d-%H%M%S)"
tsv="$results/$stamp.tsv"
md="$results/$stamp.md"
: >"$tsv"

backends=() # every back-end this script started, stopped by its id at the end
cleanup() {
  for pid in "${backends[@]}"; do
    if [ "$(readlink "/proc/$pid/exe" 2>/dev/null)" = "$(readlink -f "$core")" ]; then kill -9 "$pid" 2>/dev/null || true; fi
  done
  rm -rf "$run"
}
trap cleanup EXIT

# start_backend <name>: sets be_pid and be_port. A port that turns out to be taken (the back-end
# ends at once) is given up for another one.
start_backend() {
  local name="$1" attempt
  mkdir -p "$run/$name-cache"
  for attempt in 1 2 3 4 5 6 7 8; do
    be_port=$((20000 + RANDOM % 40000))
    "$core" -port "$be_port" -binDir "$tools" -cacheDir "$run/$name-cache" >"$run/$name.log" 2>&1 &
    be_pid=$!
    backends+=("$be_pid")
    local i
    for i in $(seq 100); do
      if ! kill -0 "$be_pid" 2>/dev/null; then break; fi
      if curl -sf "http://127.0.0.1:$be_port/info" >/dev/null 2>&1; then
        sleep 0.3
        if kill -0 "$be_pid" 2>/dev/null; then return 0; fi
        break
      fi
      sleep 0.1
    done
    kill -9 "$be_pid" 2>/dev/null || true
    wait "$be_pid" 2>/dev/null || true
  done
  echo "bench: the back-end did not start; its output:" >&2
  cat "$run/$name.log" >&2
  exit 1
}
stop_backend() {
  kill "$be_pid" 2>/dev/null || true
  wait "$be_pid" 2>/dev/null || true
}
rss_kb() { awk '/^VmRSS:/ {print $2}' "/proc/$1/status"; }
cpu_s() { awk -v t="$(getconf CLK_TCK)" '{sub(/.*\) /, ""); split($0, f, " "); printf "%.3f", (f[12] + f[13]) / t}' "/proc/$1/stat"; }
elapsed() { awk -v a="$1" -v b="$2" 'BEGIN {printf "%.6f", b - a}'; }
# field <name> <text of name=value lines>
field() { sed -n "s/^$1=//p" <<<"$2" | head -1; }
record() { printf '%s\t%s\t%s\t%s\n' "$1" "$2" "$3" "$4" >>"$tsv"; } # figure rep key value
log() { echo "bench: $*" >&2; }

load_start="$(cut -d' ' -f1-3 /proc/loadavg)"
log "load average $load_start; $cores logical processors, pool $pool; $reps repetition(s)"

# ---- 6: idle CPU ----------------------------------------------------------------------------------
want 6 && for rep in $(seq "$reps"); do
  start_backend idle
  out="$("$drive" "$be_port" idle "$be_pid" "$idle_seconds")"
  stop_backend
  record 6 "$rep" cpu_percent "$(field cpu_percent "$out")"
  record 6 "$rep" ticks "$(field ticks "$out")"
  record 6 "$rep" tick_cpu_percent "$(field tick_cpu_percent "$out")"
  record 6 "$rep" wakeups "$(field wakeups_per_s "$out")"
  log "6 idle: $(field cpu_percent "$out") % of a core over $(field seconds "$out") s, $(field wakeups_per_s "$out") wake-ups a second"
done

# ---- 4: unary RPCs against GET /info ------------------------------------------------------------
if want 4; then
start_backend unary
for rep in $(seq "$reps"); do
  # The back-end's own CPU time per request beside the wall clock: it hardly depends on what else
  # the machine is doing.
  c0="$(cpu_s "$be_pid")"
  info="$("$drive" "$be_port" unary info "$unary_requests" "$unary_clients")"
  c1="$(cpu_s "$be_pid")"
  rpc="$("$drive" "$be_port" unary restore "$unary_requests" "$unary_clients")"
  c2="$(cpu_s "$be_pid")"
  for k in seconds p50_ms p99_ms codes; do
    record 4 "$rep" "info_$k" "$(field "$k" "$info")"
    record 4 "$rep" "rpc_$k" "$(field "$k" "$rpc")"
  done
  record 4 "$rep" info_cpu_us "$(awk -v a="$c0" -v b="$c1" -v n="$unary_sent" 'BEGIN {printf "%.1f", (b - a) * 1e6 / n}')"
  record 4 "$rep" rpc_cpu_us "$(awk -v a="$c1" -v b="$c2" -v n="$unary_sent" 'BEGIN {printf "%.1f", (b - a) * 1e6 / n}')"
  log "4 unary: Restore $(field seconds "$rpc") s (statuses $(field codes "$rpc")), /info $(field seconds "$info") s"
done
stop_backend
fi

# ---- 1, 2 (and 10 at scale): Include of a large tree, and the memory it takes -----------------
# include_figure <figure> <tree>: Include of the tree from a fresh back-end, beside find walking it
# with and without each file's status, and the resident memory the registered images take.
include_figure() {
  local fig="$1" dir="$2" t0 t1 t2 t3 idle_kb after_kb
  t0=$EPOCHREALTIME
  find "$dir" -type f >/dev/null
  t1=$EPOCHREALTIME
  # Beside it, find made to read each file's status as Include must (for the size): what the
  # same walk costs with one lstat per file.
  t2=$EPOCHREALTIME
  find "$dir" -type f -printf '%s\n' >/dev/null
  t3=$EPOCHREALTIME
  record "$fig" "$rep" find_stat_s "$(elapsed "$t2" "$t3")"
  start_backend include
  sleep 1
  idle_kb="$(rss_kb "$be_pid")"
  out="$("$drive" "$be_port" include "$dir")"
  sleep 1
  after_kb="$(rss_kb "$be_pid")"
  stop_backend
  record "$fig" "$rep" find_s "$(elapsed "$t0" "$t1")"
  record "$fig" "$rep" include_s "$(field seconds "$out")"
  record "$fig" "$rep" included "$(field included "$out")"
  record "$fig" "$rep" idle_mb "$(awk -v k="$idle_kb" 'BEGIN {printf "%.1f", k / 1024}')"
  record "$fig" "$rep" delta_mb "$(awk -v a="$after_kb" -v b="$idle_kb" 'BEGIN {printf "%.1f", (a - b) / 1024}')"
  record "$fig" "$rep" bytes_per_image "$(awk -v a="$after_kb" -v b="$idle_kb" -v n="$(field included "$out")" 'BEGIN {printf "%.0f", (n > 0 ? (a - b) * 1024 / n : 0)}')"
  log "$fig include: $(field included "$out") images in $(field seconds "$out") s, find $(elapsed "$t0" "$t1") s, find -printf %s $(elapsed "$t2" "$t3") s; RSS $idle_kb kB -> $after_kb kB"
}
# Include times are bimodal on a two-CPU virtual machine (see bench/README.md): more repetitions.
include_reps=$((reps < 5 ? 5 : reps))
if want 1 || want 10; then
  find "$tree" -type f >/dev/null # warm
  for rep in $(seq "$include_reps"); do include_figure 1 "$tree"; done
fi
if want 10; then
  find "$scale_tree" -type f >/dev/null
  for rep in $(seq "$reps"); do include_figure 10 "$scale_tree"; done
fi

# ---- 3: compression in place against the tool command lines through xargs -P -----------------
sum_bytes() { find "$1" -type f -printf '%s\n' | awk '{s += $1} END {print s + 0}'; }
# CPU time of a process and of the children it has waited for (the tools), in seconds.
cpu_all_s() { awk -v t="$(getconf CLK_TCK)" '{sub(/.*\) /, ""); split($0, f, " "); printf "%.3f", (f[12] + f[13] + f[14] + f[15]) / t}' "/proc/$1/stat"; }
compress_xargs() {
  local times
  TIMEFORMAT='%R %U %S'
  times="$({ time find "$base" -type f | sort | xargs -P "$pool" -n 1 sh "$here/bench/tool_lines.sh" "$tools" >/dev/null 2>&1; } 2>&1)" ||
    log "3: some tool lines failed"
  read -r xargs_wall xargs_user xargs_sys <<<"$times"
}
compress_rpc() {
  start_backend compress
  local c0
  c0="$(cpu_all_s "$be_pid")"
  out="$("$drive" "$be_port" compress "$ours")"
  rpc_cpu="$(elapsed "$c0" "$(cpu_all_s "$be_pid")")"
  stop_backend
}
want 3 && for rep in $(seq "$reps"); do
  base="$run/compress-base" ours="$run/compress-ours"
  rm -rf "$base" "$ours"
  cp -r "$mixed" "$base"
  cp -r "$mixed" "$ours"
  cat "$base"/* "$ours"/* >/dev/null
  # Turn about, so that neither side always runs first.
  if [ $((rep % 2)) = 1 ]; then compress_xargs; compress_rpc; else compress_rpc; compress_xargs; fi
  record 3 "$rep" xargs_s "$xargs_wall"
  record 3 "$rep" xargs_cpu_s "$(awk -v u="$xargs_user" -v s="$xargs_sys" 'BEGIN {printf "%.3f", u + s}')"
  record 3 "$rep" rpc_s "$(field seconds "$out")"
  record 3 "$rep" rpc_cpu_s "$rpc_cpu"
  record 3 "$rep" failed "$(field failed "$out")"
  while IFS= read -r line; do record 3 "$rep" error "${line#error=}"; done < <(grep '^error=' <<<"$out" || true)
  record 3 "$rep" bytes_ours "$(sum_bytes "$ours")"
  record 3 "$rep" bytes_xargs "$(sum_bytes "$base")"
  log "3 compress: $(field images "$out") images in $(field seconds "$out") s ($(field failed "$out") failed), xargs -P $pool $xargs_wall s"
  rm -rf "$base" "$ours"
done

# ---- 9: the journal's work per image against the median tool run of figure 3 -------------------
# Each image of figure 3's set through its tool lines alone, one after another, timed one by one;
# then the journal's record, flushes and drop, timed the same number of times over on the same file
# system (the run directory holds both the images and the cache).
if want 9; then
  base="$run/journal-images"
  rm -rf "$base"
  cp -r "$mixed" "$base"
  cat "$base"/* >/dev/null
  for f in "$base"/*; do
    t0=$EPOCHREALTIME
    sh "$here/bench/tool_lines.sh" "$tools" "$f" >/dev/null 2>&1 || true
    t1=$EPOCHREALTIME
    record 9 1 tool_ms "$(awk -v a="$t0" -v b="$t1" 'BEGIN {printf "%.3f", (b - a) * 1000}')"
  done
  for rep in $(seq "$reps"); do
    out="$("$journal_bin" "$run/journal-cache" "$base" "$journal_runs")"
    record 9 "$rep" journal_us "$(field median_us "$out")"
    record 9 "$rep" journal_p90_us "$(field p90_us "$out")"
    log "9 journal: median $(field median_us "$out") µs per image (p90 $(field p90_us "$out") µs) over $journal_runs runs"
  done
  rm -rf "$base" "$run/journal-cache"
fi

# ---- 5: first thumbnails over HTTP against convert -thumbnail, vipsthumbnail and djpeg -------
# Ours runs over the tagged photos (EXIF orientation and a Display P3 profile, as phones write
# them) and, to show what the orientation and colour work costs, over the same photos untagged.
# The baselines run over the tagged photos: convert and djpeg ignore the tags, vipsthumbnail turns
# and converts the pictures as ours does. djpeg -scale 1/8 is the floor of any scaled JPEG decode.
thumbs_over() { # <dir>: sets thumb_s and thumb_cpu
  start_backend thumbs
  local c0
  c0="$(cpu_s "$be_pid")"
  out="$("$drive" "$be_port" thumbs "$1")"
  thumb_cpu="$(elapsed "$c0" "$(cpu_s "$be_pid")")"
  stop_backend
  thumb_s="$(field seconds "$out")"
  log "5 thumbnails: $(field images "$out") of $(basename "$1") over HTTP in $thumb_s s"
}
convert_all() { for f in "$tagged"/*.jpg; do "$convert_bin" "$f" -thumbnail 120x120 "$out_dir/$(basename "$f" .jpg).png" || true; done; }
vips_all() { vipsthumbnail -s 120 -o "$out_dir/%s.png" "$tagged"/*.jpg || true; }
djpeg_all() { for f in "$tagged"/*.jpg; do djpeg -scale 1/8 "$f" >/dev/null || true; done; }
# timed <name> <function>: wall and CPU seconds (children included) into the record of figure 5;
# the outputs must be there, one per photo (djpeg's go nowhere).
timed() {
  local times wall user sys made
  out_dir="$run/$1-out"
  mkdir -p "$out_dir"
  TIMEFORMAT='%R %U %S'
  times="$({ time "$2" >/dev/null 2>&1; } 2>&1)"
  made="$(find "$out_dir" -name '*.png' | wc -l)"
  rm -rf "$out_dir"
  if [ "$1" != djpeg ] && [ "$made" != "$thumb_count" ]; then log "5: $1 made $made of $thumb_count thumbnails"; fi
  read -r wall user sys <<<"$times"
  record 5 "$rep" "$1_s" "$wall"
  record 5 "$rep" "$1_cpu_s" "$(awk -v u="$user" -v s="$sys" 'BEGIN {printf "%.3f", u + s}')"
  log "5 $1: $wall s"
}
if want 5; then
  cat "$photos"/* "$tagged"/* >/dev/null
  for rep in $(seq "$reps"); do
    timed convert convert_all
    timed vips vips_all
    timed djpeg djpeg_all
    thumbs_over "$tagged"
    record 5 "$rep" http_s "$thumb_s"
    record 5 "$rep" http_cpu_s "$thumb_cpu"
    thumbs_over "$photos"
    record 5 "$rep" plain_s "$thumb_s"
    record 5 "$rep" plain_cpu_s "$thumb_cpu"
  done
fi

# ---- 8: the browser page, from a progress event to its row showing it ---------------------------
# Chromium through puppeteer-core; the same compressions with the long list and with a list that
# holds only the compressed images, each on a back-end of its own.
if want 8; then
  for n in "$page_listed" "$page_baseline"; do
    start_backend "page$n"
    out="$(node "$here/bench/page_latency.mjs" "$be_port" "$n" "$page_rounds" "$run/page$n")"
    stop_backend
    for k in samples p50_ms p90_ms max_ms; do record 8 1 "page${n}_$k" "$(field "$k" "$out")"; done
    log "8 page: $n listed, event to row median $(field p50_ms "$out") ms over $(field samples "$out") events"
  done
fi

# ---- 7: tool runs of the target-size search against a plain bisection --------------------------
if want 7; then
out="$("$search_bin" "$tools" "$search"/* 2>&1 >/dev/null | grep -E '^[a-z_]+=')"
for k in searches runs_ours runs_bisection met_ours met_bisection jpg_runs_ours jpg_runs_bisection png_runs_ours png_runs_bisection; do
  record 7 1 "$k" "$(field "$k" "$out")"
done
log "7 search: $(field runs_ours "$out") tool runs per search, bisection $(field runs_bisection "$out")"
fi

# ---- 11: a WebP conversion's own work against the cwebp run it belongs to ----------------------
# The first photos of figure 5's tagged set (orientations 1 to 8, Display P3) into lossy WebP: the
# bare cwebp line on each against ours, whose steps before and after its cwebp run (turning the
# picture upright, putting the profile and EXIF back) are timed apart.
if want 11; then
  webp_set=("$tagged"/*.jpg)
  webp_set=("${webp_set[@]:0:$webp_count}")
  cat "${webp_set[@]}" >/dev/null
  for rep in $(seq "$reps"); do
    out="$("$webp_bin" "$tools" "${webp_set[@]}")"
    for k in bare_s cwebp_s extra_s ours_s photos bare_cpu_s cwebp_cpu_s extra_cpu_s; do record 11 "$rep" "$k" "$(field "$k" "$out")"; done
    log "11 webp: $(field photos "$out") photos, cwebp $(field bare_s "$out") s, ours $(field ours_s "$out") s of which our own steps $(field extra_s "$out") s"
  done
fi

load_end="$(cut -d' ' -f1-3 /proc/loadavg)"

# ---- table --------------------------------------------------------------------------------------
# values <figure> <key>: the recorded values, one per line
values() { awk -F'\t' -v f="$1" -v k="$2" '$1 == f && $3 == k {print $4}' "$tsv"; }
median() { sort -g | awk '{v[NR] = $1} END {if (NR == 0) print "nan"; else if (NR % 2) print v[(NR + 1) / 2]; else print (v[NR / 2] + v[NR / 2 + 1]) / 2}'; }
med() { values "$1" "$2" | median; }
span() { values "$1" "$2" | sort -g | awk -v d="${3:-3}" 'NR == 1 {lo = $1} {hi = $1} END {printf "%.*f–%.*f", d, lo, d, hi}'; }
# ratios <figure> <numerator key> <denominator key>: median of the per-repetition ratios
ratios() {
  paste <(values "$1" "$2") <(values "$1" "$3") | awk '$2 > 0 {printf "%.6f\n", $1 / $2}' | median
}
fmt() { awk -v v="$1" -v d="${2:-3}" 'BEGIN {printf "%.*f", d, v}'; }
verdict() { awk -v v="$1" -v g="$2" -v op="$3" 'BEGIN {ok = (op == "le") ? (v <= g) : (v < g); print (ok ? "met" : "missed")}'; }

r1="$(ratios 1 include_s find_stat_s)"
b2="$(med 1 bytes_per_image)"
r3="$(ratios 3 rpc_s xargs_s)"
r4="$(ratios 4 rpc_seconds info_seconds)"
r4p="$(ratios 4 rpc_p99_ms info_p99_ms)"
r5="$(ratios 5 http_s convert_s)"
r5v="$(ratios 5 http_s vips_s)"
r5d="$(ratios 5 http_s djpeg_s)"
# The share of ours that the orientation and colour work takes: tagged against untagged photos.
share() { paste <(values 5 "$1") <(values 5 "$2") | awk '$1 > 0 {printf "%.6f\n", ($1 - $2) / $1 * 100}' | median; }
c6="$(med 6 cpu_percent)"
o7="$(med 7 runs_ours)"
b7="$(med 7 runs_bisection)"
r7="$(awk -v a="$o7" -v b="$b7" 'BEGIN {printf "%.6f", (b > 0 ? a / b : 0)}')"
v7="$(awk -v a="$o7" -v b="$b7" 'BEGIN {print ((a < b) ? "met" : "missed")}')"
t9="$(med 9 tool_ms)"
p8="$(med 8 "page${page_listed}_p50_ms")"
b8="$(med 8 "page${page_baseline}_p50_ms")"
r8="$(awk -v a="$p8" -v b="$b8" 'BEGIN {printf "%.6f", (b > 0 ? a / b : 0)}')"
j9="$(med 9 journal_us)"
r9="$(awk -v j="$j9" -v t="$t9" 'BEGIN {printf "%.6f", (t > 0 ? j / 1000 / t : 0)}')"
# At scale: the median Include of the large tree over the median of figure 1's.
r10="$(awk -v a="$(med 10 include_s)" -v b="$(med 1 include_s)" 'BEGIN {printf "%.6f", (b > 0 ? a / b : 0)}')"
b10="$(med 10 bytes_per_image)"
files10=$((scale_folders * tree_files))
r11="$(ratios 11 extra_s bare_s)"
r11c="$(ratios 11 extra_cpu_s bare_cpu_s)"
n11="$(paste <(values 11 ours_s) <(values 11 bare_s) | awk '$2 > 0 {printf "%.6f\n", ($1 - $2) / $2}' | median)"
goal10=$((scale_folders / tree_folders + 1))

{
  echo "Run $stamp: $([ "$quick" = 1 ] && echo quick || echo full), $reps repetition(s) (figure 1: $include_reps, figure 7: one, its counts do not vary), medians; figures $figures; $cores logical processors, worker pool $pool; load average $load_start at the start, $load_end at the end."
  echo
  if [[ ",$figures," =~ ,([1-9]|1[01]), ]]; then
    echo "| # | Figure | Ours | Baseline (same run) | Ratio | Goal | |"
    echo "|---|---|---|---|---|---|---|"
  fi
  want 1 && echo "| 1 | Include of $(med 1 included) images ($((tree_folders * tree_files)) files in $tree_folders folders), to the final message | $(fmt "$(med 1 include_s)") s (runs: $(span 1 include_s 2) s) | find -printf %s (each file's status, as Include reads it): $(fmt "$(med 1 find_stat_s)") s (find -type f, no status: $(fmt "$(med 1 find_s)") s, ratio $(fmt "$(ratios 1 include_s find_s)" 2)) | $(fmt "$r1" 2) | ≤ 1.3 | $(verdict "$r1" 1.3 le) |"
  want 1 && echo "| 2 | Resident memory per registered image after that Include (paths of about 60 bytes) | $(fmt "$b2" 0) B (+$(fmt "$(med 1 delta_mb)" 1) MB) | idle: $(fmt "$(med 1 idle_mb)" 1) MB | | ≤ 400 B | $(verdict "$b2" 400 le) |"
  want 3 && echo "| 3 | Compress $((mixed_jpg + mixed_png + mixed_gif)) images in place ($mixed_jpg JPEG, $mixed_png PNG, $mixed_gif GIF), first START to last event | $(fmt "$(med 3 rpc_s)" 2) s (CPU with the tools $(fmt "$(med 3 rpc_cpu_s)" 2) s) | tool lines, xargs -P $pool: $(fmt "$(med 3 xargs_s)" 2) s (CPU $(fmt "$(med 3 xargs_cpu_s)" 2) s) | $(fmt "$r3") | ≤ 1.05 | $(verdict "$r3" 1.05 le) |"
  want 4 && echo "| 4 | $unary_requests unary Restore RPCs, $unary_clients clients | $(fmt "$(med 4 rpc_seconds)") s; p50 $(fmt "$(med 4 rpc_p50_ms)") ms, p99 $(fmt "$(med 4 rpc_p99_ms)") ms; back-end CPU $(fmt "$(med 4 rpc_cpu_us)" 0) µs per call | GET /info: $(fmt "$(med 4 info_seconds)") s; p50 $(fmt "$(med 4 info_p50_ms)") ms, p99 $(fmt "$(med 4 info_p99_ms)") ms; back-end CPU $(fmt "$(med 4 info_cpu_us)" 0) µs per request | $(fmt "$r4" 2); p99 $(fmt "$r4p" 2) | ≤ 1.5, p99 too | $(verdict "$(awk -v a="$r4" -v b="$r4p" 'BEGIN {print (a > b ? a : b)}')" 1.5 le) |"
  want 5 && echo "| 5 | First thumbnail of $thumb_count 12-MP JPEGs (EXIF orientation 1–8 in turn, Display P3 profile) over HTTP, one after another | $(fmt "$(med 5 http_s)" 2) s (CPU $(fmt "$(med 5 http_cpu_s)" 2) s) | convert -thumbnail 120x120: $(fmt "$(med 5 convert_s)" 2) s (CPU $(fmt "$(med 5 convert_cpu_s)" 2) s) | $(fmt "$r5") | ≤ 0.5 | $(verdict "$r5" 0.5 le) |"
  want 5 && echo "| 5 | the same | | vipsthumbnail -s 120, one process: $(fmt "$(med 5 vips_s)" 2) s (CPU $(fmt "$(med 5 vips_cpu_s)" 2) s) | $(fmt "$r5v") | ≤ 0.8 | $(verdict "$r5v" 0.8 le) |"
  want 5 && echo "| 5 | the same | | djpeg -scale 1/8, one per photo: $(fmt "$(med 5 djpeg_s)" 2) s (CPU $(fmt "$(med 5 djpeg_cpu_s)" 2) s) | $(fmt "$r5d") | ≤ 1.1 | $(verdict "$r5d" 1.1 le) |"
  want 6 && echo "| 6 | CPU of the idle back-end over $idle_seconds s, SubscribeTick and CompressProgress open | $(fmt "$c6" 3) % of a core ($(fmt "$(med 6 wakeups)" 1) thread wake-ups a second; in clock ticks $(fmt "$(med 6 tick_cpu_percent)" 2) %) | | | ≤ 0.05 % | $(verdict "$c6" 0.05 le) |"
  want 7 && echo "| 7 | Tool runs per image and target (30–70 %) of the target-size search, $search_jpg photos + $search_png PNGs | $(fmt "$o7" 2) (JPEG $(fmt "$(med 7 jpg_runs_ours)" 2), PNG $(fmt "$(med 7 png_runs_ours)" 2)) | plain bisection: $(fmt "$b7" 2) (JPEG $(fmt "$(med 7 jpg_runs_bisection)" 2), PNG $(fmt "$(med 7 png_runs_bisection)" 2)) | $(fmt "$r7") | ours lower | $v7 |"
  want 8 && echo "| 8 | Browser page: a CompressProgress event to its row showing the new state (next frame), $page_listed images listed, $(med 8 "page${page_listed}_samples") events | median $(fmt "$p8" 1) ms, p90 $(fmt "$(med 8 "page${page_listed}_p90_ms")" 1) ms, max $(fmt "$(med 8 "page${page_listed}_max_ms")" 1) ms | $page_baseline images listed: median $(fmt "$b8" 1) ms, p90 $(fmt "$(med 8 "page${page_baseline}_p90_ms")" 1) ms | $(fmt "$r8" 2) | median < 50 ms | $(verdict "$p8" 50 lt) |"
  want 9 && echo "| 9 | The journal's work per image (record written, file and folder flushed, record dropped), median of $journal_runs | $(fmt "$j9" 0) µs (p90 $(fmt "$(med 9 journal_p90_us)" 0) µs) | median tool run of figure 3's images, one by one: $(fmt "$t9" 1) ms | $(fmt "$(awk -v r="$r9" 'BEGIN {print r * 100}')" 2) % | < 1 % | $(verdict "$r9" 0.01 lt) |"
  want 10 && echo "| 10 | Include at scale: $(med 10 included) images ($files10 files in $scale_folders folders); memory per image | $(fmt "$(med 10 include_s)") s (runs: $(span 10 include_s 2) s; find -printf %s $(fmt "$(med 10 find_stat_s)") s, ratio $(fmt "$(ratios 10 include_s find_stat_s)" 2)); $(fmt "$b10" 0) B per image (+$(fmt "$(med 10 delta_mb)" 1) MB) | figure 1's Include: $(fmt "$(med 1 include_s)") s | $(fmt "$r10" 2) | ≤ $goal10; ≤ 400 B | $(verdict "$r10" "$goal10" le), $(verdict "$b10" 400 le) |"
  want 11 && echo "| 11 | A WebP conversion's own work (turning upright, profile and EXIF put back), $(med 11 photos) tagged 12-MP JPEGs into lossy WebP | $(fmt "$(med 11 extra_s)" 2) s, CPU $(fmt "$(med 11 extra_cpu_s)" 2) s (whole conversion $(fmt "$(med 11 ours_s)" 2) s, its cwebp run $(fmt "$(med 11 cwebp_s)" 2) s, CPU $(fmt "$(med 11 cwebp_cpu_s)" 2) s) | the bare cwebp line on the originals: $(fmt "$(med 11 bare_s)" 2) s, CPU $(fmt "$(med 11 bare_cpu_s)" 2) s | $(fmt "$r11"); CPU $(fmt "$r11c") | ≤ 0.10 | $(verdict "$r11" 0.10 le), CPU $(verdict "$r11c" 0.10 le) |"
  echo
  want 11 && echo "Figure 11, the whole conversion against the bare cwebp line: $(fmt "$(awk -v n="$n11" 'BEGIN {print n * 100}')" 1) % more (cwebp reads the upright PAM instead of decoding the JPEG itself)."
  want 5 && echo "Figure 5, orientation and colour work: the same photos without EXIF and profile take $(fmt "$(med 5 plain_s)" 2) s (CPU $(fmt "$(med 5 plain_cpu_s)" 2) s); turning and converting is $(fmt "$(share http_s plain_s)" 1) % of ours by the wall clock, $(fmt "$(share http_cpu_s plain_cpu_s)" 1) % by CPU."
  want 4 && echo "Figure 4 statuses: Restore $(values 4 rpc_codes | sort | uniq -c | awk '{printf "%s%s (x%s)", (NR > 1 ? ", " : ""), $2, $1}'), /info $(values 4 info_codes | sort | uniq -c | awk '{printf "%s%s (x%s)", (NR > 1 ? ", " : ""), $2, $1}')."
  want 3 && echo "Figure 3 failures per run: $(values 3 failed | paste -sd, -); bytes after, ours / tool lines: $(fmt "$(med 3 bytes_ours)" 0) / $(fmt "$(med 3 bytes_xargs)" 0)."
  want 7 && echo "Figure 7 searches within the tolerance: ours $(med 7 met_ours), bisection $(med 7 met_bisection) of $(med 7 searches)."
  true
} | tee "$md"

# ---- 12 to 15: the modern formats ---------------------------------------------------------------
# bench/modern.sh numbers its figures 1 to 3 (12 to 14 here) and prints its own table; one batch of
# each conversion (a batch takes minutes), over bench_data's stand-ins and, for the bytes figures,
# over real photographs too. heif_thumbnail_bench is figure 15.
modern_figures=""
want 12 && modern_figures+="1,"
want 13 && modern_figures+="2,"
want 14 && modern_figures+="3,"
if [ -n "$modern_figures" ]; then
  export QUORV_BENCH_BUILD="$build" QUORV_TOOLS_DIR="$tools"
  {
    echo
    echo "Figures 12 to 14 (bench/modern.sh: its 1 is 12, 2 is 13, 3 is 14) over $modern_count of bench_data's photo stand-ins:"
    bash "$here/bench/modern.sh" --count "$modern_count" --figures "${modern_figures%,}" 2>/dev/null
    real_figures="${modern_figures//3,/}"
    if [ -n "$real_figures" ]; then
      echo
      echo "The same over the real photographs of bench/real_photos.sh:"
      bash "$here/bench/modern.sh" --photos "$(bash "$here/bench/real_photos.sh" "$data/real-photos")" --figures "${real_figures%,}" 2>/dev/null
    fi
  } | tee -a "$md"
fi
if want 15; then
  {
    echo
    echo "Figure 15, a HEIC thumbnail of a 12-MP photo against vipsthumbnail -s 120 (ratios ours / vips, goal ≤ 1.0):"
    "$build/bench/heif_thumbnail_bench" --benchmark_color=false 2>&1 | sed 's/\x1b\[[0-9;]*m//g' | grep "(ratio" || true
  } | tee -a "$md"
fi
log "table in $md, values per repetition in $tsv"
