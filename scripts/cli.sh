#!/usr/bin/env bash
# The command-line front-end: set-up and build when something changed, then
#   clients/cli/quorv-cli.mjs "$@"
# from the caller's directory, so relative paths mean what the caller means. The set-up and build
# output goes to a log file and is shown only when one of them fails. Both are quick when nothing
# changed; --help and --connect need no back-end program, so they skip the build.
set -euo pipefail
case "$0" in */*) here="${0%/*}/.." ;; *) here=.. ;; esac
here="$(cd "$here" && pwd)"
need_backend=1
for arg in "$@"; do
  case "$arg" in
    --) break ;;
    -h | --help | --connect | --connect=*) need_backend=0 ;;
  esac
done
log="$(mktemp "${TMPDIR:-/tmp}/quorv-cli-build.XXXXXX")"
trap 'rm -f "$log"' EXIT
prepare() {
  bash "$here/scripts/setup.sh" || return
  if [ "$need_backend" = 1 ]; then bash "$here/scripts/build.sh" core; fi
}
if [ "$need_backend" = 1 ] && [ ! -x "$here/build/cmd/core/core" ]; then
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
