#!/usr/bin/env bash
# The end-to-end and browser tests use the repository's JavaScript packages and the shared
# generated client code; clients/setup.sh installs and makes both.
set -euo pipefail
bash "$(cd "$(dirname "$0")/../.." && pwd)/clients/setup.sh"
