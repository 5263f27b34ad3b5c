#!/bin/bash
# The interop runner's cases in both directions against Debian's ngtcp2 example pair, on the
# loopback: "ngtcp2->ours" is gtlsclient fetching from our h3srv, "ours->ngtcp2" our h3get
# fetching from gtlsserver. Every run is captured with tshark and decoded with our side's TLS key
# log; each case checks its mechanism on the wire as well as the SHA-256 of every file:
#   handshake       one handshake, both Finished decoded, nothing malformed or undecrypted
#   transfer        two files over one connection
#   loss10          10 % loss each way by the impairment relay: retransmitted data, ACKs with gaps
#   smallwindow     a client with 64 KiB / 32 KiB windows: window updates, every file whole
#   largeheaders    a request with a 12,000-byte header field over several packets of stream 0
#   chacha20/aes256 the ServerHello's suite is TLS_CHACHA20_POLY1305_SHA256 / TLS_AES_256_GCM_SHA384
#   groups          the key share is secp384r1
#   multiplexing    200 requests, each on a stream of its own, in one connection
#   resumption      the second handshake resumes (pre_shared_key, no Certificate)
#   zerortt         the second connection carries requests in 0-RTT packets, accepted
#   keyupdate       short-header packets of both sides in both key phases (client- and server-led)
#   vn              Initials with a reserved version, a Version Negotiation packet, then v1
#   retry           a Retry; server Initials with Token Length 0, client Initials after it with the token
#   rebind-port     the impairment relay moves the client to a new port mid-transfer: the server's
#   rebind-addr     PATH_CHALLENGE to the new address is answered from there (rebind-addr: 127.0.0.2)
#   ipv6            the transfer over ::1 (our client sends no server_name for an IP literal)
#   idle            a 1 s idle timeout ends the quiet connection on both ends without CONNECTION_CLOSE
#   migration       the client moves on its own: PATH_CHALLENGE from its new port under a new
#                   connection ID, answered there
# and the runner endpoint wrapper (tests/interop/runner/endpoint.sh) in both roles.
# A case a peer cannot express is reported as SKIP with the reason.
#
#   tests/interop/h3_runner_cases.sh [TOOLS_DIR]
#
# TOOLS_DIR holds h3srv, h3get and impair_relay (default: build/release/tests/tools, else
# build/debug/...). Needs root (or capture rights), tshark and the ngtcp2 examples.
set -u
source "$(dirname "$0")/common.sh"

tools=$(find_h3_tools "${1:-}")
H3SRV=$tools/h3srv
H3GET=$tools/h3get
RELAY=$tools/impair_relay
ENDPOINT=$(cd "$(dirname "$0")" && pwd)/runner/endpoint.sh
GTLSSERVER=${GTLSSERVER:-/usr/sbin/gtlsserver}
GTLSCLIENT=${GTLSCLIENT:-/usr/bin/gtlsclient}
need tshark openssl python3 timeout sha256sum
for t in "$H3SRV" "$H3GET" "$RELAY" "$GTLSSERVER" "$GTLSCLIENT"; do
    if [ ! -x "$t" ]; then
        fail "$t not found"
        summary
        exit 1
    fi
done
SKIPPED=0
skip() { echo "SKIP: $*"; SKIPPED=$((SKIPPED + 1)); }

WORK=$(mktemp -d /tmp/halyx-cases.XXXXXX)
chmod 755 "$WORK"   # dumpcap may drop privileges before writing
trap cleanup EXIT
make_certs "$WORK" || { fail "certificates could not be made"; summary; exit 1; }
WWW=$WORK/www
mkdir -p "$WWW" "$WORK/dl"
head -c 1000000 /dev/urandom > "$WWW/1m.bin"
head -c 5000000 /dev/urandom > "$WWW/5m.bin"
SMALL=()
for i in $(seq 1 200); do
    head -c $((100 + i * 7)) /dev/urandom > "$WWW/s$i.bin"
    SMALL+=("s$i.bin")
done
sha() { sha256sum "$1" 2>/dev/null | cut -d' ' -f1; }
# Over the loopback a segmented send is captured as one datagram holding many QUIC packets, which
# tshark cannot take apart: our tools send without the offload here, so every packet of our side
# decodes (the ngtcp2 programs segment theirs; the checks read our side where that matters).
export H3TOOL_OFFLOAD=0

# ---- the two directions ----------------------------------------------------------------------
# Every case sets NAME (capture, logs, key log $WORK/NAME.keys, downloads $WORK/dl/NAME) first.
SRV_HOST=127.0.0.1   # the address servers listen on and URLs name
SRV_CERT=$WORK/server.pem

url_host() { case "$SRV_HOST" in *:*) echo "[$SRV_HOST]" ;; *) echo "$SRV_HOST" ;; esac; }

