#!/usr/bin/env bash
# Installs the Debian packages korvel builds and tests with. Idempotent: packages
# already present are left alone and nothing is printed when all are there.
set -euo pipefail

packages=(
  g++ make cmake ninja-build ccache pkg-config lld
  libgtest-dev libgmock-dev libbenchmark-dev
  libopenblas-dev
  capnproto libcapnp-dev
  nlohmann-json3-dev libcli11-dev libtbb-dev
  libelf-dev libssl-dev libfmt-dev libjemalloc-dev
)

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done
[ ${#missing[@]} -eq 0 ] && exit 0

sudo=""
[ "$(id -u)" -ne 0 ] && sudo="sudo"
echo "install-deps: installing ${missing[*]}" >&2
export DEBIAN_FRONTEND=noninteractive
$sudo apt-get update -qq >/dev/null
$sudo apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
