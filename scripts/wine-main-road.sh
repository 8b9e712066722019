#!/usr/bin/env bash
# The main road of the Windows program under Wine: the program built against the loopback fake
# service runs under Xvfb (the tray needs a display), inside a private mount namespace whose hosts
# file resolves app.localhost and whose CA bundle trusts the fake's test CA (WinHTTP under Wine
# reads both from the host). Second starts only hand their arguments over, so they run outside it.
# The road:
#   - the first start writes the autostart entry; a second start (a hand-over) does not;
#   - device detection cannot start (Wine lacks the device notifications) and pinging goes on;
#   - a sign-in URL: a ping with the user token, its exchange, a ping with the device token;
#   - an install command: an enrollment, then a ping with the newly issued device token;
#   - the fake revokes that device: the next ping (after a sign-in) deletes both tokens and the
#     tray waits for setup;
#   - a close from outside (taskkill without /F) ends the program with 0 as "Quit" does, and the
#     next start is a first instance again, to which a second start hands over;
#   - the taskbar's clicks: NIN_SELECT and WM_CONTEXTMENU each open the tray's popup menu, "Quit"
#     chosen in it ends the program with 0.
#   bash scripts/wine-main-road.sh <windows build dir> <linux test build dir>
set -euo pipefail
win_build=$(cd "$1" && pwd)
lin_build=$(cd "$2" && pwd)
program="$win_build/tests/korvel-companion-e2e.exe"
fake="$lin_build/tests/korvel-fake-service"
clicker="$win_build/tests/korvel-taskbar-click.exe"
started_at=$SECONDS

say() { echo "wine main road: $*" >&2; }
for file in "$program" "$fake" "$clicker" "$win_build/CMakeCache.txt"; do
  [[ -f $file ]] || { say "missing $file (build both trees first)"; exit 1; }
done
# The program's service authority is localhost:<this port>, fixed when its build was configured.
port=$(sed -n 's/^KORVEL_FAKE_SERVICE_PORT:[A-Z]*=//p' "$win_build/CMakeCache.txt")
[[ $port =~ ^[0-9]+$ ]] || { say "no KORVEL_FAKE_SERVICE_PORT in $win_build/CMakeCache.txt"; exit 1; }

work=$(mktemp -d)
export WINEPREFIX="$work/prefix" HOME="$work/home" WINEDEBUG=-all
# The fake is on loopback; a proxy from the environment would only stand in the way.
unset http_proxy https_proxy all_proxy HTTP_PROXY HTTPS_PROXY ALL_PROXY
log="$WINEPREFIX/drive_c/users/$(id -un)/AppData/Local/com.korvel.companion/logs/Korvel Companion.log"
cleanup() {
  wineserver -k 2>/dev/null || true
  for pid in ${program_pid:-} ${fake_pid:-} ${xvfb_pid:-}; do kill "$pid" 2>/dev/null || true; done
  for pid in ${program_pid:-} ${fake_pid:-} ${xvfb_pid:-}; do wait "$pid" 2>/dev/null || true; done
  rm -rf "$work"
}
trap cleanup EXIT

fail() {
  say "$*"
  echo "--- fake service:" >&2; cat "$work/fake.txt" >&2 2>/dev/null || true
  echo "--- program log:" >&2; cat "$log" >&2 2>/dev/null || true
  echo "--- program output:" >&2; cat "$work/program.txt" >&2 2>/dev/null || true
  exit 1
}

alive() { [[ -n ${1:-} ]] && kill -0 "$1" 2>/dev/null; }

# Waits up to 30 s for a line of `file` (after its first `skip` lines) holding `text`; gives up at
# once when the program or the fake has ended, since then it never comes.
wait_for() {  # file, text[, skip]
  for _ in $(seq 300); do
    tail -n "+$((${3:-0} + 1))" "$1" 2>/dev/null | grep -qF -- "$2" && return 0
    alive "$fake_pid" || fail "the fake service ended while waiting for: $2"
    [[ -z ${program_pid:-} ]] || alive "$program_pid" || fail "the program ended while waiting for: $2"
    sleep 0.1
  done
  fail "timed out waiting for: $2"
}

lines() { wc -l <"$1"; }

# A second start: it hands its arguments to the running program and must end with 0.
second_start() {
  local code=0
  timeout 60 wine "$program" "$@" >"$work/second.txt" 2>&1 || code=$?
  ((code == 0)) || fail "the second start ($*) ended with $code: $(cat "$work/second.txt")"
}

wreg() { timeout 30 wine reg "$@"; }

