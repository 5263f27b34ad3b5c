#!/bin/bash
# HTTP/3 interop runs on the loopback address: our h3get against our h3srv, our h3get against
# Debian's ngtcp2 example server (gtlsserver), and Debian's example client (gtlsclient) against
# our h3srv, each fetching a 1 MB and a 100 MB file whose SHA-256 must match; then connect-ip
# datagram echo, Retry, the server's refusal of paths outside its root, and h3get leaving once
# its CONNECTION_CLOSE is out (not after the closing period) over a 200 ms round trip; a file that
# shrinks while h3srv serves it ends in a reset, and the server goes on serving.
#
#   tests/interop/h3_interop.sh [TOOLS_DIR]
#
# TOOLS_DIR holds h3srv and h3get (default: build/release/tests/tools, else build/debug/...).
# Every step is bounded by timeout; one PASS or FAIL line per check; exit status 0 only when
# every check passed. A missing peer program is a FAIL, never a silent pass.
set -u

here=$(cd "$(dirname "$0")/../.." && pwd)
tools=${1:-}
if [ -z "$tools" ]; then
  for d in "$here/build/release/tests/tools" "$here/build/debug/tests/tools"; do
    if [ -x "$d/h3srv" ] && [ -x "$d/h3get" ]; then tools=$d; break; fi
  done
fi
H3SRV=$tools/h3srv
H3GET=$tools/h3get
RELAY=$tools/impair_relay
GTLSSERVER=${GTLSSERVER:-/usr/sbin/gtlsserver}
GTLSCLIENT=${GTLSCLIENT:-/usr/bin/gtlsclient}

fails=0
pass() { echo "PASS $*"; }
fail() { echo "FAIL $*"; fails=$((fails + 1)); }

work=$(mktemp -d /tmp/h3_interop.XXXXXX)
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null; done
  wait 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT INT TERM

if [ ! -x "$H3SRV" ] || [ ! -x "$H3GET" ]; then
  fail "tools: h3srv/h3get not found (give TOOLS_DIR)"
  exit 1
fi

# Certificate, files.
mkdir -p "$work/root/sub" "$work/dl"
if ! openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -keyout "$work/key.pem" -out "$work/cert.pem" \
     -days 2 -nodes -subj "/CN=localhost" -addext "subjectAltName=DNS:localhost,IP:127.0.0.1" >/dev/null 2>&1; then
  fail "setup: openssl could not make a certificate"
  exit 1
fi
head -c 1048576 /dev/urandom > "$work/root/1m.bin"
head -c 104857600 /dev/urandom > "$work/root/100m.bin"
echo "outside the root" > "$work/outside.txt"
ln -s "$work/outside.txt" "$work/root/escape"
sha() { sha256sum "$1" 2>/dev/null | cut -d' ' -f1; }

# A free UDP port per server.
port_base=$(( 20000 + RANDOM % 20000 ))
next_port() { port_base=$((port_base + 1)); echo $port_base; }
# A server started in the background can take seconds to bind on a loaded machine; a datagram
# sent before is lost.
wait_bound() {   # port
  local i
  for ((i = 0; i < 400; i++)); do
    [ -n "$(ss -Hnlu "sport = :$1" 2>/dev/null)" ] && return 0
    sleep 0.05
  done
  return 1
}

start_h3srv() {   # port [extra args]
  local port=$1; shift
  "$H3SRV" --listen 127.0.0.1:$port --cert "$work/cert.pem" --key "$work/key.pem" --root "$work/root" "$@" \
    > "$work/h3srv.$port.log" 2>&1 &
  pids+=($!)
  wait_bound "$port" || true
}

stop_last() {
  local p=${pids[-1]}
  kill -TERM "$p" 2>/dev/null
  # h3srv stops cleanly on SIGTERM; wait for it (bounded).
  for _ in $(seq 1 50); do kill -0 "$p" 2>/dev/null || break; sleep 0.1; done
  kill -KILL "$p" 2>/dev/null
  unset 'pids[-1]'
}

fetch_h3get() {   # label port file
  local label=$1 port=$2 f=$3
  local out="$work/dl/h3get.$f"
  rm -f "$out"
  if timeout 120 "$H3GET" --insecure "https://127.0.0.1:$port/$f" --out "$out" 2> "$work/h3get.$label.$f.log" &&
     [ "$(sha "$out")" = "$(sha "$work/root/$f")" ]; then
    pass "$label $f sha256 $(sha "$out" | cut -c1-16)"
  else
    fail "$label $f ($(tail -n 1 "$work/h3get.$label.$f.log"))"
  fi
}

