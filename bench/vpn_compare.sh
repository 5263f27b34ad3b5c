#!/usr/bin/env bash
# halyx against wireguard-go and OpenVPN in one run, by hand, as root (not part of CI).
#
# Two network namespaces of its own (a client side and a server side) joined by one veth pair,
# MTU 1500. Through each tunnel in turn (halyx, wireguard-go, OpenVPN), and over the bare veth
# for reference:
#   - iperf3 TCP, client to server, one stream and 4 streams, first with every core, then with
#     each tunnel process pinned to 2 cores (client side PIN_C, server side PIN_S; iperf3 on
#     PIN_APP) -- the tunnel is restarted under taskset for that, so a Go runtime sizes itself
#     to the cores it has;
#   - ping RTT idle and under load (4 iperf3 streams running);
#   - a UDP flow at a fixed rate far below the tunnel's capacity (iperf3 -u -b UDP_RATE -l UDP_LEN,
#     client to server, and/or server to client with UDP_DIRS): the packets lost, and for halyx what its two ends counted dropped at
#     their datagram queues (sojourn bound, back-pressure) over the run, read through the control
#     API; pinned, each iperf3 end shares the cores of its tunnel end, so the tunnel runs beside
#     a busy process;
#   - CPU seconds per Gbit of each tunnel process, from utime+stime in /proc/<pid>/stat over
#     each iperf3 run.
# Then halyx alone over two veth links shaped by tbf to different rates (RATE_A, RATE_B):
#   - the aggregate (iperf3, 4 streams) against the sum of the two rates, as frame bytes that
#     crossed the two links while the transfer ran (what tbf meters) and over the whole iperf3
#     run, and as iperf3 goodput; with the packets tbf dropped;
#   - failover: a download through the tunnel, 3 s in the link that carried more of it so far
#     is blackholed (iptables DROP on receipt at both ends, so every send still succeeds); the
#     stall is the longest wait between two reads of the receiver from then on, and the longest
#     gap between ping replies (10 ms apart) beside it.
# Prints one table with the ratios halyx/wireguard-go and halyx/OpenVPN and which goals are met.
# Exit status 0 when every step ran (whatever the goals), 1 when a step failed.
#
# Usage: sudo bash bench/vpn_compare.sh
# Environment: DUR (8) seconds per iperf3 run; IDLE_INTERVAL (0.025) seconds between the idle
#   pings (100 of them; the packets on the link per idle ping are counted); RATE_A (200) and RATE_B (100) Mbit/s;
#   PIN_C (0,1) PIN_S (2,3) PIN_APP (4-7) cores for the pinned runs; HALYX_JOBS for the build;
#   UDP_RATE (200M) and UDP_LEN (1200) the fixed-rate UDP case (UDP=0 skips it; TCP=0 skips the
#   TCP and ping runs, leaving it alone); UDP_DIRS ("up") its directions: up (client to server),
#   down (server to client, iperf3 -R: the receiver then shares the client's cores when pinned);
#   KEEP=1 keeps the work directory with the logs; PROFILE=1 records a perf profile of the
#   halyx processes during its 4-stream runs (kept in the work directory, top symbols printed);
#   HOPS=1 traces each idle ping through halyx (kernel tracepoints of the whole machine: the
#   packet on each device and each switch to a halyx end) and prints where its time goes, hop by
#   hop (median µs over the pings): waking the client end, its read to send, the way to the server
#   and its wake-up, its read to TUN write, its TUN write (the kernel's answer included) to send,
#   the way back and the client's wake-up, its read to TUN write; the tracing adds to every hop;
#   HALYX_ARGS adds options to both halyx ends (e.g. "--scheduler wrr"; default: none);
#   TUNNELS ("halyx wg ovpn") the tunnels of the comparison (empty: bare veth and two links only);
#   SETS ("all pinned") the core sets measured; ROUNDS (1) rounds over the tunnels, interleaved
#   (the table gives the median rate and the CPU of all rounds); LINKS=0 skips the two shaped
#   links (LINK_CPUS: the cores of both ends and iperf3 there, default every core); TRACE=1 adds, per run through a tunnel, what the kernels of both namespaces counted
#   (inner TCP retransmissions, UDP buffer errors, drops on the TUNs and the veths);
#   TAG (hxv<pid>) prefixes every namespace and interface of the run; HALYX names the halyx
#   executable to run (no build then; default: build the release flavour and run its halyx);
#   HALYX_EXE is another name for HALYX;
#   HALYX_BASE names another halyx executable (e.g. a release build of main in another
#   directory): the tunnel "base" runs it with the same options, so TUNNELS="halyx base" ROUNDS=3
#   gives an interleaved A/B of two builds, with the ratio halyx/base in the table.
#   PREFIX (hxv) starts the name of every namespace and interface the run makes (the process id
#   follows, so that runs beside each other do not collide); BUILD=0 uses the release build as it is.
#   MANY (0) clients through one server, each in a namespace and on a veth pair of its own, one
#   iperf3 TCP stream each to an iperf3 server of its own. MANY_SET ("pinned") the layouts, each
#   run in turn with a server of its own: pinned (the clients on PIN_C, the server on PIN_S,
#   iperf3 on PIN_APP: all the clients share two cores, where in reality each is a machine of its
#   own, so this layout measures the clients' cores as much as the server), spread (the server
#   alone on PIN_S, the clients and iperf3 on every other core: the server's own capacity), all
#   (everything on every core). Per round (MANY_ROUNDS, 1): client 0
#   alone, all at once, client 0 alone right after and 1 s later on the same connection; then
#   client 0 on a new connection. Goals, per layout: the total of all at once >= 90 % of one client alone,
#   Jain's index of the shares >= 0.9, the same connection after the busy period >= 90 % of
#   its speed before. The server's CPU share of one core and its time waiting for a core are
#   printed per phase, to tell a saturated server from saturated clients, and the time other
#   processes ran on its cores (on a shared machine "the server alone" may not hold).
#   SWEEP=1 turns the reorder engines on for this server and client 0 and pings through
#   client 0 while it sends one datagram to each of 65,535 UDP ports over SWEEP_S (5) seconds.
#   MANY_SLOW (a rate for iperf3 -b, e.g. 120M) first runs client 0 alone at that rate, to
#   show the cost per byte of a connection as slow as one of many. TUNNELS="" LINKS=0 UDP=0
#   SETS=pinned MANY=16 runs the many-client case alone. MANY_STATUS=1 gives every client a
#   control port and keeps, halfway through each phase of all clients, every end's --status, each
#   client namespace's TCP senders (ss -tin), the server namespace's counters over 1 s, and three
#   looks 0.1 s apart at each client TUN's qdisc backlog, the server TUN's and the bytes waiting
#   in the server's socket (Recv-Q; many_mid_*.tunq) in the work directory (with KEEP=1).
set -uo pipefail

ROOT=$(cd "$(dirname "$0")/.." && pwd)
source "$ROOT/scripts/netns_lib.sh"
DUR=${DUR:-8}
RATE_A=${RATE_A:-200}
RATE_B=${RATE_B:-100}
PIN_C=${PIN_C:-0,1}
PIN_S=${PIN_S:-2,3}
PIN_APP=${PIN_APP:-4-7}
SETS=${SETS:-all pinned}
LINK_CPUS=${LINK_CPUS:-0-$(($(nproc) - 1))}
ROUNDS=${ROUNDS:-1}
ALL_CPUS=0-$(($(nproc) - 1))

if [ "$(id -u)" != 0 ]; then
    echo "needs root (network namespaces, TUN devices)" >&2
    exit 1
fi
for tool in iperf3 wireguard-go wg openvpn iptables tc ping openssl python3 taskset; do
    command -v "$tool" >/dev/null || { echo "missing $tool (bash scripts/install-deps.sh)" >&2; exit 1; }
done
HALYX=${HALYX:-${HALYX_EXE:-}}
if [ -z "${HALYX:-}" ]; then
    if [ "${BUILD:-1}" = 1 ]; then
        bash "$ROOT/scripts/build.sh" release >/dev/null || { echo "release build failed" >&2; exit 1; }
    fi
    HALYX=$ROOT/build/release/host/halyx
fi

TAG=${TAG:-${PREFIX:-hxv}$$}
# Control API ports of the two halyx ends (their sockets live in the host's /run/halyx).
CTL_C=$((20000 + $$ % 20000 * 2))
CTL_S=$((CTL_C + 1))
C=${TAG}c
S=${TAG}s
bench_begin halyx-vpncmp
RES=$WORK/results
: >"$RES"
MANY_NS=()

TCK=$(getconf CLK_TCK)

# --- namespaces, link A ------------------------------------------------------------------------
netns_new "$C" "$S" || die "netns add"
veth_pair "$C" "${TAG}a0" 10.233.1.2/24 "$S" "${TAG}a1" 10.233.1.1/24 || die "veth"
inc ip route add default via 10.233.1.1 dev "${TAG}a0"
wait_ping "$C" 10.233.1.1 || die "veth does not answer"

