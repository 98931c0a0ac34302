#!/usr/bin/env bash
# Installs what is missing, builds and runs every test.  Extra arguments go to
# ctest (for example: -L bytes).
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/deps.sh
bash scripts/build.sh
build_dir=${BUILD_DIR:-build}
cd "$build_dir"
ctest --output-on-failure -j "${JOBS:-$(nproc)}" "$@"
