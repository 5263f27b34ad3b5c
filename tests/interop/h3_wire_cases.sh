#!/bin/bash
# Interop cases checked on the wire, against Debian's ngtcp2 example peers, each captured on the
# loopback with tshark and decoded with the TLS key log:
#   retry      gtlsclient -> h3srv --retry: a Retry, then every server Initial with Token Length 0
#   handshake  gtlsclient -> h3srv: no server Handshake packet after its HANDSHAKE_DONE
#   ipv6       h3get -> gtlsserver by an IPv6 literal URL: no server_name in the ClientHello
#   acks       h3get <- gtlsserver, 5 MB: the client acknowledges at least one in three packets;
#              with --adaptive-acks fewer than one in three but still at least one in twelve
# Every transfer's SHA-256 must match.
#
#   tests/interop/h3_wire_cases.sh [TOOLS_DIR]
#
# TOOLS_DIR holds h3srv and h3get (default: build/release/tests/tools, else build/debug/...).
# Needs root (or capture rights), tshark and the ngtcp2 examples; a missing one is a FAIL.
set -u
source "$(dirname "$0")/common.sh"

tools=$(find_h3_tools "${1:-}")
H3SRV=$tools/h3srv
H3GET=$tools/h3get
GTLSSERVER=${GTLSSERVER:-/usr/sbin/gtlsserver}
GTLSCLIENT=${GTLSCLIENT:-/usr/bin/gtlsclient}
need tshark openssl python3 timeout sha256sum
for t in "$H3SRV" "$H3GET" "$GTLSSERVER" "$GTLSCLIENT"; do
    if [ ! -x "$t" ]; then
        fail "$t not found"
        summary
        exit 1
    fi
done

WORK=$(mktemp -d /tmp/halyx-wire.XXXXXX)
chmod 755 "$WORK"   # dumpcap may drop privileges before writing
trap cleanup EXIT
make_certs "$WORK" || { fail "certificates could not be made"; summary; exit 1; }
mkdir -p "$WORK/root" "$WORK/dl"
head -c 1000000 /dev/urandom > "$WORK/root/1m.bin"
head -c 5000000 /dev/urandom > "$WORK/root/5m.bin"
sha() { sha256sum "$1" 2>/dev/null | cut -d' ' -f1; }

start_h3srv() {   # port [args]
    local port=$1
    shift
    timeout 90 "$H3SRV" --listen "127.0.0.1:$port" --cert "$WORK/server.pem" --key "$WORK/server.key" \
        --root "$WORK/root" "$@" > "$WORK/h3srv.$port.log" 2>&1 &
    srv_pid=$!
    PIDS+=($srv_pid)
    wait_udp_bound "$port" 20 || true
}
stop_server() {
    kill "$srv_pid" 2>/dev/null
    wait "$srv_pid" 2>/dev/null
}
gtlsclient_get() {   # name port file: true when the file arrived whole
    local name=$1 port=$2 f=$3
    mkdir -p "$WORK/dl/$name"
    SSLKEYLOGFILE="$WORK/$name.keys" timeout 60 "$GTLSCLIENT" -q --exit-on-all-streams-close \
        --download="$WORK/dl/$name" 127.0.0.1 "$port" "https://127.0.0.1:$port/$f" > "$WORK/$name.client.log" 2>&1
    [ "$(sha "$WORK/dl/$name/$f")" = "$(sha "$WORK/root/$f")" ]
}

# ---- retry: gtlsclient -> h3srv --retry -----------------------------------------------------------
port=$(free_udp_port)
capture_start retry "$port" || fail "retry: tshark did not start"
start_h3srv "$port" --retry --keylog "$WORK/retry.srvkeys"
if gtlsclient_get retry "$port" 1m.bin; then
    pass "retry: gtlsclient fetched 1m.bin from h3srv after a Retry (sha256 equal)"
else
    fail "retry: transfer ($(tail -n 1 "$WORK/retry.client.log"))"
fi
stop_server
capture_stop
retries=$(fields retry "$WORK/retry.srvkeys" "udp.srcport == $port && quic.long.packet_type == 3" frame.number | wc -l)
tokens=$(fields retry "$WORK/retry.srvkeys" "udp.srcport == $port && quic.long.packet_type == 0" quic.token_length |
         tr ' ' '\n' | grep -c .)
