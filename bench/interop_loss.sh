#!/bin/bash
# Download times under heavy loss, ours next to the ngtcp2 example pair, with the loss applied by
# our impairment relay between the two peers (never by a peer's own loss option):
#   ngtcp2 pair        gtlsclient <- relay <- gtlsserver
#   our server         gtlsclient <- relay <- h3srv
#   our client         h3get      <- relay <- gtlsserver
# Each run fetches one file of SIZE bytes; a run over its deadline counts as a stall. Run r uses
# relay seed r, unless SEEDS lists the seeds to play (e.g. SEEDS="3 5"); PAIRS picks among the
# three labels (e.g. PAIRS=our-server). With KEEP_LOGS=DIR the logs of every stalled run are
# copied there, with a capture of both legs of the relay and h3srv's key log. IMPAIR replaces the
# relay's impairment options (e.g. IMPAIR="--delay-ms 5 --jitter-ms 3"; LOSS is then ignored);
# H3SRV_CC picks h3srv's congestion controller.
#
#   bench/interop_loss.sh [SIZE_BYTES] [RUNS] [LOSS] [TOOLS_DIR]     (default 10000000 5 0.3)
set -u
size=${1:-10000000}
runs=${2:-5}
loss=${3:-0.3}
here=$(cd "$(dirname "$0")/.." && pwd)
tools=${4:-$here/build/release/tests/tools}
deadline=${DEADLINE_S:-300}
GTLSSERVER=${GTLSSERVER:-/usr/sbin/gtlsserver}
GTLSCLIENT=${GTLSCLIENT:-/usr/bin/gtlsclient}
source "$here/tests/interop/common.sh"
WORK=$(mktemp -d /tmp/halyx-loss.XXXXXX)
trap cleanup EXIT
make_certs "$WORK" || { echo "certificates could not be made"; exit 1; }
mkdir -p "$WORK/root"
head -c "$size" /dev/urandom > "$WORK/root/f.bin"
want=$(sha256sum "$WORK/root/f.bin" | cut -d' ' -f1)

start_server() {   # kind port
    if [ "$1" = ours ]; then
        "$tools/h3srv" --listen "127.0.0.1:$2" --cert "$WORK/server.pem" --key "$WORK/server.key" \
            --root "$WORK/root" ${KEEP_LOGS:+--keylog "$WORK/keys.log"} > "$WORK/srv.log" 2>&1 &
    else
        "$GTLSSERVER" -q -d "$WORK/root" 127.0.0.1 "$2" "$WORK/server.key" "$WORK/server.pem" > "$WORK/srv.log" 2>&1 &
    fi
    srv=$!
}
start_relay() {   # listen server seed
    # shellcheck disable=SC2086  # IMPAIR is a list of options
    "$tools/impair_relay" --listen "127.0.0.1:$1" --server "127.0.0.1:$2" ${IMPAIR:---loss $loss} --seed "$3" \
        > "$WORK/relay.log" 2>&1 &
    relay=$!
}
fetch() {   # kind port: prints seconds, or "stall"
    local t0 t1 out="$WORK/dl/f.bin"
    rm -rf "$WORK/dl"
    mkdir -p "$WORK/dl"
    t0=$(date +%s.%N)
    if [ "$1" = ours ]; then
        timeout "$deadline" "$tools/h3get" --insecure "https://127.0.0.1:$2/f.bin" --out "$out" 2> "$WORK/cli.log"
    else
        timeout "$deadline" "$GTLSCLIENT" -q --exit-on-all-streams-close --download="$WORK/dl" 127.0.0.1 "$2" \
            "https://127.0.0.1:$2/f.bin" > "$WORK/cli.log" 2>&1
    fi
    t1=$(date +%s.%N)
    if [ "$(sha256sum "$out" 2>/dev/null | cut -d' ' -f1)" = "$want" ]; then
        echo "$t0 $t1" | awk '{printf "%.1f", $2 - $1}'
    else
        echo "$t0 $t1" | awk '{printf "stall(%.1f)", $2 - $1}'
    fi
}

echo "size $size bytes, ${IMPAIR:-loss $loss} each way, $runs runs, deadline ${deadline} s"
seeds=${SEEDS:-$(seq 1 "$runs")}
pairs=${PAIRS:-ngtcp2-pair our-server our-client}
for pair in "theirs theirs ngtcp2-pair" "theirs ours our-server" "ours theirs our-client"; do
    read -r client server label <<< "$pair"
    case " $pairs " in *" $label "*) ;; *) continue ;; esac
    line="$label:"
    for r in $seeds; do
        sport=$(free_udp_port)
        rport=$(free_udp_port)
        start_server "$server" "$sport"
        start_relay "$rport" "$sport" "$r"
        cap=
        if [ -n "${KEEP_LOGS:-}" ]; then
            rm -f "$WORK/cap.pcap"
            dumpcap -q -i lo -B 64 -w "$WORK/cap.pcap" -f "udp port $rport or udp port $sport" 2>/dev/null &
            cap=$!
            sleep 1
        fi
        sleep 0.3
        result=$(fetch "$client" "$rport")
        line="$line $result"
        kill "$relay" "$srv" $cap 2>/dev/null
        wait "$relay" "$srv" $cap 2>/dev/null
        if [ "${result#stall}" != "$result" ] && [ -n "${KEEP_LOGS:-}" ]; then
            mkdir -p "$KEEP_LOGS/$label-seed$r"
            cp "$WORK"/*.log "$WORK/cap.pcap" "$KEEP_LOGS/$label-seed$r/" 2>/dev/null
            echo "relay $rport server $sport" > "$KEEP_LOGS/$label-seed$r/ports"
        fi
    done
    echo "$line"
done
