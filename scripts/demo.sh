#!/usr/bin/env bash
# Builds the two programs it runs, then shows the main job: updater-cli
# flashes the larger example file into a simulated device on a
# pseudo-terminal (paced like a 57600 baud line, switched on after a moment),
# and the records the device stored are compared with those of the file.
# It installs only the compiler and build tools (scripts/install-deps.sh demo).
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh demo
# A first build here leaves out the tests, the benchmarks, and the dialog when
# Qt is not installed; a build folder set up before keeps its settings.
if [ ! -f build/CMakeCache.txt ]; then
  gui=OFF
  if dpkg-query -W -f='${Status}' qt6-base-dev 2>/dev/null | grep -q "install ok installed"; then gui=ON; fi
  cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DUPDATER_BUILD_TESTS=OFF -DUPDATER_BUILD_BENCH=OFF -DUPDATER_BUILD_GUI=$gui >/dev/null
fi
cmake --build build -j "$(nproc)" --target updater-cli updater-sim
echo "Built: build/cli/updater-cli build/sim/updater-sim"

cli=build/cli/updater-cli
sim=build/sim/updater-sim
file=examples/large.upd

work=$(mktemp -d "${TMPDIR:-/tmp}/updater-demo.XXXXXX")
sim_pid=""
cleanup() {
  if [ -n "$sim_pid" ] && kill -0 "$sim_pid" 2>/dev/null; then
    kill "$sim_pid" 2>/dev/null || true
    wait "$sim_pid" 2>/dev/null || true
  fi
  rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

echo
echo "== The update file =="
"$cli" check "$file"

echo
echo "== Flashing it into the simulated device =="
# The device stays off for 1.5 s, as if the user were switching it off and on;
# it gives up on its own after two minutes.
"$sim" --out "$work/received" --file "$file" --baud 57600 --on-after 1500 --timeout 120 \
  >"$work/sim.out" 2>"$work/sim.log" &
sim_pid=$!
for _ in $(seq 100); do
  [ -s "$work/sim.out" ] && break
  kill -0 "$sim_pid" 2>/dev/null || break
  sleep 0.1
done
port=$(head -n 1 "$work/sim.out" 2>/dev/null || true)
if [ -z "$port" ]; then
  echo "updater-sim did not start:" >&2
  cat "$work/sim.log" >&2
  exit 1
fi
echo "Simulated device on $port"
echo "\$ updater-cli flash $file --port $port --wait 30"
status=0
"$cli" flash "$file" --port "$port" --wait 30 || status=$?
wait "$sim_pid" || true
sim_pid=""
echo
echo "== What the device received =="
cat "$work/sim.log"
if [ "$status" -ne 0 ]; then
  echo "updater-cli ended with exit status $status" >&2
  exit "$status"
fi

echo
echo "== Compared with the file's records =="
"$cli" check --dump-records "$work/expected" "$file" >/dev/null
blocks=0
for expected in "$work/expected"/*.bin; do
  name=$(basename "$expected")
  if ! cmp -s "$expected" "$work/received/$name"; then
    echo "$name: the device stored something else than the file holds" >&2
    exit 1
  fi
  echo "$name: $(stat -c %s "$expected") bytes, identical"
  blocks=$((blocks + 1))
done
echo "All $blocks data blocks arrived exactly as $file holds them."
