#!/usr/bin/env bash
# Installs every dependency of the back-end, its tests and its tools directory on Debian 12 (as root).
# Idempotent: packages already present are not reinstalled, and apt-get update runs only when a
# package is missing. With nothing changed since the last run it checks a stamp file and is done
# in a few milliseconds.
set -euo pipefail
case "$0" in */*) here="${0%/*}/.." ;; *) here=.. ;; esac
here="$(cd "$here" && pwd)"

packages=(
  build-essential cmake pkg-config git
  libprotobuf-dev protobuf-compiler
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
  libheif-dev libheif-examples libjxl-dev libavif-bin libjxl-tools
)

# Fast path, in shell built-ins only (each process costs tens of milliseconds on a loaded machine):
# the stamp holds the package list as it was when everything was last found installed, and dpkg
# has changed nothing since (it rewrites its status file on every install and removal).
stamp="${XDG_CACHE_HOME:-$HOME/.cache}/quorv-setup.stamp"
want="${packages[*]} node"
saved=""
[ -f "$stamp" ] && IFS= read -r saved <"$stamp" || true
if [ "$saved" != "$want" ] || [ /var/lib/dpkg/status -nt "$stamp" ] || ! command -v node >/dev/null; then
  # One dpkg-query for all packages: a call per package cost seconds.
  installed="$(dpkg-query -W -f='${Package} ${db:Status-Status}\n' "${packages[@]}" 2>/dev/null || true)"
  declare -A ok=()
  while read -r name state; do [ "$state" = installed ] && ok[$name]=1; done <<<"$installed"
  missing=()
  for p in "${packages[@]}"; do [ -n "${ok[$p]:-}" ] || missing+=("$p"); done
  if ! command -v node >/dev/null 2>&1; then missing+=(nodejs npm); fi

  if [ ${#missing[@]} -gt 0 ]; then
    echo "setup: installing ${missing[*]}"
    export DEBIAN_FRONTEND=noninteractive
    apt-get update -qq
    apt-get install -y -qq --no-install-recommends "${missing[@]}"
  fi
  mkdir -p "$(dirname "$stamp")"
  echo "$want" >"$stamp"
fi

# JavaScript packages of the clients and tests, and the generated gRPC-Web client code; npm runs only
# when the lock file changed since the last install.
bash "$here/clients/setup.sh"
