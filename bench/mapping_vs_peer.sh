#!/usr/bin/env bash
# Maps two generated 100 MB inputs with Trellan's mapper (map_file) and, in
# the same run, parses them with a peer: Kaitai Struct's compiler and
# JavaScript runtime (npm, 0.11) on node, from equivalent descriptions.
#   records: 16-byte records of four little-endian 32-bit numbers
#   chunks:  a signature and ~418 k PNG-like chunks (length + 12 each)
# Prints time, results per second, peak resident memory of the whole process
# and bytes per result; the best of RUNS fresh processes counts for each.
# Usage: bench/mapping_vs_peer.sh [MB, default 100] [runs, default 1] [build dir]
# WORK (default /tmp/trellan-mapping-peer) keeps the inputs and the peer's
# packages, installed there on first use and never part of the build; without
# node or npm the peer is left out.  INPUTS=records or chunks maps only one.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
mb=${1:-100}
runs=${2:-1}
build=$(cd "${3:-$here/../build}" && pwd)
work=${WORK:-/tmp/trellan-mapping-peer}
inputs=${INPUTS:-records chunks}
mapper=$build/bench/map_file
[ -x "$mapper" ] || { echo "no $mapper: build first" >&2; exit 1; }
mkdir -p "$work"

peer=""
if command -v node >/dev/null && command -v npm >/dev/null; then
    peer=$work/peer
    if [ ! -d "$peer/node_modules/kaitai-struct-compiler" ] || [ ! -d "$peer/node_modules/kaitai-struct" ]; then
        mkdir -p "$peer"
        (cd "$peer" && { [ -f package.json ] || npm init -y >/dev/null; } &&
            npm install --no-audit --no-fund --silent kaitai-struct-compiler@0.11 kaitai-struct@0.11 >/dev/null) ||
            { echo "the peer could not be installed; mapping without it" >&2; peer=""; }
    fi
else
    echo "no node or npm: mapping without the peer" >&2
fi

# best (lowest) time of the runs, and the peak memory of that run
best() { sort -g -k1,1 | head -1; }

printf '%-8s %-8s %12s %9s %12s %10s %10s\n' input side results seconds "M results/s" "peak MiB" bytes/result
for input in $inputs; do
    data=$work/$input-$mb.bin
    [ -s "$data" ] || python3 "$here/mapping_peer/generate.py" "$input" "$data" "$mb"
    ours=$(for ((i = 0; i < runs; i++)); do
        line=$("$mapper" "$here/mapping_peer/$input.grammar" "$data")
        # mapped: N results in T s, R million results/s, peak memory K KiB
        echo "$line" | sed -E 's/^mapped: ([0-9]+) results in ([0-9.]+) s, .* peak memory ([0-9]+) KiB$/\2 \1 \3/'
    done | best)
    read -r seconds results kib <<< "$ours"
    awk -v i="$input" -v s="$seconds" -v n="$results" -v k="$kib" 'BEGIN {
        printf "%-8s %-8s %12d %9.3f %12.2f %10.0f %10.1f\n", i, "trellan", n, s, n / s / 1e6, k / 1024, k * 1024 / n }'
    if [ -n "$peer" ]; then
        theirs=$(for ((i = 0; i < runs; i++)); do
            line=$(node "$here/mapping_peer/peer.js" "$peer/node_modules" "$here/mapping_peer/$input.ksy" "$data")
            echo "$line" | sed -E 's/^parsed: .* in ([0-9.]+) s, peak memory ([0-9]+) KiB$/\1 \2/'
        done | best)
        read -r pseconds pkib <<< "$theirs"
        # per result: the same count of results as ours, for comparison
        awk -v i="$input" -v s="$pseconds" -v n="$results" -v k="$pkib" -v o="$seconds" 'BEGIN {
            printf "%-8s %-8s %12s %9.3f %12.2f %10.0f %10.1f   (ours takes %.2f x its time)\n", i, "kaitai", "-", s, n / s / 1e6, k / 1024, k * 1024 / n, o / s }'
    fi
done
