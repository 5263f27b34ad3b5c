#!/usr/bin/env bash
# Bulk stream throughput and CPU time of two QUIC endpoint pairs on loopback, run by hand:
#   ours:   quic_peer server --bulk  +  quic_peer client --get BYTES (one stream, "GET <n>")
#   ngtcp2: Debian's gtlsserver serving a BYTES file  +  gtlsclient fetching it (body discarded)
# Each pair moves the same bytes RUNS times (a fresh server per run). For each run: the client's
# wall time (process start to exit, handshake and close included, the same for both pairs), the
# CPU time (user + sys) of both processes from wait4(), throughput in Mbit/s and CPU
# microseconds per MiB, and the server's (the sender's) peak resident memory. The medians of each
# pair and the ratios ours/theirs close the report.
# After the medians each run of our raw pair lists quic_peer's udp counters per side: datagrams
# out and in, segmented sends, reads of several datagrams, send system calls, and the datagrams
# held while a received batch went in and sent together after it.
# At the end the idle-connection memory benchmark (conn_memory_bench) runs, when built.
#
# With APP=h3 our pair is the HTTP/3 one, the same application as the ngtcp2 pair: h3srv serving
# the BYTES file + h3get fetching it (body discarded); both take their offloads by default
# (OFFLOAD=0 runs them with H3TOOL_OFFLOAD=0). h3get runs with --adaptive-acks (one ACK per 10
# packets once 100 went out; gtlsclient too acknowledges about one packet in ten on such a
# download); ADAPTIVE_ACKS=0 keeps its default of one per two.
#
# The ngtcp2 server segments its sends (UDP_SEGMENT, up to 64 datagrams per sendmsg) unless told
# --max-gso-dgrams=1; gtlsclient reads one datagram per recvmsg in every case (no GRO). By default
# the ngtcp2 server's segmentation follows OFFLOAD, so that OFFLOAD=0 compares plain sends with
# plain sends; PEER_GSO=1 (or 0) sets it apart from OFFLOAD (PEER_GSO=1 OFFLOAD=0 is the older
# comparison of our plain sends against its segmented ones).
#
# With NETNS=1 the pairs run in two network namespaces of their own joined by a veth pair (MTU
# 1500) instead of on loopback; the namespaces are removed on exit.
# With BASE=path/to/another/quic_peer that build runs as a third pair, interleaved with the two
# others and with our options (less --pmtud when it does not know it), and its medians and its
# ratios to ours close the report: a regression check within one run (with APP=h3, the h3srv
# and h3get of that folder).
#
# Usage: bench/quic_bulk.sh [path/to/quic_peer] [path/to/conn_memory_bench]
#   default quic_peer: build/release/tests/tools/quic_peer of this repository (h3srv and h3get
#   are taken from the same folder)
# Environment: BYTES (104857600), RUNS (3), OFFLOAD (1: ours with --gso --gro; 0: plain
#   sendmmsg/recvmmsg), PMTUD (1: quic_peer probes the path MTU with --pmtud; 0: 1200-byte
#   packets), APP (raw or h3), KEEP_WORK (keep the work directory), CPUS ("2 3": the servers
#   are pinned to the first core and the clients to the second with taskset; empty: no pinning),
#   NETNS (0), BASE (unset), ADAPTIVE_ACKS (1, APP=h3), PEER_GSO (OFFLOAD: 1 lets gtlsserver
#   segment its sends, 0 gives it --max-gso-dgrams=1).
# Every process is bounded by `timeout`; everything started is stopped on exit.
set -u
ROOT="$(cd "$(dirname "$0")/.." && pwd)"
source "$ROOT/tests/interop/common.sh"
QUIC_PEER=${1:-$ROOT/build/release/tests/tools/quic_peer}
MEM_BENCH=${2:-$(dirname "$QUIC_PEER")/../../bench/conn_memory_bench}
BYTES=${BYTES:-104857600}
RUNS=${RUNS:-3}
OFFLOAD=${OFFLOAD:-1}
APP=${APP:-raw}
NETNS=${NETNS:-0}
BASE=${BASE:-}
PEER_GSO=${PEER_GSO:-$OFFLOAD}
THEIRS_OPTS=()
[ "$PEER_GSO" = 1 ] || THEIRS_OPTS=(--max-gso-dgrams=1)
read -r CPU_S CPU_C <<< "${CPUS-2 3}"
H3SRV=$(dirname "$QUIC_PEER")/h3srv
H3GET=$(dirname "$QUIC_PEER")/h3get
need gtlsclient gtlsserver openssl python3 timeout
if [ ! -x "$QUIC_PEER" ]; then
    echo "quic_peer not found at $QUIC_PEER (build the optimised tree or pass its path)" >&2
    exit 1
