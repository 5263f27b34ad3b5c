#!/usr/bin/env bash
# Link flaps under load, by hand: the VPN client and server (a release build) in two namespaces
# over two veth links, downloads running through the tunnel, and link 1 of the client taken down
# and brought up again FLAPS times. After every flap the link must be back in the bond: the
# client's path on it activated again with a new path ID, and the link's interface counters
# moving while the downloads run. Afterwards the client log must hold no "don't have available
# cid" and no abandoned recovery, the server must still run and the downloads must be whole.
#
# Environment: FLAPS (default 12), DOWN_S (seconds each flap keeps the link down, default 2),
# UP_S (seconds of traffic measured after each recovery, default 2), RATE1 / RATE2 (Mbit/s,
# default 40 and 20), SCHED (default wlb), HALYX (the executable, default build/release/host/halyx
# of this tree), PREFIX (hp: every namespace and interface starts with it), KEEP=1 keeps the work
# directory (kept too when a flap failed). Needs root. Exit status 0 only when every flap came
# back.
set -uo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
source "$top/scripts/two_links.sh"
FLAPS=${FLAPS:-12}
DOWN_S=${DOWN_S:-2}
UP_S=${UP_S:-2}
RATE1=${RATE1:-40}
RATE2=${RATE2:-20}
halyx=${HALYX:-$top/build/release/host/halyx}
[ "$(id -u)" -eq 0 ] || { echo "link_flaps.sh needs root" >&2; exit 1; }
[ -x "$halyx" ] || { echo "no executable at $halyx (build the release flavour first)" >&2; exit 1; }
say() { printf '%s\n' "$*"; }

bench_begin halyx-flaps
work=$WORK
tag=$$
pfx=${PREFIX:-hp}
app=${pfx}fa$tag srv=${pfx}fs$tag
l1c=${pfx}a$tag l1s=${pfx}b$tag l2c=${pfx}c$tag l2s=${pfx}d$tag
ctl_port=$((30000 + tag % 10000))
server_pid="" client_pid="" load_pid=""
failed=0

cleanup() {
  touch "$work/stop"
  [ -n "$load_pid" ] && wait "$load_pid" 2>/dev/null
  [ "$failed" -ne 0 ] && KEEP=1
  bench_cleanup
}
trap cleanup EXIT
trap 'failed=1; exit 1' INT TERM
die() {
  failed=1
  say "FAILED: $1"
  [ -n "${2:-}" ] && [ -f "$2" ] && { echo "--- last lines of $2"; tail -n 30 "$2"; }
  exit 1
}
in_app() { ip netns exec "$app" "$@"; }
in_srv() { ip netns exec "$srv" "$@"; }
count() { grep -c -F -- "$2" "$1" 2>/dev/null; }
link_bytes() {   # tx + rx bytes of the client's link 1
  echo $(( $(in_app cat "/sys/class/net/$l1c/statistics/rx_bytes") + $(in_app cat "/sys/class/net/$l1c/statistics/tx_bytes") ))
}

two_links_make "$app" "$srv" "$l1c" "$l1s" "$l2c" "$l2s" "$RATE1" "$RATE2" >"$work/setup.log" 2>&1 ||
  die "namespace set-up" "$work/setup.log"
server_certs "$work" vpn.demo >"$work/certs.log" 2>&1 || die "certificates" "$work/certs.log"
key=$("$halyx" --genkey) || die "halyx --genkey"
umask 077
{
  server_ini_head "${pfx}ts$tag" "$work" "demo:$key"
  cat <<EOF
[Multipath]
Scheduler = ${SCHED:-wlb}
EOF
} >"$work/server.ini"
cat >"$work/client.ini" <<EOF
[Interface]
TunName = ${pfx}tc$tag
[Server]
Address = 10.98.1.1:4433
ServerName = vpn.demo
[Auth]
Username = demo
Key = $key
[Multipath]
Scheduler = ${SCHED:-wlb}
Path = $l1c
Path = $l2c
[Control]
Port = $ctl_port
EOF
umask 022