# --- keys and certificates ---------------------------------------------------------------------
(
    cd "$WORK" || exit 1
    set -e
    openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256 -out ca.key
    openssl req -new -x509 -key ca.key -days 2 -subj "/CN=vpn bench CA" -out ca.pem \
        -addext "basicConstraints=critical,CA:TRUE" -addext "keyUsage=critical,keyCertSign,cRLSign"
    for who in server client; do
        eku=serverAuth
        [ "$who" = client ] && eku=clientAuth
        openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256 -out "$who.key"
        openssl req -new -key "$who.key" -subj "/CN=bench.halyx" -out "$who.csr"
        printf 'basicConstraints=critical,CA:FALSE\nkeyUsage=critical,digitalSignature\nextendedKeyUsage=%s\nsubjectAltName=DNS:bench.halyx\n' \
            "$eku" >"$who.ext"
        openssl x509 -req -in "$who.csr" -CA ca.pem -CAkey ca.key -CAcreateserial -days 2 \
            -extfile "$who.ext" -out "$who.pem"
    done
    mkdir cadir
    cp ca.pem cadir/
    openssl rehash cadir
) >"$WORK/keys.log" 2>&1 || die "keys and certificates (see keys.log)"
wg_keys || die "wireguard keys"
PSK=$("$HALYX" --genkey) || die "halyx --genkey"

# --- the tunnels -------------------------------------------------------------------------------
# start_<name> CPUS_C CPUS_S: the two ends up, TC_PID/TS_PID set, DST the server's tunnel address.
HALYX_PATHS=("${TAG}a0")
start_halyx() {
    local args=(--mode server --listen 10.233.1.1:4433 --subnet 10.77.0.0/24 --tun-name "${TAG}h1"
        --cert "$WORK/server.pem" --key "$WORK/server.key" --auth-key "$PSK" --control-port "$CTL_S" ${HALYX_ARGS:-})
    bg TS_PID halyx_s.log ip netns exec "$S" taskset -c "$2" "$HALYX" "${args[@]}"
    wait_for halyx_s.log "halyx server ready" 20 "$TS_PID" || die "halyx server did not start"
    local cargs=(--mode client --server 10.233.1.1:4433 --tls-server-name bench.halyx --auth-key "$PSK"
        --tun-name "${TAG}h0" --control-port "$CTL_C" ${HALYX_ARGS:-})
    local p
    for p in "${HALYX_PATHS[@]}"; do cargs+=(--path "$p"); done
    bg TC_PID halyx_c.log env SSL_CERT_DIR="$WORK/cadir" ip netns exec "$C" taskset -c "$1" "$HALYX" "${cargs[@]}"
    wait_for halyx_c.log "→ ESTABLISHED" 20 "$TC_PID" || die "halyx client did not connect"
    DST=10.77.0.1
    wait_ping "$C" "$DST" || die "no ping through halyx"
}

# The same with the executable HALYX_BASE names.
start_base() {
    [ -x "${HALYX_BASE:-}" ] || die "HALYX_BASE is not an executable"
    local HALYX=$HALYX_BASE
    start_halyx "$@"
}

start_wg() {
    wg_up "$1" "$2" "${TAG}w0" "${TAG}w1" 10.233.1.1:51820 10.79.0.0/24
    DST=10.79.0.1
    wait_ping "$C" "$DST" || die "no ping through wireguard-go"
}

# OpenVPN point to point with TLS (certificates of the same CA) and AES-256-GCM, in user space.
# Its default TUN MTU of 1500 would fragment every full packet on the 1500-byte link, so its
# TUN gets wireguard's 1420.
start_ovpn() {
    local common=(--dev-type tun --proto udp --port 1194 --cipher AES-256-GCM --data-ciphers AES-256-GCM
        --disable-dco --tun-mtu 1420 --ca "$WORK/ca.pem" --dh none --verb 3 --ping 10)
    bg TS_PID ovpn_s.log ip netns exec "$S" taskset -c "$2" openvpn "${common[@]}" --dev "${TAG}o1" --tls-server \
        --local 10.233.1.1 --ifconfig 10.78.0.1 10.78.0.2 --cert "$WORK/server.pem" --key "$WORK/server.key"
    wait_for ovpn_s.log "UDPv4 link local" 10 "$TS_PID" || die "openvpn server did not start"
    bg TC_PID ovpn_c.log ip netns exec "$C" taskset -c "$1" openvpn "${common[@]}" --dev "${TAG}o0" --tls-client \
        --remote 10.233.1.1 --nobind --ifconfig 10.78.0.2 10.78.0.1 --cert "$WORK/client.pem" --key "$WORK/client.key" \
        --remote-cert-tls server --verify-x509-name bench.halyx name
    wait_for ovpn_c.log "Initialization Sequence Completed" 20 "$TC_PID" || die "openvpn client did not connect"
    DST=10.78.0.1
    wait_ping "$C" "$DST" || die "no ping through openvpn"
}

stop_tunnel() {
    halt "$TC_PID"
    halt "$TS_PID"
    TC_PID=
    TS_PID=
}

# --- measurements ------------------------------------------------------------------------------
# counters NS: one "name value" line per kernel counter of the namespace that says where packets
# went missing: nstat's UDP, retransmission and loss counters, and the drops of every interface.
counters() {
    ip netns exec "$1" nstat -asz 2>/dev/null |
        awk '$1 ~ /^(Udp(InErrors|RcvbufErrors|SndbufErrors)|TcpRetransSegs|TcpOutSegs|TcpExtTCP(LostRetransmit|FastRetrans|SlowStartRetrans|LossProbes|SackRecovery|DSACKRecv|OFOQueue|TimeoutRetrans|RcvQDrop)|TcpExtTCPBacklogDrop)$/ {print $1, $2}'
    local d
    for d in $(ip netns exec "$1" ls /sys/class/net); do
        [ "$d" = lo ] && continue
        for k in rx_dropped tx_dropped; do
            echo "$d.$k $(ip netns exec "$1" cat "/sys/class/net/$d/statistics/$k")"
        done
    done
}

# trace_snap FILE: the counters of both namespaces, prefixed with the side.
trace_snap() {
    # The backlog drops of /proc/net/softnet_stat are the whole host's (every namespace).
    { counters "$C" | sed 's/^/client /'; counters "$S" | sed 's/^/server /'
      echo "host softnet_dropped $(python3 -c 'import sys; print(sum(int(l.split()[1], 16) for l in open("/proc/net/softnet_stat")))')"; } >"$1"
}

# iperf_run NAME CPUSET STREAMS [APPCPUS]: one iperf3 run to DST; appends
# "tput NAME CPUSET STREAMS bits/s bytes cpu_c_ms cpu_s_ms" to the results; the CPU window is the
# whole iperf3 run (no omitted start), so it matches the bytes.
iperf_run() {
    local name=$1 set=$2 streams=$3 app=${4:-$ALL_CPUS}
    local c0=0 s0=0 c1=0 s1=0 out
    [ -n "${TC_PID:-}" ] && { c0=$(cpu_ticks "$TC_PID"); s0=$(cpu_ticks "$TS_PID"); }
    out=$WORK/iperf_${name}_${set}_${streams}.json
    local tr=
    [ "${TRACE:-0}" = 1 ] && [ -n "${TC_PID:-}" ] && { tr=$WORK/trace_${name}_${set}_${streams}; trace_snap "$tr.0"; }
    inc taskset -c "$app" iperf3 -c "$DST" -p 5201 -t "$DUR" -P "$streams" -J >"$out" 2>>"$WORK/iperf_c.log" ||
        die "iperf3 through $name ($set, $streams streams)"
    [ -n "${TC_PID:-}" ] && { c1=$(cpu_ticks "$TC_PID"); s1=$(cpu_ticks "$TS_PID"); }
    if [ -n "$tr" ]; then
        trace_snap "$tr.1"
        # "trace NAME SET STREAMS SIDE COUNTER DELTA" for every counter that moved.
        awk -v tag="$name $set $streams" 'NR == FNR {a[$1 " " $2] = $3; next}
            $3 != a[$1 " " $2] {print "trace", tag, $1, $2, $3 - a[$1 " " $2]}' "$tr.0" "$tr.1" >>"$RES"
    fi
    local bps
    bps=$(iperf_rx "$out" bits_per_second bytes) ||
        die "iperf3 output of $name"
    echo "tput $name $set $streams $bps $(((c1 - c0) * 1000 / TCK)) $(((s1 - s0) * 1000 / TCK))" >>"$RES"
    bps=${bps%% *}
    note "$name $set ${streams}x: $(python3 -c "print(f'{$bps/1e6:.0f}')") Mbit/s"
}

# link_packets: packets link A's client end sent and received so far.
link_packets() {
    local k n=0
    for k in rx_packets tx_packets; do
        n=$((n + $(inc cat "/sys/class/net/${TAG}a0/statistics/$k")))
    done
    echo "$n"
}

