#!/usr/bin/env bash
# Set-up, build what running needs (the back-end with its page, the tools directory), then start the
# back-end on 127.0.0.1:${PORT:-8080} with the tools directory of the build tree and a cache
# directory under the user's cache folder. Tests and benchmarks are built by scripts/test.sh and
# scripts/bench.sh. With nothing changed since the last run it is serving within a second or two.
set -euo pipefail
case "$0" in */*) here="${0%/*}/.." ;; *) here=.. ;; esac
here="$(cd "$here" && pwd)"
bash "$here/scripts/setup.sh"
bash "$here/scripts/build.sh" core
cache="${QUORV_CACHE_DIR:-${XDG_CACHE_HOME:-$HOME/.cache}/quorv}"
[ -d "$cache" ] || mkdir -p "$cache"
exec "$here/build/cmd/core/core" -port "${PORT:-8080}" -binDir "$here/build/tools" -cacheDir "$cache"
