#!/usr/bin/env bash
# wlb aggregate goodput over two rate-limited links, run by hand (as root; not part of CI).
#
# Drives the wlb test of the multipath end-to-end suite: two network namespaces joined by two
# veth links whose client egress tbf limits to 40 and 20 Mbit/s, one bulk stream and hashed
# datagram flows from the client to the server with the wlb scheduler. The test itself only
# checks that both links carry a fair share and that together they beat the faster link; the
# rate target lives here: the frames that crossed the two links (UDP payload and the UDP, IPv4
# and Ethernet headers, which tbf meters) at least 95 % of the 60 Mbit/s the two links allow.
# Goodput is printed beside it: QUIC's packet header, frame headers and AEAD tag and the 42
# bytes below UDP leave about 94.5 % of the frame bytes for payload (measured here: 56.5 of 59.7).
#
# Usage: bench/wlb_aggregate.sh [path/to/quic_multipath_multipath_netns_e2e_test]
#   default: build/release (the optimised tree of this repository)
# Environment: RUNS (5) repetitions.
set -u
. "$(dirname "$0")/mp_netns_runs.sh"
mp_netns_setup "${1:-}" halyx-wlb
mp_netns_runs 180 '*WlbAggregatesTwoRatesAndPinsFlows*'
python3 - "$OUT" <<'PY'
import re, statistics, sys
lines = open(sys.argv[1]).read().splitlines()
xs = [float(m.group(1)) for m in (re.match(r"wlb: ([0-9.]+) Mbit/s goodput", l) for l in lines) if m]
fr = [(float(m.group(1)), float(m.group(2))) for m in (re.match(r"wlb: frames ([0-9.]+) \+ ([0-9.]+) Mbit/s", l) for l in lines) if m]
if not xs or not fr:
    print("no goodput or frames line found")
    sys.exit(1)
med = statistics.median(xs)
use = [a + b for a, b in fr]
umed = statistics.median(use)
print(f"wlb goodput Mbit/s median {med:.1f}  min {min(xs):.1f}  max {max(xs):.1f}  ({len(xs)} runs), "
      f"{med / 60 * 100:.1f} % of the 60 Mbit/s of both links")
print(f"frames across the links Mbit/s median {umed:.1f}  min {min(use):.1f}  max {max(use):.1f}: "
      f"{umed / 60 * 100:.1f} % of the sum (link 1 median {statistics.median(a for a, _ in fr) / 40 * 100:.1f} %, "
      f"link 2 {statistics.median(b for _, b in fr) / 20 * 100:.1f} %)")
print(f"goal: aggregate >= 95 % of the sum of the rates, as frames across the links (what tbf meters): "
      f"{'met' if umed >= 57 else 'missed'}")
sys.exit(0 if umed >= 57 else 1)
PY
