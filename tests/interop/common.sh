# Shared helpers of the interop scripts (sourced). Every wait is bounded; everything started is
# stopped and the work directory removed on exit.

PASSED=0
FAILED=0
PIDS=()

pass() { echo "PASS: $*"; PASSED=$((PASSED + 1)); }
fail() { echo "FAIL: $*"; FAILED=$((FAILED + 1)); }

cleanup() {
    for p in "${PIDS[@]:-}"; do
        [ -n "$p" ] && kill "$p" 2>/dev/null
    done
    for p in "${PIDS[@]:-}"; do
        [ -n "$p" ] && wait "$p" 2>/dev/null
    done
    [ -n "${WORK:-}" ] && [ -z "${KEEP_WORK:-}" ] && rm -rf "$WORK"
}

# find_quic_peer: $QUIC_PEER, else the newest build/*/tests/tools/quic_peer of the repository.
find_quic_peer() {
    if [ -n "${QUIC_PEER:-}" ]; then echo "$QUIC_PEER"; return; fi
    local root
    root="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
    ls -t "$root"/build/*/tests/tools/quic_peer 2>/dev/null | head -1
}

# find_h3_tools [DIR]: DIR, else the release build's tools folder, else the debug build's (the
# first that holds both h3srv and h3get).
find_h3_tools() {
    if [ -n "${1:-}" ]; then echo "$1"; return; fi
    local root d
    root="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
    for d in "$root/build/release/tests/tools" "$root/build/debug/tests/tools"; do
        if [ -x "$d/h3srv" ] && [ -x "$d/h3get" ]; then echo "$d"; return; fi
    done
}

need() {
    for t in "$@"; do
        if ! command -v "$t" >/dev/null 2>&1; then
            echo "FAIL: $t is not installed (this test needs it)"
            echo "0 passed, 1 failed"
            exit 1
        fi
    done
}

# free_udp_port: a UDP port of 127.0.0.1 that nothing is bound to right now.
free_udp_port() {
    python3 -c 'import socket; s=socket.socket(socket.AF_INET, socket.SOCK_DGRAM); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'
}

# free_udp6_port: the same for ::1.
free_udp6_port() {
    python3 -c 'import socket; s=socket.socket(socket.AF_INET6, socket.SOCK_DGRAM); s.bind(("::1", 0)); print(s.getsockname()[1])'
}

# capture_start NAME PORT|FILTER: tshark on lo for the port (or the capture filter) into
# $WORK/NAME.pcapng (bounded to 60 s). Returns once the capture runs: tshark prints "Capturing on"
# before its capture child has opened the interface (0.4-0.5 s before, at a load of 30 on 8
# cores), and what is sent in between is not captured; the child writes the file's header only
# once the interface is open and its filter set.
capture_start() {
    local name=$1 filter=$2
    case "$filter" in *[!0-9]*) ;; *) filter="udp port $filter" ;; esac
    timeout 70 tshark -i lo -B 64 -f "$filter" -w "$WORK/$name.pcapng" -a duration:60 > "$WORK/$name.tshark.log" 2>&1 &
    cap_pid=$!
    PIDS+=($cap_pid)
    wait_for_file "$WORK/$name.pcapng" 20
}
capture_stop() {
    sleep 0.5
    kill -INT "$cap_pid" 2>/dev/null
    wait "$cap_pid" 2>/dev/null
}
# fields NAME KEYLOG FILTER FIELD...: tshark's decoded fields of the capture, one packet a line.
fields() {
    local name=$1 keys=$2 filter=$3
    shift 3
    local args=()
    for f in "$@"; do args+=(-e "$f"); done
    tshark -r "$WORK/$name.pcapng" -o "tls.keylog_file:$keys" -Y "$filter" -T fields -E separator=' ' \
        "${args[@]}" 2>/dev/null
}

# make_certs DIR: a CA (ca.pem) and a server certificate for localhost / 127.0.0.1 (server.pem,
# server.key) signed by it, and the same key certified also for ::1 (server6.pem).
make_certs() {
    local d=$1
    openssl ecparam -name prime256v1 -genkey -noout -out "$d/ca.key" 2>/dev/null &&
    openssl req -x509 -new -key "$d/ca.key" -subj "/CN=interop test CA" -days 2 -out "$d/ca.pem" 2>/dev/null &&
    openssl ecparam -name prime256v1 -genkey -noout -out "$d/server.key.ec" 2>/dev/null &&
    openssl pkcs8 -topk8 -nocrypt -in "$d/server.key.ec" -out "$d/server.key" 2>/dev/null &&
    openssl req -new -key "$d/server.key" -subj "/CN=localhost" -out "$d/server.csr" 2>/dev/null &&
    printf 'subjectAltName=DNS:localhost,IP:127.0.0.1\nbasicConstraints=CA:FALSE\nextendedKeyUsage=serverAuth\n' > "$d/ext.cnf" &&
    openssl x509 -req -in "$d/server.csr" -CA "$d/ca.pem" -CAkey "$d/ca.key" -CAcreateserial -days 2 \
        -extfile "$d/ext.cnf" -out "$d/server.pem" 2>/dev/null &&
    # The same key with ::1 as a further IP SAN, for the IPv6 cases (server6.pem).
    printf 'subjectAltName=DNS:localhost,IP:127.0.0.1,IP:::1\nbasicConstraints=CA:FALSE\nextendedKeyUsage=serverAuth\n' \
        > "$d/ext6.cnf" &&
    openssl x509 -req -in "$d/server.csr" -CA "$d/ca.pem" -CAkey "$d/ca.key" -CAcreateserial -days 2 \
        -extfile "$d/ext6.cnf" -out "$d/server6.pem" 2>/dev/null
}

# wait_for_line FILE PATTERN SECONDS: true once FILE holds a line matching PATTERN.
wait_for_line() {
    local f=$1 pat=$2 secs=$3 i
    for ((i = 0; i < secs * 10; i++)); do
        grep -q -- "$pat" "$f" 2>/dev/null && return 0
        sleep 0.1
    done
    return 1
}

# wait_for_file FILE SECONDS: true once FILE exists and is not empty.
wait_for_file() {
    local f=$1 secs=$2 i
    for ((i = 0; i < secs * 20; i++)); do
        [ -s "$f" ] && return 0
        sleep 0.05
    done
    return 1
}

# wait_udp_bound PORT SECONDS: true once a socket of this namespace is bound to UDP PORT. A peer
# that is started in the background can take seconds to get there on a loaded machine (gtlsserver
# took 1.5-2.7 s at a load of 40 on 8 cores); a datagram sent before is lost.
wait_udp_bound() {
    local port=$1 secs=$2 i
    for ((i = 0; i < secs * 20; i++)); do
        [ -n "$(ss -Hnlu "sport = :$port" 2>/dev/null)" ] && return 0
        sleep 0.05
    done
    return 1
}

summary() {
    echo "$PASSED passed, $FAILED failed"
    [ "$FAILED" -eq 0 ]
}
