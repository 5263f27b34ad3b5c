#!/usr/bin/env bash
# CPU cost per byte of the two halyx ends for one TCP transfer through the tunnel, by hand, as
# root (not part of CI). Two network namespaces of its own joined by one veth pair (MTU 1500);
# iperf3 sends from the client side to the server's tunnel address.
#
#   MODE=callgrind (default): both ends run under callgrind; the counters are zeroed once the
#     tunnel is up and dumped after iperf3 has sent BYTES, so start-up and handshake are left out.
#     Prints the user-space instructions per MiB of inner packets carried (the client TUN's
#     byte count, so retransmissions count as carried) of each end and its top functions with their
#     share. Instruction counts hardly depend on the machine's load, which makes them the figure
#     to compare two builds by on a busy machine (the kernel's part is not counted).
#   MODE=perf: both ends at full rate, each pinned to its own cores (PIN_C, PIN_S; iperf3 on
#     PIN_APP), under perf record -e cpu-clock for DUR seconds of iperf3; prints the rate, the
#     CPU each end used per GiB (utime+stime), the minor page faults of each end over the run
#     (fresh memory touched) and the top symbols of each end, kernel included.
#
# Usage: sudo bash bench/tunnel_cost.sh [halyx executable] (default build/release/host/halyx)
# Environment: MODE, BYTES (64M; iperf3 -n form), DUR (8), STREAMS (1), TOP (25), PIN_C (0),
#   PIN_S (1), PIN_APP (2-3), TAG (the prefix of every namespace and interface; hxc<pid>),
#   KEEP=1 keeps the work directory (callgrind and perf data, logs).
set -uo pipefail

ROOT=$(cd "$(dirname "$0")/.." && pwd)
source "$ROOT/scripts/netns_lib.sh"
HALYX=${1:-$ROOT/build/release/host/halyx}
MODE=${MODE:-callgrind}
BYTES=${BYTES:-64M}
DUR=${DUR:-8}
STREAMS=${STREAMS:-1}
TOP=${TOP:-25}
PIN_C=${PIN_C:-0}
PIN_S=${PIN_S:-1}
PIN_APP=${PIN_APP:-2-3}
TAG=${TAG:-hxc$$}
C=${TAG}c
S=${TAG}s

[ "$(id -u)" = 0 ] || { echo "needs root (network namespaces, TUN devices)" >&2; exit 1; }
[ -x "$HALYX" ] || { echo "no executable $HALYX" >&2; exit 1; }
for tool in iperf3 openssl taskset; do
    command -v "$tool" >/dev/null || { echo "missing $tool" >&2; exit 1; }
done
if [ "$MODE" = callgrind ]; then
    command -v valgrind >/dev/null && command -v callgrind_control >/dev/null ||
        { echo "missing valgrind" >&2; exit 1; }
else
    command -v perf >/dev/null || { echo "missing perf" >&2; exit 1; }
fi

bench_begin halyx-cost
DIE_TAIL=8

netns_new "$C" "$S" || die "netns add"
veth_pair "$C" "${TAG}a0" 10.234.1.2/24 "$S" "${TAG}a1" 10.234.1.1/24 || die "veth"

(
    cd "$WORK" && openssl ecparam -name prime256v1 -genkey -noout -out server.key.ec &&
        openssl pkcs8 -topk8 -nocrypt -in server.key.ec -out server.key &&
        openssl req -x509 -new -key server.key -subj "/CN=cost.halyx" -days 2 -out server.pem
) >"$WORK/keys.log" 2>&1 || die "certificate"
PSK=$("$HALYX" --genkey) || die "halyx --genkey"

# The launcher of each end: callgrind, or taskset on its own cores.
WRAP_C=() WRAP_S=()
if [ "$MODE" = callgrind ]; then
    WRAP_C=(valgrind --tool=callgrind --callgrind-out-file="$WORK/cg.client" --dump-instr=no)
    WRAP_S=(valgrind --tool=callgrind --callgrind-out-file="$WORK/cg.server" --dump-instr=no)
    WAIT=120
else
    WRAP_C=(taskset -c "$PIN_C")
    WRAP_S=(taskset -c "$PIN_S")
    WAIT=20
fi
bg TS_PID server.log ip netns exec "$S" "${WRAP_S[@]}" "$HALYX" --mode server --listen 10.234.1.1:4433 \
    --subnet 10.78.0.0/24 --tun-name "${TAG}h1" --cert "$WORK/server.pem" --key "$WORK/server.key" --auth-key "$PSK"
wait_for server.log "halyx server ready" "$WAIT" "$TS_PID" || die "server did not start"
bg TC_PID client.log ip netns exec "$C" "${WRAP_C[@]}" "$HALYX" --mode client --server 10.234.1.1:4433 \
    --insecure --auth-key "$PSK" --tun-name "${TAG}h0" --path "${TAG}a0" --no-reconnect
wait_for client.log "→ ESTABLISHED" "$WAIT" "$TC_PID" || die "client did not connect"
wait_ping "$C" 10.78.0.1 30
bg IPERF_S iperf_s.log ip netns exec "$S" taskset -c "$PIN_APP" iperf3 -s -p 5201 -B 10.78.0.1
wait_listen "$S" 5201 || die "iperf3 server did not start"

