# shellcheck shell=bash
# Sourced by the scripts that cross-build a library from Debian's source package: the source
# lists they need and the fetch of exactly the installed version.

# Adds the deb-src lists once; a base image carries only the binary ones.
ensure_debian_source_lists() {
  local src_list=/etc/apt/sources.list.d/korvel-src.sources
  if [[ ! -f "$src_list" ]]; then
    cat > "$src_list" <<'LIST'
Types: deb-src
URIs: http://deb.debian.org/debian
Suites: bookworm bookworm-updates
Components: main
Signed-By: /usr/share/keyrings/debian-archive-keyring.gpg

Types: deb-src
URIs: http://deb.debian.org/debian-security
Suites: bookworm-security
Components: main
Signed-By: /usr/share/keyrings/debian-archive-keyring.gpg
LIST
    apt-get update -qq
  fi
}

# Unpacks source package $1 at version $2 into the current folder. Exactly the installed version,
# or the cache key would lie. A stale package list is the usual reason it cannot be found: refresh
# once and try again.
fetch_debian_source() {
  local package=$1 version=$2
  if ! apt-get source -qq "$package=$version" >/dev/null 2>&1; then
    apt-get update -qq
    apt-get source -qq "$package=$version" >/dev/null
  fi
}
