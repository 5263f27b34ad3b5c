#!/usr/bin/env bash
# Where one TCP stream through halyx spends its time, by hand, as root (not part of CI).
#
# Two namespaces joined by one veth pair (MTU 1500), halyx's client end pinned to PIN_C, its
# server end to PIN_S, iperf3 (one stream, client to server) to PIN_APP. For each executable
# named in HALYXES, in turn (ROUNDS times, interleaved), one iperf3 run of DUR seconds, and over
# a window in its middle (from 2 s in, WIN seconds):
#   - every thread of both ends: the share of a core it ran (user, system) and the time it waited
#     runnable for a core (schedstat), its voluntary and involuntary context switches;
#   - every core of the host: its user, system, softirq and idle shares (cores PIN_C, PIN_S and
#     PIN_APP are printed);
#   - per end, the system calls by name, per second and per inner packet (PERF_SYS=1, the
#     default, through perf's syscall tracepoints; they cost some throughput);
#   - the inner TCP sender's state at the window's middle (ss -tin: cwnd, rtt, rwnd and
#     send-buffer limited shares of its time);
#   - the UDP sockets' receive-buffer errors of both namespaces, and the TUNs' drops;
#   - both ends' --status at the end of the run (the QUIC path's cwnd, pacing, datagram drops).
# PROFILE=1 adds a perf record -g of both ends over the window (the top symbols printed, the
# data kept with KEEP=1); STRACE=1 records the client's sendmsg calls for 1 s (the segments per
# call, kept with KEEP=1); SEQ=1 traces every system call of both ends for 0.3 s and prints, per
# end, each call's count and how many found nothing (EAGAIN): the reads a loop makes in vain
# (the trace slows the ends; its run's throughput means nothing); RPS_TUN=1 spreads the receive work of each TUN over its end's cores.
#
# Usage: sudo HALYXES="/path/a /path/b" bash bench/one_stream_diag.sh
# Environment: DUR (8), WIN (4), ROUNDS (1), PIN_C (0,1), PIN_S (2,3), PIN_APP (4-7), NICE (0:
#   the niceness of the halyx ends and iperf3), PREFIX (hxd) starts every namespace's name,
#   KEEP=1 keeps the work directory.
set -uo pipefail

ROOT=$(cd "$(dirname "$0")/.." && pwd)
source "$ROOT/scripts/netns_lib.sh"
DUR=${DUR:-8}
WIN=${WIN:-4}
ROUNDS=${ROUNDS:-1}
PIN_C=${PIN_C:-0,1}
PIN_S=${PIN_S:-2,3}
PIN_APP=${PIN_APP:-4-7}
NICE=${NICE:-0}
HALYXES=${HALYXES:-$ROOT/build/release/host/halyx}

[ "$(id -u)" = 0 ] || { echo "needs root" >&2; exit 1; }
TAG=${PREFIX:-hxd}$$
C=${TAG}c
S=${TAG}s
CTL_C=$((20000 + $$ % 20000 * 2))
CTL_S=$((CTL_C + 1))
bench_begin halyx-diag

bench_direct_pair "$TAG" "diag CA"
set -- $HALYXES
PSK=$("$1" --genkey) || die "--genkey"

bg IPERF_S iperf_s.log ip netns exec "$S" taskset -c "$PIN_APP" nice -n "$NICE" iperf3 -s -p 5201
wait_listen "$S" 5201 || die "iperf3 server"

