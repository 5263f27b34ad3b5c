#!/usr/bin/env bash
# A soak of the tunnel under refused sends: a halyx server and client in two network namespaces
# joined by one veth link, a ping through the tunnel every 20 ms, and DROP rules in both
# namespaces' OUTPUT chains that refuse a share of the tunnel's UDP (the sender sees EPERM) for
# the whole run. Prints what the rules dropped, the pings answered, and how often the client
# reconnected (a connection that survives the refusals reconnects 0 times).
#
# Environment: BIN (the halyx executable, default build/release/host/halyx), SECS (length of the
# run, default 120), PROB (share of datagrams refused, default 0.05), KEEP=1 keeps the work
# directory with both logs. Needs root. Exit status 0 when the client never reconnected.
set -uo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
BIN=${BIN:-$top/build/release/host/halyx}
SECS=${SECS:-120}
PROB=${PROB:-0.05}
[ "$(id -u)" -eq 0 ] || { echo "refusal_soak.sh needs root" >&2; exit 1; }
[ -x "$BIN" ] || { echo "no halyx executable at $BIN" >&2; exit 1; }

work=$(mktemp -d /tmp/halyx-soak.XXXXXX)
tag=$$
c=hesoakc$tag s=hesoaks$tag
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill -TERM "$p" 2>/dev/null; done
  sleep 1
  for p in "${pids[@]}"; do kill -KILL "$p" 2>/dev/null; done
  ip netns del "$c" 2>/dev/null
  ip netns del "$s" 2>/dev/null
  [ "${KEEP:-0}" = 1 ] && echo "logs in $work" || rm -rf "$work"
}
trap cleanup EXIT

openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj /CN=soak.halyx -keyout "$work/key.pem" \
  -out "$work/cert.pem" >/dev/null 2>&1 || { echo "openssl failed" >&2; exit 1; }
ip netns add "$c" && ip netns add "$s" || exit 1
ip link add hesa$tag netns "$c" type veth peer name hesb$tag netns "$s" || exit 1
ip -n "$c" addr add 10.242.1.2/24 dev hesa$tag
ip -n "$s" addr add 10.242.1.1/24 dev hesb$tag
for n in "$c" "$s"; do ip -n "$n" link set lo up; done
ip -n "$c" link set hesa$tag up
ip -n "$s" link set hesb$tag up
ip -n "$c" route add default via 10.242.1.1 dev hesa$tag
key=$("$BIN" --genkey)

ip netns exec "$s" "$BIN" --mode server --listen 0.0.0.0:4433 --subnet 10.79.0.0/24 --tun-name hess$tag \
  --cert "$work/cert.pem" --key "$work/key.pem" --auth-key "$key" >"$work/server.log" 2>&1 &
pids+=($!)
sleep 1
ip netns exec "$c" unshare -m --propagation private sh -c "mount -t tmpfs tmpfs /run && exec $BIN --mode client \
  --server 10.242.1.1:4433 --insecure --auth-key $key --path hesa$tag --tun-name hesc$tag" >"$work/client.log" 2>&1 &
pids+=($!)
for _ in $(seq 1 100); do grep -q 'ESTABLISHED' "$work/client.log" && break; sleep 0.2; done
grep -q 'ESTABLISHED' "$work/client.log" || { echo "the tunnel did not come up" >&2; tail "$work/client.log"; exit 1; }

rule="-m statistic --mode random --probability $PROB -j DROP"
ip netns exec "$c" iptables -A OUTPUT -p udp --dport 4433 $rule
ip netns exec "$s" iptables -A OUTPUT -p udp --sport 4433 $rule
pings=$((SECS * 50))
out=$(ip netns exec "$c" ping -q -i 0.02 -c "$pings" -W 1 10.79.0.1 2>&1 | grep 'packets transmitted')
drops() { ip netns exec "$1" iptables -L OUTPUT -v -x -n | awk '$3 == "DROP" { n += $1 } END { print n + 0 }'; }
reconnects=$(grep -c 'RECONNECTING' "$work/client.log")
echo "refused by the rules: client $(drops "$c"), server $(drops "$s") datagrams over ${SECS} s at $PROB"
echo "pings: $out"
echo "client reconnects: $reconnects; refusal lines: client $(grep -c 'send failed' "$work/client.log")," \
  "server $(grep -c 'send failed' "$work/server.log"); server 'socket exception': $(grep -c 'socket exception' "$work/server.log")"
[ "$reconnects" -eq 0 ]
