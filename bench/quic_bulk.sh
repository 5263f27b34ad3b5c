#!/usr/bin/env bash
# Bulk stream throughput and CPU time of two QUIC endpoint pairs on loopback, run by hand:
#   ours:   quic_peer server --bulk  +  quic_peer client --get BYTES (one stream, "GET <n>")
#   ngtcp2: Debian's gtlsserver serving a BYTES file  +  gtlsclient fetching it (body discarded)
# Each pair moves the same bytes RUNS times (a fresh server per run). For each run: the client's
# wall time (process start to exit, handshake and close included, the same for both pairs), the
# CPU time (user + sys) of both processes from wait4(), throughput in Mbit/s and CPU
# microseconds per MiB. The medians of each pair and the ratios ours/theirs close the report.
# At the end the idle-connection memory benchmark (conn_memory_bench) runs, when built.
#
# With APP=h3 our pair is the HTTP/3 one, the same application as the ngtcp2 pair: h3srv serving
# the BYTES file + h3get fetching it (body discarded); both take their offloads by default
# (OFFLOAD=0 runs them with H3TOOL_OFFLOAD=0).
#
# Usage: bench/quic_bulk.sh [path/to/quic_peer] [path/to/conn_memory_bench]
#   default quic_peer: build/release/tests/tools/quic_peer of this repository (h3srv and h3get
#   are taken from the same folder)
# Environment: BYTES (104857600), RUNS (3), OFFLOAD (1: ours with --gso --gro; 0: plain
#   sendmmsg/recvmmsg), PMTUD (1: quic_peer probes the path MTU with --pmtud; 0: 1200-byte
#   packets), APP (raw or h3), KEEP_WORK (keep the work directory).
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
trap 'cleanup; rm -rf "$DOCS"' EXIT
make_certs "$WORK" || { echo "certificates could not be made" >&2; exit 1; }
mkdir -p "$DOCS/htdocs" "$DOCS/dl"
head -c "$BYTES" /dev/zero > "$DOCS/htdocs/blob"
OURS_OPTS=()
[ "$OFFLOAD" = 1 ] && OURS_OPTS=(--gso --gro)
[ "${PMTUD:-1}" = 1 ] && OURS_OPTS+=(--pmtud)
[ "$OFFLOAD" = 1 ] || export H3TOOL_OFFLOAD=0

# rt.py OUT CMD...: runs CMD, forwards SIGTERM/SIGINT to it, and writes
# "wall_s user_s sys_s exit" of CMD (from wait4) to OUT; exits with CMD's status.
cat > "$WORK/rt.py" <<'EOF'
import os, signal, sys, time
out, argv = sys.argv[1], sys.argv[2:]
t0 = time.monotonic()
pid = os.fork()
if pid == 0:
    os.execvp(argv[0], argv)
for s in (signal.SIGTERM, signal.SIGINT):
    signal.signal(s, lambda n, f: os.kill(pid, n))
while True:
    try:
        _, status, ru = os.wait4(pid, 0)
        break
    except InterruptedError:
        continue
wall = time.monotonic() - t0
code = os.waitstatus_to_exitcode(status)
with open(out, "w") as f:
    f.write("%.6f %.6f %.6f %d\n" % (wall, ru.ru_utime, ru.ru_stime, code))
sys.exit(code if code >= 0 else 1)
EOF
rt() { python3 "$WORK/rt.py" "$@"; }

# stop_server PID: SIGTERM to the wrapper (which passes it on) and wait for its record.
stop_server() {
    kill -TERM "$1" 2>/dev/null
    wait "$1" 2>/dev/null
}

# One run of our pair; appends "client_wall client_user client_sys server_user server_sys
# transfer_mbit" to $WORK/ours.
run_ours() {
    [ "$APP" = h3 ] && { run_ours_h3 "$@"; return; }
    local i=$1 port
    port=$(free_udp_port)
    timeout 120 python3 "$WORK/rt.py" "$WORK/os$i" "$QUIC_PEER" server --listen "127.0.0.1:$port" \
        --cert "$WORK/server.pem" --key "$WORK/server.key" --bulk "${OURS_OPTS[@]}" > "$WORK/os$i.log" 2>&1 &
    local spid=$!
    PIDS+=("$spid")
    if ! wait_for_line "$WORK/os$i.log" "^listening" 5; then
        echo "ours run $i: server did not start: $(tail -3 "$WORK/os$i.log")" >&2
        stop_server "$spid"
        return 1
    fi
    if ! timeout 120 python3 "$WORK/rt.py" "$WORK/oc$i" "$QUIC_PEER" client --connect "127.0.0.1:$port" \
            --insecure --get "$BYTES" --timeout-ms 60000 --close-wait-ms 20 "${OURS_OPTS[@]}" \
            > "$WORK/oc$i.log" 2>&1; then
        echo "ours run $i: client failed: $(tail -3 "$WORK/oc$i.log" | tr '\n' ' ')" >&2
        stop_server "$spid"
        return 1
    fi
    stop_server "$spid"
    local mbit
    mbit=$(sed -n 's/^bulk received .* mbit_s=\([0-9.]*\)$/\1/p' "$WORK/oc$i.log")
    read -r cw cu cs _ < "$WORK/oc$i"
    read -r _ su ss _ < "$WORK/os$i"
    echo "$cw $cu $cs $su $ss ${mbit:-0}" >> "$WORK/ours"
    grep '^udp ' "$WORK/os$i.log" | sed 's/^/    server /' > "$WORK/ou$i"
}

