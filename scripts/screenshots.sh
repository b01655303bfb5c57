#!/usr/bin/env bash
# Renews the README's pictures of the dialog (docs/images/updater-*.png):
# the dialog test that runs a whole update takes them as it goes.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build --target ui_transfer_test
QT_QPA_PLATFORM=offscreen UPDATER_SCREENSHOT_DIR="$PWD/docs/images" build/tests/ui/ui_transfer_test >/dev/null
ls -l docs/images/updater-idle.png docs/images/updater-done.png
