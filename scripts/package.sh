#!/usr/bin/env bash
# Builds the Debian package build-package/firmware-updater_<version>_amd64.deb
# (Release, Debian's hardening flags, installed under /usr) and checks it:
# control fields, the file list, stripped programs, man pages, desktop entry,
# MIME type, AppStream entry, bash and zsh completion, and lintian (no errors).
#
#   scripts/package.sh             build and check
#   scripts/package.sh --install   and then install it with apt-get, run the
#                                  installed programs, and remove it again
#
# UPDATER_JOBS sets the build's parallel jobs (default: the number of cores).
set -euo pipefail
cd "$(dirname "$0")/.."

install_test=0
for arg in "$@"; do
  case $arg in
    --install) install_test=1 ;;
    *) echo "usage: $0 [--install]" >&2; exit 2 ;;
  esac
done

scripts/install-deps.sh package
jobs=${UPDATER_JOBS:-$(nproc)}
bp=build-package
umask 022

fail() { echo "package.sh: $*" >&2; exit 1; }

# The last commit's time dates the changelog and the AppStream release, so the
# same sources give the same package.
SOURCE_DATE_EPOCH=$(git log -1 --format=%ct 2>/dev/null || date +%s)
export SOURCE_DATE_EPOCH
export DEB_BUILD_MAINT_OPTIONS=hardening=+all
# GCC 12 warns of overlapping copies inside std::string once _FORTIFY_SOURCE
# is on; they cannot happen.
quiet=-Wno-restrict
# The page is built with emscripten beside the programs.
UPDATER_JOBS=$jobs scripts/build-web.sh $bp-web
cmake -S . -B $bp -G Ninja -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX=/usr \
  -DUPDATER_BUILD_TESTS=OFF -DUPDATER_BUILD_BENCH=OFF -DUPDATER_WEB_PAGE_DIR="$PWD/$bp-web/web/page" \
  -DCMAKE_CXX_FLAGS="$(dpkg-buildflags --get CPPFLAGS) $(dpkg-buildflags --get CXXFLAGS) $quiet" \
  -DCMAKE_EXE_LINKER_FLAGS="$(dpkg-buildflags --get LDFLAGS)" >/dev/null
cmake --build $bp -j "$jobs"
rm -f $bp/firmware-updater_*.deb
(cd $bp && cpack -G DEB >/dev/null)

version=$(sed -n 's/^inline constexpr const char\* kUpdaterVersion = "\(.*\)";$/\1/p' $bp/generated/BuildInfo.h)
deb=$bp/firmware-updater_${version}_amd64.deb
[ -f "$deb" ] || fail "no $deb"
echo "== $deb ==" >&2

# --- control fields ---
field() { dpkg-deb -f "$deb" "$1"; }
[ "$(field Package)" = firmware-updater ] || fail "Package: $(field Package)"
[ "$(field Version)" = "$version" ] || fail "Version: $(field Version)"
[ "$(field Architecture)" = amd64 ] || fail "Architecture: $(field Architecture)"
for dep in libc6 libstdc++6 libqt6widgets6 libudev1 libsodium23 qt6-qpa-plugins; do
  field Depends | grep -q "\b$dep\b" || fail "Depends lacks $dep: $(field Depends)"
done

# --- the files ---
root=$(mktemp -d)
trap 'rm -rf "$root"' EXIT
dpkg-deb -x "$deb" "$root"
expected=(
  usr/bin/updater usr/bin/updater-cli usr/bin/updater-sim
  usr/share/man/man1/updater.1.gz usr/share/man/man1/updater-cli.1.gz usr/share/man/man1/updater-sim.1.gz
  usr/share/applications/firmware-updater.desktop
  usr/share/mime/packages/firmware-updater.xml
  usr/share/metainfo/firmware-updater.metainfo.xml
  usr/share/bash-completion/completions/updater-cli
  usr/share/zsh/vendor-completions/_updater-cli
  usr/share/doc/firmware-updater/copyright
  usr/share/doc/firmware-updater/changelog.gz
  usr/share/doc/firmware-updater/README.md
)
for f in index.html style.css page.js serial-link.js records.js usb-serial.js icon.svg updater.js updater.wasm; do
  expected+=(usr/share/firmware-updater/web/$f)
done
for s in 16 32 48 64 128 256; do
  expected+=(usr/share/icons/hicolor/${s}x${s}/apps/firmware-updater.png)
done
for f in "${expected[@]}"; do
  [ -f "$root/$f" ] || fail "missing /$f"
done
actual=$(cd "$root" && find . -type f | sed 's|^\./||' | sort)
unexpected=$(comm -13 <(printf '%s\n' "${expected[@]}" | sort) <(echo "$actual"))
[ -z "$unexpected" ] || fail "unexpected files: $unexpected"

