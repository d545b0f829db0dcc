#!/usr/bin/env bash
# Installs what building and testing scanfw needs on Debian 12 (run as root, or it uses sudo).
set -euo pipefail

packages=(
  cmake make g++ python3
  libgtest-dev libgmock-dev
  g++-mingw-w64-i686 binutils-mingw-w64-i686 mingw-w64-i686-dev
  wine wine32
  clang libclang-rt-14-dev
  time
  python3-pefile
  # 64-bit Windows under Wine: the 64-bit side and the x86-64 cross compiler for the driver
  wine64 gcc-mingw-w64-x86-64 g++-mingw-w64-x86-64
  # Release: signing, the bundle
  osslsigncode openssl zip unzip
  # Linux build: libusb, the emulated USB devices, the .deb
  pkg-config libusb-1.0-0-dev umockdev libumockdev-dev dpkg-dev file
  # The manual pages, read as man-db reads them
  man-db groff-base
)

sudo_cmd=()
if [ "$(id -u)" -ne 0 ]; then sudo_cmd=(sudo); fi

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if ! dpkg --print-foreign-architectures | grep -qx i386; then
  "${sudo_cmd[@]}" dpkg --add-architecture i386
  missing+=(wine32)
fi
if [ ${#missing[@]} -gt 0 ]; then
  echo "scanfw: installing ${missing[*]}"
  "${sudo_cmd[@]}" apt-get update -q
  DEBIAN_FRONTEND=noninteractive "${sudo_cmd[@]}" apt-get install -y -q "${missing[@]}"
fi
