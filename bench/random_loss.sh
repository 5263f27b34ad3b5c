#!/usr/bin/env bash
# halyx and wireguard-go over two links with random loss, in one run, by hand, as root (not part
# of CI).
#
# Two namespaces of its own joined by two veth links shaped by tbf to RATE1 and RATE2 Mbit/s at
# both ends (scripts/two_links.sh); every packet arriving on either link, in either
# namespace, is dropped with probability LOSS by iptables (-m statistic --mode random), so each
# direction of each link loses that share of what crosses it. Per round, through each tunnel in
# turn:
#   - iperf3 TCP, client to server, 1 stream and 4 streams, DUR seconds each;
#   - iperf3 UDP at UDP_RATE (datagrams of UDP_LEN bytes), client to server: the share lost,
#     and for halyx what its client counted dropped at its datagram queue;
# halyx runs with both links as paths (PATHS=1: over link 1 alone, as wireguard-go); wireguard-go
# has one endpoint, so it runs over link 1.
# The bare link 1 (no tunnel) is measured the same way for reference.
# The table gives the medians over the rounds, each tunnel's TCP goodput against the sum of the
# link rates, halyx's against wireguard-go's, and the UDP loss against LOSS.
#
# Usage: sudo bash bench/random_loss.sh [halyx [halyx-to-compare]]   default build/release/host/halyx
# Environment: LOSS (0.05), RATE1 (40), RATE2 (20), DUR (10), ROUNDS (1), UDP_RATE (20M),
#   UDP_LEN (1200), TESTS ("tcp1 tcp4 udp": the runs through each tunnel, in order), SCHED (the daemon's default), CC (the daemon's default), PATHS (2), TUNNELS ("halyx wg
#   bare"; "halyx2" is the second executable), PREFIX (hxl: every namespace and interface starts
#   with it), PIN_C / PIN_S / PIN_APP (cores of the client end, the server end and iperf3;
#   default every core), KEEP=1 keeps the work directory with the logs.
set -uo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
source "$top/scripts/two_links.sh"
LOSS=${LOSS:-0.05}
RATE1=${RATE1:-40}
RATE2=${RATE2:-20}
DUR=${DUR:-10}
ROUNDS=${ROUNDS:-1}
UDP_RATE=${UDP_RATE:-20M}
UDP_LEN=${UDP_LEN:-1200}
TUNNELS=${TUNNELS:-halyx wg bare}
ALL=0-$(($(nproc) - 1))
PIN_C=${PIN_C:-$ALL}
PIN_S=${PIN_S:-$ALL}
PIN_APP=${PIN_APP:-$ALL}
HALYX=${1:-$top/build/release/host/halyx}
HALYX2=${2:-}
if [ "$(id -u)" -ne 0 ]; then
  echo "random_loss.sh needs root (network namespaces, TUN devices, iptables)" >&2
  exit 1
fi
for t in iperf3 wireguard-go wg iptables tc openssl python3 taskset nsenter; do
  command -v "$t" >/dev/null || { echo "needs $t" >&2; exit 1; }
done
[ -x "$HALYX" ] || { echo "no executable at $HALYX" >&2; exit 1; }

P=${PREFIX:-hxl}$(($$ % 1000))
C=${P}c S=${P}s
L1C=${P}a L1S=${P}b L2C=${P}x L2S=${P}y
CTL_C=$((20000 + $$ % 20000))
bench_begin halyx-randloss
RES=$WORK/results
: >"$RES"

# --- links, loss, keys -------------------------------------------------------------------------
two_links_make "$C" "$S" "$L1C" "$L1S" "$L2C" "$L2S" "$RATE1" "$RATE2" >"$WORK/setup.log" 2>&1 || die "links"
for pair in "$C $L1C" "$C $L2C" "$S $L1S" "$S $L2S"; do
  set -- $pair
  ip netns exec "$1" iptables -A INPUT -i "$2" -m statistic --mode random --probability "$LOSS" -j DROP ||
    die "iptables in $1"
done
server_certs "$WORK" bench.halyx >>"$WORK/setup.log" 2>&1 || die "certificates"
wg_keys || die "wireguard keys"
PSK=$("$HALYX" --genkey) || die "halyx --genkey"

