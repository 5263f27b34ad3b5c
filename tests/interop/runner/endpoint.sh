#!/bin/bash
# An endpoint for the QUIC interop runner's conventions, around h3srv and h3get: the case comes in
# TESTCASE, the client's URLs in REQUESTS (separated by spaces), TLS keys go to SSLKEYLOGFILE;
# the server serves /www with /certs/cert.pem and /certs/priv.key on port 443, the client saves
# into /downloads. ROLE is "server" or "client". A case the tools cannot play exits 127.
#
#   ROLE=server TESTCASE=retry tests/interop/runner/endpoint.sh
#   ROLE=client TESTCASE=multiplexing REQUESTS="https://server:443/a https://server:443/b" \
#       tests/interop/runner/endpoint.sh
#
# Outside that runner the paths can be moved: WWW, DOWNLOADS, CERTS, PORT (server), and the
# tools H3SRV and H3GET (default: next to this script's build, else on PATH). QLOGDIR is accepted
# but nothing is written there: the tools keep no qlog.
set -u

here=$(cd "$(dirname "$0")/../../.." && pwd)
find_tool() {   # name: $H3SRV/$H3GET, else the newest build's tool, else PATH
    local name=$1 d
    for d in "$here/build/release/tests/tools" "$here/build/debug/tests/tools"; do
        [ -x "$d/$name" ] && { echo "$d/$name"; return; }
    done
    command -v "$name"
}
H3SRV=${H3SRV:-$(find_tool h3srv)}
H3GET=${H3GET:-$(find_tool h3get)}
WWW=${WWW:-/www}
DOWNLOADS=${DOWNLOADS:-/downloads}
CERTS=${CERTS:-/certs}
PORT=${PORT:-443}
ROLE=${ROLE:-}
TESTCASE=${TESTCASE:-}
REQUESTS=${REQUESTS:-}

keylog=()
[ -n "${SSLKEYLOGFILE:-}" ] && keylog=(--keylog "$SSLKEYLOGFILE")

unsupported() {
    echo "runner_endpoint: test case $TESTCASE is not supported ($1)" >&2
    exit 127
}

run_server() {
    local args=()
    case "$TESTCASE" in
        handshake | transfer | http3 | multiplexing | chacha20 | resumption | zerortt | keyupdate | \
        versionnegotiation | rebind-port | rebind-addr | ipv6 | goodput | crosstraffic | blackhole | \
        handshakeloss | transferloss | handshakecorruption | transfercorruption | amplificationlimit) ;;
        retry) args+=(--retry) ;;
        connectionmigration) args+=(--allow-migration) ;;
        v2) unsupported "QUIC version 2 is not spoken" ;;
        ecn) unsupported "ECN is not built" ;;
        *) unsupported "unknown case" ;;
    esac
    [ -x "$H3SRV" ] || { echo "runner_endpoint: h3srv not found" >&2; exit 1; }
    # Both families: the IPv6 wildcard socket takes IPv4 too.
    exec "$H3SRV" --listen "[::]:$PORT" --cert "$CERTS/cert.pem" --key "$CERTS/priv.key" --root "$WWW" \
        "${keylog[@]}" "${args[@]}"
}

run_client() {
    [ -x "$H3GET" ] || { echo "runner_endpoint: h3get not found" >&2; exit 1; }
    read -r -a urls <<< "$REQUESTS"
    [ "${#urls[@]}" -gt 0 ] || { echo "runner_endpoint: REQUESTS is empty" >&2; exit 1; }
    mkdir -p "$DOWNLOADS"
    local get=("$H3GET" --insecure "${keylog[@]}" --download "$DOWNLOADS")
    case "$TESTCASE" in
        handshake | transfer | http3 | multiplexing | retry | rebind-port | rebind-addr | ipv6 | goodput | \
        crosstraffic | blackhole | handshakeloss | transferloss | handshakecorruption | transfercorruption | \
        amplificationlimit)
            exec "${get[@]}" "${urls[@]}" ;;
        chacha20)
            exec "${get[@]}" --ciphers TLS_CHACHA20_POLY1305_SHA256 "${urls[@]}" ;;
        keyupdate)
            exec "${get[@]}" --key-update 100 "${urls[@]}" ;;
        resumption | zerortt)
            # The first URL on a first connection, the rest on a second one resuming its session
            # (with 0-RTT for zerortt).
            local state
            state=$(mktemp -d) || exit 1
            trap 'rm -rf "$state"' EXIT
            local saved=(--session "$state/session" --tp "$state/tp" --token "$state/token")
            "${get[@]}" "${saved[@]}" "${urls[0]}" || exit 1
            [ "${#urls[@]}" -gt 1 ] || exit 0
            local early=()
            [ "$TESTCASE" = zerortt ] && early=(--early)
            "${get[@]}" "${saved[@]}" "${early[@]}" "${urls[@]:1}"
            exit $? ;;
        versionnegotiation) unsupported "the client offers only versions it speaks" ;;
        connectionmigration) unsupported "the client moves only as a NAT would, without new connection IDs" ;;
        v2) unsupported "QUIC version 2 is not spoken" ;;
        ecn) unsupported "ECN is not built" ;;
        *) unsupported "unknown case" ;;
    esac
}

case "$ROLE" in
    server) run_server ;;
    client) run_client ;;
    *) echo "runner_endpoint: ROLE must be server or client" >&2; exit 1 ;;
esac
