#!/bin/sh
# The real exe under Wine against the emulated scanner: tools/wine-demo.sh BUILD_DIR [--chinese]
# (BUILD_DIR: the windows-x86 build tree, e.g. build/windows-x86).
set -eu
here=$(cd "$(dirname "$0")" && pwd)
exec "$here/../scripts/kit-python" "$here/wine_demo.py" "$@"
