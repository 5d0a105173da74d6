#!/usr/bin/env bash
# Runs the end-to-end suite against a built back-end: bash tests/e2e/run.sh <buildDir>
# Each test file starts its own back-end (lib/backend.js) on a free port with a temporary cache
# directory and the tools directory of the main build tree. Any back-end still running when the
# suite ends, whatever way it ends, is stopped here by its recorded process id.
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
repo="$(cd "$here/../.." && pwd)"
build="$(cd "${1:-$repo/build}" && pwd)"

export QUORV_CORE="$build/cmd/core/core"
export QUORV_TOOLS_DIR="${QUORV_TOOLS_DIR:-$repo/build/tools}"
[ -x "$QUORV_CORE" ] || { echo "e2e: no back-end binary at $QUORV_CORE" >&2; exit 1; }

bash "$here/setup.sh"

pids="$(mktemp)"
export QUORV_E2E_PIDS="$pids"
cleanup() {
  while read -r pid; do
    # Only a process that is still our back-end: a recorded id may have been reused since.
    if [ -n "$pid" ] && [ "$(readlink "/proc/$pid/exe" 2>/dev/null)" = "$QUORV_CORE" ]; then
      kill -9 "$pid" 2>/dev/null || true
    fi
  done <"$pids"
  rm -f "$pids"
}
trap cleanup EXIT

cd "$here"
node --test --test-reporter=tap ./*.test.js
