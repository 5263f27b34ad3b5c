#!/usr/bin/env bash
# The main job: halyx running for real on this machine, as root, with nothing else to prepare.
#
# Installs what it needs, builds the optimised flavour, and makes two network namespaces: an
# application side with the VPN client and a server side with the VPN server, joined by two veth
# links that tbf shapes to different rates. It writes a server and a client configuration file,
# starts halyx from them, and shows the VPN at work: ping through the tunnel, a download through
# it with the rate of each link and the total, the client's paths, a link taken down in the
# middle of a download that goes on, and a clean stop that leaves nothing behind.
# Exit status 0 only when every step worked.
#
# Environment: RATE1 / RATE2 (Mbit/s of the two links, default 40 and 20), SIZE_MB (download
# size, default 40), FLOWS (the download is that many files fetched at once, default 4: the wlb
# scheduler keeps each TCP flow on one path and spreads the flows over the paths), SCHED
# (multipath scheduler of both ends, default wlb), REORDER (receive reordering of both ends,
# default on), HYBRID (1, the default: the hybrid TCP lane carries each TCP connection over its
# own stream, so one download fills both links; 0: TCP travels as IP packets in datagrams),
# HYBRID_TCP (the client's [Hybrid] Tcp mode, default auto), PREFIX (hx: every namespace and
# interface starts with it), KEEP=1 keeps the work directory.
set -uo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
source "$top/scripts/two_links.sh"
RATE1=${RATE1:-40}
RATE2=${RATE2:-20}
SIZE_MB=${SIZE_MB:-40}
FLOWS=${FLOWS:-4}

if [ "$(id -u)" -ne 0 ]; then
  echo "main.sh needs root (network namespaces, TUN devices, routes)" >&2
  exit 1
fi

bench_begin halyx-main
work=$WORK
tag=$$
pfx=${PREFIX:-hx}
app=${pfx}app$tag
srv=${pfx}srv$tag
webns=${pfx}web$tag
l1c=${pfx}a$tag l1s=${pfx}b$tag l2c=${pfx}c$tag l2s=${pfx}d$tag l3s=${pfx}e$tag l3w=${pfx}f$tag
ctl_port=$((20000 + tag % 10000))   # names the client's control socket (a Unix socket)
server_pid="" client_pid="" http_pid=""
step=0
failed=0

say() { printf '%s\n' "$*"; }
begin() { step=$((step + 1)); printf '[%d] %s ... ' "$step" "$1"; }
ok() { printf 'ok%s\n' "${1:+ ($1)}"; }
fail() {
  printf 'FAILED: %s\n' "$1"
  failed=1
  [ -n "${2:-}" ] && [ -f "$2" ] && { echo "--- last lines of $2"; tail -n 25 "$2"; }
  finish
}

finish() {
  bench_cleanup
  trap - EXIT INT TERM HUP
  if [ "$failed" -eq 0 ]; then say "all steps worked"; exit 0; fi
  exit 1
}
trap 'failed=1; finish' INT TERM HUP
trap 'finish' EXIT

in_app() { ip netns exec "$app" "$@"; }
in_srv() { ip netns exec "$srv" "$@"; }
snapshot() {   # the client namespace's links, routes and firewall rules, in a stable order
  {
    in_app ip -o link show | sed 's/ state [A-Z]*//; s/link-netns .*//'
    in_app ip route show table all
    in_app ip -6 route show table all
    in_app iptables -S
    in_app ip6tables -S
  } | sort
}

say "halyx main job: a VPN client and server in two namespaces over two links of $RATE1 and $RATE2 Mbit/s"

begin "installing packages"
bash "$top/scripts/install-deps.sh" >"$work/install.log" 2>&1 || fail "install-deps.sh" "$work/install.log"
ok

begin "building the release flavour"
bash "$top/scripts/build.sh" release >"$work/build.log" 2>&1 || fail "build.sh release" "$work/build.log"
halyx=$top/build/release/host/halyx
[ -x "$halyx" ] || fail "no executable at $halyx"
ok "$("$halyx" --version 2>&1 | head -n 1)"