fi
WORK=$(mktemp -d /tmp/halyx-bulk.XXXXXX)
# The served file and the check download live in memory when /dev/shm is there.
if [ -d /dev/shm ] && [ -w /dev/shm ]; then
    DOCS=$(mktemp -d /dev/shm/halyx-bulk.XXXXXX)
else
    DOCS="$WORK/docs"
    mkdir -p "$DOCS"
fi
# Prefixes of every server and client command: the namespace and the core they run on.
ON_S=()
ON_C=()
ADDR=127.0.0.1
NS_C=""
NS_S=""
drop_netns() {
    local n p
    for n in $NS_C $NS_S; do
        for p in $(ip netns pids "$n" 2>/dev/null); do kill -KILL "$p" 2>/dev/null; done
        ip netns del "$n" 2>/dev/null
    done
}
trap 'cleanup; rm -rf "$DOCS"; drop_netns' EXIT
if [ "$NETNS" = 1 ]; then
    NS_C=halyx-bulk-c-$$
    NS_S=halyx-bulk-s-$$
    net=$((10 + $$ % 200))
    ADDR=10.236.$net.1
    ip netns add "$NS_C" && ip netns add "$NS_S" || { echo "namespaces could not be made" >&2; exit 1; }
    ip -n "$NS_C" link set lo up
    ip -n "$NS_S" link set lo up
    ip link add "hbk$$c" netns "$NS_C" type veth peer name "hbk$$s" netns "$NS_S" ||
        { echo "veth pair could not be made" >&2; exit 1; }
    ip -n "$NS_S" addr add "$ADDR/24" dev "hbk$$s"
    ip -n "$NS_C" addr add "10.236.$net.2/24" dev "hbk$$c"
    ip -n "$NS_S" link set "hbk$$s" mtu 1500 up
    ip -n "$NS_C" link set "hbk$$c" mtu 1500 up
    for _ in $(seq 20); do
        ip netns exec "$NS_C" ping -c 1 -W 1 "$ADDR" > /dev/null 2>&1 && break
        sleep 0.3
    done
    ON_S=(ip netns exec "$NS_S")
    ON_C=(ip netns exec "$NS_C")
fi
[ -n "${CPU_S:-}" ] && ON_S+=(taskset -c "$CPU_S")
[ -n "${CPU_C:-}" ] && ON_C+=(taskset -c "$CPU_C")
# port_for: a free port of loopback, or any port inside the namespaces.
port_for() {
    if [ "$NETNS" = 1 ]; then echo $((20000 + RANDOM % 20000)); else free_udp_port; fi
}
make_certs "$WORK" || { echo "certificates could not be made" >&2; exit 1; }
mkdir -p "$DOCS/htdocs" "$DOCS/dl"
head -c "$BYTES" /dev/zero > "$DOCS/htdocs/blob"
OURS_OPTS=()
[ "$OFFLOAD" = 1 ] && OURS_OPTS=(--gso --gro)
[ "${PMTUD:-1}" = 1 ] && OURS_OPTS+=(--pmtud)
[ "$OFFLOAD" = 1 ] || export H3TOOL_OFFLOAD=0
H3GET_OPTS=()
[ "${ADAPTIVE_ACKS:-1}" = 1 ] && H3GET_OPTS=(--adaptive-acks)

# rt.py OUT CMD...: runs CMD, forwards SIGTERM/SIGINT to it, and writes
# "wall_s user_s sys_s exit maxrss_kb" of CMD (from wait4) to OUT; exits with CMD's status.
cat > "$WORK/rt.py" <<'EOF'
import os, signal, sys, time
out, argv = sys.argv[1], sys.argv[2:]
t0 = time.monotonic()
pid = os.fork()
if pid == 0:
    os.execvp(argv[0], argv)
