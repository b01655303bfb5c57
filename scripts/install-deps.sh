#!/usr/bin/env bash
# Installs what building and testing needs on Debian 12. Does nothing when
# everything is there already, so it is cheap to run again.
set -euo pipefail

packages=(
  build-essential cmake ninja-build pkg-config
  clang libclang-rt-14-dev
  libgtest-dev libgmock-dev googletest libbenchmark-dev nlohmann-json3-dev
  qt6-base-dev qt6-base-dev-tools libgl-dev fonts-dejavu-core
  # The serial devices and their adapters come from libudev; the tests lay
  # out /sys and /dev of their own with umockdev.
  libudev-dev umockdev libumockdev-dev
  # Windows: cross-built with MinGW-w64 (GoogleTest from the googletest
  # sources above), tested under 64-bit Wine.
  g++-mingw-w64-x86-64-posix binutils-mingw-w64-x86-64 wine wine64
  # The Debian package (scripts/package.sh): man pages from --help, the
  # package's dependencies, its checks.
  help2man dpkg-dev file lintian appstream desktop-file-utils shared-mime-info bash-completion
  # The Win32 dialog's tests need an X server: a headless one.
  xvfb
  # updater.exe's icon is put together from our PNGs at build time.
  python3
)

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0

echo "Installing: ${missing[*]}" >&2
sudo_cmd=()
if [ "$(id -u)" -ne 0 ]; then sudo_cmd=(sudo); fi
export DEBIAN_FRONTEND=noninteractive
"${sudo_cmd[@]}" apt-get update -qq
"${sudo_cmd[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}"
