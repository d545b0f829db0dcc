#!/usr/bin/env bash
# Every test of scanfw: the native suite, the same suite under the sanitizers, the Windows exe
# (its file, its release checks, under Wine on 32-bit and 64-bit Windows), the native Linux
# program (against emulated USB devices, its install tree and .deb), and the benchmarks' quick
# run. Installs what it needs first.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/install-deps.sh
jobs=$(nproc)

for preset in native asan windows-x86 linux; do
  echo "=== scanfw: build $preset"
  cmake --preset "$preset" >/dev/null
  cmake --build --preset "$preset" -j "$jobs"
done

status=0
for preset in native asan windows-x86 linux; do
  echo "=== scanfw: test $preset"
  ctest --preset "$preset" -j "$jobs" || status=1
  # The reliability figure: how many injected faults the program survived.
  grep -h "^fault matrix:" "build/$preset/Testing/Temporary/LastTest.log" 2>/dev/null || true
done

# The benchmarks once, in their quick form: every part runs (the Wine part included) and prints
# its figures, no goal is enforced, so a change that breaks the bench fails here.
echo "=== scanfw: bench, quick run"
bash bench/run.sh --quick --jobs "$jobs" || status=1
exit $status
