#!/usr/bin/env bash
# halyx against wireguard-go and OpenVPN in one run, by hand (as root; not part of CI).
#
# Two network namespaces joined by one veth pair (MTU 1500). Through each tunnel in turn:
# iperf3 TCP with one stream and with four, first with the machine's cores and then with every
# tunnel process pinned to two cores; ping RTT idle and under load; CPU seconds of the tunnel
# processes (both ends) per Gbit carried. Then halyx alone over two tbf-limited links: the
# aggregate against the sum of the two rates, and the longest ping gap when one link is
# blackholed (iptables DROP). Ratios come from the same run.
#
# Targets: throughput >= 2x wireguard-go's and >= 4x OpenVPN's; idle RTT added by the tunnel
# <= 0.3 ms over the raw veth; ping under load no worse than wireguard-go's; aggregate >= 95 % of
# the two rates; failover stall < 300 ms.
#
# Usage: bench/tunnel_compare.sh [path/to/halyx]   (default build/release/host/halyx)
# Environment: SECS (iperf3 seconds, 5), RATE1 / RATE2 (Mbit/s of the two links, 200 / 100).
set -u
ROOT="$(cd "$(dirname "$0")/.." && pwd)"
HALYX=${1:-$ROOT/build/release/host/halyx}
SECS=${SECS:-5}
RATE1=${RATE1:-200}
RATE2=${RATE2:-100}
[ "$(id -u)" = 0 ] || { echo "needs root (network namespaces)" >&2; exit 1; }
[ -x "$HALYX" ] || { echo "halyx not found at $HALYX (bash scripts/build.sh release)" >&2; exit 1; }
for t in wireguard-go wg openvpn iperf3 taskset; do
  command -v "$t" >/dev/null || { echo "missing $t (apt-get install wireguard-go wireguard-tools openvpn iperf3)" >&2; exit 1; }
done

tag=$$
C=hbc$tag S=hbs$tag
W=$(mktemp -d /tmp/halyx-bench.XXXXXX)
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null; done
  sleep 0.3
  for p in "${pids[@]}"; do kill -9 "$p" 2>/dev/null; done
  ip netns del "$C" 2>/dev/null
  ip netns del "$S" 2>/dev/null
  if [ "$KEEP_LOGS" = 1 ]; then echo "logs in $W"; else rm -rf "$W"; fi
}
trap cleanup EXIT
KEEP_LOGS=${KEEP_LOGS:-0}
# Daemons are started with `ip netns exec` itself (never through these functions), so that $! is
# the daemon's own pid.
inc() { ip netns exec "$C" "$@"; }
ins() { ip netns exec "$S" "$@"; }
die() { echo "error: $*" >&2; exit 1; }

ip netns add "$C" && ip netns add "$S" || die "namespaces"
inc ip link set lo up; ins ip link set lo up
ip link add vc$tag netns "$C" mtu 1500 type veth peer name vs$tag netns "$S" mtu 1500 || die "veth"
inc ip addr add 10.90.0.2/24 dev vc$tag; ins ip addr add 10.90.0.1/24 dev vs$tag
inc ip link set vc$tag up; ins ip link set vs$tag up

# Certificates for halyx and OpenVPN, keys for WireGuard.
(
  cd "$W" &&
  openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj "/CN=bench CA" -keyout ca.key -out ca.pem &&
  for n in server client; do
    openssl req -newkey rsa:2048 -nodes -subj "/CN=$n.bench" -keyout $n.key -out $n.csr &&
    printf 'subjectAltName=DNS:%s.bench\n' $n >$n.ext &&
    openssl x509 -req -in $n.csr -CA ca.pem -CAkey ca.key -CAcreateserial -days 2 -extfile $n.ext -out $n.pem || exit 1
  done
) >"$W/certs.log" 2>&1 || die "certificates"
wg genkey >"$W/wgs.key"; wg pubkey <"$W/wgs.key" >"$W/wgs.pub"
wg genkey >"$W/wgc.key"; wg pubkey <"$W/wgc.key" >"$W/wgc.pub"
KEY=$("$HALYX" --genkey)

