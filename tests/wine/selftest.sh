#!/bin/sh
# Builds the emulated driver, the probe and the service tool into BUILD_DIR, then runs the self-test
# under Wine (prefixes are made once in BUILD_DIR/prefixes and reused).
set -eu
build=${1:?usage: selftest.sh BUILD_DIR}
here=$(cd "$(dirname "$0")" && pwd)
mkdir -p "$build"
"$here/driver/build.sh" "$build"
"$here/probe/build.sh" "$build"
"$here/service/build.sh" "$build"
exec python3 "$here/selftest.py" "$build"
