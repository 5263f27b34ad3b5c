// The receive engine on a test clock: order restored for shuffled and lossy flows, gaps given
// up after their hold time, the window and duplicate rules, flow start and restart, small-packet
// demotion, flow eviction, statistics, and the memory bound under a hostile sender (measured on
// the real heap, not on the engine's own account).
#include <gtest/gtest.h>

#include <algorithm>
#include <numeric>
#include <random>

#include "tests/tunnel/reorder_fixture.h"

#ifdef __SANITIZE_ADDRESS__
// The address sanitizer's count of bytes in use (its allocator replaces malloc).
extern "C" size_t __sanitizer_get_current_allocated_bytes();
#else
#include <malloc.h>
#endif

namespace {

using namespace halyx::test;

std::vector<uint32_t> iota(uint32_t from, uint32_t to)
{
    std::vector<uint32_t> v(to - from);
    std::iota(v.begin(), v.end(), from);
    return v;
}

TEST(ReorderRx, FillsAGapInOrder)
{
    Receiver r(reorder_defaults());
    ASSERT_NE(nullptr, r.rx);
    r.send(0, 0);
    r.send(2, 2);
    r.advance_ms(0.5);
    r.send(3, 3);
    EXPECT_EQ(std::vector<uint32_t>{0}, r.take());
    r.advance_ms(1);   // 2 waited 1.5 ms, 3 waited 1 ms
    r.send(1, 1);
    EXPECT_EQ((std::vector<uint32_t>{1, 2, 3}), r.take());
    const auto s = r.stats();
    EXPECT_EQ(4u, s.delivered_count);
    EXPECT_EQ(1u, s.gap_count);
    EXPECT_EQ(1u, s.gap_filled_count);
    EXPECT_EQ(2u, s.added_latency_hist[0]);
    EXPECT_EQ(1u, s.added_latency_hist[1]);   // up to 1 ms
    EXPECT_EQ(1u, s.added_latency_hist[2]);   // up to 2 ms
    EXPECT_EQ(1500u, s.added_latency_max_us);
}

TEST(ReorderRx, GivesUpAGapAfterItsHoldTime)
{
    Receiver r(reorder_defaults());   // max_wait_ms 30
    r.send(0, 0);
    r.send(2, 2);
    r.advance_ms(29.9);
    r.tick();
    EXPECT_EQ(std::vector<uint32_t>{0}, r.take());
    r.advance_ms(0.1);
    r.tick();
    EXPECT_EQ(std::vector<uint32_t>{2}, r.take());
    r.send(1, 1);   // given up, but not lost: delivered at once, out of order
    EXPECT_EQ(std::vector<uint32_t>{1}, r.take());
    r.send(1, 1);   // and only once
    EXPECT_TRUE(r.take().empty());
    const auto s = r.stats();
    EXPECT_EQ(1u, s.gap_timeout_count);
    EXPECT_EQ(1u, s.too_late_drop_count);
    EXPECT_EQ(1u, s.duplicate_drop_count);
    EXPECT_EQ(1u, s.added_latency_hist[6]);   // 30 ms: up to 32 ms
}

TEST(ReorderRx, TimeoutSkipsOneGapAndHoldsForTheNext)
{
    Receiver r(reorder_defaults());
    r.send(0, 0);
    r.send(2, 2);
    r.advance_ms(20);
    r.send(4, 4);
    r.advance_ms(10);
    r.tick();
    EXPECT_EQ((std::vector<uint32_t>{0, 2}), r.take());
    r.advance_ms(19);
    r.tick();
    EXPECT_TRUE(r.take().empty()) << "the second gap is held from the arrival of 4";
    r.send(3, 3);
    EXPECT_EQ((std::vector<uint32_t>{3, 4}), r.take());
    const auto s = r.stats();
    EXPECT_EQ(2u, s.gap_count);
    EXPECT_EQ(1u, s.gap_timeout_count);
    EXPECT_EQ(1u, s.gap_filled_count);
}

// Gaps that opened together expire together: each packet waits about the hold time, not one
// hold time per gap before it.
TEST(ReorderRx, GapsOpenedTogetherTimeOutTogether)
{
    Receiver r(reorder_defaults());
    r.send(0, 0);
    for (uint32_t s : {2u, 4u, 6u, 8u}) r.send(s, s);   // 1, 3, 5 and 7 are lost
    r.advance_ms(30);
    r.tick();
    EXPECT_EQ((std::vector<uint32_t>{0, 2, 4, 6, 8}), r.take());
    const auto s = r.stats();
    EXPECT_EQ(4u, s.gap_timeout_count);
    EXPECT_EQ(4u, s.added_latency_hist[6]);   // every one waited 30 ms
}

// Under steady reordering the gap behind a filled one gets its own hold time.
TEST(ReorderRx, NextGapIsHeldFromItsOwnArrival)
{
    Receiver r(reorder_defaults());
    r.send(0, 0);
    r.send(2, 2);   // gap before 2 from t0
    r.advance_ms(25);
    r.send(4, 4);   // gap before 4 from t0 + 25 ms
    r.send(1, 1);   // fills the first gap
    r.advance_ms(10);
    r.tick();       // t0 + 35 ms: the first deadline has passed, the second has not
    r.send(3, 3);
    EXPECT_EQ((std::vector<uint32_t>{0, 1, 2, 3, 4}), r.take());
    EXPECT_EQ(0u, r.stats().gap_timeout_count);
    EXPECT_EQ(0u, r.stats().too_late_drop_count);
}

TEST(ReorderRx, WindowAndDuplicates)
{
    Receiver r(reorder_defaults());   // window 1024
    r.send(0, 0);
    r.send(1023, 1023);   // 1022 ahead of 1: buffered
    r.send(1023, 1023);   // buffered twice
    r.send(1025, 1025);   // 1024 ahead of 1: the window moves up to it, 1 is given up
    r.send(0, 0);         // already delivered
    r.send(1, 1);         // given up: late, delivered at once
    EXPECT_EQ((std::vector<uint32_t>{0, 1}), r.take());
    r.advance_ms(30);
    r.tick();
    EXPECT_EQ((std::vector<uint32_t>{1023, 1025}), r.take());
    const auto s = r.stats();
    EXPECT_EQ(1u, s.too_far_ahead_drop_count);
    EXPECT_EQ(2u, s.duplicate_drop_count);
    EXPECT_EQ(1u, s.too_late_drop_count);
}

// A loss burst longer than the window: the packets after it are not "too far ahead" for ever
// (until the flow idled out, 30 s later) but wait one hold time for the burst, then flow again.
// The cases: what the flow buffered before the burst, and how long the burst is.
TEST(ReorderRx, LossBurstLongerThanTheWindowCostsOneHoldTime)
{
    struct Case {
        const char *name;
        uint64_t burst;                    // sequences lost after 0..99
        std::vector<uint64_t> held;        // buffered before the burst (behind a gap at 100)
    };
    for (const Case &c : {Case{"just longer", 1025, {}}, Case{"three windows", 3 * 1024, {}},
                          Case{"a million", 1000000, {}}, Case{"with packets held before it", 5000, {101, 103}}}) {
        SCOPED_TRACE(c.name);
        Receiver r(reorder_defaults());
        // Packets large enough not to be taken for acknowledgement traffic (never demoted).
        auto send = [&](uint64_t seq) { r.send(seq, static_cast<uint32_t>(seq), 4000, false, 300); };
        std::vector<uint32_t> want;
        for (uint32_t i = 0; i < 100; ++i) {
            send(i);
            want.push_back(i);
        }
        for (uint64_t h : c.held) send(h);
        for (uint64_t h : c.held) want.push_back(static_cast<uint32_t>(h));
        const uint64_t first = 100 + c.burst;
        for (uint64_t i = first; i < first + 200; ++i) {
            send(i);
            want.push_back(static_cast<uint32_t>(i));
            r.advance_ms(0.05);
            r.tick();
        }
        for (int ms = 0; ms < 30; ++ms) {
            r.advance_ms(1);
            r.tick();
        }
        send(first + 200);   // in order again: at once
        want.push_back(static_cast<uint32_t>(first + 200));
        EXPECT_EQ(want, r.take());
        EXPECT_LE(r.stats().added_latency_max_us, 31000u);
        EXPECT_EQ(0u, r.stats().duplicate_drop_count + r.stats().pool_drop_count);
    }
}

// Two paths whose one-way delays differ: packets alternate between them, 0.1 ms apart. When the
// difference exceeds the wait the slower path's packets come after their gaps were given up;
// they are delivered at once (late), each once, never dropped. With every packet sent on both
// paths the second copy is a duplicate, however late.
TEST(ReorderRx, PathsOfUnequalDelayLoseNothing)
{
    struct Case {
        const char *name;
        double slow_extra_ms;   // the slower path's delay beyond the faster one's (10 ms)
        bool both_paths;        // every packet on both paths (duplicates)
        bool expect_late;
    };
    for (const Case &c : {Case{"within the wait", 20, false, false}, Case{"beyond the wait", 50, false, true},
                          Case{"far beyond", 250, false, true}, Case{"beyond, duplicated", 50, true, false}}) {
        SCOPED_TRACE(c.name);
        Receiver r(reorder_defaults());   // wait 30 ms
        struct Arrival {
            double at_ms;
            uint32_t seq;
        };
        std::vector<Arrival> wire;
        constexpr uint32_t kPackets = 10000;
        for (uint32_t i = 0; i < kPackets; ++i) {
            const double sent = i * 0.1;
            const bool slow = i % 2 == 1 && i >= 8;   // the first packets sync the flow in order
            wire.push_back({sent + 10 + (slow ? c.slow_extra_ms : 0), i});
            if (c.both_paths) wire.push_back({sent + 10 + (slow ? 0 : c.slow_extra_ms), i});
        }
        std::stable_sort(wire.begin(), wire.end(), [](const Arrival &a, const Arrival &b) { return a.at_ms < b.at_ms; });
        const uint64_t t0 = r.now_us;
        for (const Arrival &a : wire) {
            const uint64_t at = t0 + static_cast<uint64_t>(a.at_ms * 1000);
            if (at > r.now_us) r.now_us = at;
            r.tick();
            r.send(a.seq, a.seq, 4000, false, 300);   // not small: never demoted
        }
        r.advance_ms(30);
        r.tick();
        std::vector<uint32_t> got = r.take();
        ASSERT_EQ(kPackets, got.size());
        std::sort(got.begin(), got.end());
        EXPECT_EQ(iota(0, kPackets), got);
        const auto s = r.stats();
        EXPECT_EQ(c.both_paths ? kPackets : 0u, s.duplicate_drop_count);
        if (c.expect_late) {
            EXPECT_GT(s.too_late_drop_count, kPackets / 4);
        } else {
            EXPECT_EQ(0u, s.too_late_drop_count);
            EXPECT_EQ(0u, s.gap_timeout_count);
        }
    }
}

// What the caller must wake up for: a gap's hold deadline (taken from the engine, without
// which a gap near the end of a burst waited for the next datagram), else the first idle flow's
// removal, else nothing.
TEST(ReorderRx, NextDueIsTheEarliestHoldDeadlineThenTheIdleExpiry)
{
    Receiver r(reorder_defaults());   // wait 30 ms, idle removal after 30 s
    EXPECT_EQ(UINT64_MAX, reorder_rx_next_due(r.rx));
    const uint64_t t0 = r.now_us;
    r.send(0, 0, 4000);
    EXPECT_EQ(t0 + 30000000 + 1, reorder_rx_next_due(r.rx));
    r.send(2, 2, 4000);   // gap at 1
    EXPECT_EQ(t0 + 30000, reorder_rx_next_due(r.rx));
    r.advance_ms(10);
    r.send(0, 10, 4001);
    r.send(3, 13, 4001);   // a second flow's gap, later
    EXPECT_EQ(t0 + 30000, reorder_rx_next_due(r.rx));
    r.now_us = t0 + 29999;
    r.tick();
    EXPECT_EQ((std::vector<uint32_t>{0, 10}), r.take());
    r.now_us = reorder_rx_next_due(r.rx);
    r.tick();
    EXPECT_EQ(std::vector<uint32_t>{2}, r.take()) << "due at the deadline, not one tick after it";
    EXPECT_EQ(t0 + 40000, reorder_rx_next_due(r.rx));
    r.now_us = t0 + 40000;
    r.tick();
    EXPECT_EQ(std::vector<uint32_t>{13}, r.take());
    // No gap left: the next thing is the removal of the flow active least recently.
    EXPECT_EQ(t0 + 30000 + 30000000 + 1, reorder_rx_next_due(r.rx));
    r.now_us = t0 + 30000 + 30000000 + 1;
    r.tick();
    EXPECT_EQ(1u, reorder_rx_flow_count(r.rx));
    r.now_us = reorder_rx_next_due(r.rx);
    r.tick();
    EXPECT_EQ(0u, reorder_rx_flow_count(r.rx));
    EXPECT_EQ(UINT64_MAX, reorder_rx_next_due(r.rx));
}

TEST(ReorderRx, MalformedAndUnorderedInputIsDroppedSilently)
{
    Receiver r(reorder_defaults());
    r.send(0, 0);
    auto tcp = Ip4{.proto = 6, .payload = 10}.build();
    auto frag = Ip4{.proto = 17, .payload = 10, .frag = 0x2000}.build();
    auto good = stamped(1, udp_packet(1));
    auto wrong_type = good;
    wrong_type[0] = 0x02;
    r.input(stamped(1, tcp));
    r.input(stamped(1, frag));
    r.input(std::vector<uint8_t>(good.begin(), good.begin() + 8));   // a header and nothing after it
    r.input(wrong_type);
    r.input(stamped(1, std::vector<uint8_t>(65536, 0x45)));         // longer than any IP packet
    halyx_reorder_stats_t s = r.stats();
    EXPECT_EQ(1u, s.delivered_count);
    halyx_reorder_stats_t zero{};
    s.delivered_count = 0;
    s.added_latency_hist[0] = 0;
    EXPECT_EQ(0, memcmp(&zero, &s, sizeof(s))) << "no counter moved";
    r.input(good);
    EXPECT_EQ((std::vector<uint32_t>{0, 1}), r.take());
}

TEST(ReorderRx, WithoutWaitPacketsPassWithoutFlowState)
{
    auto cfg = reorder_defaults();
    cfg.max_wait_ms = 0;
    Receiver r(cfg);
    r.send(5, 5);
    r.send(3, 3);
    r.send(3, 3);
    EXPECT_EQ((std::vector<uint32_t>{5, 3, 3}), r.take());
    EXPECT_EQ(0u, reorder_rx_flow_count(r.rx));
    EXPECT_EQ(0u, r.stats().delivered_count);
}

TEST(ReorderRx, FlowStartRestartsOnlyAfterSilence)
{
    Receiver r(reorder_defaults());   // reset_idle_grace_ms 10000
    for (uint32_t i = 0; i < 5; ++i) r.send(i, i);
    r.send(7, 7);   // buffered behind a gap
    r.take();
    r.advance_ms(2000);
    r.send(0, 100, 4000, true);   // flagged, but the flow was active 2 s ago: a repeat of 0
    EXPECT_TRUE(r.take().empty());
    EXPECT_EQ(1u, r.stats().duplicate_drop_count);

    r.advance_ms(11000);
    r.send(0, 200, 4000, true);   // silence of 11 s: the sender started over
    EXPECT_EQ(std::vector<uint32_t>{200}, r.take());
    r.send(1, 201);
    EXPECT_EQ(std::vector<uint32_t>{201}, r.take());
    const auto s = r.stats();
    EXPECT_EQ(1u, s.reset_discard_count) << "the buffered 7 is gone";
    EXPECT_EQ(1u, s.gap_reset_count);
}

TEST(ReorderRx, FirstPacketSyncsTheFlowWhateverItsSequence)
{
    Receiver r(reorder_defaults());
    r.send(1000, 1000);
    r.send(1002, 1002);
    r.send(1001, 1001);
    EXPECT_EQ((std::vector<uint32_t>{1000, 1001, 1002}), r.take());
    Receiver f(reorder_defaults());
    f.send(77, 77, 4000, true);
    f.send(78, 78, 4000, true);   // still flagged (first packets of a flow), synced: ordered
    f.send(77, 77, 4000, true);   // delivered already
    f.send(76, 76, 4000, true);   // sent before the first to arrive: late, not lost
    EXPECT_EQ((std::vector<uint32_t>{77, 78, 76}), f.take());
    EXPECT_EQ(1u, f.stats().duplicate_drop_count);
    EXPECT_EQ(1u, f.stats().too_late_drop_count);
}

TEST(ReorderRx, SmallPacketFlowsAreDemoted)
{
    struct Case {
        const char *what;
        int large;   // packets of 200-byte payload among the first 64
        bool demoted;
    };
    for (const Case &c : std::vector<Case>{{"all small", 0, true}, {"three large", 3, true}, {"four large", 4, false}}) {
        SCOPED_TRACE(c.what);
        Receiver r(reorder_defaults());
        for (uint32_t i = 0; i < 64; ++i) r.send(i, i, 4000, false, static_cast<int>(i) < c.large ? 200 : 32);
        EXPECT_EQ(iota(0, 64), r.take());
        r.send(66, 66);
        r.send(65, 65);
        r.send(64, 64);
        const auto s = r.stats();
        EXPECT_EQ(c.demoted ? 1u : 0u, s.ack_demote_count);
        if (c.demoted) {
            EXPECT_EQ((std::vector<uint32_t>{66, 65, 64}), r.take()) << "passed at once";
            EXPECT_EQ(0u, s.gap_count);
        } else {
            EXPECT_EQ((std::vector<uint32_t>{64, 65, 66}), r.take());
        }
    }
}

TEST(ReorderRx, DemotionDeliversWhatWasBufferedInOrder)
{
    Receiver r(reorder_defaults());
    for (uint32_t i = 0; i < 62; ++i) r.send(i, i, 4000, false, 10);
    r.send(63, 63, 4000, false, 10);
    r.send(65, 65, 4000, false, 10);   // 64th classified packet: demotion
    EXPECT_EQ((std::vector<uint32_t>(iota(0, 62))), std::vector<uint32_t>(r.delivered.begin(), r.delivered.begin() + 62));
    EXPECT_EQ((std::vector<uint32_t>{63, 65}), std::vector<uint32_t>(r.delivered.begin() + 62, r.delivered.end()));
    const auto s = r.stats();
    EXPECT_EQ(1u, s.gap_demote_count);
    EXPECT_EQ(1u, s.ack_demote_count);
    auto disabled = reorder_defaults();
    reorder_set_ack_demote_disabled(&disabled, 1);
    Receiver d(disabled);
    for (uint32_t i = 0; i < 64; ++i) d.send(i, i, 4000, false, 10);
    EXPECT_EQ(0u, d.stats().ack_demote_count);
}

TEST(ReorderRx, FlowLimitEvictsTheLeastRecentlyActive)
{
    auto cfg = reorder_defaults();
    cfg.max_flows = 1;
    Receiver r(cfg);
    r.send(0, 0, 1);
    r.send(2, 2, 1);   // flow 1 holds a gap
    r.advance_ms(0.001);
    r.send(0, 10, 2);   // flow 2 evicts flow 1 at once
    EXPECT_EQ(1u, reorder_rx_flow_count(r.rx));
    r.send(1, 1, 1);    // flow 1 starts over: synced by this packet
    EXPECT_EQ((std::vector<uint32_t>{0, 10, 1}), r.take());
}

TEST(ReorderRx, PerFlowLimitsSkipTheOldestGap)
{
    auto cfg = reorder_defaults();
    cfg.max_bytes_per_flow = 3 * 128;   // three buffered 128-byte packets
    Receiver r(cfg);
    r.send(0, 0);
    for (uint32_t s : {2u, 3u, 5u}) r.send(s, s);
    r.send(6, 6);   // no room: give up the gap before 2, deliver 2 3, then buffer 6
    EXPECT_EQ((std::vector<uint32_t>{0, 2, 3}), r.take());
    r.send(4, 4);
    EXPECT_EQ((std::vector<uint32_t>{4, 5, 6}), r.take());

    cfg.max_bytes_per_flow = 100;   // not even one packet
    Receiver tiny(cfg);
    tiny.send(0, 0);
    tiny.send(2, 2);
    EXPECT_EQ(1u, tiny.stats().per_flow_limit_drop_count);
}

TEST(ReorderRx, RulesChooseWaitAndWindow)
{
    auto cfg = reorder_defaults();
    cfg.rule_count = 2;
    cfg.rules[0].proto = 17;
    cfg.rules[0].port = 5000;
    cfg.rules[0].profile = HALYX_REORDER_DEFAULT_UDP;
    cfg.rules[1].proto = 17;
    cfg.rules[1].port = 7000;
    cfg.rules[1].profile = HALYX_REORDER_QUIC_BULK;
    cfg.rules[1].cap_packets = 4;
    Receiver r(cfg);
    // dport 5000 matches the default_udp rule: no waiting, no flow.
    r.send(3, 3);
    r.send(1, 1);
    EXPECT_EQ((std::vector<uint32_t>{3, 1}), r.take());
    EXPECT_EQ(0u, reorder_rx_flow_count(r.rx));
    // sport 7000: quic_bulk with a window of 4 and a 50 ms wait.
    auto bulk = [&](uint64_t seq) {
        Ip4 p{.proto = 17, .sport = 7000, .dport = 9, .payload = 8};
        auto pkt = p.build();
        const uint32_t id = static_cast<uint32_t>(seq);
        memcpy(pkt.data() + 28, &id, 4);
        r.input(stamped(seq, pkt));
    };
    bulk(0);
    bulk(5);   // 4 ahead of 1: beyond the window, which moves up to it
    bulk(3);
    r.advance_ms(49);
    r.tick();
    EXPECT_EQ(std::vector<uint32_t>{0}, r.take());
    r.advance_ms(1);
    r.tick();
    EXPECT_EQ((std::vector<uint32_t>{3, 5}), r.take());
    EXPECT_EQ(1u, r.stats().too_far_ahead_drop_count);
}

TEST(ReorderRx, CreateRefusesBadSettings)
{
    auto cfg = reorder_defaults();
    auto deliver = [](const uint8_t *, size_t, void *) {};
    EXPECT_EQ(nullptr, reorder_rx_create(nullptr, 0, deliver, nullptr));
    EXPECT_EQ(nullptr, reorder_rx_create(&cfg, 0, nullptr, nullptr));
    for (uint32_t cap : {0u, 1000u, 1023u}) {
        auto c = cfg;
        c.cap_packets = cap;
        EXPECT_EQ(nullptr, reorder_rx_create(&c, 0, deliver, nullptr)) << cap;
    }
    auto idle = cfg;
    idle.ingress_idle_sec = idle.egress_idle_sec;
    EXPECT_EQ(nullptr, reorder_rx_create(&idle, 0, deliver, nullptr));
    auto one = cfg;
    one.cap_packets = 1;
    reorder_rx_t *rx = reorder_rx_create(&one, 0, deliver, nullptr);
    EXPECT_NE(nullptr, rx);
    reorder_rx_free(rx);
}

TEST(ReorderRx, IdleFlowsAreRemovedAndTheirStatisticsKept)
{
    Receiver r(reorder_defaults());   // ingress_idle_sec 30
    for (uint16_t flow = 1; flow <= 3; ++flow) {
        r.send(0, 0, flow);
        r.send(2, 2, flow);
    }
    r.advance_ms(30);
    r.tick();   // the gaps time out; the flows are active again now
    EXPECT_EQ(3u, reorder_rx_flow_count(r.rx));
    r.advance_ms(30001);
    r.tick();
    EXPECT_EQ(0u, reorder_rx_flow_count(r.rx));
    EXPECT_EQ(0u, reorder_rx_memory(r.rx));
    const auto s = r.stats();
    EXPECT_EQ(6u, s.delivered_count);
    EXPECT_EQ(3u, s.gap_timeout_count);
}

// ---- shuffled and lossy flows --------------------------------------------------------------------

struct Traffic {
    const char *name;
    int flows;
    int packets;      // per flow
    int max_shift;    // a packet arrives at most this many places late
    double loss;      // share of packets never sent
};

class ReorderTraffic : public ::testing::TestWithParam<Traffic> {};

// Packets stamped by a send engine, shuffled (and thinned) the way two paths of different delay
// would, arrive 0.1 ms apart; the receiver must deliver every packet that arrived, each flow
// strictly in order, with no drop other than the lost packets.
TEST_P(ReorderTraffic, RestoredInOrder)
{
    const Traffic &t = GetParam();
    const uint32_t seed = std::random_device{}();
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::mt19937 rng(seed);

    auto cfg = reorder_defaults();
    cfg.enabled = 1;
    reorder_tx_t *tx = reorder_tx_create(&cfg, 1);
    ASSERT_NE(nullptr, tx);
    struct Sent {
        std::vector<uint8_t> dgram;
        double key;   // arrival order
    };
    std::vector<Sent> wire;
    std::vector<std::vector<uint32_t>> expect(t.flows);
    uint32_t id = 0;
    for (int i = 0; i < t.packets; ++i) {
        for (int f = 0; f < t.flows; ++f, ++id) {
            // Large enough not to be taken for acknowledgement traffic.
            auto pkt = udp_packet(id, static_cast<uint16_t>(1000 + f), 300);
            reorder_stamp_t st;
            ASSERT_EQ(REORDER_STAMPED, reorder_tx_stamp(tx, pkt.data(), pkt.size(), 0, 1400, &st));
            reorder_tx_commit(tx, &st, 0);
            if (std::uniform_real_distribution<>(0, 1)(rng) < t.loss) continue;
            expect[f].push_back(id);
            std::vector<uint8_t> d(st.header, st.header + kReorderHeaderLen);
            d.insert(d.end(), pkt.begin(), pkt.end());
            // The first packets of a flow arrive in order: the first to arrive syncs the flow.
            const int shift = i < 8 ? 0 : std::uniform_int_distribution<>(0, t.max_shift)(rng);
            const double pos = static_cast<double>(wire.size()) + shift * t.flows;
            wire.push_back({std::move(d), pos});
        }
    }
    reorder_tx_free(tx);
    std::stable_sort(wire.begin(), wire.end(), [](const Sent &a, const Sent &b) { return a.key < b.key; });

    Receiver r(cfg);
    for (const Sent &s : wire) {
        r.input(s.dgram);
        r.advance_ms(0.1);
        r.tick();
    }
    for (int i = 0; i < 20; ++i) {   // gaps at the end time out one by one
        r.advance_ms(cfg.max_wait_ms);
        r.tick();
    }
    std::vector<std::vector<uint32_t>> got(t.flows);
    for (uint32_t d : r.delivered) got[d % t.flows].push_back(d);
    for (int f = 0; f < t.flows; ++f) EXPECT_EQ(expect[f], got[f]) << "flow " << f;
    const auto s = r.stats();
    EXPECT_EQ(0u, s.too_late_drop_count + s.too_far_ahead_drop_count + s.duplicate_drop_count + s.pool_drop_count +
                      s.per_flow_limit_drop_count);
    if (t.loss > 0) {
        EXPECT_GT(s.gap_timeout_count, 0u);
    } else {
        EXPECT_EQ(0u, s.gap_timeout_count);
        EXPECT_EQ(s.gap_count, s.gap_filled_count);
    }
}

INSTANTIATE_TEST_SUITE_P(Flows, ReorderTraffic,
                         ::testing::Values(Traffic{"OneFlowShuffled", 1, 3000, 40, 0},
                                           Traffic{"FourFlowsShuffled", 4, 800, 25, 0},
                                           Traffic{"OneFlowLossy", 1, 3000, 20, 0.03},
                                           Traffic{"ThreeFlowsLossy", 3, 800, 10, 0.05}),
                         [](const auto &info) { return std::string(info.param.name); });

// ---- memory bound ----------------------------------------------------------------------------

size_t heap_in_use()
{
#ifdef __SANITIZE_ADDRESS__
    return __sanitizer_get_current_allocated_bytes();
#else
    return mallinfo2().uordblks;
#endif
}

void deliver_nothing(const uint8_t *, size_t, void *) {}

// A hostile peer opens thousands of flows, each synced and then sent a packet 1023 places
// ahead, which buffers one small packet behind a slot array for the whole window. The heap the
// engine holds must stay within global_max_bytes (plus its fixed table), while an honest flow
// beside it keeps its order.
TEST(ReorderRxMemory, HostileSenderStaysWithinTheGlobalBound)
{
    auto cfg = reorder_defaults();
    cfg.global_max_bytes = 1 << 20;
    constexpr size_t kFixed = 128 << 10;   // the engine record, its bucket table, allocator overhead
    struct Honest {
        std::vector<uint32_t> got;
    } honest;
    auto deliver = [](const uint8_t *pkt, size_t len, void *user) {
        auto *h = static_cast<Honest *>(user);
        if (len >= 32 && pkt[20] == 0 && pkt[21] == 1) h->got.push_back(packet_id(pkt, len));   // sport 1
    };
    const size_t base = heap_in_use();
    reorder_rx_t *rx = reorder_rx_create(&cfg, 7, deliver, &honest);
    ASSERT_NE(nullptr, rx);
    std::vector<uint8_t> d = stamped(0, udp_packet(0, 2, 8));
    size_t peak = 0;
    uint64_t now = 1000000;
    uint32_t honest_seq = 0;
    std::vector<uint32_t> honest_sent;
    for (uint32_t flow = 0; flow < 3000; ++flow) {
        const uint16_t sport = static_cast<uint16_t>(2 + flow);
        d[8 + 20] = static_cast<uint8_t>(sport >> 8);
        d[8 + 21] = static_cast<uint8_t>(sport);
        for (uint64_t seq : {0ull, 1023ull}) {
            for (int i = 0; i < 6; ++i) d[2 + i] = static_cast<uint8_t>(seq >> (40 - 8 * i));
            reorder_rx_input(rx, d.data(), d.size(), now);
            peak = std::max(peak, heap_in_use() - base);
        }
        if (flow % 10 == 0) {   // the honest flow, in order but for one swap every 20 packets
            const uint32_t s = honest_seq++;
            const uint32_t order = (s % 20 == 1) ? s + 1 : (s % 20 == 2) ? s - 1 : s;
            honest_sent.push_back(s);
            auto h = stamped(order, udp_packet(order, 1, 300));
            reorder_rx_input(rx, h.data(), h.size(), now);
        }
        now += 10;
    }
    EXPECT_LE(reorder_rx_memory(rx), cfg.global_max_bytes);
    EXPECT_LE(peak, cfg.global_max_bytes + kFixed) << "flows alive: " << reorder_rx_flow_count(rx);
    halyx_reorder_stats_t s{};
    reorder_rx_get_stats(rx, &s);
    EXPECT_GT(s.gap_overflow_count, 0u);
    reorder_rx_tick(rx, now + 100000);
    // Under memory pressure the honest flow cannot always wait for its swapped packet (which
    // then arrives late and is delivered out of order), but it never stalls and loses nothing.
    std::sort(honest.got.begin(), honest.got.end());
    EXPECT_EQ(honest_sent, honest.got);
    reorder_rx_tick(rx, now + 31000000);
    EXPECT_EQ(0u, reorder_rx_memory(rx));
    reorder_rx_free(rx);
}

// Engines that share a budget (a server's sessions): together they stay within it, each within
// its own bound, and an engine whose share the others took loses nothing: with no room for a
// flow's state its packets pass unordered. Everything returns to the budget when they go.
TEST(ReorderRxMemory, EnginesSharingABudgetStayWithinItAndLoseNothing)
{
    auto cfg = reorder_defaults();
    cfg.global_max_bytes = 1 << 20;
    reorder_budget_t budget{512 << 10, 0};
    struct Got {
        std::vector<uint32_t> ids;
    } hog_got, honest_got;
    auto record = [](const uint8_t *pkt, size_t len, void *user) {
        static_cast<Got *>(user)->ids.push_back(packet_id(pkt, len));
    };
    reorder_rx_t *hog = reorder_rx_create(&cfg, 7, record, &hog_got);
    reorder_rx_t *honest = reorder_rx_create(&cfg, 8, record, &honest_got);
    ASSERT_NE(nullptr, hog);
    ASSERT_NE(nullptr, honest);
    reorder_rx_set_budget(hog, &budget);
    reorder_rx_set_budget(honest, &budget);
    uint64_t now = 1000000;
    std::vector<uint32_t> honest_sent;
    uint32_t hseq = 0;
    for (uint32_t flow = 0; flow < 2000; ++flow) {
        // The hog: each flow synced, then a packet a window ahead (a slot array for one packet).
        for (uint64_t seq : {0ull, 1023ull}) {
            auto d = stamped(seq, udp_packet(flow, static_cast<uint16_t>(2 + flow), 8));
            reorder_rx_input(hog, d.data(), d.size(), now);
        }
        // The honest flow: in order but for one swap in ten.
        const uint32_t sq = hseq++;
        const uint32_t order = (sq % 10 == 1) ? sq + 1 : (sq % 10 == 2) ? sq - 1 : sq;
        honest_sent.push_back(sq);
        auto h = stamped(order, udp_packet(order, 1, 300));
        reorder_rx_input(honest, h.data(), h.size(), now);
        ASSERT_LE(budget.used, budget.limit);
        ASSERT_EQ(budget.used, reorder_rx_memory(hog) + reorder_rx_memory(honest));
        now += 10;
    }
    reorder_rx_tick(honest, now + 100000);
    std::sort(honest_got.ids.begin(), honest_got.ids.end());
    EXPECT_EQ(honest_sent, honest_got.ids);

    // Every byte of the budget taken by others: a new engine's packets pass, unordered.
    reorder_rx_t *late = reorder_rx_create(&cfg, 9, record, &honest_got);
    ASSERT_NE(nullptr, late);
    const uint64_t before = budget.used;
    budget.used = budget.limit;
    reorder_rx_set_budget(late, &budget);
    honest_got.ids.clear();
    for (uint64_t seq : {0ull, 2ull, 1ull}) {
        auto d = stamped(seq, udp_packet(static_cast<uint32_t>(seq), 4000, 300));
        reorder_rx_input(late, d.data(), d.size(), now);
    }
    EXPECT_EQ((std::vector<uint32_t>{0, 2, 1}), honest_got.ids);
    EXPECT_EQ(0u, reorder_rx_memory(late));
    reorder_rx_free(late);
    budget.used = before;

    reorder_rx_free(hog);
    reorder_rx_free(honest);
    EXPECT_EQ(0u, budget.used);
}

// Many flows with nothing buffered: the flow records alone are bounded too.
TEST(ReorderRxMemory, ManyFlowsStayWithinTheGlobalBound)
{
    auto cfg = reorder_defaults();
    cfg.global_max_bytes = 256 << 10;
    const size_t base = heap_in_use();
    reorder_rx_t *rx = reorder_rx_create(&cfg, 7, deliver_nothing, nullptr);
    ASSERT_NE(nullptr, rx);
    size_t peak = 0;
    for (uint32_t flow = 0; flow < 20000; ++flow) {
        auto d = stamped(0, Ip4{.src = "10.1." + std::to_string(flow / 250) + "." + std::to_string(flow % 250),
                                .proto = 17, .payload = 8}.build());
        reorder_rx_input(rx, d.data(), d.size(), 1000000 + flow);
        peak = std::max(peak, heap_in_use() - base);
    }
    EXPECT_LT(reorder_rx_flow_count(rx), 20000u);
    EXPECT_LE(peak, cfg.global_max_bytes + (128 << 10)) << "flows alive: " << reorder_rx_flow_count(rx);
    reorder_rx_free(rx);
}

}  // namespace