# 1. h3get <- h3srv
port=$(next_port)
start_h3srv "$port"
fetch_h3get "h3get<-h3srv" "$port" 1m.bin
fetch_h3get "h3get<-h3srv" "$port" 100m.bin

# An output that refuses the body fails the fetch (the body is written in large pieces, the
# last one at the end).
if timeout 30 "$H3GET" --insecure "https://127.0.0.1:$port/1m.bin" --out /dev/full 2> "$work/h3get.full.log"; then
  fail "h3get --out /dev/full reported success"
elif grep -q "writing the body of /1m.bin failed" "$work/h3get.full.log"; then
  pass "h3get --out /dev/full fails ($(grep -o 'failed: .*' "$work/h3get.full.log" | head -1))"
else
  fail "h3get --out /dev/full: no write error reported ($(tail -n 1 "$work/h3get.full.log"))"
fi

# 2. connect-ip: accepted and every datagram echoed.
log="$work/h3get.connect-ip.log"
if timeout 30 "$H3GET" --insecure --connect-ip 100 "https://127.0.0.1:$port/" 2> "$log"; then
  sent=$(sed -n 's/.*sent \([0-9]*\) datagrams, \([0-9]*\) came back.*/\1/p' "$log")
  back=$(sed -n 's/.*sent \([0-9]*\) datagrams, \([0-9]*\) came back.*/\2/p' "$log")
  if [ "$sent" = 100 ] && [ "$back" = 100 ]; then
    pass "connect-ip accepted, all 100 datagrams echoed"
  else
    fail "connect-ip accepted but ${sent:-?} datagrams sent and ${back:-?} came back of 100 ($(tail -n 1 "$log"))"
  fi
else
  fail "connect-ip ($(tail -n 1 "$log"))"
fi

# 3. Paths outside the root are refused.
for p in "../outside.txt" "%2e%2e/outside.txt" "escape" "sub/../../outside.txt"; do
  out="$work/dl/escape.out"
  rm -f "$out"
  elog="$work/h3get.escape.log"
  if timeout 20 "$H3GET" --insecure "https://127.0.0.1:$port/$p" --out "$out" 2> "$elog"; then
    fail "root escape /$p was served"
  elif [ -s "$out" ] && grep -q "outside the root" "$out"; then
    fail "root escape /$p leaked the file"
  elif grep -q "status 40[034]" "$elog"; then
    pass "root escape /$p refused ($(grep -o 'status 40[034]' "$elog"))"
  else
    fail "root escape /$p: no refusal from the server ($(tail -n 1 "$elog"))"
  fi
done
# A FIFO beneath the root is no file to serve: refused at once, and the server goes on serving.
mkfifo "$work/root/pipe"
flog="$work/h3get.fifo.log"
if timeout 20 "$H3GET" --insecure "https://127.0.0.1:$port/pipe" --out "$work/dl/fifo.out" 2> "$flog"; then
  fail "FIFO /pipe was served"
elif grep -q "status 404" "$flog"; then
  fetch_h3get "h3get<-h3srv(after FIFO)" "$port" 1m.bin
else
  fail "FIFO /pipe: no refusal from the server ($(tail -n 1 "$flog"))"
fi
stop_last

# 4. Retry.
port=$(next_port)
start_h3srv "$port" --retry
fetch_h3get "h3get<-h3srv(retry)" "$port" 1m.bin
stop_last

# 4b. After its requests h3get exits once its CONNECTION_CLOSE left: behind a relay that delays
# each way by 100 ms the closing period (three PTOs) would hold it for well over half a second.
# The time runs from its closing report line to its exit.
if [ -x "$RELAY" ]; then
  port=$(next_port)
  rport=$((port + 1))
  start_h3srv "$port"
  timeout 30 "$RELAY" --listen 127.0.0.1:$rport --server 127.0.0.1:$port --delay-ms 100 --seed 4 \
    > "$work/relay.close.log" 2>&1 &
  pids+=($!)
  wait_bound "$rport" || true
  clog="$work/h3get.close.log"
  gap=$(timeout 30 python3 - "$H3GET" --insecure "https://127.0.0.1:$rport/1m.bin" --out "$work/dl/close.bin" 2> "$clog" <<'PY'
import subprocess, sys, time
p = subprocess.Popen(sys.argv[1:], stderr=subprocess.PIPE, text=True)
seen = None
for line in p.stderr:
    sys.stderr.write(line)
    if "status 200" in line:
        seen = time.monotonic()
rc = p.wait()
print("%.3f" % (time.monotonic() - seen) if rc == 0 and seen is not None else "failed")
PY
)
  if [ "$gap" = failed ] || [ -z "$gap" ] || [ "$(sha "$work/dl/close.bin")" != "$(sha "$work/root/1m.bin")" ]; then
    fail "h3get close behind a 200 ms round trip: the fetch failed ($(tail -n 1 "$clog"))"
  elif ! grep -q "impair_relay listen" "$work/relay.close.log"; then
    fail "h3get close: the relay did not start ($(tail -n 1 "$work/relay.close.log"))"
  elif awk -v g="$gap" 'BEGIN { exit !(g < 0.3) }'; then
    pass "h3get exits ${gap}s after its last request, behind a 200 ms round trip"
  else
    fail "h3get stayed ${gap}s after its last request behind a 200 ms round trip (the closing period?)"
  fi
  kill "${pids[-1]}" 2>/dev/null
  unset 'pids[-1]'
  stop_last