# ping_run NAME KIND: ping DST (idle, or under 4 iperf3 streams); appends "ping NAME KIND median avg max".
ping_run() {
    local name=$1 kind=$2 ipid= count=100 interval=${IDLE_INTERVAL:-0.025} p0
    p0=$(link_packets)
    if [ "$kind" = load ] || [ "$kind" = pinload ]; then
        interval=0.025
        local app=$ALL_CPUS
        [ "$kind" = pinload ] && app=$PIN_APP
        bg ipid iperf_load.log ip netns exec "$C" taskset -c "$app" iperf3 -c "$DST" -p 5201 -t $((DUR + 2)) -P 4
        sleep 1.5
        count=$((DUR * 40))
    fi
    local qpid=
    if [ -n "$ipid" ] && [ "${TRACE:-0}" = 1 ]; then
        # What waits in the UDP sockets' receive queues of both ends (the tunnel's outer
        # sockets), sampled every 50 ms while the pings run.
        (
            while :; do
                echo "client $(inc ss -uanH | awk '{n += $2} END {print n + 0}')"
                echo "server $(ins ss -uanH | awk '{n += $2} END {print n + 0}')"
                sleep 0.05
            done
        ) >"$WORK/rq_${name}_${kind}.txt" 2>/dev/null &
        qpid=$!
    fi
    local hpid=
    if [ "${HOPS:-0}" = 1 ] && [ "$kind" = idle ] && { [ "$name" = halyx ] || [ "$name" = base ]; }; then
        bg hpid "hops_$name.log" perf record -a -q -e net:net_dev_xmit,net:netif_receive_skb,sched:sched_switch \
            -o "$WORK/hops_$name.data"
        sleep 0.5
    fi
    inc ping -n -c "$count" -i "$interval" -W 2 "$DST" >"$WORK/ping_${name}_${kind}.txt" 2>&1
    [ -n "$qpid" ] && { kill "$qpid" 2>/dev/null; wait "$qpid" 2>/dev/null; }
    if [ -n "$hpid" ]; then
        kill -INT "$hpid"
        reap "$hpid"
        perf script -i "$WORK/hops_$name.data" -F pid,time,event,trace >"$WORK/hops_$name.txt" 2>/dev/null
        python3 - "$WORK/hops_$name.txt" "$name" "$TC_PID" "$TS_PID" "$TAG" >>"$RES" <<'PY' || note "no hops traced through $name"
import re, statistics, sys
path, name, tc, ts, tag = sys.argv[1:6]
ev = []
for l in open(path):
    m = re.match(r"\s*(\d+)\s+([\d.]+):\s+(\S+):\s+(.*)$", l)
    if m:
        ev.append((m.group(1), float(m.group(2)), m.group(3), m.group(4)))
def on(dev, what, pid=None):
    return lambda e: what in e[2] and f"dev={tag}{dev} " in e[3] + " " and (pid is None or e[0] == pid)
def runs(pid):
    return lambda e: "sched_switch" in e[2] and f"next_pid={pid} " in e[3] + " "
# One ping: its request leaving on the client's TUN (sent by ping, not by halyx), then each step
# the first event of its kind after the step before.
steps = [runs(tc), on("a0", "net_dev_xmit", tc), runs(ts), on("h1", "netif_receive_skb", ts),
         on("a1", "net_dev_xmit", ts), runs(tc), on("h0", "netif_receive_skb", tc)]
starts = [i for i, e in enumerate(ev) if e[0] not in (tc, ts) and on("h0", "net_dev_xmit")(e)]
rows = []
for k, i in enumerate(starts):
    seg = ev[i:starts[k + 1] if k + 1 < len(starts) else len(ev)]
    t = [ev[i][1]]
    for want in steps:
        nxt = next((e[1] for e in seg if e[1] >= t[-1] and want(e)), None)
        if nxt is None:
            break
        t.append(nxt)
    if len(t) == len(steps) + 1:
        rows.append([(b - a) * 1e6 for a, b in zip(t, t[1:])] + [(t[-1] - t[0]) * 1e6])
if len(rows) < 10:
    sys.exit(1)
print("hops", name, len(rows), " ".join(f"{statistics.median(c):.0f}" for c in zip(*rows)))
PY
    fi
    [ -n "$ipid" ] && reap "$ipid"
    if [ -n "$qpid" ]; then
        python3 - "$WORK/rq_${name}_${kind}.txt" "$name" "$kind" >>"$RES" <<'PY'
import statistics, sys
by = {}
for l in open(sys.argv[1]):
    w = l.split()
    if len(w) == 2 and w[1].isdigit():
        by.setdefault(w[0], []).append(int(w[1]))
for side, v in sorted(by.items()):
    print(f"rq {sys.argv[2]} {sys.argv[3]} {side} {statistics.median(v):.0f} {max(v)} {len(v)}")
PY
    fi
    # Idle: the datagrams both ways on link A per ping (2 on the bare veth), the tunnel's own
    # acknowledgements and keepalives included; the timers are let run out first.
    if [ "$kind" = idle ]; then
        sleep 0.2
        echo "pkts $name $kind $(($(link_packets) - p0)) $count" >>"$RES"
    fi
    python3 - "$WORK/ping_${name}_${kind}.txt" "$name" "$kind" >>"$RES" <<'PY' || die "ping through $name ($kind)"
import re, statistics, sys
t = [float(m.group(1)) for m in re.finditer(r"time=([0-9.]+) ms", open(sys.argv[1]).read())]
if len(t) < 10:
    sys.exit(1)
print(f"ping {sys.argv[2]} {sys.argv[3]} {statistics.median(t):.3f} {statistics.mean(t):.3f} {max(t):.3f}")
PY
    note "$name ping $kind: $(tail -1 "$RES" | cut -d' ' -f4) ms median"
}

# dgram_drops NAME PORT: "sojourn back-pressure" the halyx end on control PORT counted dropped
# at its datagram queue so far (its --status line "dgram-tx: ..."); "0 0" for other tunnels.
dgram_drops() {
    local name=$1 port=$2
    if [ "$name" != halyx ] && [ "$name" != base ]; then
        echo "0 0"
        return
    fi
    local exe=$HALYX
    [ "$name" = base ] && exe=$HALYX_BASE
    "$exe" --status --control-port "$port" 2>/dev/null |
        sed -n 's/.*dgram-tx: sent=[0-9]* dropped=[0-9]* (queue sojourn=\([0-9]*\), back-pressure=\([0-9]*\)).*/\1 \2/p' |
        grep . || echo "- -"
}

# udp_run NAME SET APP_C APP_S BACK: iperf3 UDP at UDP_RATE to DST in each direction of UDP_DIRS,
# its client on APP_C and the iperf3 server on APP_S (on BACK afterwards).
udp_run() {
    local dir
    for dir in ${UDP_DIRS:-up}; do
        case $dir in
        up | down) udp_run_dir "$dir" "$@" ;;
        *) die "UDP_DIRS: unknown direction $dir (up, down)" ;;
        esac
    done
}

# udp_run_dir DIR NAME SET APP_C APP_S BACK: one run of udp_run in direction DIR (down: iperf3
# -R, the server's end sends); appends "udp NAME SET DIR lost packets percent c_sojourn c_backp
# s_sojourn s_backp": the drops each halyx end counted during the run ("-" when its control API
# did not answer).
udp_run_dir() {
    local dir=$1
    shift
    local name=$1 set=$2 app_c=$3 app_s=$4 out c0 c1 s0 s1 rev=()
    [ "$dir" = down ] && rev=(-R)
    out=$WORK/udp_${name}_${set}_$dir.json
    taskset -a -pc "$app_s" "$IPERF_S" >/dev/null
    c0=$(dgram_drops "$name" "$CTL_C")
    s0=$(dgram_drops "$name" "$CTL_S")
    local tr=
    [ "${TRACE:-0}" = 1 ] && { tr=$WORK/trace_${name}_${set}_udp_$dir; trace_snap "$tr.0"; }
    # A run iperf3 gave up (its control connection failed under load) is noted and left out of
    # the table rather than ending the comparison.
    if ! inc taskset -c "$app_c" iperf3 -c "$DST" -p 5201 -u -b "${UDP_RATE:-200M}" -l "${UDP_LEN:-1200}" -t "$DUR" -J \
        "${rev[@]}" >"$out" 2>>"$WORK/iperf_c.log"; then
        note "iperf3 UDP $dir through $name ($set) failed: $(python3 -c 'import json,sys; print(json.load(open(sys.argv[1])).get("error"))' "$out" 2>/dev/null)"
        taskset -a -pc "$5" "$IPERF_S" >/dev/null
        return 0
    fi
    sleep 0.3
    c1=$(dgram_drops "$name" "$CTL_C")
    s1=$(dgram_drops "$name" "$CTL_S")
    if [ -n "$tr" ]; then
        trace_snap "$tr.1"
        awk -v tag="$name $set udp_$dir" 'NR == FNR {a[$1 " " $2] = $3; next}
            $3 != a[$1 " " $2] {print "trace", tag, $1, $2, $3 - a[$1 " " $2]}' "$tr.0" "$tr.1" >>"$RES"
    fi
    python3 - "$out" "$name" "$set" "$c0" "$c1" "$s0" "$s1" "$dir" >>"$RES" <<'PY' || note "iperf3 UDP $dir through $name ($set) gave no summary"
import json, sys
j = json.load(open(sys.argv[1]))
e = j["end"]
if not (e.get("sum_received") or e.get("sum")):
    sys.exit(f"no summary: {j.get('error')}")
r = e.get("sum_received") or e["sum"]
if "lost_packets" not in r:
    r = e["sum"]
def delta(a, b):
    a, b = a.split(), b.split()
    return " ".join(str(int(y) - int(x)) if x.isdigit() and y.isdigit() else "-" for x, y in zip(a, b))
print(f"udp {sys.argv[2]} {sys.argv[3]} {sys.argv[8]} {r['lost_packets']} {r['packets']} {r['lost_percent']:.4f} "
      f"{delta(sys.argv[4], sys.argv[5])} {delta(sys.argv[6], sys.argv[7])}")
PY
    note "$name UDP ${UDP_RATE:-200M} $dir $set: $(tail -1 "$RES" | cut -d' ' -f5-)"
    taskset -a -pc "$5" "$IPERF_S" >/dev/null
}

iperf_server() {
    bg IPERF_S iperf_s.log ip netns exec "$S" taskset -c "$1" iperf3 -s -p 5201
    wait_listen "$S" 5201 || die "iperf3 server did not start"
}

