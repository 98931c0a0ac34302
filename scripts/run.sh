#!/usr/bin/env bash
# Installs what is missing, builds and starts Trellan.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/deps.sh
bash scripts/build.sh
build_dir=${BUILD_DIR:-build}
if [ -x "$build_dir/trellan" ]; then
    exec "$build_dir/trellan" "$@"
fi
# The window layer is not built yet: what runs today is the core and its drivers.
echo "Trellan's window layer is not built yet; the core library and its command-line drivers are in $build_dir:"
ls "$build_dir/bench" | grep -v -e '\.cmake$' -e CMakeFiles || true