start() {
    local exe=$1
    bg TS_PID halyx_s.log ip netns exec "$S" taskset -c "$PIN_S" nice -n "$NICE" "$exe" --mode server \
        --listen 10.233.1.1:4433 --subnet 10.77.0.0/24 --tun-name "${TAG}h1" --cert "$WORK/server.pem" \
        --key "$WORK/server.key" --auth-key "$PSK" --control-port "$CTL_S"
    wait_for halyx_s.log "halyx server ready" 20 "$TS_PID" || die "server did not start"
    bg TC_PID halyx_c.log env SSL_CERT_DIR="$WORK/cadir" ip netns exec "$C" taskset -c "$PIN_C" nice -n "$NICE" \
        "$exe" --mode client --server 10.233.1.1:4433 --tls-server-name bench.halyx --auth-key "$PSK" \
        --tun-name "${TAG}h0" --control-port "$CTL_C" --path "${TAG}a0"
    wait_for halyx_c.log "→ ESTABLISHED" 20 "$TC_PID" || die "client did not connect"
    wait_ping "$C" 10.77.0.1 || die "no ping through halyx"
    if [ -n "${RPS_TUN:-}" ]; then
        ip netns exec "$C" sh -c "echo $(cpumask "$PIN_C") >/sys/class/net/${TAG}h0/queues/rx-0/rps_cpus"
        ip netns exec "$S" sh -c "echo $(cpumask "$PIN_S") >/sys/class/net/${TAG}h1/queues/rx-0/rps_cpus"
    fi
}

# cpumask LIST: the hexadecimal mask of a core list such as 0,1 or 2-3.
cpumask() {
    python3 -c "
import sys
m = 0
for part in sys.argv[1].split(','):
    a, _, b = part.partition('-')
    for c in range(int(a), int(b or a) + 1): m |= 1 << c
print(format(m, 'x'))" "$1"
}

