#!/usr/bin/env bash
# CPU profile of one bulk transfer between our endpoints on loopback, run by hand:
#   quic_peer server --bulk + quic_peer client --get BYTES (APP=raw), or
#   h3srv serving a BYTES file + h3get fetching it (APP=h3),
# both sides under `perf record -e cpu-clock` (the event that works in a VM). Prints, for the
# sender and the receiver, the samples by shared object, the top symbols and the share of the
# C library's allocator (malloc, free, realloc, calloc and their internals).
#
# Usage: bench/bulk_profile.sh [tools folder] (default build/release/tests/tools)
# Environment: BYTES (1073741824), APP (raw or h3), TOP (15), KEEP (keep the perf data in the
#   folder printed at the end), CPUS ("2 3": the sender is pinned to the first core and the
#   receiver to the second with taskset; empty: no pinning), ADAPTIVE_ACKS (1: h3get with
#   --adaptive-acks, as bench/quic_bulk.sh runs it; 0: its default of one ACK per two packets),
#   CALLGRAPH (unset: flat profiles; e.g. "dwarf" or "fp": perf records call chains of that kind,
#   and with KEEP the data can be read with perf report -g).
set -u
ROOT="$(cd "$(dirname "$0")/.." && pwd)"
source "$ROOT/tests/interop/common.sh"
TOOLS=${1:-$ROOT/build/release/tests/tools}
BYTES=${BYTES:-1073741824}
APP=${APP:-raw}
TOP=${TOP:-15}
need perf openssl timeout
WORK=$(mktemp -d /tmp/halyx-profile.XXXXXX)
DOCS=""
finish() {
    [ -n "${KEEP:-}" ] && KEEP_WORK=1   # cleanup removes the work folder otherwise
    cleanup
    [ -n "$DOCS" ] && rm -rf "$DOCS"
    if [ -z "${KEEP:-}" ]; then rm -rf "$WORK"; else echo "perf data kept in $WORK"; fi
}
trap finish EXIT
make_certs "$WORK" || { echo "certificates could not be made" >&2; exit 1; }
port=$((20000 + RANDOM % 20000))
read -r CPU_S CPU_C <<< "${CPUS-2 3}"
PIN_S=()
PIN_C=()
[ -n "${CPU_S:-}" ] && PIN_S=(taskset -c "$CPU_S")
[ -n "${CPU_C:-}" ] && PIN_C=(taskset -c "$CPU_C")
# rec OUT s|c CMD...: CMD under perf, on the sender's (s) or the receiver's (c) core. CMD's own
# pid goes to OUT.pid (the sender is stopped through it: perf writes its data once CMD exits).
rec() {
    local out=$1 pin=() cg=()
    [ "$2" = s ] && pin=("${PIN_S[@]}")
    [ "$2" = c ] && pin=("${PIN_C[@]}")
    [ -n "${CALLGRAPH:-}" ] && cg=(--call-graph "$CALLGRAPH")
    shift 2
    timeout 180 "${pin[@]}" perf record -q -e cpu-clock -F 2000 "${cg[@]}" -o "$out" \
        sh -c 'echo $$ > "$0.pid"; exec "$@"' "$out" "$@"
}

if [ "$APP" = h3 ]; then
    DOCS=$(mktemp -d /dev/shm/halyx-profile.XXXXXX 2>/dev/null || mktemp -d "$WORK/docs.XXXXXX")
    head -c "$BYTES" /dev/zero > "$DOCS/blob"
    rec "$WORK/sender.data" s "$TOOLS/h3srv" --listen "127.0.0.1:$port" --cert "$WORK/server.pem" \
        --key "$WORK/server.key" --root "$DOCS" > "$WORK/sender.log" 2>&1 &
    spid=$!
    PIDS+=("$spid")
    sleep 0.5
    acks=()
    [ "${ADAPTIVE_ACKS:-1}" = 1 ] && acks=(--adaptive-acks)
    rec "$WORK/receiver.data" c "$TOOLS/h3get" --insecure "https://127.0.0.1:$port/blob" "${acks[@]}" --out /dev/null \
        > "$WORK/receiver.log" 2>&1
else
    rec "$WORK/sender.data" s "$TOOLS/quic_peer" server --listen "127.0.0.1:$port" --cert "$WORK/server.pem" \
        --key "$WORK/server.key" --bulk --gso --gro > "$WORK/sender.log" 2>&1 &
    spid=$!
    PIDS+=("$spid")
    sleep 0.5
    rec "$WORK/receiver.data" c "$TOOLS/quic_peer" client --connect "127.0.0.1:$port" --insecure --get "$BYTES" \
        --timeout-ms 60000 --close-wait-ms 20 --gso --gro > "$WORK/receiver.log" 2>&1
fi
rc=$?
kill -INT "$(cat "$WORK/sender.data.pid" 2>/dev/null)" 2>/dev/null
wait "$spid" 2>/dev/null
[ "$rc" = 0 ] || { echo "the receiver failed ($rc): $(tail -3 "$WORK/receiver.log")" >&2; exit 1; }

for side in sender receiver; do
    f="$WORK/$side.data"
    echo "== $side ($APP, $BYTES bytes): $(perf report -i "$f" --stdio 2>/dev/null | grep -m1 '^# Samples')"
    perf report -i "$f" --no-children --sort dso --stdio 2>/dev/null | grep '%' | grep -v '^#' | head -5 |
        awk '{printf "  %s %s", $1, $2} END {print ""}'
    perf report -i "$f" --no-children --sort dso,symbol --stdio 2>/dev/null | grep '%' | grep -v '^#' |
        head -"$TOP" | awk '{printf "  %7s  %-22s %s\n", $1, $2, $4}'
    perf report -i "$f" --no-children --sort dso,symbol --stdio 2>/dev/null | grep '%' | grep -v '^#' |
        awk '$2 ~ /libc/ && $4 ~ /malloc|free|realloc|calloc|consolidate|tcache|unlink_chunk|sysmalloc|systrim/ {
                 gsub("%", "", $1); a += $1 }
             END { printf "  C library allocator: %.2f %%\n", a }'
done