# profiled NAME SET cmd...: runs cmd, under perf record of both halyx processes when asked.
profiled() {
    local name=$1 set=$2 perf_pid
    shift 2
    if [ "${PROFILE:-0}" != 1 ] || { [ "$name" != halyx ] && [ "$name" != base ]; }; then
        "$@"
        return
    fi
    local tag=$set
    [ "$name" = base ] && tag=base_$set
    bg perf_pid "perf_$tag.log" perf record -e cpu-clock -F 999 -g -p "$TC_PID,$TS_PID" -o "$WORK/perf_$tag.data"
    sleep 0.3
    "$@"
    kill -INT "$perf_pid"
    reap "$perf_pid"
}

measure_tunnel() {
    local name=$1
    if [[ " $SETS " == *" all "* ]]; then
        note "$name, every core"
        "start_$name" "$ALL_CPUS" "$ALL_CPUS"
        if [ "${TCP:-1}" = 1 ]; then
            ping_run "$name" idle
            iperf_run "$name" all 1
            profiled "$name" all iperf_run "$name" all 4
            ping_run "$name" load
        fi
        [ "${UDP:-1}" = 1 ] && udp_run "$name" all "$ALL_CPUS" "$ALL_CPUS" "$ALL_CPUS"
        stop_tunnel
    fi
    [[ " $SETS " == *" pinned "* ]] || return 0
    note "$name, pinned (client $PIN_C, server $PIN_S, iperf3 $PIN_APP)"
    "start_$name" "$PIN_C" "$PIN_S"
    taskset -a -pc "$PIN_APP" "$IPERF_S" >/dev/null
    if [ "${TCP:-1}" = 1 ]; then
        [[ " $SETS " == *" all "* ]] || ping_run "$name" idle
        iperf_run "$name" pinned 1 "$PIN_APP"
        profiled "$name" pinned iperf_run "$name" pinned 4 "$PIN_APP"
        ping_run "$name" pinload
    fi
    [ "${UDP:-1}" = 1 ] && udp_run "$name" pinned "$PIN_C" "$PIN_S" "$PIN_APP"
    taskset -a -pc "$ALL_CPUS" "$IPERF_S" >/dev/null
    stop_tunnel
}

note "load average before: $(cut -d' ' -f1-3 /proc/loadavg)"
iperf_server "$ALL_CPUS"
DST=10.233.1.1
TC_PID=
TS_PID=
note "bare veth"
[ "${TCP:-1}" = 1 ] && ping_run veth idle
if [ "${TCP:-1}" = 1 ] && [[ " $SETS " == *" all "* ]]; then
    iperf_run veth all 1
    iperf_run veth all 4
    ping_run veth load
fi
for round in $(seq "$ROUNDS"); do
    [ "$ROUNDS" -gt 1 ] && note "round $round of $ROUNDS"
    for t in ${TUNNELS-halyx wg ovpn}; do measure_tunnel "$t"; done
done
halt "$IPERF_S"

# --- two shaped links, halyx alone -------------------------------------------------------------
two_links() {
note "two links: A ${RATE_A} Mbit/s, B ${RATE_B} Mbit/s"
veth_pair "$C" "${TAG}b0" 10.233.2.2/24 "$S" "${TAG}b1" 10.233.2.1/24 || die "veth B"
# A path socket bound to link B reaches the server's address through this route.
inc ip route add default via 10.233.2.1 dev "${TAG}b0" metric 200
for spec in "$C ${TAG}a0 $RATE_A" "$S ${TAG}a1 $RATE_A" "$C ${TAG}b0 $RATE_B" "$S ${TAG}b1 $RATE_B"; do
    set -- $spec
    tbf_shape "$1" "$2" "$3" || die "tbf on $2"
done
HALYX_PATHS=("${TAG}a0" "${TAG}b0")
iperf_server "$LINK_CPUS"
start_halyx "$LINK_CPUS" "$LINK_CPUS"
sleep 1
rxb() { ins cat "/sys/class/net/$1/statistics/rx_bytes"; }
# Frame bytes the server side received on both links (what tbf meters: the Ethernet header
# counts, preamble and FCS do not), with a time stamp.
links_now() { echo "$(rxb "${TAG}a1") $(rxb "${TAG}b1") $(date +%s.%N)"; }
tc_drops() { ip netns exec "$C" tc -s qdisc show dev "$1" | awk '/dropped/ {gsub(",", "", $7); print $7; exit}'; }
da0=$(tc_drops "${TAG}a0")
db0=$(tc_drops "${TAG}b0")
read -r a0 b0 t0 < <(links_now)
# The same counters inside the transfer, from 1 s after its start to 1 s before its end: the
# whole-run figure also holds iperf3's set-up and wind-down, when the links idle.
( sleep 1; links_now; sleep $((DUR - 2)); links_now ) >"$WORK/agg_window.txt" &
WIN_PID=$!
iperf_run halyx2 agg 4 "$LINK_CPUS"
wait "$WIN_PID"
read -r a1 b1 t1 < <(links_now)
da1=$(tc_drops "${TAG}a0")
db1=$(tc_drops "${TAG}b0")
{ read -r wa0 wb0 wt0; read -r wa1 wb1 wt1; } <"$WORK/agg_window.txt"
echo "agg $RATE_A $RATE_B $((a1 - a0)) $((b1 - b0)) $t0 $t1 $((wa1 - wa0)) $((wb1 - wb0)) $wt0 $wt1 $((da1 - da0)) $((db1 - db0))" >>"$RES"

note "failover: a link blackholed mid-download"
PROBE=$ROOT/bench/stall_probe.py
bg RX_PID probe_rx.log ip netns exec "$C" python3 "$PROBE" rx 10.77.0.2 5301 "$WORK/stall.json"
sleep 0.5
crx() { inc cat "/sys/class/net/$1/statistics/rx_bytes"; }
fa0=$(crx "${TAG}a0")
fb0=$(crx "${TAG}b0")
bg TX_PID probe_tx.log ip netns exec "$S" python3 "$PROBE" tx 10.77.0.2 5301 9
bg PING_PID ping_failover.txt ip netns exec "$C" ping -n -D -i 0.01 -w 10 10.77.0.1
sleep 3
bh0=$(date +%s.%N)
fa1=$(crx "${TAG}a0")
fb1=$(crx "${TAG}b0")
# The link that carried more of the download so far goes dark: losing an idle link costs nothing.
dark=a
[ $((fb1 - fb0)) -gt $((fa1 - fa0)) ] && dark=b
inc iptables -I INPUT -i "${TAG}${dark}0" -j DROP || die "iptables (client)"
ins iptables -I INPUT -i "${TAG}${dark}1" -j DROP || die "iptables (server)"
bh=$(date +%s.%N)
reap "$TX_PID" || die "failover sender"
reap "$RX_PID" || die "failover receiver"
reap "$PING_PID"
# The stall is the longest wait that began once the rules were in (a little before, for the
# time the two iptables calls take); the longest wait before them is printed beside it.
python3 - "$WORK/stall.json" "$WORK/ping_failover.txt" "$bh0" "$bh" $((fa1 - fa0)) $((fb1 - fb0)) "$dark" >>"$RES" <<'PY' || die "failover figures"
import json, re, sys
s = json.load(open(sys.argv[1]))
bh0, bh = float(sys.argv[3]), float(sys.argv[4])
after = [g for st, g in s["gaps"] if s["wall_start"] + st >= bh0 - 0.02]
before = [g for st, g in s["gaps"] if s["wall_start"] + st < bh0 - 0.02]
ts = [float(m.group(1)) for m in re.finditer(r"^\[([0-9.]+)\].*time=", open(sys.argv[2]).read(), re.M)]
pgaps = [b - a for a, b in zip(ts, ts[1:]) if b >= bh0]
print(f"failover {max(after, default=0) * 1000:.1f} {max(before, default=0) * 1000:.1f} {s['bytes']} {s['seconds']:.2f} "
      f"{max(pgaps, default=0) * 1000:.1f} {(bh - bh0) * 1000:.1f} {sys.argv[5]} {sys.argv[6]} {sys.argv[7]}")
PY
stop_tunnel
halt "$IPERF_S"
}
[ "${LINKS:-1}" = 1 ] && two_links

# --- many clients through one server -----------------------------------------------------------
# MANY client processes, each in a namespace of its own with its own veth pair to the server's
# namespace, one server; one iperf3 TCP stream per client to an iperf3 server of its own. Per
# round: one client alone, then all at once, then the same client alone again on the same
# connection (a connection squeezed by the busy period must get its speed back); at the end the
# same client once more on a new connection. The server's voluntary context switches per MB tell
# how often its loop woke for the bytes it carried.
# many_sweep: client 0 sends one UDP datagram to each of the 65,535 ports of the server's tunnel
# address (a new reorder flow each) over SWEEP_S (5) seconds, with a ping every 10 ms beside it;
# appends "sweep KIND median max replies sent" for an idle ping and the ping during the sweep.
many_sweep() {
    local secs=${SWEEP_S:-5} kind spid
    for kind in idle during; do
        spid=
        if [ "$kind" = during ]; then
            ip netns exec "${TAG}k0" python3 - "$secs" >"$WORK/sweep.log" 2>&1 <<'PY' &
import socket, sys, time
secs = float(sys.argv[1])
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
t0 = time.monotonic()
for port in range(1, 65536):
    try:
        s.sendto(b"sweep", ("10.77.0.1", port))
    except OSError:
        pass
    if port % 256 == 0:
        ahead = t0 + secs * port / 65535 - time.monotonic()
        if ahead > 0:
            time.sleep(ahead)
print(f"swept 65535 ports in {time.monotonic() - t0:.2f} s")
PY
            spid=$!
        fi
        ip netns exec "${TAG}k0" ping -n -i 0.01 -c $((${secs%.*} * 100)) -W 2 10.77.0.1 >"$WORK/ping_sweep_$kind.txt" 2>&1
        [ -n "$spid" ] && wait "$spid"
        python3 - "$WORK/ping_sweep_$kind.txt" "$kind" >>"$RES" <<'PY'
import re, statistics, sys
txt = open(sys.argv[1]).read()
t = [float(m.group(1)) for m in re.finditer(r"time=([0-9.]+) ms", txt)]
m = re.search(r"(\d+) packets transmitted", txt)
print(f"sweep {sys.argv[2]} {statistics.median(t) if t else 0:.3f} {max(t, default=0):.3f} {len(t)} {m.group(1) if m else 0}")
PY
        note "sweep ping $kind: $(tail -1 "$RES" | cut -d' ' -f3-)"
    done
}

