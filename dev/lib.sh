# Sourced by the dev/ scripts: re-runs the calling script inside the toolchain (dev/env) unless
# it already runs there, and defines a few helpers.
if [ "${QUARLO_IN_ROOT:-}" != 1 ]; then
  exec "$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)/env" "dev/$(basename "$0")" "$@"
fi
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/.."
JOBS=${JOBS:-$(nproc)}
export CCACHE_DIR=${CCACHE_DIR:-$PWD/.cache/ccache}

step() { printf '\n==> %s\n' "$*"; }

# configure_build DIR [CMAKE ARGS...]: configure (once) and build DIR with Ninja.
configure_build() {
  local dir=$1; shift
  if [ ! -f "$dir/build.ninja" ]; then
    cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo "$@" >/dev/null
  fi
  cmake --build "$dir" -j "$JOBS"
}
