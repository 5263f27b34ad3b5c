#!/usr/bin/env bash
# Multipath failover time, run by hand (as root; not part of CI).
#
# Drives the blackhole test of the multipath end-to-end suite: two network namespaces joined by
# two veth links, a client streaming 8 MiB to a server over both paths with the default
# settings, then link 0 blackholed (iptables DROP in the server namespace, or the link taken
# down when iptables is missing). Failover time = from the last datagram that arrived on the
# dead link to the end of the in-order delivery stall it caused, i.e. when the bytes lost with
# it have arrived over the other path. Goal: under 500 ms.
# Then the silent-blackhole cases (drops at the receiving side, every send succeeds; 40 Mbit/s
# per link) for every scheduler and both multipath versions: their stall. Nothing tells the
# stack of a silent blackhole but its own timers (the path is marked dark after two PTOs without
# an answer, about three PTO periods), so their goal is under 1000 ms.
#
# Usage: bench/failover.sh [path/to/quic_multipath_multipath_netns_e2e_test]
#   default: build/release (the optimised tree of this repository)
# Environment: RUNS (5) repetitions per multipath version.
set -u
. "$(dirname "$0")/mp_netns_runs.sh"
mp_netns_setup "${1:-}" halyx-failover
HALYX_MP_FAILOVER_REPORT=1 mp_netns_runs 300 '*BlackholedPathFailsOver*:*SilentBlackhole*'
python3 - "$OUT" <<'EOF'
import re, statistics, sys
by = {}
for line in open(sys.argv[1]):
    m = re.match(r"failover_ms: ([0-9.]+) \(version (\d+)\)", line)
    if m:
        by.setdefault(m.group(2), []).append(float(m.group(1)))
    m = re.match(r"silent blackhole, version (\d+), (\w+), link \d dark: stall ([0-9.]+) ms", line)
    if m:
        by.setdefault(m.group(1) + " silent " + m.group(2), []).append(float(m.group(3)))
bad = False
for v, xs in sorted(by.items()):
    med = statistics.median(xs)
    print(f"multipath version {v}: failover ms median {med:.1f}  min {min(xs):.1f}  max {max(xs):.1f}  ({len(xs)} runs)")
    bad |= med >= (1000 if "silent" in v else 500)
print("goal (< 500 ms, silent blackholes < 1000 ms): " + ("missed" if bad else "met"))
sys.exit(1 if bad or not by else 0)
EOF
