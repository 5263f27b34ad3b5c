#!/bin/bash
# Download times through the impairment relay, one row per impairment, the ngtcp2 example pair
# (gtlsclient <- relay <- gtlsserver) next to gtlsclient <- relay <- h3srv with Cubic and with
# BBRv2. Each row runs bench/interop_loss.sh with the row's relay options; run r uses relay seed r.
#
#   bench/relay_table.sh [SIZE_BYTES] [RUNS] [TOOLS_DIR]          (default 10000000 3)
#
# ROWS picks rows by name (e.g. ROWS="jitter3 reorder"); CCS the h3srv controllers (default
# "cubic bbr2").
set -u
size=${1:-10000000}
runs=${2:-3}
here=$(cd "$(dirname "$0")/.." && pwd)
tools=${3:-$here/build/release/tests/tools}
declare -A opts=(
    [delay]="--delay-ms 5"
    [jitter1]="--delay-ms 5 --jitter-ms 1"
    [jitter3]="--delay-ms 5 --jitter-ms 3"
    [reorder]="--delay-ms 5 --reorder 0.05"
    [dup]="--delay-ms 5 --dup 0.05"
    [loss]="--delay-ms 5 --loss 0.01"
)
rows=${ROWS:-delay jitter1 jitter3 reorder dup loss}
ccs=${CCS:-cubic bbr2}
for row in $rows; do
    [ -n "${opts[$row]:-}" ] || { echo "unknown row $row"; exit 2; }
    echo "== $row: ${opts[$row]}"
    IMPAIR="${opts[$row]}" PAIRS=ngtcp2-pair bash "$here/bench/interop_loss.sh" "$size" "$runs" 0 "$tools" | tail -n +2
    for cc in $ccs; do
        IMPAIR="${opts[$row]}" PAIRS=our-server H3SRV_CC=$cc bash "$here/bench/interop_loss.sh" "$size" "$runs" 0 "$tools" |
            tail -n +2 | sed "s/^our-server:/our-server $cc:/"
    done
done