cpu_ticks() {   # summed utime+stime of the given pids and all their threads
  local t=0 p
  for p in "$@"; do
    [ -r "/proc/$p/stat" ] && t=$((t + $(awk '{print $14 + $15}' "/proc/$p/stat")))
  done
  echo $t
}

wait_for() {   # wait_for SECONDS CMD...: until CMD succeeds
  local n=$(($1 * 10)); shift
  while [ $n -gt 0 ]; do "$@" >/dev/null 2>&1 && return 0; sleep 0.1; n=$((n - 1)); done
  return 1
}

# start_<tunnel>: brings the tunnel up; sets TPIDS (its processes) and TADDR (server side address).
start_halyx() {
  cat >"$W/hs.ini" <<EOF
[Interface]
Listen = 10.90.0.1:$((4433 + N))
Subnet = 10.91.0.0/24
TunName = hxb$tag
[TLS]
Cert = $W/server.pem
Key = $W/server.key
[Auth]
Key = $KEY
${HX_SERVER_EXTRA:-}
EOF
  cat >"$W/hc.ini" <<EOF
[Interface]
TunName = hxc$tag
NoRoutes = yes
[Server]
Address = 10.90.0.1:$((4433 + N))
ServerName = server.bench
[Auth]
Key = $KEY
${HX_CLIENT_EXTRA:-}
EOF
  chmod 600 "$W/hs.ini" "$W/hc.ini"
  ip netns exec "$S" "$HALYX" --config "$W/hs.ini" >"$W/hs.log" 2>&1 &
  local sp=$!
  sleep 0.5
  SSL_CERT_FILE=$W/ca.pem ip netns exec "$C" "$HALYX" --config "$W/hc.ini" >"$W/hc.log" 2>&1 &
  local cp=$!
  pids+=("$sp" "$cp")
  TPIDS="$sp $cp"
  TADDR=10.91.0.1
  wait_for 15 grep -q "ESTABLISHED" "$W/hc.log" || die "halyx did not connect (see $W/hc.log)"
}

start_wg() {
  WG_PROCESS_FOREGROUND=1 ip netns exec "$S" wireguard-go wgs$tag >"$W/wgs.log" 2>&1 &
  local sp=$!
  WG_PROCESS_FOREGROUND=1 ip netns exec "$C" wireguard-go wgc$tag >"$W/wgc.log" 2>&1 &
  local cp=$!
  pids+=("$sp" "$cp")
  wait_for 5 ins ip link show wgs$tag || die "wireguard-go server"
  wait_for 5 inc ip link show wgc$tag || die "wireguard-go client"
  ins wg set wgs$tag private-key "$W/wgs.key" listen-port $((51820 + N)) peer "$(cat "$W/wgc.pub")" allowed-ips 10.92.0.2/32
  inc wg set wgc$tag private-key "$W/wgc.key" peer "$(cat "$W/wgs.pub")" allowed-ips 10.92.0.0/24 \
    endpoint 10.90.0.1:$((51820 + N))
  ins ip addr add 10.92.0.1/24 dev wgs$tag; ins ip link set wgs$tag up
  inc ip addr add 10.92.0.2/24 dev wgc$tag; inc ip link set wgc$tag up
  TPIDS="$sp $cp"
  TADDR=10.92.0.1
}

start_ovpn() {
  ip netns exec "$S" openvpn --dev tun --dev-type tun --proto udp --lport $((1194 + N)) --ifconfig 10.93.0.1 10.93.0.2 --tls-server \
    --ca "$W/ca.pem" --cert "$W/server.pem" --key "$W/server.key" --dh none --verb 1 >"$W/os.log" 2>&1 &
  local sp=$!
  ip netns exec "$C" openvpn --dev tun --dev-type tun --proto udp --remote 10.90.0.1 $((1194 + N)) --nobind --ifconfig 10.93.0.2 10.93.0.1 \
    --tls-client --ca "$W/ca.pem" --cert "$W/client.pem" --key "$W/client.key" --verb 1 >"$W/oc.log" 2>&1 &
  local cp=$!
  pids+=("$sp" "$cp")
  TPIDS="$sp $cp"
  TADDR=10.93.0.1
  wait_for 20 grep -q "Initialization Sequence Completed" "$W/oc.log" || die "OpenVPN did not connect (see $W/oc.log)"
}