for p in updater updater-cli updater-sim; do
  file "$root/usr/bin/$p" | grep -q ', stripped' || fail "$p is not stripped"
  [ "$("$root/usr/bin/$p" --version)" = "$p $version" ] || fail "$p --version"
  page=$(zcat "$root/usr/share/man/man1/$p.1.gz")
  grep -q '^\.SH DESCRIPTION' <<<"$page" || fail "$p.1 has no DESCRIPTION"
  grep -A1 '^\.SH SYNOPSIS' <<<"$page" | grep -qx "\.B $p" || fail "$p.1 has no synopsis"
done
zcat "$root/usr/share/man/man1/updater-cli.1.gz" | grep -q 'record\\-size' || fail "updater-cli.1 lacks the commands' options"
# Every command has its section, and the page the sections a reader looks for.
cli_page=$(zcat "$root/usr/share/man/man1/updater-cli.1.gz")
for section in '.SH COMMANDS' '.SS flash' '.SS station' '.SS check' '.SS pack' '.SS ports' '.SH ENVIRONMENT' \
               '.SH FILES' '.SH EXAMPLES' '.SH "EXIT STATUS"' '.SH "SEE ALSO"'; do
  grep -qxF "$section" <<<"$cli_page" || fail "updater-cli.1 has no $section"
done
grep -q 'UPDATER_COM' <<<"$cli_page" || fail "updater-cli.1 does not name UPDATER_COMn"
# As man shows them on a terminal 80 columns wide: no line wider, no warning.
for p in updater updater-cli updater-sim; do
  shown=$(MANWIDTH=80 man --warnings -l "$root/usr/share/man/man1/$p.1.gz" 2>&1 >/dev/null) ||
    fail "man cannot show $p.1"
  [ -z "$shown" ] || fail "man warns about $p.1: $shown"
  wide=$(MANWIDTH=80 LC_ALL=C.UTF-8 man -l "$root/usr/share/man/man1/$p.1.gz" 2>/dev/null | grep -E '^.{81}' || true)
  [ -z "$wide" ] || fail "$p.1 has lines over 80 columns at MANWIDTH=80: $wide"
done
grep -q '^License: Expat' "$root/usr/share/doc/firmware-updater/copyright" || fail "copyright names no licence"

desktop=$root/usr/share/applications/firmware-updater.desktop
desktop-file-validate "$desktop"
grep -qx 'Exec=updater %f' "$desktop" || fail "desktop entry: Exec"
grep -qx 'MimeType=application/x-firmware-update;' "$desktop" || fail "desktop entry: MimeType"

# The MIME type as the system's database compiles it.
mime=$(mktemp -d -p "$root")
cp -r "$root/usr/share/mime/packages" "$mime/"
update-mime-database "$mime" >/dev/null 2>&1 || fail "update-mime-database refuses the MIME type"
grep -q 'application/x-firmware-update:\*\.upd' "$mime/globs2" || fail "MIME type: no *.upd glob"
grep -aq 'Firmwareupdate-Fileformat-' "$mime/magic" || fail "MIME type: no magic"
head -c 26 examples/example.upd | grep -q '^Firmwareupdate-Fileformat-$' || fail "the magic is not the example file's"

# AppStream: errors fail; the warning that the id is no reverse domain name
# stays until the project has a domain of its own.
appstream=$(appstreamcli validate --no-net "$root/usr/share/metainfo/firmware-updater.metainfo.xml" 2>&1 || true)
echo "$appstream"
! grep -q '^E:' <<<"$appstream" || fail "AppStream entry has errors"

