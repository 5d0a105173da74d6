#!/usr/bin/env bash
# Builds the back-end, its unit tests and the tools directory into build/.
set -euo pipefail
here="$(cd "$(dirname "$0")/.." && pwd)"
cd "$here"
jobs=$(nproc)
if [ -f scripts/tools.sh ]; then bash scripts/tools.sh build/tools; fi
cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQUORV_BUILD_SERVICE=ON -DQUORV_BUILD_BENCH=ON >/dev/null
cmake --build build -j"$jobs"
