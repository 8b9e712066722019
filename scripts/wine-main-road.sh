#!/usr/bin/env bash
# The main road of the Windows program under Wine: the program built against the loopback fake
# service runs under Xvfb (the tray needs a display), inside a private mount namespace whose hosts
# file resolves app.localhost and whose CA bundle trusts the fake's test CA (WinHTTP under Wine
# reads both from the host). A second start hands it a sign-in URL; the fake must then see a ping
# with the user token, the exchange of that token, and a ping with the issued device token.
#   bash scripts/wine-main-road.sh <windows build dir> <linux test build dir>
set -euo pipefail
win_build=$(cd "$1" && pwd)
lin_build=$(cd "$2" && pwd)
work=$(mktemp -d)
cleanup() {
  WINEPREFIX="$work/prefix" wineserver -k 2>/dev/null || true
  kill "${fake_pid:-}" "${xvfb_pid:-}" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

"$lin_build/tests/korvel-fake-service" "$work/fake" 18443 >"$work/fake.txt" 2>&1 &
fake_pid=$!
# Xvfb picks a free display itself and writes its number to fd 3.
Xvfb -displayfd 3 -screen 0 800x600x24 3>"$work/display" >/dev/null 2>&1 &
xvfb_pid=$!
for _ in $(seq 100); do [[ -s "$work/display" ]] && break; sleep 0.1; done
display=":$(cat "$work/display")"

export WINEPREFIX="$work/prefix" HOME="$work/home" WINEDEBUG=-all DISPLAY=$display
mkdir -p "$HOME"
wine wineboot -i >/dev/null 2>&1
wineserver -w

for _ in $(seq 100); do grep -q "fake service on" "$work/fake.txt" && break; sleep 0.1; done
program="$win_build/tests/korvel-companion-e2e.exe"
unshare -m sh -c "mount --bind '$work/fake/hosts' /etc/hosts && \
  mount --bind '$work/fake/bundle.crt' /etc/ssl/certs/ca-certificates.crt && exec wine '$program'" \
  >"$work/program.txt" 2>&1 &

log="$WINEPREFIX/drive_c/users/$(id -un)/AppData/Local/com.korvel.companion/logs/Korvel Companion.log"
wait_for() {  # file, text
  for _ in $(seq 300); do grep -qF -- "$2" "$1" 2>/dev/null && return 0; sleep 0.1; done
  echo "wine main road: timed out waiting for: $2" >&2
  echo "--- fake service:" >&2; cat "$work/fake.txt" >&2
  echo "--- program log:" >&2; cat "$log" >&2 2>/dev/null || true
  return 1
}
wait_for "$log" "No ping scheduled, waiting for sign-in or shutdown"
wine "$program" "korvel-companion://auth?token=wine-user-token"
wait_for "$work/fake.txt" 'POST /useractivitypings {"dataProtectedUserId":"wine-user-token"}'
wait_for "$work/fake.txt" 'POST /companion-app/legacyTokenExchange {"dataProtectedUserId":"wine-user-token"'
wait_for "$work/fake.txt" 'POST /useractivitypings {"deviceToken":"device-token-1"}'
wait_for "$log" 'Tray status update: Seen on-site today at Berlin HQ'
echo "wine main road: passed"