def forward(n, f):
    # The signal may come as the child is reaped (timeout signals the whole group).
    try:
        os.kill(pid, n)
    except ProcessLookupError:
        pass
for s in (signal.SIGTERM, signal.SIGINT):
    signal.signal(s, forward)
while True:
    try:
        _, status, ru = os.wait4(pid, 0)
        break
    except InterruptedError:
        continue
wall = time.monotonic() - t0
code = os.waitstatus_to_exitcode(status)
with open(out, "w") as f:
    f.write("%.6f %.6f %.6f %d %d\n" % (wall, ru.ru_utime, ru.ru_stime, code, ru.ru_maxrss))
sys.exit(code if code >= 0 else 1)
EOF
rt() { python3 "$WORK/rt.py" "$@"; }

# stop_server PID: SIGTERM to the wrapper (which passes it on) and wait for its record.
stop_server() {
    kill -TERM "$1" 2>/dev/null
    wait "$1" 2>/dev/null
}

# One run of our pair; appends "client_wall client_user client_sys server_user server_sys
# transfer_mbit server_maxrss_kb" to $WORK/ours.
# run_ours I [BINARY TAG]: TAG (o) names the files, BINARY ($QUIC_PEER) the quic_peer used.
run_ours() {
    [ "$APP" = h3 ] && { run_ours_h3 "$@"; return; }
    local i=$1 peer=${2:-$QUIC_PEER} o=${3:-o} port opts=("${OURS_OPTS[@]}")
    if [ "$o" = b ] && ! "$peer" --help 2>&1 | grep -q -- --pmtud; then
        opts=()
        [ "$OFFLOAD" = 1 ] && opts=(--gso --gro)
    fi
    port=$(port_for)
    timeout 120 "${ON_S[@]}" python3 "$WORK/rt.py" "$WORK/${o}s$i" "$peer" server --listen "$ADDR:$port" \
        --cert "$WORK/server.pem" --key "$WORK/server.key" --bulk "${opts[@]}" > "$WORK/${o}s$i.log" 2>&1 &
    local spid=$!
    PIDS+=("$spid")
    if ! wait_for_line "$WORK/${o}s$i.log" "^listening" 5; then
        echo "$o run $i: server did not start: $(tail -3 "$WORK/${o}s$i.log")" >&2
        stop_server "$spid"
        return 1
    fi
    if ! timeout 120 "${ON_C[@]}" python3 "$WORK/rt.py" "$WORK/${o}c$i" "$peer" client --connect "$ADDR:$port" \
            --insecure --get "$BYTES" --timeout-ms 60000 --close-wait-ms 20 "${opts[@]}" \
            > "$WORK/${o}c$i.log" 2>&1; then
        echo "$o run $i: client failed: $(tail -3 "$WORK/${o}c$i.log" | tr '\n' ' ')" >&2
        stop_server "$spid"
        return 1
    fi
    stop_server "$spid"
    local mbit out=ours
    [ "$o" = b ] && out=base
    mbit=$(sed -n 's/^bulk received .* mbit_s=\([0-9.]*\)$/\1/p' "$WORK/${o}c$i.log")
    read -r cw cu cs _ < "$WORK/${o}c$i"
    read -r _ su ss _ srss _ < "$WORK/${o}s$i"
    echo "$cw $cu $cs $su $ss ${mbit:-0} ${srss:-0}" >> "$WORK/$out"
    grep '^udp ' "$WORK/${o}s$i.log" | sed 's/^/    server /' > "$WORK/${o}u$i"
    grep '^udp ' "$WORK/${o}c$i.log" | sed 's/^/    client /' >> "$WORK/${o}u$i"
}