# One run of our HTTP/3 pair, the same fields ("-" for the transfer).
run_ours_h3() {
    local i=$1 port
    port=$(free_udp_port)
    timeout 120 python3 "$WORK/rt.py" "$WORK/os$i" "$H3SRV" --listen "127.0.0.1:$port" \
        --cert "$WORK/server.pem" --key "$WORK/server.key" --root "$DOCS/htdocs" > "$WORK/os$i.log" 2>&1 &
    local spid=$!
    PIDS+=("$spid")
    if ! wait_for_line "$WORK/os$i.log" "listening" 5; then
        echo "ours run $i: h3srv did not start: $(tail -3 "$WORK/os$i.log")" >&2
        stop_server "$spid"
        return 1
    fi
    if ! timeout 120 python3 "$WORK/rt.py" "$WORK/oc$i" "$H3GET" --insecure "https://127.0.0.1:$port/blob" \
            --out /dev/null > "$WORK/oc$i.log" 2>&1; then
        echo "ours run $i: h3get failed: $(tail -3 "$WORK/oc$i.log" | tr '\n' ' ')" >&2
        stop_server "$spid"
        return 1
    fi
    stop_server "$spid"
    read -r cw cu cs _ < "$WORK/oc$i"
    read -r _ su ss _ < "$WORK/os$i"
    echo "$cw $cu $cs $su $ss -" >> "$WORK/ours"
}

# One run of the ngtcp2 pair; appends the same fields to $WORK/theirs ("-" for the transfer).
# CHECK=1: the body goes to a file whose size is checked (not timed).
run_theirs() {
    local i=$1 port dl=()
    port=$(free_udp_port)
    [ "${CHECK:-0}" = 1 ] && dl=(--download="$DOCS/dl")
    timeout 120 python3 "$WORK/rt.py" "$WORK/ts$i" gtlsserver -q -d "$DOCS/htdocs" 127.0.0.1 "$port" \
        "$WORK/server.key" "$WORK/server.pem" > "$WORK/ts$i.log" 2>&1 &
    local spid=$!
    PIDS+=("$spid")
    sleep 0.3
    if ! timeout 120 python3 "$WORK/rt.py" "$WORK/tc$i" gtlsclient -q --exit-on-all-streams-close "${dl[@]}" \
            127.0.0.1 "$port" "https://localhost:$port/blob" > /dev/null 2> "$WORK/tc$i.log"; then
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
    read -r _ su ss _ < "$WORK/ts$i"
    echo "$cw $cu $cs $su $ss -" >> "$WORK/theirs"
}

echo "quic_bulk: $BYTES bytes over one stream, $RUNS runs per pair, loopback, $(nproc) CPUs"
[ "$APP" = h3 ] && QUIC_PEER="$H3SRV + $H3GET"
echo "ours:   $QUIC_PEER (offload: $([ "$OFFLOAD" = 1 ] && echo 'UDP GSO + GRO' || echo 'none, sendmmsg/recvmmsg'))"
echo "ngtcp2: $(command -v gtlsserver) + $(command -v gtlsclient)"
CHECK=1 run_theirs check || exit 1
: > "$WORK/ours"
: > "$WORK/theirs"
for ((i = 1; i <= RUNS; i++)); do
    run_ours "$i" || exit 1
    run_theirs "$i" || exit 1
done

python3 - "$BYTES" "$WORK/ours" "$WORK/theirs" <<'EOF'
import statistics, sys
nbytes = int(sys.argv[1])
mib = nbytes / 1048576.0
def load(path):
    rows = []
    for line in open(path):
        w, cu, cs, su, ss, t = line.split()
        rows.append((float(w), float(cu) + float(cs), float(su) + float(ss), None if t == "-" else float(t)))
    return rows
def report(name, rows):
    thr, cpu = [], []
    for i, (w, c, s, t) in enumerate(rows, 1):
        mbit = nbytes * 8 / w / 1e6
        us = (c + s) * 1e6 / mib
        thr.append(mbit)
        cpu.append(us)
        extra = "" if t is None else "  (transfer alone %.0f Mbit/s)" % t
        print("  %-6s run %d: wall %.3f s  %7.0f Mbit/s  cpu client %.3f s server %.3f s  %6.0f us/MiB%s"
              % (name, i, w, mbit, c, s, us, extra))
    return statistics.median(thr), statistics.median(cpu)
ot, oc = report("ours", load(sys.argv[2]))
tt, tc = report("ngtcp2", load(sys.argv[3]))
print("median throughput: ours %.0f Mbit/s, ngtcp2 %.0f Mbit/s, ratio ours/ngtcp2 %.2f" % (ot, tt, ot / tt))
print("median CPU per MiB: ours %.0f us, ngtcp2 %.0f us, ratio ours/ngtcp2 %.2f" % (oc, tc, oc / tc))
print("target (2x throughput, CPU ratio <= 1): %s" % ("met" if ot >= 2 * tt and oc <= tc else "NOT met"))
EOF
for ((i = 1; i <= RUNS; i++)); do
    [ -s "$WORK/ou$i" ] && { echo "  ours run $i:"; cat "$WORK/ou$i"; grep '^udp ' "$WORK/oc$i.log" | sed 's/^/    client /'; }
done

if [ -x "$MEM_BENCH" ]; then
    echo "idle connection memory (conn_memory_bench: 100 and 1000 connection pairs):"
    timeout 300 "$MEM_BENCH" > "$WORK/mem.log" 2>&1 || echo "conn_memory_bench failed: $(tail -3 "$WORK/mem.log")" >&2
    grep -E '^(idle|  while)' "$WORK/mem.log" | sed 's/^/  /'
else
    echo "conn_memory_bench not found at $MEM_BENCH (build the bench target conn_memory_bench)"
fi
