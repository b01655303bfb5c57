#!/usr/bin/env bash
# Installs on Debian 12 what one purpose needs, and nothing more: the demo does
# not wait for Wine. Does nothing when everything is there already, so it is
# cheap to run again.
#
#   scripts/install-deps.sh demo             build updater-cli and updater-sim
#   scripts/install-deps.sh dialog           and the dialog (Qt 6)
#   scripts/install-deps.sh test windows     several purposes at once
#   scripts/install-deps.sh all              every group
#   scripts/install-deps.sh                  test, windows and package
#   scripts/install-deps.sh --list [GROUP]   print the packages, install nothing
set -euo pipefail

# One group per purpose; @name takes in another group.
declare -A groups=(
  # Compiler, build tools, libudev for the serial devices, and libsodium
  # (SHA-256 and release signatures): updater-cli and updater-sim.
  [demo]="build-essential cmake ninja-build pkg-config libudev-dev libsodium-dev"
  # The dialog on Linux.
  [dialog]="@demo qt6-base-dev qt6-base-dev-tools libgl-dev"
  # Every test of the normal and the sanitizer builds, the fuzz targets (clang)
  # and the benchmarks. The tests lay out /sys and /dev of their own with
  # umockdev; the dialog's pictures need a font; minisign signs the releases
  # the signature tests check.
  [test]="@dialog clang libclang-rt-14-dev
          libgtest-dev libgmock-dev googletest libbenchmark-dev nlohmann-json3-dev
          umockdev libumockdev-dev fonts-dejavu-core minisign"
  # Windows: cross-built with MinGW-w64 (GoogleTest from the googletest
  # sources), tested under 64-bit Wine on a headless X server; fonts-wine draws
  # the title bar's buttons. updater.exe's icon is put together from our PNGs
  # with python3. The end-to-end checks run the Linux updater-sim. libsodium
  # is built from Debian's source package (scripts/build-libsodium.sh:
  # apt-get source, autotools).
  [windows]="@test g++-mingw-w64-x86-64-posix binutils-mingw-w64-x86-64 wine wine64
             xvfb fonts-wine python3 autoconf automake libtool"
  # The Debian package (scripts/package.sh): updater-cli with its database
  # client, man pages from --help, the package's dependencies, its checks
  # (bash and zsh completion offer the serial devices umockdev lays out); the page it
  # ships is built with emscripten, with libsodium from Debian's source.
  [package]="@dialog libpq-dev nlohmann-json3-dev help2man dpkg-dev file lintian appstream desktop-file-utils
             shared-mime-info bash-completion zsh umockdev emscripten autoconf automake libtool"
  # The drivers' tests in a virtual machine (scripts/test-drivers.sh): QEMU,
  # a busybox initramfs, python3 for the cases. The guest's kernel and udev are
  # downloaded at run time; udev needs these libraries of the host. The page's
  # WebUSB drivers run there under Node on the page's build: @web. The guest
  # starts ModemManager on a system D-Bus of its own.
  [drivers]="qemu-system-x86 busybox-static python3 libkmod2 libssl3 modemmanager dbus @web"
  # The dialog in a browser: the page (web/) is the core built with
  # emscripten; its tests run under Node in Debian's Chromium through
  # puppeteer-core from npm (npm ci, never a downloaded browser). npm is added
  # below when the Node found has none of its own. libsodium is built from
  # Debian's source package (scripts/build-libsodium.sh: apt-get source,
  # dpkg-source, autotools, make).
  [web]="emscripten chromium nodejs autoconf automake libtool make dpkg-dev"
  # The plant-wide record: updater-cli's --db and log push (libpq, JSON), and
  # the PostgreSQL server the tests start for themselves.
  [db]="postgresql libpq-dev nlohmann-json3-dev"
)
all_groups=(demo dialog test windows package drivers web db)
# No argument: what the scripts that came before the groups expect.
default_groups=(test windows package)

usage() {
  echo "usage: $0 [--list] [GROUP]...  groups: all ${all_groups[*]}" >&2
  exit 2
}

list_only=0
wanted=()
for arg in "$@"; do
  case $arg in
    --list) list_only=1 ;;
    all) wanted+=("${all_groups[@]}") ;;
    -*) usage ;;
    *) [ -n "${groups[$arg]+x}" ] || { echo "$0: no group '$arg'" >&2; usage; } ; wanted+=("$arg") ;;
  esac
done
[ ${#wanted[@]} -gt 0 ] || wanted=("${default_groups[@]}")

declare -A seen_group=() seen_package=()
packages=()
add_group() {
  [ -z "${seen_group[$1]+x}" ] || return 0
  seen_group[$1]=1
  local item
  for item in ${groups[$1]}; do
    if [[ $item == @* ]]; then
      add_group "${item#@}"
    elif [ -z "${seen_package[$item]+x}" ]; then
      seen_package[$item]=1
      packages+=("$item")
    fi
  done
}
for g in "${wanted[@]}"; do add_group "$g"; done
# A Node from elsewhere (NodeSource's) brings its own npm and conflicts with
# Debian's; Debian's nodejs needs Debian's npm beside it.
if [ -n "${seen_group[web]+x}" ] && ! command -v npm >/dev/null; then packages+=(npm); fi

if [ $list_only -eq 1 ]; then
  printf '%s\n' "${packages[@]}"
  exit 0
fi

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0

echo "Installing for ${wanted[*]}: ${missing[*]}" >&2
sudo_cmd=()
if [ "$(id -u)" -ne 0 ]; then sudo_cmd=(sudo); fi
export DEBIAN_FRONTEND=noninteractive
"${sudo_cmd[@]}" apt-get update -qq
"${sudo_cmd[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}"
