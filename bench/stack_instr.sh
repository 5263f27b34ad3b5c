#!/usr/bin/env bash
# The instructions each halyx end runs per inner packet, by hand, as root (not part of CI).
#
# Where the machine has no hardware counters to read (perf stat -e instructions:u not
# supported), both ends run under callgrind instead: two namespaces joined by one veth pair,
# each end pinned (PIN_C, PIN_S), one iperf3 TCP stream of a fixed SIZE from client to server.
# Counting starts once the tunnel is up (the handshake and start-up are not counted) and stops
# when the transfer ends; the inner packets are the server TUN's bytes over the transfer / 1370.
# Under callgrind both ends run far slower than at full rate, so batches are smaller than at
# full rate: compare binaries with each other in the same run, not with a full-rate profile.
# For each executable of HALYXES in turn (ROUNDS times, interleaved): the instructions per inner
# packet of each end, and with KEEP=1 the callgrind files (callgrind_annotate ranks functions).
#
# Usage: sudo HALYXES="/path/a /path/b" bash bench/stack_instr.sh
# Environment: SIZE (60M, iperf3 -n), ROUNDS (1), PIN_C (0), PIN_S (2), PIN_APP (4-7),
#   PREFIX (hxi) starts every namespace's name, KEEP=1 keeps the work directory.
set -uo pipefail

ROOT=$(cd "$(dirname "$0")/.." && pwd)
source "$ROOT/scripts/netns_lib.sh"
SIZE=${SIZE:-60M}
ROUNDS=${ROUNDS:-1}
PIN_C=${PIN_C:-0}
PIN_S=${PIN_S:-2}
PIN_APP=${PIN_APP:-4-7}
HALYXES=${HALYXES:-$ROOT/build/release/host/halyx}

[ "$(id -u)" = 0 ] || { echo "needs root" >&2; exit 1; }
command -v valgrind >/dev/null && command -v callgrind_control >/dev/null || { echo "needs valgrind" >&2; exit 1; }
TAG=${PREFIX:-hxi}$$
C=${TAG}c
S=${TAG}s
bench_begin halyx-instr

bench_direct_pair "$TAG" "instr CA"
set -- $HALYXES
PSK=$("$1" --genkey) || die "--genkey"

bg IPERF_S iperf_s.log ip netns exec "$S" taskset -c "$PIN_APP" iperf3 -s -p 5201
wait_listen "$S" 5201 || die "iperf3 server"

CG=(valgrind --tool=callgrind --instr-atstart=no --dump-instr=no)

one_run() {
    local exe=$1 id=r$2_e$3
    bg TS_PID "halyx_s_$id.log" ip netns exec "$S" taskset -c "$PIN_S" "${CG[@]}" \
        --callgrind-out-file="$WORK/cg_s_$id.out" "$exe" --mode server \
        --listen 10.233.1.1:4433 --subnet 10.77.0.0/24 --tun-name "${TAG}h1" --cert "$WORK/server.pem" \
        --key "$WORK/server.key" --auth-key "$PSK"
    wait_for "halyx_s_$id.log" "halyx server ready" 60 "$TS_PID" || die "server did not start"
    bg TC_PID "halyx_c_$id.log" env SSL_CERT_DIR="$WORK/cadir" ip netns exec "$C" taskset -c "$PIN_C" \
        "${CG[@]}" --callgrind-out-file="$WORK/cg_c_$id.out" "$exe" --mode client \
        --server 10.233.1.1:4433 --tls-server-name bench.halyx --auth-key "$PSK" \
        --tun-name "${TAG}h0" --path "${TAG}a0"
    wait_for "halyx_c_$id.log" "→ ESTABLISHED" 60 "$TC_PID" || die "client did not connect"
    wait_ping "$C" 10.77.0.1 || die "no ping through halyx"
    local b0 b1
    b0=$(ins cat /sys/class/net/"${TAG}h1"/statistics/rx_bytes)
    callgrind_control -i on "$TC_PID" >/dev/null; callgrind_control -i on "$TS_PID" >/dev/null
    inc taskset -c "$PIN_APP" iperf3 -c 10.77.0.1 -p 5201 -n "$SIZE" -J >"$WORK/iperf_$id.json" 2>"$WORK/iperf_c_$id.log"
    callgrind_control -i off "$TC_PID" >/dev/null; callgrind_control -i off "$TS_PID" >/dev/null
    b1=$(ins cat /sys/class/net/"${TAG}h1"/statistics/rx_bytes)
    halt "$TC_PID"; halt "$TS_PID"
    local pk=$(((b1 - b0) / 1370))
    python3 - "$WORK/cg_c_$id.out" "$WORK/cg_s_$id.out" "$pk" "$exe" "$WORK/iperf_$id.json" <<'PY'
import json, re, sys
def total(f):
    for line in open(f):
        m = re.match(r'totals:\s+(\d+)', line)
        if m:
            return int(m.group(1))
    return 0
c, s, pk = total(sys.argv[1]), total(sys.argv[2]), int(sys.argv[3])
try:
    bps = json.load(open(sys.argv[5]))['end']['sum_received']['bits_per_second']
except Exception:
    bps = 0
pk = max(pk, 1)
print(f"{sys.argv[4]}: inner packets {pk}  client {c / pk:.0f} instr/pkt  server {s / pk:.0f} instr/pkt"
      f"  both {(c + s) / pk:.0f}  (under callgrind {bps / 1e6:.0f} Mbit/s)")
PY
}

echo "load: $(cut -d' ' -f1-3 /proc/loadavg)"
for r in $(seq 1 "$ROUNDS"); do
    e=0
    for exe in $HALYXES; do
        e=$((e + 1))
        one_run "$exe" "$r" "$e"
    done
done
echo "load: $(cut -d' ' -f1-3 /proc/loadavg)"
