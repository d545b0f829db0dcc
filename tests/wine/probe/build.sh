#!/bin/sh
# Builds the probe console program: build.sh OUTDIR  ->  OUTDIR/probe.exe
set -eu
out=${1:?usage: build.sh OUTDIR}
here=$(cd "$(dirname "$0")" && pwd)
mkdir -p "$out"
"${CC_MINGW32:-i686-w64-mingw32-gcc}" -O2 -Wall -Wextra -Werror -static \
    -o "$out/probe.exe" "$here/probe.c"
