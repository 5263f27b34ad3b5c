#!/usr/bin/env bash
# Interoperability with Debian's ngtcp2 example programs (GnuTLS flavour), over loopback:
#   (a) our server (quic_peer server, ALPN h3) with gtlsclient: the handshake completes and the
#       client's streams (an HTTP/3 POST with a 100 kB body and its control streams) reach us;
#   (a') the same with our server answering every first Initial with a stateless Retry;
#   (b) gtlsserver with our client (quic_peer client, ALPN h3): the handshake completes, with and
#       without certificate verification (the test CA through SSL_CERT_FILE).
# Usage: tests/interop/ngtcp2_interop.sh [path/to/quic_peer]   (or QUIC_PEER=...)
# Prints PASS/FAIL lines and "N passed, N failed"; exits 1 on any failure or a missing tool.
set -u
source "$(dirname "$0")/common.sh"
QUIC_PEER=${1:-$(find_quic_peer)}
need gtlsclient gtlsserver openssl python3 timeout ss
if [ -z "$QUIC_PEER" ] || [ ! -x "$QUIC_PEER" ]; then
    echo "FAIL: quic_peer not found (build the quic_peer target or pass its path)"
    echo "0 passed, 1 failed"
    exit 1
fi
WORK=$(mktemp -d /tmp/halyx-interop.XXXXXX)
trap cleanup EXIT
make_certs "$WORK" || { fail "certificates could not be made"; summary; exit 1; }

# ---- (a) our server, gtlsclient -------------------------------------------------------------
port=$(free_udp_port)
timeout 30 "$QUIC_PEER" server --listen "127.0.0.1:$port" --cert "$WORK/server.pem" --key "$WORK/server.key" \
    --alpn h3 > "$WORK/server.log" 2>&1 &
PIDS+=($!)
if ! wait_for_line "$WORK/server.log" "^listening" 5; then
    fail "quic_peer server did not start: $(tail -3 "$WORK/server.log")"
else
    head -c 100000 /dev/urandom > "$WORK/body"
    # Our server never answers the request; the client's idle timeout ends it.
    timeout 15 gtlsclient -q --sni=localhost --timeout=3s -m POST -d "$WORK/body" \
        127.0.0.1 "$port" "https://localhost:$port/upload" > "$WORK/gtlsclient.log" 2>&1
    if grep -q "^handshake finished alpn=h3" "$WORK/server.log"; then
        pass "gtlsclient -> quic_peer server: handshake (ALPN h3)"
    else
        fail "gtlsclient -> quic_peer server: no handshake; server: $(tail -3 "$WORK/server.log" | tr '\n' ' ') client: $(tail -3 "$WORK/gtlsclient.log" | tr '\n' ' ')"
    fi
    if grep -q "^stream opened" "$WORK/server.log"; then
        pass "gtlsclient -> quic_peer server: $(grep -c '^stream opened' "$WORK/server.log") streams reached the server"
    else
        fail "gtlsclient -> quic_peer server: no stream reached the server"
    fi
    # The request stream (ID 0) carries HEADERS and DATA frames around the 100 kB body.
    got=$(sed -n 's/^stream fin id=0 bytes=\([0-9]*\)$/\1/p' "$WORK/server.log" | head -1)
    if [ -n "$got" ] && [ "$got" -ge 100000 ]; then
        pass "gtlsclient -> quic_peer server: request stream complete ($got bytes)"
    else
        fail "gtlsclient -> quic_peer server: request stream incomplete (${got:-no FIN})"
    fi
fi

# ---- (a') our server answering with a stateless Retry, gtlsclient ---------------------------
# The client checks the server's original_destination_connection_id and
# retry_source_connection_id, which the server takes from the Retry token alone.
port=$(free_udp_port)
timeout 30 "$QUIC_PEER" server --listen "127.0.0.1:$port" --cert "$WORK/server.pem" --key "$WORK/server.key" \
    --alpn h3 --retry > "$WORK/server_retry.log" 2>&1 &
