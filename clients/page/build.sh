#!/usr/bin/env bash
# Builds the browser page into a folder: index.html and page.css as they are, page.js bundled with
# the shared gRPC-Web client code by esbuild (one file, nothing loaded from elsewhere).
#   bash clients/page/build.sh <outDir>
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
repo="$(cd "$here/../.." && pwd)"
out="$1"
bash "$repo/clients/setup.sh" >/dev/null
mkdir -p "$out"
"$repo/node_modules/.bin/esbuild" "$here/page.js" --bundle --format=iife --target=es2022 --minify \
  --legal-comments=none --log-level=warning --outfile="$out/page.js"
cp "$here/index.html" "$out/index.html"
cp "$here/page.css" "$out/page.css"
