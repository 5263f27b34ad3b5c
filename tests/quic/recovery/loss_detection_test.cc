#include "quic/recovery/loss_detection.h"

#include <gtest/gtest.h>

#include <vector>

#include "quic/recovery/ack_processing.h"
#include "quic/transport/conn.h"
#include "quic/transport/packet_out.h"
#include "quic/transport/send_queue.h"
#include "tests/quic/recovery/fake_cc.h"
#include "tests/support/link_sim.h"

namespace {

constexpr uint64_t bit(fnr_frame_type_bit_t b) { return fnr_frame_type_mask(b); }

size_t list_len(const fnr_list_head_t *head)
{
    size_t n = 0;
    for (const fnr_list_head_t *p = head->next; p != head; p = p->next) {
        n++;
    }
    return n;
}

TEST(LossDelay, Table)
{
    struct Case {
        uint64_t srtt, latest;
        uint32_t shift;
        uint64_t delay;
    } cases[] = {
        {100000, 120000, 3, 135000},   // max(srtt, latest) x 9/8
        {1000, 1000, 3, 2000},         // the 2 ms floor
        {100000, 50000, 3, 112500},
        {100000, 100000, 0, 200000},   // shift 0: twice the RTT
    };
    for (const Case &c : cases) {
        RecoveryHarness h;
        fnr_send_ctl_t *ctl = h.create();
        ctl->ctl_srtt = c.srtt;
        ctl->ctl_latest_rtt = c.latest;
        ctl->ctl_reordering_time_threshold_shift = c.shift;
        EXPECT_EQ(fnr_send_ctl_get_loss_delay(ctl), c.delay) << c.srtt << " " << c.latest;
    }
}

// Sends pn 0..n-1 of STREAM data at one instant, with a first RTT sample of 100 ms in place.
void send_burst(RecoveryHarness &h, int n)
{
    uint64_t rtt = 100000;
    fnr_send_ctl_update_rtt(h.ctl(), &rtt, 0);
    for (int i = 0; i < n; i++) {
        h.send_stream(1000);
    }
}

TEST(PacketThreshold, LargestTwoLosesNothingLargestTenLosesUpToSeven)
{
    RecoveryHarness h;
    h.conn()->conn_settings.cong_ctrl_callback = kFakeCc;
    fnr_send_ctl_t *ctl = h.create();
    send_burst(h, 11);
    RecoveryHarness::advance(1000);   // far inside the time threshold

    // ACKs arriving on another path: no RTT sample disturbs the 100 ms estimate.
    ASSERT_EQ(h.ack({{2, 2}}, 0, FNR_PNS_APP_DATA, 0), 0);
    EXPECT_EQ(ctl->ctl_delivery.ctl_lost_total, 0u);
    EXPECT_EQ(fake_cc(ctl)->on_lost_calls, 0u);
    // Packets 0 and 1 wait for the time threshold instead: the loss time is armed.
    EXPECT_EQ(ctl->ctl_loss_time[FNR_PNS_APP_DATA], RecoveryHarness::now() - 1000 + 112500);
    EXPECT_EQ(fnr_timer_get_expire_time(&ctl->ctl_timer_manager, FNR_TIMER_LOSS_DETECTION),
              ctl->ctl_loss_time[FNR_PNS_APP_DATA]);

    ASSERT_EQ(h.ack({{10, 10}}, 0, FNR_PNS_APP_DATA, 0), 0);
    // 0, 1, 3..7 are lost (2 was acknowledged): seven copies queued for repair.
    EXPECT_EQ(ctl->ctl_delivery.ctl_lost_total, 7u);
    EXPECT_EQ(list_len(&h.queue()->lost_list), 7u);
    EXPECT_EQ(fake_cc(ctl)->on_lost_calls, 1u);
    EXPECT_EQ(ctl->ctl_bytes_in_flight, 2000u);   // 8 and 9
    // The lost originals stay in the list, out of flight, marked as repaired.
    size_t marked = 0;
    for (fnr_list_head_t *n = h.queue()->unacked_list[2].next; n != &h.queue()->unacked_list[2]; n = n->next) {
        fnr_packet_out_t *po = fnr_packet_out_from_link(n);
        if (po->pkt_num <= 7) {
            EXPECT_NE(po->po_flag & FNR_POF_RESEND_QUEUED, 0u);
            EXPECT_EQ(po->po_flag & FNR_POF_IN_FLIGHT, 0u);
            marked++;
        }
    }
    EXPECT_EQ(marked, 7u);
}

TEST(TimeThreshold, OldPacketsLostAndRepairDependsOnFrames)
{
    RecoveryHarness h;
    h.conn()->conn_settings.cong_ctrl_callback = kFakeCc;
    fnr_send_ctl_t *ctl = h.create();
    uint64_t rtt = 100000;
    fnr_send_ctl_update_rtt(ctl, &rtt, 0);
    uint64_t t0 = RecoveryHarness::now();
    h.send_stream(1000);                                   // pn 0: needs repair
    h.send(h.packet(bit(FNR_FRAME_TYPE_PING), 100));       // pn 1: PING only, no repair
    // pn 2: a DATAGRAM that carried a multipath ACK: neither is sent again (the copy would be
    // the datagram alone, delivered twice).
    h.send(h.packet(bit(FNR_FRAME_TYPE_DATAGRAM) | bit(FNR_FRAME_TYPE_ACK_MP), 100));
    RecoveryHarness::advance(200000);
    h.send_stream(1000);                                   // pn 3
    ASSERT_EQ(h.ack({{3, 3}}), 0);
    EXPECT_EQ(ctl->ctl_delivery.ctl_lost_total, 3u);
    EXPECT_EQ(list_len(&h.queue()->lost_list), 1u);   // only the STREAM packet is copied
    EXPECT_EQ(h.unacked(), 1u);                       // the others went to the free list
    EXPECT_EQ(fake_cc(ctl)->last_lost_sent_time, t0);   // send time of the highest lost number
    EXPECT_EQ(ctl->ctl_bytes_in_flight, 0u);
    EXPECT_EQ(h.conn()->detected_loss_count, 3u);
}

struct PtoCase {
    const char *name;
    double factor;
    uint32_t count;
    uint64_t multiplier;
};

TEST(Pto, BackoffTable)
{
    const PtoCase cases[] = {
        {"no backoff", 2.0, 0, 1},     {"doubling", 2.0, 3, 8},        {"cap 2^16", 2.0, 16, 65536},
        {"capped at 17", 2.0, 17, 65536}, {"count 40", 2.0, 40, 65536}, {"factor 1.5", 1.5, 2, 2},
    };
    for (const PtoCase &c : cases) {
        SCOPED_TRACE(c.name);
        RecoveryHarness h;
        h.conn()->conn_settings.pto_backoff_factor = c.factor;
        h.conn()->conn_settings.idle_time_out = 0;   // no idle bound: the multiplier alone
        fnr_send_ctl_t *ctl = h.create();
        uint64_t rtt = 100000;
        fnr_send_ctl_update_rtt(ctl, &rtt, 0);   // srtt 100 ms, rttvar 50 ms: base 300 ms
        ctl->ctl_pto_count = c.count;
        if (c.factor == 1.5) {
            EXPECT_EQ(fnr_send_ctl_get_pto_duration(ctl), 675000u);   // 300 ms x 2.25
        } else {
            EXPECT_EQ(fnr_send_ctl_get_pto_duration(ctl), 300000u * c.multiplier);
        }
    }
}

uint64_t g_hook_idle_us = 0;
uint64_t hook_idle(void *) { return g_hook_idle_us; }

// A backed-off period is held to a tenth of the idle period, but never below the period without
// back-off; the application space's deadline (with the peer's max_ack_delay) is held the same way.
TEST(Pto, BackedOffPeriodBoundedByTheIdlePeriod)
{
    struct Case {
        const char *name;
        uint64_t idle_ms;   // connection setting
        uint64_t hook_us;   // conn_idle_timeout_us hook; 0: no hook
        uint32_t count;
        uint64_t duration;  // fnr_send_ctl_get_pto_duration
        uint64_t app;       // application-space deadline after the last send
    } cases[] = {
        {"below the bound", 30000, 0, 3, 240000, 440000},           // 30 ms x 8, (30 + 25) ms x 8
        {"held at a tenth", 30000, 0, 7, 3000000, 3000000},         // 3.84 s and 7.04 s held to 3 s
        {"count 40", 30000, 0, 40, 3000000, 3000000},
        {"no idle period", 0, 0, 10, 30720000, 56320000},           // plain doubling
        {"bound below the base", 200, 0, 5, 30000, 55000},          // 20 ms bound: no back-off at all
        {"hook wins", 30000, 10000000, 10, 1000000, 1000000},       // the connection's 10 s period
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        RecoveryHarness h;
        h.conn()->conn_settings.idle_time_out = c.idle_ms;
        fnr_send_ctl_hooks_t hooks{};
        g_hook_idle_us = c.hook_us;
        if (c.hook_us != 0) {
            hooks.conn_idle_timeout_us = hook_idle;
        }
        fnr_send_ctl_t *ctl = h.create(&hooks);
        uint64_t rtt = 10000;
        fnr_send_ctl_update_rtt(ctl, &rtt, 0);   // srtt 10 ms, rttvar 5 ms: base 30 ms
        uint64_t t0 = RecoveryHarness::now();
        h.send_stream();
        ctl->ctl_pto_count = c.count;
        EXPECT_EQ(fnr_send_ctl_get_pto_duration(ctl), c.duration);
        uint32_t pns = 9;
        EXPECT_EQ(fnr_send_ctl_get_pto_time_and_space(ctl, t0, &pns), t0 + c.app);
        EXPECT_EQ(pns, FNR_PNS_APP_DATA);
    }
}

TEST(Pto, BaseVariants)
{
    {
        RecoveryHarness h;   // rttvar floor: srtt + 2 ms
        fnr_send_ctl_t *ctl = h.create();
        ctl->ctl_first_rtt_sample_time = 1;
        ctl->ctl_srtt = 10000;
        ctl->ctl_rttvar = 100;
        EXPECT_EQ(fnr_send_ctl_get_pto_duration(ctl), 12000u);
    }
    {
        RecoveryHarness h;   // simple PTO: srtt x 5/4
        h.conn()->conn_settings.simple_pto = 1;
        fnr_send_ctl_t *ctl = h.create();
        ctl->ctl_first_rtt_sample_time = 1;
        ctl->ctl_srtt = 100000;
        EXPECT_EQ(fnr_send_ctl_get_pto_duration(ctl), 125000u);
    }
    {
        RecoveryHarness h;   // configured initial PTO before the first sample only
        h.conn()->conn_settings.initial_pto_duration = 70000;
        fnr_send_ctl_t *ctl = h.create();
        EXPECT_EQ(fnr_send_ctl_get_pto_duration(ctl), 70000u);
        uint64_t rtt = 10000;
        fnr_send_ctl_update_rtt(ctl, &rtt, 0);
        EXPECT_EQ(fnr_send_ctl_get_pto_duration(ctl), 30000u);
    }
}

TEST(Pto, ApplicationSpaceAddsScaledMaxAckDelayAfterConfirmation)
{
    RecoveryHarness h;
    fnr_send_ctl_t *ctl = h.create();
    uint64_t rtt = 100000;
    fnr_send_ctl_update_rtt(ctl, &rtt, 0);
    uint64_t t0 = RecoveryHarness::now();
    h.send_stream();
    ctl->ctl_pto_count = 2;
    uint32_t pns = 9;
    // (300 ms + 25 ms) x 4 after the last ack-eliciting send.
    EXPECT_EQ(fnr_send_ctl_get_pto_time_and_space(ctl, t0 + 5, &pns), t0 + 1300000);
    EXPECT_EQ(pns, FNR_PNS_APP_DATA);
    // Before confirmation the application space offers no deadline.
    h.conn()->conn_flag &= ~FNR_CONN_FLAG_HSK_CONFIRMED;
    EXPECT_EQ(fnr_send_ctl_get_pto_time_and_space(ctl, t0 + 5, &pns), UINT64_MAX);
}

TEST(Pto, EarlierSpaceWinsOnlyWhenStrictlyEarlier)
{
    RecoveryHarness h;
    fnr_send_ctl_t *ctl = h.create();
    h.send(h.packet(bit(FNR_FRAME_TYPE_CRYPTO), 500, FNR_PNS_INIT));
    h.send(h.packet(bit(FNR_FRAME_TYPE_CRYPTO), 500, FNR_PNS_HSK));
    uint32_t pns = 9;
    fnr_send_ctl_get_pto_time_and_space(ctl, RecoveryHarness::now(), &pns);
    EXPECT_EQ(pns, FNR_PNS_INIT);
}

bool g_hsk_keys = false;
bool hsk_keys(void *) { return g_hsk_keys; }

TEST(LossTimer, ClientAntiDeadlockKeepsPtoArmedInHandshakeSpace)
{
    RecoveryHarness h;
    h.conn()->conn_flag = 0;   // client, not confirmed, no Handshake ACK yet
    g_hsk_keys = true;
    fnr_send_ctl_hooks_t hooks{};
    hooks.has_handshake_keys = hsk_keys;
    fnr_send_ctl_t *ctl = h.create(&hooks);
    uint64_t now = RecoveryHarness::now();
    fnr_send_ctl_set_loss_detection_timer(ctl);
    EXPECT_TRUE(fnr_timer_is_set(&ctl->ctl_timer_manager, FNR_TIMER_LOSS_DETECTION));
    uint32_t pns = 9;
    EXPECT_EQ(fnr_send_ctl_get_pto_time_and_space(ctl, now, &pns), now + fnr_send_ctl_get_pto_duration(ctl));
    EXPECT_EQ(pns, FNR_PNS_HSK);
    g_hsk_keys = false;
    fnr_send_ctl_get_pto_time_and_space(ctl, now, &pns);
    EXPECT_EQ(pns, FNR_PNS_INIT);
    // Once the handshake is confirmed nothing in flight means no timer.
    h.conn()->conn_flag |= FNR_CONN_FLAG_HSK_CONFIRMED;
    fnr_send_ctl_set_loss_detection_timer(ctl);
    EXPECT_FALSE(fnr_timer_is_set(&ctl->ctl_timer_manager, FNR_TIMER_LOSS_DETECTION));
}

TEST(LossTimer, AmplificationBlockStopsTimerAndDatagramReArmsIt)
{
    RecoveryHarness h;
    h.conn()->conn_type = FNR_CONN_TYPE_SERVER;
    h.conn()->conn_flag &= ~(FNR_CONN_FLAG_ADDR_VALIDATED | FNR_CONN_FLAG_HSK_CONFIRMED);
    fnr_send_ctl_t *ctl = h.create();
    fnr_send_ctl_on_dgram_received(ctl, 1200);
    for (int i = 0; i < 3; i++) {
        h.send(h.packet(bit(FNR_FRAME_TYPE_CRYPTO), 1184, FNR_PNS_INIT));   // 1200 protected bytes
    }
    EXPECT_EQ(fnr_send_ctl_check_anti_amplification(ctl, 1), 1);
    fnr_send_ctl_set_loss_detection_timer(ctl);
    EXPECT_FALSE(fnr_timer_is_set(&ctl->ctl_timer_manager, FNR_TIMER_LOSS_DETECTION));
    fnr_send_ctl_on_dgram_received(ctl, 100);
    EXPECT_TRUE(fnr_timer_is_set(&ctl->ctl_timer_manager, FNR_TIMER_LOSS_DETECTION));
    EXPECT_EQ(fnr_send_ctl_check_anti_amplification(ctl, 299), 0);
}

// Packets that leave together set the loss-detection timer once, when the burst ends, to the
// deadline each of them would have set: the PTO from their common send time.
TEST(LossTimer, ABurstSetsTheTimerOnceAtItsEnd)
{
    RecoveryHarness one, burst;
    fnr_send_ctl_t *a = one.create();
    fnr_send_ctl_t *b = burst.create();
    RecoveryHarness::advance(5000);
    for (int i = 0; i < 3; i++) {
        one.send_stream();
    }
    fnr_send_ctl_begin_burst(b);
    for (int i = 0; i < 3; i++) {
        burst.send_stream();
    }
    EXPECT_FALSE(fnr_timer_is_set(&b->ctl_timer_manager, FNR_TIMER_LOSS_DETECTION));
    fnr_send_ctl_end_burst(b, RecoveryHarness::now());
    ASSERT_TRUE(fnr_timer_is_set(&b->ctl_timer_manager, FNR_TIMER_LOSS_DETECTION));
    EXPECT_EQ(fnr_timer_get_expire_time(&b->ctl_timer_manager, FNR_TIMER_LOSS_DETECTION),
              fnr_timer_get_expire_time(&a->ctl_timer_manager, FNR_TIMER_LOSS_DETECTION));
    // Afterwards each packet sets it again.
    RecoveryHarness::advance(1000);
    burst.send_stream();
    one.send_stream();
    EXPECT_EQ(fnr_timer_get_expire_time(&b->ctl_timer_manager, FNR_TIMER_LOSS_DETECTION),
              fnr_timer_get_expire_time(&a->ctl_timer_manager, FNR_TIMER_LOSS_DETECTION));
}

std::vector<uint32_t> g_probe_spaces;
void record_probe(void *, fnr_send_ctl_t *, uint32_t pns, uint64_t) { g_probe_spaces.push_back(pns); }

TEST(LossTimer, TimeoutRunsLossDetectionOrProbes)
{
    RecoveryHarness h;
    g_probe_spaces.clear();
    fnr_send_ctl_hooks_t hooks{};
    hooks.send_pto_probes = record_probe;
    fnr_send_ctl_t *ctl = h.create(&hooks);
    send_burst(h, 3);
    // Nothing acknowledged: the timer is a PTO; its expiry probes and backs off.
    uint64_t pto = fnr_timer_get_expire_time(&ctl->ctl_timer_manager, FNR_TIMER_LOSS_DETECTION);
    ASSERT_NE(pto, 0u);
    RecoveryHarness::set_now(pto);
    fnr_timer_manager_expire(&ctl->ctl_timer_manager, pto);
    ASSERT_EQ(g_probe_spaces.size(), 1u);
    EXPECT_EQ(g_probe_spaces[0], FNR_PNS_APP_DATA);
    EXPECT_EQ(ctl->ctl_pto_count, 1u);
    uint64_t next = fnr_timer_get_expire_time(&ctl->ctl_timer_manager, FNR_TIMER_LOSS_DETECTION);
    EXPECT_GT(next, pto);
    // An acknowledgement resets the count; a pending loss time makes the next expiry a loss
    // detection, not a probe.
    ASSERT_EQ(h.ack({{2, 2}}, 0, FNR_PNS_APP_DATA, 0), 0);
    EXPECT_EQ(ctl->ctl_pto_count, 0u);
    EXPECT_EQ(ctl->ctl_delivery.ctl_lost_total, 2u);   // sent more than 9/8 RTT ago
}

fnr_packet_out_t *g_probed = nullptr;
// As a data probe does: the copy is queued (and never sent here), the original leaves flight.
void probe_out_of_flight(void *ctx, fnr_send_ctl_t *ctl, uint32_t pns, uint64_t now)
{
    record_probe(ctx, ctl, pns, now);
    if (g_probed != nullptr) {
        fnr_send_ctl_decrease_inflight(ctl, g_probed);
    }
}

// The probes a PTO queues may not leave in the same step (the socket said EAGAIN, the path's
// list is waiting): the next PTO must still come. With the period no longer growing (held at a
// tenth of the idle period) or an expiry handled more than a period late, the deadline counted
// from the last send is already past when the expiry re-arms it, and an expiry pass disarms a
// slot left at or before now; probes that took the last packet out of flight left no deadline
// at all. The connection then had no loss timer.
TEST(LossTimer, PtoStaysArmedWhenItsProbesDidNotLeave)
{
    struct Case {
        const char *name;
        uint32_t pto_count;   // before the expiry
        uint64_t late_us;     // the expiry is handled this long after its deadline
        bool out_of_flight;   // the probe takes the only packet out of flight
    } cases[] = {
        {"on time", 0, 0, false},
        {"held at the bound", 12, 0, false},
        {"held at the bound, late", 12, 700000, false},
        {"a period and more late", 0, 200000, false},   // 55 ms period, doubled to 110 ms
        {"nothing left in flight", 0, 0, true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        RecoveryHarness h;
        h.conn()->conn_settings.idle_time_out = 30000;
        g_probe_spaces.clear();
        fnr_send_ctl_hooks_t hooks{};
        hooks.send_pto_probes = c.out_of_flight ? probe_out_of_flight : record_probe;   // never sent
        fnr_send_ctl_t *ctl = h.create(&hooks);
        uint64_t rtt = 10000;
        fnr_send_ctl_update_rtt(ctl, &rtt, 0);
        g_probed = h.send_stream();
        ctl->ctl_pto_count = c.pto_count;
        fnr_send_ctl_set_loss_detection_timer(ctl);
        uint64_t deadline = fnr_timer_get_expire_time(&ctl->ctl_timer_manager, FNR_TIMER_LOSS_DETECTION);
        ASSERT_NE(deadline, 0u);
        uint64_t at = deadline + c.late_us;
        RecoveryHarness::set_now(at);
        fnr_timer_manager_expire(&ctl->ctl_timer_manager, at);
        ASSERT_EQ(g_probe_spaces.size(), 1u);
        ASSERT_TRUE(fnr_timer_is_set(&ctl->ctl_timer_manager, FNR_TIMER_LOSS_DETECTION));
        uint64_t next = fnr_timer_get_expire_time(&ctl->ctl_timer_manager, FNR_TIMER_LOSS_DETECTION);
        EXPECT_GT(next, at);
        EXPECT_LE(next - at, 3000000u);   // within the bound
        if (!c.out_of_flight) {
            // And it keeps coming while nothing leaves.
            RecoveryHarness::set_now(next);
            fnr_timer_manager_expire(&ctl->ctl_timer_manager, next);
            EXPECT_EQ(g_probe_spaces.size(), 2u);
            EXPECT_TRUE(fnr_timer_is_set(&ctl->ctl_timer_manager, FNR_TIMER_LOSS_DETECTION));
        }
        g_probed = nullptr;
    }
}

RecoveryHarness *g_probing = nullptr;
void send_probe_packet(void *, fnr_send_ctl_t *, uint32_t, uint64_t) { g_probing->send_stream(); }

// Nothing comes back for a whole 30 s idle period from a 10 ms path: every expiry sends a probe,
// and the probes keep coming every 3 s at most, at least ten rounds, instead of one doubling
// (14 s after nine rounds) overrunning the idle period.
TEST(LossTimer, ProbesKeepComingThroughTheIdlePeriod)
{
    RecoveryHarness h;
    h.conn()->conn_settings.idle_time_out = 30000;
    g_probing = &h;
    fnr_send_ctl_hooks_t hooks{};
    hooks.send_pto_probes = send_probe_packet;
    fnr_send_ctl_t *ctl = h.create(&hooks);
    uint64_t rtt = 10000;
    fnr_send_ctl_update_rtt(ctl, &rtt, 0);
    uint64_t t0 = RecoveryHarness::now();
    h.send_stream();
    std::vector<uint64_t> probes;
    for (;;) {
        uint64_t at = fnr_timer_get_expire_time(&ctl->ctl_timer_manager, FNR_TIMER_LOSS_DETECTION);
        ASSERT_NE(at, 0u);
        if (at >= t0 + 30000000) {
            break;
        }
        RecoveryHarness::set_now(at);
        fnr_timer_manager_expire(&ctl->ctl_timer_manager, at);
        probes.push_back(at);
    }
    g_probing = nullptr;
    ASSERT_GE(probes.size(), 10u);
    EXPECT_EQ(ctl->ctl_pto_count, probes.size());
    uint64_t last = t0;
    for (uint64_t at : probes) {
        EXPECT_LE(at - last, 3000000u) << "probe " << (&at - probes.data());
        last = at;
    }
    EXPECT_LE(t0 + 30000000 - last, 3000000u);
}

// Persistent congestion collapses the window and restarts min_rtt from the newest sample; srtt
// and rttvar keep what was measured (back at the initial RTT they would stretch every later PTO
// of a fast path to most of a second).
TEST(PersistentCongestion, ResetsWindowAndMinRttAfterRepeatedPtos)
{
    RecoveryHarness h;
    h.conn()->conn_settings.cong_ctrl_callback = kFakeCc;
    fnr_send_ctl_t *ctl = h.create();
    uint64_t rtt = 10000;
    fnr_send_ctl_update_rtt(ctl, &rtt, 0);
    h.send_stream();                          // pn 0, will be lost
    RecoveryHarness::advance(1000000);        // far beyond 3 x (10 + 20 + 25) ms
    h.send_stream();                          // pn 1
    ctl->ctl_pto_count = 2;
    RecoveryHarness::advance(10000);
    ASSERT_EQ(h.ack({{1, 1}}), 0);
    EXPECT_EQ(fake_cc(ctl)->reset_calls, 1u);
    EXPECT_NE(ctl->ctl_first_rtt_sample_time, 0u);
    EXPECT_EQ(ctl->ctl_latest_rtt, 10000u);
    EXPECT_EQ(ctl->ctl_minrtt, 10000u);
    EXPECT_EQ(ctl->ctl_srtt, 10000u);
    EXPECT_LT(fnr_send_ctl_get_pto_duration(ctl), 100000u);
    // The next packet is probed after about one PTO of the measured path, not most of a second.
    h.send_stream();
    uint64_t at = fnr_timer_get_expire_time(&ctl->ctl_timer_manager, FNR_TIMER_LOSS_DETECTION);
    ASSERT_NE(at, 0u);
    EXPECT_LT(at - RecoveryHarness::now(), 100000u);
}

TEST(PersistentCongestion, NotWithASinglePto)
{
    RecoveryHarness h;
    h.conn()->conn_settings.cong_ctrl_callback = kFakeCc;
    fnr_send_ctl_t *ctl = h.create();
    uint64_t rtt = 10000;
    fnr_send_ctl_update_rtt(ctl, &rtt, 0);
    h.send_stream();
    RecoveryHarness::advance(1000000);
    h.send_stream();
    ctl->ctl_pto_count = 1;
    ASSERT_EQ(h.ack({{1, 1}}), 0);
    EXPECT_EQ(fake_cc(ctl)->on_lost_calls, 1u);
    EXPECT_EQ(fake_cc(ctl)->reset_calls, 0u);
}

TEST(PnsDiscard, ClearsSpaceAndPtoCount)
{
    RecoveryHarness h;
    fnr_send_ctl_t *ctl = h.create();
    h.send(h.packet(bit(FNR_FRAME_TYPE_CRYPTO), 500, FNR_PNS_INIT));
    ctl->ctl_loss_time[FNR_PNS_INIT] = 5;
    ctl->ctl_pto_count = 4;
    fnr_send_ctl_on_pns_discard(ctl, FNR_PNS_INIT);
    EXPECT_EQ(ctl->ctl_loss_time[FNR_PNS_INIT], 0u);
    EXPECT_EQ(ctl->ctl_time_of_last_sent_ack_eliciting_packet[FNR_PNS_INIT], 0u);
    EXPECT_EQ(ctl->ctl_pto_count, 0u);
}

TEST(DetectLost, WithoutAnyAckDoesNothing)
{
    RecoveryHarness h;
    fnr_send_ctl_t *ctl = h.create();
    h.send_stream();
    RecoveryHarness::advance(10000000);
    fnr_send_ctl_detect_lost(ctl, h.queue(), FNR_PNS_APP_DATA, RecoveryHarness::now());
    EXPECT_EQ(ctl->ctl_delivery.ctl_lost_total, 0u);
    EXPECT_EQ(h.unacked(), 1u);
}

}  // namespace