# cpus_except LIST: every core of the machine that is not in the cpu list LIST (as "0,1,4-7").
cpus_except() {
    python3 - "$1" "$(nproc)" <<'PY'
import sys
out = set()
for part in sys.argv[1].split(","):
    a, _, b = part.partition("-")
    out.update(range(int(a), int(b or a) + 1))
print(",".join(str(c) for c in range(int(sys.argv[2])) if c not in out))
PY
}

# cores_busy LIST: the time the cores in the cpu list LIST (as "2,3" or "0-1,4") ran processes so
# far (user, nice and system time from /proc/stat, in clock ticks). Interrupt and softirq time is
# left out: the kernel may book there the packet work a process does in its own system calls.
cores_busy() {
    python3 - "$1" <<'PY'
import sys
want = set()
for part in sys.argv[1].split(","):
    a, _, b = part.partition("-")
    want.update(range(int(a), int(b or a) + 1))
busy = 0
for line in open("/proc/stat"):
    f = line.split()
    if f[0].startswith("cpu") and f[0][3:].isdigit() and int(f[0][3:]) in want:
        busy += sum(int(f[i]) for i in (1, 2, 3))
print(busy)
PY
}

# many_server_rx: "socket_drops datagrams receives" of the many-client server so far: what its
# namespace's UDP sockets dropped for want of room (UdpRcvbufErrors) and what its one socket gave.
many_server_rx() {
    local d
    d=$(ip netns exec "$S" nstat -asz 2>/dev/null | awk '$1 == "UdpRcvbufErrors" {print $2}')
    "$HALYX" --status --control-port "$CTL_S" 2>/dev/null |
        sed -n "s|.*udp tx=[0-9]*/[0-9]* ([^)]*) rx=\([0-9]*\)/\([0-9]*\).*|${d:-0} \1 \2|p" | grep . || echo "${d:-0} 0 0"
}

