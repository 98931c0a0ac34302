#!/usr/bin/env bash
# Whether mapping time grows in step with the input: maps the generated
# records and chunks inputs (bench/mapping_peer/generate.py) at a size and at
# eight times that size with map_file, the best of RUNS fresh processes for
# each, and prints both times and their ratio (linear would be 8; the goal is
# at most 9).
# Usage: bench/mapping_linearity.sh [MB, default 10] [build dir] [runs, default 3]
# WORK (default /tmp/trellan-mapping-peer) keeps the inputs; INPUTS=records
# or chunks maps only one.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
mb=${1:-10}
build=$(cd "${2:-$here/../build}" && pwd)
runs=${3:-3}
work=${WORK:-/tmp/trellan-mapping-peer}
inputs=${INPUTS:-records chunks}
mapper=$build/bench/map_file
[ -x "$mapper" ] || { echo "no $mapper: build first" >&2; exit 1; }
mkdir -p "$work"

# the best time of the runs, in seconds, as map_file measures the mapping
best_time() {
    local grammar=$1 data=$2 i
    for ((i = 0; i < runs; i++)); do
        "$mapper" "$grammar" "$data" | sed -E 's/^[a-z]+: [0-9]+ results in ([0-9.]+) s.*$/\1/'
    done | sort -g | head -1
}

big=$((mb * 8))
printf '%-8s %10s %10s %10s %10s %7s\n' input "MB" seconds "MB" seconds ratio
for input in $inputs; do
    grammar=$here/mapping_peer/$input.grammar
    for size in "$mb" "$big"; do
        data=$work/$input-$size.bin
        [ -s "$data" ] || python3 "$here/mapping_peer/generate.py" "$input" "$data" "$size"
    done
    small=$(best_time "$grammar" "$work/$input-$mb.bin")
    large=$(best_time "$grammar" "$work/$input-$big.bin")
    awk -v i="$input" -v m="$mb" -v s="$small" -v b="$big" -v l="$large" 'BEGIN {
        r = s > 0 ? l / s : 0
        printf "%-8s %10d %10.3f %10d %10.3f %7.2f%s\n", i, m, s, b, l, r, (r > 9 ? "  (more than 9)" : "") }'
done
