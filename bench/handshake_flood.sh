#!/usr/bin/env bash
# A handshake-only flood against the real server, measured by hand: what the server's memory
# does and whether a client with a key still gets in while it lasts.
#
# Two namespaces joined by one veth pair: the server side runs `halyx` (release build) from a
# configuration written here; the other side runs h3flood, which opens RATE connections a second
# for FLOOD_S seconds from SOURCES addresses (each completes its handshake and never sends a request)
# and, from one more address, a probe every PROBE_MS that sends a CONNECT-IP with a valid key and
# reports how long it took from its first packet to the 200.
#
# Prints h3flood's lines, the server's RSS once a second, and at the end RSS before, peak and
# after (AFTER_S seconds after the flood), with the probes answered and the slowest of them.
#
# Environment: SOURCES (default 1), RATE (500), FLOOD_S (60), PROBE_MS (1000), AFTER_S (20),
# TAG (names of namespaces and links, default hxfl), PERF=1 records the server with perf for
# the flood's length (perf.data in the work directory), WRAP runs the server under a command
# (e.g. WRAP="heaptrack -o /tmp/ht"), NICE runs the three processes at that nice value, KEEP=1
# keeps the work directory, HALYX names another server binary (an older build, to compare).
# Needs root and build/release.
set -uo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
source "$top/scripts/two_links.sh"
SOURCES=${SOURCES:-1} RATE=${RATE:-500} FLOOD_S=${FLOOD_S:-60} PROBE_MS=${PROBE_MS:-1000} AFTER_S=${AFTER_S:-20}
tag=${TAG:-hxfl}
srv=$tag-srv fl=$tag-fl la=$tag-a lb=$tag-b
halyx=${HALYX:-$top/build/release/host/halyx}
flood=$top/build/release/tests/tools/h3flood
[ -x "$halyx" ] && [ -x "$flood" ] || { echo "build the release flavour first" >&2; exit 2; }
work=$(mktemp -d /tmp/halyx-flood.XXXXXX)
server_pid="" perf_pid=""
# NICE (e.g. -10) runs the server, the flood and the probe at that priority: on a machine busy
# with other work it gives them the CPU a host of their own would.
nice=${NICE:+nice -n $NICE}

cleanup() {
  [ -n "$perf_pid" ] && kill -INT "$perf_pid" 2>/dev/null && wait "$perf_pid" 2>/dev/null
  # What runs in the namespaces was started here: a stop (TERM, so that a WRAP tool writes its
  # output), then KILL for whatever is left.
  [ -n "${halyx_pid:-}" ] && kill -TERM "$halyx_pid" 2>/dev/null
  for _ in $(seq 1 300); do [ -z "$(ip netns pids "$srv" 2>/dev/null)" ] && break; sleep 0.1; done
  for p in $(ip netns pids "$srv" 2>/dev/null) $(ip netns pids "$fl" 2>/dev/null); do kill -KILL "$p" 2>/dev/null; done
  [ -n "$server_pid" ] && wait "$server_pid" 2>/dev/null
  ip netns del "$srv" 2>/dev/null
  ip netns del "$fl" 2>/dev/null
  if [ "${KEEP:-0}" = 1 ] || [ "${PERF:-0}" = 1 ]; then echo "work directory kept: $work"; else rm -rf "$work"; fi
}
trap cleanup EXIT

ip netns add "$srv" && ip netns add "$fl" &&
  ip -n "$srv" link set lo up && ip -n "$fl" link set lo up &&
  ip link add "$la" netns "$fl" type veth peer name "$lb" netns "$srv" &&
  ip -n "$srv" addr add 10.177.0.1/16 dev "$lb" && ip -n "$srv" link set "$lb" up &&
  ip -n "$fl" link set "$la" up || { echo "namespace set-up failed" >&2; exit 1; }
binds=()
for i in $(seq 1 "$SOURCES"); do
  ip -n "$fl" addr add "10.177.1.$i/16" dev "$la" || exit 1
  binds+=(--bind "10.177.1.$i")
done
ip -n "$fl" addr add 10.177.2.1/16 dev "$la" && ip -n "$fl" addr add 10.177.2.2/16 dev "$la" || exit 1

