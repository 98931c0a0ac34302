#!/usr/bin/env bash
# Whether mapping time grows in step with the input: maps the generated
# inputs (bench/mapping_peer/generate.py) at a size and at eight times that
# size with map_file, the two sizes one after the other in each round, and
# prints each round's times and their ratio, then the median ratio of the
# rounds (linear would be 8; the goal is at most 8.5).
# Usage: bench/mapping_linearity.sh [MB, default 10] [build dir] [rounds, default 5]
# WORK (default /tmp/trellan-mapping-peer) keeps the inputs; CASES picks the
# cases of bench/mapping_vs_peer.sh (default: records chunks).
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
mb=${1:-10}
build=$(cd "${2:-$here/../build}" && pwd)
rounds=${3:-5}
work=${WORK:-/tmp/trellan-mapping-peer}
cases=${CASES:-records chunks}
mapper=$build/bench/map_file
[ -x "$mapper" ] || { echo "no $mapper: build first" >&2; exit 1; }
mkdir -p "$work"

# the time map_file measures for the mapping, in seconds
map_time() {
    "$mapper" "$1" "$2" | sed -E 's/^[a-z]+: [0-9]+ results in ([0-9.]+) s.*$/\1/'
}

big=$((mb * 8))
printf '%-12s %6s %10s %10s %7s\n' case round "$mb MB s" "$big MB s" ratio
for c in $cases; do
    input=${c%-ref}
    grammar=$here/mapping_peer/$c.grammar
    for size in "$mb" "$big"; do
        data=$work/$input-$size.bin
        [ -s "$data" ] || python3 "$here/mapping_peer/generate.py" "$input" "$data" "$size"
    done
    ratios=()
    for ((r = 1; r <= rounds; r++)); do
        small=$(map_time "$grammar" "$work/$input-$mb.bin")
        large=$(map_time "$grammar" "$work/$input-$big.bin")
        ratio=$(awk -v s="$small" -v l="$large" 'BEGIN { printf "%.2f", (s > 0 ? l / s : 0) }')
        ratios+=("$ratio")
        printf '%-12s %6d %10.3f %10.3f %7s\n' "$c" "$r" "$small" "$large" "$ratio"
    done
    printf '%s\n' "${ratios[@]}" | sort -g | awk -v c="$c" '{ a[NR] = $1 } END {
        m = NR % 2 ? a[(NR + 1) / 2] : (a[NR / 2] + a[NR / 2 + 1]) / 2
        printf "%-12s median ratio %.2f%s\n", c, m, (m > 8.5 ? "  (more than 8.5)" : "") }'
done
