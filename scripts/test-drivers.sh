#!/usr/bin/env bash
# The driver stage: boots a small Linux guest under QEMU with Debian's current
# kernel, runs the host-built updater-cli in it against an emulated FTDI
# adapter (ftdi_sio) and a 16550 UART (8250), both wired to updater-sim on the
# host, and a CDC-ACM device (cdc_acm) that the guest's kernel makes itself
# (gadget framework, dummy_hcd) with updater-sim --serial on its other end;
# the cases are those of tests/drivers/drivers_test.py. The page's WebUSB
# drivers run there too, under Node (tests/drivers/webusb_cases.py): they need
# the page's build ($UPDATER_WEB_PAGE, default build-web/web/page, made by
# scripts/build-web.sh) and web/'s npm packages.
# ModemManager (the host's, on a D-Bus of the guest's own) probes a gadget of a
# modem vendor's.
#
#   scripts/test-drivers.sh [BUILD_DIR [--only TEXT]]
#
# BUILD_DIR (default build) must hold updater-cli and updater-sim; --only runs
# the cases whose name holds TEXT.
#
# The kernel package is looked up and downloaded at run time (apt-cache,
# apt-get download) and kept in BUILD_DIR/drivers/cache. Every step has a time
# limit; the whole stage takes at most 6 minutes on two busy cores.
set -euo pipefail
cd "$(dirname "$0")/.."
repo=$PWD
build=$(realpath "${1:-build}")
shift $(($# > 0 ? 1 : 0))
drivers=$build/drivers
cache=$drivers/cache
mkdir -p "$cache"

# The whole stage ends within 6 minutes; the cases get what the setup left.
deadline=$((SECONDS + 360))
say() { echo "test-drivers.sh: $*" >&2; }
die() { say "$*"; exit 1; }
# step SECONDS WHAT COMMAND...: the command under a hard time limit.
step() {
  local limit=$1 what=$2; shift 2
  local status=0
  timeout --kill-after=5 "$limit" "$@" || status=$?
  [ $status -eq 0 ] && return 0
  [ $status -eq 124 ] && die "$what: no result within $limit s"
  die "$what failed (exit $status)"
}

for tool in qemu-system-x86_64 busybox apt-get apt-cache dpkg-deb python3 node; do
  command -v "$tool" >/dev/null || die "$tool is missing: run scripts/install-deps.sh"
done
for tool in ModemManager dbus-daemon; do
  command -v "$tool" >/dev/null || [ -x "/usr/sbin/$tool" ] || die "$tool is missing: run scripts/install-deps.sh drivers"
done
for prog in cli/updater-cli sim/updater-sim; do
  [ -x "$build/$prog" ] || die "$build/$prog is missing: build it first"
done
page=$(realpath -m "${UPDATER_WEB_PAGE:-build-web/web/page}")
[ -f "$page/updater.wasm" ] || die "$page/updater.wasm is missing: run scripts/build-web.sh first"
if [ ! -d web/node_modules/usb ]; then
  (cd web && PUPPETEER_SKIP_DOWNLOAD=1 step 240 "npm ci in web/" npm ci --no-audit --no-fund --loglevel=error)
fi

# --- the guest's kernel: whatever linux-image-amd64 points at today ---------
package=$(step 60 "apt-cache depends linux-image-amd64" apt-cache depends linux-image-amd64 |
          sed -n 's/^ *Depends: \(linux-image-[0-9].*\)$/\1/p' | head -n 1)
[ -n "$package" ] || die "apt-cache names no kernel for linux-image-amd64 (run apt-get update)"
deb=$(ls "$cache/${package}"_*.deb 2>/dev/null | head -n 1 || true)
if [ -z "$deb" ]; then
  say "downloading $package"
  rm -f "$cache"/linux-image-*.deb
  (cd "$cache" && step 120 "apt-get download $package" apt-get download -q -o APT::Sandbox::User=root "$package")
  deb=$(ls "$cache/${package}"_*.deb | head -n 1)
fi

# The modules the guest loads, with what they need (from modules.dep made by
# busybox depmod: the host has no kmod); kept per kernel and list of modules.
kernel=$cache/${package#linux-image-}
if [ ! -e "$kernel/done" ] || ! cmp -s "$kernel/modules" tests/drivers/modules; then
  say "unpacking $(basename "$deb")"
  rm -rf "$kernel" "$kernel.tmp"
  mkdir -p "$kernel.tmp/tree"
  step 120 "unpacking the kernel" bash -o pipefail -c '
    dpkg-deb --fsys-tarfile "$1" | tar -x -C "$2" --wildcards "./boot/vmlinuz-*" \
      "./lib/modules/*/kernel/drivers/usb/*" "./lib/modules/*/kernel/drivers/virtio/*" \
      "./lib/modules/*/kernel/fs/*" "./lib/modules/*/kernel/net/9p/*" "./lib/modules/*/modules.builtin" \
      "./lib/modules/*/modules.order"' _ "$deb" "$kernel.tmp/tree"
  release=$(basename "$(ls -d "$kernel.tmp/tree/lib/modules/"*)")
  (cd "$kernel.tmp/tree" && step 60 "depmod" busybox depmod -b . "$release")
  mods=$kernel.tmp/tree/lib/modules/$release
  want=()
  for m in $(cat "$repo/tests/drivers/modules"); do
    line=$(grep -E "(^|/)${m}\.ko[^:]*:" "$mods/modules.dep") || die "$package has no module $m"
    want+=(${line/:/})
  done
  mkdir -p "$kernel.tmp/initramfs/lib/modules/$release"
  for f in $(printf '%s\n' "${want[@]}" | sort -u); do
    mkdir -p "$kernel.tmp/initramfs/lib/modules/$release/$(dirname "$f")"
    cp "$mods/$f" "$kernel.tmp/initramfs/lib/modules/$release/$f"
    grep "^$f:" "$mods/modules.dep" >>"$kernel.tmp/initramfs/lib/modules/$release/modules.dep"
  done
  cp "$kernel.tmp/tree/boot/vmlinuz-"* "$kernel.tmp/vmlinuz"
  cp tests/drivers/modules "$kernel.tmp/modules"
  rm -rf "$kernel.tmp/tree"
  touch "$kernel.tmp/done"
  mv "$kernel.tmp" "$kernel"
  for d in "$cache"/[0-9]*; do [ "$d" = "$kernel" ] || rm -rf "$d"; done
fi

# --- udev for the guest, from the archive ----------------------------------
# The guest runs the host's own programs, but the host need not have udev:
# the package and its private library (same version) come as a layer the
# guest lays over the host's root.
extra=$cache/udev-root
if [ ! -x "$extra/usr/bin/udevadm" ]; then
  say "downloading udev for the guest"
  rm -rf "$extra" "$extra.tmp" "$cache"/udev_*.deb "$cache"/libsystemd-shared_*.deb
  (cd "$cache" && step 120 "apt-get download udev" \
     apt-get download -q -o APT::Sandbox::User=root udev libsystemd-shared)
  mkdir -p "$extra.tmp"
  for p in "$cache"/udev_*.deb "$cache"/libsystemd-shared_*.deb; do
    step 60 "unpacking $(basename "$p")" dpkg-deb -x "$p" "$extra.tmp"
  done
  # A folder of the layer would hide the host's /lib -> usr/lib link.
  for d in bin sbin lib lib64; do
    if [ -L "/$d" ] && [ -d "$extra.tmp/$d" ]; then
      mkdir -p "$extra.tmp/$(readlink "/$d")"
      cp -a "$extra.tmp/$d/." "$extra.tmp/$(readlink "/$d")/"
      rm -rf "$extra.tmp/${d:?}"
    fi
  done
  # The guest copies the layer at each start: only what udev needs.
  rm -rf "$extra.tmp/usr/share" "$extra.tmp/usr/lib/udev/hwdb.d"
  mv "$extra.tmp" "$extra"
fi

# --- the initramfs: busybox, the modules, tests/drivers/initramfs-init -------
initramfs=$drivers/initramfs
rm -rf "$initramfs" "$drivers/initramfs.cpio.gz"
cp -r "$kernel/initramfs" "$initramfs"
mkdir -p "$initramfs/bin" "$initramfs/proc" "$initramfs/sys" "$initramfs/dev"
cp "$(command -v busybox)" "$initramfs/bin/busybox"
for applet in sh mount umount mkdir cat cp cut modprobe sleep poweroff switch_root; do
  ln -s busybox "$initramfs/bin/$applet"
done
cp tests/drivers/initramfs-init "$initramfs/init"
cp tests/drivers/modules "$initramfs/modules"
(cd "$initramfs" && find . | busybox cpio -o -H newc 2>/dev/null | gzip -1 >"$drivers/initramfs.cpio.gz")
rm -rf "$initramfs"

# --- the cases --------------------------------------------------------------
export PYTHONDONTWRITEBYTECODE=1
left=$((deadline - SECONDS))
[ $left -ge 240 ] || die "the setup took $((360 - left)) s: too little time is left for the cases"
exec timeout --kill-after=10 $left python3 tests/drivers/drivers_test.py \
  --build "$build" --kernel "$kernel/vmlinuz" --initrd "$drivers/initramfs.cpio.gz" \
  --work "$drivers/run" --extra "$extra" --page "$page" "$@"
