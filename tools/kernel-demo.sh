#!/bin/sh
# The Linux program through a real Linux kernel (a QEMU guest of Debian's kernel) against the
# scanner served as a USB gadget: tools/kernel-demo.sh BUILD_DIR [--chinese]
# (BUILD_DIR: the linux build tree, e.g. build/linux).
set -eu
here=$(cd "$(dirname "$0")" && pwd)
exec "$here/../scripts/kit-python" "$here/kernel_demo.py" "$@"
