#!/usr/bin/env bash
# halyx over paths of unequal delay (or several equal links), by hand, as root (not part of CI).
#
# A client namespace and a server namespace, joined by one relay namespace per link:
#
#   client --link i (tbf RATE_i both ways)-- relay ns i [impair_relay, DELAY_i ms each way] -- server
#
# The client reaches the server at one address (10.97.0.1, the relay's listen address in every
# relay namespace); each path socket is pinned to its link, so path i crosses relay i, which
# forwards to the server from its own address: the server sees one peer address per path, as
# behind a NAT. Rates come from tbf (burst 64 kB, queue of 50 ms) on both ends of each client
# link, delay from the relay (no netem).
#
# iperf3's server sits in a namespace behind the server (192.0.2.1), so lane flows and the
# datagram road reach it the same way. Through the tunnel, as downloads (iperf3 -R, server to
# client) unless DIR=up:
#   - TCP through the hybrid TCP lane, 1 and 4 streams;
#   - TCP on the datagram road (lane off), 1 and 4 streams;
#   - UDP at UDP_RATE (default 85 % of the link sum) on the datagram road: loss and goodput.
# Then wireguard-go over link 1 alone (it has one path), through the same relay: TCP with 1 and
# 4 streams and UDP; the lane rows are compared with its TCP rows. Each row prints goodput, its
# ratio to the link sum and to the fastest link, what each link carried (frames the client-side interface received or sent, what tbf meters) and, for
# UDP, the loss iperf3 counted beside what tbf and the relay dropped (and, on the terminal, what
# went missing off the links: dropped by the sender's TUN queue, by the receiver's UDP socket, by
# the receiving end's reorder engine); for TCP, the segments the
# sender's namespace retransmitted (and, on the terminal, each stream's goodput and
# retransmissions); after the datagram rows, what the server's datagram queue refused.
#
# Usage: sudo bash bench/unequal_delay.sh [halyx [halyx2 ...]]   default: build/release/host/halyx
#   With several executables, every round runs each of them in turn (halyx, halyx2, ...: A/B in
#   the same run, interleaved) and the summary prints each one's rows and its ratio to the first.
# Environment: LINKS ("50:10 20:60", RATE:DELAY pairs, Mbit/s and one-way ms), DUR (10) s per
#   iperf3 run (after OMIT (2) s), ROUNDS (1), ROWS ("lane1 lane4 dgram1 dgram4 udp"), WG (1:
#   the wireguard-go rows too), SCHED (the tunnel's default when empty), REORDER (on), CC,
#   UDP_RATE (Mbit/s), DIR (down), PIN_C (0,1) PIN_S (2,3) PIN_R (4,5) PIN_APP (6,7): the cores
#   of the client, the server, the relays and iperf3; HALYX_ARGS (more options for both halyx
#   ends); PREFIX (dl: every namespace and interface starts with it); KEEP=1 keeps the logs; SS=1
#   samples the TCP senders with `ss -tin` every second (ss-*.log in the work directory). The
#   3 x 100 Mbit/s case: LINKS="100:0 100:0 100:0".
set -uo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
source "$top/scripts/two_links.sh"
bins=("$@")
[ ${#bins[@]} -gt 0 ] || bins=("$top/build/release/host/halyx")
HALYX=${bins[0]}
RELAY=${RELAY:-$(dirname "$(dirname "$HALYX")")/tests/tools/impair_relay}
[ -x "$RELAY" ] || RELAY=$top/build/release/tests/tools/impair_relay
LINKS=${LINKS:-50:10 20:60}
DUR=${DUR:-10}
OMIT=${OMIT:-2}
ROUNDS=${ROUNDS:-1}
ROWS=${ROWS:-lane1 lane4 dgram1 dgram4 udp}
WG=${WG:-1}
DIR=${DIR:-down}
PIN_C=${PIN_C:-0,1} PIN_S=${PIN_S:-2,3} PIN_R=${PIN_R:-4,5} PIN_APP=${PIN_APP:-6,7}
if [ "$(id -u)" -ne 0 ]; then echo "needs root (namespaces, TUN devices)" >&2; exit 1; fi
for b in "${bins[@]}" "$RELAY"; do [ -x "$b" ] || { echo "no executable at $b" >&2; exit 1; }; done
for t in iperf3 python3 openssl tc taskset; do command -v "$t" >/dev/null || { echo "needs $t" >&2; exit 1; }; done
[ "$WG" = 1 ] && for t in wireguard-go wg nsenter; do command -v "$t" >/dev/null || { echo "needs $t (or WG=0)" >&2; exit 1; }; done

read -r -a link_specs <<<"$LINKS"
nl=${#link_specs[@]}
rates=() delays=()
for s in "${link_specs[@]}"; do rates+=("${s%%:*}"); delays+=("${s##*:}"); done
sum=0 fastest=0
for r in "${rates[@]}"; do sum=$((sum + r)); [ "$r" -gt "$fastest" ] && fastest=$r; done
UDP_RATE=${UDP_RATE:-$((sum * 85 / 100))}

tag=$(($$ % 1000))
pfx=${PREFIX:-dl}
C=${pfx}c$tag S=${pfx}s$tag X=${pfx}x$tag
bench_begin dl-unequal
work=$WORK
pids=()   # the processes of the tunnel under test
stop_all() { halt_all "${pids[@]}"; pids=(); }

# --- namespaces, links, relays ---------------------------------------------------------------
make_links() {
  local i m r
  netns_new "$C" "$S" "$X" || return 1
  # The far end: the server refuses lane flows to its own addresses, so iperf3 runs one hop
  # behind it, reached through the server's forwarding.
  veth_pair "$S" "${pfx}xa$tag" 10.95.0.1/24 "$X" "${pfx}xb$tag" 10.95.0.2/24 &&
    ip -n "$X" addr add 192.0.2.1/32 dev lo &&
    ip -n "$X" route add default via 10.95.0.1 &&
    ip -n "$S" route add 192.0.2.1/32 via 10.95.0.2 &&
    ip netns exec "$S" sysctl -qw net.ipv4.ip_forward=1 || return 1
  for i in $(seq 1 "$nl"); do
    m=${pfx}m$i$tag r=${rates[$((i - 1))]}
    netns_new "$m" &&
      ip netns exec "$m" sysctl -qw net.ipv4.ip_forward=0 &&
      veth_pair "$C" "${pfx}a$i$tag" "10.98.$i.2/24" "$m" "${pfx}b$i$tag" "10.98.$i.1/24" &&
      veth_pair "$m" "${pfx}c$i$tag" "10.96.$i.2/24" "$S" "${pfx}d$i$tag" "10.96.$i.1/24" &&
      ip -n "$m" addr add 10.97.0.1/32 dev lo &&
      ip -n "$C" route add 10.97.0.1/32 via "10.98.$i.1" dev "${pfx}a$i$tag" metric $((100 * i)) &&
      tbf_shape "$C" "${pfx}a$i$tag" "$r" && tbf_shape "$m" "${pfx}b$i$tag" "$r" || return 1
  done
  server_certs "$work" vpn.bench
}
make_links >"$work/setup.log" 2>&1 || { tail -n 20 "$work/setup.log"; die "set-up"; }
# The relay forwards for so many client addresses and no more (it forgets none): every halyx start
# comes from a new port, two starts a round for each executable, with room for reconnections.
relay_clients=$((ROUNDS * ${#bins[@]} * 2 + 8))
start_relay() {   # start_relay LINK PORT
  local i=$1 d=${delays[$(($1 - 1))]} p
  bg p "relay$i-$2.log" ip netns exec "${pfx}m$i$tag" taskset -c "$PIN_R" "$RELAY" --listen "10.97.0.1:$2" \
    --server "10.96.$i.1:$2" --delay-ms "$d" --seed "$i" --max-clients "$relay_clients"
  wait_for "relay$i-$2.log" "impair_relay listen=" 5 "$p" || die "relay $i did not start"
}
for i in $(seq 1 "$nl"); do start_relay "$i" 4433; done
[ "$WG" = 1 ] && start_relay 1 51820
bg iperf_pid iperf3s.log ip netns exec "$X" taskset -c "$PIN_APP" iperf3 -s -p 5201

key=$("$HALYX" --genkey) || die "halyx --genkey"
cport=$((21000 + tag * 2)) sport=$((21001 + tag * 2))
# write_configs LABEL HYBRID(0/1)
write_configs() {
  local mp="" hy="" i
  [ -n "${SCHED:-}" ] && mp="Scheduler = $SCHED"
  [ -n "${CC:-}" ] && mp="$mp
CC = $CC"
  [ "$2" = 1 ] && hy="[Hybrid]
Enabled = on
Tcp = auto"
  {
    server_ini_head "${pfx}ts$tag" "$work" "bench:$key"
    cat <<EOF
[Multipath]
$mp
[Reorder]
Enabled = ${REORDER:-on}
$hy
EOF
  } >"$work/server-$1.ini"
  {
    cat <<EOF
[Interface]
TunName = ${pfx}tc$tag
[Server]
Address = 10.97.0.1:4433
ServerName = vpn.bench
[Auth]
Username = bench
Key = $key
[Multipath]
$mp
EOF
    for i in $(seq 1 "$nl"); do echo "Path = ${pfx}a$i$tag"; done
    cat <<EOF
[Control]
Port = $cport
[Reorder]
Enabled = ${REORDER:-on}
$hy
EOF
  } >"$work/client-$1.ini"
}
write_configs lane 1
write_configs dgram 0

# Counters of the client's link ends (rx for downloads, tx for uploads) and the drops on the way.
link_bytes() {
  local i f=rx_bytes
  [ "$DIR" = up ] && f=tx_bytes
  for i in $(seq 1 "$nl"); do printf '%s ' "$(ip netns exec "$C" cat "/sys/class/net/${pfx}a$i$tag/statistics/$f")"; done
}
tbf_drops() {
  local i n=0 d
  for i in $(seq 1 "$nl"); do
    d=$(ip netns exec "${pfx}m$i$tag" tc -s qdisc show dev "${pfx}b$i$tag" | sed -n 's/.*dropped \([0-9]*\).*/\1/p' | head -1)
    n=$((n + ${d:-0}))
    d=$(ip netns exec "$C" tc -s qdisc show dev "${pfx}a$i$tag" | sed -n 's/.*dropped \([0-9]*\).*/\1/p' | head -1)
    n=$((n + ${d:-0}))
  done
  echo "$n"
}

# TCP segments the namespace has retransmitted (every flow of it), from its own /proc/net/snmp.
tcp_retrans() {
  ip netns exec "$1" awk '$1 == "Tcp:" { if (!n) { for (i = 2; i <= NF; i++) if ($i == "RetransSegs") k = i; n = 1 } else print $k }' /proc/net/snmp
}

# Where a UDP row's datagrams can go missing off the links: the packets the sender's TUN queue
# dropped (the tunnel end read it too late), the datagrams the receiving namespace's UDP sockets
# had no room for (iperf3 read too late) and what the receiving end's reorder engine dropped.
# Running totals "TUN socket reorder"; wireguard's TUN counts as the tunnel's.
udp_outside() {
  local sns=$S rns=$C stun=${pfx}ts$tag rport=$cport tun_drop sock reo
  [ "$1" = wg ] && stun=${pfx}ws$tag
  [ "$DIR" = up ] && { sns=$C rns=$X stun=${pfx}tc$tag rport=$sport; [ "$1" = wg ] && stun=${pfx}wc$tag; }
  tun_drop=$(ip netns exec "$sns" cat "/sys/class/net/$stun/statistics/tx_dropped" 2>/dev/null || echo 0)
  sock=$(ip netns exec "$rns" awk '$1 == "Udp:" { if (!n) { for (i = 2; i <= NF; i++) if ($i == "RcvbufErrors") k = i; n = 1 } else print $k }' /proc/net/snmp)
  reo=0
  if [ "$1" != wg ]; then
    local rctl=$C
    [ "$DIR" = up ] && rctl=$S
    reo=$(ctl "$rctl" "$rport" '{"cmd":"get_reorder_stats"}' 2>/dev/null | python3 -c '
import json, sys
try:
    r = json.load(sys.stdin)["reorder"]
    print(sum(r[k] for k in ("too_late_drop_count", "too_far_ahead_drop_count", "duplicate_drop_count",
                             "pool_drop_count", "per_flow_limit_drop_count", "reset_discard_count")))
except Exception:
    print(0)')
  fi
  echo "${tun_drop:-0} ${sock:-0} ${reo:-0}"
}

start_halyx() {   # start_halyx LABEL EXECUTABLE TUNNEL
  local p bin=$2 tn=$3
  bg p "server-$tn-$1-$round.log" ip netns exec "$S" taskset -c "$PIN_S" "$bin" --config "$work/server-$1.ini" \
    --control-port "$sport" ${HALYX_ARGS:-}
  pids+=("$p")
  wait_for "server-$tn-$1-$round.log" "halyx server ready" 15 "$p" || die "halyx server did not start ($1)"
  bg p "client-$tn-$1-$round.log" env SSL_CERT_FILE="$work/ca.pem" ip netns exec "$C" taskset -c "$PIN_C" "$bin" \
    --config "$work/client-$1.ini" ${HALYX_ARGS:-}
  pids+=("$p")
  wait_for "client-$tn-$1-$round.log" "→ ESTABLISHED" 20 "$p" || die "halyx client did not connect ($1)"
  wait_ping "$C" 192.0.2.1
  sleep 2   # every path validated and measured before the first run
  client_addr=$(sed -n 's/.*ADDRESS_ASSIGN: IPv4 \([0-9.]*\).*/\1/p' "$work/client-$tn-$1-$round.log" | tail -1)
}

start_wg() {
  wg_up "$PIN_C" "$PIN_S" "${pfx}wc$tag" "${pfx}ws$tag" 10.97.0.1:51820 10.79.0.0/24,10.95.0.0/24,192.0.2.1/32
  pids+=("$TC_PID" "$TS_PID")
  ip -n "$C" route add 192.0.2.1/32 dev "${pfx}wc$tag"
  ip -n "$C" route add 10.95.0.0/24 dev "${pfx}wc$tag"
  client_addr=10.79.0.2
  wait_ping "$C" 192.0.2.1
}

# run_iperf TUNNEL ROW: one iperf3 run, one result line into $work/results.
run_iperf() {
  local tun=$1 row=$2 args=(-c 192.0.2.1 -p 5201 -t "$DUR" -O "$OMIT" -J)
  [ "$DIR" = up ] || args+=(-R)
  case $row in
    *1) args+=(-P 1) ;;
    *4) args+=(-P 4) ;;
    udp) args=(-c 192.0.2.1 -p 5201 -t "$DUR" -J -u -b "${UDP_RATE}M" -l 1200) ;;
  esac
  local b0 b1 d0 d1 t0 t1 f="$work/$tun-$row-$round.json" ns=$C
  local rpid=""
  if [ "$row" = udp ]; then
    # iperf3 3.12 fails UDP against its long-running server here ("unable to read from stream
    # socket"), with -R or without: a one-shot receiver at the far end of the direction measured.
    local rns=$C sns=$X to=$client_addr
    [ "$DIR" = up ] && rns=$X sns=$C to=192.0.2.1
    # Bound to the address the sender aims at: unbound, the answers left from the address of the
    # route back, which the sender's connected socket does not take.
    ip netns exec "$rns" taskset -c "$PIN_APP" timeout $((DUR + 30)) iperf3 -s -1 -p 5202 -B "$to" >"$work/iperf3r-$tun-$round.log" 2>&1 &
    rpid=$!
    sleep 0.5
    ns=$sns
    args=(-c "$to" -p 5202 -t "$DUR" -J -u -b "${UDP_RATE}M" -l 1200)
  fi
  # The TCP sender: the far namespace for downloads, the client's for uploads.
  local tx=$X r0 r1 u0="" u1=""
  [ "$DIR" = up ] && tx=$C
  [ "$row" = udp ] && u0=$(udp_outside "$tun")
  b0=$(link_bytes) d0=$(tbf_drops) r0=$(tcp_retrans "$tx") t0=$(date +%s.%N)
  # SS=1: the TCP senders' state (min_rtt, rtt, cwnd, pacing rate) every second of the run, as
  # `ss -tin` sees it in the sender's namespace, into $work/ss-TUNNEL-ROW-ROUND.log.
  local sspid=""
  if [ "${SS:-0}" = 1 ] && [ "$row" != udp ]; then
    ( while :; do echo "@ $(date +%s.%N)"; ip netns exec "$tx" ss -tin '( sport = :5201 or dport = :5201 )'; sleep 1; done ) \
      >"$work/ss-$tun-$row-$round.log" 2>&1 &
    sspid=$!
  fi
  ip netns exec "$ns" taskset -c "$PIN_APP" timeout $((DUR + OMIT + 30)) iperf3 "${args[@]}" >"$f" 2>&1
  [ -n "$sspid" ] && { kill "$sspid" 2>/dev/null; wait "$sspid" 2>/dev/null; }
  t1=$(date +%s.%N) b1=$(link_bytes) d1=$(tbf_drops) r1=$(tcp_retrans "$tx")
  [ -n "$rpid" ] && { wait "$rpid" 2>/dev/null; }
  if [ "$row" = udp ]; then
    u1=$(udp_outside "$tun")
    python3 - "$u0" "$u1" <<'PY'
import sys
a, b = ([int(x) for x in v.split()] for v in sys.argv[1:3])
d = [y - x for x, y in zip(a, b)]
print(f"    UDP lost off the links: sender TUN queue {d[0]}, receiver socket {d[1]}, reorder drops {d[2]}")
PY
  fi
  if [ "$tun" != wg ]; then
    ctl "$S" "$sport" '{"cmd":"get_status"}' >"$work/status-$tun-$row-$round.json" 2>/dev/null
    ctl "$C" "$cport" '{"cmd":"get_status"}' >"$work/cstatus-$tun-$row-$round.json" 2>/dev/null
    python3 - "$work/status-$tun-$row-$round.json" <<'PY' || true
import json, sys
try:
    st = json.load(open(sys.argv[1]))
    for c in st["clients"]:
        print("    server paths: " + "; ".join(f"{p['path_id']}: srtt {p['srtt_ms']} ms cwnd {p['cwnd']} sent {p['pkt_sent']}" for p in c["paths"]))
except Exception as e:
    print(f"    server paths: no reply ({e!r})")
PY
  fi
  python3 - "$tun" "$row" "$f" "$t0" "$t1" "$b0" "$b1" "$((d1 - d0))" "$((r1 - r0))" "$sum" "$fastest" "$LINKS" "$DUR" "$OMIT" >>"$work/results" <<'PY'
import json, sys
tun, row, f = sys.argv[1:4]
t0, t1 = float(sys.argv[4]), float(sys.argv[5])
b0 = [int(x) for x in sys.argv[6].split()]
b1 = [int(x) for x in sys.argv[7].split()]
drops, retrans = int(sys.argv[8]), int(sys.argv[9])
total, fastest = float(sys.argv[10]), float(sys.argv[11])
rates = [float(s.split(":")[0]) for s in sys.argv[12].split()]
dur, omit = float(sys.argv[13]), float(sys.argv[14])
try:
    j = json.load(open(f))
    end = j["end"]
    if row == "udp":
        # The receiver's view: what arrived, and what went missing on the way.
        s = end.get("sum_received") or end["sum"]
        lost = s.get("lost_percent", 0.0)
        g = s["bits_per_second"] / 1e6
    else:
        g, lost = end["sum_received"]["bits_per_second"] / 1e6, -1.0
        # Each stream's goodput and the retransmissions its sender counted, to stderr (the
        # terminal, not the results file).
        per = []
        for st in end.get("streams", []):
            rx, tx = st.get("receiver", {}), st.get("sender", {})
            per.append(f"{rx.get('bits_per_second', 0) / 1e6:.1f}/{tx.get('retransmits', '?')}")
        if per:
            print("    streams (Mbit/s / retransmits): " + " ".join(per), file=sys.stderr)
except Exception as e:
    print(f"{tun} {row} FAILED {e!r}")
    sys.exit(0)
# Frames over the whole iperf3 run (omitted seconds and set-up included) are spread over the
# measured span, so they read a little low next to the goodput.
span = t1 - t0
links = [(b - a) * 8 / span / 1e6 for a, b in zip(b0, b1)]
print(f"{tun} {row} {g:.2f} {lost:.3f} {drops} {retrans} " + " ".join(f"{x:.2f}" for x in links))
PY
  tail -n 1 "$work/results"
}

uptime | sed 's/^/load: /'
echo "links: $LINKS (Mbit/s:one-way ms); sum $sum, fastest $fastest Mbit/s; ${DIR}load; $DUR s (+$OMIT omitted) per run; UDP at $UDP_RATE Mbit/s; rounds $ROUNDS"
echo "cores: client $PIN_C, server $PIN_S, relays $PIN_R, iperf3 $PIN_APP"
labels=()
for k in "${!bins[@]}"; do
  l=halyx
  [ "$k" -gt 0 ] && l=halyx$((k + 1))
  labels+=("$l")
  echo "$l: ${bins[$k]}"
done
for round in $(seq 1 "$ROUNDS"); do
  lane_rows="" dgram_rows=""
  for r in $ROWS; do case $r in lane*) lane_rows+=" $r" ;; *) dgram_rows+=" $r" ;; esac; done
  for k in "${!bins[@]}"; do
    if [ -n "$lane_rows" ]; then
      start_halyx lane "${bins[$k]}" "${labels[$k]}"
      for r in $lane_rows; do run_iperf "${labels[$k]}" "$r"; done
      stop_all
    fi
    if [ -n "$dgram_rows" ]; then
      start_halyx dgram "${bins[$k]}" "${labels[$k]}"
      for r in $dgram_rows; do run_iperf "${labels[$k]}" "$r"; done
      stop_all
      # Datagrams the server's queue refused over the session (its rows together).
      sed -n 's/.*session drops: \(backpressure=[0-9]*\).*/    server queue drops: \1/p' "$work/server-${labels[$k]}-dgram-$round.log"
    fi
  done
  if [ "$WG" = 1 ]; then
    start_wg
    for r in $ROWS; do case $r in lane*) ;; *) run_iperf wg "$r" ;; esac; done
    stop_all
    ip -n "$S" link del "${pfx}ws$tag" 2>/dev/null; ip -n "$C" link del "${pfx}wc$tag" 2>/dev/null
  fi