# --- tunnels: start_NAME sets TC_PID, TS_PID and DST -------------------------------------------
NSTART=0
start_halyx_bin() {
  local bin=$1 extra=()
  # A fresh TUN name and pool each time: the last server's device (with its route to the pool)
  # may not be gone yet.
  NSTART=$((NSTART + 1))
  [ -n "${SCHED:-}" ] && extra+=(--scheduler "$SCHED")
  [ -n "${CC:-}" ] && extra+=(--cc "$CC")
  local paths=(--path "$L1C")
  [ "${PATHS:-2}" = 1 ] || paths+=(--path "$L2C")
  bg TS_PID halyx_s.log ip netns exec "$S" taskset -c "$PIN_S" "$bin" --mode server --listen 0.0.0.0:4433 --subnet "10.99.$NSTART.0/24" \
    --tun-name "${P}s$NSTART" --cert "$WORK/server.pem" --key "$WORK/server.key" --auth-key "$PSK" "${extra[@]}"
  wait_for halyx_s.log "halyx server ready" 20 "$TS_PID" || die "halyx server did not start"
  bg TC_PID halyx_c.log env SSL_CERT_FILE="$WORK/ca.pem" ip netns exec "$C" taskset -c "$PIN_C" "$bin" --mode client \
    --server 10.98.1.1:4433 --tls-server-name bench.halyx --auth-key "$PSK" --tun-name "${P}c$NSTART" \
    "${paths[@]}" --control-port "$CTL_C" "${extra[@]}"
  wait_for halyx_c.log "→ ESTABLISHED" 20 "$TC_PID" || die "halyx client did not connect"
  DST=10.99.$NSTART.1
  wait_ping "$C" "$DST" 30 || die "no ping through halyx"
  sleep 1   # the second path
}
start_halyx() { start_halyx_bin "$HALYX"; }
start_halyx2() { [ -x "$HALYX2" ] || die "no second executable"; start_halyx_bin "$HALYX2"; }

start_wg() {
  wg_up "$PIN_C" "$PIN_S" "${P}w0" "${P}w1" 10.98.1.1:51820 10.79.0.0/24
  DST=10.79.0.1
  wait_ping "$C" "$DST" 30 || die "no ping through wireguard-go"
}
start_bare() { TC_PID= TS_PID=; DST=10.98.1.1; }
stop_tunnel() {
  [ -n "${TC_PID:-}" ] && halt "$TC_PID"
  [ -n "${TS_PID:-}" ] && halt "$TS_PID"
  TC_PID= TS_PID=
}

# dgram_drops: "dropped sojourn" the halyx client counted at its datagram queue so far.
dgram_drops() {
  "$HALYX" --status --control-port "$CTL_C" 2>/dev/null |
    sed -n 's/.*dgram-tx: sent=[0-9]* dropped=\([0-9]*\) (queue sojourn=\([0-9]*\),.*/\1 \2/p' | grep . || echo "- -"
}

tcp_run() {   # tcp_run NAME ROUND STREAMS
  local out=$WORK/tcp_$1_$2_$3.json bps
  inc taskset -c "$PIN_APP" iperf3 -c "$DST" -p 5201 -t "$DUR" -P "$3" -J >"$out" 2>>"$WORK/iperf_c.log" ||
    { note "$1 TCP ${3}x failed"; echo "tcp $1 $3 0" >>"$RES"; return; }
  bps=$(iperf_rx "$out" bits_per_second)
  echo "tcp $1 $3 $bps" >>"$RES"
  note "$1 round $2 TCP ${3}x: $(python3 -c "print(f'{$bps/1e6:.1f}')") Mbit/s"
}

udp_run() {   # udp_run NAME ROUND
  local out=$WORK/udp_$1_$2.json d0="- -" d1="- -" try ok=0
  case $1 in halyx*) d0=$(dgram_drops) ;; esac
  # iperf3 starts a UDP test with one datagram each way, which the loss takes now and then.
  for try in 1 2 3 4 5; do
    inc taskset -c "$PIN_APP" iperf3 -c "$DST" -p 5201 -u -b "$UDP_RATE" -l "$UDP_LEN" -t "$DUR" -J \
      >"$out" 2>>"$WORK/iperf_c.log" && ! grep -q '"error"' "$out" && { ok=1; break; }
    sleep 1
  done
  [ "$ok" = 1 ] || { note "$1 UDP failed"; return; }
  sleep 0.3
  case $1 in halyx*) d1=$(dgram_drops) ;; esac
  python3 - "$out" "$1" "$d0" "$d1" >>"$RES" <<'PY' || note "$1 UDP output unreadable"
