#!/usr/bin/env bash
# The main job on this machine: a whole firmware update by the real program against a simulated
# scanner (the demo), then the real Windows exe's whole update under Wine against an emulated
# scanner and Wine's own still-image service, then the Linux program's whole update through
# libusb against an emulated scanner (umockdev). Installs what it needs first.
# Arguments are passed to the demo (e.g. --lang zh-TW, --scenario busy, --help).
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/install-deps.sh
jobs=$(nproc)
for preset in native windows-x86 linux; do
  cmake --preset "$preset" >/dev/null
  cmake --build --preset "$preset" -j "$jobs" >/dev/null
done
echo "scanfw: built build/windows-x86/scanfw.exe and build/linux/scanfw"
echo

echo "=== scanfw: the program against the simulated scanner"
./build/native/tools/demo/scanfw-demo "$@"
echo
echo "=== scanfw: the real exe under Wine, against the emulated scanner"
lang_args=()
case " $* " in *" --lang zh-TW "*) lang_args+=(--chinese) ;; esac
bash tools/wine-demo.sh build/windows-x86 "${lang_args[@]}"
echo
echo "=== scanfw: the Linux program through libusb, against the emulated scanner"
bash tools/linux-demo.sh build/linux "${lang_args[@]}"
