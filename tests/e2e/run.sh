#!/usr/bin/env bash
# Runs the end-to-end suite against a built back-end: bash tests/e2e/run.sh <buildDir>
# Each test file starts its own back-end (lib/backend.js) on a free port with a temporary cache
# directory and the tools directory of the main build tree. The browser tests (browser.test.js)
# drive Debian's chromium and leave their screenshots in <buildDir>/browser-tests. Any back-end still running when the
# suite ends, whatever way it ends, is stopped here by its recorded process id.
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
repo="$(cd "$here/../.." && pwd)"
build="$(cd "${1:-$repo/build}" && pwd)"

source "$here/backend_env.sh"
e2e_backend_env "$repo" "$build" e2e

export QUORV_SCREENSHOT_DIR="$build/browser-tests"
cd "$here"
node --test --test-reporter=tap ./*.test.js
