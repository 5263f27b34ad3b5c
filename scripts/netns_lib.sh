# shellcheck shell=bash
# Shell functions shared by the main job and the benchmarks that run halyx and its peers in network
# namespaces of their own (sourced, not run; scripts/two_links.sh sources it).
#
# One run keeps its state in WORK (the work directory), PIDS (the processes started with bg) and
# NETNS (the namespaces made with netns_new); bench_begin sets them up and bench_cleanup, run on
# exit, stops and removes everything again. Log names given without a leading / are files in WORK.
# The functions that take no namespace argument (inc, ins, wg_up) work on the client namespace C
# and the server namespace S of the script.

# bench_begin NAME: WORK a fresh /tmp/NAME.XXXXXX, PIDS and NETNS empty; on exit bench_cleanup,
# INT, TERM and HUP exit with 130 (and so clean up too).
bench_begin() {
  WORK=$(mktemp -d "/tmp/$1.XXXXXX") || { echo "mktemp failed" >&2; exit 1; }
  PIDS=()
  NETNS=()
  trap bench_cleanup EXIT
  trap 'exit 130' INT TERM HUP
}

# bench_cleanup: every process of PIDS stopped (SIGTERM, SIGKILL after 5 s), whatever is still
# inside the namespaces of NETNS killed, the namespaces deleted, WORK removed unless KEEP=1.
bench_cleanup() {
  local p n
  halt_all "${PIDS[@]}"
  # Anything still inside the namespaces was started from here.
  for n in "${NETNS[@]}"; do
    for p in $(ip netns pids "$n" 2>/dev/null); do kill -KILL "$p" 2>/dev/null; done
  done
  for n in "${NETNS[@]}"; do ip netns del "$n" 2>/dev/null; done
  NETNS=()
  [ -n "${WORK:-}" ] || return 0
  if [ "${KEEP:-0}" = 1 ]; then echo "logs kept in $WORK"; else rm -rf "$WORK"; fi
}

