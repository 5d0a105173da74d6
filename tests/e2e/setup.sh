#!/usr/bin/env bash
# Installs the end-to-end client (npm packages pinned by package-lock.json) and generates its
# message code from app/web/rpcpb/rpc.proto into gen/. Quick when nothing changed: npm runs only
# when the lock file is newer than node_modules, the generator only when rpc.proto changed.
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
repo="$(cd "$here/../.." && pwd)"
cd "$here"

if [ ! -d node_modules ] || [ package-lock.json -nt node_modules ]; then
  echo "e2e setup: npm ci"
  npm ci --no-audit --no-fund --loglevel=error
  touch node_modules
fi

proto="$repo/app/web/rpcpb/rpc.proto"
out="gen/rpc_pb.js"
if [ ! -f "$out" ] || [ "$proto" -nt "$out" ] || [ package-lock.json -nt "$out" ]; then
  echo "e2e setup: generating message code"
  rm -rf gen.tmp && mkdir gen.tmp
  protoc --plugin=protoc-gen-es="$here/node_modules/.bin/protoc-gen-es" \
    --es_out=gen.tmp --es_opt=target=js,import_extension=js \
    --proto_path="$repo/app/web/rpcpb" "$proto"
  rm -rf gen && mv gen.tmp gen
fi
