#!/usr/bin/env bash
# The page (web/): builds it with emscripten into build-web/ (or $1), installs
# the tests' npm packages (npm ci: puppeteer-core drives Debian's Chromium,
# no browser is downloaded), and runs its tests under Node: the serial link,
# then the page against updater-sim through a stand-in port and through
# Chromium's own Web Serial (root only). Needs updater-sim from the normal
# build (build/, or UPDATER_SIM).
set -euo pipefail
cd "$(dirname "$0")/.."
dir=${1:-build-web}
scripts/install-deps.sh web
scripts/build-web.sh "$dir"
page=$(realpath "$dir/web/page")
echo "page: $(du -cb "$page"/* | tail -1 | cut -f1) bytes, $(cat "$page"/* | gzip -9 | wc -c) gzipped" >&2

export PUPPETEER_SKIP_DOWNLOAD=1
(cd web && npm ci --no-audit --no-fund --loglevel=error)
export UPDATER_WEB_PAGE=$page
export UPDATER_SIM=${UPDATER_SIM:-$(realpath build/sim/updater-sim)}
cd web && node --test --test-concurrency=1 test/*.test.mjs
