#!/usr/bin/env bash
# Real photographs for the benchmarks, beside bench_data's generated stand-ins: the twelve nature
# photos of Debian's mate-backgrounds package (flowers, leaves, grass, water, a storm; JPEG quality 75
# to 100, 1280x1024 to 2560x1920). The package is fetched with `apt-get download` (apt checks it
# against the signed archive index) and unpacked, never installed; the photos are kept for later
# runs.
#
#   bash bench/real_photos.sh <dir>      prints <dir>/nature once it holds the photos
set -euo pipefail
dir="${1:?usage: real_photos.sh <dir>}"
mkdir -p "$dir"
dir="$(cd "$dir" && pwd)"
if [ "$(find "$dir/nature" -maxdepth 1 -name '*.jpg' 2>/dev/null | wc -l)" -lt 12 ]; then
  work="$(mktemp -d)"
  trap 'rm -rf "$work"' EXIT
  (cd "$work" && apt-get -q -o APT::Sandbox::User=root download mate-backgrounds >/dev/null) || {
    echo "real_photos: apt-get download mate-backgrounds failed (run apt-get update first?)" >&2
    exit 1
  }
  dpkg-deb -x "$work"/mate-backgrounds_*.deb "$work/x"
  rm -rf "$dir/nature"
  mkdir -p "$dir/nature"
  cp "$work"/x/usr/share/backgrounds/mate/nature/*.jpg "$dir/nature/"
fi
echo "$dir/nature"
