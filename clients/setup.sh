#!/usr/bin/env bash
# Installs the JavaScript packages of the clients and the tests (pinned by the repository's
# package-lock.json, into node_modules/ at the top) and generates the gRPC-Web client code from
# app/web/rpcpb/rpc.proto into clients/gen/, once for the terminal client, the page and the tests.
# Quick when nothing changed: npm runs only when the lock file is newer than node_modules, the
# generator only when rpc.proto or the lock file changed. Safe to run several times at once.
set -euo pipefail
case "$0" in */*) repo="${0%/*}/.." ;; *) repo=.. ;; esac
repo="$(cd "$repo" && pwd)"
cd "$repo"

# Earlier trees kept their own packages and generated code under tests/e2e; a second copy of the
# protobuf runtime there would shadow the shared one for the tests.
if [ -e tests/e2e/node_modules ] || [ -e tests/e2e/gen ]; then rm -rf tests/e2e/node_modules tests/e2e/gen; fi

if [ ! -d node_modules ] || [ package-lock.json -nt node_modules ]; then
  echo "clients setup: npm ci"
  # puppeteer-core never downloads a browser; the tests drive Debian's chromium.
  npm ci --no-audit --no-fund --loglevel=error
  touch node_modules
fi

proto="$repo/app/web/rpcpb/rpc.proto"
out="clients/gen/rpc_pb.js"
if [ ! -f "$out" ] || [ "$proto" -nt "$out" ] || [ package-lock.json -nt "$out" ]; then
  echo "clients setup: generating the gRPC-Web client code"
  tmp="$(mktemp -d clients/gen.XXXXXX)"
  protoc --plugin=protoc-gen-es="$repo/node_modules/.bin/protoc-gen-es" \
    --es_out="$tmp" --es_opt=target=js,import_extension=js \
    --proto_path="$repo/app/web/rpcpb" "$proto"
  mkdir -p clients/gen
  # A rename is atomic: a concurrent reader sees the old file or the new one.
  mv -f "$tmp/rpc_pb.js" "$out"
  rm -rf "$tmp"
fi
