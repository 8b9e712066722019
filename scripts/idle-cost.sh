#!/usr/bin/env bash
# Measures what the Linux program costs while idle and signed out: CPU time and thread wake-ups
# (context switches) over a period, default 300 s. Builds the run preset first.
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

# Let start-up (first ping attempt, network watch settle) finish before counting.
sleep 5

ticks() { awk '{print $14 + $15}' "/proc/$pid/stat"; }
switches() {
  cat /proc/"$pid"/task/*/status | awk '/ctxt_switches/ {n += $2} END {print n}'
}
hz=$(getconf CLK_TCK)
t0=$(ticks); s0=$(switches)
sleep "$seconds"
t1=$(ticks); s1=$(switches)

cpu_ms=$(( (t1 - t0) * 1000 / hz ))
echo "idle for ${seconds} s: ${cpu_ms} ms CPU, $((s1 - s0)) context switches over $(ls /proc/$pid/task | wc -l) threads"