PIDS+=($!)
if ! wait_for_line "$WORK/server_retry.log" "^listening" 5; then
    fail "quic_peer server --retry did not start: $(tail -3 "$WORK/server_retry.log")"
else
    timeout 15 gtlsclient -q --sni=localhost --timeout=3s 127.0.0.1 "$port" "https://localhost:$port/" \
        > "$WORK/gtlsclient_retry.log" 2>&1
    if grep -q "^handshake finished alpn=h3" "$WORK/server_retry.log"; then
        pass "gtlsclient -> quic_peer server --retry: handshake after a stateless Retry"
    else
        fail "gtlsclient -> quic_peer server --retry: no handshake; server: $(tail -3 "$WORK/server_retry.log" | tr '\n' ' ') client: $(tail -3 "$WORK/gtlsclient_retry.log" | tr '\n' ' ')"
    fi
fi

# ---- (b) gtlsserver, our client -------------------------------------------------------------
# The clients start once gtlsserver's socket is bound. Each has 10 s for its handshake: on a
# loaded machine a lost Initial costs the probe timeouts (about 0.8, 2.3 and 5.3 s after the
# start), and a handshake that cannot finish (a packet never sent again) still fails.
port=$(free_udp_port)
timeout 60 gtlsserver -q 127.0.0.1 "$port" "$WORK/server.key" "$WORK/server.pem" > "$WORK/gtlsserver.log" 2>&1 &
gtls_pid=$!
PIDS+=($gtls_pid)
# gtlsserver_state: whether the server is still running, for a failure message.
gtlsserver_state() {
    if kill -0 "$gtls_pid" 2>/dev/null; then echo "gtlsserver running"; else echo "gtlsserver gone: $(tail -3 "$WORK/gtlsserver.log" | tr '\n' ' ')"; fi
}
if ! wait_udp_bound "$port" 20; then
    fail "gtlsserver did not bind 127.0.0.1:$port within 20 s: $(gtlsserver_state)"
fi
if timeout 30 "$QUIC_PEER" client --connect "127.0.0.1:$port" --alpn h3 --insecure --sni localhost \
        --timeout-ms 10000 > "$WORK/client1.log" 2>&1 && grep -q "^handshake finished alpn=h3" "$WORK/client1.log"; then
    pass "quic_peer client -> gtlsserver: handshake (--insecure)"
else
    fail "quic_peer client -> gtlsserver (--insecure): $(tail -3 "$WORK/client1.log" | tr '\n' ' ') ($(gtlsserver_state))"
fi
if SSL_CERT_FILE="$WORK/ca.pem" timeout 30 "$QUIC_PEER" client --connect "127.0.0.1:$port" --alpn h3 \
        --sni localhost --timeout-ms 10000 > "$WORK/client2.log" 2>&1 && grep -q "^handshake finished" "$WORK/client2.log"; then
    pass "quic_peer client -> gtlsserver: handshake with a verified certificate"
else
    fail "quic_peer client -> gtlsserver (verified): $(tail -3 "$WORK/client2.log" | tr '\n' ' ') ($(gtlsserver_state))"
fi
# Refused by the certificate check (a CRYPTO_ERROR, 0x100-0x1ff: the TLS alert), not by a server
# that did not answer.
if ! SSL_CERT_FILE=/dev/null timeout 30 "$QUIC_PEER" client --connect "127.0.0.1:$port" --alpn h3 \
        --sni localhost --timeout-ms 10000 > "$WORK/client3.log" 2>&1 &&
        grep -q "handshake did not finish (closing err=0x1[0-9a-f][0-9a-f])" "$WORK/client3.log"; then
    pass "quic_peer client -> gtlsserver: an untrusted certificate is refused"
else
    fail "quic_peer client -> gtlsserver: untrusted certificate not refused by the check: $(tail -3 "$WORK/client3.log" | tr '\n' ' ') ($(gtlsserver_state))"
fi
summary
