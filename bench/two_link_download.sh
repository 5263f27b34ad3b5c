#!/usr/bin/env bash
# One TCP download through halyx over two tbf-shaped links, run by hand (as root; not part of CI).
#
# The set-up of scripts/main.sh (a client namespace and a server namespace joined by two veth
# links shaped by tbf to RATE1 and RATE2 Mbit/s, both ends on SCHED with receive reordering
# on), then a SIZE_MB download with curl from an HTTP server in the server namespace. Each run
# prints the goodput, what each link carried, the bytes on the links against the file's size,
# the HTTP server's TCP retransmissions and duplicate reports (nstat in its namespace), the
# client's reorder engine counters and the server's per-path view at the end. With two
# executables the runs alternate between them, so that a ratio comes from one run on the same
# machine load; the medians of each close the output (a run whose download failed or came out
# different counts in none).
#
# Usage: bench/two_link_download.sh [halyx [halyx-to-compare]]   default: build/release/host/halyx
# Environment: RUNS (3), RATE1 (40), RATE2 (20), SIZE_MB (40), SCHED (wrr), REORDER (on),
#   CC (the default when empty), WEIGHTS ("W1 W2": client path weights set over the control
#   socket before the download), REORDER_EXTRA (more lines for both ends' [Reorder] section,
#   e.g. "MaxWaitMs = 100"), CUT_AFTER (seconds: link 1 goes down that long into the download,
#   as in scripts/main.sh, and the time after the cut is printed), HYBRID=1 turns the hybrid TCP
#   lane on at both ends ([Hybrid] Enabled = on, Tcp = HYBRID_TCP, default auto) for every run,
#   HYBRID_B=1 only for the runs of the second label (give the same executable twice to compare
#   the lane with the datagram road in one run), PREFIX (hxb: every namespace and interface starts
#   with it), KEEP=1 keeps the work directory with the logs.
#   Each run prints the client's lane counters, so that it shows which road the download took.
#   With a hybrid label the file is served from 192.0.2.1 in a namespace of its own behind the
#   server (as in scripts/main.sh) for every label: the server's egress check refuses lane flows
#   to the tunnel pool, to private ranges and to every address of the server host, so neither
#   10.99.0.1 nor an address of the server namespace could be reached on the lane.
set -uo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
source "$top/scripts/two_links.sh"
RUNS=${RUNS:-3}
RATE1=${RATE1:-40}
RATE2=${RATE2:-20}
SIZE_MB=${SIZE_MB:-40}
bins=("${1:-$top/build/release/host/halyx}")
[ -n "${2:-}" ] && bins+=("$2")
if [ "$(id -u)" -ne 0 ]; then
  echo "two_link_download.sh needs root (network namespaces, TUN devices, routes)" >&2
  exit 1
fi
for b in "${bins[@]}"; do [ -x "$b" ] || { echo "no executable at $b" >&2; exit 1; }; done
for t in curl nstat python3 openssl tc; do command -v "$t" >/dev/null || { echo "needs $t" >&2; exit 1; }; done

tag=$$
pfx=${PREFIX:-hxb}
app=${pfx}app$tag srv=${pfx}srv$tag
l1c=${pfx}a$tag l1s=${pfx}b$tag l2c=${pfx}c$tag l2s=${pfx}d$tag
cport=$((30000 + tag % 10000)) sport=$((30000 + (tag + 1) % 10000))
bench_begin halyx-twolink
work=$WORK
pids=()   # the two halyx ends of the run
stop_all() { halt_all "${pids[@]}"; pids=(); }
in_app() { ip netns exec "$app" "$@"; }
in_srv() { ip netns exec "$srv" "$@"; }