# One run of our HTTP/3 pair, the same fields ("-" for the transfer).
# run_ours_h3 I [QUIC_PEER TAG]: h3srv and h3get from QUIC_PEER's folder (with BASE), TAG as above.
run_ours_h3() {
    local i=$1 o=${3:-o} port srv=$H3SRV get=$H3GET out=ours
    if [ $# -gt 1 ]; then
        srv=$(dirname "$2")/h3srv
        get=$(dirname "$2")/h3get
    fi
    [ "$o" = b ] && out=base
    port=$(port_for)
    timeout 120 "${ON_S[@]}" python3 "$WORK/rt.py" "$WORK/${o}s$i" "$srv" --listen "$ADDR:$port" \
        --cert "$WORK/server.pem" --key "$WORK/server.key" --root "$DOCS/htdocs" > "$WORK/${o}s$i.log" 2>&1 &
    local spid=$!
    PIDS+=("$spid")
    if ! wait_for_line "$WORK/${o}s$i.log" "listening" 5; then
        echo "$o run $i: h3srv did not start: $(tail -3 "$WORK/${o}s$i.log")" >&2
        stop_server "$spid"
        return 1
    fi
    if ! timeout 120 "${ON_C[@]}" python3 "$WORK/rt.py" "$WORK/${o}c$i" "$get" --insecure "https://$ADDR:$port/blob" \
            "${H3GET_OPTS[@]}" --out /dev/null > "$WORK/${o}c$i.log" 2>&1; then
        echo "$o run $i: h3get failed: $(tail -3 "$WORK/${o}c$i.log" | tr '\n' ' ')" >&2
        stop_server "$spid"
        return 1
    fi
    stop_server "$spid"
    if ! grep -q "status 200, $BYTES body bytes" "$WORK/${o}c$i.log"; then
        echo "$o run $i: h3get did not get the whole body: $(tail -3 "$WORK/${o}c$i.log" | tr '\n' ' ')" >&2
        return 1
    fi
    read -r cw cu cs _ < "$WORK/${o}c$i"
    read -r _ su ss _ srss _ < "$WORK/${o}s$i"
    echo "$cw $cu $cs $su $ss - ${srss:-0}" >> "$WORK/$out"
}

# One run of the ngtcp2 pair; appends the same fields to $WORK/theirs ("-" for the transfer).
# CHECK=1: the body goes to a file whose size is checked (not timed).
run_theirs() {
    local i=$1 port dl=()
    port=$(port_for)
    [ "${CHECK:-0}" = 1 ] && dl=(--download="$DOCS/dl")
    timeout 120 "${ON_S[@]}" python3 "$WORK/rt.py" "$WORK/ts$i" gtlsserver -q -d "$DOCS/htdocs" "${THEIRS_OPTS[@]}" "$ADDR" "$port" \
        "$WORK/server.key" "$WORK/server.pem" > "$WORK/ts$i.log" 2>&1 &
    local spid=$!
    PIDS+=("$spid")
    sleep 0.3
    if ! timeout 120 "${ON_C[@]}" python3 "$WORK/rt.py" "$WORK/tc$i" gtlsclient -q --exit-on-all-streams-close \
            "${dl[@]}" "$ADDR" "$port" "https://localhost:$port/blob" > /dev/null 2> "$WORK/tc$i.log"; then
        echo "ngtcp2 run $i: client failed: $(tail -3 "$WORK/tc$i.log" | tr '\n' ' ')" >&2
        stop_server "$spid"
        return 1
    fi
    stop_server "$spid"
    if [ "${CHECK:-0}" = 1 ]; then
        local got
        got=$(stat -c %s "$DOCS/dl/blob" 2>/dev/null || echo 0)
        rm -f "$DOCS/dl/blob"
        if [ "$got" != "$BYTES" ]; then
            echo "ngtcp2 check run: downloaded $got of $BYTES bytes" >&2
            return 1
        fi
        return 0
    fi
    read -r cw cu cs _ < "$WORK/tc$i"
    read -r _ su ss _ srss _ < "$WORK/ts$i"
    echo "$cw $cu $cs $su $ss - ${srss:-0}" >> "$WORK/theirs"
}

echo "quic_bulk: $BYTES bytes over one stream, $RUNS runs per pair, $([ "$NETNS" = 1 ] && echo 'two namespaces over veth' || echo loopback), $(nproc) CPUs, cores ${CPU_S:-any} (servers) ${CPU_C:-any} (clients), load $(cut -d' ' -f1-3 /proc/loadavg)"
[ "$APP" = h3 ] && QUIC_PEER="$H3SRV + $H3GET"
echo "ours:   $QUIC_PEER (offload: $([ "$OFFLOAD" = 1 ] && echo 'UDP GSO + GRO' || echo 'none, sendmmsg/recvmmsg'))"
echo "ngtcp2: $(command -v gtlsserver) + $(command -v gtlsclient) (offload: server $([ "$PEER_GSO" = 1 ] && echo 'UDP GSO, up to 64 datagrams per sendmsg' || echo 'none, --max-gso-dgrams=1'), client one datagram per recvmsg)"
[ -n "$BASE" ] && echo "base:   $BASE"
CHECK=1 run_theirs check || exit 1
: > "$WORK/ours"
: > "$WORK/theirs"
: > "$WORK/base"
for ((i = 1; i <= RUNS; i++)); do
    run_ours "$i" || exit 1
    run_theirs "$i" || exit 1
    if [ -n "$BASE" ]; then run_ours "$i" "$BASE" b || exit 1; fi
done

python3 - "$BYTES" "$WORK/ours" "$WORK/theirs" "$WORK/base" <<'EOF'
import statistics, sys
nbytes = int(sys.argv[1])
mib = nbytes / 1048576.0
def load(path):
    rows = []
    for line in open(path):
        w, cu, cs, su, ss, t, rss = line.split()
        rows.append((float(w), float(cu) + float(cs), float(su) + float(ss), None if t == "-" else float(t),
                     int(rss) / 1024.0))
    return rows
def report(name, rows):
    thr, cpu, mem = [], [], []
    for i, (w, c, s, t, rss) in enumerate(rows, 1):
        mbit = nbytes * 8 / w / 1e6
        us = (c + s) * 1e6 / mib
        thr.append(mbit)
        cpu.append(us)
        mem.append(rss)
        extra = "" if t is None else "  (transfer alone %.0f Mbit/s)" % t
        print("  %-6s run %d: wall %.3f s  %7.0f Mbit/s  cpu client %.3f s server %.3f s  %6.0f us/MiB"
              "  server peak RSS %.1f MiB%s" % (name, i, w, mbit, c, s, us, rss, extra))
    return statistics.median(thr), statistics.median(cpu), statistics.median(mem)
ot, oc, om = report("ours", load(sys.argv[2]))
tt, tc, tm = report("ngtcp2", load(sys.argv[3]))
print("median throughput: ours %.0f Mbit/s, ngtcp2 %.0f Mbit/s, ratio ours/ngtcp2 %.2f" % (ot, tt, ot / tt))
print("median CPU per MiB: ours %.0f us, ngtcp2 %.0f us, ratio ours/ngtcp2 %.2f" % (oc, tc, oc / tc))
print("median server (sender) peak RSS: ours %.1f MiB, ngtcp2 %.1f MiB" % (om, tm))
print("target (2x throughput, CPU ratio <= 0.5): %s" % ("met" if ot >= 2 * tt and oc <= 0.5 * tc else "NOT met"))
base = load(sys.argv[4])
if base:
    bt, bc, bm = report("base", base)
    print("median base: %.0f Mbit/s, %.0f us/MiB, peak RSS %.1f MiB; ours/base throughput %.2f, CPU %.2f"
          % (bt, bc, bm, ot / bt, oc / bc))
EOF
for ((i = 1; i <= RUNS; i++)); do
    for o in o b; do
        [ -s "$WORK/${o}u$i" ] && { echo "  $([ $o = o ] && echo ours || echo base) run $i:"; cat "$WORK/${o}u$i"; }
    done
done

if [ -x "$MEM_BENCH" ]; then
    echo "idle connection memory (conn_memory_bench: 100 and 1000 connection pairs):"
    timeout 300 "$MEM_BENCH" > "$WORK/mem.log" 2>&1 || echo "conn_memory_bench failed: $(tail -3 "$WORK/mem.log")" >&2
    grep -E '^(idle|  while)' "$WORK/mem.log" | sed 's/^/  /'
else
    echo "conn_memory_bench not found at $MEM_BENCH (build the bench target conn_memory_bench)"
fi
