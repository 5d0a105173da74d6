#!/usr/bin/env bash
# Builds into build/ and assembles the tools directory build/tools.
#   bash scripts/build.sh              everything: the back-end, its unit tests, the benchmarks
#   bash scripts/build.sh TARGET...    only those targets (scripts/run.sh and scripts/cli.sh ask for
#                                      `core`, the back-end with its page built in)
# A build of the same targets with no file of the checkout changed since it last succeeded (and no
# package installed or removed since) is skipped without asking make, whose walk over every target's
# dependencies alone takes seconds.
set -euo pipefail
case "$0" in */*) here="${0%/*}/.." ;; *) here=.. ;; esac
here="$(cd "$here" && pwd)"
cd "$here"
jobs=$(nproc)
targets=("$@")
bash scripts/tools.sh build/tools

stamp="build/.built-$(IFS=-; echo "${targets[*]:-all}")"
outputs_there() {
  local t
  for t in "${targets[@]}"; do
    case "$t" in core) [ -x build/cmd/core/core ] || return 1 ;; esac
  done
}
if [ -f "$stamp" ] && outputs_there && ! [ /var/lib/dpkg/status -nt "$stamp" ] &&
  [ -z "$(find . \( -path ./.git -o -path './build*' -o -path ./node_modules -o -path ./fuzz/corpus-run \) -prune \
    -o -newer "$stamp" -print -quit)" ]; then
  exit 0
fi
rm -f "$stamp"

# One configuration for every build command, so that running, testing and building a target never
# configure the tree afresh for each other.
want_cache='CMAKE_BUILD_TYPE:STRING=RelWithDebInfo|QUORV_BUILD_SERVICE:BOOL=ON|QUORV_BUILD_BENCH:BOOL=ON'
if [ "$(grep -cxE "$want_cache" build/CMakeCache.txt 2>/dev/null || true)" != 3 ]; then
  cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQUORV_BUILD_SERVICE=ON -DQUORV_BUILD_BENCH=ON >/dev/null
fi
if [ ${#targets[@]} -gt 0 ]; then
  cmake --build build -j"$jobs" --target "${targets[@]}"
else
  cmake --build build -j"$jobs"
fi
touch "$stamp"