# many_clients SET: the many-client case in the layout SET (pinned, spread or all; see MANY_SET).
many_clients() {
    local n=$MANY i ns set=$1 pc ps app
    case $set in
    pinned) pc=$PIN_C ps=$PIN_S app=$PIN_APP ;;
    spread) ps=$PIN_S pc=$(cpus_except "$PIN_S") app=$pc ;;
    all) pc=$ALL_CPUS ps=$ALL_CPUS app=$ALL_CPUS ;;
    *) die "MANY_SET: unknown layout $set (pinned, spread, all)" ;;
    esac
    note "many clients: $n, $set (clients $pc, server $ps, iperf3 $app)"
    echo "manyset $set $pc $ps $app" >>"$RES"
    MANY_NS=()
    for i in $(seq 0 $((n - 1))); do
        ns=${TAG}k$i
        netns_new "$ns" || die "netns add $ns"
        MANY_NS+=("$ns")
        veth_pair "$ns" "${TAG}m${i}a" "10.234.$i.2/24" "$S" "${TAG}m${i}b" "10.234.$i.1/24" || die "veth $i"
        ip netns exec "$ns" ip route add default via "10.234.$i.1" dev "${TAG}m${i}a"
    done
    # A user of its own per client: one user's sessions are bounded.
    MANY_KEYS=()
    local users=()
    for i in $(seq 0 $((n - 1))); do
        MANY_KEYS[$i]=$("$HALYX" --genkey) || die "halyx --genkey"
        users+=(--user "many$i:${MANY_KEYS[$i]}")
    done
    # SWEEP=1: the reorder engines on at both ends, for the port sweep.
    local rcfg=()
    if [ "${SWEEP:-0}" = 1 ]; then
        printf '[Reorder]\nEnabled = on\n' >"$WORK/reorder.ini"
        rcfg=(--config "$WORK/reorder.ini")
    fi
    local args=("${rcfg[@]}" --mode server --listen 0.0.0.0:4434 --subnet 10.77.0.0/24 --tun-name "${TAG}h9"
        --cert "$WORK/server.pem" --key "$WORK/server.key" "${users[@]}" --max-clients $((n + 4))
        --control-port "$CTL_S" ${HALYX_ARGS:-})
    bg MS_PID many_s.log ip netns exec "$S" taskset -c "$ps" "$HALYX" "${args[@]}"
    wait_for many_s.log "halyx server ready" 20 "$MS_PID" || die "halyx server (many clients) did not start"
    MC_PIDS=()
    many_client_up() {
        local i=$1 pid ctl=()
        # Client 0's control API: its paths' state after each phase goes to the work directory.
        [ "$i" = 0 ] && ctl=(--control-port "$CTL_C" "${rcfg[@]}")
        [ "$i" != 0 ] && [ "${MANY_STATUS:-0}" = 1 ] && ctl=(--control-port "$((CTL_C + 40 + i))")
        bg pid "many_c$i.log" env SSL_CERT_DIR="$WORK/cadir" ip netns exec "${TAG}k$i" taskset -c "$pc" "$HALYX" \
            --mode client --server "10.234.$i.1:4434" --tls-server-name bench.halyx --user "many$i:${MANY_KEYS[$i]}" \
            --tun-name "${TAG}t$i" --path "${TAG}m${i}a" "${ctl[@]}" ${HALYX_ARGS:-}
        MC_PIDS[$i]=$pid
    }
    for i in $(seq 0 $((n - 1))); do many_client_up "$i"; done
    for i in $(seq 0 $((n - 1))); do
        wait_for "many_c$i.log" "→ ESTABLISHED" 30 "${MC_PIDS[$i]}" || die "many-client $i did not connect"
        wait_ping "${TAG}k$i" 10.77.0.1 || die "no ping through many-client $i"
    done
    local ips=()
    for i in $(seq 0 $((n - 1))); do
        bg "IPS_$i" "many_iperf_s$i.log" ip netns exec "$S" taskset -c "$app" iperf3 -s -p $((5300 + i))
        local v="IPS_$i"
        ips+=("${!v}")
    done
    sleep 0.5
    # many_phase PHASE ROUND IDX...: one iperf3 stream for each client index at once; appends
    # "many PHASE ROUND IDX bits/s" per client and "manyw PHASE ROUND bytes vcsw cpu_ms" of the server.
    many_phase() {
        local phase=$1 round=$2 pids=() j k w0 w1 c0 c1 b0 b1 rate=
        shift 2
        case $phase in slow*) rate=$MANY_SLOW ;; esac
        local st_c= st_s=
        if [ "$phase" = slowst ]; then
            bg st_c strace_many_c.log strace -c -f -o "$WORK/strace_many_c.txt" -p "${MC_PIDS[0]}"
            bg st_s strace_many_s.log strace -c -f -o "$WORK/strace_many_s.txt" -p "$MS_PID"
            sleep 0.3
        fi
        w0=$(awk '/^voluntary_ctxt_switches/ {print $2}' "/proc/$MS_PID/status")
        # Time the server and the clients were ready to run but waited for a core (ns).
        local rw0 rw1 qw0=0 qw1=0
        rw0=$(awk '{print $2}' "/proc/$MS_PID/schedstat")
        for q in "${MC_PIDS[@]}"; do qw0=$((qw0 + $(awk '{print $2}' "/proc/$q/schedstat"))); done
        c0=$(cpu_ticks "$MS_PID")
        # What else ran on the server's cores (the layout means them for the server alone).
        local cb0 cb1
        cb0=$(cores_busy "$ps")
        local q0=0 q1=0 q v0=0 v1=0 qc0=() qs0=()
        for q in "${MC_PIDS[@]}"; do
            qc0+=("$(cpu_ticks "$q")")
            qs0+=("$(awk '{print $2}' "/proc/$q/schedstat")")
            q0=$((q0 + ${qc0[-1]}))
            v0=$((v0 + $(awk '/^voluntary_ctxt_switches/ {print $2}' "/proc/$q/status")))
        done
        b0=$(ins cat /sys/class/net/"${TAG}h9"/statistics/rx_bytes)
        local k0 k1
        k0="$(many_server_rx)"
        local perf_pid= perf_c=
        if [ "$phase" = slowpf ] || { [ "${MANY_PROFILE:-0}" = 1 ] && { [ "$phase" = all ] || [ "$phase" = single ]; }; }; then
            bg perf_c "perf_many_c_${set}_$phase.log" perf record -e cpu-clock -F 999 -g -p "${MC_PIDS[0]}" \
                -o "$WORK/perf_many_c_${set}_$phase.data"
        fi
        if [ "${PROFILE:-0}" = 1 ] || [ "$phase" = slowpf ]; then
            bg perf_pid "perf_many_${set}_${phase}_$round.log" perf record -e cpu-clock -F 999 -g -p "$MS_PID" \
                -o "$WORK/perf_many_${set}_${phase}_$round.data"
            sleep 0.3
        fi
        for j in "$@"; do
            ip netns exec "${TAG}k$j" taskset -c "$app" iperf3 -c 10.77.0.1 -p $((5300 + j)) -t "$DUR" -J ${rate:+-b "$rate"} \
                >"$WORK/many_${set}_${phase}_${round}_$j.json" 2>>"$WORK/iperf_c.log" &
            pids+=("$!")
        done
        # MANY_STATUS=1: every client's status and the server's halfway through the phase, and
        # the server namespace's counters (many_mid_*).
        if [ "${MANY_STATUS:-0}" = 1 ] && [ "$#" -gt 1 ]; then
            sleep "$((${DUR%.*} / 2))"
            local mid=$WORK/many_mid_${set}_${phase}_$round
            counters "$S" >"$mid.s0"
            for j in "$@"; do
                local cp=$CTL_C
                [ "$j" != 0 ] && cp=$((CTL_C + 40 + j))
                "$HALYX" --status --control-port "$cp" >"$mid.c$j" 2>&1
                # What holds each inner TCP sender back (busy / rwnd_limited / sndbuf_limited, cwnd, rtt).
                ip netns exec "${TAG}k$j" ss -tin dst 10.77.0.1 >"$mid.ss$j" 2>&1
            done
            # What waits in each client's TUN for its halyx to read (the qdisc's backlog, three
            # looks 0.1 s apart) and what the server namespace's receivers hold (Recv-Q).
            for k in 1 2 3; do
                for j in "$@"; do
                    ip netns exec "${TAG}k$j" tc -s qdisc show dev "${TAG}t$j" 2>&1 | sed -n 's/^ *backlog /backlog /p' |
                        sed "s/^/c$j /" >>"$mid.tunq"
                done
                ins tc -s qdisc show dev "${TAG}h9" 2>&1 | sed -n 's/^ *backlog /backlog /p' | sed 's/^/srv /' >>"$mid.tunq"
                # The server's socket: the bytes waiting for its loop to read (Recv-Q).
                ins ss -uanm sport = :4434 2>&1 | sed -n '2p' | sed 's/^/sock /' >>"$mid.tunq"
                sleep 0.1
            done
            ins ss -tin src 10.77.0.1 >"$mid.ssrv" 2>&1
            "$HALYX" --status --control-port "$CTL_S" >"$mid.srv" 2>&1
            sleep 1
            counters "$S" >"$mid.s1"
        fi
        for k in "${pids[@]}"; do wait "$k" || die "iperf3 many-client $phase $round"; done
        if [ -n "$st_c" ]; then
            kill -INT "$st_c" "$st_s"
            reap "$st_c"
            reap "$st_s"
        fi
        if [ -n "$perf_c" ]; then
            kill -INT "$perf_c"
            reap "$perf_c"
            perf report -i "$WORK/perf_many_c_${set}_$phase.data" --no-children --sort dso,symbol --stdio -g none \
                2>/dev/null | grep '%' | grep -v '^#' | head -60 >"$WORK/perf_many_top_c_${set}_$phase.txt"
        fi
        if [ -n "$perf_pid" ]; then
            kill -INT "$perf_pid"
            reap "$perf_pid"
            perf report -i "$WORK/perf_many_${set}_${phase}_$round.data" --no-children --sort dso,symbol --stdio -g none \
                2>/dev/null | grep '%' | grep -v '^#' | head -40 >"$WORK/perf_many_top_${set}_${phase}_$round.txt"
        fi
        w1=$(awk '/^voluntary_ctxt_switches/ {print $2}' "/proc/$MS_PID/status")
        rw1=$(awk '{print $2}' "/proc/$MS_PID/schedstat")
        for q in "${MC_PIDS[@]}"; do qw1=$((qw1 + $(awk '{print $2}' "/proc/$q/schedstat"))); done
        c1=$(cpu_ticks "$MS_PID")
        cb1=$(cores_busy "$ps")
        for q in "${MC_PIDS[@]}"; do
            q1=$((q1 + $(cpu_ticks "$q")))
            v1=$((v1 + $(awk '/^voluntary_ctxt_switches/ {print $2}' "/proc/$q/status")))
        done
        b1=$(ins cat /sys/class/net/"${TAG}h9"/statistics/rx_bytes)
        k1="$(many_server_rx)"
        echo "manyk $set $phase $round $k0 $k1" >>"$RES"
        # Each sending client's CPU in the phase: a share that follows its CPU time was set by the
        # cores' scheduler, not by the server.
        for j in "$@"; do
            echo "manyc $set $phase $round $j $((($(cpu_ticks "${MC_PIDS[$j]}") - qc0[j]) * 1000 / TCK))" \
                "$((($(awk '{print $2}' "/proc/${MC_PIDS[$j]}/schedstat") - qs0[j]) / 1000000))" >>"$RES"
        done
        for j in "$@"; do
            python3 -c 'import json,sys; print("many", sys.argv[5], sys.argv[2], sys.argv[3], sys.argv[4], json.load(open(sys.argv[1]))["end"]["sum_received"]["bits_per_second"])' \
                "$WORK/many_${set}_${phase}_${round}_$j.json" "$phase" "$round" "$j" "$set" >>"$RES" || die "iperf3 output, many-client $j"
        done
        echo "manyw $set $phase $round $((b1 - b0)) $((w1 - w0)) $(((c1 - c0) * 1000 / TCK)) $(((q1 - q0) * 1000 / TCK)) $((v1 - v0)) $(((rw1 - rw0) / 1000000)) $(((qw1 - qw0) / 1000000)) $(((cb1 - cb0 - (c1 - c0)) * 1000 / TCK))" >>"$RES"
        "$HALYX" --status --control-port "$CTL_C" >"$WORK/many_status_${set}_${phase}_$round.txt" 2>&1
        "$HALYX" --status --control-port "$CTL_S" >"$WORK/many_sstatus_${set}_${phase}_$round.txt" 2>&1
        note "many $set $phase (round $round): $(awk -v m="$set" -v p="$phase" -v r="$round" '$1 == "many" && $2 == m && $3 == p && $4 == r {s += $6; c++} END {printf "%.0f Mbit/s over %d", s / 1e6, c}' "$RES")"
    }
    [ "${SWEEP:-0}" = 1 ] && many_sweep
    local all=() r
    for i in $(seq 0 $((n - 1))); do all+=("$i"); done
    # MANY_SLOW (a rate such as 120M): first client 0 alone at that rate, to show the cost per byte
    # of a connection as slow as one of many.
    # MANY_STRACE=1 then runs it once more with strace -c on client 0 and the server (the syscall
    # counts go to the work directory); MANY_SINGLE=0 leaves out the phases at full speed.
    [ -n "${MANY_SLOW:-}" ] && many_phase slow 1 0
    [ -n "${MANY_SLOW:-}" ] && [ "${MANY_STRACE:-0}" = 1 ] && many_phase slowst 1 0
    # MANY_PROFILE=1: once more with perf record on client 0 and the server, and client 0 is
    # profiled alone and while all send.
    [ -n "${MANY_SLOW:-}" ] && [ "${MANY_PROFILE:-0}" = 1 ] && many_phase slowpf 1 0
    [ "${MANY_SINGLE:-1}" = 0 ] && MANY_ROUNDS=0
    for r in $(seq "${MANY_ROUNDS:-1}"); do
        many_phase single "$r" 0
        many_phase all "$r" "${all[@]}"
        many_phase after "$r" 0
        sleep 1
        many_phase later "$r" 0
    done
    if [ "${MANY_SINGLE:-1}" != 0 ]; then
        halt "${MC_PIDS[0]}"
        many_client_up 0
        wait_for many_c0.log "→ ESTABLISHED" 30 "${MC_PIDS[0]}" || die "many-client 0 did not reconnect"
        wait_ping "${TAG}k0" 10.77.0.1 || die "no ping through many-client 0 after reconnecting"
        many_phase fresh 1 0
    fi
    for i in $(seq 0 $((n - 1))); do halt "${MC_PIDS[$i]}"; done
    for k in "${ips[@]}"; do halt "$k"; done
    halt "$MS_PID"
    for ns in "${MANY_NS[@]}"; do ip netns del "$ns" 2>/dev/null; done
    MANY_NS=()
    # The server ends of the veth pairs go with their namespaces, a little later: the next layout
    # makes them again under the same names.
    for i in $(seq 0 $((n - 1))); do
        for k in $(seq 50); do ins ip link show "${TAG}m${i}b" >/dev/null 2>&1 || break; sleep 0.1; done
    done
}
if [ "${MANY:-0}" -gt 0 ]; then
    for set in ${MANY_SET:-pinned}; do many_clients "$set"; done
fi

if [ "${PROFILE:-0}" = 1 ]; then
    for set in all pinned base_all base_pinned; do
        [ -s "$WORK/perf_$set.data" ] || continue
        perf report -i "$WORK/perf_$set.data" --no-children --sort comm,dso,symbol --stdio -g none 2>/dev/null |
            grep '%' | grep -v '^#' | head -30 >"$WORK/perf_top_$set.txt"
    done
    KEEP=1
fi

