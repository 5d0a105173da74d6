#!/usr/bin/env bash
# Crash-safety and load runs against a built back-end (the end-to-end suite's client and helpers):
#
#   bash scripts/stress.sh [quick|full] [buildDir]
#
#   quick (CI):  10 SIGKILLs during in-place compressions; 200 clients for 15 s
#   full:        50 SIGKILLs; 200 clients for 60 s
#
# Crash: after every kill each image's original is at its path or in its backup, and no image path
# holds a partial file. Load: unary calls, Include streams and image requests from 200 clients beside
# 50 open progress/tick streams and stalled connections; nothing fails, /info keeps answering, and
# threads and descriptors come back to their level once the clients leave.
set -euo pipefail
here="$(cd "$(dirname "$0")/.." && pwd)"
mode="${1:-quick}"
build="$(cd "${2:-$here/build}" && pwd)"
case "$mode" in
  quick) kills=10 seconds=15 ;;
  full) kills=50 seconds=60 ;;
  *) echo "usage: stress.sh [quick|full] [buildDir]" >&2; exit 2 ;;
esac

export QUORV_CORE="$build/cmd/core/core"
export QUORV_TOOLS_DIR="${QUORV_TOOLS_DIR:-$here/build/tools}"
[ -x "$QUORV_CORE" ] || { echo "stress: no back-end binary at $QUORV_CORE" >&2; exit 1; }
bash "$here/tests/e2e/setup.sh"

# Back-ends the scripts start are recorded here; any still running at the end is ours to stop.
pids="$(mktemp)"
export QUORV_E2E_PIDS="$pids"
cleanup() {
  while read -r pid; do
    if [ -n "$pid" ] && [ "$(readlink "/proc/$pid/exe" 2>/dev/null)" = "$QUORV_CORE" ]; then
      kill -9 "$pid" 2>/dev/null || true
    fi
  done <"$pids"
  rm -f "$pids"
}
trap cleanup EXIT

cd "$here/tests/e2e"
echo "== crash safety: $kills kills"
node stress/crash.mjs --kills "$kills"
echo "== load: 200 clients for ${seconds}s"
node stress/load.mjs --clients 200 --seconds "$seconds" --streams 50 --stalled 20