begin "making namespaces and links"
{
  two_links_make "$app" "$srv" "$l1c" "$l1s" "$l2c" "$l2s" "$RATE1" "$RATE2"
} >"$work/setup.log" 2>&1 || fail "namespace set-up" "$work/setup.log"
before=$(snapshot)
ok "$app: $l1c 10.98.1.2, $l2c 10.98.2.2 | $srv: 10.98.1.1, 10.98.2.1"

begin "writing certificates, key and configuration files"
{
  server_certs "$work" vpn.demo
} >"$work/certs.log" 2>&1 || fail "certificates" "$work/certs.log"
key=$("$halyx" --genkey) || fail "halyx --genkey"
# The web server of the downloads listens on the server's tunnel address; with the hybrid TCP
# lane on it listens in a namespace of its own behind the server instead, outside the tunnel
# network (the client carries TCP to tunnel addresses as datagrams, and the server's egress check
# refuses its own pool and every address of the server host). The server routes to it.
web=10.99.0.1 web_ns=$srv hybrid_server="" hybrid_client=""
if [ "${HYBRID:-1}" = 1 ]; then
  web=192.0.2.1 web_ns=$webns
  { netns_new "$webns" &&
    veth_pair "$srv" "$l3s" 192.0.2.254/24 "$webns" "$l3w" "$web/24" &&
    ip netns exec "$webns" ip route add 10.99.0.0/24 via 192.0.2.254 &&
    in_srv sysctl -qw net.ipv4.ip_forward=1; } || fail "web namespace $webns behind $srv"
  hybrid_server=$'[Hybrid]\nEnabled = on'
  hybrid_client=$'[Hybrid]\nEnabled = on\nTcp = '"${HYBRID_TCP:-auto}"
fi
umask 077
{
  server_ini_head "${pfx}ts$tag" "$work" "demo:$key"
  cat <<EOF
[Multipath]
Scheduler = ${SCHED:-wlb}
[Reorder]
Enabled = ${REORDER:-on}
$hybrid_server
EOF
} >"$work/server.ini"
cat >"$work/client.ini" <<EOF
[Interface]
TunName = ${pfx}tc$tag
KillSwitch = yes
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
[Reorder]
Enabled = ${REORDER:-on}
$hybrid_client
EOF
umask 022
ok "$work/server.ini, $work/client.ini"

begin "starting the server"
bg server_pid server.log ip netns exec "$srv" "$halyx" --config "$work/server.ini"
wait_for server.log "halyx server ready" 10 "$server_pid" || fail "server did not start" "$work/server.log"
ok "pid $server_pid, listening on UDP 4433"

begin "starting the client"
# The client trusts the demo CA through SSL_CERT_FILE.
bg client_pid client.log env SSL_CERT_FILE="$work/ca.pem" ip netns exec "$app" "$halyx" --config "$work/client.ini"
wait_for client.log "→ ESTABLISHED" 15 "$client_pid" || fail "client did not connect" "$work/client.log"
ok "tunnel $(grep -o 'configured: [0-9.]* → [0-9.]*' "$work/client.log" | head -n 1 | cut -d' ' -f2-)"

begin "ping through the tunnel"
in_app ping -c 5 -i 0.2 -W 2 10.99.0.1 >"$work/ping.log" 2>&1 || fail "ping 10.99.0.1" "$work/ping.log"
ok "$(grep -o '[0-9]* received' "$work/ping.log"), rtt $(grep -o 'rtt[^=]*= [0-9./]*' "$work/ping.log" | cut -d' ' -f4 | cut -d/ -f2) ms avg"

