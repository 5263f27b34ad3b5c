// The reorder engines' cost per packet and per tick against the number of flows they hold, run
// by hand: build/release/bench/reorder_flows_bench
//
// Each case runs with 1,024 to 65,536 flows (the default flow limit) and fits the growth of its
// time per operation (the BigO line: "(1)" is flat, "N" linear). None may grow with the flows:
//   RxNewFlowAtTheLimit   a packet of a new flow into a full receive table (evicts the least
//                         recently active flow);
//   RxPacketOfAFlow       a packet in order for one of the flows, chosen at random;
//   RxTickNothingDue      a tick while one flow holds a gap that is not due yet;
//   RxGapThatTimesOut     a gap opened and given up at its deadline by a tick;
//   TxNewFlowRefused      a packet of a new flow at a full send table whose flows are all in use
//                         (sent unstamped: nothing may be evicted);
//   TxNewFlowEvicts       the same with every flow idle (the least recently used is evicted).
// Before the flows were kept in order of use and the gaps in a heap, the first, third and fifth
// scanned every flow (a tick with 65,536 flows about 24 ms, each new flow at the limit 11-13 ms).
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstring>
#include <random>
#include <vector>

#include "tunnel/config.h"
#include "tunnel/reorder.h"

namespace {

halyx_reorder_config_t settings(uint32_t max_flows)
{
    halyx_config_t *c = halyx_config_new();
    halyx_reorder_config_t r = c->reorder;
    halyx_config_free(c);
    r.enabled = 1;
    r.max_flows = max_flows;
    r.global_max_bytes = 1ull << 32;   // the flow limit decides, not memory
    return r;
}

// A stamped datagram of flow `flow` (10.x.y.z:4000 -> 10.0.0.2:5000), 300 bytes of payload.
struct Datagram {
    std::vector<uint8_t> d;

    Datagram() : d(8 + 28 + 300, 0)
    {
        d[0] = kReorderType;
        uint8_t *ip = d.data() + 8;
        ip[0] = 0x45;
        const uint16_t len = 28 + 300;
        ip[2] = static_cast<uint8_t>(len >> 8);
        ip[3] = static_cast<uint8_t>(len);
        ip[8] = 64;
        ip[9] = 17;
        ip[12] = 10;
        ip[16] = 10;
        ip[19] = 2;
        ip[20] = 4000 >> 8;
        ip[21] = 4000 & 0xff;
        ip[22] = 5000 >> 8;
        ip[23] = 5000 & 0xff;
    }
    void set(uint32_t flow, uint64_t seq, bool start = false)
    {
        d[1] = start ? kReorderFlagFlowStart : 0;
        for (int i = 0; i < 6; ++i) d[2 + i] = static_cast<uint8_t>(seq >> (40 - 8 * i));
        d[8 + 13] = static_cast<uint8_t>(flow >> 16);
        d[8 + 14] = static_cast<uint8_t>(flow >> 8);
        d[8 + 15] = static_cast<uint8_t>(flow);
    }
    const uint8_t *inner() const { return d.data() + 8; }
    size_t inner_len() const { return d.size() - 8; }
};

void nothing(const uint8_t *, size_t, void *) {}

// A receive engine holding the case's number of flows, each synced at sequence 0.
struct FullRx {
    explicit FullRx(benchmark::State &state) : n(static_cast<uint32_t>(state.range(0))), cfg(settings(n))
    {
        rx = reorder_rx_create(&cfg, 1, nothing, nullptr);
        for (uint32_t f = 0; f < n; ++f) {
            g.set(f, 0, true);
            reorder_rx_input(rx, g.d.data(), g.d.size(), now++);
        }
        state.SetComplexityN(n);
    }
    ~FullRx() { reorder_rx_free(rx); }
    FullRx(const FullRx &) = delete;
    FullRx &operator=(const FullRx &) = delete;
    void input() { reorder_rx_input(rx, g.d.data(), g.d.size(), now); }

    uint32_t n;
    halyx_reorder_config_t cfg;
    reorder_rx_t *rx = nullptr;
    Datagram g;
    uint64_t now = 1000000;
    std::vector<uint64_t> seq = std::vector<uint64_t>(n, 1);   // each flow's next sequence
    std::mt19937 rng{7};
};

void RxNewFlowAtTheLimit(benchmark::State &state)
{
    FullRx e(state);
    uint32_t next = e.n;
    for (auto _ : state) {
        e.g.set(next++, 0, true);
        e.input();
        ++e.now;
    }
}

void RxPacketOfAFlow(benchmark::State &state)
{
    FullRx e(state);
    for (auto _ : state) {
        const uint32_t f = e.rng() % e.n;
        e.g.set(f, e.seq[f]++);
        e.input();
        ++e.now;
    }
}

void RxTickNothingDue(benchmark::State &state)
{
    FullRx e(state);
    e.g.set(0, 5);   // a gap at 1..4, held 30 ms
    e.input();
    for (auto _ : state) {
        reorder_rx_tick(e.rx, e.now);
        benchmark::DoNotOptimize(reorder_rx_next_due(e.rx));
    }
}

void RxGapThatTimesOut(benchmark::State &state)
{
    FullRx e(state);
    for (auto _ : state) {
        const uint32_t f = e.rng() % e.n;
        e.seq[f] += 2;   // one lost
        e.g.set(f, e.seq[f] - 1);
        e.input();
        e.now += 30000;
        reorder_rx_tick(e.rx, e.now);
    }
}

void TxNewFlow(benchmark::State &state, bool idle)
{
    const auto n = static_cast<uint32_t>(state.range(0));
    const auto cfg = settings(n);
    reorder_tx_t *tx = reorder_tx_create(&cfg, 1);
    Datagram g;
    uint64_t now = 1000000;
    for (uint32_t f = 0; f < n; ++f) {
        g.set(f, 0);
        reorder_stamp_t st;
        (void)reorder_tx_stamp(tx, g.inner(), g.inner_len(), now, 1400, &st);
        reorder_tx_commit(tx, &st, now++);
    }
    if (idle) now += static_cast<uint64_t>(cfg.egress_idle_sec + 1) * 1000000;
    uint32_t next = n;
    for (auto _ : state) {
        g.set(next++, 0);
        reorder_stamp_t st;
        benchmark::DoNotOptimize(reorder_tx_stamp(tx, g.inner(), g.inner_len(), now, 1400, &st));
        reorder_tx_commit(tx, &st, now);
        if (idle) now += static_cast<uint64_t>(cfg.egress_idle_sec + 1) * 1000000;   // every flow idle again
    }
    state.SetComplexityN(n);
    reorder_tx_free(tx);
}

void TxNewFlowRefused(benchmark::State &state) { TxNewFlow(state, false); }
void TxNewFlowEvicts(benchmark::State &state) { TxNewFlow(state, true); }

#define FLOWS(b) BENCHMARK(b)->RangeMultiplier(4)->Range(1024, 65536)->Complexity()
FLOWS(RxNewFlowAtTheLimit);
FLOWS(RxPacketOfAFlow);
FLOWS(RxTickNothingDue);
FLOWS(RxGapThatTimesOut);
FLOWS(TxNewFlowRefused);
FLOWS(TxNewFlowEvicts);

}  // namespace
