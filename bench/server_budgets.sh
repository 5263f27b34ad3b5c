#!/usr/bin/env bash
# What one peer can make the server spend, by hand, with the real halyx server in a namespace of
# its own and clients in two others (one veth link each).
#
#   MODE=ooo   h3flood connections (no key) that each write one-byte STREAM frames behind a gap
#              on four streams (--gaps N); prints the server's RSS before, its peak, and after.
#   MODE=icmp  two tunnel clients: client 1 floods TTL-1 pings (500 a second, each drawing a Time
#              Exceeded), client 2 sends ten TTL-1 pings; prints how many answers client 2 got.
#
# Environment: BIN (the halyx executable, default build/release/host/halyx), FLOOD (h3flood,
# default build/release/tests/tools/h3flood), SECS (flood length, default 20), RATE (connections
# a second, default 20), GAPS (frames per stream, default 8192), TAG (prefix of every namespace
# and link name, default hb<pid>), KEEP=1 keeps the logs. Needs root.
set -uo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
BIN=${BIN:-$top/build/release/host/halyx}
FLOOD=${FLOOD:-$top/build/release/tests/tools/h3flood}
MODE=${MODE:-ooo}
SECS=${SECS:-20}
RATE=${RATE:-20}
GAPS=${GAPS:-8192}
tag=${TAG:-hb$$}
[ "$(id -u)" -eq 0 ] || { echo "server_budgets.sh needs root" >&2; exit 1; }
[ -x "$BIN" ] || { echo "no halyx executable at $BIN" >&2; exit 1; }

work=$(mktemp -d /tmp/halyx-budgets.XXXXXX)
s=${tag}s c1=${tag}c1 c2=${tag}c2
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill -TERM "$p" 2>/dev/null; done
  sleep 1
  for p in "${pids[@]}"; do kill -KILL "$p" 2>/dev/null; done
  for n in "$c1" "$c2" "$s"; do ip netns del "$n" 2>/dev/null; done
  [ "${KEEP:-0}" = 1 ] && echo "logs in $work" || rm -rf "$work"
}
trap cleanup EXIT

openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj /CN=test.halyx -keyout "$work/key.pem" \
  -out "$work/cert.pem" >/dev/null 2>&1 || { echo "openssl failed" >&2; exit 1; }
ip netns add "$s" && ip netns add "$c1" && ip netns add "$c2" || exit 1
for i in 1 2; do
  c=${tag}c$i
  ip link add ${tag}a$i netns "$c" type veth peer name ${tag}b$i netns "$s" || exit 1
  ip -n "$c" addr add 10.243.$i.2/24 dev ${tag}a$i
  ip -n "$s" addr add 10.243.$i.1/24 dev ${tag}b$i
  ip -n "$c" link set lo up
  ip -n "$c" link set ${tag}a$i up
  ip -n "$s" link set ${tag}b$i up
  ip -n "$c" route add default via 10.243.$i.1 dev ${tag}a$i
done
ip -n "$s" link set lo up
key=$("$BIN" --genkey)

ip netns exec "$s" "$BIN" --mode server --listen 0.0.0.0:4433 --subnet 10.79.0.0/24 --tun-name ${tag}t \
  --cert "$work/cert.pem" --key "$work/key.pem" --auth-key "$key" >"$work/server.log" 2>&1 &
spid=$!
pids+=($spid)
for _ in $(seq 1 50); do grep -q 'halyx server ready' "$work/server.log" && break; sleep 0.2; done
grep -q 'halyx server ready' "$work/server.log" || { echo "the server did not start" >&2; tail "$work/server.log"; exit 1; }
rss() { awk '/VmRSS/ { print $2 }' /proc/$spid/status; }

if [ "$MODE" = ooo ]; then
  [ -x "$FLOOD" ] || { echo "no h3flood at $FLOOD" >&2; exit 1; }
  before=$(rss)
  ip netns exec "$c1" "$FLOOD" --server 10.243.1.1:4433 --bind 10.243.1.2 --rate "$RATE" --seconds "$SECS" \
    --gaps "$GAPS" >"$work/flood.log" 2>&1 &
  fpid=$!
  pids+=($fpid)
  peak=$before
  while kill -0 $fpid 2>/dev/null; do
    r=$(rss); [ "$r" -gt "$peak" ] && peak=$r
    sleep 0.2
  done
  sleep 6
  echo "server RSS: before ${before} kB, peak ${peak} kB, after $(rss) kB" \
    "(${RATE}/s for ${SECS} s, ${GAPS} gapped frames on each of 4 streams)"
  tail -1 "$work/flood.log"
  exit 0
fi

for i in 1 2; do
  c=${tag}c$i
  ip netns exec "$c" unshare -m --propagation private sh -c "mount -t tmpfs tmpfs /run && exec $BIN --mode client \
    --server 10.243.$i.1:4433 --insecure --auth-key $key --path ${tag}a$i --tun-name ${tag}u$i" >"$work/client$i.log" 2>&1 &
  pids+=($!)
done
for i in 1 2; do
  for _ in $(seq 1 100); do grep -q 'ESTABLISHED' "$work/client$i.log" && break; sleep 0.2; done
  grep -q 'ESTABLISHED' "$work/client$i.log" || { echo "client $i did not come up" >&2; tail "$work/client$i.log"; exit 1; }
done
ip netns exec "$c1" ping -q -t 1 -i 0.002 -c $((SECS * 500)) -W 1 10.79.0.1 >/dev/null 2>&1 &
pids+=($!)
sleep 1
got=$(ip netns exec "$c2" ping -t 1 -i 0.2 -c 10 -W 1 10.79.0.1 2>&1 | grep -c 'Time to live exceeded')
echo "client 2 got $got of 10 Time Exceeded answers while client 1 drew 500 a second"
