#!/bin/sh
# The real exe under Wine against the emulated scanner: tools/wine-demo.sh BUILD_DIR [--chinese]
# (BUILD_DIR: the windows-x86 build tree, e.g. build/windows-x86).
set -eu
exec /usr/bin/python3 "$(cd "$(dirname "$0")" && pwd)/wine_demo.py" "$@"