import json, sys
e = json.load(open(sys.argv[1]))["end"]
r = e.get("sum_received") or e["sum"]
if "lost_packets" not in r:
    r = e["sum"]
a, b = sys.argv[3].split(), sys.argv[4].split()
d = " ".join(str(int(y) - int(x)) if x.isdigit() and y.isdigit() else "-" for x, y in zip(a, b))
print(f"udp {sys.argv[2]} {r['lost_percent']:.3f} {r['lost_packets']} {r['packets']} {d}")
PY
  note "$1 round $2 UDP $UDP_RATE: $(tail -1 "$RES" | cut -d' ' -f3-)"
}

bg IPERF_S iperf_s.log ip netns exec "$S" taskset -c "$PIN_APP" iperf3 -s -p 5201
wait_listen "$S" 5201 || die "iperf3 server did not start"
note "links $RATE1 + $RATE2 Mbit/s, random loss $LOSS on each link each way, $DUR s per run, load: $(cut -d' ' -f1-3 /proc/loadavg)"
# status NAME WHAT: the halyx client's view of its paths after WHAT, into status.log.
status() {
  case $1 in halyx*) ;; *) return ;; esac
  { echo "--- $1 after $2"; "$HALYX" --status --control-port "$CTL_C" 2>&1 | grep -E "path|dgram"; } >>"$WORK/status.log"
}
for r in $(seq 1 "$ROUNDS"); do
  for t in $TUNNELS; do
    "start_$t"
    for test in ${TESTS:-tcp1 tcp4 udp}; do
      case $test in
        tcp1) tcp_run "$t" "$r" 1 ;;
        tcp4) tcp_run "$t" "$r" 4 ;;
        udp) udp_run "$t" "$r" ;;
      esac
      status "$t" "$test"
    done
    stop_tunnel
  done
done
[ -s "$WORK/status.log" ] && cat "$WORK/status.log" >&2
note "load at the end: $(cut -d' ' -f1-3 /proc/loadavg)"

python3 - "$RES" "$RATE1" "$RATE2" "$LOSS" <<'PY'
import statistics, sys
rows = [l.split() for l in open(sys.argv[1])]
link_sum = float(sys.argv[2]) + float(sys.argv[3])
loss = float(sys.argv[4]) * 100
names = []
for r in rows:
    if r[1] not in names:
        names.append(r[1])
def tcp(name, streams):
    v = [float(r[3]) / 1e6 for r in rows if r[0] == "tcp" and r[1] == name and r[2] == str(streams)]
    return statistics.median(v) if v else None
def udp(name):
    v = [r for r in rows if r[0] == "udp" and r[1] == name]
    if not v:
        return None, "-"
    return statistics.median(float(x[2]) for x in v), " / ".join(x[5] + " " + x[6] for x in v)
wg1, wg4 = tcp("wg", 1), tcp("wg", 4)
print(f"{'':8} {'TCP 1x':>8} {'/sum':>6} {'/wg':>6} {'TCP 4x':>8} {'/sum':>6} {'/wg':>6} {'UDP loss %':>10} {'-link':>6}  queue drops (all, sojourn)")
for n in names:
    t1, t4 = tcp(n, 1), tcp(n, 4)
    ul, drops = udp(n)
    f = lambda v, d: f"{v / d:6.2f}" if v is not None and d else "     -"
    print(f"{n:8} {t1 or 0:8.1f} {f(t1, link_sum)} {f(t1, wg1)} {t4 or 0:8.1f} {f(t4, link_sum)} {f(t4, wg4)} "
          f"{ul if ul is not None else float('nan'):10.2f} {(ul - loss) if ul is not None else float('nan'):6.2f}  {drops}")
PY