# The program, inside the namespace that lets it reach the fake. Wine's warnings on WinHTTP and TLS
# go to the program's output, shown when a step fails.
start_program() {
  unshare -m sh -c "mount --bind '$work/fake/hosts' /etc/hosts && \
    mount --bind '$work/fake/bundle.crt' /etc/ssl/certs/ca-certificates.crt && exec \"\$@\"" \
    sh env WINEDEBUG=-all,warn+winhttp,warn+secur32 wine "$program" >>"$work/program.txt" 2>&1 &
  program_pid=$!
}

# The program ends by itself within 30 s, with 0 and its exit line after the log's first `skip`
# lines.
expect_quit() {  # what ended it, skip
  for _ in $(seq 300); do alive "$program_pid" || break; sleep 0.1; done
  alive "$program_pid" && fail "the program still runs 30 s after $1"
  local code=0
  wait "$program_pid" || code=$?
  program_pid=
  ((code == 0)) || fail "the program ended with $code after $1"
  tail -n "+$(($2 + 1))" "$log" | grep -qF 'App exiting, signalling background tasks to shut down' ||
    fail "no \"App exiting, signalling background tasks to shut down\" after $1"
}

# Prints the data of a registry value of the given type, blanks included; fails when there is none.
reg_value() {  # key, name, type
  local out
  out=$(wreg query "$1" /v "$2" 2>/dev/null) || return 1
  printf '%s\n' "$out" | tr -d '\r' | sed -n "s/^    $2    $3    //p" | grep '' || return 1
}

"$fake" "$work/fake" "$port" >"$work/fake.txt" 2>&1 &
fake_pid=$!
# Xvfb picks a free display itself and writes its number to fd 3.
Xvfb -displayfd 3 -screen 0 800x600x24 3>"$work/display" >/dev/null 2>&1 &
xvfb_pid=$!
for _ in $(seq 100); do [[ -s "$work/display" ]] && break; sleep 0.1; done
[[ -s "$work/display" ]] || fail "Xvfb reported no display"
export DISPLAY=":$(cat "$work/display")"

mkdir -p "$HOME"
timeout 120 wine wineboot -i >/dev/null 2>&1 || fail "wineboot failed"
run_key='HKCU\Software\Microsoft\Windows\CurrentVersion\Run'
approved_key='HKCU\Software\Microsoft\Windows\CurrentVersion\Explorer\StartupApproved\Run'
# Explorer creates this key on a real system; a fresh prefix lacks it.
out=$(wreg add "$approved_key" /f 2>&1) || fail "could not create $approved_key (exit $?): $out"
timeout 60 wineserver -w || fail "the prefix's wineserver did not end"

wait_for "$work/fake.txt" "fake service on"
start_program
wait_for "$log" "No ping scheduled, waiting for sign-in or shutdown"
grep -qF "Starting with authority: localhost:$port" "$log" ||
  fail "the program does not use the fake's authority localhost:$port"
# Wine exports no CM_Register_Notification: device detection stays off and the program goes on.
wait_for "$log" "Device detection not started: CM_Register_Notification failed: CR 52"

# Autostart: the quoted path followed by exactly one blank, and Explorer's enabled mark.
expected_command="\"$(winepath -w "$program" 2>/dev/null)\" "
run_value=$(reg_value "$run_key" "Korvel Companion" REG_SZ) || fail "no REG_SZ \"Korvel Companion\" under $run_key"
[[ $run_value == "$expected_command" ]] || fail "autostart command is [$run_value], expected [$expected_command]"
mark=$(reg_value "$approved_key" "Korvel Companion" REG_BINARY) ||
  fail "no REG_BINARY \"Korvel Companion\" under $approved_key"
[[ $mark == "020000000000000000000000" ]] || fail "StartupApproved mark is $mark, expected 02 and eleven 00"
out=$(wreg delete "$run_key" /v "Korvel Companion" /f 2>&1) || fail "could not delete the Run value (exit $?): $out"
out=$(wreg delete "$approved_key" /v "Korvel Companion" /f 2>&1) || fail "could not delete the mark (exit $?): $out"

# Sign-in, as the browser hands it over; a second start ends before set-up, so it writes no
# autostart entry.
second_start "korvel-companion://auth?token=wine-user-token"
if reg_value "$run_key" "Korvel Companion" REG_SZ >/dev/null; then fail "the second start rewrote the Run value"; fi
if reg_value "$approved_key" "Korvel Companion" REG_BINARY >/dev/null; then
  fail "the second start rewrote the StartupApproved mark"
