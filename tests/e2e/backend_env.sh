# Sourced by the scripts that run node against a built back-end (run.sh, scripts/stress.sh):
#   e2e_backend_env <repoDir> <buildDir> <name for messages>
# exports QUORV_CORE and QUORV_TOOLS_DIR, runs the client set-up, and records the process id of every
# back-end the node scripts start (QUORV_E2E_PIDS) so that any still running when the calling script
# ends, whatever way it ends, is stopped.
e2e_backend_env() {
  local repo="$1" build="$2" name="$3"
  export QUORV_CORE="$build/cmd/core/core"
  export QUORV_TOOLS_DIR="${QUORV_TOOLS_DIR:-$repo/build/tools}"
  [ -x "$QUORV_CORE" ] || { echo "$name: no back-end binary at $QUORV_CORE" >&2; exit 1; }
  bash "$repo/tests/e2e/setup.sh"
  E2E_PIDS_FILE="$(mktemp)"
  export QUORV_E2E_PIDS="$E2E_PIDS_FILE"
  trap e2e_stop_backends EXIT
}

e2e_stop_backends() {
  while read -r pid; do
    # Only a process that is still our back-end: a recorded id may have been reused since.
    if [ -n "$pid" ] && [ "$(readlink "/proc/$pid/exe" 2>/dev/null)" = "$QUORV_CORE" ]; then
      kill -9 "$pid" 2>/dev/null || true
    fi
  done <"$E2E_PIDS_FILE"
  rm -f "$E2E_PIDS_FILE"
}
