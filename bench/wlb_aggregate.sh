#!/usr/bin/env bash
# wlb aggregate goodput over two rate-limited links, run by hand (as root; not part of CI).
#
# Drives the wlb test of the multipath end-to-end suite: two network namespaces joined by two
# veth links whose client egress tbf limits to 40 and 20 Mbit/s, one bulk stream and hashed
# datagram flows from the client to the server with the wlb scheduler. The test itself only
# checks that both links carry a fair share and that together they beat the faster link; the
# rate target lives here: goodput at least 90 % of the 60 Mbit/s the two links allow.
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
xs = [float(m.group(1)) for m in (re.match(r"wlb: ([0-9.]+) Mbit/s goodput", l) for l in open(sys.argv[1])) if m]
if not xs:
    print("no goodput line found")
    sys.exit(1)
med = statistics.median(xs)
print(f"wlb goodput Mbit/s median {med:.1f}  min {min(xs):.1f}  max {max(xs):.1f}  ({len(xs)} runs)")
print(f"ratio to the 60 Mbit/s of both links: {med / 60:.2f}  (goal >= 0.90: {'met' if med >= 54 else 'missed'})")
sys.exit(0 if med >= 54 else 1)
PY
