#!/usr/bin/env bash
# Builds the programs and shows the main job: until the transfer lands, the
# header of the larger example file.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build -j "$(nproc)"
echo "Built: $(ls build/ui/updater build/cli/updater-cli build/sim/updater-sim 2>/dev/null | tr '\n' ' ')"