serve_ours() {   # port [h3srv args]
    local port=$1
    shift
    timeout 90 "$H3SRV" --listen "$(url_host):$port" --cert "$SRV_CERT" --key "$WORK/server.key" --root "$WWW" \
        --keylog "$WORK/$NAME.keys" "$@" > "$WORK/$NAME.server.log" 2>&1 &
    srv_pid=$!
    PIDS+=($srv_pid)
    wait_for_line "$WORK/$NAME.server.log" "listening" 5
}
# NGTCP2_FRAMES=1: gtlsserver logs its packets and frames (not their data) instead of staying quiet.
serve_ngtcp2() {   # port [gtlsserver args]
    local port=$1 quiet=(-q)
    shift
    [ -n "${NGTCP2_FRAMES:-}" ] && quiet=(--no-quic-dump --no-http-dump)
    timeout 90 "$GTLSSERVER" "${quiet[@]}" -d "$WWW" "$@" "$SRV_HOST" "$port" "$WORK/server.key" "$SRV_CERT" \
        > "$WORK/$NAME.server.log" 2>&1 &
    srv_pid=$!
    PIDS+=($srv_pid)
    wait_udp_bound "$port" 20 || true
}
stop_server() {
    kill "$srv_pid" 2>/dev/null
    wait "$srv_pid" 2>/dev/null
}
# fetch_ngtcp2 / fetch_ours PORT [client args] -- FILE...: one client run for the files (to the
# port the client talks to, the relay's when one sits between); true when the client succeeded.
fetch_ngtcp2() {
    local port=$1 args=() urls=()
    shift
    while [ $# -gt 0 ] && [ "$1" != -- ]; do args+=("$1"); shift; done
    shift
    for f in "$@"; do urls+=("https://$(url_host):$port/$f"); done
    mkdir -p "$WORK/dl/$NAME"
    SSLKEYLOGFILE="$WORK/$NAME.gtls.keys" timeout 60 "$GTLSCLIENT" -q --exit-on-all-streams-close \
        --download="$WORK/dl/$NAME" "${args[@]}" "$SRV_HOST" "$port" "${urls[@]}" >> "$WORK/$NAME.client.log" 2>&1
}
fetch_ours() {
    local port=$1 args=() urls=()
    shift
    while [ $# -gt 0 ] && [ "$1" != -- ]; do args+=("$1"); shift; done
    shift
    for f in "$@"; do urls+=("https://$(url_host):$port/$f"); done
    mkdir -p "$WORK/dl/$NAME"
    timeout 60 "$H3GET" --insecure --keylog "$WORK/$NAME.keys" --download "$WORK/dl/$NAME" "${args[@]}" "${urls[@]}" \
        >> "$WORK/$NAME.client.log" 2>&1
}
# got_all FILE...: every file arrived whole in $WORK/dl/NAME.
got_all() {
    for f in "$@"; do
        [ "$(sha "$WORK/dl/$NAME/$f")" = "$(sha "$WWW/$f")" ] || return 1
    done
}
# transfer_check LABEL FILE...: the PASS/FAIL line of the SHA-256s.
transfer_check() {
    local label=$1
    shift
    if got_all "$@"; then
        pass "$label: $# files, sha256 equal"
    else
        fail "$label: transfer ($(tail -n 1 "$WORK/$NAME.client.log" 2>/dev/null))"
    fi
}
# wire FILTER FIELD...: decoded fields of NAME's capture.
wire() { local filter=$1; shift; fields "$NAME" "$WORK/$NAME.keys" "$filter" "$@"; }
count() { wire "$1" frame.number | grep -c .; }
# expect LABEL TEXT CONDITION...: PASS when the test command holds.
expect() {
    local label=$1 text=$2
    shift 2
    if "$@"; then pass "$label: $text"; else fail "$label: not so: $text"; fi
}
# clean LABEL: our side's packets decoded, none malformed, none left undecrypted.
clean() {
    local label=$1 total bad undec
    total=$(count "$OURS && quic")
    bad=$(count "$OURS && (_ws.malformed || _ws.expert.severity == error)")
    undec=$(count "$OURS && quic.decryption_failed")
    expect "$label" "$total QUIC datagrams of ours decoded, $bad malformed, $undec undecrypted" \
        test "$total" -gt 0 -a "$bad" -eq 0 -a "$undec" -eq 0
}
# request_streams: the distinct client-initiated bidirectional streams our side's packets carry.
request_streams() {
    wire "$OURS && quic.stream.stream_id" quic.stream.stream_id | tr ' ,' '\n\n' | awk '$1 % 4 == 0' | sort -u | grep -c .
}

# begin CASE DIRECTION [PORT|FILTER]: a fresh server port (PORT) and the capture of
# NAME=CASE.DIRECTION; OURS filters the datagrams our side sent to or from that port.
begin() {
    NAME="$1.$2"
    PORT=$(if [ "$SRV_HOST" = ::1 ]; then free_udp6_port; else free_udp_port; fi)
    if [ "$2" = ngtcp2-ours ]; then OURS="udp.srcport == $PORT"; else OURS="udp.dstport == $PORT"; fi
    capture_start "$NAME" "${3:-$PORT}" || fail "$NAME: tshark did not start"
}
end() {
    stop_server
    capture_stop
}

# ---- handshake, transfer -----------------------------------------------------------------------
for dir in ngtcp2-\>ours ours-\>ngtcp2; do
    d=${dir/->/-}
    begin handshake "$d"
    if [ "$d" = ngtcp2-ours ]; then serve_ours "$PORT"; fetch_ngtcp2 "$PORT" -- 1m.bin
    else serve_ngtcp2 "$PORT"; fetch_ours "$PORT" -- 1m.bin; fi
    end
    transfer_check "handshake $dir" 1m.bin
    hellos=$(count "tls.handshake.type == 1")
    finished=$(count "tls.handshake.type == 20")
    expect "handshake $dir" "$hellos ClientHello, $finished Finished decoded" test "$hellos" -eq 1 -a "$finished" -ge 2
    clean "handshake $dir"

    begin transfer "$d"
    if [ "$d" = ngtcp2-ours ]; then serve_ours "$PORT"; fetch_ngtcp2 "$PORT" -- 5m.bin 1m.bin
    else serve_ngtcp2 "$PORT"; fetch_ours "$PORT" -- 5m.bin 1m.bin; fi
    end
    transfer_check "transfer $dir" 5m.bin 1m.bin
    hellos=$(count "tls.handshake.type == 1")
    streams=$(request_streams)
    expect "transfer $dir" "one connection ($hellos ClientHello), $streams request streams" \
        test "$hellos" -eq 1 -a "$streams" -ge 2
done

# fetch_through_relay DIRECTION RELAY-PORT FILE RELAY-OPTION...: the direction's server on $PORT,
# the impairment relay on RELAY-PORT in front of it with the options, and one fetch of FILE
# through the relay.
fetch_through_relay() {
    local d=$1 rport=$2 file=$3 relay_pid
    shift 3
    if [ "$d" = ngtcp2-ours ]; then serve_ours "$PORT"; else serve_ngtcp2 "$PORT"; fi
    timeout 90 "$RELAY" --listen "127.0.0.1:$rport" --server "127.0.0.1:$PORT" "$@" \
        > "$WORK/$NAME.relay.log" 2>&1 &
    relay_pid=$!
    PIDS+=($relay_pid)
    wait_for_line "$WORK/$NAME.relay.log" "impair_relay listen" 5
    if [ "$d" = ngtcp2-ours ]; then fetch_ngtcp2 "$rport" -- "$file"; else fetch_ours "$rport" -- "$file"; fi
    kill "$relay_pid" 2>/dev/null
    wait "$relay_pid" 2>/dev/null
}

# ---- 10 % loss each way through the impairment relay; small flow-control windows ------------------
# Under loss our server's data shows again at offsets it sent before, and our client's ACKs carry
# gaps. The relay sits between the client (its listen port) and the server; the capture is the
# relay's side towards the server, after the client's losses and before the server's.
for d in ngtcp2-ours ours-ngtcp2; do
    dir=${d/-/->}
    rport=$(free_udp_port)
    begin loss10 "$d"
    fetch_through_relay "$d" "$rport" 1m.bin --loss 0.1 --seed 10
    end
    transfer_check "loss10 $dir" 1m.bin
    dropped=$(sed -n 's/.*dropped_loss=\([0-9]*\).*/\1/p' "$WORK/$NAME.relay.log" | awk '{s += $1} END {print s + 0}')
    if [ "$d" = ngtcp2-ours ]; then
        again=$(wire "$OURS && quic.stream.offset" quic.stream.stream_id quic.stream.offset |
                awk '{n = split($1, id, ","); split($2, off, ","); for (i = 1; i <= n; i++) print id[i], off[i]}' |
                sort | uniq -d | grep -c .)
        expect "loss10 $dir" "the relay dropped $dropped datagrams; our server sent $again stream offsets again" \
            test "$dropped" -gt 0 -a "$again" -gt 0
    else
        gaps=$(wire "$OURS && quic.ack.ack_range_count > 0" frame.number | grep -c .)
        expect "loss10 $dir" "the relay dropped $dropped datagrams; $gaps of our client's ACKs carry gaps" \
            test "$dropped" -gt 0 -a "$gaps" -gt 0
    fi
done

begin smallwindow ngtcp2-ours
serve_ours "$PORT"
fetch_ngtcp2 "$PORT" --max-data=64K --max-window=64K --max-stream-data-bidi-local=32K --max-stream-window=32K -- 1m.bin
end
transfer_check "smallwindow ngtcp2->ours" 1m.bin
updates=$(count "udp.dstport == $PORT && (quic.frame_type == 0x10 || quic.frame_type == 0x11)")
blocked=$(count "$OURS && (quic.frame_type == 0x14 || quic.frame_type == 0x15)")
# A send beyond the windows would have closed the connection (FLOW_CONTROL_ERROR): the file came whole.
expect "smallwindow ngtcp2->ours" "$updates window updates from the client, $blocked DATA_BLOCKED frames of ours" \
    test "$updates" -ge 10
skip "smallwindow ours->ngtcp2: h3get has no receive-window option (our stack sizes its own windows)"
# A request with a 12,000-byte header field: its HEADERS frame (QPACK's Huffman code takes 'a' in
# 5 bits: some 7,500 bytes) spans several packets of stream 0.
begin largeheaders ours-ngtcp2
serve_ngtcp2 "$PORT"
fetch_ours "$PORT" --header "x-large: $(head -c 12000 /dev/zero | tr '\0' 'a')" -- 1m.bin
end
transfer_check "largeheaders ours->ngtcp2" 1m.bin
req=$(wire "$OURS && quic.stream.stream_id" quic.stream.stream_id quic.stream.length |
      awk '{n = split($1, id, ","); split($2, len, ","); for (i = 1; i <= n; i++) if (id[i] == 0) s += len[i]} END {print s + 0}')
expect "largeheaders ours->ngtcp2" "$req bytes of request stream 0 from our client" test "$req" -gt 6000
skip "largeheaders ngtcp2->ours: gtlsclient cannot add header fields to a request"

# ---- cipher suites and groups -------------------------------------------------------------------
GNUTLS_BASE="NORMAL:-VERS-ALL:+VERS-TLS1.3:-CIPHER-ALL"
for suite in chacha20:CHACHA20-POLY1305:TLS_CHACHA20_POLY1305_SHA256:0x1303 \
             aes256:AES-256-GCM:TLS_AES_256_GCM_SHA384:0x1302; do
    IFS=: read -r cs gnutls std code <<< "$suite"
    begin "$cs" ngtcp2-ours
    serve_ours "$PORT"
    fetch_ngtcp2 "$PORT" --ciphers="$GNUTLS_BASE:+$gnutls" -- 1m.bin
    end
    transfer_check "$cs ngtcp2->ours" 1m.bin
    got=$(wire "tls.handshake.type == 2" tls.handshake.ciphersuite | head -1)
    expect "$cs ngtcp2->ours" "ServerHello suite $got" test "$got" = "$code"

    begin "$cs" ours-ngtcp2
    serve_ngtcp2 "$PORT" --ciphers="$GNUTLS_BASE:+$gnutls"
    fetch_ours "$PORT" --ciphers "$std" -- 1m.bin
    end
    transfer_check "$cs ours->ngtcp2" 1m.bin
    got=$(wire "tls.handshake.type == 2" tls.handshake.ciphersuite | head -1)
    expect "$cs ours->ngtcp2" "ServerHello suite $got" test "$got" = "$code"
done

begin groups ngtcp2-ours
serve_ours "$PORT"
fetch_ngtcp2 "$PORT" --groups=-GROUP-ALL:+GROUP-SECP384R1 -- 1m.bin
end
transfer_check "groups ngtcp2->ours" 1m.bin
got=$(wire "tls.handshake.type == 2" tls.handshake.extensions_key_share_group | head -1)
expect "groups ngtcp2->ours" "ServerHello key share group $got (secp384r1 is 24)" test "$got" = 24

begin groups ours-ngtcp2
serve_ngtcp2 "$PORT"
fetch_ours "$PORT" --groups P-384 -- 1m.bin
end
transfer_check "groups ours->ngtcp2" 1m.bin
offered=$(wire "tls.handshake.type == 1" tls.handshake.extensions_supported_group | head -1)
got=$(wire "tls.handshake.type == 2" tls.handshake.extensions_key_share_group | head -1)
expect "groups ours->ngtcp2" "groups offered $offered, key share group $got" test "$offered" = 0x0018 -a "$got" = 24

# ---- multiplexing ---------------------------------------------------------------------------------
for d in ngtcp2-ours ours-ngtcp2; do
    dir=${d/-/->}
    begin multiplexing "$d"
    if [ "$d" = ngtcp2-ours ]; then serve_ours "$PORT"; fetch_ngtcp2 "$PORT" -- "${SMALL[@]}"
    else serve_ngtcp2 "$PORT"; fetch_ours "$PORT" -- "${SMALL[@]}"; fi
    end
    transfer_check "multiplexing $dir" "${SMALL[@]}"
    hellos=$(count "tls.handshake.type == 1")
    streams=$(request_streams)
    expect "multiplexing $dir" "one connection ($hellos ClientHello), $streams request streams" \
        test "$hellos" -eq 1 -a "$streams" -ge 200
done

# ---- resumption and 0-RTT -------------------------------------------------------------------------
# Two connections to one server; the second resumes the first one's session.
# Our TLS library tells a ticket's age in whole seconds of the wall clock (the ticket's second
# to the ClientHello's): once a second boundary lies between them it claims up to a second more
# than has passed, and gtlsserver then refuses the early data. Our client's 0-RTT run therefore
# starts just after a second boundary with a small first file, so both fall into one second.
next_second() { sleep "$(python3 -c 'import time; print(1.02 - time.time() % 1)')"; }
for mode in resumption zerortt; do
    for d in ngtcp2-ours ours-ngtcp2; do
        dir=${d/-/->}
        begin "$mode" "$d"
        state=$WORK/$NAME.state
        if [ "$d" = ngtcp2-ours ]; then
            serve_ours "$PORT"
            extra=(--session-file="$state.session" --tp-file="$state.tp")
            [ "$mode" = resumption ] && extra+=(--disable-early-data)
            fetch_ngtcp2 "$PORT" "${extra[@]}" -- 1m.bin
            fetch_ngtcp2 "$PORT" "${extra[@]}" -- s1.bin s2.bin
        else
            serve_ngtcp2 "$PORT"
            extra=(--session "$state.session" --tp "$state.tp" --token "$state.token")
            first=1m.bin
            [ "$mode" = zerortt ] && { next_second; first=s3.bin; }
            fetch_ours "$PORT" "${extra[@]}" -- "$first"
            [ "$mode" = zerortt ] && extra+=(--early)
            fetch_ours "$PORT" "${extra[@]}" -- s1.bin s2.bin
        fi
        end
        if [ "$d" = ours-ngtcp2 ] && [ "$mode" = zerortt ]; then
            transfer_check "$mode $dir" s3.bin s1.bin s2.bin
        else
            transfer_check "$mode $dir" 1m.bin s1.bin s2.bin
        fi
        hellos=$(count "tls.handshake.type == 1")
        psk=$(count "tls.handshake.type == 1 && tls.handshake.extension.type == 41")
        certs=$(count "tls.handshake.type == 11")
        expect "$mode $dir" "$hellos ClientHello, $psk with pre_shared_key, $certs Certificate" \
            test "$hellos" -eq 2 -a "$psk" -eq 1 -a "$certs" -eq 1
        zero=$(count "quic.long.packet_type == 1")
        accepted=$(count "tls.handshake.type == 8 && tls.handshake.extension.type == 42")
        if [ "$mode" = zerortt ]; then
            # gtlsserver's EncryptedExtensions may leave in a segmented send tshark cannot take
            # apart; our client then tells from its handshake whether the server took the data.
            [ "$d" = ours-ngtcp2 ] && [ "$accepted" -eq 0 ] && grep -q "early data accepted" "$WORK/$NAME.client.log" &&
                accepted="1 (by h3get)"
            expect "$mode $dir" "$zero 0-RTT packets, early data accepted ($accepted$(grep -o "early data [a-z ]*" "$WORK/$NAME.client.log" | sed 's/^/; h3get: /' | tr '\n' ' '))" \
                test "$zero" -ge 1 -a "${accepted%% *}" -eq 1
        else
            expect "$mode $dir" "no 0-RTT packet ($zero)" test "$zero" -eq 0
        fi
        clean "$mode $dir"
    done
done

# ---- key update -----------------------------------------------------------------------------------
# phases_of SRCPORT-FILTER: the distinct key phases of the short-header packets matching it.
phases() { wire "quic.short && $1" quic.key_phase | tr ' ,' '\n\n' | sort -u | tr '\n' ' '; }
both_phases() { case "$1" in *0*1* | *False*True* | *1*0*) return 0 ;; *) return 1 ;; esac; }
for lead in client server; do
    begin "keyupdate-$lead" ngtcp2-ours
    if [ "$lead" = client ]; then serve_ours "$PORT"; fetch_ngtcp2 "$PORT" --key-update=1ms -- 5m.bin
    else serve_ours "$PORT" --key-update 500; fetch_ngtcp2 "$PORT" -- 5m.bin; fi
    end
    transfer_check "keyupdate ($lead-led) ngtcp2->ours" 5m.bin
    cph=$(phases "udp.dstport == $PORT")
    sph=$(phases "udp.srcport == $PORT")
    expect "keyupdate ($lead-led) ngtcp2->ours" "key phases client [$cph] server [$sph]" both_phases "$cph"
    expect "keyupdate ($lead-led) ngtcp2->ours" "the server followed" both_phases "$sph"
    clean "keyupdate ($lead-led) ngtcp2->ours"
