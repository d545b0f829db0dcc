#!/usr/bin/env bash
# The Linux program built with an image that is a whole number neither of its 1 MiB pieces nor
# of the emulated scanner's 512-byte packets, run through the umockdev world (every case of
# tests/worlds/linux/linux_suite_test.py, each checked by the scanner model's lengths and
# CRC-32s): only such an image has a last piece shorter than the others, and a last piece sent
# whole would go past the image's end. The emulator comes from build/linux, which must be built;
# the program is built in build/linux-odd-image (configured as the bench configures its builds
# of a given image). Usage: scripts/linux-odd-image.sh [JOBS]
set -euo pipefail
cd "$(dirname "$0")/.."
jobs=${1:-4}
tree=build/linux-odd-image
# Three whole pieces and 777 bytes.
length=$((3 * 1048576 + 777))
mkdir -p "$tree"
image=$tree/odd-image.bin
python3 tools/make_test_image.py "$image" "$length"
terms=$tree/terms.txt
echo "A test image, not for passing on." >"$terms"
cmake --preset linux -B "$tree" -DSCANFW_TESTS=OFF -DSCANFW_FIRMWARE_IMAGE="$PWD/$image" \
  "-DSCANFW_PACKAGE_MAINTAINER=scanfw tests <tests@scanfw.invalid>" \
  "-DSCANFW_IMAGE_COPYRIGHT=2026 the scanfw developers" -DSCANFW_IMAGE_LICENSE_FILE="$PWD/$terms"
cmake --build "$tree" -j "$jobs" --target scanfw
world=build/linux/tests/worlds/linux
SCANFW_SCENARIO_DUMP=build/linux/tests/testbed/scanfw-scenario-dump \
  scripts/kit-python tests/worlds/linux/linux_suite_test.py \
  --emulator "$world/scanfw-umockdev" --scanfw "$tree/scanfw" --image "$image" --source . \
  --fail-write-once "$world/scanfw_fail_write_once.so" \
  --give-back-probe "$world/scanfw_give_back_probe" \
  --valgrind-suppressions tests/worlds/linux/umockdev_preload.supp \
  --work "$tree/test-work/umockdev_suite"