begin "download of $SIZE_MB MB through the tunnel, $FLOWS files at once"
mkdir -p "$work/www"
part=$((SIZE_MB * 1048576 / FLOWS))
head -c "$part" /dev/urandom >"$work/www/blob"
want=$(sha256sum "$work/www/blob" | cut -d' ' -f1)
bg http_pid http.log ip netns exec "$web_ns" python3 -m http.server 8080 --bind "$web" --directory "$work/www"
for i in $(seq 1 50); do in_app curl -s -o /dev/null "http://$web:8080/" && break; sleep 0.1; done
a0=$(in_app cat "/sys/class/net/$l1c/statistics/rx_bytes"); b0=$(in_app cat "/sys/class/net/$l2c/statistics/rx_bytes")
t0=$(date +%s.%N)
pids=()
for i in $(seq 1 "$FLOWS"); do
  ip netns exec "$app" curl -s -f -o "$work/got.$i" "http://$web:8080/blob" &
  pids+=($!)
done
for pid in "${pids[@]}"; do wait "$pid" || fail "curl through the tunnel" "$work/client.log"; done
t1=$(date +%s.%N)
a1=$(in_app cat "/sys/class/net/$l1c/statistics/rx_bytes"); b1=$(in_app cat "/sys/class/net/$l2c/statistics/rx_bytes")
for i in $(seq 1 "$FLOWS"); do
  [ "$(sha256sum "$work/got.$i" | cut -d' ' -f1)" = "$want" ] || fail "downloaded file $i differs"
done
rm -f "$work"/got.*
rates=$(python3 -c "
t=$t1-$t0; a=($a1-$a0)*8/t/1e6; b=($b1-$b0)*8/t/1e6; g=$part*$FLOWS*8/t/1e6
print(f'goodput {g:.1f} Mbit/s; link 1 {a:.1f} of $RATE1, link 2 {b:.1f} of $RATE2, together {a+b:.1f} Mbit/s')")
ok "SHA-256 equal ($FLOWS files)"
say "    $rates"

begin "the client's paths (halyx --status)"
"$halyx" --status --control-port "$ctl_port" >"$work/status.txt" 2>&1 || fail "halyx --status" "$work/status.txt"
ok "$(grep -o 'path\[[0-9]*\] created on [^ ]*' "$work/client.log" | sed 's/ created on / on /' | paste -sd, - | sed 's/,/, /g')"
sed 's/^/    /' "$work/status.txt"

begin "link 1 taken down in the middle of a download"
big=$SIZE_MB
head -c "$((big * 1048576))" /dev/urandom >"$work/www/big"
want=$(sha256sum "$work/www/big" | cut -d' ' -f1)
ip netns exec "$app" curl -s -f -o "$work/got" "http://$web:8080/big" &
curl_pid=$!
sleep 1
in_app ip link set "$l1c" down
t_down=$(date +%s.%N)
wait "$curl_pid" || fail "the download broke off when the link went down" "$work/client.log"
t_end=$(date +%s.%N)
[ "$(sha256sum "$work/got" | cut -d' ' -f1)" = "$want" ] || fail "downloaded file differs"
ok "$big MB complete and equal; $(python3 -c "print(f'{$t_end-$t_down:.1f}')") s on link 2 alone after the cut"
in_app ip link set "$l1c" up
in_app ip route replace default via 10.98.1.1 dev "$l1c"

begin "clean stop"
halt "$http_pid"; http_pid=""
halt "$client_pid" 10; rc_c=$?; client_pid=""
halt "$server_pid" 10; rc_s=$?; server_pid=""
[ "$rc_c" = 0 ] || fail "client exit status $rc_c" "$work/client.log"
[ "$rc_s" = 0 ] || fail "server exit status $rc_s" "$work/server.log"
after=$(snapshot)
if [ "$before" != "$after" ]; then
  diff <(printf '%s\n' "$before") <(printf '%s\n' "$after") | head -n 20
  fail "the client namespace differs from before the run"
fi
stall=$(grep -o 'longest stall [0-9.]* ms' "$work/client.log" | tail -n 1)
ip netns del "$app" && ip netns del "$srv" || fail "removing the namespaces"
left=$(ip netns list | grep -c -e "$app" -e "$srv")
[ "$left" -eq 0 ] || fail "namespaces left behind"
ok "both exited 0; routes, kill switch and TUN gone; client loop $stall"
finish
