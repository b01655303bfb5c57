#!/usr/bin/env bash
# Renews the README's pictures of the dialog (docs/images/updater-*.png):
# the dialog test that runs a whole update takes them as it goes; then the
# page's (docs/images/web-*.png).
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh test
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DUPDATER_BUILD_TESTS=ON -DUPDATER_BUILD_GUI=ON >/dev/null
cmake --build build --target ui_transfer_test updater-sim
QT_QPA_PLATFORM=offscreen UPDATER_SCREENSHOT_DIR="$PWD/docs/images" build/tests/ui/ui_transfer_test >/dev/null
ls -l docs/images/updater-idle.png docs/images/updater-done.png
# The page's (README, "In a browser"): built with emscripten, run in Chromium.
scripts/install-deps.sh web
scripts/build-web.sh >/dev/null
UPDATER_WEB_PAGE="$PWD/build-web/web/page" node web/test/support/screenshot.mjs
UPDATER_WEB_PAGE="$PWD/build-web/web/page" node web/test/support/screenshot-station.mjs
