#!/usr/bin/env bash
# Builds the fuzz targets of fuzz/ with clang and libFuzzer under AddressSanitizer and
# UndefinedBehaviorSanitizer (in build-fuzz/), then runs each target in turn on one core.
#
#   scripts/fuzz.sh smoke            every target for ~20 s (what CI runs)
#   scripts/fuzz.sh run <seconds>    every target for that long
#   scripts/fuzz.sh run <seconds> <name>...   only the named targets (fuzz_<name>)
#   scripts/fuzz.sh build            build only
#
# Every executable fuzz_<name> that fuzz/CMakeLists.txt builds is a target. Its corpus lives in
# build-fuzz/corpus/<name>/ and grows across runs; it is seeded by seedgen and by the files of
# fuzz/seeds/<name>/ when that directory exists. fuzz/<name>.dict is used as a dictionary when present.
# Crashes, leaks and timeouts are written to build-fuzz/artifacts/<name>/ and fail the script.
# FUZZ_CMAKE_ARGS adds configure options (e.g. -DQUORV_BUILD_SERVICE=ON for targets that need the service front).
set -euo pipefail
here="$(cd "$(dirname "$0")/.." && pwd)"
build="${QUORV_FUZZ_BUILD:-$here/build-fuzz}"
mode="${1:-smoke}"

case "$mode" in
  smoke) seconds=20 ;;
  run) seconds="${2:?usage: fuzz.sh run <seconds> [name...]}"; shift ;;
  build) seconds=0 ;;
  *) echo "usage: fuzz.sh smoke | run <seconds> [name...] | build" >&2; exit 2 ;;
esac
shift || true
only=("$@")

san="-fsanitize=fuzzer-no-link,address,undefined -fno-sanitize-recover=undefined -fno-omit-frame-pointer"
# shellcheck disable=SC2086
CC=clang CXX=clang++ cmake -S "$here" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DQUORV_BUILD_SERVICE=OFF -DBUILD_TESTING=OFF -DQUORV_BUILD_BENCH=OFF \
  -DCMAKE_C_FLAGS="$san" -DCMAKE_CXX_FLAGS="$san" ${FUZZ_CMAKE_ARGS:-} >/dev/null
cmake --build "$build" --target fuzzers -j"${FUZZ_BUILD_JOBS:-2}"
[ "$mode" = build ] && exit 0

"$build/fuzz/seedgen" "$build/corpus"

status=0
for exe in "$build"/fuzz/fuzz_*; do
  [ -x "$exe" ] || continue
  name="${exe##*/fuzz_}"
  if [ ${#only[@]} -gt 0 ] && [[ ! " ${only[*]} " == *" $name "* ]]; then continue; fi
  corpus="$build/corpus/$name"
  artifacts="$build/artifacts/$name"
  mkdir -p "$corpus" "$artifacts"
  if [ -d "$here/fuzz/seeds/$name" ]; then cp -n "$here/fuzz/seeds/$name"/* "$corpus"/ 2>/dev/null || true; fi
  args=(-max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -max_len=70000 -print_final_stats=1
        -artifact_prefix="$artifacts/")
  if [ -f "$here/fuzz/$name.dict" ]; then args+=(-dict="$here/fuzz/$name.dict"); fi
  echo "== fuzz $name for ${seconds}s"
  if ! UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 LSAN_OPTIONS=suppressions="$here/scripts/sanitizers/lsan.supp" "$exe" "${args[@]}" "$corpus" 2>"$build/$name.log"; then
    echo "fuzz $name FAILED; see $build/$name.log and $artifacts/" >&2
    tail -n 40 "$build/$name.log" >&2
    status=1
  else
    grep -E "stat::number_of_executed_units|stat::peak_rss_mb|stat::new_units_added" "$build/$name.log" || true
  fi
done
exit $status