done
begin keyupdate ours-ngtcp2
serve_ngtcp2 "$PORT"
fetch_ours "$PORT" --key-update 500 -- 5m.bin
end
transfer_check "keyupdate ours->ngtcp2" 5m.bin
cph=$(phases "udp.dstport == $PORT")
sph=$(phases "udp.srcport == $PORT")
expect "keyupdate ours->ngtcp2" "key phases client [$cph] server [$sph]" both_phases "$cph"
expect "keyupdate ours->ngtcp2" "the server followed" both_phases "$sph"
clean "keyupdate ours->ngtcp2"
skip "keyupdate (server-led) ours->ngtcp2: gtlsserver has no option to start a key update"

# ---- version negotiation ----------------------------------------------------------------------------
begin vn ngtcp2-ours
serve_ours "$PORT"
fetch_ngtcp2 "$PORT" -v 0x1a2a3a4a --preferred-versions=v1 -- 1m.bin
end
transfer_check "vn ngtcp2->ours" 1m.bin
vn=$(count "udp.srcport == $PORT && quic.version == 0")
v1=$(count "udp.dstport == $PORT && quic.long.packet_type == 0 && quic.version == 1")
expect "vn ngtcp2->ours" "$vn Version Negotiation packets, then $v1 v1 client Initials" test "$vn" -ge 1 -a "$v1" -ge 1
begin vn ours-ngtcp2
serve_ngtcp2 "$PORT"
fetch_ours "$PORT" --version 0x1a2a3a4a -- 1m.bin
end
transfer_check "vn ours->ngtcp2" 1m.bin
vn=$(count "udp.srcport == $PORT && quic.version == 0")
reserved=$(count "udp.dstport == $PORT && quic.long.packet_type == 0 && quic.version == 0x1a2a3a4a")
v1=$(count "udp.dstport == $PORT && quic.long.packet_type == 0 && quic.version == 1")
expect "vn ours->ngtcp2" "$reserved Initials with 0x1a2a3a4a, $vn Version Negotiation packets, then $v1 v1 Initials" \
    test "$reserved" -ge 1 -a "$vn" -ge 1 -a "$v1" -ge 1

