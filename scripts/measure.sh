#!/usr/bin/env bash
# Times what `.ci/run` does, stage by stage, in a fresh clone of this
# checkout's HEAD, so that a change that slows the build or the tests shows
# apart from the rest:
#
#   bash scripts/measure.sh [CORES]
#
# CORES (default: all) pins every stage to that many processors, as on a
# smaller machine (`taskset`; JOBS follows).  Each stage's wall time and the
# processor time its processes used (user + system) are printed at the end
# and kept in the clone's measure.txt; with MEASURE_KEEP unset the clone is
# removed afterwards.  ccache is off, as on a fresh machine.
set -euo pipefail
cd "$(dirname "$0")/.."
cores=${1:-$(nproc)}
clone=$(mktemp -d "${TMPDIR:-/tmp}/trellan-measure-XXXXXX")
git clone -q . "$clone"
cd "$clone"
bash scripts/deps.sh
export CCACHE_DISABLE=1 JOBS=$cores
cpus=$(seq -s, 0 $((cores - 1)))
report="$clone/measure.txt"
: >"$report"

stage() {
    local name=$1
    shift
    local start end times
    start=$(date +%s.%N)
    /usr/bin/time -f '%U %S' -o "$clone/$name.time" taskset -c "$cpus" "$@" >"$clone/$name.log" 2>&1 || {
        echo "$name failed; its output: $clone/$name.log" >&2
        tail -30 "$clone/$name.log" >&2
        exit 1
    }
    end=$(date +%s.%N)
    times=$(tail -1 "$clone/$name.time")
    awk -v n="$name" -v s="$start" -v e="$end" -v t="$times" 'BEGIN {
        split(t, c, " ");
        printf "%-12s %6.1f min wall, %7.0f s processor time\n", n, (e - s) / 60, c[1] + c[2] }' |
        tee -a "$report"
}

fuzz_targets="grammar_read map_fixed map_grammar expression script_file formats bsdiff diff bytearray
              recent_files preferences instance_message"
stage build bash scripts/build.sh
stage tests bash -c 'cd build && ctest -j "$JOBS"'
stage fuzz-build env FUZZ_TARGETS="$fuzz_targets lua_script python_script" FUZZ_BUILD_ONLY=1 bash scripts/fuzz.sh
stage fuzz-runs bash -c "FUZZ_TARGETS=\"$fuzz_targets\" FUZZ_JOBS=2 FUZZ_SEED=1 FUZZ_RUNS=20000 \
    bash scripts/fuzz.sh 15 && FUZZ_TARGETS='lua_script python_script' FUZZ_JOBS=2 FUZZ_SEED=1 \
    FUZZ_RUNS=20000 bash scripts/fuzz.sh 60"
echo "On $cores processors ($(nproc --all) present):"
cat "$report"
cd /
[ -n "${MEASURE_KEEP:-}" ] || rm -rf "$clone"