# threads PID: "tid utime stime run_ns wait_ns vol invol" per thread.
threads() {
    local t
    for t in /proc/"$1"/task/*; do
        echo "$(basename "$t") $(sed 's/.*) //' "$t/stat" | awk '{print $12, $13}') $(awk '{print $1, $2}' "$t/schedstat")" \
            "$(awk '/^voluntary_ctxt_switches/ {v = $2} /^nonvoluntary_ctxt_switches/ {n = $2} END {print v, n}' "$t/status")"
    done
}

cores() { awk '/^cpu[0-9]/ {print $1, $2 + $3, $4, $7, $8, $5 + $6, $2 + $3 + $4 + $5 + $6 + $7 + $8 + $9}' /proc/stat; }

kcount() {
    ip netns exec "$1" nstat -asz 2>/dev/null | awk '$1 ~ /^(UdpRcvbufErrors|UdpSndbufErrors|UdpInErrors|TcpRetransSegs)$/ {print $1, $2}'
    local d
    for d in $(ip netns exec "$1" ls /sys/class/net); do
        [ "$d" = lo ] && continue
        echo "$d.rx_dropped $(ip netns exec "$1" cat /sys/class/net/"$d"/statistics/rx_dropped)"
        echo "$d.tx_dropped $(ip netns exec "$1" cat /sys/class/net/"$d"/statistics/tx_dropped)"
        echo "$d.rx_packets $(ip netns exec "$1" cat /sys/class/net/"$d"/statistics/rx_packets)"
        echo "$d.rx_bytes $(ip netns exec "$1" cat /sys/class/net/"$d"/statistics/rx_bytes)"
    done
}

SYSCALLS="recvmmsg recvmsg recvfrom sendmmsg sendmsg sendto read readv write writev epoll_wait clock_gettime ioctl"

one_run() {
    local exe=$1 r=$2 id=r$2_e$3
    start "$exe"
    local out=$WORK/iperf_$id.json
    inc taskset -c "$PIN_APP" nice -n "$NICE" iperf3 -c 10.77.0.1 -p 5201 -t "$DUR" -J >"$out" 2>"$WORK/iperf_c_$id.log" &
    local ip=$!
    sleep 2
    date +%s.%N >"$WORK/t0"
    threads "$TC_PID" >"$WORK/thr_c0"; threads "$TS_PID" >"$WORK/thr_s0"; cores >"$WORK/cores0"
    kcount "$C" >"$WORK/k_c0"; kcount "$S" >"$WORK/k_s0"
    local perfs=()
    if [ "${PERF_SYS:-1}" = 1 ]; then
        local ev=() s
        for s in $SYSCALLS; do ev+=(-e "syscalls:sys_enter_$s"); done
        perf stat -x, "${ev[@]}" -p "$TC_PID" -o "$WORK/sys_c_$id.csv" -- sleep "$WIN" 2>/dev/null &
        perfs+=($!)
        perf stat -x, "${ev[@]}" -p "$TS_PID" -o "$WORK/sys_s_$id.csv" -- sleep "$WIN" 2>/dev/null &
        perfs+=($!)
    fi
    if [ "${PROFILE:-0}" = 1 ]; then
        perf record -e cpu-clock -F 1999 -g -p "$TC_PID" -o "$WORK/perf_c_$id.data" -- sleep "$WIN" >/dev/null 2>&1 &
        perfs+=($!)
        perf record -e cpu-clock -F 1999 -g -p "$TS_PID" -o "$WORK/perf_s_$id.data" -- sleep "$WIN" >/dev/null 2>&1 &
        perfs+=($!)
    fi
    if [ "${STRACE:-0}" = 1 ]; then
        timeout 1 strace -qq -p "$TC_PID" -e trace=sendmsg -e verbose=sendmsg -s 0 -o "$WORK/strace_c_$id.txt" &
        perfs+=($!)
    fi
    if [ "${SEQ:-0}" = 1 ]; then
        timeout 0.3 strace -qq -p "$TC_PID" -s 0 -o "$WORK/seq_c_$id.txt" &
        perfs+=($!)
        timeout 0.3 strace -qq -p "$TS_PID" -s 0 -o "$WORK/seq_s_$id.txt" &
        perfs+=($!)
    fi
    sleep "$(python3 -c "print($WIN / 2)")"
    inc ss -tinH dst 10.77.0.1 dport = :5201 >"$WORK/ss_$id.txt" 2>&1
    sleep "$(python3 -c "print($WIN / 2)")"
    date +%s.%N >"$WORK/t1"
    threads "$TC_PID" >"$WORK/thr_c1"; threads "$TS_PID" >"$WORK/thr_s1"; cores >"$WORK/cores1"
    kcount "$C" >"$WORK/k_c1"; kcount "$S" >"$WORK/k_s1"
    local p
    for p in "${perfs[@]}"; do wait "$p"; done
    wait "$ip"
    "$exe" --status --control-port "$CTL_C" >"$WORK/status_c_$id.txt" 2>&1
    "$exe" --status --control-port "$CTL_S" >"$WORK/status_s_$id.txt" 2>&1
    halt "$TC_PID"; halt "$TS_PID"
    echo "### $id $exe  load: $(cut -d' ' -f1-3 /proc/loadavg)"
    python3 - "$WORK" "$id" "$WIN" "$(getconf CLK_TCK)" "$PIN_C" "$PIN_S" "$PIN_APP" <<'PY'
import json, os, sys
w, rid, tck = sys.argv[1], sys.argv[2], int(sys.argv[4])
win = float(open(f"{w}/t1").read()) - float(open(f"{w}/t0").read())
def cpus(spec):
    out = []
    for part in spec.split(","):
        a, _, b = part.partition("-")
        out += list(range(int(a), int(b or a) + 1))
    return out
j = json.load(open(f"{w}/iperf_{rid}.json"))
bps = j["end"]["sum_received"]["bits_per_second"]
print(f"iperf3 1 stream: {bps / 1e9:.2f} Gbit/s, sender retransmits {j['end']['sum_sent'].get('retransmits')}")
def rows(f):
    return {l.split()[0]: [int(x) for x in l.split()[1:]] for l in open(f) if l.strip()}
for side in "cs":
    a, b = rows(f"{w}/thr_{side}0"), rows(f"{w}/thr_{side}1")
    for tid in sorted(b):
        if tid not in a:
            continue
        d = [y - x for x, y in zip(a[tid], b[tid])]
        if d[2] == 0 and d[0] + d[1] == 0:
            continue
        print(f"  {'client' if side == 'c' else 'server'} thread {tid}: user {d[0] / tck / win:5.1%} sys {d[1] / tck / win:5.1%} "
              f"ran {d[2] / 1e9 / win:5.1%} waited-runnable {d[3] / 1e9 / win:5.1%} ctxsw vol {d[4] / win:.0f}/s invol {d[5] / win:.0f}/s")
a, b = rows(f"{w}/cores0"), rows(f"{w}/cores1")
show = {"client": cpus(sys.argv[5]), "server": cpus(sys.argv[6]), "iperf3": cpus(sys.argv[7])}
for who, cs in show.items():
    for c in cs:
        k = f"cpu{c}"
        d = [y - x for x, y in zip(a[k], b[k])]
        t = d[5] or 1
        print(f"  core {c} ({who}): user {d[0] / t:5.1%} sys {d[1] / t:5.1%} softirq {d[3] / t:5.1%} irq {d[2] / t:5.1%} idle {d[4] / t:5.1%}")
def kc(f):
    return {l.split()[0]: int(l.split()[1]) for l in open(f) if len(l.split()) == 2}
pk = {}
for side, name in (("c", "client"), ("s", "server")):
    a, b = kc(f"{w}/k_{side}0"), kc(f"{w}/k_{side}1")
    moved = {k: b[k] - a.get(k, 0) for k in b if b[k] != a.get(k, 0)}
    pk[side] = moved
    print(f"  {name} kernel counters over the window: " + " ".join(f"{k}={v}" for k, v in sorted(moved.items())))
# The inner bytes the server's TUN took over the window (what halyx wrote to it), in units of
# 1370-byte packets (an MSS of 1330 and the IPv4 and TCP headers): the per-packet figures.
inner = max((v for k, v in pk["s"].items() if k.endswith("h1.rx_bytes")), default=0) / 1370
for side, name in (("c", "client"), ("s", "server")):
    f = f"{w}/sys_{side}_{rid}.csv"
    if not os.path.exists(f):
        continue
    parts = []
    for l in open(f):
        x = l.strip().split(",")
        if len(x) >= 3 and x[2].startswith("syscalls:sys_enter_") and x[0].isdigit() and int(x[0]) > 0:
            rate = int(x[0]) / float(sys.argv[3])   # perf stat counted over WIN seconds
            per = f" ({rate / (inner / win):.3f}/pkt)" if inner else ""
            parts.append(f"{x[2][len('syscalls:sys_enter_'):]}={rate:.0f}/s{per}")
    print(f"  {name} syscalls: " + " ".join(parts))
print(f"  inner packets (1370 bytes) through the server's TUN: {inner / win:.0f}/s")
for l in open(f"{w}/ss_{rid}.txt"):
    print("  ss: " + " ".join(l.split()))
PY
    for side in c s; do
        echo "  --status $side:"
        grep -iE "cwnd|pacing|dgram|srtt|path|udp tx" "$WORK/status_${side}_$id.txt" | head -12 | sed 's/^/    /'
    done
    if [ "${SEQ:-0}" = 1 ]; then
        for side in c s; do
            python3 - "$WORK/seq_${side}_$id.txt" "$side" <<'PY'
import collections, re, sys
calls, empty = collections.Counter(), collections.Counter()
for line in open(sys.argv[1]):
    m = re.match(r"(\w+)\((\d*)", line)
    if not m:
        continue
    name = m.group(1) + (f"(fd {m.group(2)})" if m.group(2) and m.group(1) in ("read", "recvmsg", "writev", "sendmsg") else "")
    calls[name] += 1
    if "EAGAIN" in line or (m.group(1) == "epoll_wait" and line.rstrip().endswith("= 0")):
        empty[name] += 1
print(f"  {'client' if sys.argv[2] == 'c' else 'server'} calls in 0.3 s (found nothing): " +
      " ".join(f"{k}={v}({empty[k]})" for k, v in calls.most_common(10)))
PY
        done
    fi
    if [ "${PROFILE:-0}" = 1 ]; then
        for side in c s; do
            echo "  profile $side (self):"
            perf report -i "$WORK/perf_${side}_$id.data" --no-children --sort sym --stdio 2>/dev/null |
                grep -E '^ +[0-9]' | head -25 | sed 's/^/    /'
        done
    fi
}

for r in $(seq "$ROUNDS"); do
    e=0
    for exe in $HALYXES; do e=$((e + 1)); one_run "$exe" "$r" "$e"; done
done