done
uptime | sed 's/^/load: /'
python3 - "$work/results" "$sum" "$fastest" "$UDP_RATE" "${labels[@]}" <<'PY'
import statistics, sys
rows = [l.split() for l in open(sys.argv[1]) if "FAILED" not in l]
total, fastest, udp_rate = float(sys.argv[2]), float(sys.argv[3]), float(sys.argv[4])
labels = sys.argv[5:]
names = {"lane1": "TCP lane, 1 stream", "lane4": "TCP lane, 4 streams", "dgram1": "datagram road, 1 stream",
         "dgram4": "datagram road, 4 streams", "udp": f"UDP at {udp_rate:.0f} Mbit/s"}
print(f"\n{'tunnel':<14}{'row':<26}{'Mbit/s':>8}{'/sum':>7}{'/fastest':>9}{'UDP loss %':>11}{'tbf drops':>10}{'TCP retr':>9}"
      "  frames per link (Mbit/s)")
med = {}
for tun in labels + ["wg"]:
    for row in ("lane1", "lane4", "dgram1", "dgram4", "udp"):
        rs = [r for r in rows if r[0] == tun and r[1] == row]
        if not rs:
            continue
        g = statistics.median(float(r[2]) for r in rs)
        med[(tun, row)] = g
        loss = statistics.median(float(r[3]) for r in rs)
        drops = statistics.median(int(r[4]) for r in rs)
        retr = statistics.median(int(r[5]) for r in rs)
        links = [statistics.median(float(r[6 + k]) for r in rs) for k in range(len(rs[0]) - 6)]
        lt = f"{loss:.2f}" if loss >= 0 else "-"
        rt = f"{retr:.0f}" if row != "udp" else "-"
        name = names[row] if tun != "wg" else names[row].replace("datagram road", "one link")
        print(f"{tun:<14}{name:<26}{g:>8.1f}{g / total:>7.2f}{g / fastest:>9.2f}{lt:>11}{drops:>10.0f}{rt:>9}  " +
              " + ".join(f"{x:.1f}" for x in links) + (f"  ({len(rs)} runs)" if len(rs) > 1 else ""))
for tun in labels[1:]:
    for row in ("lane1", "lane4", "dgram1", "dgram4", "udp"):
        if (tun, row) in med and (labels[0], row) in med and med[(labels[0], row)] > 0:
            print(f"{tun} / {labels[0]}, {names[row]}: {med[(tun, row)] / med[(labels[0], row)]:.2f}")
for tun in labels:
    for row, wrow in (("lane1", "dgram1"), ("lane4", "dgram4"), ("dgram1", "dgram1"), ("dgram4", "dgram4"), ("udp", "udp")):
        if (tun, row) in med and ("wg", wrow) in med and med[("wg", wrow)] > 0:
            print(f"{tun} / wireguard-go (one link), {names[row]}: {med[(tun, row)] / med[('wg', wrow)]:.2f}")
PY