nonzero=$(fields retry "$WORK/retry.srvkeys" "udp.srcport == $port && quic.long.packet_type == 0" quic.token_length |
          tr ' ' '\n' | grep -vc '^0$')
if [ "$retries" -ge 1 ] && [ "$tokens" -ge 1 ] && [ "$nonzero" -eq 0 ]; then
    pass "retry: $retries Retry, $tokens server Initials all with Token Length 0"
else
    fail "retry: $retries Retry packets, $tokens server Initials, $nonzero with a token"
fi

# ---- handshake: gtlsclient -> h3srv, no server Handshake packet after HANDSHAKE_DONE ---------------
port=$(free_udp_port)
capture_start hsk "$port" || fail "handshake: tshark did not start"
# Without offloads: a segmented send is captured on the loopback as one datagram before it is cut,
# and tshark cannot split the short-header packets in it, so whatever packet carries
# HANDSHAKE_DONE must leave in a datagram of its own to be decoded.
H3TOOL_OFFLOAD=0 start_h3srv "$port" --keylog "$WORK/hsk.srvkeys"
if gtlsclient_get hsk "$port" 1m.bin; then
    pass "handshake: gtlsclient fetched 1m.bin from h3srv (sha256 equal)"
else
    fail "handshake: transfer ($(tail -n 1 "$WORK/hsk.client.log"))"
fi
stop_server
capture_stop
done_at=$(fields hsk "$WORK/hsk.srvkeys" "udp.srcport == $port && quic.frame_type == 0x1e" frame.number | head -1)
if [ -z "$done_at" ]; then
    fail "handshake: no HANDSHAKE_DONE decoded in the capture"
else
    late=$(fields hsk "$WORK/hsk.srvkeys" "udp.srcport == $port && frame.number > $done_at && quic.long.packet_type == 2" \
           frame.number | wc -l)
    if [ "$late" -eq 0 ]; then
        pass "handshake: no server Handshake packet after HANDSHAKE_DONE (frame $done_at)"
    else
        fail "handshake: $late server datagrams with Handshake packets after HANDSHAKE_DONE"
    fi
fi

# ---- ipv6: h3get -> gtlsserver by [::1] -------------------------------------------------------------
port=$(free_udp6_port)
capture_start ipv6 "$port" || fail "ipv6: tshark did not start"
timeout 60 "$GTLSSERVER" -q -d "$WORK/root" ::1 "$port" "$WORK/server.key" "$WORK/server6.pem" \
    > "$WORK/gtlsserver.ipv6.log" 2>&1 &
srv_pid=$!
PIDS+=($srv_pid)
wait_udp_bound "$port" 20 || true
if timeout 60 "$H3GET" --insecure --keylog "$WORK/ipv6.keys" "https://[::1]:$port/1m.bin" --out "$WORK/dl/ipv6.bin" \
        2> "$WORK/h3get.ipv6.log" && [ "$(sha "$WORK/dl/ipv6.bin")" = "$(sha "$WORK/root/1m.bin")" ]; then
    pass "ipv6: h3get fetched https://[::1]:$port/1m.bin from gtlsserver (sha256 equal)"
else
    fail "ipv6: transfer ($(tail -n 1 "$WORK/h3get.ipv6.log"))"
fi
stop_server
capture_stop
hellos=$(fields ipv6 "$WORK/ipv6.keys" "tls.handshake.type == 1" frame.number | wc -l)
named=$(fields ipv6 "$WORK/ipv6.keys" "tls.handshake.type == 1 && tls.handshake.extensions_server_name" frame.number | wc -l)
if [ "$hellos" -ge 1 ] && [ "$named" -eq 0 ]; then
    pass "ipv6: $hellos ClientHello decoded, none with a server_name"
else
    fail "ipv6: $hellos ClientHello decoded, $named with a server_name"
fi

