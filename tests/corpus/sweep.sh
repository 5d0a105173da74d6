#!/usr/bin/env bash
# The corpus sweep against a built back-end (tests/corpus/sweep.mjs does the work):
#
#   bash tests/corpus/sweep.sh quick [buildDir]          the committed sample (quick.txt) of ../shared/corpus
#   bash tests/corpus/sweep.sh full [buildDir] [PATH...] every image under PATHs (default ../shared/corpus)
#
# Further options go to sweep.mjs after "--": --backends N, --window N, --modes a,b, --timeout S,
# --json FILE, --keep. The quick form skips, with a message and status 0, when the corpus is not
# there: it lies beside the checkout (../shared/corpus), which a fresh clone does not have.
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
repo="$(cd "$here/../.." && pwd)"
form="${1:-quick}"
shift || true
build="$repo/build"
if [ $# -gt 0 ] && [ "$1" != "--" ] && [ -x "$1/cmd/core/core" ]; then build="$(cd "$1" && pwd)"; shift; fi
paths=()
while [ $# -gt 0 ] && [ "$1" != "--" ]; do paths+=("$1"); shift; done
[ "${1:-}" = "--" ] && shift
corpus="$repo/../shared/corpus"

source "$repo/tests/e2e/backend_env.sh"
case "$form" in
  quick)
    if [ ! -d "$corpus" ]; then
      echo "corpus sweep: skipped, no corpus at $corpus (the quick form sweeps files listed in tests/corpus/quick.txt there)"
      exit 0
    fi
    e2e_backend_env "$repo" "$build" "corpus sweep"
    node "$here/sweep.mjs" --list "$here/quick.txt" --known "$here/known.txt" "$@"
    ;;
  full)
    [ ${#paths[@]} -gt 0 ] || paths=("$corpus")
    e2e_backend_env "$repo" "$build" "corpus sweep"
    node "$here/sweep.mjs" "$@" "${paths[@]}"
    ;;
  *)
    echo "usage: sweep.sh quick|full [buildDir] [PATH...] [-- sweep.mjs options]" >&2
    exit 2
    ;;
esac
