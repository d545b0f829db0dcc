#!/usr/bin/env bash
# The main job on this machine: a whole firmware update by the real program against a simulated
# scanner (the demo), then the real Windows exe's whole update under Wine against an emulated
# scanner and Wine's own still-image service. Installs what it needs first.
# Arguments are passed to the demo (e.g. --lang zh-TW, --scenario busy, --help).
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/install-deps.sh
jobs=$(nproc)
for preset in native windows-x86; do
  cmake --preset "$preset" >/dev/null
  cmake --build --preset "$preset" -j "$jobs" >/dev/null
done
echo "scanfw: built build/windows-x86/scanfw.exe"
echo

echo "=== scanfw: the program against the simulated scanner"
./build/native/tools/demo/scanfw-demo "$@"
echo
echo "=== scanfw: the real exe under Wine, against the emulated scanner"
wine_args=()
case " $* " in *" --lang zh-TW "*) wine_args+=(--chinese) ;; esac
bash tools/wine-demo.sh build/windows-x86 "${wine_args[@]}"
