#!/usr/bin/env bash
# Cross-builds libsodium for the Windows target from Debian's source package, once per version.
# The result lives outside the clone (a fresh CI clone reuses it) and is rebuilt when missing.
# Prints the prefix. With --print-prefix it only prints where the prefix belongs and changes
# nothing (CMake's configure step asks that way).
set -euo pipefail

version=$(dpkg-query -W -f='${Version}' libsodium-dev)
cache_root=${KORVEL_CACHE:-/var/cache/korvel-companion}
prefix="$cache_root/libsodium-mingw-$version"
if [[ ${1:-} == --print-prefix ]]; then
  echo "$prefix"
  exit 0
fi
if [[ -f "$prefix/lib/libsodium.a" ]]; then
  echo "$prefix"
  exit 0
fi

# shellcheck source=scripts/debian-source.sh
source "$(dirname "${BASH_SOURCE[0]}")/debian-source.sh"
ensure_debian_source_lists

rm -rf "$prefix.tmp"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
(
  cd "$work"
  fetch_debian_source libsodium "$version"
  cd libsodium-*/
  ./autogen.sh -s >/dev/null 2>&1
  ./configure -q --host=x86_64-w64-mingw32 --disable-shared --enable-static --enable-minimal \
    --prefix="$prefix.tmp" >/dev/null
  make -s -j"$(nproc)" >/dev/null 2>&1
  make -s install >/dev/null
) >&2
rm -rf "$prefix"
mv "$prefix.tmp" "$prefix"
echo "$prefix"
