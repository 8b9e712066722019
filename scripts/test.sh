#!/usr/bin/env bash
# Builds both targets and runs every test: Linux under ASan+UBSan, the cross-thread primitives
# under TSan, and the Windows build's tests under Wine. Installs what it needs first.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup-deps.sh >/dev/null

run_preset() {
  local preset=$1
  echo "=== $preset ==="
  cmake --preset "$preset" >/dev/null
  cmake --build --preset "$preset"
  ctest --preset "$preset" -j "$(nproc)"
}

run_preset linux-test
run_preset linux-tsan
run_preset windows

echo "=== windows main road under Wine ==="
bash scripts/wine-main-road.sh build/windows build/linux-test