# work_file NAME: NAME itself when it starts with /, else the file NAME in WORK.
work_file() {
  case $1 in /*) printf '%s' "$1" ;; *) printf '%s' "$WORK/$1" ;; esac
}

# die TEXT: "FAILED: TEXT" and the last DIE_TAIL (15) lines of every log in WORK, exit status 1.
die() {
  echo "FAILED: $*" >&2
  local f
  for f in "$WORK"/*.log; do [ -s "$f" ] && { echo "--- $f" >&2; tail -n "${DIE_TAIL:-15}" "$f" >&2; }; done
  exit 1
}
note() { echo "== $*" >&2; }
inc() { ip netns exec "$C" "$@"; }
ins() { ip netns exec "$S" "$@"; }

# --- processes ---------------------------------------------------------------------------------
# bg VAR LOG cmd...: cmd in the background with its output in LOG, its pid into VAR and PIDS. cmd
# must be a program (not a shell function), so that the pid is the process's own and a signal to
# it reaches the process. LOG is emptied before bg returns: a wait for a line in it must not find
# the last run's.
bg() {
  local var=$1 log
  log=$(work_file "$2")
  shift 2
  : >"$log"
  "$@" >>"$log" 2>&1 &
  PIDS+=("$!")
  printf -v "$var" '%s' "$!"
}

# forget PID: PID leaves PIDS.
forget() {
  local keep=() q
  for q in "${PIDS[@]}"; do [ "$q" = "$1" ] || keep+=("$q"); done
  PIDS=("${keep[@]}")
}

# halt PID [SECONDS]: SIGTERM, SIGKILL after SECONDS (5); returns the process's exit status.
halt() {
  local p=$1 i rc
  kill -TERM "$p" 2>/dev/null
  for i in $(seq $((${2:-5} * 10))); do kill -0 "$p" 2>/dev/null || break; sleep 0.1; done
  kill -KILL "$p" 2>/dev/null
  wait "$p" 2>/dev/null
  rc=$?
  forget "$p"
  return $rc
}

# halt_all PID...: each stopped as by halt, all signalled at once.
halt_all() {
  local p i
  for p in "$@"; do kill -TERM "$p" 2>/dev/null; done
  for p in "$@"; do
    for i in $(seq 50); do kill -0 "$p" 2>/dev/null || break; sleep 0.1; done
    kill -KILL "$p" 2>/dev/null
    wait "$p" 2>/dev/null
    forget "$p"
  done
}

# reap PID: waits for a process that ends by itself; returns its exit status.
reap() {
  wait "$1"
  local rc=$?
  forget "$1"
  return $rc
}

# cpu_ticks PID: the user and system time of PID so far, in clock ticks.
cpu_ticks() { sed 's/.*) //' "/proc/$1/stat" | awk '{print $12 + $13}'; }

# --- waits -------------------------------------------------------------------------------------
# wait_for LOG TEXT SECONDS [PID]: TEXT appears in LOG within SECONDS; fails at once when PID has
# ended.
wait_for() {
  local f i
  f=$(work_file "$1")
  for i in $(seq $(($3 * 10))); do
    grep -qF -- "$2" "$f" 2>/dev/null && return 0
    [ -n "${4:-}" ] && ! kill -0 "$4" 2>/dev/null && return 1
    sleep 0.1
  done
  return 1
}

# wait_ping NS ADDR [SECONDS]: ADDR answers a ping from NS within SECONDS (20).
wait_ping() {
  local end=$((SECONDS + ${3:-20}))
  while :; do
    ip netns exec "$1" ping -c 1 -W 1 "$2" >/dev/null 2>&1 && return 0
    [ "$SECONDS" -lt "$end" ] || return 1
    sleep 0.2
  done
}

# wait_listen NS PORT [SECONDS]: something in NS listens on TCP PORT within SECONDS (5).
wait_listen() {
  local i
  for i in $(seq $((${3:-5} * 10))); do
    [ -n "$(ip netns exec "$1" ss -Htln "sport = :$2" 2>/dev/null)" ] && return 0
    sleep 0.1
  done
  return 1
}

# --- links -------------------------------------------------------------------------------------
# netns_new NS...: each namespace made with its loopback up, and added to NETNS.
netns_new() {
  local n
  for n in "$@"; do
    ip netns add "$n" || return 1
    NETNS+=("$n")
    ip -n "$n" link set lo up || return 1
  done
}

# veth_pair NS1 DEV1 ADDR1 NS2 DEV2 ADDR2: a veth link from DEV1 in NS1 to DEV2 in NS2, both ends
# up, each with its address (ADDR/LEN; none when empty).
veth_pair() {
  ip link add "$2" netns "$1" type veth peer name "$5" netns "$4" || return 1
  if [ -n "$3" ]; then ip -n "$1" addr add "$3" dev "$2" || return 1; fi
  if [ -n "$6" ]; then ip -n "$4" addr add "$6" dev "$5" || return 1; fi
  ip -n "$1" link set "$2" up && ip -n "$4" link set "$5" up
}

# tbf_shape NS DEV RATE: what leaves DEV in NS limited to RATE Mbit/s (burst 64 kB, a queue of
# 50 ms).
tbf_shape() {
  ip netns exec "$1" tc qdisc add dev "$2" root tbf rate "${3}mbit" burst 64kb latency 50ms
}

# --- keys --------------------------------------------------------------------------------------
# bench_keys CA_NAME: in WORK a P-256 CA (ca.key, ca.pem, and cadir for SSL_CERT_DIR) and a server
# key and certificate for bench.halyx signed by it (server.key, server.pem); openssl's output in
# WORK/keys.log. Status 1 when openssl failed.
bench_keys() {
  (
    cd "$WORK" || exit 1
    set -e
    openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256 -out ca.key
    openssl req -new -x509 -key ca.key -days 2 -subj "/CN=$1" -out ca.pem \
      -addext "basicConstraints=critical,CA:TRUE" -addext "keyUsage=critical,keyCertSign,cRLSign"
    openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256 -out server.key
    openssl req -new -key server.key -subj "/CN=bench.halyx" -out server.csr
    printf 'basicConstraints=critical,CA:FALSE\nkeyUsage=critical,digitalSignature\nextendedKeyUsage=serverAuth\nsubjectAltName=DNS:bench.halyx\n' >server.ext
    openssl x509 -req -in server.csr -CA ca.pem -CAkey ca.key -CAcreateserial -days 2 -extfile server.ext -out server.pem
    mkdir cadir && cp ca.pem cadir/ && openssl rehash cadir
  ) >"$WORK/keys.log" 2>&1
}

# bench_direct_pair TAG CA_NAME: the two-namespace set-up of the one-connection benches: $C and $S
# joined by the veth pair TAGa0 (10.233.1.2, $C's default route) / TAGa1 (10.233.1.1), answering
# pings, and bench_keys CA_NAME in WORK; dies on the first step that fails.
bench_direct_pair() {
  netns_new "$C" "$S" || die "netns add"
  veth_pair "$C" "${1}a0" 10.233.1.2/24 "$S" "${1}a1" 10.233.1.1/24 || die "veth"
  inc ip route add default via 10.233.1.1 dev "${1}a0"
  wait_ping "$C" 10.233.1.1 || die "veth does not answer"
  bench_keys "$2" || die "keys"
}

# --- halyx configuration -----------------------------------------------------------------------
# server_ini_head TUN DIR USER:KEY: the sections every test server's file begins with (listening
# on 4433, the pool 10.99.0.0/24, its TUN, the certificate and key in DIR, one user), on stdout;
# the caller adds the sections its run is about.
server_ini_head() {
  cat <<EOF
[Interface]
Listen = 0.0.0.0:4433
Subnet = 10.99.0.0/24
TunName = $1
[TLS]
Cert = $2/server.pem
Key = $2/server.key
[Auth]
User = $3
EOF
}

# --- measurements ------------------------------------------------------------------------------
# iperf_rx FILE FIELD...: the fields of the receiver's sum (end.sum_received) of an iperf3 -J
# output, on one line.
iperf_rx() {
  python3 - "$@" <<'PY'
import json, sys
r = json.load(open(sys.argv[1]))["end"]["sum_received"]
print(" ".join(str(r[k]) for k in sys.argv[2:]))
PY
}

# ctl NS PORT JSON: one request to the control API of the halyx in NS on PORT; the reply on stdout.
ctl() {
  ip netns exec "$1" python3 - "$2" "$3" <<'PY'
import socket, sys
s = socket.socket(socket.AF_UNIX)
s.settimeout(5)
s.connect(f"/run/halyx/control-{sys.argv[1]}.sock")
s.sendall(sys.argv[2].encode() + b"\n")
d = b""
while True:
    x = s.recv(65536)
    if not x:
        break
    d += x
print(d.decode())
PY
}

# --- wireguard-go ------------------------------------------------------------------------------
# wg_keys: the key pairs of both ends in WORK (wg_s.key, wg_s.pub, wg_c.key, wg_c.pub; only root
# may read them), once.
wg_keys() {
  [ -f "$WORK/wg_s.key" ] && return 0
  (umask 077 && cd "$WORK" && wg genkey >wg_s.key && wg genkey >wg_c.key && wg pubkey <wg_s.key >wg_s.pub &&
    wg pubkey <wg_c.key >wg_c.pub)
}

# wg_up CPUS_C CPUS_S DEV_C DEV_S ENDPOINT ALLOWED: wireguard-go in C (interface DEV_C, 10.79.0.2,
# on cores CPUS_C, its peer at ENDPOINT for the addresses ALLOWED) and in S (DEV_S, 10.79.0.1,
# listening on UDP 51820, on CPUS_S), MTU 1420; TC_PID and TS_PID set, logs wg_c.log and wg_s.log.
# wireguard-go keeps its control socket under /run: each end gets a private /run (the mount
# namespace of `ip netns exec` is its own) and `wg` reaches it through nsenter.
wg_up() {
  local i
  wg_keys || die "wireguard keys"
  bg TS_PID wg_s.log ip netns exec "$S" taskset -c "$2" sh -c "mount -t tmpfs tmpfs /run && exec wireguard-go -f $4"
  bg TC_PID wg_c.log ip netns exec "$C" taskset -c "$1" sh -c "mount -t tmpfs tmpfs /run && exec wireguard-go -f $3"
  for i in $(seq 50); do
    [ -e "/proc/$TS_PID/root/run/wireguard/$4.sock" ] && [ -e "/proc/$TC_PID/root/run/wireguard/$3.sock" ] && break
    sleep 0.1
  done
  nsenter -t "$TS_PID" -m -n wg set "$4" listen-port 51820 private-key "$WORK/wg_s.key" \
    peer "$(cat "$WORK/wg_c.pub")" allowed-ips 10.79.0.2/32 >>"$WORK/wg_s.log" 2>&1 || die "wg set (server)"
  nsenter -t "$TC_PID" -m -n wg set "$3" private-key "$WORK/wg_c.key" \
    peer "$(cat "$WORK/wg_s.pub")" allowed-ips "$6" endpoint "$5" >>"$WORK/wg_c.log" 2>&1 || die "wg set (client)"
  ins ip addr add 10.79.0.1/24 dev "$4" && inc ip addr add 10.79.0.2/24 dev "$3" &&
    ins ip link set "$4" mtu 1420 up && inc ip link set "$3" mtu 1420 up || die "wireguard-go interfaces"
}