# --- the table ---------------------------------------------------------------------------------
python3 - "$RES" "$DUR" "$(nproc)" "$PIN_C" "$PIN_S" "${UDP_RATE:-200M}" "${UDP_LEN:-1200}" <<'PY'
import os, sys
lines = [l.split() for l in open(sys.argv[1])]
dur, ncpu, pin_c, pin_s = sys.argv[2], sys.argv[3], sys.argv[4], sys.argv[5]
udp_rate, udp_len = sys.argv[6], sys.argv[7]
import statistics
# (median bits/s, bytes, client CPU ms, server CPU ms): the median rate of the rounds, the bytes
# and CPU times summed over them.
runs, pings, pkts, hops = {}, {}, {}, {}
for l in lines:
    if l[0] == "pkts":
        pkts.setdefault(l[1], []).append(int(l[3]) / int(l[4]))
    if l[0] == "tput":
        runs.setdefault((l[1], l[2], int(l[3])), []).append((float(l[4]), int(l[5]), int(l[6]), int(l[7])))
    elif l[0] == "ping":
        pings.setdefault((l[1], l[2]), []).append(tuple(map(float, l[3:6])))
    elif l[0] == "hops":
        hops.setdefault(l[1], []).append(list(map(float, l[3:])))
tput = {k: (statistics.median(r[0] for r in v), sum(r[1] for r in v), sum(r[2] for r in v), sum(r[3] for r in v))
        for k, v in runs.items()}
ping = {k: (statistics.median(p[0] for p in v), statistics.mean(p[1] for p in v), max(p[2] for p in v))
        for k, v in pings.items()}
rounds = max((len(v) for v in runs.values()), default=1)
names = {"veth": "bare veth", "halyx": "halyx", "base": "halyx base", "wg": "wireguard-go", "ovpn": "openvpn"}
shown = ["veth", "halyx"] + (["base"] if any(l[0] in ("tput", "udp") and l[1] == "base" for l in lines) else []) + ["wg", "ovpn"]
goals = []

def goal(text, ok):
    goals.append((text, ok))

print(f"\nthroughput, iperf3 TCP client->server, {dur} s per run"
      f"{f', median of {rounds} rounds' if rounds > 1 else ''}; CPU in ms per Gbit (client/server)")
print(f"{'':13}{'1 stream':>22}{'4 streams':>22}{'1 stream pinned':>22}{'4 streams pinned':>22}")
for n in shown:
    row = f"{names[n]:13}"
    for cfg in (("all", 1), ("all", 4), ("pinned", 1), ("pinned", 4)):
        v = tput.get((n,) + cfg)
        if v is None:
            row += f"{'-':>22}"
            continue
        gbit = v[1] * 8 / 1e9
        cpu = f" {v[2] / gbit:.0f}/{v[3] / gbit:.0f}" if n != "veth" and gbit > 0 else ""
        row += f"{v[0] / 1e6:>9.0f} Mbit/s{cpu:>9}"
    print(row)
for peer, want in (("wg", 2.0), ("ovpn", 4.0)) + ((("base", 0.0),) if "base" in shown else ()):
    row = f"{'halyx/' + names[peer]:13}"
    for cfg in (("all", 1), ("all", 4), ("pinned", 1), ("pinned", 4)):
        h, p = tput.get(("halyx",) + cfg), tput.get((peer,) + cfg)
        if not (h and p and p[0] > 0):
            row += f"{'-':>22}"
        else:
            r = h[0] / p[0]
            row += f"{r:>16.2f}x{'':5}"
            if want > 0:
                goal(f"throughput {cfg[1]} stream{'s' if cfg[1] > 1 else ''} ({'every core' if cfg[0] == 'all' else 'pinned'}) >= {want:.0f}x {names[peer]}: {r:.2f}x", r >= want)
    print(row)
print(f"(every core: {ncpu}; pinned: client end on cores {pin_c}, server end on {pin_s})")

print("\nping RTT in ms: median / mean / max")
print(f"{'':13}{'idle':>26}{'under 4 streams':>26}{'4 streams, pinned':>26}")
for n in shown:
    row = f"{names[n]:13}"
    for k in ("idle", "load", "pinload"):
        v = ping.get((n, k))
        row += f"{v[0]:>10.3f} /{v[1]:>6.3f} /{v[2]:>6.2f}" if v else f"{'-':>26}"
    print(row)
if pkts:
    print("  packets on link A per idle ping, both directions (median of the rounds): " +
          ", ".join(f"{names[n]} {statistics.median(pkts[n]):.2f}" for n in shown if n in pkts))
if hops:
    print("  where an idle ping's time goes through halyx, µs (median over the pings, median of the rounds; traced):")
    print(f"  {'':13}" + "".join(f"{h:>10}" for h in ("c wake", "c read>tx", "to s", "s rx>tun", "s tun>tx",
                                                      "back to c", "c rx>tun", "in all")))
    for n in shown:
        if n in hops:
            print(f"  {names[n]:13}" + "".join(f"{statistics.median(c):>10.0f}" for c in zip(*hops[n])))
if ("veth", "idle") in ping:
    for n in shown[1:]:
        if (n, "idle") in ping:
            print(f"  {names[n]} adds {ping[(n, 'idle')][0] - ping[('veth', 'idle')][0]:.3f} ms (median) at idle")
    if ("halyx", "idle") in ping:
        add = ping[("halyx", "idle")][0] - ping[("veth", "idle")][0]
        goal(f"idle RTT added by halyx <= 0.3 ms: {add:.3f} ms", add <= 0.3)
for k, where in (("load", ""), ("pinload", ", pinned")):
    if ("halyx", k) in ping and ("wg", k) in ping:
        h, w = ping[("halyx", k)][0], ping[("wg", k)][0]
        goal(f"RTT under load{where} no worse than wireguard-go's (median): {h:.3f} vs {w:.3f} ms", h <= w)

# "udp NAME SET DIR lost packets percent c_sojourn c_backp s_sojourn s_backp", one per round.
udp = {}
for l in lines:
    if l[0] == "udp":
        udp.setdefault((l[1], l[2], l[3]), []).append(l[4:])
for d, way in (("up", "client->server"), ("down", "server->client")):
    if not any(k[2] == d for k in udp):
        continue
    print(f"\nUDP at a fixed {udp_rate}bit/s, {udp_len}-byte datagrams, {way}, {dur} s per run: packets lost;"
          "\nfor halyx what its ends dropped at their datagram queues (client sojourn/back-pressure, server the same);"
          "\npinned, each iperf3 end on the cores of its tunnel end")
    print(f"{'':13}{'every core':>44}{'pinned':>44}")

    def num(x):
        return int(x) if x.isdigit() else None

    def cell(v):
        lost, pkts = sum(int(r[0]) for r in v), sum(int(r[1]) for r in v)
        pct = 100.0 * lost / pkts if pkts else 0.0
        drops = [num(r[i]) for r in v for i in range(3, 7)]
        text = f"{lost} of {pkts} ({pct:.2f} %)"
        if any(x is None for x in drops):
            text += " drops -"
        elif any(drops):
            per = [sum(num(r[i]) for r in v) for i in range(3, 7)]
            text += f" drops {per[0]}/{per[1]} {per[2]}/{per[3]}"
        return text, pct

    for n in shown:
        row = f"{names[n]:13}"
        for k in ("all", "pinned"):
            v = udp.get((n, k, d))
            row += f"{cell(v)[0]:>44}" if v else f"{'-':>44}"
        print(row)
    for k, where in (("all", "every core"), ("pinned", "pinned")):
        h, w = udp.get(("halyx", k, d)), udp.get(("wg", k, d))
        if h:
            soj = [sum(num(r[i]) or 0 for r in h) for i in (3, 5)]
            goal(f"UDP {udp_rate} {d} ({where}): nothing dropped at halyx's sojourn bound: client {soj[0]}, server {soj[1]}",
                 soj == [0, 0] and all(num(r[i]) is not None for r in h for i in (3, 5)))
        if h and w:
            hp, wp = cell(h)[1], cell(w)[1]
            goal(f"UDP {udp_rate} {d} ({where}) loses no more than wireguard-go: {hp:.2f} % vs {wp:.2f} %", hp <= wp)

for l in lines:
    if l[0] == "agg":
        ra, rb, ba, bb, t0, t1 = float(l[1]), float(l[2]), int(l[3]), int(l[4]), float(l[5]), float(l[6])
        wa, wb, w0, w1, da, db = int(l[7]), int(l[8]), float(l[9]), float(l[10]), l[11], l[12]
        secs, wsecs = t1 - t0, w1 - w0
        whole = (ba + bb) * 8 / secs / 1e6
        wire = (wa + wb) * 8 / wsecs / 1e6
        g = tput[("halyx2", "agg", 4)][0] / 1e6
        print(f"\ntwo links, tbf {ra:.0f} + {rb:.0f} = {ra + rb:.0f} Mbit/s, halyx, 4 streams")
        print(f"  frames across the links, inside the transfer ({wsecs:.1f} s): {wire:.1f} Mbit/s = "
              f"{wire / (ra + rb) * 100:.1f} % of the sum (link A {wa * 8 / wsecs / 1e6:.1f} = "
              f"{wa * 8 / wsecs / 1e6 / ra * 100:.1f} %, link B {wb * 8 / wsecs / 1e6:.1f} = "
              f"{wb * 8 / wsecs / 1e6 / rb * 100:.1f} %)")
        print(f"  the same over the whole iperf3 run ({secs:.1f} s, with its set-up and wind-down): "
              f"{whole:.1f} Mbit/s = {whole / (ra + rb) * 100:.1f} %")
        print(f"  iperf3 goodput {g:.1f} Mbit/s = {g / (ra + rb) * 100:.1f} % of the sum "
              "(inner TCP payload, after every header of both layers)")
        print(f"  packets tbf dropped on the client side: link A {da}, link B {db}")
        goal(f"aggregate >= 95 % of the sum of the rates (frames across the links): {wire / (ra + rb) * 100:.1f} %",
             wire >= 0.95 * (ra + rb))
    if l[0] == "failover":
        stall, pre, nbytes, secs, pgap, rules = (float(l[1]), float(l[2]), int(l[3]), float(l[4]), float(l[5]),
                                                 float(l[6]))
        fa, fb, dark = int(l[7]), int(l[8]), l[9].upper()
        print(f"\nfailover, a download through halyx, the link that carried more of it (here {dark}) blackholed at both ends")
        print(f"  before the blackhole link A carried {fa / 1e6:.1f} MB, link B {fb / 1e6:.1f} MB")
        print(f"  longest wait between two reads of the receiver after the blackhole {stall:.0f} ms "
              f"(before it: {pre:.0f} ms); {nbytes / 1e6:.0f} MB in {secs:.1f} s")
        print(f"  longest gap between ping replies (10 ms apart) after the blackhole {pgap:.0f} ms "
              f"(the two DROP rules took {rules:.0f} ms to put in)")
        goal(f"failover stall < 300 ms: {stall:.0f} ms", stall < 300)

