// wlb: the expected-delivery weights, the credit split, flow pinning and its expiry, and the
// recovery grace.
#include <gtest/gtest.h>

#include <map>
#include <set>
#include <vector>

#include "quic/recovery/send_ctl.h"
#include "tests/quic/multipath/mp_test_fixture.h"

using namespace mptest;

namespace {

TEST(WlbWeight, ExpectedDelivery)
{
    struct Row {
        uint64_t srtt, cwnd;
        double loss;
        uint64_t max_srtt, want;
    } rows[] = {
        {20000, 12000, 0, 80000, 30000},    // two steps: 10 then 20 packets
        {80000, 12000, 0, 80000, 10000},    // one step
        {20000, 12000, 5, 80000, 23544},
        {80000, 12000, 5, 80000, 9500},
        {20000, 12000, 1.9, 80000, 30000},  // below 2 %: no effect
        {80000, 500, 0, 80000, 1000},       // window below one packet counts one
        {0, 12000, 0, 80000, 1},            // no RTT
        {1, 12000, 0, 2000000, 0},          // bounded model steps (value checked below)
    };
    for (const Row &r : rows) {
        uint64_t w = fnr_wlb_expected_delivery(r.srtt, r.cwnd, r.loss, r.max_srtt);
        if (r.want != 0) {
            EXPECT_EQ(r.want, w) << r.srtt << " " << r.loss;
        } else {
            EXPECT_GE(w, 1u);
        }
    }
}

// A connection with the wlb scheduler; the fixture below and the table cases each make one.
struct WlbBed {
    MpConn m;
    SchedState s{&fnr_wlb_scheduler_cb};
    PathSpec spec(uint64_t srtt_ms)
    {
        PathSpec p;
        p.srtt = srtt_ms * 1000;
        p.cwnd = 12000;
        return p;
    }
    // The path one packet of `flow` goes to; the packet is given back at once (so windows never
    // fill).
    int64_t send(uint32_t flow, uint8_t *cc = nullptr, int check = 1)
    {
        fnr_packet_out_t *po = m.packet(0, flow);
        int64_t id = id_of(s.get(m.conn, po, check, 0, cc));
        fnr_send_queue_remove_packet(po);
        fnr_send_queue_insert_free(po, m.conn->conn_send_queue);
        return id;
    }
};

struct WlbFixture : ::testing::Test, WlbBed {
};

TEST_F(WlbFixture, UnpinnedTrafficSplitsByExpectedDelivery)
{
    m.add(0, spec(20));
    m.add(1, spec(80));
    int count[2] = {0, 0};
    for (int i = 0; i < 4000; i++) {
        count[send(0xffffffffu)]++;
    }
    EXPECT_EQ(3000, count[0]);
    EXPECT_EQ(1000, count[1]);
}

TEST_F(WlbFixture, FlowsStayOnOnePathAndSplitInProportion)
{
    m.add(0, spec(20));
    m.add(1, spec(80));
    std::map<uint32_t, std::set<int64_t>> seen;
    int packets[2] = {0, 0};
    for (int round = 0; round < 50; round++) {
        for (uint32_t flow = 1; flow <= 400; flow++) {
            int64_t id = send(flow * 2654435761u | 1u);
            // A flow's first packet goes where the credit says; the pin may name the other path.
            if (round > 0) {
                seen[flow].insert(id);
            }
            packets[id]++;
        }
    }
    int flows_on[2] = {0, 0};
    for (auto &kv : seen) {
        ASSERT_EQ(1u, kv.second.size()) << "flow " << kv.first << " moved";
        flows_on[*kv.second.begin()]++;
    }
    // Pins follow the credits: about three flows on the fast path for one on the slow one.
    EXPECT_NEAR(3.0, static_cast<double>(flows_on[0]) / flows_on[1], 0.35);
    EXPECT_NEAR(3.0, static_cast<double>(packets[0]) / packets[1], 0.35);
}

TEST_F(WlbFixture, NoHashTakesTheFastestHealthyPath)
{
    m.add(0, spec(80));
    m.add(1, spec(20));
    for (int i = 0; i < 10; i++) {
        EXPECT_EQ(1, send(0));
    }
}

// Two paths of 20 and 80 ms srtt, each with a queue behind its pacer of the given size in
// budgets (5 ms of the path's pacing rate).
static void add_queued_pair(WlbBed &b, double queued0, double queued1, fnr_path_t *p[2])
{
    PathSpec fast, slow;
    fast.srtt = 20000;
    slow.srtt = 80000;
    p[0] = b.m.add(0, fast);
    p[1] = b.m.add(1, slow);
    const double queued[2] = {queued0, queued1};
    for (int k = 0; k < 2; ++k) {
        const double budget = static_cast<double>(fnr_send_ctl_get_pacing_rate(p[k]->send_ctl)) * 0.005;
        ASSERT_GT(budget, 4 * 1200.0);
        p[k]->scheduled_bytes = static_cast<uint32_t>(queued[k] * budget);
    }
}

// A packet without a flow (a lane stream's) passes over a faster path whose queue behind its
// pacer holds more than 5 ms of its pacing rate, so a bulk stream fills the slower path too
// instead of waiting there; with every queue past its budget the one shortest in budgets takes
// it. The windows (1 MB) have room for every queue here: the window alone would keep to path 0.
TEST(WlbQueue, UnhashedPacketsPassOverAFastPathWithAQueue)
{
    struct Case {
        const char *name;
        double queued0, queued1;   // scheduled bytes on paths 0 (20 ms) and 1 (80 ms), in budgets
        int64_t want;
    };
    const Case cases[] = {
        {"no queue", 0, 0, 0},
        {"fast queue within its budget", 0.9, 0, 0},
        {"fast queue past its budget", 1.1, 0, 1},
        {"both past their budgets, the fast one less", 1.1, 1.5, 0},
        {"both past their budgets, the slow one less", 1.5, 1.1, 1},
    };
    for (const Case &c : cases) {
        WlbBed b;
        fnr_path_t *p[2];
        ASSERT_NO_FATAL_FAILURE(add_queued_pair(b, c.queued0, c.queued1, p));
        uint8_t cc = 9;
        EXPECT_EQ(c.want, b.send(0, &cc, 1)) << c.name;
        for (fnr_path_t *x : p) x->scheduled_bytes = 0;
    }
}

TEST_F(WlbFixture, UnhealthyPathLosesItsFlowsAtTheirNextPacket)
{
    m.add(0, spec(20));
    fnr_path_t *b = m.add(1, spec(20));
    std::map<uint32_t, int64_t> pin;
    for (uint32_t f = 1; f <= 64; f++) {
        pin[f] = send(f);
    }
    int on_b = 0;
    for (auto &kv : pin) {
        on_b += kv.second == 1;
    }
    ASSERT_GT(on_b, 0);
    b->send_ctl->ctl_pto_count = 3;
    for (auto &kv : pin) {
        EXPECT_EQ(0, send(kv.first));
    }
    // The moved flows are pinned to the healthy path now.
    b->send_ctl->ctl_pto_count = 0;
    for (auto &kv : pin) {
        EXPECT_EQ(0, send(kv.first)) << kv.first;
    }
}

// Pins `n` flows (hashes from `first`) to path `to` by holding every other path unhealthy while
// their first packets are scheduled.
void pin_flows_to(WlbBed &f, int64_t to, uint32_t first, int n)
{
    std::vector<std::pair<fnr_send_ctl_t *, uint32_t>> held;
    fnr_path_t *p;
    fnr_conn_for_each_path(f.m.conn, p)
    {
        if (static_cast<int64_t>(p->path_id) != to) {
            held.emplace_back(p->send_ctl, p->send_ctl->ctl_pto_count);
            p->send_ctl->ctl_pto_count = 3;
        }
    }
    for (int i = 0; i < n; i++) {
        (void)f.send(first + static_cast<uint32_t>(i));
    }
    for (auto &[c, pto] : held) {
        c->ctl_pto_count = pto;
    }
}

// Balanced packets (a datagram flow that is not pinned) follow the credits only among paths
// whose queue behind the pacer is within its budget: a path that cannot let out what its credit
// gives it passes the rest to one that can, and with every queue past its budget the credits
// decide again. Before, a slow path with a large window kept taking its share into a queue of
// hundreds of milliseconds while the fast path had room.
TEST(WlbQueue, BalancedPacketsPassOverAPathWithAQueue)
{
    struct Case {
        const char *name;
        double queued0, queued1;   // scheduled bytes on paths 0 (20 ms) and 1 (80 ms), in budgets
        int want0, want1;          // of 400 packets
    };
    const Case cases[] = {
        {"no queue: the credits, three to one", 0, 0, 300, 100},
        {"slow queue past its budget", 0.5, 1.1, 400, 0},
        {"fast queue past its budget", 1.1, 0.5, 0, 400},
        {"both past their budgets: the credits", 1.2, 1.5, 300, 100},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        WlbBed b;
        fnr_path_t *p[2];
        ASSERT_NO_FATAL_FAILURE(add_queued_pair(b, c.queued0, c.queued1, p));
        int count[2] = {0, 0};
        for (int i = 0; i < 400; i++) {
            const int64_t id = b.send(0xffffffffu);
            ASSERT_TRUE(id == 0 || id == 1);
            count[id]++;
        }
        EXPECT_EQ(c.want0, count[0]);
        EXPECT_EQ(c.want1, count[1]);
        for (fnr_path_t *x : p) x->scheduled_bytes = 0;
    }
}

// Paths 0 and 1 with these smoothed RTTs (microseconds), the fixture's window otherwise.
void add_two(WlbBed &b, uint64_t srtt0, uint64_t srtt1, fnr_path_t *p[2])
{
    const uint64_t srtt[2] = {srtt0, srtt1};
    for (int k = 0; k < 2; ++k) {
        PathSpec spec;
        spec.srtt = srtt[k];
        p[k] = b.m.add(static_cast<uint64_t>(k), spec);
    }
}

// A pinned flow whose path has a full window spills onto another path only when that path's
// delay is about the same; onto a path of a clearly different delay it waits on its own path
// while that path's queue is within its budget (5 ms at the pacing rate) or leaves within the
// gap between the two RTTs at the rate the path delivers, and spills only past both. Before, it
// spilled at once, and its packets arrived 100 ms out of their order, which the inner TCP takes
// for loss; with the budget alone a queue of a few milliseconds spilled packets that came 50-100
// ms after the ones held behind them.
TEST(WlbPin, AFullPathSpillsItsFlowOnlyOntoAPathOfAboutItsDelay)
{
    struct Case {
        const char *name;
        uint64_t srtt_ms[2];
        int64_t pinned;
        double queued_ms;   // on the pinned path, at the rate it delivers
        int64_t want;       // -1: none (every window full)
        bool other_full = false;
    };
    // The fake controller's window is 1 MB: a path delivers 1 MB an RTT and paces at 1.2 times
    // that, so the budget is 6 ms of what it delivers.
    const Case cases[] = {
        {"fast flow, slow other path: waits", {20, 120}, 0, 3, 0},
        {"slow flow, fast other path: waits", {20, 120}, 1, 3, 1},
        {"fast flow, past its budget, within the gap: waits", {20, 120}, 0, 9, 0},
        {"slow flow, past its budget, within the gap: waits", {20, 120}, 1, 90, 1},
        {"fast flow, past the gap: spills", {20, 120}, 0, 110, 1},
        {"slow flow, past the gap: spills", {20, 120}, 1, 110, 0},
        {"paths 30 ms apart, 20 ms queued: waits", {20, 50}, 0, 20, 0},
        {"paths 30 ms apart, 40 ms queued: spills", {20, 50}, 0, 40, 1},
        {"other path of about the same delay: spills", {20, 26}, 0, 3, 1},
        {"long paths a quarter apart: spills", {120, 150}, 1, 3, 0},
        {"long paths further apart: waits", {120, 160}, 1, 3, 1},
        {"the other path full too: no path", {20, 120}, 0, 3, -1, true},
        {"the other path full too, past the gap: no path", {20, 120}, 0, 110, -1, true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        WlbBed b;
        fnr_path_t *p[2];
        add_two(b, c.srtt_ms[0] * 1000, c.srtt_ms[1] * 1000, p);
        const uint32_t flow = 0x1234;
        pin_flows_to(b, c.pinned, flow, 1);
        ASSERT_EQ(c.pinned, b.send(flow));
        fnr_path_t *own = p[c.pinned];
        own->send_ctl->ctl_bytes_in_flight = static_cast<uint32_t>(fnr_send_ctl_get_cwnd(own->send_ctl));
        const double budget = static_cast<double>(fnr_send_ctl_get_pacing_rate(own->send_ctl)) * 0.005;
        ASSERT_GT(budget, 4 * 1200.0);
        const double delivered = static_cast<double>(fnr_send_ctl_get_bandwidth_estimate(own->send_ctl));
        ASSERT_NEAR(budget / delivered, 0.006, 0.0001);
        own->scheduled_bytes = static_cast<uint32_t>(c.queued_ms / 1000 * delivered);
        fnr_path_t *other = p[1 - c.pinned];
        if (c.other_full) {
            other->send_ctl->ctl_bytes_in_flight = static_cast<uint32_t>(fnr_send_ctl_get_cwnd(other->send_ctl));
        }
        uint8_t cc = 9;
        EXPECT_EQ(c.want, b.send(flow, &cc, 1));
        EXPECT_EQ(c.other_full ? 1 : 0, cc);
        other->send_ctl->ctl_bytes_in_flight = 0;
        // The flow keeps its pin either way.
        own->send_ctl->ctl_bytes_in_flight = 0;
        own->scheduled_bytes = 0;
        EXPECT_EQ(c.pinned, b.send(flow));
    }
}

// Two paths of 5 ms (a smallest RTT of 0.1 ms), `flow` pinned to path 0, which has delivered
// 250 KB over 50 ms (5 MB/s) and has nothing in flight; path 1 with a flow of its own when
// `other_has_flow`.
void lone_flow_on_path0(WlbBed &b, fnr_path_t *p[2], uint32_t flow, bool other_has_flow)
{
    add_two(b, 5000, 5000, p);
    for (int k = 0; k < 2; ++k) p[k]->send_ctl->ctl_minrtt = 100;
    pin_flows_to(b, 0, flow, 1);
    if (other_has_flow) {
        pin_flows_to(b, 1, 0x9000, 1);
    }
    ASSERT_EQ(0, b.send(flow));
    g_now += 50000;
    p[0]->send_ctl->ctl_delivery.ctl_delivered += 250000;
    ASSERT_EQ(0, b.send(flow));
}

// A pinned flow whose path has room in its window but a queue in the network (more in flight
// than the path delivers in its smallest RTT) sends what the path does not carry onto a path
// that carries no flow and would deliver it sooner. On a link shaped by a token bucket the
// controller's estimate and window run far past the link's rate, so the window never fills:
// before, a lone inner TCP flow kept to a 40 Mbit/s link with up to 200 KB queued in it while a
// 20 Mbit/s link beside it idled, and got less than wireguard-go over the one link.
TEST(WlbPin, ALoneFlowSendsWhatItsPathDoesNotCarryOntoAnIdlePath)
{
    struct Case {
        const char *name;
        uint32_t own_inflight;     // on the pinned path, which delivers 5 MB/s
        uint32_t other_inflight;   // on path 1, which has not delivered over a window yet
        bool other_has_flow;
        bool other_full;
        int64_t want;
    };
    const Case cases[] = {
        {"6 ms queued, other path idle: the other path", 30000, 0, false, false, 1},
        {"6 ms queued, 2 ms in flight on the other path: the other path", 30000, 2400, false, false, 1},
        {"half a millisecond queued: its own path", 2500, 0, false, false, 0},
        {"other path would deliver later: its own path", 30000, 12000, false, false, 0},
        {"other path carries a flow of its own: its own path", 30000, 0, true, false, 0},
        {"other path's window full: its own path", 30000, 0, false, true, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        WlbBed b;
        fnr_path_t *p[2];
        const uint32_t flow = 0x1234;
        ASSERT_NO_FATAL_FAILURE(lone_flow_on_path0(b, p, flow, c.other_has_flow));
        p[0]->send_ctl->ctl_bytes_in_flight = c.own_inflight;
        p[1]->send_ctl->ctl_bytes_in_flight =
            c.other_full ? static_cast<uint32_t>(fnr_send_ctl_get_cwnd(p[1]->send_ctl)) : c.other_inflight;
        EXPECT_EQ(c.want, b.send(flow));
        // The flow keeps its pin: with the queue gone it is back on its path.
        p[0]->send_ctl->ctl_bytes_in_flight = 0;
        p[1]->send_ctl->ctl_bytes_in_flight = 0;
        EXPECT_EQ(0, b.send(flow));
    }
}

// Links come and go, each new path with a new ID: the spill keeps working after the connection
// has seen more paths than wlb measures at once (before, a table full of paths long gone left
// every later path unmeasured, and a lone flow kept to its own queued path).
TEST(WlbPin, ALoneFlowStillSpillsAfterManyPathsCameAndWent)
{
    WlbBed b;
    fnr_path_t *p[2];
    const uint32_t flow = 0x1234;
    ASSERT_NO_FATAL_FAILURE(lone_flow_on_path0(b, p, flow, false));
    p[0]->send_ctl->ctl_bytes_in_flight = 30000;   // 6 ms queued at its 5 MB/s
    // The second link goes and comes back 300 times, a new path ID each time.
    for (uint64_t k = 1; k <= 300; ++k) {
        p[1]->path_id = 1000 + k;
        SCOPED_TRACE(k);
        ASSERT_EQ(static_cast<int64_t>(p[1]->path_id), b.send(flow));
    }
}

// A new flow goes to a path that carries none while there is one with an RTT sample, else to the
// path with the most room for it, weight / (flows there + 1), ties to the earlier path; its first
// packet may be balanced elsewhere, its second follows the pin.
TEST(WlbPin, NewFlowGoesToThePathWithTheMostRoom)
{
    struct Case {
        const char *name;
        uint64_t srtt_ms[2];
        int flows[2];   // flows already pinned to each path
        int64_t want;
    } cases[] = {
        {"two idle equal paths", {20, 20}, {0, 0}, 0},
        {"equal paths, the first carries a flow", {20, 20}, {1, 0}, 1},
        {"equal paths, the second carries a flow", {20, 20}, {0, 1}, 0},
        {"fast path three times the slow one, idle", {80, 20}, {0, 0}, 1},
        {"fast path with a flow, the slow one idle: the idle one, whatever the weights", {20, 80}, {1, 0}, 1},
        {"fast path five times the slow one with a flow, the slow one idle", {5, 80}, {1, 0}, 1},
        {"both carry flows: a third of the fast one's weight each, half the slow one's", {20, 80}, {2, 1}, 0},
        {"both carry flows, the fast one six: a seventh of its weight each, half the slow one's", {20, 80}, {6, 1}, 1},
        {"slow path with a flow, fast path idle", {80, 20}, {1, 0}, 1},
        {"a path without an RTT sample is not preferred for being idle", {20, 0}, {1, 0}, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        WlbBed f;
        f.m.add(0, f.spec(c.srtt_ms[0]));
        f.m.add(1, f.spec(c.srtt_ms[1]));
        pin_flows_to(f, 0, 1000, c.flows[0]);
        pin_flows_to(f, 1, 2000, c.flows[1]);
        (void)f.send(77);
        EXPECT_EQ(c.want, f.send(77));
    }
}

// A lone flow that moves data goes at an expiry run to an idle path that carried at least one
// and a half times as much as the lone flow's path, and stays there (the path it left remembers
// its own rate). An idle path not tested yet (no flow was ever moved onto it) is tried: the flow
// comes back when it does clearly worse. A smaller edge, or a trickle, keeps the flow where it
// is: a move reorders the flow, and an idle path's RTT and window say nothing of what it can
// carry; nor do the flows a path carried by itself, which may never have filled it.
TEST(WlbPin, LoneFlowMovesToAnIdlePathThatCarriesClearlyMore)
{
    enum Before { kNone, kTried, kOwn };   // an earlier flow on path 1: none, moved there, pinned there
    struct Case {
        const char *name;
        Before before;
        uint64_t before_rate;   // bytes per second the earlier flow got on path 1
        uint64_t lone, idle;    // bytes per second the lone flow gets on path 0 and on path 1
        int64_t first, last;    // where the lone flow is after its first 2.2 s and 2.2 s later
    } cases[] = {
        {"the idle path carried twice as much", kTried, 400000, 200000, 400000, 1, 1},
        {"one and a half times as much", kTried, 300000, 200000, 300000, 1, 1},
        {"1.4 times as much", kTried, 280000, 200000, 280000, 0, 0},
        {"the idle path was tried and carried clearly less", kTried, 100000, 200000, 400000, 0, 0},
        {"untried idle path, better", kNone, 0, 200000, 400000, 1, 1},
        {"untried idle path, about as good", kNone, 0, 200000, 175000, 1, 1},
        {"untried idle path, a quarter worse: back", kNone, 0, 200000, 150000, 1, 0},
        {"untried idle path, clearly worse: back", kNone, 0, 200000, 100000, 1, 0},
        {"a trickle tries nothing", kNone, 0, 20000, 20000, 0, 0},
        {"the idle path only carried a flow of its own, below the lone one's rate", kOwn, 100000, 200000, 400000, 1,
         1},
        {"the idle path carried a flow of its own at twice the rate", kOwn, 400000, 200000, 400000, 1, 1},
    };
    const uint32_t first = 101, lone = 202;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        WlbBed f;
        fnr_path_t *p0 = f.m.add(0, f.spec(20));
        f.m.add(1, f.spec(20));
        uint64_t rate[2] = {c.lone, c.before_rate};
        // 2.2 s of the flow: each 100 ms it sends rate / 10 bytes in 1000-byte packets wherever
        // it is pinned. Returns where it was last.
        auto run = [&](uint32_t flow) {
            int64_t at = f.send(flow);
            for (int step = 0; step < 22; step++) {
                g_now += 100000;
                for (uint64_t n = 0; n < rate[at] / 10000; n++) {
                    at = f.send(flow);
                }
            }
            return at;
        };
        if (c.before == kTried) {
            // The earlier flow starts on path 0 and is tried on path 1 (it comes back when path 1
            // does clearly worse).
            pin_flows_to(f, 0, first, 1);
            (void)run(first);
            (void)run(first);
        } else if (c.before == kOwn) {
            // The earlier flow is pinned to path 1 while path 0 loses 5 % (nothing moves onto it).
            p0->send_ctl->ctl_win_lost = 50;
            pin_flows_to(f, 1, first, 1);
            ASSERT_EQ(1, run(first));
            p0->send_ctl->ctl_win_lost = 0;
        }
        rate[1] = c.idle;
        // The earlier flow has ended; the lone one starts on path 0 (pinned at once, while no
        // expiry run is due) once the earlier one has gone quiet for longer than an expiry period.
        pin_flows_to(f, 0, lone, 1);
        g_now += 1100000;
        EXPECT_EQ(c.first, run(lone));
        EXPECT_EQ(c.last, run(lone));
    }
    // Two paths with one flow each: nothing is idle, nothing moves.
    WlbBed f;
    f.m.add(0, f.spec(80));
    f.m.add(1, f.spec(20));
    pin_flows_to(f, 0, 10, 1);
    pin_flows_to(f, 1, 20, 1);
    for (int step = 0; step < 30; step++) {
        g_now += 100000;
        for (int n = 0; n < 10; n++) {
            EXPECT_EQ(0, f.send(10));
        }
        for (int n = 0; n < 40; n++) {
            EXPECT_EQ(1, f.send(20));
        }
    }
}

// A lone flow moved onto an idle path is judged by the interval right after the move: it carried
// the flow alone all through it. Where the path does clearly worse, the flow is back 0.4 s after
// it left, at a run due for the trial; it used to wait for the next regular run, a second, and
// before that for the interval after it, two seconds (seen: an inner TCP flow at 17 Mbit/s on a
// 20 Mbit/s link for two of ten seconds, where the 40 Mbit/s link it came from gave it 34).
TEST(WlbPin, ALoneFlowTriesAnIdlePathForOneInterval)
{
    struct Case {
        const char *name;
        uint64_t rate[2];   // bytes per second the flow gets on each path
        int64_t at_end;     // where it is after 6 s
        int max_away;       // 100 ms steps it spends on path 1 at most
        uint32_t burst;     // bytes the flow sends into path 1 at the move, in flight from then on
    } cases[] = {
        {"the tried path carries half as much: back within half a second", {400000, 200000}, 0, 5, 0},
        {"the tried path carries about as much: stays", {400000, 350000}, 1, 60, 0},
        {"a burst into the tried path's queue is not carried: back", {400000, 200000}, 0, 5, 150000},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        WlbBed f;
        PathSpec spec;   // windows far above what the flow has in flight
        fnr_path_t *p1 = nullptr;
        f.m.add(0, spec);
        p1 = f.m.add(1, spec);
        const uint32_t flow = 303;
        pin_flows_to(f, 0, flow, 1);
        int64_t at = f.send(flow);
        int away = 0;
        bool burst_sent = false;
        for (int step = 0; step < 60; step++) {
            g_now += 100000;
            for (uint64_t n = 0; n < c.rate[at] / 10000; n++) {
                at = f.send(flow);
                if (at == 1 && c.burst != 0 && !burst_sent) {
                    burst_sent = true;
                    for (uint32_t b = 0; b < c.burst / 1000; b++) {
                        (void)f.send(flow);
                    }
                    p1->send_ctl->ctl_bytes_in_flight = c.burst;
                }
            }
            away += at == 1;
        }
        EXPECT_EQ(c.at_end, at);
        EXPECT_GT(away, 0);   // it was tried
        EXPECT_LE(away, c.max_away);
    }
}

// A transfer that starts on the slower of two idle paths reaches the faster one at the first
// expiry run after it began: the interval is measured from its pin on, and a path whose only
// flow carries next to nothing (an idle control connection beside the transfer) counts as idle
// for it, also beside the transfer on its own path (the transfer is tried elsewhere, not the
// control connection moved). Before, the run right after the pin measured nothing (the path had
// no flow at the run before) and the control connection kept the fast path busy, so the transfer spent two of its
// first three seconds on the slow path (seen: one inner TCP flow at 0.81 of wireguard-go's over
// two lossy links). A transfer that starts on the faster path is tried on the slower one and
// comes back.
TEST(WlbPin, ATransferOnTheSlowerIdlePathFindsTheFasterOneAtTheFirstRun)
{
    struct Case {
        const char *name;
        int64_t control;   // path of a control flow pinned 0.3 s before the transfer; -1: none
        bool same_path;    // the transfer is pinned beside the control flow
        bool trickle;      // the control flow sends a packet every 0.3 s
        uint64_t rate[2];  // bytes per second the transfer gets on each path
        int max_slow;      // 100 ms steps on the slower path at most, of 40
    } cases[] = {
        {"beside a control flow on the fast path", 0, false, false, {400000, 200000}, 8},
        {"beside a control flow on its own slow path that keeps sending", 1, true, true, {400000, 200000}, 8},
        {"alone, on the first of two equal idle paths, the slower", -1, false, false, {200000, 400000}, 11},
        {"alone, on the faster path: tried on the slower one for under half a second", -1, false, false,
         {400000, 200000}, 5},
    };
    const uint32_t control = 505, transfer = 606;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        WlbBed f;
        f.m.add(0, f.spec(20));
        f.m.add(1, f.spec(20));
        const int64_t fast = c.rate[0] > c.rate[1] ? 0 : 1;
        if (c.control >= 0) {
            pin_flows_to(f, c.control, control, 1);
            ASSERT_EQ(c.control, f.send(control));
            g_now += 300000;
        }
        if (c.same_path) {
            pin_flows_to(f, c.control, transfer, 1);
        }
        int64_t at = f.send(transfer);
        at = f.send(transfer);
        int slow = 0;
        for (int step = 0; step < 40; step++) {
            g_now += 100000;
            if (c.trickle && step % 3 == 0) {
                (void)f.send(control);
            }
            for (uint64_t n = 0; n < c.rate[at] / 10000; n++) {
                at = f.send(transfer);
            }
            slow += at != fast;
        }
        EXPECT_EQ(fast, at);
        EXPECT_LE(slow, c.max_slow);
    }
}

// With both paths busy, a path whose flows each get far less than one more flow would get on
// the other path gives one up: each path shares its capacity among its flows, a flow getting at
// most `per_flow`. Where one more flow would get less than one and a half times as much, the
// flows stay.
TEST(WlbPin, FlowsCrowdingOnePathThinOutToTheOther)
{
    struct Case {
        const char *name;
        uint64_t cap[2], per_flow;   // bytes per second
        int flows[2];
        int want0;                   // flows on path 0 at the end
        bool quiet0 = false;         // a quiet flow (a packet every 100 ms) on path 0 beside them
        uint64_t srtt_ms[2] = {20, 20};
    } cases[] = {
        {"a lone flow that cannot fill the fast path, three on the slow one", {2000000, 1000000}, 1400000, {1, 3}, 2},
        {"two and two", {2000000, 1000000}, 1400000, {2, 2}, 2},
        {"one flow gets as much as the others would each", {1000000, 1000000}, 2000000, {1, 2}, 1},
        {"crowded the other way, until each flow gets the same", {1000000, 3000000}, 3000000, {3, 1}, 1},
        {"a lone flow beside a quiet one on the fast path, three on the slow one", {2000000, 1000000}, 1400000, {1, 3},
         2, true},
        // An inner TCP flow keeps the smallest RTT it measured and sizes its window by it: moved
        // onto a path of a clearly different delay it starves there or crowds out the flows there.
        {"three on a 120 ms path, one on a 20 ms one: they stay", {2000000, 1000000}, 1400000, {1, 3}, 1, false,
         {20, 120}},
        {"crowded on a 20 ms path beside a 120 ms one: they stay", {1000000, 3000000}, 3000000, {3, 1}, 3, false,
         {20, 120}},
        {"paths a quarter apart: they move", {2000000, 1000000}, 1400000, {1, 3}, 2, false, {40, 50}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        WlbBed f;
        f.m.add(0, f.spec(c.srtt_ms[0]));
        f.m.add(1, f.spec(c.srtt_ms[1]));
        std::vector<uint32_t> flows;
        std::map<uint32_t, int64_t> at;
        for (int p = 0; p < 2; p++) {
            for (int i = 0; i < c.flows[p]; i++) {
                const uint32_t h = 1000u * static_cast<uint32_t>(p + 1) + static_cast<uint32_t>(i);
                pin_flows_to(f, p, h, 1);
                flows.push_back(h);
                at[h] = p;
            }
        }
        const uint32_t quiet = 77;
        if (c.quiet0) {
            pin_flows_to(f, 0, quiet, 1);
        }
        for (int step = 0; step < 60; step++) {   // 6 s
            g_now += 100000;
            if (c.quiet0) {
                (void)f.send(quiet);
            }
            int n[2] = {0, 0};
            for (uint32_t h : flows) {
                n[at[h]]++;
            }
            for (uint32_t h : flows) {
                const int64_t p = at[h];
                const uint64_t rate = std::min(c.per_flow, c.cap[p] / static_cast<uint64_t>(n[p]));
                for (uint64_t k = 0; k < rate / 10000; k++) {
                    at[h] = f.send(h);
                }
            }
        }
        int on0 = 0;
        for (uint32_t h : flows) {
            on0 += at[h] == 0;
        }
        EXPECT_EQ(c.want0, on0);
    }
}

// A flow the peer sent a packet of has its answers pinned to the path that packet came by, unless
// it has a pin already or that path is not one wlb pins to; the pin counts like any other for
// the next new flow. And a new flow's first packet goes on the path it is pinned to when that
// path can send, not on the weighted choice. Either way the flow's two directions share one path
// and an inner TCP handshake measures that path's RTT: before, a SYN went on the credit's path,
// its SYN-ACK on whatever the other end picked, and over paths of 20 and 120 ms the flow measured
// 71 ms and sized its window for neither.
TEST(WlbPin, AFlowsAnswersTakeThePathItsPacketsCameBy)
{
    enum Before { kNothing, kOwnPin, kArrivalPathDown };
    struct Case {
        const char *name;
        Before before;
        int64_t arrival;     // path the peer's packet came by
        int64_t want;        // where the answers go
        int64_t next_flow;   // where a new flow of this end is pinned next
    } cases[] = {
        {"came by the slow path", kNothing, 1, 1, 0},
        {"came by the fast path: the next flow takes the idle slow one", kNothing, 0, 0, 1},
        {"a pin of its own stays", kOwnPin, 1, 0, 1},
        {"the arrival path has stopped answering: placed as usual", kArrivalPathDown, 1, 0, 1},
    };
    const uint32_t flow = 0x4242, next = 0x5353;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        WlbBed b;
        fnr_path_t *p[2];
        add_two(b, 20000, 120000, p);
        if (c.before == kOwnPin) {
            pin_flows_to(b, 0, flow, 1);
        }
        const uint32_t pto = p[c.arrival]->send_ctl->ctl_pto_count;
        if (c.before == kArrivalPathDown) {
            p[c.arrival]->send_ctl->ctl_pto_count = 3;
        }
        fnr_sched_flow_arrival_t a{flow, p[c.arrival]};
        b.s.conn_event(b.m.conn, FNR_SCHED_CONN_EVENT_FLOW_ARRIVED, &a);
        p[c.arrival]->send_ctl->ctl_pto_count = pto;
        for (int i = 0; i < 3; ++i) {
            EXPECT_EQ(c.want, b.send(flow));
        }
        EXPECT_EQ(c.next_flow, b.send(next));
    }
}

TEST(WlbPin, ANewFlowsFirstPacketGoesOnItsPin)
{
    struct Case {
        const char *name;
        bool pin_full;    // the pin target's window is full at the first packet
        int64_t first;    // where the first packet goes
    } cases[] = {
        {"its path can send", false, 1},
        {"its path's window is full: the weighted choice", true, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        WlbBed b;
        fnr_path_t *p[2];
        add_two(b, 20000, 120000, p);
        pin_flows_to(b, 0, 0x1111, 1);   // the fast path carries a flow: the next one is pinned to the idle path
        if (c.pin_full) {
            p[1]->send_ctl->ctl_bytes_in_flight = static_cast<uint32_t>(fnr_send_ctl_get_cwnd(p[1]->send_ctl));
        }
        const uint32_t flow = 0x2222;
        EXPECT_EQ(c.first, b.send(flow));
        p[1]->send_ctl->ctl_bytes_in_flight = 0;
        EXPECT_EQ(1, b.send(flow)) << "the flow's pin";
    }
}

// An idle path takes a flow from a path that carries several, bulk or quiet, only when its delay
// is about theirs: the flow's inner TCP keeps the RTT it measured on its own path and sizes its
// window by it. Before, a download's acknowledgment flows were moved one by one onto an idle 120
// ms path while their data stayed on a 20 ms one, and a bulk flow moved onto the slow path held
// its window at a sixth of what that path needed.
TEST(WlbPin, ABusyPathGivesAFlowOnlyToAnIdlePathOfAboutItsDelay)
{
    struct Case {
        const char *name;
        uint64_t srtt_ms[2];
        uint64_t rate;   // bytes per second each of the three flows on path 0 sends
        int want1;       // flows on path 1 after 3 s
    } cases[] = {
        {"bulk flows, equal delays: one moves", {20, 20}, 300000, 1},
        {"quiet flows, equal delays: one moves", {20, 20}, 20000, 1},
        {"bulk flows, 20 and 120 ms: none moves", {20, 120}, 300000, 0},
        {"quiet flows, 20 and 120 ms: none moves", {20, 120}, 20000, 0},
        {"quiet flows, 120 and 20 ms: none moves", {120, 20}, 20000, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        WlbBed f;
        f.m.add(0, f.spec(c.srtt_ms[0]));
        f.m.add(1, f.spec(c.srtt_ms[1]));
        std::map<uint32_t, int64_t> at;
        for (uint32_t h = 300; h < 303; ++h) {
            pin_flows_to(f, 0, h, 1);
            at[h] = 0;
        }
        for (int step = 0; step < 30; step++) {
            g_now += 100000;
            for (auto &[h, p] : at) {
                for (uint64_t k = 0; k < std::max<uint64_t>(1, c.rate / 10000); k++) {
                    p = f.send(h);
                }
            }
        }
        int on1 = 0;
        for (const auto &[h, p] : at) {
            on1 += p == 1;
        }
        EXPECT_EQ(c.want1, on1);
    }
}

// The leading fields of the scheduler's state, in their record order, to look at the pins.
struct WlbStateView {
    struct {
        uint64_t path_id;
        uint64_t weight;
        int64_t credit;
    } weights[256];
    int32_t weight_count;
    struct Flow {
        uint32_t hash;
        uint64_t path_id;
        uint64_t last_used;
    } *flows;   // 4096 entries, from the connection's pool at the first pin
};

bool pinned(void *state, uint32_t hash)
{
    auto *v = static_cast<WlbStateView *>(state);
    if (v->flows == nullptr) {
        return false;
    }
    for (uint32_t k = 0; k < 16; k++) {
        uint32_t i = (hash + k) & 4095;
        if (v->flows[i].hash == hash) {
            return true;
        }
        if (v->flows[i].hash == 0) {
            return false;
        }
    }
    return false;
}

TEST_F(WlbFixture, PinsExpireAfterSixtySecondsIdle)
{
    m.add(0, spec(20));
    m.add(1, spec(20));
    const uint32_t idle59 = 11, idle61 = 12;
    uint64_t start = g_now;
    (void)send(idle59);
    (void)send(idle61);
    EXPECT_TRUE(pinned(s.state(), idle59));
    EXPECT_TRUE(pinned(s.state(), idle61));
    g_now = start + 2000000;
    (void)send(idle59);
    g_now = start + 61000001;
    (void)send(99);   // runs the expiry
    EXPECT_TRUE(pinned(s.state(), idle59));    // idle 59 s
    EXPECT_FALSE(pinned(s.state(), idle61));   // idle 61 s
    EXPECT_TRUE(pinned(s.state(), 99));
}

TEST_F(WlbFixture, RecoveryMovesFlowsToTheNewPathWithinTheGrace)
{
    m.add(0, spec(20));
    fnr_path_t *b = m.add(1, spec(20));
    for (uint32_t f = 1; f <= 32; f++) {
        (void)send(f);
    }
    // Path 1 fails and an expiry run sees it: degraded.
    b->send_ctl->ctl_pto_count = 3;
    g_now += 1000000;
    (void)send(7777);
    // A new path becomes healthy; the next expiry run declares a recovery.
    fnr_path_t *c = m.add(2, spec(20));
    g_now += 1000000;
    (void)send(8888);   // runs the expiry that declares the recovery, before the grace begins
    for (uint32_t f = 1; f <= 32; f++) {
        EXPECT_EQ(2, send(f)) << f;
    }
    // After the grace the flows stay where they were pinned.
    g_now += 1000001;
    for (uint32_t f = 1; f <= 32; f++) {
        EXPECT_EQ(2, send(f)) << f;
    }
    (void)c;
}

TEST_F(WlbFixture, SingleEligiblePathNeitherPinsNorCredits)
{
    m.add(0, spec(20));
    PathSpec frozen = spec(10);
    frozen.status = FNR_APP_PATH_STATUS_FROZEN;
    m.add(1, frozen);
    for (int i = 0; i < 5; i++) {
        EXPECT_EQ(0, send(42));
    }
    // Two eligible, one with PTO 3: every packet on the healthy one, flows pinned to it.
    PathSpec sick = spec(10);
    sick.pto = 3;
    m.add(2, sick);
    for (uint32_t f = 1; f <= 20; f++) {
        EXPECT_EQ(0, send(f));
    }
}

TEST_F(WlbFixture, AllHealthyPathsBlocked)
{
    PathSpec b = spec(20);
    b.blocked = true;
    m.add(0, b);
    m.add(1, b);
    uint8_t cc = 0;
    EXPECT_EQ(-1, send(5, &cc));
    EXPECT_EQ(1, cc);
    EXPECT_EQ(-1, send(0xffffffffu, &cc));
    EXPECT_EQ(1, cc);
}

TEST_F(WlbFixture, NewPathWithoutRttSampleGetsOnePacketPerCycle)
{
    m.add(0, spec(20));
    m.add(1, spec(80));
    PathSpec fresh = spec(0);   // no RTT sample yet
    m.add(2, fresh);
    int count[3] = {0, 0, 0};
    for (int i = 0; i < 500; i++) {
        count[send(0xffffffffu)]++;
    }
    // Cycles of 3 + 1 + 1: the fast and slow paths keep their 3:1 share and the new path is not
    // starved, nor does it stretch the cycle.
    EXPECT_EQ(300, count[0]);
    EXPECT_EQ(100, count[1]);
    EXPECT_EQ(100, count[2]);
}

// A path whose one RTT sample was inflated (a receiver stall) looks far slower than it is, and
// every flow was pinned to the other path (while the first was not healthy). Pinned packets take
// no credit, so without more the weights would never be recomputed and the path, carrying
// nothing, never measured again: the expiry run must move a flow onto it and start a new cycle,
// after which the corrected sample counts and the credits carry none of the old imbalance.
TEST_F(WlbFixture, PathWithAStaleRttSampleIsUsedAndReweighedAgain)
{
    fnr_path_t *a = m.add(0, spec(15));
    m.add(1, spec(1));
    const uint32_t flows[4] = {101, 202, 303, 404};
    int on[2] = {0, 0};
    for (uint32_t f : flows) {
        pin_flows_to(*this, 1, f, 1);
    }
    for (uint32_t f : flows) {
        on[send(f)]++;
    }
    ASSERT_EQ(4, on[1]) << "every flow should be on path 1";
    // Path 0 is answered at its real RTT again (its next sample would say so).
    a->send_ctl->ctl_srtt = 1000;
    int moved = 0;
    for (int sec = 0; sec < 3; sec++) {
        for (int step = 0; step < 10; step++) {
            g_now += 100000;
            for (uint32_t f : flows) {
                moved += send(f) == 0;
            }
        }
    }
    EXPECT_GT(moved, 0) << "no flow was ever moved onto the idle path";
    int unpinned[2] = {0, 0};
    for (int i = 0; i < 200; i++) {
        unpinned[send(0xffffffffu)]++;
    }
    // Equal RTTs and windows: equal shares (the weights were recomputed from the new sample).
    EXPECT_NEAR(unpinned[0], unpinned[1], 4);
}

// A link that went dead under a trickle of packets (the acknowledgments of a download the other
// way) keeps a PTO count of 0 for long: each new packet pushes its PTO out. Its data in flight
// going unanswered for more than two PTO periods must take its flows off it while the other path
// answers; a short wait is no silence, and with no path answering every healthy one is used.
TEST_F(WlbFixture, PathThatStoppedAnsweringLosesItsFlows)
{
    m.add(0, spec(20));
    fnr_path_t *b = m.add(1, spec(20));
    std::map<uint32_t, int64_t> pin;
    for (uint32_t f = 1; f <= 32; f++) {
        (void)send(f);
    }
    int on_b = 0;
    for (uint32_t f = 1; f <= 32; f++) {
        pin[f] = send(f);
        on_b += pin[f] == 1;
    }
    ASSERT_GT(on_b, 0);
    fnr_send_ctl_t *bc = b->send_ctl;
    bc->ctl_bytes_in_flight = 3000;
    struct Case {
        const char *name;
        uint64_t silent_us;
        bool b_used;
    } cases[] = {
        {"a wait within the acknowledgment delay", 30000, true},
        {"past the acknowledgment delay, within two PTO periods beyond it", 100000, true},
        {"a second without an acknowledgment", 1000000, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        bc->ctl_unanswered_since = g_now - c.silent_us;
        int b_flows = 0, b_balanced = 0;
        for (auto &kv : pin) {
            b_flows += kv.second == 1 && send(kv.first) == 1;
        }
        for (int i = 0; i < 20; i++) {
            b_balanced += send(0xffffffffu) == 1;
        }
        EXPECT_EQ(c.b_used ? on_b : 0, b_flows);
        EXPECT_EQ(c.b_used, b_balanced > 0);
    }
    // Nothing answers: the healthy paths are still used rather than none.
    fnr_path_t *a = fnr_conn_find_path_by_path_id(m.conn, 0);
    a->send_ctl->ctl_bytes_in_flight = 3000;
    a->send_ctl->ctl_unanswered_since = g_now - 1000000;
    int sent = 0;
    for (uint32_t f = 1; f <= 32; f++) {
        sent += send(f) >= 0;
    }
    EXPECT_EQ(32, sent);
}

}  // namespace
