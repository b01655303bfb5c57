#!/usr/bin/env bash
# Builds and runs every test twice: a normal build, then one with
# AddressSanitizer and UndefinedBehaviorSanitizer; between the two, a short
# run of every fuzz target. Warnings are errors here; last, a plain Release
# build of the programs as a user or packager makes it (warnings allowed),
# and the Debian package with its checks.
# The Windows build and its tests under Wine (scripts/test-windows.sh) run
# beside the stages after the normal build, on one job, logged to
# build/test-windows.log.
set -euo pipefail
cd "$(dirname "$0")/.."
# Every group of packages a stage below needs (a stage added here adds its own).
scripts/install-deps.sh test windows package web db drivers

jobs=$(nproc)
run_suite() {
  local dir=$1; shift
  # The demo's build folder leaves out the tests, the benchmarks and the dialog.
  cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DUPDATER_WERROR=ON \
    -DUPDATER_BUILD_TESTS=ON -DUPDATER_BUILD_BENCH=ON -DUPDATER_BUILD_GUI=ON "$@" >/dev/null
  cmake --build "$dir" -j "$jobs"
  (cd "$dir" && ctest --output-on-failure -j "$jobs" --timeout 300)
}

echo "== normal build ==" >&2
run_suite build

# In a session of its own, so that an early end here stops it with its Wine
# and simulator processes.
windows_log=build/test-windows.log
echo "== Windows build and tests under Wine, in the background: $windows_log ==" >&2
UPDATER_JOBS=1 setsid scripts/test-windows.sh >"$windows_log" 2>&1 &
windows_pid=$!
trap 'kill -- -$windows_pid 2>/dev/null || true' EXIT
# Before the driver stage, which runs the page's WebUSB drivers on the page's build.
echo "== web page (scripts/test-web.sh: emscripten build, the page's tests in Chromium) ==" >&2
scripts/test-web.sh
# In the foreground: beside more than the Windows stage, a busy machine can
# slow the guest's start past the stage's time limit.
echo "== driver stage (scripts/test-drivers.sh: a QEMU guest, ftdi_sio, 8250, cdc_acm, the page's WebUSB drivers) ==" >&2
drivers_status=0
scripts/test-drivers.sh build >build/test-drivers.log 2>&1 || drivers_status=$?
if [ $drivers_status -ne 0 ]; then
  cat build/test-drivers.log
  echo "scripts/test-drivers.sh failed (exit $drivers_status)" >&2
  exit 1
fi
grep -E '^(PASS|FAIL)|^ftdi_sio:|^8250:|^cdc_acm:|^webusb |^driver stage:' build/test-drivers.log
echo "== fuzz smoke run (libFuzzer, a few seconds per target) ==" >&2
scripts/fuzz-smoke.sh
echo "== sanitizer build (ASan + UBSan) ==" >&2
ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1} UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1} \
  run_suite build-asan -DUPDATER_SANITIZE=ON -DUPDATER_BUILD_BENCH=OFF
echo "== release build (as a user builds it) ==" >&2
cmake -S . -B build-release -G Ninja -DCMAKE_BUILD_TYPE=Release -DUPDATER_BUILD_TESTS=OFF -DUPDATER_BUILD_BENCH=OFF >/dev/null
cmake --build build-release -j "$jobs"
build-release/cli/updater-cli check examples/large.upd >/dev/null
# About a minute on two cores from scratch, seconds when built.
echo "== Debian package (scripts/package.sh: build-package, lintian, contents) ==" >&2
scripts/package.sh

echo "== Windows build and tests under Wine (waiting for it) ==" >&2
windows_status=0
wait $windows_pid || windows_status=$?
trap - EXIT
if [ $windows_status -ne 0 ]; then
  cat "$windows_log"
  echo "scripts/test-windows.sh failed (exit $windows_status)" >&2
  exit 1
fi
grep -E '^(PASS|FAIL)|^large\.upd|^updater-cli\.exe imports|^test-windows\.sh:' "$windows_log"