server_certs "$work" vpn.flood >"$work/certs.log" 2>&1 || { echo "certificates failed" >&2; exit 1; }
key=$("$halyx" --genkey)
cat >"$work/server.ini" <<EOF
[Interface]
Listen = 0.0.0.0:4433
Subnet = 10.178.0.0/24
TunName = ${tag}t
[TLS]
Cert = $work/server.pem
Key = $work/server.key
[Auth]
User = probe:$key
EOF
ip netns exec "$srv" $nice ${WRAP:-} "$halyx" --config "$work/server.ini" >"$work/server.log" 2>&1 &
server_pid=$!
for _ in $(seq 1 100); do grep -q "halyx server ready" "$work/server.log" && break; sleep 0.1; done
grep -q "halyx server ready" "$work/server.log" || { echo "server did not start" >&2; tail "$work/server.log"; exit 1; }
sleep 1

halyx_pid=$(ip netns pids "$srv" | while read -r p; do [ "$(readlink "/proc/$p/exe")" = "$halyx" ] && echo "$p"; done | head -n 1)
rss() { awk '/^VmRSS/ {print $2}' "/proc/$halyx_pid/status" 2>/dev/null; }
cpu() { awk '{print $14 + $15}' "/proc/$halyx_pid/stat" 2>/dev/null; }
before=$(rss)
peak=$before
cpu0=$(cpu) t0=$(date +%s.%N)
if [ "${PERF:-0}" = 1 ]; then
  perf record -g -p "$halyx_pid" -o "$work/perf.data" >"$work/perf.log" 2>&1 &
  perf_pid=$!
fi
# The probe runs in a process of its own: the flood's own loop (thousands of connections of its
# own) must not delay it.
ip netns exec "$fl" $nice "$flood" --server 10.177.0.1:4433 "${binds[@]}" --rate "$RATE" --seconds "$FLOOD_S" \
  >"$work/flood.log" 2>&1 &
flood_pid=$!
ip netns exec "$fl" $nice "$flood" --server 10.177.0.1:4433 --bind 10.177.2.2 --rate 0 --seconds "$FLOOD_S" \
  --probe-key "$key" --probe-bind 10.177.2.1 --probe-every "$PROBE_MS" >"$work/probe.log" 2>&1 &
probe_pid=$!
t=0
while kill -0 "$flood_pid" 2>/dev/null; do
  sleep 1
  t=$((t + 1))
  r=$(rss)
  [ -n "$r" ] && [ "$r" -gt "$peak" ] && peak=$r
  echo "rss t=${t}s ${r} kB | $(tail -n 1 "$work/flood.log") | $(tail -n 1 "$work/probe.log" | sed 's/.*probes=/probes=/')"
done
wait "$flood_pid"
wait "$probe_pid"
cpu1=$(cpu) t1=$(date +%s.%N)
if [ -n "$perf_pid" ]; then kill -INT "$perf_pid"; wait "$perf_pid" 2>/dev/null; perf_pid=""; fi
for _ in $(seq 1 "$AFTER_S"); do
  sleep 1
  r=$(rss)
  [ -n "$r" ] && [ "$r" -gt "$peak" ] && peak=$r
done
after=$(rss)
grep -v '^t=' "$work/flood.log" "$work/probe.log"
grep -o 'probe_ms:.*' "$work/probe.log" | tr -d 'probe_ms:' | tr ' ' '\n' | grep . | sort -n |
  awk '{a[NR]=$1} END {if (NR) printf "probe connect ms: n=%d min=%d median=%d p90=%d max=%d over1s=%d\n", NR, a[1], a[int((NR+1)/2)], a[int(NR*0.9+0.5)], a[NR], over+0; }
       $1 > 1000 {over++}'
awk -v c="$((cpu1 - cpu0))" -v hz="$(getconf CLK_TCK)" -v t0="$t0" -v t1="$t1" \
  'BEGIN {printf "server CPU during the flood: %.1f s in %.1f s (%.0f %% of a core)\n", c / hz, t1 - t0, 100 * c / hz / (t1 - t0)}'
echo "server RSS: before ${before} kB, peak ${peak} kB, after ${after} kB (${AFTER_S} s after the flood)"
grep -c . "$work/server.log" | sed 's/^/server log lines: /'
for n in "$srv" "$fl"; do
  echo "UDP counters in $n: $(ip netns exec "$n" nstat -az 2>/dev/null | awk '/^Udp(InDatagrams|RcvbufErrors|SndbufErrors|InErrors) / {printf "%s=%s ", $1, $2}')"
done
