#!/usr/bin/env bash
# Installs what is missing, builds and runs every test.  Extra arguments go to
# ctest (for example: -L bytes).  With TRELLAN_SANITIZE set, the sanitizers
# are told what third-party libraries keep or do that is no fault of this
# program (scripts/lsan.supp, scripts/tsan-qt.supp), so that a clean program
# runs clean; options the caller set come first and stay.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
bash scripts/deps.sh
bash scripts/build.sh
case "${TRELLAN_SANITIZE:-}" in
address)
    export ASAN_OPTIONS="${ASAN_OPTIONS:+$ASAN_OPTIONS:}detect_leaks=1:fast_unwind_on_malloc=0"
    export LSAN_OPTIONS="${LSAN_OPTIONS:+$LSAN_OPTIONS:}suppressions=$root/scripts/lsan.supp:print_suppressions=0"
    export UBSAN_OPTIONS="${UBSAN_OPTIONS:+$UBSAN_OPTIONS:}print_stacktrace=1"
    ;;
thread)
    # Qt is not built with the sanitizer: what its own code touches is not
    # checked, the locks it takes still count.
    export TSAN_OPTIONS="${TSAN_OPTIONS:+$TSAN_OPTIONS:}ignore_noninstrumented_modules=1:suppressions=$root/scripts/tsan-qt.supp"
    ;;
esac
build_dir=${BUILD_DIR:-build}
cd "$build_dir"
ctest --output-on-failure -j "${JOBS:-$(nproc)}" "$@"
