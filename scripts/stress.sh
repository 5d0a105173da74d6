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

source "$here/tests/e2e/backend_env.sh"
e2e_backend_env "$here" "$build" stress

cd "$here/tests/e2e"
echo "== crash safety: $kills kills"
node stress/crash.mjs --kills "$kills"
echo "== load: 200 clients for ${seconds}s"
node stress/load.mjs --clients 200 --seconds "$seconds" --streams 50 --stalled 20