N=0   # every start gets ports of its own, so nothing of a previous run answers
stop_tunnel() {
  local p
  for p in $TPIDS; do kill "$p" 2>/dev/null; done
  sleep 1
  for p in $TPIDS; do kill -9 "$p" 2>/dev/null; wait "$p" 2>/dev/null; done
  N=$((N + 1))
}

iperf_gbit() {   # iperf_gbit ADDR STREAMS: received Gbit/s
  inc timeout $((SECS + 15)) iperf3 -c "$1" -P "$2" -t "$SECS" --connect-timeout 3000 -J 2>/dev/null |
    python3 -c 'import json,sys; d=json.load(sys.stdin); print("%.3f" % (d["end"]["sum_received"]["bits_per_second"]/1e9))' 2>/dev/null ||
    echo 0
}

ping_avg() {   # ping_avg ADDR: average RTT in ms of 20 pings
  inc ping -q -c 20 -i 0.05 "$1" 2>/dev/null | awk -F/ '/^rtt/ {print $5}'
}

ins iperf3 -s -D -p 5201 --pidfile "$W/iperf.pid" >/dev/null 2>&1 || die "iperf3 server"
sleep 0.3
pids+=("$(cat "$W/iperf.pid")")

raw_rtt=$(ping_avg 10.90.0.1)
echo "raw veth: idle RTT ${raw_rtt} ms, TCP 1 stream $(iperf_gbit 10.90.0.1 1) Gbit/s"
declare -A R
TUNNELS=${TUNNELS:-halyx wg ovpn}
for t in $TUNNELS; do
  for pin in all 2; do
    "start_$t"
    sleep 1
    if [ "$pin" = 2 ]; then
      for p in $TPIDS; do taskset -a -p -c 0,1 "$p" >/dev/null; done
    fi
    c0=$(cpu_ticks $TPIDS); s0=$(date +%s.%N)
    g1=$(iperf_gbit "$TADDR" 1)
    c1=$(cpu_ticks $TPIDS); s1=$(date +%s.%N)
    g4=$(iperf_gbit "$TADDR" 4)
    idle=$(ping_avg "$TADDR")
    inc timeout 20 iperf3 -c "$TADDR" -P 4 -t 4 --connect-timeout 3000 >/dev/null 2>&1 &
    ld=$!
    sleep 1
    load=$(ping_avg "$TADDR")
    wait "$ld"
    cpu=$(python3 -c "
hz=$(getconf CLK_TCK); sec=($c1-$c0)/hz; gbit=$g1*($s1-$s0)
print('%.2f' % (sec/gbit) if gbit > 0 else 'n/a')")
    R[$t,$pin]="$g1 $g4 $idle $load $cpu"
    stop_tunnel
  done
done

printf '\n%-13s %-5s %10s %10s %9s %9s %12s\n' tunnel cores "1 stream" "4 streams" "idle ms" "load ms" "CPU s/Gbit"
for t in $TUNNELS; do
  for pin in all 2; do
    set -- ${R[$t,$pin]:-0 0 0 0 n/a}
    name=$t; [ $t = wg ] && name=wireguard-go; [ $t = ovpn ] && name=openvpn
    printf '%-13s %-5s %9sG %9sG %9s %9s %12s\n' "$name" "$pin" "$1" "$2" "$3" "$4" "$5"
  done
done
z="0 0 0 0 n/a"
python3 - "$raw_rtt" "${R[halyx,all]:-$z}" "${R[wg,all]:-$z}" "${R[ovpn,all]:-$z}" "${R[halyx,2]:-$z}" "${R[wg,2]:-$z}" "${R[ovpn,2]:-$z}" <<'PY'
import sys
raw = float(sys.argv[1] or 0)
rows = [list(map(lambda x: float(x) if x not in ("n/a", "") else 0.0, a.split())) for a in sys.argv[2:]]
for label, (h, w, o) in (("all cores", rows[0:3]), ("2 cores", rows[3:6])):
    for i, name in ((0, "1 stream"), (1, "4 streams")):
        rw = h[i] / w[i] if w[i] else 0
        ro = h[i] / o[i] if o[i] else 0
        print(f"{label}, {name}: halyx/wireguard-go {rw:.2f} (goal >= 2: {'met' if rw >= 2 else 'missed'}), "
              f"halyx/openvpn {ro:.2f} (goal >= 4: {'met' if ro >= 4 else 'missed'})")
h = rows[0]; w = rows[1]
print(f"idle RTT added by halyx: {h[2] - raw:.3f} ms (goal <= 0.3: {'met' if h[2] - raw <= 0.3 else 'missed'})")
print(f"ping under load: halyx {h[3]:.3f} ms, wireguard-go {w[3]:.3f} ms "
      f"(goal: no worse: {'met' if h[3] <= w[3] else 'missed'})")
PY

# Two links shaped to RATE1 and RATE2: aggregate and failover of halyx.
inc ip link add vd$tag type veth peer name ve$tag netns "$S" 2>/dev/null ||
  ip link add vd$tag netns "$C" type veth peer name ve$tag netns "$S"
inc ip addr add 10.90.1.2/24 dev vd$tag; ins ip addr add 10.90.1.1/24 dev ve$tag
inc ip link set vd$tag up; ins ip link set ve$tag up
inc ip route add default via 10.90.1.1 dev vd$tag metric 200
for x in "$C vc$tag $RATE1" "$S vs$tag $RATE1" "$C vd$tag $RATE2" "$S ve$tag $RATE2"; do
  set -- $x
  ip netns exec "$1" tc qdisc add dev "$2" root tbf rate "${3}mbit" burst 128kb latency 50ms
done
inc ip route add default via 10.90.0.1 dev vc$tag 2>/dev/null
HX_CLIENT_EXTRA=$(printf '[Multipath]\nScheduler = %s\nPath = vc%s\nPath = vd%s\n[Reorder]\nEnabled = on' "${SCHED:-wrr}" "$tag" "$tag")
HX_SERVER_EXTRA=$(printf '[Multipath]\nScheduler = %s\n[Reorder]\nEnabled = on' "${SCHED:-wrr}")
start_halyx
sleep 1
agg=$(iperf_gbit "$TADDR" 4)
python3 -c "a=$agg*1000; s=$RATE1+$RATE2; print(f'two links ($RATE1 + $RATE2 Mbit/s, scheduler ${SCHED:-wrr}): aggregate {a:.1f} Mbit/s = {a/s*100:.0f} % of the sum (goal >= 95 %: {\"met\" if a >= 0.95*s else \"missed\"})')"
# Failover: 10-ms pings; link 1 blackholed after one second; the longest gap between replies.
inc ping -D -i 0.01 -c 400 -W 1 "$TADDR" >"$W/fo.log" 2>&1 &
fp=$!
sleep 1
inc iptables -I OUTPUT -o vc$tag -j DROP; inc iptables -I INPUT -i vc$tag -j DROP
wait "$fp"
python3 - "$W/fo.log" <<'PY'
import re, sys
ts = [float(m.group(1)) for m in (re.match(r"\[([0-9.]+)\] \d+ bytes from", l) for l in open(sys.argv[1])) if m]
gap = max((b - a for a, b in zip(ts, ts[1:])), default=0) * 1000
print(f"failover (link 1 blackholed): longest gap between ping replies {gap:.0f} ms (goal < 300: {'met' if gap < 300 else 'missed'})")
PY
stop_tunnel