# ---- acks: h3get <- gtlsserver, 5 MB ---------------------------------------------------------------
port=$(free_udp_port)
capture_start acks "$port" || fail "acks: tshark did not start"
timeout 60 "$GTLSSERVER" -q -d "$WORK/root" 127.0.0.1 "$port" "$WORK/server.key" "$WORK/server.pem" \
    > "$WORK/gtlsserver.acks.log" 2>&1 &
srv_pid=$!
PIDS+=($srv_pid)
wait_udp_bound "$port" 20 || true
# Without offloads, as above: the ACKs h3get holds through a received batch leave in one segmented
# send, which the capture would see as one datagram.
if H3TOOL_OFFLOAD=0 timeout 60 "$H3GET" --insecure --keylog "$WORK/acks.keys" "https://127.0.0.1:$port/5m.bin" --out "$WORK/dl/acks.bin" \
        2> "$WORK/h3get.acks.log" && [ "$(sha "$WORK/dl/acks.bin")" = "$(sha "$WORK/root/5m.bin")" ]; then
    pass "acks: h3get fetched 5m.bin from gtlsserver (sha256 equal)"
else
    fail "acks: transfer ($(tail -n 1 "$WORK/h3get.acks.log"))"
fi
stop_server
capture_stop
# ACK frames from the client against the server's packets. Over loopback with GSO a capture
# frame can hold many packets, so their count is bounded from the bytes: none is below 1200.
bytes=$(fields acks "$WORK/acks.keys" "udp.srcport == $port" udp.length | awk '{s += $1} END {print s + 0}')
sent=$((bytes / 1200))
acked=$(fields acks "$WORK/acks.keys" "udp.dstport == $port" quic.frame_type | tr ' ,' '\n\n' | grep -Ec '^(2|3)$')
if [ "$sent" -gt 1000 ] && [ $((acked * 3)) -ge "$sent" ]; then
    pass "acks: the client sent $acked ACK frames for $bytes bytes (at most $sent packets) from the server"
else
    fail "acks: the client sent $acked ACK frames for $bytes bytes (up to $sent packets; want one in three)"
fi

# ---- acks with --adaptive-acks: after 100 ACK frames one per 10 packets ------------------------------
# The packets are at least 1200 bytes and, with path-MTU discovery, mostly larger: the ACK frames
# come to well under one in three of the bound, and the bound itself stays within twelve per ACK.
port=$(free_udp_port)
capture_start acks10 "$port" || fail "acks10: tshark did not start"
timeout 60 "$GTLSSERVER" -q -d "$WORK/root" 127.0.0.1 "$port" "$WORK/server.key" "$WORK/server.pem" \
    > "$WORK/gtlsserver.acks10.log" 2>&1 &
srv_pid=$!
PIDS+=($srv_pid)
wait_udp_bound "$port" 20 || true
if H3TOOL_OFFLOAD=0 timeout 60 "$H3GET" --insecure --adaptive-acks --keylog "$WORK/acks10.keys" "https://127.0.0.1:$port/5m.bin" \
        --out "$WORK/dl/acks10.bin" 2> "$WORK/h3get.acks10.log" &&
        [ "$(sha "$WORK/dl/acks10.bin")" = "$(sha "$WORK/root/5m.bin")" ]; then
    pass "acks10: h3get --adaptive-acks fetched 5m.bin from gtlsserver (sha256 equal)"
else
    fail "acks10: transfer ($(tail -n 1 "$WORK/h3get.acks10.log"))"
fi
stop_server
capture_stop
bytes=$(fields acks10 "$WORK/acks10.keys" "udp.srcport == $port" udp.length | awk '{s += $1} END {print s + 0}')
sent=$((bytes / 1200))
acked=$(fields acks10 "$WORK/acks10.keys" "udp.dstport == $port" quic.frame_type | tr ' ,' '\n\n' | grep -Ec '^(2|3)$')
if [ "$sent" -gt 1000 ] && [ $((acked * 3)) -lt "$sent" ] && [ $((acked * 12)) -ge "$sent" ]; then
    pass "acks10: the client sent $acked ACK frames for $bytes bytes (at most $sent packets) from the server"
else
    fail "acks10: the client sent $acked ACK frames for $bytes bytes (up to $sent packets; want fewer than one in three, at least one in twelve)"
fi

summary
