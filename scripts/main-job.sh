#!/usr/bin/env bash
# The main job on this machine: a whole firmware update by the real program against a simulated
# scanner (the demo), then the real Windows exe's whole update under Wine against an emulated
# scanner and Wine's own still-image service, then the Linux program's whole update through
# libusb against an emulated scanner (umockdev), then the same program through a real Linux kernel
# in a QEMU guest against the scanner served as a USB gadget. Installs what it needs first.
# Arguments are passed to the demo (e.g. --lang zh-TW, --scenario busy, --help). Every step has
# its bound (scripts/test-trees.sh).
set -euo pipefail
cd "$(dirname "$0")/.."
. scripts/test-trees.sh

# Not bounded: ending apt or dpkg halfway would leave the machine's packages broken.
bash scripts/install-deps.sh
jobs=$(nproc)
for preset in native windows-x86 linux; do
  scanfw_build_test_tree "$preset" "$jobs"
done
ids=$(scripts/kit-python -c 'import sys; from scanfw_kit.build import read_build
b = read_build(sys.argv[1]); print(f"{b.vendor_id:04X}:{b.product_id:04X}")' build/windows-x86)
echo "scanfw: built build/windows-x86/scanfw.exe and build/linux/scanfw, test builds both: they carry"
echo "        the TEST PATTERN, not firmware, and the placeholder ids $ids, which no scanner has. Never"
echo "        run them on a real scanner; a build for a scanner model: docs/vendor.md, \"Building"
echo "        the exe for a scanner model\"."
echo

echo "=== scanfw: the program against the simulated scanner"
scanfw_run "the demo" SCANFW_DEMO_BOUND_S ./build/native/tools/demo/scanfw-demo "$@"
echo
echo "=== scanfw: the real exe under Wine, against the emulated scanner"
lang_args=()
case " $* " in *" --lang zh-TW "*) lang_args+=(--chinese) ;; esac
start=$(scanfw_now)
scanfw_run "the Wine demo" SCANFW_DEMO_BOUND_S bash tools/wine-demo.sh build/windows-x86 "${lang_args[@]}"
echo "scanfw: the Wine part took $(($(scanfw_now) - start)) s"
echo
echo "=== scanfw: the Linux program through libusb, against the emulated scanner"
scanfw_run "the Linux demo" SCANFW_DEMO_BOUND_S bash tools/linux-demo.sh build/linux "${lang_args[@]}"
echo
echo "=== scanfw: the Linux program through a real Linux kernel (QEMU guest), against the scanner as a USB gadget"
start=$(scanfw_now)
scanfw_run "the kernel demo" SCANFW_DEMO_BOUND_S bash tools/kernel-demo.sh build/linux "${lang_args[@]}"
echo "scanfw: the kernel part took $(($(scanfw_now) - start)) s"
