#!/usr/bin/env bash
# Runs a Windows program under Wine with a private prefix and home inside the build tree,
# the null graphics driver (message windows work with no X display) and Wine's own logging off.
set -euo pipefail
exe=$1
shift
root=${KORVEL_WINE_ROOT:-$(cd "$(dirname "$exe")" && pwd)/wine}
export WINEPREFIX="$root/prefix" HOME="$root/home" WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
unset DISPLAY WAYLAND_DISPLAY
mkdir -p "$HOME"
if [[ ! -f "$WINEPREFIX/.korvel-ready" ]]; then
  (
    flock 9
    if [[ ! -f "$WINEPREFIX/.korvel-ready" ]]; then
      wine wineboot -i >/dev/null 2>&1
      wine reg add 'HKCU\Software\Wine\Drivers' /v Graphics /d null /f >/dev/null 2>&1
      wineserver -w
      touch "$WINEPREFIX/.korvel-ready"
    fi
  ) 9>"$root.lock"
fi
if [[ -t 1 ]]; then
  exec wine "$exe" "$@"
fi
# Whoever reads a pipe from us (ctest, a test list) waits for it to close, and the Wine server and
# the system programs it starts outlive the program and would keep it open: the output goes
# through files instead.
out=$(mktemp) err=$(mktemp)
trap 'rm -f "$out" "$err"' EXIT
code=0
wine "$exe" "$@" >"$out" 2>"$err" || code=$?
# With many programs starting at once, Wine now and then ends one before it has run at all: no
# output, a failure code. A program that ran writes at least its first line, so only a start that
# left nothing behind is tried once more; a second such failure stands.
if [[ $code -ne 0 && ! -s $out ]]; then
  echo "wine-run: $exe ended with $code before writing anything; starting it once more" >&2
  code=0
  wine "$exe" "$@" >"$out" 2>"$err" || code=$?
fi
cat "$err" >&2
cat "$out"
exit "$code"
