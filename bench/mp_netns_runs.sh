# Sourced by the benchmarks that drive the multipath network-namespace end-to-end test: finds the
# test binary, checks for root and runs a test filter RUNS times into one output file.
#
#   . "$(dirname "$0")/mp_netns_runs.sh"
#   mp_netns_setup "${1:-}" halyx-name      # sets BIN, RUNS (default 5) and OUT (removed on exit)
#   mp_netns_runs 180 '*Filter*'            # exits with the output's tail when a run fails

# mp_netns_setup <binary or empty> <temp-file prefix>
mp_netns_setup() {
    ROOT="$(cd "$(dirname "$0")/.." && pwd)"
    BIN=${1:-$ROOT/build/release/tests/quic/multipath/quic_multipath_multipath_netns_e2e_test}
    if [ ! -x "$BIN" ]; then
        echo "test binary not found (build target quic_multipath_multipath_netns_e2e_test or pass its path)" >&2
        exit 1
    fi
    if [ "$(id -u)" != 0 ]; then
        echo "needs root (network namespaces)" >&2
        exit 1
    fi
    RUNS=${RUNS:-5}
    OUT=$(mktemp "/tmp/$2.XXXXXX")
    trap 'rm -f "$OUT"' EXIT
}

# mp_netns_runs <timeout seconds> <gtest filter>: variables set in front of the call reach the test.
mp_netns_runs() {
    local i
    for i in $(seq 1 "$RUNS"); do
        timeout "$1" "$BIN" --gtest_filter="$2" >>"$OUT" 2>&1 || {
            echo "run $i failed:" >&2
            tail -40 "$OUT" >&2
            exit 1
        }
    done
}
