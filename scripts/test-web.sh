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
# What the page loads, each file gzipped as a server sends it: under 100 KB.
gzipped=0
for file in "$page"/*; do gzipped=$((gzipped + $(gzip -9 <"$file" | wc -c))); done
echo "page: $(du -cb "$page"/* | tail -1 | cut -f1) bytes, $gzipped gzipped" >&2
if [ "$gzipped" -ge 102400 ]; then
  echo "$0: the page is $gzipped bytes gzipped, 102400 at most" >&2
  exit 1
fi

export PUPPETEER_SKIP_DOWNLOAD=1
(cd web && npm ci --no-audit --no-fund --loglevel=error)
export UPDATER_WEB_PAGE=$page
export UPDATER_SIM=${UPDATER_SIM:-$(realpath build/sim/updater-sim)}
cd web && node --test --test-concurrency=1 test/*.test.mjs
