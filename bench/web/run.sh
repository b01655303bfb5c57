#!/usr/bin/env bash
# The page against updater-cli, examples/large.upd at 57600 baud, through
# Chromium's own Web Serial (web-bench.mjs says what it reports). As root:
# Chromium's policy that grants the port lives in /etc/chromium/policies/.
#   bench/web/run.sh [ROUNDS]     (default 3; about 30 s a round)
# Needs build/ (updater-cli, updater-sim), the page (scripts/build-web.sh) and
# web/node_modules (npm ci in web/).
set -euo pipefail
cd "$(dirname "$0")/../.."
[ "$(id -u)" -eq 0 ] || { echo "$0: run as root (Chromium's policy file)" >&2; exit 2; }
dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT
line=$dir/line
usb=/devices/pci0000:00/0000:00:14.0/usb1/1-1
cat >"$dir/adapter.umockdev" <<DEV
P: $usb
E: SUBSYSTEM=usb
E: DEVTYPE=usb_device
A: idVendor=0403
A: idProduct=6001

P: $usb/1-1:1.0/ttyUSB0/tty/ttyUSB0
E: SUBSYSTEM=tty
E: DEVNAME=$line
E: MAJOR=4
E: MINOR=64
A: dev=4:64
E: ID_BUS=usb
E: ID_VENDOR_ID=0403
E: ID_MODEL_ID=6001
DEV
export UPDATER_WEB_PAGE=${UPDATER_WEB_PAGE:-$PWD/build-web/web/page}
ROUNDS=${1:-3} UPDATER_WEB_SERIAL_LINE=$line umockdev-run -d "$dir/adapter.umockdev" -- node bench/web/web-bench.mjs
