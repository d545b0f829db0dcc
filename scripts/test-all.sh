#!/usr/bin/env bash
# Every test of scanfw: the native suite, the same suite under the sanitizers, the Windows exe
# (its file, its release checks, under Wine on 32-bit and 64-bit Windows), the native Linux
# program (against emulated USB devices, its install tree and .deb), and the benchmarks' quick
# run. Installs what it needs first. Every step has its bound (scripts/test-trees.sh); the last
# line names each step that failed.
set -euo pipefail
cd "$(dirname "$0")/.."
. scripts/test-trees.sh

# Not bounded: ending apt or dpkg halfway would leave the machine's packages broken; apt waits
# for another's lock at most its own DPkg::Lock::Timeout.
bash scripts/install-deps.sh
jobs=$(nproc)
all_start=$(scanfw_now)

for preset in native asan windows-x86 linux; do
  # A tree that does not build leaves nothing to test after it.
  scanfw_build_test_tree "$preset" "$jobs" || { scanfw_last_line "$all_start" stopped; exit 1; }
done

for preset in native asan windows-x86 linux; do
  if [ "$preset" = windows-x86 ]; then
    # Every Wine prefix of the tests is a copy of one of these, made once for the tree.
    scanfw_step "first boot of Wine's 32-bit and 64-bit Windows for build/windows-x86's tests" \
      build/windows-x86/scanfw-first-boot.log SCANFW_FIRST_BOOT_BOUND_S \
      scripts/kit-python -m scanfw_kit.wine.first_boot build/windows-x86 || true
  fi
  echo "=== scanfw: test $preset"
  start=$(scanfw_now)
  result=passed
  scanfw_run "tests of build/$preset" SCANFW_CTEST_BOUND_S ctest --preset "$preset" -j "$jobs" || result=FAILED
  # The reliability figure: how many injected faults the program survived.
  grep -h "^fault matrix:" "build/$preset/Testing/Temporary/LastTest.log" 2>/dev/null || true
  echo "scanfw: tests of build/$preset $result in $(($(scanfw_now) - start)) s"
done

# The Linux program with an image that is no whole number of its pieces, through its world: the
# one build whose last piece is shorter than the others (build/linux-odd-image).
scanfw_step "the Linux program with an image of 3 MiB and 777 bytes, through the umockdev world" \
  build/linux-odd-image/scanfw-odd-image.log SCANFW_CTEST_BOUND_S \
  bash scripts/linux-odd-image.sh "$jobs" || true

# The benchmarks once, in their quick form: every part runs (the Wine part included) and prints
# its figures, no goal is enforced, so a change that breaks the bench fails here.
echo "=== scanfw: bench, quick run"
scanfw_run "the bench's quick run" SCANFW_BENCH_BOUND_S bash bench/run.sh --quick --jobs "$jobs" || true

# One du over the whole folder, so that a file the Wine prefixes share by hard links counts once.
echo "scanfw: build/ takes $(du -sh build | cut -f1); any tree in it may be removed, the next run makes it again"
scanfw_last_line "$all_start"