{
  two_links_make "$app" "$srv" "$l1c" "$l1s" "$l2c" "$l2s" "$RATE1" "$RATE2" &&
  server_certs "$work" vpn.bench
} >"$work/setup.log" 2>&1 || { echo "set-up failed:"; tail -n 20 "$work/setup.log"; exit 1; }
key=$("${bins[0]}" --genkey) || { echo "halyx --genkey failed" >&2; exit 1; }
cc_line=""
[ -n "${CC:-}" ] && cc_line="CC = $CC"
# write_configs LABEL EXTRA: the server and client files of one label; EXTRA ends both.
write_configs() {
  {
    server_ini_head "${pfx}ts$tag" "$work" "bench:$key"
    cat <<EOF
[Multipath]
Scheduler = ${SCHED:-wrr}
$cc_line
[Reorder]
Enabled = ${REORDER:-on}
${REORDER_EXTRA:-}
$2
EOF
  } >"$work/server-$1.ini"
  cat >"$work/client-$1.ini" <<EOF
[Interface]
TunName = ${pfx}tc$tag
[Server]
Address = 10.98.1.1:4433
ServerName = vpn.bench
[Auth]
Username = bench
Key = $key
[Multipath]
Scheduler = ${SCHED:-wrr}
$cc_line
Path = $l1c
Path = $l2c
[Control]
Port = $cport
[Reorder]
Enabled = ${REORDER:-on}
${REORDER_EXTRA:-}
$2
EOF
}
hybrid_lines="[Hybrid]
Enabled = on
Tcp = ${HYBRID_TCP:-auto}"
a_extra="" b_extra=""
[ "${HYBRID:-0}" = 1 ] && a_extra=$hybrid_lines b_extra=$hybrid_lines
[ "${HYBRID_B:-0}" = 1 ] && b_extra=$hybrid_lines
write_configs A "$a_extra"
write_configs B "$b_extra"
dest=10.99.0.1 web_ns=$srv
if [ -n "$a_extra$b_extra" ]; then
  dest=192.0.2.1 web_ns=${pfx}web$tag
  { netns_new "$web_ns" &&
    veth_pair "$srv" "${pfx}e$tag" 192.0.2.254/24 "$web_ns" "${pfx}f$tag" "$dest/24" &&
    ip netns exec "$web_ns" ip route add 10.99.0.0/24 via 192.0.2.254 &&
    in_srv sysctl -qw net.ipv4.ip_forward=1; } >>"$work/setup.log" 2>&1 ||
    { echo "cannot make $web_ns with $dest behind $srv" >&2; exit 1; }
fi
in_web() { ip netns exec "$web_ns" "$@"; }
mkdir -p "$work/www"
head -c "$((SIZE_MB * 1048576))" /dev/urandom >"$work/www/blob"
bg http_pid http.log ip netns exec "$web_ns" python3 -m http.server 8080 --bind "$dest" --directory "$work/www"

