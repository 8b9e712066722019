#!/usr/bin/env bash
# Measures what the Linux program costs while idle and signed out: CPU time and thread wake-ups
# (voluntary context switches) over a period, default 300 s. Builds the run preset first.
# Fails when the program is not parked signed out, or when it uses 50 ms of CPU or more.
#   bash scripts/idle-cost.sh [seconds]
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-300}
cmake --preset linux >/dev/null
cmake --build --preset linux >/dev/null

work=$(mktemp -d)
trap 'kill "$pid" 2>/dev/null || true; rm -rf "$work"' EXIT
mkdir -p "$work/run"
XDG_RUNTIME_DIR="$work/run" XDG_DATA_HOME="$work/data" build/linux/korvel-companion >"$work/out.txt" 2>&1 &
pid=$!

# Start-up ends with the first ping attempt and the network watch's settle; then the loop parks.
for _ in $(seq 100); do
  grep -q "No ping scheduled, waiting for sign-in or shutdown" "$work/out.txt" &&
    grep -q "IP monitor started, listening for network changes" "$work/out.txt" && break
  sleep 0.1
done
for line in "No credential available: No token in keychain" "No ping scheduled, waiting for sign-in or shutdown"; do
  grep -qF "$line" "$work/out.txt" || { echo "not parked signed out: no \"$line\""; cat "$work/out.txt"; exit 1; }
done
sleep 1

ticks() { awk '{print $14 + $15}' "/proc/$pid/stat"; }
thread_switches() {
  for task in /proc/"$pid"/task/*; do
    printf '%s %s %s\n' "${task##*/}" "$(cat "$task/comm")" \
      "$(awk '/^voluntary_ctxt_switches/ {print $2}' "$task/status")"
  done
}
hz=$(getconf CLK_TCK)
t0=$(ticks); thread_switches >"$work/s0"
sleep "$seconds"
t1=$(ticks); thread_switches >"$work/s1"

cpu_ms=$(( (t1 - t0) * 1000 / hz ))
echo "idle for ${seconds} s: ${cpu_ms} ms CPU; wake-ups per thread (id, name, count):"
join "$work/s0" "$work/s1" | awk '{d = $5 - $3; total += d; printf "  %s %s %d\n", $1, $2, d} END {printf "  all threads: %d\n", total}'
if (( cpu_ms >= 50 )); then
  echo "too costly: ${cpu_ms} ms of CPU while idle (limit 50 ms)"
  exit 1
fi
