#!/bin/sh
# Builds the emulated still-image driver: build.sh OUTDIR  ->  OUTDIR/usbscan_emu.sys
set -eu
out=${1:?usage: build.sh OUTDIR}
here=$(cd "$(dirname "$0")" && pwd)
cc=${CC_MINGW32:-i686-w64-mingw32-gcc}

ddk=
for d in /usr/share/mingw-w64/include/ddk /usr/i686-w64-mingw32/include/ddk; do
    if [ -f "$d/ntddk.h" ]; then ddk=$d; break; fi
done
[ -n "$ddk" ] || { echo "build.sh: mingw-w64 ddk headers not found" >&2; exit 1; }

mkdir -p "$out"
# A kernel driver has no C runtime: no startfiles, native subsystem, our own entry;
# libgcc only for 64-bit division in the log's timestamps.
"$cc" -O2 -std=gnu99 -Wall -Wextra -Werror -I"$ddk" \
    -fno-stack-protector -ffreestanding \
    -shared -nostdlib -nostartfiles \
    -Wl,--subsystem,native -Wl,--entry,_DriverEntry@8 \
    -o "$out/usbscan_emu.sys" "$here/usbscan_emu.c" -lntoskrnl -lgcc