# The halyx processes themselves (under ip netns exec and valgrind they are the last exec).
pid_of() { pgrep -n -f -- "--tun-name ${TAG}$1" ; }
HC=$(pid_of h0) HS=$(pid_of h1)
[ -n "$HC" ] && [ -n "$HS" ] || die "halyx processes not found"

if [ "$MODE" = callgrind ]; then
    # A short warm-up, so that buffers and pools are grown before the counted part.
    inc iperf3 -c 10.78.0.1 -p 5201 -n 4M >/dev/null 2>&1
    callgrind_control -z "$HC" >/dev/null 2>&1 && callgrind_control -z "$HS" >/dev/null 2>&1 || die "callgrind_control -z"
    tun0=$(inc cat "/sys/class/net/${TAG}h0/statistics/tx_bytes")
    inc taskset -c "$PIN_APP" iperf3 -c 10.78.0.1 -p 5201 -P "$STREAMS" -n "$BYTES" -J >"$WORK/iperf.json" \
        2>"$WORK/iperf_c.log" || die "iperf3"
    tun1=$(inc cat "/sys/class/net/${TAG}h0/statistics/tx_bytes")
    callgrind_control -d "$HC" >/dev/null 2>&1 && callgrind_control -d "$HS" >/dev/null 2>&1 || die "callgrind_control -d"
    sleep 1
    python3 - "$WORK/iperf.json" "$WORK" "$TOP" "$((tun1 - tun0))" <<'PY'
import glob, json, subprocess, sys
r = json.load(open(sys.argv[1]))["end"]
sent = r["sum_sent"]["bytes"]
# Per MiB of inner IP packets the client's kernel handed the tunnel (retransmissions and
# headers included): what the two ends actually carried.
carried = int(sys.argv[4])
mib = carried / 1048576
print(f"iperf3 sent {sent} bytes, {r['sum_sent']['retransmits']} retransmissions; "
      f"the client's TUN took {carried} bytes ({mib:.1f} MiB)")
for side in ("client", "server"):
    files = sorted(glob.glob(f"{sys.argv[2]}/cg.{side}.*"))
    if not files:
        print(f"== {side}: no callgrind dump")
        continue
    out = subprocess.run(["callgrind_annotate", "--threshold=100", "--auto=no", files[-1]],
                         capture_output=True, text=True).stdout
    total = None
    rows = []
    for line in out.splitlines():
        s = line.strip()
        if s.endswith("PROGRAM TOTALS"):
            total = int(s.split()[0].replace(",", ""))
        elif total is not None and s[:1].isdigit() and "(" in s:
            n = int(s.split()[0].replace(",", ""))
            name = s.split("%)", 1)[-1].strip()
            # The chain from the entry point down to the run loop holds everything.
            if n >= total * 0.999:
                continue
            rows.append((n, name))
    print(f"== {side}: {total / mib / 1e6:.2f} M instructions per MiB ({total:,} in all)")
    for n, name in rows[: int(sys.argv[3])]:
        name = name.replace("???:", "").replace("(anonymous namespace)::", "")
        print(f"  {n / total * 100:5.1f} %  {name[:120]}")
PY
else
    bg PERF_PID perf.log perf record -e cpu-clock -F 999 -p "$HC,$HS" -o "$WORK/perf.data"
    sleep 0.3
    # Minor page faults so far (field 10 of /proc/PID/stat): fresh memory the end touched.
    minflt() { sed 's/.*) //' "/proc/$1/stat" | cut -d' ' -f8; }
    c0=$(cpu_ticks "$HC") s0=$(cpu_ticks "$HS")
    fc0=$(minflt "$HC") fs0=$(minflt "$HS")
    inc taskset -c "$PIN_APP" iperf3 -c 10.78.0.1 -p 5201 -P "$STREAMS" -t "$DUR" -J >"$WORK/iperf.json" \
        2>"$WORK/iperf_c.log" || die "iperf3"
    c1=$(cpu_ticks "$HC") s1=$(cpu_ticks "$HS")
    fc1=$(minflt "$HC") fs1=$(minflt "$HS")
    kill -INT "$PERF_PID"
    wait "$PERF_PID" 2>/dev/null
    python3 - "$WORK/iperf.json" "$((c1 - c0))" "$((s1 - s0))" "$(getconf CLK_TCK)" <<'PY'
import json, sys
r = json.load(open(sys.argv[1]))["end"]["sum_received"]
gib = r["bytes"] / 2**30
tck = int(sys.argv[4])
c, s = int(sys.argv[2]) / tck, int(sys.argv[3]) / tck
print(f"{r['bits_per_second'] / 1e9:.2f} Gbit/s; CPU s per GiB: client {c / gib:.2f}, server {s / gib:.2f}")
PY
    echo "minor page faults during the run: client $((fc1 - fc0)), server $((fs1 - fs0))"
    for comm in "$HC" "$HS"; do
        echo "== pid $comm ($([ "$comm" = "$HC" ] && echo client || echo server))"
        perf report -i "$WORK/perf.data" --pid "$comm" --no-children --sort dso,symbol --stdio 2>/dev/null |
            grep '%' | grep -v '^#' | awk -v n="$TOP" 'NR <= n {printf "  %7s  %-18s %s\n", $1, $2, $4}'
    done
fi