# "manyset SET clients server iperf3" (the cores of a layout), "many SET PHASE ROUND IDX bits/s",
# "manyw SET PHASE ROUND bytes vcsw cpu_ms clients_cpu_ms clients_vcsw server_wait_ms clients_wait_ms
#  others_ms" (others_ms: the time the server's cores ran processes, less the server's own CPU),
# "manyc SET PHASE ROUND IDX cpu_ms wait_ms",
# "manyk SET PHASE ROUND drops0 datagrams0 receives0 drops1 datagrams1 receives1" (many_server_rx)
many, manyw, manyc, manysets, manyk = {}, {}, {}, {}, {}
for l in lines:
    if l[0] == "manyk" and len(l) == 10:
        v = [int(x) for x in l[4:10]]
        manyk[(l[1], l[2], int(l[3]))] = (v[3] - v[0], v[4] - v[1], v[5] - v[2])
    if l[0] == "manyset":
        manysets[l[1]] = l[2:5]
    elif l[0] == "manyc":
        manyc.setdefault((l[1], l[2], int(l[3])), {})[int(l[4])] = (int(l[5]), int(l[6]) if len(l) > 6 else 0)
    elif l[0] == "many":
        many.setdefault((l[1], l[2], int(l[3])), {})[int(l[4])] = float(l[5])
    elif l[0] == "manyw":
        v = [int(x) for x in l[4:12]]
        v += [0] * (7 - len(v))
        manyw[(l[1], l[2], int(l[3]))] = tuple(v) + ((-1,) if len(v) == 7 else ())
layout_text = {
    "pinned": "the clients share two cores as the issue's setting has it (in reality each is a machine of its own)",
    "spread": "the server alone on its cores, the clients and iperf3 on every other core: the server's capacity",
    "all": "everything on every core",
}
for mset, cores in manysets.items():
    keys = [k for k in many if k[0] == mset]
    if not keys:
        continue
    nrounds = max(k[2] for k in keys)
    n = max(len(many[k]) for k in keys)
    print(f"\nmany clients, layout {mset} (clients on {cores[0]}, server on {cores[1]}, iperf3 on {cores[2]}: "
          f"{layout_text.get(mset, '')}):"
          f"\n  {n} clients through one server, one iperf3 TCP stream each, {dur} s per run;"
          "\n  wake-ups as voluntary context switches per MB through the server's TUN, of the server and of all clients; "
          "CPU of the server (its share of one core: the loop is one thread) and of all clients")

    def wake(k):
        if k not in manyw or manyw[k][0] == 0:
            return ""
        rx = ""
        if k in manyk:
            d, g, r = manyk[k]
            rx = f"; server socket dropped {d}, gave {g} datagrams in {r} receives (x{g / r if r else 0:.1f})"
        b, w, c, q, cw, rw, qw, ob = manyw[k]
        return (f"  ({w / (b / 1e6):.1f} wake-ups/MB, clients {cw / (b / 1e6):.1f}; CPU per Gbit: server {c / (b * 8 / 1e9):.0f} ms, "
                f"clients {q / (b * 8 / 1e9):.0f} ms; server {c / (float(dur) * 10):.0f} % of a core, clients {q / 1000:.1f} s; "
                f"waiting for a core: server {rw} ms, clients {qw / 1000:.1f} s"
                f"{f'; other processes on the server cores {max(ob, 0)} ms' if ob >= 0 else ''}{rx})")

    singles, totals, jains, afters, laters = [], [], [], [], []
    for r in range(1, nrounds + 1):
        s1 = many.get((mset, "single", r), {}).get(0)
        a = many.get((mset, "all", r), {})
        if s1 is not None:
            singles.append(s1)
            print(f"  round {r}: client 0 alone {s1 / 1e6:.0f} Mbit/s{wake((mset, 'single', r))}")
        if a:
            x = list(a.values())
            tot = sum(x)
            jain = tot * tot / (len(x) * sum(v * v for v in x)) if any(x) else 0.0
            totals.append(tot)
            jains.append(jain)
            print(f"  round {r}: all {len(x)} at once {tot / 1e6:.0f} Mbit/s, shares {min(x) / 1e6:.0f}-{max(x) / 1e6:.0f} "
                  f"Mbit/s, Jain index {jain:.3f}{wake((mset, 'all', r))}")
            cpu = manyc.get((mset, "all", r), {})
            ks = sorted(k for k in a if k in cpu)
            if len(ks) > 2:
                sx = [a[k] / 1e6 for k in ks]
                cx = [cpu[k][0] for k in ks]
                wx = [cpu[k][1] for k in ks]
                cj = sum(cx) ** 2 / (len(cx) * sum(v * v for v in cx)) if any(cx) else 0.0

                def corr(u, v):
                    return statistics.correlation(u, v) if len(set(u)) > 1 and len(set(v)) > 1 else 0.0
                print(f"    clients' CPU {min(cx)}-{max(cx)} ms each (Jain index {cj:.3f}), waiting for a core "
                      f"{min(wx)}-{max(wx)} ms each; correlation of the share with CPU {corr(sx, cx):.2f}, "
                      f"with the wait {corr(sx, wx):.2f}")
        for ph, keep in (("after", afters), ("later", laters)):
            v = many.get((mset, ph, r), {}).get(0)
            if v is not None:
                keep.append(v)
                when = "right after" if ph == "after" else "1 s later"
                print(f"  round {r}: client 0 alone {when}, same connection, {v / 1e6:.0f} Mbit/s{wake((mset, ph, r))}")
    sl = many.get((mset, "slow", 1), {}).get(0)
    if sl is not None:
        print(f"  client 0 alone at iperf3 -b {os.environ.get('MANY_SLOW', '?')}: {sl / 1e6:.0f} Mbit/s{wake((mset, 'slow', 1))}")
    fr = many.get((mset, "fresh", 1), {}).get(0)
    if fr is not None:
        print(f"  client 0 alone on a new connection {fr / 1e6:.0f} Mbit/s{wake((mset, 'fresh', 1))}")
    if singles and totals:
        one = statistics.median(singles)
        tot = statistics.median(totals)
        goal(f"{n} clients, {mset}: total >= 90 % of one client's: {tot / 1e6:.0f} of {one / 1e6:.0f} Mbit/s "
             f"({tot / one * 100:.0f} %)", tot >= 0.9 * one)
        goal(f"{n} clients, {mset}: Jain index >= 0.9: {min(jains):.3f} (lowest round)", min(jains) >= 0.9)
        if afters:
            aft = min(afters)
            goal(f"after {n} clients, {mset}, the same connection gets >= 90 % of its speed before: "
                 f"{aft / 1e6:.0f} of {one / 1e6:.0f} Mbit/s (lowest round)", aft >= 0.9 * one)

for l in lines:
    if l[0] == "sweep":
        if l[1] == "idle":
            print("\nping through client 0 of the many-client server, every 10 ms, reorder engines on: median / max ms, replies")
        what = "idle" if l[1] == "idle" else "while it sweeps 65,535 UDP ports"
        print(f"  {what}: {float(l[2]):.3f} / {float(l[3]):.2f} ms, {l[4]} of {l[5]} answered")

rq = [l for l in lines if l[0] == "rq"]
if rq:
    print("\nUDP receive queues of the outer sockets while pinging under load, bytes: median / max (samples)")
    for l in rq:
        print(f"  {names.get(l[1], l[1])} {l[2]} {l[3]}: {l[4]} / {l[5]} ({l[6]})")

trace = {}
for l in lines:
    if l[0] == "trace":
        key = (l[1], l[2], l[3])
        trace.setdefault(key, {}).setdefault(f"{l[4]} {l[5]}", []).append(int(l[6]))
if trace:
    print("\nkernel counters per run through each tunnel (median of the rounds; only those that moved)")
    for key in sorted(trace):
        cells = [f"{k}={statistics.median(v):.0f}" for k, v in sorted(trace[key].items())]
        run = f"UDP {key[2][4:]}" if key[2].startswith("udp_") else f"{key[2]}x"
        print(f"  {names.get(key[0], key[0])} {key[1]} {run}: " + ", ".join(cells))

print("\ngoals")
for text, ok in goals:
    print(f"  [{'met' if ok else 'MISSED'}] {text}")
PY
for set in all pinned base_all base_pinned; do
    [ -s "$WORK/perf_top_$set.txt" ] || continue
    echo
    echo "perf (cpu-clock), halyx processes, 4 streams, ${set/base_/base, } cores: top symbols"
    cat "$WORK/perf_top_$set.txt"
done
exit 0
