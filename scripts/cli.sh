#!/usr/bin/env bash
# The command-line front-end: set-up and build when something changed, then
#   clients/cli/quorv-cli.mjs "$@"
# from the caller's directory, so relative paths mean what the caller means. The set-up and build
# output goes to a log file and is shown only when one of them fails.
set -euo pipefail
here="$(cd "$(dirname "$0")/.." && pwd)"
log="$(mktemp "${TMPDIR:-/tmp}/quorv-cli-build.XXXXXX")"
trap 'rm -f "$log"' EXIT
prepare() {
  bash "$here/scripts/setup.sh" && bash "$here/scripts/build.sh"
}
if [ ! -x "$here/build/cmd/core/core" ]; then
  echo "cli: first set-up and build, this takes a while (log: $log)" >&2
fi
if ! prepare >"$log" 2>&1; then
  echo "cli: set-up or build failed:" >&2
  tail -n 40 "$log" >&2
  exit 1
fi
rm -f "$log"
trap - EXIT
exec node "$here/clients/cli/quorv-cli.mjs" "$@"