bg server_pid server.log ip netns exec "$srv" "$halyx" --config "$work/server.ini"
wait_for server.log "halyx server ready" 10 "$server_pid" || die "server did not start" "$work/server.log"
bg client_pid client.log env SSL_CERT_FILE="$work/ca.pem" ip netns exec "$app" "$halyx" --config "$work/client.ini"
wait_for client.log "→ ESTABLISHED" 15 "$client_pid" || die "client did not connect" "$work/client.log"
wait_for client.log "activated: path_id=" 10 "$client_pid" || die "second path not activated" "$work/client.log"

# Load: four download loops through the tunnel (each a new TCP flow every few seconds, so the
# scheduler spreads them over whichever paths exist).
mkdir -p "$work/www"
head -c $((8 * 1048576)) /dev/urandom >"$work/www/blob"
want=$(sha256sum "$work/www/blob" | cut -d' ' -f1)
bg http_pid http.log ip netns exec "$srv" python3 -m http.server 8080 --bind 10.99.0.1 --directory "$work/www"
for i in $(seq 1 50); do in_app curl -s -o /dev/null --max-time 2 "http://10.99.0.1:8080/" && break; sleep 0.2; done
(
  bad=0 n=0
  while [ ! -f "$work/stop" ]; do
    for k in 1 2 3 4; do
      ip netns exec "$app" curl -s -f --max-time 60 -o "$work/got.$k" "http://10.99.0.1:8080/blob" &
    done
    wait
    for k in 1 2 3 4; do
      n=$((n + 1))
      [ "$(sha256sum "$work/got.$k" 2>/dev/null | cut -d' ' -f1)" = "$want" ] || bad=$((bad + 1))
    done
    echo "$n $bad" >"$work/load.count"
  done
) &
load_pid=$!
sleep 2

say "flapping $l1c $FLAPS times (down ${DOWN_S}s, then ${UP_S}s of traffic measured)"
for f in $(seq 1 "$FLAPS"); do
  act=$(grep -c "activated: path_id=[0-9]* iface=$l1c " "$work/client.log")
  in_app ip link set "$l1c" down
  sleep "$DOWN_S"
  in_app ip link set "$l1c" up
  in_app ip route replace default via 10.98.1.1 dev "$l1c" 2>/dev/null
  t0=$(date +%s.%N)
  for i in $(seq 1 200); do
    [ "$(grep -c "activated: path_id=[0-9]* iface=$l1c " "$work/client.log")" -gt "$act" ] && break
    sleep 0.1
  done
  [ "$(grep -c "activated: path_id=[0-9]* iface=$l1c " "$work/client.log")" -gt "$act" ] ||
    die "flap $f: $l1c did not come back within 20 s" "$work/client.log"
  t1=$(date +%s.%N)
  pid=$(grep -o "activated: path_id=[0-9]* iface=$l1c " "$work/client.log" | tail -n 1 | grep -o '[0-9]*' | head -n 1)
  b0=$(link_bytes)
  sleep "$UP_S"
  b1=$(link_bytes)
  kill -0 "$server_pid" 2>/dev/null || die "flap $f: the server died" "$work/server.log"
  printf 'flap %2d: back as path %s after %.1f s; %s: %d kB in %s s\n' "$f" "$pid" \
    "$(python3 -c "print($t1-$t0)")" "$l1c" $(((b1 - b0) / 1024)) "$UP_S"
  [ $((b1 - b0)) -ge 65536 ] || die "flap $f: $l1c carried only $((b1 - b0)) bytes in ${UP_S} s" "$work/client.log"
done

touch "$work/stop"
wait "$load_pid"; load_pid=""
read -r n bad <"$work/load.count"
"$halyx" --status --control-port "$ctl_port" >"$work/status.txt" 2>&1 && sed 's/^/    /' "$work/status.txt"
nocid=$(count "$work/client.log" "don't have available cid")
abandoned=$(count "$work/client.log" "recovery abandoned")
say "downloads: $n of 8 MB, $bad not whole; \"don't have available cid\": $nocid; abandoned recoveries: $abandoned"
[ "$nocid" -eq 0 ] || die "the client ran out of path IDs" "$work/client.log"
[ "$abandoned" -eq 0 ] || die "a path recovery was abandoned" "$work/client.log"
[ "$bad" -eq 0 ] || die "$bad downloads were not whole" "$work/client.log"
kill -0 "$server_pid" 2>/dev/null || die "the server died" "$work/server.log"
say "all $FLAPS flaps came back"
