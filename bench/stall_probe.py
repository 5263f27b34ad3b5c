#!/usr/bin/env python3
"""One TCP bulk stream for failover measurements, used by bench/vpn_compare.sh.

  stall_probe.py rx ADDR PORT OUT.json   accept one connection, read until it ends, then write
                                          the byte count, the duration and every wait over
                                          10 ms between two reads (start, length) to OUT.json
  stall_probe.py tx ADDR PORT SECONDS     connect and send as fast as the socket takes for SECONDS

The receiver's read timestamps are what the stall is measured from: a link lost under the
stream shows as the longest gap between two reads that returned data.
"""
import json
import socket
import sys
import time


def rx(addr, port, out):
    ls = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    ls.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    ls.bind((addr, port))
    ls.listen(1)
    ls.settimeout(30)
    conn, _ = ls.accept()
    conn.settimeout(30)
    t0 = time.monotonic()
    last = None
    total = 0
    gaps = []   # (start s, length s) of every wait over 10 ms
    while True:
        try:
            data = conn.recv(1 << 16)
        except socket.timeout:
            break
        if not data:
            break
        now = time.monotonic()
        if last is not None and now - last > 0.010:
            gaps.append((last - t0, now - last))
        last = now
        total += len(data)
    end = (last or t0) - t0
    with open(out, "w") as f:
        json.dump({"bytes": total, "seconds": end, "gaps": gaps,
                   "wall_start": time.time() - (time.monotonic() - t0)}, f)


def tx(addr, port, seconds):
    s = socket.create_connection((addr, port), timeout=10)
    s.settimeout(30)
    buf = b"\x5a" * (1 << 16)
    end = time.monotonic() + seconds
    while time.monotonic() < end:
        s.sendall(buf)
    s.shutdown(socket.SHUT_WR)
    s.recv(1)
    s.close()


def main():
    if len(sys.argv) == 5 and sys.argv[1] == "rx":
        rx(sys.argv[2], int(sys.argv[3]), sys.argv[4])
    elif len(sys.argv) == 5 and sys.argv[1] == "tx":
        tx(sys.argv[2], int(sys.argv[3]), float(sys.argv[4]))
    else:
        sys.stderr.write(__doc__)
        sys.exit(2)


if __name__ == "__main__":
    main()
