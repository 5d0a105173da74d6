#!/usr/bin/env bash
# Crash-safety and load runs against a built back-end (the end-to-end suite's client and helpers):
#
#   bash scripts/stress.sh [quick|full] [buildDir]
#
#   quick (CI):  crash: 8 SIGKILLs in place, 4 into an output folder, 3 SIGTERMs of each; with
#                interference, and with restores and removals, 3 SIGKILLs and 2 SIGTERMs of each
#                layout; load: 200 clients for 15 s
#   full:        crash: 50 SIGKILLs in place and 50 into an output folder, each followed by a restart,
#                and 25 SIGTERMs of each layout; with interference, and with restores and removals,
#                25 SIGKILLs and 10 SIGTERMs of each layout; load: 200 clients for 60 s
#
# Crash: after every SIGKILL and the restart (whose start-up repairs what the kill left), and right
# after every SIGTERM (the clean stop, which must exit with status 0 within 2 s), each image path holds
# its original or its whole result, no temporary name is left in any folder and the journal is empty.
# Interference: during the batch the user writes new files at image paths whose compression runs,
# and the image folder is moved away and back; after the stop and a restart, such a path holds the
# user's file with the original beside it, every other path is as above.
# Restores and removals: during the batch the user restores and removes a few images (running,
# waiting or done); such a path holds its original or its whole result, and nothing else is left.
# Load: unary calls, Include streams and image requests from 200 clients beside 50 open
# progress/tick streams and stalled connections; nothing fails, /info keeps answering, and threads
# and descriptors come back to their level once the clients leave.
set -euo pipefail
here="$(cd "$(dirname "$0")/.." && pwd)"
mode="${1:-quick}"
build="$(cd "${2:-$here/build}" && pwd)"
case "$mode" in
  quick) kills=8 kills_out=4 terms=3 ikills=3 iterms=2 seconds=15 ;;
  full) kills=50 kills_out=50 terms=25 ikills=25 iterms=10 seconds=60 ;;
  *) echo "usage: stress.sh [quick|full] [buildDir]" >&2; exit 2 ;;
esac

source "$here/tests/e2e/backend_env.sh"
e2e_backend_env "$here" "$build" stress

cd "$here/tests/e2e"
echo "== crash safety: $kills SIGKILLs in place, $kills_out into an output folder, $terms SIGTERMs of each"
node stress/crash.mjs --rounds "$kills" --layout inplace --signal KILL
node stress/crash.mjs --rounds "$kills_out" --layout outdir --signal KILL --seed 2
node stress/crash.mjs --rounds "$terms" --layout inplace --signal TERM --seed 3
node stress/crash.mjs --rounds "$terms" --layout outdir --signal TERM --seed 4
echo "== crash safety with interference: $ikills SIGKILLs and $iterms SIGTERMs of each layout"
node stress/crash.mjs --rounds "$ikills" --layout inplace --signal KILL --seed 5 --interfere
node stress/crash.mjs --rounds "$ikills" --layout outdir --signal KILL --seed 6 --interfere
node stress/crash.mjs --rounds "$iterms" --layout inplace --signal TERM --seed 7 --interfere
node stress/crash.mjs --rounds "$iterms" --layout outdir --signal TERM --seed 8 --interfere
echo "== crash safety with restores and removals: $ikills SIGKILLs and $iterms SIGTERMs of each layout"
node stress/crash.mjs --rounds "$ikills" --layout inplace --signal KILL --seed 9 --churn
node stress/crash.mjs --rounds "$ikills" --layout outdir --signal KILL --seed 10 --churn
node stress/crash.mjs --rounds "$iterms" --layout inplace --signal TERM --seed 11 --churn
node stress/crash.mjs --rounds "$iterms" --layout outdir --signal TERM --seed 12 --churn
echo "== load: 200 clients for ${seconds}s"
node stress/load.mjs --clients 200 --seconds "$seconds" --streams 50 --stalled 20
echo "== idle: 500 idle connections beside 50 clients calling /info and Images"
# One descriptor per connection in this process: take the hard limit if the soft one is low.
[ "$(ulimit -n)" = unlimited ] || [ "$(ulimit -n)" -ge 2048 ] || ulimit -n "$(ulimit -Hn)" || true
node stress/idle.mjs --idle 500 --clients 50 --seconds 15