# Bash completion: what a few half-typed command lines offer.
complete_line() {
  bash -c '
    source /usr/share/bash-completion/bash_completion
    source "$1"; shift
    COMP_WORDS=("$@"); COMP_CWORD=$(($# - 1))
    COMP_LINE="$*"; COMP_LINE=${COMP_LINE// : /:}; COMP_POINT=${#COMP_LINE}
    _updater_cli updater-cli "${COMP_WORDS[COMP_CWORD]}" "${COMP_WORDS[COMP_CWORD-1]}"
    printf "%s\n" "${COMPREPLY[@]}" | sort | tr "\n" " "
  ' _ "$root/usr/share/bash-completion/completions/updater-cli" "$@"
}
check_completion() {
  local want=$1; shift
  local got
  got=$(cd examples && complete_line "$@")
  [ "$got" = "$want" ] || fail "completion of '$*': '$got', expected '$want'"
}
check_completion 'check ' updater-cli ch
check_completion 'station ' updater-cli st
check_completion '--gone-after ' updater-cli station x.upd --go
check_completion 'all ' updater-cli flash x.upd --ports ''
check_completion '--help --version ' updater-cli --
check_completion '--json ' updater-cli flash x.upd --j
check_completion 'verify ' updater-cli ve
check_completion 'doctor ' updater-cli do
check_completion '--json ' updater-cli doctor --j
check_completion '--trace --trusted-key ' updater-cli station x.upd --tr
check_completion 'example.upd ' updater-cli verify x.upd --trusted-key exa
check_completion 'example.upd ' updater-cli check exa
check_completion '--help --output --record-size ' updater-cli pack --
check_completion '--output ' updater-cli pack --o
# bash splits ID:NAME:IMAGE at the colons; the reply replaces what follows the last.
check_completion 'example.upd ' updater-cli pack 1 : Main : exa

# --port offers the serial devices present as the installed updater-cli finds
# them: two USB adapters (one without a serial number), a serial port that
# carries the console, and a virtual console, laid out by umockdev.
adapters=$PWD/tests/packaging/serial-adapters.umockdev
check_port_completion() {
  local want=$1; shift
  local got
  got=$(cd examples && PATH="$root/usr/bin:$PATH" root=$root umockdev-run -d "$adapters" -- bash -c "$(declare -f complete_line)
    complete_line \"\$@\"" _ "$@")
  [ "$got" = "$want" ] || fail "completion of '$*' with two adapters: '$got', expected '$want'"
}
check_port_completion 'COM1 COM2 usb-1a86_USB_Serial-if00-port0 usb-FTDI_FT232R_USB_UART_A10K3QZ7-if00-port0 usb:A10K3QZ7 ' \
  updater-cli flash x.upd --port ''
check_port_completion '/dev/ttyUSB0 /dev/ttyUSB1 ' updater-cli flash x.upd --port /dev/tty
check_port_completion 'A10K3QZ7 ' updater-cli station x.upd -p usb : A
check_port_completion '/dev/serial/by-id/usb-1a86_USB_Serial-if00-port0 /dev/serial/by-id/usb-FTDI_FT232R_USB_UART_A10K3QZ7-if00-port0 ' \
  updater-cli flash x.upd --port /dev/serial/by-id/

# zsh completion: the same, typed into an interactive zsh.
check_zsh_completion() {
  local want=$1 line=$2 got
  got=$(cd examples && PATH="$root/usr/bin:$PATH" umockdev-run -d "$adapters" -- \
    zsh -f "$OLDPWD/tests/packaging/zsh-complete.zsh" "$root/usr/share/zsh/vendor-completions" "$line" | tr '\n' ' ')
  [ "$got" = "$want" ] || fail "zsh completion of '$line' with two adapters: '$got', expected '$want'"
}
if command -v zsh >/dev/null; then
  check_zsh_completion 'check doctor flash help log pack ports station verify ' 'updater-cli '
  check_zsh_completion '--port --ports ' 'updater-cli flash x.upd --p'
  check_zsh_completion '--gone-after ' 'updater-cli station x.upd --go'
  check_zsh_completion 'example.upd ' 'updater-cli check exa'
  check_zsh_completion 'COM1 COM2 usb-1a86_USB_Serial-if00-port0 usb-FTDI_FT232R_USB_UART_A10K3QZ7-if00-port0 usb:A10K3QZ7 ' \
    'updater-cli flash x.upd --port '
  check_zsh_completion '/dev/ttyUSB0 /dev/ttyUSB1 ' 'updater-cli station x.upd -p /dev/tty'
  check_zsh_completion 'usb:A10K3QZ7 ' 'updater-cli flash x.upd --port usb:'
else
  echo "zsh is not installed: its completion is not checked" >&2
fi

echo "== lintian ==" >&2
lintian --fail-on error --tag-display-limit 0 "$deb" || fail "lintian reports errors"

if [ $install_test -eq 1 ]; then
  echo "== apt-get install ./$deb ==" >&2
  sudo_cmd=()
  if [ "$(id -u)" -ne 0 ]; then sudo_cmd=(sudo); fi
  export DEBIAN_FRONTEND=noninteractive
  "${sudo_cmd[@]}" apt-get install -y -qq "./$deb" >/dev/null
  status=0
  (
    set -e
    [ "$(updater-cli --version)" = "updater-cli $version" ]
    [ "$(updater-sim --version)" = "updater-sim $version" ]
    [ "$(updater --version)" = "updater $version" ]
    man -w updater-cli
    updater-cli check /usr/share/doc/firmware-updater/copyright >/dev/null 2>&1 && exit 1
    updater-cli check examples/example.upd >/dev/null
  ) || status=$?
  "${sudo_cmd[@]}" apt-get remove -y -qq firmware-updater >/dev/null
  [ $status -eq 0 ] || fail "the installed programs do not run as expected"
  echo "installed, ran and removed" >&2
fi
echo "package.sh: $deb: all checks passed" >&2
