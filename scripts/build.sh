#!/usr/bin/env bash
# Configures and builds with Ninja: everything, or the targets named as
# arguments.  BUILD_DIR (default build) and TRELLAN_SANITIZE (address or
# thread) select the build.  The configure step shows all it said when it
# fails or warns, and is quiet otherwise.
set -euo pipefail
cd "$(dirname "$0")/.."
build_dir=${BUILD_DIR:-build}
mkdir -p "$build_dir"
configure_log="$build_dir/configure.log"
if ! cmake -S . -B "$build_dir" -G Ninja \
    -DCMAKE_BUILD_TYPE="${BUILD_TYPE:-RelWithDebInfo}" \
    -DTRELLAN_SANITIZE="${TRELLAN_SANITIZE:-}" >"$configure_log" 2>&1; then
    cat "$configure_log" >&2
    echo "Configuring failed (the output above is kept in $configure_log)." >&2
    exit 1
fi
if grep -q "CMake Warning" "$configure_log"; then
    cat "$configure_log" >&2
fi
targets=()
[ $# -gt 0 ] && targets=(--target "$@")
cmake --build "$build_dir" -j "${JOBS:-$(nproc)}" "${targets[@]}"