# ---- Retry ----------------------------------------------------------------------------------------
for d in ngtcp2-ours ours-ngtcp2; do
    dir=${d/-/->}
    begin retry "$d"
    if [ "$d" = ngtcp2-ours ]; then serve_ours "$PORT" --retry; fetch_ngtcp2 "$PORT" -- 1m.bin
    else serve_ngtcp2 "$PORT" -V; fetch_ours "$PORT" -- 1m.bin; fi
    end
    transfer_check "retry $dir" 1m.bin
    retries=$(count "udp.srcport == $PORT && quic.long.packet_type == 3")
    srv_tokens=$(wire "udp.srcport == $PORT && quic.long.packet_type == 0" quic.token_length | tr ' ,' '\n\n' | grep -vc '^0$')
    retry_at=$(wire "udp.srcport == $PORT && quic.long.packet_type == 3" frame.number | head -1)
    after=$(wire "udp.dstport == $PORT && frame.number > ${retry_at:-0} && quic.long.packet_type == 0" quic.token_length |
            tr ' ,' '\n\n' | grep -c .)
    tokenless=$(wire "udp.dstport == $PORT && frame.number > ${retry_at:-0} && quic.long.packet_type == 0" quic.token_length |
                tr ' ,' '\n\n' | grep -c '^0$')
    expect "retry $dir" "$retries Retry; $srv_tokens server Initials with a token; $after client Initials after it, $tokenless without the token" \
        test "$retries" -ge 1 -a "$srv_tokens" -eq 0 -a "$after" -ge 1 -a "$tokenless" -eq 0
