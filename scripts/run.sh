#!/usr/bin/env bash
# Set-up, build, then start the back-end on 127.0.0.1:${PORT:-8080} with the tools directory of the
# build tree and a cache directory under the user's cache folder.
set -euo pipefail
here="$(cd "$(dirname "$0")/.." && pwd)"
bash "$here/scripts/setup.sh"
bash "$here/scripts/build.sh"
cache="${QUORV_CACHE_DIR:-${XDG_CACHE_HOME:-$HOME/.cache}/quorv}"
mkdir -p "$cache"
exec "$here/build/cmd/core/core" -port "${PORT:-8080}" -binDir "$here/build/tools" -cacheDir "$cache"
