#!/usr/bin/env bash
# Builds the page (web/) with Debian's emscripten into DIR (default
# build-web/), and libsodium for it first (scripts/build-libsodium.sh); the
# files a static web server needs end up in DIR/web/page/, the JavaScript
# minified.
set -euo pipefail
cd "$(dirname "$0")/.."
dir=${1:-build-web}
# Debian's emscripten finds its JavaScript modules there, not where Node looks.
export NODE_PATH=${NODE_PATH:-/usr/share/nodejs}
# libsodium from Debian's source package, built once into build-libsodium/emscripten.
scripts/build-libsodium.sh emscripten >/dev/null
# terser (web/'s dev dependencies) minifies the page's JavaScript.
[ -x web/node_modules/.bin/terser ] ||
  (cd web && PUPPETEER_SKIP_DOWNLOAD=1 npm ci --no-audit --no-fund --loglevel=error)
emcmake cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=Release -DUPDATER_WERROR=ON >/dev/null
cmake --build "$dir" -j "${UPDATER_JOBS:-$(nproc)}"
