#!/usr/bin/env bash
# Builds and runs every test twice: a normal build, then one with
# AddressSanitizer and UndefinedBehaviorSanitizer; between the two, a short
# run of every fuzz target. Warnings are errors here; last, a plain Release
# build of the programs as a user or packager makes it (warnings allowed).
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh

jobs=$(nproc)
run_suite() {
  local dir=$1; shift
  cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DUPDATER_WERROR=ON "$@" >/dev/null
  cmake --build "$dir" -j "$jobs"
  (cd "$dir" && ctest --output-on-failure -j "$jobs" --timeout 300)
}

echo "== normal build ==" >&2
run_suite build
echo "== fuzz smoke run (libFuzzer, a few seconds per target) ==" >&2
scripts/fuzz-smoke.sh
echo "== sanitizer build (ASan + UBSan) ==" >&2
ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1} UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1} \
  run_suite build-asan -DUPDATER_SANITIZE=ON -DUPDATER_BUILD_BENCH=OFF
echo "== release build (as a user builds it) ==" >&2
cmake -S . -B build-release -G Ninja -DCMAKE_BUILD_TYPE=Release -DUPDATER_BUILD_TESTS=OFF -DUPDATER_BUILD_BENCH=OFF >/dev/null
cmake --build build-release -j "$jobs"
build-release/cli/updater-cli check examples/large.upd >/dev/null
