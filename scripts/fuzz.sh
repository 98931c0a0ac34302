#!/usr/bin/env bash
# Builds the fuzz targets with clang (AddressSanitizer, UndefinedBehaviorSanitizer,
# leak detection) in build-fuzz/ and runs each for SECONDS (default 60), one
# after the other.  Any finding fails the script; its input is left in
# build-fuzz/fuzz/findings/<target>/ (keep it under fuzz/regressions/<target>/
# once the fault is mended, so that the replay test runs it).
# FUZZ_TARGETS="bsdiff diff" picks targets; FUZZ_JOBS=N runs N at a time;
# FUZZ_SEED=N makes the inputs tried the same from run to run, and FUZZ_RUNS=N
# stops a target after N inputs: with both, a run tries the first part of one
# fixed sequence however fast the machine is, so that a run that passed here
# passes there.  CI sets both.
# Each target's last statistics line (executions per second, edges covered)
# is collected in build-fuzz/fuzz/summary.txt.
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-60}
build_dir=${FUZZ_BUILD_DIR:-build-fuzz}
root=$(pwd)

bash scripts/deps.sh
mkdir -p "$build_dir"
if ! CC=clang CXX=clang++ cmake -S . -B "$build_dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTRELLAN_FUZZ=ON \
    -DTRELLAN_BUILD_BENCH=OFF -DTRELLAN_BUILD_TESTS=OFF >"$build_dir/configure.log" 2>&1; then
    cat "$build_dir/configure.log" >&2
    exit 1
fi
all_targets="grammar_read map_fixed map_grammar expression script_file formats bsdiff diff bytearray
             lua_script python_script recent_files preferences instance_message"
targets=${FUZZ_TARGETS:-$all_targets}
cmake --build "$build_dir" -j "${JOBS:-$(nproc)}" --target trellan_fuzz_seeds $(printf 'fuzz_%s ' $targets)
# FUZZ_BUILD_ONLY: build the targets, run none (scripts/measure.sh times the two apart).
[ -z "${FUZZ_BUILD_ONLY:-}" ] || exit 0

fuzz_dir="$root/$build_dir/fuzz"
summary="$fuzz_dir/summary.txt"
: >"$summary"
export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1:symbolize=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
export LSAN_OPTIONS=suppressions=$root/scripts/lsan.supp
export QT_QPA_PLATFORM=offscreen

# One target: the generated seeds and the regressions are read, new inputs go
# to a work corpus kept between runs; scripts run with a scratch folder as
# their working folder.  A seeded run starts without the work corpus, as CI
# does from a fresh checkout, so that it tries the inputs CI tries; its own
# new inputs are kept apart and dropped at the next seeded run.
run_target() {
    local target=$1
    local corpus="$fuzz_dir/corpus/$target" findings="$fuzz_dir/findings/$target/" log="$fuzz_dir/$target.log"
    if [ -n "${FUZZ_SEED:-}" ]; then
        corpus="$fuzz_dir/corpus-seeded/$target"
        rm -rf "$corpus"
    fi
    local scratch
    scratch=$(mktemp -d)
    mkdir -p "$corpus" "$findings"
    local options=(-max_total_time="$seconds" -timeout=20 -rss_limit_mb=2560 -max_len=65536
                   -print_final_stats=1 -artifact_prefix="$findings")
    [ -n "${FUZZ_SEED:-}" ] && options+=(-seed="$FUZZ_SEED" -reload=0)
    [ -n "${FUZZ_RUNS:-}" ] && options+=(-runs="$FUZZ_RUNS")
    [ "$target" = grammar_read ] || [ "$target" = map_grammar ] && options+=(-dict="$root/fuzz/grammar.dict")
    local inputs=("$corpus" "$fuzz_dir/seeds/$target")
    [ -d "$root/fuzz/regressions/$target" ] && inputs+=("$root/fuzz/regressions/$target")
    local status=0
    (cd "$scratch" && TMPDIR="$scratch" "$fuzz_dir/fuzz_$target" "${options[@]}" "${inputs[@]}") >"$log" 2>&1 ||
        status=$?
    rm -rf "$scratch"
    local stats
    stats=$(grep -E '^#[0-9]+' "$log" | tail -1 || true)
    local rate
    rate=$(grep -E 'stat::average_exec_per_sec' "$log" | awk '{print $2}' || true)
    printf '%-16s %s exec/s; %s\n' "$target" "${rate:-?}" "${stats:-no statistics}" >>"$summary"
    if [ "$status" -ne 0 ]; then
        echo "fuzz_$target found a fault (exit $status); its log: $log" >&2
        tail -40 "$log" >&2
        return 1
    fi
}

failed=0
jobs=${FUZZ_JOBS:-1}
running=0
for target in $targets; do
    run_target "$target" &
    running=$((running + 1))
    if [ "$running" -ge "$jobs" ]; then
        wait -n || failed=1
        running=$((running - 1))
    fi
done
while [ "$running" -gt 0 ]; do
    wait -n || failed=1
    running=$((running - 1))
done
cat "$summary"
exit "$failed"
