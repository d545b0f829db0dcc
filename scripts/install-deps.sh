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
  # The Linux program's memory under the emulator: nothing it takes is left unfreed
  valgrind
  # The manual pages, read as man-db reads them, the Chinese one in the locale it is written
  # for (locales gives locale-gen)
  man-db groff-base locales
  # USB captures: libpcap reads them, Wireshark's dissector (tshark) checks the ones the
  # equipment writes
  libpcap-dev tshark
)
# Installed without what they only recommend: Debian's checkers of the .deb and of the program's
# hardening (hardening-check is in devscripts; without their recommends: no mail system).
bare=(lintian devscripts)
# The kernel world: QEMU (what it only recommends is not needed to boot a kernel under TCG),
# busybox and cpio for the guest's initramfs, tcpdump for its usbmon captures. The guest's
# kernel itself is downloaded by the kernel suite with apt-get download, never installed.
bare+=(qemu-system-x86 busybox-static cpio tcpdump)

sudo_cmd=()
# A minimal Debian has no sudo: a step that needs root then says so, rather than failing on
# "sudo: command not found" halfway; with nothing to install, nothing needs root.
no_root() {
  echo "scanfw: scripts/install-deps.sh must $*: run it as root (su -), since this machine" \
       "has no sudo" >&2
  exit 1
}
if [ "$(id -u)" -ne 0 ]; then
  if command -v sudo >/dev/null; then sudo_cmd=(sudo); else sudo_cmd=(no_root run); fi
fi

installed() { dpkg-query -W -f='${Status}' "$1" 2>/dev/null | grep -q "install ok installed"; }
missing=()
for p in "${packages[@]}"; do installed "$p" || missing+=("$p"); done
missing_bare=()
for p in "${bare[@]}"; do installed "$p" || missing_bare+=("$p"); done
# wine32 is an i386 package: without the architecture it cannot be installed, so it is already
# among the missing ones.
if ! dpkg --print-foreign-architectures | grep -qx i386; then
  "${sudo_cmd[@]}" dpkg --add-architecture i386
fi
if [ ${#missing[@]} -gt 0 ] || [ ${#missing_bare[@]} -gt 0 ]; then
  "${sudo_cmd[@]}" apt-get update -q
fi
if [ ${#missing[@]} -gt 0 ]; then
  echo "scanfw: installing ${missing[*]}"
  # tshark's package asks whether non-root users may capture: they may not, and nobody is asked.
  echo "wireshark-common wireshark-common/install-setuid boolean false" |
    "${sudo_cmd[@]}" debconf-set-selections
  DEBIAN_FRONTEND=noninteractive "${sudo_cmd[@]}" apt-get install -y -q "${missing[@]}"
fi
if [ ${#missing_bare[@]} -gt 0 ]; then
  echo "scanfw: installing ${missing_bare[*]}"
  DEBIAN_FRONTEND=noninteractive "${sudo_cmd[@]}" apt-get install -y -q --no-install-recommends \
    "${missing_bare[@]}"
fi

# The Chinese manual page is read in zh_TW.UTF-8 (tests/docs); man-db needs that locale
# generated, where the program itself needs only its name.
if ! locale -a 2>/dev/null | grep -qix 'zh_TW\.utf-\?8'; then
  echo "scanfw: generating the locale zh_TW.UTF-8"
  if ! grep -qx 'zh_TW.UTF-8 UTF-8' /etc/locale.gen 2>/dev/null; then
    echo 'zh_TW.UTF-8 UTF-8' | "${sudo_cmd[@]}" tee -a /etc/locale.gen >/dev/null
  fi
  "${sudo_cmd[@]}" locale-gen
fi