done

# ---- NAT rebinding through the impairment relay, and a client's own address change ---------------------
NGTCP2_FRAMES=1
# rebound_checks LABEL: the client's traffic came from a second address; our side's packets show
# the path validation there: our server's PATH_CHALLENGE to it and the client's PATH_RESPONSE
# from it, or our client's PATH_RESPONSE from it (sent on the path the challenge came on).
rebound_checks() {
    local label=$1 first moved challenged answered
    first=$(wire "udp.dstport == $PORT" ip.src udp.srcport | head -1)
    moved=$(wire "udp.dstport == $PORT" ip.src udp.srcport | sort -u | grep -vc "^$first\$")
    read -r first_ip first_port <<< "$first"
    local away="udp.dstport == $PORT && !(ip.src == $first_ip && udp.srcport == $first_port)"
    local back="udp.srcport == $PORT && !(ip.dst == $first_ip && udp.dstport == $first_port)"
    answered=$(count "$away && quic.frame_type == 0x1b")
    if [ "$OURS" = "udp.srcport == $PORT" ]; then
        challenged=$(count "$back && quic.frame_type == 0x1a")
        expect "$label" "$moved new client address(es); our PATH_CHALLENGE to it $challenged times, PATH_RESPONSE from it $answered times" \
            test "$moved" -ge 1 -a "$challenged" -ge 1 -a "$answered" -ge 1
    else
        # gtlsserver's own log tells what the capture cannot always show: its PATH_CHALLENGEs
        # leave in segmented sends tshark cannot take apart.
        local sent got
        sent=$(grep -c 'frm tx .*PATH_CHALLENGE' "$WORK/$NAME.server.log")
        got=$(grep -c 'frm rx .*PATH_RESPONSE' "$WORK/$NAME.server.log")
        expect "$label" "$moved new client address(es); gtlsserver sent $sent PATH_CHALLENGE and received $got PATH_RESPONSE; our PATH_RESPONSE from the new address $answered times" \
            test "$moved" -ge 1 -a "$sent" -ge 1 -a "$got" -ge 1 -a "$answered" -ge 1
    fi
}
for kind in port addr; do
    bind=()
    [ "$kind" = addr ] && bind=(--rebind-bind 127.0.0.2:0)
    for d in ngtcp2-ours ours-ngtcp2; do
        dir=${d/-/->}
        rport=$(free_udp_port)
        begin "rebind-$kind" "$d"
        fetch_through_relay "$d" "$rport" 5m.bin --rebind-after-kb 1000 "${bind[@]}"
        end
        transfer_check "rebind-$kind $dir" 5m.bin
        expect "rebind-$kind $dir" "the relay rebound mid-transfer" grep -q '^rebound' "$WORK/$NAME.relay.log"
        rebound_checks "rebind-$kind $dir"
    done
