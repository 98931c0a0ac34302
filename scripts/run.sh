#!/usr/bin/env bash
# Installs what is missing, builds the program (not the tests and
# benchmarks, which scripts/test.sh builds) and starts Trellan with the given
# arguments (files to open, taken from the folder run.sh was called in).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
(cd "$root" && bash scripts/deps.sh && bash scripts/build.sh trellan)
build_dir=${BUILD_DIR:-build}
case "$build_dir" in
/*) ;;
*) build_dir=$root/$build_dir ;;
esac
exec "$build_dir/trellan" "$@"
