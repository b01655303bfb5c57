#!/usr/bin/env bash
# Builds libsodium for the builds that cannot use Debian's libsodium-dev: the
# Windows programs (MinGW-w64) and the page (emscripten). The source is
# Debian's own package of the version libsodium-dev has here (its patches
# applied), fetched with apt-get source through a private list of the
# system's Debian archives as deb-src entries, so nothing in /etc changes
# and apt still checks what it downloads against the archive's signed
# indexes. Built with libsodium's own build, static, its minimal part (all
# the updater uses: SHA-256, BLAKE2b, Ed25519 verification).
#
#   scripts/build-libsodium.sh mingw|emscripten [DIR]
#
# DIR (default build-libsodium/TARGET) receives source/, build/ and prefix/;
# the last line printed is the prefix (include/sodium.h, lib/libsodium.a) for
# CMake's -DUPDATER_SODIUM_PREFIX. A second run for the same version and flags
# only prints it. UPDATER_JOBS sets make's parallel jobs (default: the cores).
set -euo pipefail
cd "$(dirname "$0")/.."

target=${1:-}
case $target in
  mingw) flags="--host=x86_64-w64-mingw32 CC=x86_64-w64-mingw32-gcc-posix --disable-ssp" ;;
  # --host keeps configure from taking the build machine's answers (unaligned
  # access) for the browser's.
  emscripten) flags="--host=wasm32-unknown-emscripten --without-pthreads --disable-ssp --disable-asm --disable-pie" ;;
  *) echo "usage: $0 mingw|emscripten [DIR]" >&2; exit 2 ;;
esac
flags="$flags --enable-minimal --disable-shared --enable-static CFLAGS=-O2"
dir=${2:-build-libsodium/$target}
mkdir -p "$dir"
dir=$(realpath "$dir")
prefix=$dir/prefix

for tool in apt-get dpkg-source autoreconf libtoolize make; do
  command -v $tool >/dev/null || {
    echo "$0: no $tool; scripts/install-deps.sh windows (or web) installs what this needs" >&2
    exit 1
  }
done

# The version Linux builds link, so every build has the same library.
version=$(dpkg-query -W -f='${source:Version}' libsodium-dev 2>/dev/null || true)
[ -n "$version" ] || version=$(apt-cache policy libsodium-dev | sed -n 's/^ *Candidate: //p')
[ -n "$version" ] && [ "$version" != "(none)" ] || { echo "$0: no libsodium-dev version known to apt" >&2; exit 1; }

stamp="libsodium $version $target $flags"
if [ -f "$prefix/lib/libsodium.a" ] && [ "$(cat "$prefix/stamp" 2>/dev/null)" = "$stamp" ]; then
  echo "$prefix"
  exit 0
fi
started=$SECONDS

# --- the source: Debian's package, once per version ---------------------------
src=$dir/source/libsodium-${version%-*}
if [ "$(cat "$dir/source/version" 2>/dev/null)" != "$version" ] || [ ! -d "$src" ]; then
  rm -rf "$dir/source"
  apt=$dir/source/apt
  mkdir -p "$apt/lists/partial" "$apt/cache/archives/partial" "$apt/parts"
  # Every Debian archive the system installs from, as a source archive.
  apt-get indextargets 'Origin: Debian' 'Identifier: Packages' --format '$(REPO_URI) $(RELEASE) $(COMPONENT)' |
    sort -u | while read -r uri release component; do
      echo "deb-src $uri $release $component"
    done >"$apt/sources.list"
  [ -s "$apt/sources.list" ] || {
    echo "$0: apt knows no Debian archive to fetch the source from (no package lists: run apt-get update)" >&2
    exit 1
  }
  apt_opts=(-q -o Dir::Etc::SourceList="$apt/sources.list" -o Dir::Etc::SourceParts="$apt/parts"
            -o Dir::State::Lists="$apt/lists" -o Dir::Cache="$apt/cache" -o Debug::NoLocking=1)
  # As root apt hands downloads to its _apt user, which cannot write here.
  [ "$(id -u)" -ne 0 ] || apt_opts+=(-o APT::Sandbox::User=root)
  echo "== libsodium $version: Debian's source package ==" >&2
  apt-get "${apt_opts[@]}" update >&2
  (cd "$dir/source" && apt-get "${apt_opts[@]}" source --only-source "libsodium=$version" >&2)
  [ -d "$src" ] || { echo "$0: apt-get source gave no $src" >&2; exit 1; }
  # The package's tree has no configure: Debian's build makes it as we do.
  (cd "$src" && autoreconf -i -f >/dev/null 2>&1) || { echo "$0: autoreconf failed in $src" >&2; exit 1; }
  echo "$version" >"$dir/source/version"
fi

# --- the build -------------------------------------------------------------------
echo "== libsodium $version for $target ($dir) ==" >&2
rm -rf "$dir/build" "$prefix"
mkdir -p "$dir/build"
jobs=${UPDATER_JOBS:-$(nproc)}
log=$dir/build/build.log
built() {
  # shellcheck disable=SC2086 # the flags are words
  if [ "$target" = emscripten ]; then
    # Debian's emscripten finds its modules there; configure runs its test
    # programs under Node, which must not take their file names for URLs.
    export NODE_PATH=${NODE_PATH:-/usr/share/nodejs}
    NODE_OPTIONS="${NODE_OPTIONS:-} --no-experimental-fetch" emconfigure "$src/configure" --prefix="$prefix" $flags &&
      emmake make -j "$jobs" install
  else
    "$src/configure" --prefix="$prefix" $flags && make -j "$jobs" install
  fi
}
if ! (cd "$dir/build" && built) >"$log" 2>&1; then
  tail -n 30 "$log" >&2
  echo "$0: the build failed; see $log" >&2
  exit 1
fi
echo "$stamp" >"$prefix/stamp"
echo "libsodium $version for $target: built in $((SECONDS - started)) s" >&2
echo "$prefix"