done
# h3get's own socket change to 127.0.0.2 mid-transfer, straight to gtlsserver.
begin rebind-socket ours-ngtcp2
serve_ngtcp2 "$PORT"
fetch_ours "$PORT" --rebind-after 1000000 --rebind-addr 127.0.0.2 -- 5m.bin
end
transfer_check "rebind (h3get socket change) ours->ngtcp2" 5m.bin
rebound_checks "rebind (h3get socket change) ours->ngtcp2"

NGTCP2_FRAMES=
# ---- IPv6 -------------------------------------------------------------------------------------------
SRV_HOST=::1
SRV_CERT=$WORK/server6.pem
for d in ngtcp2-ours ours-ngtcp2; do
    dir=${d/-/->}
    begin ipv6 "$d"
    if [ "$d" = ngtcp2-ours ]; then serve_ours "$PORT"; fetch_ngtcp2 "$PORT" -- 1m.bin
    else serve_ngtcp2 "$PORT"; fetch_ours "$PORT" -- 1m.bin; fi
    end
    transfer_check "ipv6 $dir" 1m.bin
    v6=$(count "ipv6.src == ::1 && quic")
    v4=$(count "ip && quic")
    expect "ipv6 $dir" "$v6 QUIC packets over IPv6, $v4 over IPv4" test "$v6" -gt 0 -a "$v4" -eq 0
    if [ "$d" = ours-ngtcp2 ]; then
        named=$(count "tls.handshake.type == 1 && tls.handshake.extensions_server_name")
        expect "ipv6 $dir" "no server_name in the ClientHello for an IP literal ($named)" test "$named" -eq 0
    fi
