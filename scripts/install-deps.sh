#!/usr/bin/env bash
# Installs the Debian 12 packages Morvane needs to build, run and test.
# Idempotent: when everything is present it only checks and returns.
set -euo pipefail

packages=(
  build-essential cmake pkg-config
  qt6-base-dev qt6-base-dev-tools qt6-qpa-plugins libgl-dev
  fonts-liberation2 fontconfig
  clang libclang-rt-14-dev
  libx11-dev libxtst-dev xvfb xauth x11-utils openbox
  lintian desktop-file-utils appstream
  udisks2 polkitd udev dbus libglib2.0-bin
  libfuse3-dev fuse3 xxd bsdextrautils
  at-spi2-core gir1.2-atspi-2.0 python3-gi
  libseccomp-dev gddrescue libssl-dev libudev-dev
  libblkid-dev libfdisk-dev libtsk-dev libext2fs-dev libisofs-dev zlib1g-dev sleuthkit gdisk fdisk dosfstools mtools ntfs-3g exfatprogs e2fsprogs xorriso \
  libewf-dev libbfio-dev libqcow-dev libvhdi-dev libvmdk-dev libnbd-dev qemu-utils ewf-tools nbdkit
)

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done

if [ ${#missing[@]} -eq 0 ]; then
  exit 0
fi

echo "Installing: ${missing[*]}"
SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
export DEBIAN_FRONTEND=noninteractive
$SUDO apt-get update -qq
$SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