# one_run BIN LABEL N: one download; appends "LABEL goodput link-bytes-MB retrans dsack" to results.
one_run() {
  local bin=$1 label=$2 n=$3 d="$work/$2-$3"
  mkdir -p "$d"
  local p ok=1
  bg p "$d/server.log" ip netns exec "$srv" "$bin" --config "$work/server-$label.ini" --control-port "$sport"
  pids+=("$p")
  wait_for "$d/server.log" "halyx server ready" 10 "$p" || { echo "$label run $n: server did not start"; stop_all; return; }
  bg p "$d/client.log" env SSL_CERT_FILE="$work/ca.pem" ip netns exec "$app" "$bin" --config "$work/client-$label.ini"
  pids+=("$p")
  wait_for "$d/client.log" "→ ESTABLISHED" 15 "$p" || { echo "$label run $n: client did not connect"; stop_all; return; }
  sleep 1
  if [ -n "${WEIGHTS:-}" ]; then
    set -- $WEIGHTS
    ctl "$app" "$cport" "{\"cmd\":\"set_path_weight\",\"iface\":\"$l1c\",\"weight\":$1}" >/dev/null
    ctl "$app" "$cport" "{\"cmd\":\"set_path_weight\",\"iface\":\"$l2c\",\"weight\":$2}" >/dev/null
    sleep 0.5
  fi
  local i
  for i in $(seq 1 50); do in_app curl -s -o /dev/null "http://$dest:8080/" && break; sleep 0.1; done
  in_web nstat -n >/dev/null
  local a0 b0 a1 b1 t0 t1
  a0=$(in_app cat "/sys/class/net/$l1c/statistics/rx_bytes"); b0=$(in_app cat "/sys/class/net/$l2c/statistics/rx_bytes")
  t0=$(date +%s.%N)
  if [ -n "${CUT_AFTER:-}" ]; then
    ip netns exec "$app" curl -s -f -o "$d/got" "http://$dest:8080/blob" &
    local curl_pid=$!
    sleep "$CUT_AFTER"
    in_app ip link set "$l1c" down
    local t_cut
    t_cut=$(date +%s.%N)
    wait "$curl_pid" || { echo "$label run $n: download failed"; ok=0; }
    t1=$(date +%s.%N)
    echo "$label run $n: link 1 down $CUT_AFTER s in; $(python3 -c "print(f'{$t1 - $t_cut:.1f}')") s on link 2 alone after the cut"
    in_app ip link set "$l1c" up
    in_app ip route replace default via 10.98.1.1 dev "$l1c"
  else
    in_app curl -s -f -o "$d/got" "http://$dest:8080/blob" || { echo "$label run $n: download failed"; ok=0; }
    t1=$(date +%s.%N)
  fi
  a1=$(in_app cat "/sys/class/net/$l1c/statistics/rx_bytes"); b1=$(in_app cat "/sys/class/net/$l2c/statistics/rx_bytes")
  in_web nstat >"$d/nstat.txt"
  ctl "$app" "$cport" '{"cmd":"get_reorder_stats"}' >"$d/reorder.json"
  ctl "$app" "$cport" '{"cmd":"get_stats"}' >"$d/client_stats.json"
  ctl "$srv" "$sport" '{"cmd":"get_status"}' >"$d/server_status.json"
  stop_all
  cmp -s "$d/got" "$work/www/blob" || { echo "$label run $n: downloaded file differs"; ok=0; }
  python3 - "$label" "$n" "$t0" "$t1" "$a0" "$a1" "$b0" "$b1" "$SIZE_MB" "$d" "$work/results" "$ok" <<'PY'
import json, sys
label, n = sys.argv[1], sys.argv[2]
t0, t1, a0, a1, b0, b1, size_mb = map(float, sys.argv[3:10])
d, results = sys.argv[10], sys.argv[11]
t = t1 - t0
nst = {}
for line in open(f"{d}/nstat.txt"):
    f = line.split()
    if len(f) >= 2 and f[1].isdigit():
        nst[f[0]] = int(f[1])
def get(name):
    return nst.get(name, 0)
g = size_mb * 1048576 * 8 / t / 1e6
l1 = (a1 - a0) * 8 / t / 1e6
l2 = (b1 - b0) * 8 / t / 1e6
mb = (a1 - a0 + b1 - b0) / 1e6
rtx, dsack = get("TcpRetransSegs"), get("TcpExtTCPDSACKRecv")
print(f"{label} run {n}: goodput {g:.1f} Mbit/s; link 1 {l1:.1f}, link 2 {l2:.1f}, together {l1 + l2:.1f} Mbit/s; "
      f"{mb:.1f} MB on the links for {size_mb * 1.048576:.1f} MB")
print(f"    server TCP: retransmitted {rtx}, DSACKs received {dsack}, SACK reorder {get('TcpExtTCPSACKReorder')}, "
      f"lost retransmits {get('TcpExtTCPLostRetransmit')}, RTOs {get('TcpExtTCPTimeouts')}")
try:
    r = json.load(open(f"{d}/reorder.json"))["reorder"]
    print(f"    client reorder: delivered {r['delivered_count']}, gaps {r['gap_count']} (filled {r['gap_filled_count']}, "
          f"timed out {r['gap_timeout_count']}), late drops {r['too_late_drop_count']}, "
          f"added delay p99 {r['added_latency_p99_ms']} ms, max {r['added_latency_max_ms']} ms")
except Exception:
    print("    client reorder: no reply")
try:
    c = json.load(open(f"{d}/client_stats.json"))
    print(f"    client lane: {c['pkts_lane_tcp']} packets into the TCP lane ({c['pkts_lane_tcp_dropped']} dropped), "
          f"{c['pkts_lane_raw']} raw, {c['pkts_lane_dgram']} UDP; lane flows {c['tcp_flows_total']} in all, "
          f"{c['tcp_flows_rejected']} rejected")
except Exception:
    print("    client lane: no reply")
try:
    st = json.load(open(f"{d}/server_status.json"))
    for c in st["clients"]:
        for p in c["paths"]:
            print(f"    server path {p['path_id']}: sent {p['pkt_sent']} packets, srtt {p['srtt_ms']} ms, cwnd {p['cwnd']}")
except Exception:
    print("    server paths: no reply")
if sys.argv[12] == "1":
    with open(results, "a") as f:
        f.write(f"{label} {g:.3f} {mb:.3f} {rtx} {dsack}\n")
PY
}

echo "two links of $RATE1 and $RATE2 Mbit/s, ${SCHED:-wrr}, reorder ${REORDER:-on}${CC:+, cc $CC}${WEIGHTS:+, weights $WEIGHTS}, $SIZE_MB MB x $RUNS"
[ -n "$a_extra" ] && echo "A: hybrid TCP lane on (Tcp = ${HYBRID_TCP:-auto})"
[ -n "$b_extra" ] && [ ${#bins[@]} -gt 1 ] && echo "B: hybrid TCP lane on (Tcp = ${HYBRID_TCP:-auto})"
for n in $(seq 1 "$RUNS"); do
  for k in "${!bins[@]}"; do one_run "${bins[$k]}" "$([ "$k" = 0 ] && echo A || echo B)" "$n"; done
done
[ -f "$work/results" ] || exit 1
python3 - "$work/results" "${bins[@]}" <<'PY'
import statistics, sys
rows = [l.split() for l in open(sys.argv[1])]
labels = sorted({r[0] for r in rows})
for lab in labels:
    rs = [r for r in rows if r[0] == lab]
    med = lambda k: statistics.median(float(r[k]) for r in rs)
    print(f"{lab} ({sys.argv[2 + 'AB'.index(lab)]}): medians of {len(rs)}: goodput {med(1):.1f} Mbit/s, {med(2):.1f} MB on the links, "
          f"{med(3):.0f} TCP retransmissions, {med(4):.0f} DSACKs")
PY
