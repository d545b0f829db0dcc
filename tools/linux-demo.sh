#!/bin/sh
# The Linux program through libusb against the emulated scanner:
# tools/linux-demo.sh BUILD_DIR [--chinese] (BUILD_DIR: the linux build tree, e.g. build/linux).
set -eu
here=$(cd "$(dirname "$0")" && pwd)
exec "$here/../scripts/kit-python" "$here/linux_demo.py" "$@"
