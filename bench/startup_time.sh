#!/usr/bin/env bash
# Start-up time of trellan to its first shown window, as the program measures
# it itself (TRELLAN_STARTUP_TIME=1: "startup-ms: <since main> <since the
# process started>" on standard error after the first window's show).
# Each run starts a fresh primary instance in its own temporary folders and
# ends it; prints every run and the median.  Usage:
#   bench/startup_time.sh [runs] [build dir]      (default 10, build)
# Runs under QT_QPA_PLATFORM (default offscreen); with DISPLAY set and
# QT_QPA_PLATFORM=xcb it measures a real X server (for example Xvfb).
# The grammar site is a closed local port: the catalogue request never goes
# out.  (The grammar library's own cost: bench/library_scan.)
set -euo pipefail
runs=${1:-10}
build=${2:-build}
program=$(cd "$build" && pwd)/trellan
platform=${QT_QPA_PLATFORM:-offscreen}
since_main=()
since_start=()
# Each run's folders go when it ends, and whatever ends the script: the
# program's desktop registration starts update-mime-database detached, which
# may still be writing below the run's folder when the program is gone, so
# the removal waits for every process that names the folder.
roots=()
remove_root() {
    local root=$1 w
    for ((w = 0; w < 100; w++)); do
        pgrep -f -- "$root" > /dev/null || break
        sleep 0.1
    done
    for ((w = 0; w < 5; w++)); do
        rm -rf "$root" 2> /dev/null && return
        sleep 0.2
    done
    rm -rf "$root"
}
cleanup() {
    local root
    for root in "${roots[@]}"; do
        if [ -d "$root" ]; then remove_root "$root"; fi
    done
}
trap cleanup EXIT
for ((i = 0; i < runs; i++)); do
    root=$(mktemp -d /tmp/trellan-bench-XXXXXX)
    roots+=("$root")
    mkdir -p "$root"/{home,config/Ostrix,data,run}
    chmod 700 "$root/run"
    HOME=$root/home XDG_CONFIG_HOME=$root/config XDG_DATA_HOME=$root/data XDG_RUNTIME_DIR=$root/run \
        XDG_CONFIG_DIRS=$root/etc QT_QPA_PLATFORM=$platform TRELLAN_STARTUP_TIME=1 \
        TRELLAN_GRAMMAR_SITE=https://127.0.0.1:1 \
        "$program" 2> "$root/stderr" &
    pid=$!
    for ((w = 0; w < 100; w++)); do
        grep -q '^startup-ms:' "$root/stderr" 2>/dev/null && break
        sleep 0.1
    done
    kill "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
    line=$(grep '^startup-ms:' "$root/stderr" || true)
    remove_root "$root"
    if [ -z "$line" ]; then
        echo "run $i: no window within 10 s" >&2
        exit 1
    fi
    read -r _ main start <<< "$line"
    echo "run $i: ${main} ms since main, ${start} ms since the process started"
    since_main+=("$main")
    since_start+=("$start")
done
median() { printf '%s\n' "$@" | sort -n | awk '{a[NR]=$1} END {print a[int((NR+1)/2)]}'; }
echo "median: $(median "${since_main[@]}") ms since main, $(median "${since_start[@]}") ms since the process started (goal: below 300)"
