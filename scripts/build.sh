#!/usr/bin/env bash
# Configures and builds with Ninja.  BUILD_DIR (default build) and
# TRELLAN_SANITIZE (address or thread) select the build.
set -euo pipefail
cd "$(dirname "$0")/.."
build_dir=${BUILD_DIR:-build}
cmake -S . -B "$build_dir" -G Ninja \
    -DCMAKE_BUILD_TYPE="${BUILD_TYPE:-RelWithDebInfo}" \
    -DTRELLAN_SANITIZE="${TRELLAN_SANITIZE:-}" >/dev/null
cmake --build "$build_dir" -j "${JOBS:-$(nproc)}"
