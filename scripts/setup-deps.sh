#!/usr/bin/env bash
# Installs what the builds need on Debian 12. Safe to run again: apt-get skips what is present,
# and the cross-built libsodium is cached by version.
#   setup-deps.sh linux   only what the Linux program needs (scripts/run.sh): no tests, no Wine,
#                         no cross toolchain
#   setup-deps.sh         everything both builds and all their tests need (scripts/test.sh): the
#                         test libraries, the mingw-w64 cross toolchain and a cross-built
#                         libsodium, zlib and minizip, Wine and Xvfb, clang for the fuzzers, the benchmark library
set -euo pipefail

linux_packages=(
  build-essential cmake ninja-build pkg-config ca-certificates
  libasio-dev libfmt-dev nlohmann-json3-dev libcurl4-openssl-dev libsodium-dev
  zlib1g-dev libminizip-dev
)
full_packages=(
  "${linux_packages[@]}" git openssl python3
  g++-mingw-w64-x86-64-posix wine wine64 xvfb
  googletest libgtest-dev libgmock-dev libbenchmark-dev libcpp-httplib-dev minisign
  clang libclang-rt-14-dev
  autoconf automake libtool dpkg-dev
)

case ${1:-full} in
  linux) packages=("${linux_packages[@]}") ;;
  full) packages=("${full_packages[@]}") ;;
  *) echo "usage: $0 [linux|full]" >&2; exit 2 ;;
esac

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
if ((${#missing[@]})); then
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq
  apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

if [[ ${1:-full} == full ]]; then
  "$(dirname "$0")/build-sodium-mingw.sh" >/dev/null
  "$(dirname "$0")/build-zlib-mingw.sh" >/dev/null
fi