done
SRV_HOST=127.0.0.1
SRV_CERT=$WORK/server.pem

# ---- idle timeout -----------------------------------------------------------------------------------
# The server's 1 s idle timeout is the connection's (the smaller of both): after the transfer both
# ends go quietly within a few seconds, no CONNECTION_CLOSE on the wire.
for d in ngtcp2-ours ours-ngtcp2; do
    dir=${d/-/->}
    begin idle "$d"
    t0=$(date +%s%N)
    if [ "$d" = ngtcp2-ours ]; then
        serve_ours "$PORT" --idle-timeout 1000
        # Without --exit-on-all-streams-close the client stays until the connection ends.
        mkdir -p "$WORK/dl/$NAME"
        timeout 30 "$GTLSCLIENT" -q --download="$WORK/dl/$NAME" "$SRV_HOST" "$PORT" "https://$SRV_HOST:$PORT/1m.bin" \
            > "$WORK/$NAME.client.log" 2>&1
    else
        serve_ngtcp2 "$PORT" --timeout=1s
        fetch_ours "$PORT" --stay --idle-timeout 30000 -- 1m.bin
    fi
    secs=$(( ($(date +%s%N) - t0) / 1000000000 ))
    end
    transfer_check "idle $dir" 1m.bin
    closes=$(count "quic.frame_type == 0x1c || quic.frame_type == 0x1d")
    expect "idle $dir" "the client ended after ${secs}s, $closes CONNECTION_CLOSE frames" test "$secs" -lt 10 -a "$closes" -eq 0
