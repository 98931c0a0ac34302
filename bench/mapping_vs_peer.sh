#!/usr/bin/env bash
# Maps generated inputs with Trellan's mapper (map_file) and, in the same
# rounds, parses them with two peers from equivalent descriptions:
#   cpp     a plain C++ reader written by hand the way a generated C++ parser
#           works (mapping_peer/reader.cpp, g++ -O2: the whole input in
#           memory, every field kept in an object per structure instance)
#   kaitai  Kaitai Struct's compiler and JavaScript runtime (npm, 0.11) on node
# The cases, each input in the shapes users write it in:
#   records      16-byte records of four little-endian 32-bit numbers, as a
#                repeated nested structure
#   records-ref  the same records as a repeated structure reference
#   chunks       a signature and ~418 k PNG-like chunks per 100 MB (length +
#                12 each), nested
#   chunks-ref   the same chunks by structure reference
#   elf          an ELF file: its header, the section headers at the end (an
#                offset), the symbol table and the string tables (offsets
#                from the section headers, zero-terminated strings)
# The sides are interleaved: every round runs each case on each side once, in
# an order that turns from round to round, so that load that comes and goes
# falls on all of them alike.  At the end each case prints the median time of
# each side, the paired medians (the median over the rounds of our time over
# the peer's time in the same round), the worst round against each peer, and
# our peak memory and bytes per result.
# Usage: bench/mapping_vs_peer.sh [MB, default 100] [rounds, default 5] [build dir]
# WORK (default /tmp/trellan-mapping-peer) keeps the inputs, the compiled
# reader and the Kaitai packages (installed there on first use, never part of
# the build); without node or npm that peer is left out.  CASES picks cases
# (default: all five), SIDES sides (default: trellan cpp kaitai).
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
mb=${1:-100}
rounds=${2:-5}
build=$(cd "${3:-$here/../build}" && pwd)
work=${WORK:-/tmp/trellan-mapping-peer}
cases=${CASES:-records records-ref chunks chunks-ref elf}
sides=${SIDES:-trellan cpp kaitai}
mapper=$build/bench/map_file
[ -x "$mapper" ] || { echo "no $mapper: build first" >&2; exit 1; }
mkdir -p "$work"

has_side() { [[ " $sides " == *" $1 "* ]]; }

if has_side cpp; then
    reader=$work/reader
    if [ ! -x "$reader" ] || [ "$here/mapping_peer/reader.cpp" -nt "$reader" ]; then
        g++ -O2 -std=c++17 -o "$reader" "$here/mapping_peer/reader.cpp"
    fi
fi
peer=$work/peer
if has_side kaitai; then
    if command -v node >/dev/null && command -v npm >/dev/null; then
        if [ ! -d "$peer/node_modules/kaitai-struct-compiler" ] || [ ! -d "$peer/node_modules/kaitai-struct" ]; then
            mkdir -p "$peer"
            (cd "$peer" && { [ -f package.json ] || npm init -y >/dev/null; } &&
                npm install --no-audit --no-fund --silent kaitai-struct-compiler@0.11 kaitai-struct@0.11 >/dev/null) ||
                { echo "the Kaitai peer could not be installed; mapping without it" >&2; sides=${sides/kaitai/}; }
        fi
    else
        echo "no node or npm: mapping without the Kaitai peer" >&2
        sides=${sides/kaitai/}
    fi
fi

# input, grammar of ours and the peers' description of a case
input_of() { echo "${1%-ref}"; }
grammar_of() { echo "$here/mapping_peer/$1.grammar"; }
description_of() { echo "$here/mapping_peer/$(input_of "$1").ksy"; }

for c in $cases; do
    input=$(input_of "$c")
    data=$work/$input-$mb.bin
    [ -s "$data" ] || python3 "$here/mapping_peer/generate.py" "$input" "$data" "$mb"
done

# One run of a side on a case: "seconds peak-KiB results" (results: ours only).
run_side() {
    local side=$1 c=$2 data line
    data=$work/$(input_of "$c")-$mb.bin
    case $side in
    trellan)
        line=$("$mapper" "$(grammar_of "$c")" "$data")
        # mapped: N results in T s, R million results/s, peak memory K KiB
        echo "$line" | sed -E 's/^[a-z]+: ([0-9]+) results in ([0-9.]+) s, .* peak memory ([0-9]+) KiB$/\2 \3 \1/' ;;
    cpp)
        line=$("$reader" "$(input_of "$c")" "$data")
        echo "$line" | sed -E 's/^parsed: .* in ([0-9.]+) s, peak memory ([0-9]+) KiB$/\1 \2 0/' ;;
    kaitai)
        line=$(node "$here/mapping_peer/peer.js" "$peer/node_modules" "$(description_of "$c")" "$data")
        echo "$line" | sed -E 's/^parsed: .* in ([0-9.]+) s, peak memory ([0-9]+) KiB$/\1 \2 0/' ;;
    esac
}

raw=$(mktemp)
trap 'rm -f "$raw"' EXIT
read -r -a side_list <<< "$sides"
n=${#side_list[@]}
for ((r = 1; r <= rounds; r++)); do
    printf 'round %d of %d:' "$r" "$rounds" >&2
    for c in $cases; do
        for ((k = 0; k < n; k++)); do
            side=${side_list[$(((k + r) % n))]}
            read -r seconds kib results <<< "$(run_side "$side" "$c")"
            echo "$c $side $r $seconds $kib $results" >> "$raw"
            printf ' %s/%s %.3f' "$c" "$side" "$seconds" >&2
        done
    done
    echo >&2
done

printf '%-12s %9s %9s %9s %10s %10s %11s %11s %10s %12s\n' case trellan cpp kaitai "ours/cpp" "ours/kaitai" "worst/cpp" "worst/kaitai" "peak MiB" bytes/result
for c in $cases; do
    awk -v c="$c" -v rounds="$rounds" '
        function median(a, k,   i, j, x) {
            for (i = 1; i <= k; i++) for (j = i + 1; j <= k; j++) if (a[j] < a[i]) { x = a[i]; a[i] = a[j]; a[j] = x }
            return k == 0 ? 0 : (k % 2 ? a[(k + 1) / 2] : (a[k / 2] + a[k / 2 + 1]) / 2)
        }
        $1 == c { t[$2, $3] = $4; m[$2, $3] = $5; if ($2 == "trellan") n = $6 }
        END {
            for (r = 1; r <= rounds; r++) {
                if ((("trellan", r) in t)) { ours[++no] = t["trellan", r]; mem[no] = m["trellan", r] }
                if ((("cpp", r) in t)) { cpp[++nc] = t["cpp", r]; if (("trellan", r) in t) { rc[++nrc] = t["trellan", r] / t["cpp", r]; if (rc[nrc] > wc) wc = rc[nrc] } }
                if ((("kaitai", r) in t)) { js[++nj] = t["kaitai", r]; if (("trellan", r) in t) { rj[++nrj] = t["trellan", r] / t["kaitai", r]; if (rj[nrj] > wj) wj = rj[nrj] } }
            }
            peak = median(mem, no); o = median(ours, no); p1 = median(cpp, nc); p2 = median(js, nj)
            r1 = median(rc, nrc); r2 = median(rj, nrj); per = n > 0 ? peak * 1024 / n : 0
            printf "%-12s %9.3f %9.3f %9.3f %10.2f %10.2f %11.2f %11.2f %10.0f %12.1f\n", c, o, p1, p2, r1, r2, wc, wj,
                peak / 1024, per
        }' "$raw"
done
