#!/usr/bin/env bash
# Cross-builds zlib and its minizip (contrib/minizip) for the Windows target from Debian's source
# package, once per version. Debian ships no mingw zlib. The result lives outside the clone (a
# fresh CI clone reuses it) and is rebuilt when missing. Prints the prefix. With --print-prefix it
# only prints where the prefix belongs and changes nothing (CMake's configure step asks that way).
set -euo pipefail

version=$(dpkg-query -W -f='${Version}' zlib1g-dev)
# The epoch ("1:") stays out of the folder name; apt-get source needs it.
folder_version=${version#*:}
cache_root=${KORVEL_CACHE:-/var/cache/korvel-companion}
prefix="$cache_root/zlib-minizip-mingw-$folder_version"
if [[ ${1:-} == --print-prefix ]]; then
  echo "$prefix"
  exit 0
fi
if [[ -f "$prefix/lib/libminizip.a" && -f "$prefix/lib/libz.a" ]]; then
  echo "$prefix"
  exit 0
fi

# shellcheck source=scripts/debian-source.sh
source "$(dirname "${BASH_SOURCE[0]}")/debian-source.sh"
ensure_debian_source_lists

cc=x86_64-w64-mingw32-gcc
ar=x86_64-w64-mingw32-ar
rm -rf "$prefix.tmp"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
(
  cd "$work"
  fetch_debian_source zlib "$version"
  cd zlib-*/
  # The source package carries no Windows makefile: the library is its C files, built static.
  mkdir -p "$prefix.tmp/lib" "$prefix.tmp/include/minizip" obj
  for f in adler32 compress crc32 deflate gzclose gzlib gzread gzwrite infback inffast inflate \
           inftrees trees uncompr zutil; do
    "$cc" -O2 -D_LARGEFILE64_SOURCE=1 -c "$f.c" -o "obj/$f.o"
  done
  "$ar" rcs "$prefix.tmp/lib/libz.a" obj/*.o
  cp zlib.h zconf.h "$prefix.tmp/include/"
  cd contrib/minizip
  for f in ioapi unzip zip iowin32; do
    "$cc" -O2 -I../.. -c "$f.c" -o "$f.o"
  done
  "$ar" rcs "$prefix.tmp/lib/libminizip.a" ioapi.o unzip.o zip.o iowin32.o
  cp ioapi.h unzip.h zip.h iowin32.h crypt.h "$prefix.tmp/include/minizip/"
) >&2
rm -rf "$prefix"
mv "$prefix.tmp" "$prefix"
echo "$prefix"
