#!/usr/bin/env bash
# Installs every dependency of the back-end, its tests and its tools directory on Debian 12 (as root).
# Idempotent: packages already present are not reinstalled, and apt-get update runs only when a
# package is missing.
set -euo pipefail
here="$(cd "$(dirname "$0")/.." && pwd)"

packages=(
  build-essential cmake pkg-config git
  libprotobuf-dev protobuf-compiler libgrpc++-dev protobuf-compiler-grpc
  libcpp-httplib-dev libssl-dev zlib1g-dev libbrotli-dev
  libjpeg62-turbo-dev libturbojpeg0-dev libspng-dev libpng-dev libgif-dev libstb-dev
  uuid-dev libfmt-dev libgtest-dev libgmock-dev libbenchmark-dev
  pngquant advancecomp gifsicle webp
  autoconf automake libtool nasm
  libimage-exiftool-perl imagemagick hyperfine
  clang libclang-rt-14-dev
  curl ca-certificates
  chromium
  liblcms2-dev libwebp-dev
  libvips-tools libjpeg-turbo-progs
)

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done
if ! command -v node >/dev/null 2>&1; then missing+=(nodejs npm); fi

if [ ${#missing[@]} -gt 0 ]; then
  echo "setup: installing ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq
  apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

# JavaScript packages of the clients and tests, and the generated gRPC-Web client code; npm runs only
# when the lock file changed since the last install.
bash "$here/clients/setup.sh"
