#!/bin/sh
# Builds the still-image service tool: build.sh OUTDIR  ->  OUTDIR/stisvc_ctl.exe
set -eu
out=${1:?usage: build.sh OUTDIR}
here=$(cd "$(dirname "$0")" && pwd)
mkdir -p "$out"
"${CC_MINGW32:-i686-w64-mingw32-gcc}" -O2 -Wall -Wextra -Werror -static \
    -o "$out/stisvc_ctl.exe" "$here/stisvc_ctl.c" -ladvapi32
