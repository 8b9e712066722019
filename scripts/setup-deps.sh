#!/usr/bin/env bash
# Installs everything both builds and their tests need on Debian 12. Safe to run again:
# apt-get skips what is present, and the cross-built libsodium is cached by version.
set -euo pipefail

packages=(
  build-essential cmake ninja-build pkg-config git ca-certificates openssl python3
  g++-mingw-w64-x86-64-posix wine wine64 xvfb
  libasio-dev libfmt-dev nlohmann-json3-dev libcurl4-openssl-dev libsodium-dev
  googletest libgtest-dev libgmock-dev libbenchmark-dev libcpp-httplib-dev minisign
  autoconf automake libtool dpkg-dev
)

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
if ((${#missing[@]})); then
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq
  apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

"$(dirname "$0")/build-sodium-mingw.sh"
