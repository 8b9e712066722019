#!/usr/bin/env bash
# Builds both targets and runs every test: Linux under ASan+UBSan, the cross-thread primitives
# under TSan, and the Windows build's tests under Wine. Also builds the fuzzers and the benchmarks
# and runs each briefly, so neither rots. Installs what it needs first.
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

# Each fuzzer replays its seeds once (any crash fails), then fuzzes for 30 s more from them; new
# inputs go to the build tree. The fuzzers run side by side, one core each.
run_fuzzers() {
  echo "=== linux-fuzz ==="
  cmake --preset linux-fuzz >/dev/null
  cmake --build --preset linux-fuzz
  local out=build/linux-fuzz pids=() name max_len
  for name in records sign_in_url edid; do
    # The sign-in URL seeds include a token at the limit written as 4,096 escapes; an EDID is a
    # 128-byte base block and its extensions.
    max_len=4096
    [[ $name == sign_in_url ]] && max_len=16384
    [[ $name == edid ]] && max_len=512
    mkdir -p "$out/corpus-$name"
    (
      "$out/fuzz/${name}_fuzz" -runs=0 -max_len=$max_len "fuzz/corpus/$name" &&
        "$out/fuzz/${name}_fuzz" "$out/corpus-$name" "fuzz/corpus/$name" -dict="fuzz/corpus/$name.dict" \
          -max_len=$max_len -max_total_time=30 -print_final_stats=1 -artifact_prefix="$out/$name-"
    ) >"$out/$name.log" 2>&1 &
    pids+=($!)
  done
  local failed=0 i=0
  for name in records sign_in_url edid; do
    if wait "${pids[i]}"; then
      echo "fuzzer $name: $(grep -m1 -o 'stat::number_of_executed_units: [0-9]*' "$out/$name.log" || true)"
    else
      echo "fuzzer $name failed:"; tail -n 60 "$out/$name.log"; failed=1
    fi
    i=$((i + 1))
  done
  return $failed
}

# One short pass over every benchmark; an error reported by a benchmark fails the step.
run_benchmarks() {
  echo "=== linux-bench ==="
  cmake --preset linux-bench >/dev/null
  cmake --build --preset linux-bench
  local out
  out=$(build/linux-bench/bench/korvel_bench --benchmark_min_time=0.001 2>&1) || { echo "$out"; return 1; }
  echo "$out"
  if grep -q 'ERROR OCCURRED' <<<"$out"; then return 1; fi
}

run_preset linux-test
run_preset linux-tsan
run_fuzzers
run_benchmarks
# The configure step only looks for the cross-built libsodium; make sure it is there.
bash scripts/build-sodium-mingw.sh >/dev/null
run_preset windows

echo "=== windows main road under Wine ==="
bash scripts/wine-main-road.sh build/windows build/linux-test
