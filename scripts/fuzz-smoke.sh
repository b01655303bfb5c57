#!/usr/bin/env bash
# Builds the libFuzzer targets with clang in their own build directory and runs
# each for a short fixed time, starting from a temporary copy of its committed
# seed corpus (fuzz/corpus/<target>, never written to). Exits non-zero on any
# finding; the inputs and logs of a finding are kept and their place printed.
#
#   scripts/fuzz-smoke.sh                                  # CI: every target, 15 s each
#   scripts/fuzz-smoke.sh --seconds 3600 --target fuzz_replies
#   scripts/fuzz-smoke.sh --seconds 3600 --target fuzz_data_section \
#       --keep-corpus /tmp/corpus-data-section -- -max_len=20000
set -euo pipefail
cd "$(dirname "$0")/.."

all_targets=(fuzz_update_file fuzz_data_section fuzz_settings fuzz_replies)
seconds=15
build_dir=build-fuzz
jobs=1
keep_corpus=
build=1
targets=()
extra=()

usage() {
  cat <<USAGE
usage: $0 [--seconds N] [--target NAME]... [--jobs N] [--build-dir DIR] [--no-build] [--keep-corpus DIR] [-- LIBFUZZER_ARGS...]
  --seconds N        fuzzing time per target (default $seconds)
  --target NAME      run only this target (repeatable): ${all_targets[*]}
  --jobs N           parallel fuzzing processes per target (libFuzzer -jobs/-workers; default 1)
  --build-dir DIR    build directory (default $build_dir)
  --no-build         use the targets as built (to run several of these scripts side by side)
  --keep-corpus DIR  copy the grown corpus to DIR/<target> afterwards (outside the repository)
  after --            further arguments for libFuzzer, e.g. -max_len=20000
USAGE
}

while [[ $# -gt 0 ]]; do
  case $1 in
    --seconds) seconds=$2; shift 2 ;;
    --target) targets+=("$2"); shift 2 ;;
    --jobs) jobs=$2; shift 2 ;;
    --build-dir) build_dir=$2; shift 2 ;;
    --no-build) build=0; shift ;;
    --keep-corpus) keep_corpus=$2; shift 2 ;;
    -h|--help) usage; exit 0 ;;
    --) shift; extra=("$@"); break ;;
    *) echo "unknown argument: $1" >&2; usage >&2; exit 2 ;;
  esac
done
[[ $seconds =~ ^[0-9]+$ && $seconds -gt 0 ]] || { echo "--seconds needs a positive number" >&2; exit 2; }
[[ $jobs =~ ^[0-9]+$ && $jobs -gt 0 ]] || { echo "--jobs needs a positive number" >&2; exit 2; }
[[ ${#targets[@]} -gt 0 ]] || targets=("${all_targets[@]}")
for t in "${targets[@]}"; do
  [[ " ${all_targets[*]} " == *" $t "* ]] || { echo "unknown target: $t (${all_targets[*]})" >&2; exit 2; }
done
if [[ $build -eq 1 ]]; then
  command -v clang++ >/dev/null || { echo "clang++ is needed for the fuzz targets" >&2; exit 2; }
  echo "== building ${targets[*]} in $build_dir ==" >&2
  CC=clang CXX=clang++ cmake -S . -B "$build_dir" -G Ninja -DUPDATER_BUILD_FUZZ=ON -DUPDATER_WERROR=ON -DUPDATER_BUILD_GUI=OFF \
    -DUPDATER_BUILD_TESTS=OFF -DUPDATER_BUILD_BENCH=OFF -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
  cmake --build "$build_dir" --target "${targets[@]}"
fi
for t in "${targets[@]}"; do
  [[ -x $build_dir/fuzz/$t ]] || { echo "$build_dir/fuzz/$t is not built" >&2; exit 2; }
done
bin_dir=$(cd "$build_dir/fuzz" && pwd)

# Scratch files of the targets go to tmpfs when there is one; this script
# removes them, also after a crash.
scratch_base=/dev/shm
[[ -w $scratch_base ]] || scratch_base=${TMPDIR:-/tmp}
work=$(mktemp -d "${TMPDIR:-/tmp}/fuzz-smoke.XXXXXX")
scratch=$(mktemp -d "$scratch_base/fuzz-smoke-scratch.XXXXXX")
trap 'rm -rf "$work" "$scratch"' EXIT

# A small quarantine keeps memory and page faults down; use-after-free within
# one run is still caught.
export ASAN_OPTIONS=${ASAN_OPTIONS:-quarantine_size_mb=16}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
export UPDATER_FUZZ_SCRATCH=$scratch

failed=()
for t in "${targets[@]}"; do
  dir=$work/$t
  mkdir -p "$dir/corpus" "$dir/artifacts"
  cp fuzz/corpus/"$t"/* "$dir/corpus/"
  args=(-max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -print_final_stats=1
        -artifact_prefix="$dir/artifacts/")
  if [[ $jobs -gt 1 ]]; then
    args+=(-jobs="$jobs" -workers="$jobs")
  fi
  echo "== $t: ${seconds} s from $(ls "$dir/corpus" | wc -l) seed inputs ==" >&2
  rc=0
  start=$(date +%s)
  (cd "$dir" && "$bin_dir/$t" "${args[@]}" "${extra[@]}" corpus >log 2>&1) || rc=$?
  elapsed=$(( $(date +%s) - start ))
  logs=("$dir"/log)
  for f in "$dir"/fuzz-*.log; do [[ -e $f ]] && logs+=("$f"); done
  execs=$(awk '/stat::number_of_executed_units:/ {n += $2} END {print n + 0}' "${logs[@]}")
  echo "   $execs executions in $elapsed s ($(( execs / (elapsed > 0 ? elapsed : 1) )) exec/s)" >&2
  if [[ -n $keep_corpus ]]; then
    mkdir -p "$keep_corpus/$t"
    cp "$dir"/corpus/* "$keep_corpus/$t/"
  fi
  if [[ $rc -ne 0 || -n $(ls -A "$dir/artifacts") ]]; then
    kept=$(mktemp -d "${TMPDIR:-/tmp}/fuzz-finding-$t.XXXXXX")
    cp -r "$dir/artifacts" "${logs[@]}" "$kept/"
    echo "!! $t: finding (exit $rc); inputs and log in $kept" >&2
    grep -hE "check failed|ERROR|SUMMARY|Test unit written" -A3 "${logs[@]}" | head -40 >&2 || true
    echo "   reproduce: $build_dir/fuzz/$t $kept/artifacts/<file>" >&2
    failed+=("$t")
  fi
done

if [[ ${#failed[@]} -gt 0 ]]; then
  echo "fuzz smoke run FAILED: ${failed[*]}" >&2
  exit 1
fi
echo "fuzz smoke run passed: ${targets[*]}" >&2
