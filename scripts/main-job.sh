#!/usr/bin/env bash
# The main job on this machine: a whole firmware update by the real program against a simulated
# scanner (the demo), after building the Windows exe. Installs what it needs first.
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

./build/native/tools/demo/scanfw-demo "$@"