fi
wait_for "$work/fake.txt" 'POST /useractivitypings {"dataProtectedUserId":"wine-user-token"}'
wait_for "$work/fake.txt" 'POST /companion-app/legacyTokenExchange {"dataProtectedUserId":"wine-user-token"'
wait_for "$work/fake.txt" 'POST /useractivitypings {"deviceToken":"device-token-1"}'
wait_for "$log" 'Tray status update: Seen on-site today at Berlin HQ'

# Enrollment: the install command's values reach the fake, and the ping that follows carries the
# device token it issued.
second_start install --enrollment-key wine-enroll-key-1234 --user-email you@example.com
wait_for "$work/fake.txt" 'POST /companion-app/enroll {'
enroll=$(grep -F 'POST /companion-app/enroll {' "$work/fake.txt")
for part in '"enrollmentKey":"wine-enroll-key-1234"' '"userEmail":"you@example.com"' '"deviceId":"did_'; do
  [[ $enroll == *"$part"* ]] || fail "the enrollment request lacks $part: $enroll"
done
wait_for "$work/fake.txt" 'POST /useractivitypings {"deviceToken":"device-token-2"}'
next_ping=$(sed -n '/POST \/companion-app\/enroll {/,$p' "$work/fake.txt" | grep -m1 'POST /useractivitypings ')
[[ $next_ping == 'POST /useractivitypings {"deviceToken":"device-token-2"}' ]] ||
  fail "the ping after the enrollment was: $next_ping"
wait_for "$log" 'Enrolled; device token stored'

# Wine keeps the Credential Manager's entries under this key, one subkey per credential.
credentials_key='HKCU\Software\Wine\Credential Manager'
credentials=$(wreg query "$credentials_key" /s 2>&1 | tr -d '\r') || fail "cannot read $credentials_key: $credentials"
[[ $credentials == *"Generic: device-token.com.korvel.companion"* ]] ||
  fail "the device token is not in the Credential Manager: $credentials"

# Revocation: listed in the fake's "revoked" file, that device's pings are answered 410
# "device_revoked" from now on; a sign-in triggers the next ping, which deletes both tokens.
echo "device-token-2" >"$work/fake/revoked.new" && mv "$work/fake/revoked.new" "$work/fake/revoked"
fake_seen=$(lines "$work/fake.txt")
log_seen=$(lines "$log")
second_start "korvel-companion://auth?token=wine-user-token-2"
wait_for "$work/fake.txt" 'revoked device-token-2' "$fake_seen"
wait_for "$work/fake.txt" 'POST /useractivitypings {"deviceToken":"device-token-2"}' "$fake_seen"
wait_for "$log" 'Device deauthorized by server (device_revoked), waiting for setup' "$log_seen"
wait_for "$log" 'Tray status update: Status: Waiting for setup' "$log_seen"
if grep -qF 'after deauthorization' "$log"; then fail "a token was not deleted after the revocation"; fi
credentials=$(wreg query "$credentials_key" /s 2>&1 | tr -d '\r') || fail "cannot read $credentials_key: $credentials"
[[ $credentials != *".com.korvel.companion"* ]] || fail "tokens are still stored after the revocation: $credentials"

for secret in wine-user-token wine-enroll-key-1234; do
  if grep -qF "$secret" "$log"; then fail "the log holds $secret itself, not only its preview"; fi
done

# A close from outside: taskkill without /F posts WM_CLOSE to each top-level window of the program
# (the single-instance window and the tray's). It ends as "Quit" does and frees the single-instance
# objects: the next start is a first instance, to which a second start hands a sign-in over.
log_seen=$(lines "$log")
out=$(timeout 60 wine taskkill /im "$(basename "$program")" 2>&1) || fail "taskkill ended with $?: $out"
expect_quit "taskkill (no /F)" "$log_seen"
log_seen=$(lines "$log")
start_program
wait_for "$log" "No ping scheduled, waiting for sign-in or shutdown" "$log_seen"
fake_seen=$(lines "$work/fake.txt")
second_start "korvel-companion://auth?token=wine-user-token-3"
wait_for "$work/fake.txt" 'POST /useractivitypings {"dataProtectedUserId":"wine-user-token-3"}' "$fake_seen"

# The taskbar's clicks, posted to the tray window as the shell posts them; the menu is driven with
# the keyboard, and its last entry is "Quit".
log_seen=$(lines "$log")
code=0
timeout 60 wine "$clicker" >"$work/click.txt" 2>&1 || code=$?
((code == 0)) || fail "the taskbar click ended with $code: $(cat "$work/click.txt")"
tr -d '\r' <"$work/click.txt" >&2
expect_quit "\"Quit\" was chosen" "$log_seen"

say "passed in $((SECONDS - started_at)) s"