else
  fail "h3get close: $RELAY not found"
fi

# 4c. A file cut short while it is served (h3srv maps it): the response is reset, never finished,
# and the server stays up. The relay's rate keeps most of the file unsent when the cut comes
# (right after the first body bytes reached the client's output).
if [ -x "$RELAY" ]; then
  port=$(next_port)
  rport=$((port + 1))
  head -c 20000000 /dev/urandom > "$work/root/shrink.bin"
  start_h3srv "$port"
  spid=${pids[-1]}
  timeout 60 "$RELAY" --listen 127.0.0.1:$rport --server 127.0.0.1:$port --rate-mbit 40 --seed 5 \
    > "$work/relay.shrink.log" 2>&1 &
  pids+=($!)
  wait_bound "$rport" || true
  slog="$work/h3get.shrink.log"
  rm -f "$work/dl/shrink.bin"
  timeout 60 "$H3GET" --insecure "https://127.0.0.1:$rport/shrink.bin" --out "$work/dl/shrink.bin" 2> "$slog" &
  gpid=$!
  for _ in $(seq 1 200); do [ -s "$work/dl/shrink.bin" ] && break; sleep 0.05; done
  truncate -s 1000000 "$work/root/shrink.bin"
  wait "$gpid"
  grc=$?
  kill "${pids[-1]}" 2>/dev/null
  unset 'pids[-1]'
  if [ "$grc" -eq 0 ]; then
    fail "shrunk file: h3get reported the response whole ($(tail -n 1 "$slog"))"
  elif ! kill -0 "$spid" 2>/dev/null; then
    fail "shrunk file: h3srv died ($(tail -n 2 "$work/h3srv.$port.log" | tr '\n' ' '))"
  elif ! grep -q "reset a request" "$slog"; then
    fail "shrunk file: no reset reached h3get ($(tail -n 1 "$slog"))"
  else
    pass "shrunk file: the response was reset ($(grep -o '[0-9]* body bytes (incomplete)' "$slog"))"
    fetch_h3get "h3get<-h3srv(after a shrunk file)" "$port" 1m.bin
  fi
  stop_last
else
  fail "shrunk file: $RELAY not found"
fi

# 5. h3get <- gtlsserver
if [ -x "$GTLSSERVER" ]; then
  port=$(next_port)
  "$GTLSSERVER" -q -d "$work/root" 127.0.0.1 "$port" "$work/key.pem" "$work/cert.pem" > "$work/gtlsserver.log" 2>&1 &
  pids+=($!)
  wait_bound "$port" || true
  fetch_h3get "h3get<-gtlsserver" "$port" 1m.bin
  fetch_h3get "h3get<-gtlsserver" "$port" 100m.bin
  stop_last
else
  fail "h3get<-gtlsserver: $GTLSSERVER not installed"
fi

# 6. gtlsclient <- h3srv
if [ -x "$GTLSCLIENT" ]; then
  port=$(next_port)
  start_h3srv "$port"
  for f in 1m.bin 100m.bin; do
    rm -rf "$work/dl/g" && mkdir -p "$work/dl/g"
    timeout 120 "$GTLSCLIENT" -q --exit-on-all-streams-close --download="$work/dl/g" 127.0.0.1 "$port" \
      "https://127.0.0.1:$port/$f" > "$work/gtlsclient.$f.log" 2>&1
    if [ "$(sha "$work/dl/g/$f")" = "$(sha "$work/root/$f")" ]; then
      pass "gtlsclient<-h3srv $f sha256 $(sha "$work/dl/g/$f" | cut -c1-16)"
    else
      fail "gtlsclient<-h3srv $f ($(tail -n 1 "$work/gtlsclient.$f.log"))"
    fi
  done
  stop_last
else
  fail "gtlsclient<-h3srv: $GTLSCLIENT not installed"
fi

echo "$fails failed"
[ "$fails" -eq 0 ]