done

# ---- active migration -------------------------------------------------------------------------------
# The client's connection IDs are read from the raw short headers (tshark cannot follow the new
# ones): our server's connection IDs are 8 bytes.
dcids_from() { wire "udp.dstport == $PORT && udp.srcport == $1 && quic.short" udp.payload | cut -c3-18 | sort -u | tr '\n' ' '; }
# gtlsclient moves when its timer fires; on a loaded machine that was once after the transfer,
# with nothing of the move on the wire: such a run is played once more.
for attempt in 1 2; do
    begin migration ngtcp2-ours
    serve_ours "$PORT" --allow-migration
    fetch_ngtcp2 "$PORT" --change-local-addr=1ms -- 5m.bin
    end
    first=$(wire "udp.dstport == $PORT" udp.srcport | head -1)
    new_port=$(wire "udp.dstport == $PORT && !(udp.srcport == $first)" udp.srcport | head -1)
    challenged=$(count "udp.srcport == $PORT && quic.frame_type == 0x1a && udp.dstport == ${new_port:-0}")
    answered=$(count "udp.srcport == $PORT && quic.frame_type == 0x1b && udp.dstport == ${new_port:-0}")
    old_ids=$(dcids_from "$first")
    new_ids=$(dcids_from "${new_port:-0}")
    [ -n "$new_port" ] && [ -n "$new_ids" ] && break
    [ "$attempt" = 1 ] && echo "RETRY: migration ngtcp2->ours: no short-header packet from a new client port in the capture ($(grep -o '[0-9]* packets dropped.*' "$WORK/$NAME.tshark.log" | head -1)); once more"
done
transfer_check "migration ngtcp2->ours" 5m.bin
reused=0
for id in $new_ids; do case " $old_ids " in *" $id "*) reused=1 ;; esac; done
expect "migration ngtcp2->ours" "client moved to port ${new_port:-none} with connection ID(s) ${new_ids:-none}(before: ${old_ids}); our PATH_RESPONSE to it $answered times, our PATH_CHALLENGE $challenged times" \
    test -n "$new_port" -a -n "$new_ids" -a "$reused" -eq 0 -a "$answered" -ge 1 -a "$challenged" -ge 1
skip "migration ours->ngtcp2: h3get cannot start a migration with a new connection ID (outside multipath our client moves only as a NAT rebinding does)"

# ---- the runner endpoint wrapper ------------------------------------------------------------------------
# Both roles with the runner's layout (moved into the work directory), and 127 for what the tools
# cannot play.
mkdir -p "$WORK/certs"
cp "$WORK/server.pem" "$WORK/certs/cert.pem"
cp "$WORK/server.key" "$WORK/certs/priv.key"
NAME=endpoint.server
PORT=$(free_udp_port)
mkdir -p "$WORK/dl/$NAME"
ROLE=server TESTCASE=retry WWW="$WWW" CERTS="$WORK/certs" PORT=$PORT H3SRV="$H3SRV" \
    timeout 60 bash "$ENDPOINT" > "$WORK/$NAME.server.log" 2>&1 &
srv_pid=$!
PIDS+=($srv_pid)
wait_for_line "$WORK/$NAME.server.log" "listening" 5
fetch_ngtcp2 "$PORT" -- 1m.bin s5.bin
stop_server
transfer_check "endpoint ROLE=server TESTCASE=retry (gtlsclient)" 1m.bin s5.bin
NAME=endpoint.client
PORT=$(free_udp_port)
serve_ngtcp2 "$PORT"
ROLE=client TESTCASE=zerortt REQUESTS="https://127.0.0.1:$PORT/1m.bin https://127.0.0.1:$PORT/s7.bin" \
    DOWNLOADS="$WORK/dl/$NAME" H3GET="$H3GET" timeout 60 bash "$ENDPOINT" > "$WORK/$NAME.client.log" 2>&1
stop_server
transfer_check "endpoint ROLE=client TESTCASE=zerortt (gtlsserver)" 1m.bin s7.bin
for role in server client; do
    ROLE=$role TESTCASE=ecn REQUESTS=https://127.0.0.1:1/x H3SRV="$H3SRV" H3GET="$H3GET" bash "$ENDPOINT" \
        > /dev/null 2>&1
    rc=$?
    expect "endpoint ROLE=$role TESTCASE=ecn" "exit status $rc (127: not supported)" test "$rc" -eq 127
done

echo "$SKIPPED skipped"
summary
