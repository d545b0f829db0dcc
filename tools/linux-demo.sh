#!/bin/sh
# The Linux program through libusb against the emulated scanner:
# tools/linux-demo.sh BUILD_DIR [--chinese] (BUILD_DIR: the linux build tree, e.g. build/linux).
set -eu
exec /usr/bin/python3 "$(cd "$(dirname "$0")" && pwd)/linux_demo.py" "$@"
