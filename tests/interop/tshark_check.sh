#!/usr/bin/env bash
# Capture on loopback with tshark while our client and server talk (handshake, a 200 kB stream,
# close), with both peers writing a TLS key log, then check that tshark decrypts the capture
# (1-RTT STREAM frames visible, the handshake decoded) and reports no malformed packet and no
# decryption failure.
# Usage: tests/interop/tshark_check.sh [path/to/quic_peer]   (or QUIC_PEER=...). Needs root (or
# capture rights) and tshark. Prints PASS/FAIL lines and "N passed, N failed"; exits 1 on failure.
set -u
source "$(dirname "$0")/common.sh"
QUIC_PEER=${1:-$(find_quic_peer)}
need tshark openssl python3 timeout
if [ -z "$QUIC_PEER" ] || [ ! -x "$QUIC_PEER" ]; then
    echo "FAIL: quic_peer not found (build the quic_peer target or pass its path)"
    echo "0 passed, 1 failed"
    exit 1
fi
WORK=$(mktemp -d /tmp/halyx-tshark.XXXXXX)
[ -n "${KEEP_WORK:-}" ] && echo "work directory $WORK (kept)"
chmod 755 "$WORK"   # dumpcap may drop privileges before writing
trap cleanup EXIT
make_certs "$WORK" || { fail "certificates could not be made"; summary; exit 1; }
port=$(free_udp_port)

timeout 30 tshark -i lo -f "udp port $port" -w "$WORK/cap.pcapng" -a duration:25 > "$WORK/tshark.log" 2>&1 &
tshark_pid=$!
PIDS+=($tshark_pid)
# Running once the file has its header: "Capturing on" comes before the interface is open.
if ! wait_for_file "$WORK/cap.pcapng" 20; then
    fail "tshark did not start capturing: $(tail -3 "$WORK/tshark.log" | tr '\n' ' ')"
    summary
    exit 1
fi

timeout 20 "$QUIC_PEER" server --listen "127.0.0.1:$port" --cert "$WORK/server.pem" --key "$WORK/server.key" \
    --alpn h3 --keylog "$WORK/keys.log" > "$WORK/server.log" 2>&1 &
server_pid=$!
PIDS+=($server_pid)
wait_for_line "$WORK/server.log" "^listening" 5 || fail "quic_peer server did not start"
if SSL_CERT_FILE="$WORK/ca.pem" timeout 15 "$QUIC_PEER" client --connect "127.0.0.1:$port" --alpn h3 \
        --sni localhost --keylog "$WORK/keys.log" --send 200000 > "$WORK/client.log" 2>&1; then
    pass "client and server talked ($(grep -c . "$WORK/keys.log") key-log lines)"
else
    fail "client: $(tail -3 "$WORK/client.log" | tr '\n' ' ')"
fi
wait_for_line "$WORK/server.log" "^stream fin id=0 bytes=200000" 3 || fail "the server did not receive the stream whole"
sleep 0.5
kill -INT "$tshark_pid" 2>/dev/null
wait "$tshark_pid" 2>/dev/null
kill "$server_pid" 2>/dev/null

read_cap() { tshark -r "$WORK/cap.pcapng" -d "udp.port==$port,quic" -o "tls.keylog_file:$WORK/keys.log" "$@" 2>/dev/null; }
total=$(read_cap -Y quic | wc -l)
malformed=$(read_cap -Y "_ws.malformed || _ws.expert.severity == error" | wc -l)
undecrypted=$(read_cap -Y "quic.decryption_failed" | wc -l)
stream_frames=$(read_cap -Y "quic.frame_type >= 0x08 && quic.frame_type <= 0x0f" | wc -l)
hs=$(read_cap -Y "tls.handshake.type == 20" | wc -l)
close_frames=$(read_cap -Y "quic.frame_type == 0x1c || quic.frame_type == 0x1d" | wc -l)
echo "packets=$total malformed=$malformed undecrypted=$undecrypted with_stream=$stream_frames finished=$hs with_close=$close_frames"
[ "$total" -gt 0 ] && pass "tshark decoded $total QUIC packets" || fail "tshark decoded no QUIC packet"
[ "$malformed" -eq 0 ] && pass "no malformed packet" || { fail "$malformed malformed or erroneous packets"; read_cap -Y "_ws.malformed || _ws.expert.severity == error" | head -5; }
[ "$undecrypted" -eq 0 ] && pass "every packet decrypted with the key log" || fail "$undecrypted packets not decrypted"
[ "$stream_frames" -gt 0 ] && pass "1-RTT STREAM frames visible ($stream_frames packets)" || fail "no STREAM frame decoded"
[ "$hs" -ge 2 ] && pass "both TLS Finished messages decoded" || fail "TLS Finished decoded $hs times"
[ "$close_frames" -ge 1 ] && pass "CONNECTION_CLOSE decoded" || fail "no CONNECTION_CLOSE decoded"
summary
