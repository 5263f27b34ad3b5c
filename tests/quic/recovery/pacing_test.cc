#include "quic/recovery/pacing.h"

#include <gtest/gtest.h>

#include "quic/recovery/send_ctl.h"
#include "quic/transport/conn.h"
#include "tests/quic/recovery/fake_cc.h"
#include "tests/support/link_sim.h"

namespace {

// A paced send control over the scriptable controller: window 14360 bytes, srtt 100 ms,
// congestion avoidance unless a test says otherwise.
struct Paced {
    RecoveryHarness h;
    fnr_send_ctl_t *ctl;
    fnr_pacing_t *p;

    explicit Paced(const fnr_cc_ops_t *cc = &kFakeCc)
    {
        h.conn()->conn_settings.pacing_on = 1;
        h.conn()->conn_settings.cong_ctrl_callback = *cc;
        ctl = h.create();
        p = &ctl->ctl_pacing;
        fake_cc(ctl)->cwnd = 14360;
        ctl->ctl_srtt = 100000;
    }
    uint64_t pacing_expiry() { return fnr_timer_get_expire_time(&ctl->ctl_timer_manager, FNR_TIMER_PACING); }
};

TEST(PacingRate, Table)
{
    struct Case {
        const char *name;
        uint64_t cwnd, srtt;
        bool slow_start;
        uint64_t rate;
    } cases[] = {
        {"congestion avoidance x1.2", 14360, 100000, false, 172320},
        {"slow start x2", 14360, 100000, true, 287200},
        {"tiny window: two packets per srtt", 0, 100000, false, 34464},   // 28720 x 1.2
        {"srtt 0 uses the initial RTT", 25000, 0, false, 120000},         // 25000 / 0.25 s x 1.2
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Paced t;
        fake_cc(t.ctl)->cwnd = c.cwnd;
        fake_cc(t.ctl)->slow_start = c.slow_start;
        t.ctl->ctl_srtt = c.srtt;
        EXPECT_EQ(fnr_pacing_rate_calc(t.p), c.rate);
    }
    Paced t(&kFakeRateCc);   // a controller's own rate is used as it is
    fake_cc(t.ctl)->pacing_rate = 5000000;
    fake_cc(t.ctl)->slow_start = true;
    EXPECT_EQ(fnr_pacing_rate_calc(t.p), 5000000u);
    EXPECT_EQ(fnr_send_ctl_get_pacing_rate(t.ctl), 5000000u);
}

TEST(Pacing, FreshPacerSendsTenPacketsAtOnceThenWaits)
{
    Paced t;
    for (int i = 0; i < 10; i++) {
        ASSERT_EQ(fnr_pacing_can_write(t.p, 1436), 1) << i;
        fnr_pacing_on_packet_sent(t.p, 1436);
    }
    EXPECT_EQ(t.p->bytes_budget, 0u);
    uint64_t now = RecoveryHarness::now();
    EXPECT_EQ(fnr_pacing_can_write(t.p, 1436), 0);
    EXPECT_EQ(t.pacing_expiry(), now + 8333);   // 1436 bytes at 172320 B/s
    EXPECT_EQ(t.p->pending_bytes, 1436u);
    // While the timer is armed nothing passes, even a tiny packet.
    EXPECT_EQ(fnr_pacing_can_write(t.p, 1), 0);
    // The timer's expiry leaves at least the refused packet's worth.
    RecoveryHarness::advance(8333);
    fnr_timer_manager_expire(&t.ctl->ctl_timer_manager, RecoveryHarness::now());
    EXPECT_FALSE(fnr_timer_is_set(&t.ctl->ctl_timer_manager, FNR_TIMER_PACING));
    EXPECT_GE(t.p->bytes_budget, 1436u);
    EXPECT_EQ(t.p->pending_bytes, 0u);
    EXPECT_EQ(fnr_pacing_can_write(t.p, 1436), 1);
}

TEST(Pacing, WaitIsWhatTheRateNeeds)
{
    struct Case {
        const char *name;
        uint32_t budget, bytes;
        uint64_t cwnd;
        uint32_t rate;
        const fnr_cc_ops_t *cc;
        uint64_t delay;
    } cases[] = {
        // 200 bytes at 1.2e9 B/s round to 0: the timer is still armed, 1 us ahead.
        {"high rate, small shortfall", 1000, 1200, 100000000, 0, &kFakeCc, 1},
        // 1436 bytes at 1.2e8 B/s (about 1 Gbit/s).
        {"one packet at a gigabit", 0, 1436, 10000000, 0, &kFakeCc, 11},
        {"controller rate 0", 0, 1200, 0, 0, &kFakeRateCc, 1000},
        {"long shortfall", 0, 14360, 14360, 0, &kFakeCc, 83333},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Paced t(c.cc);
        fake_cc(t.ctl)->cwnd = c.cwnd;
        fake_cc(t.ctl)->pacing_rate = c.rate;
        t.p->bytes_budget = c.budget;
        uint64_t now = RecoveryHarness::now();
        EXPECT_EQ(fnr_pacing_can_write(t.p, c.bytes), 0);
        EXPECT_EQ(t.pacing_expiry(), now + c.delay);
        EXPECT_EQ(fnr_pacing_time_until_send(t.p, c.bytes), c.delay);
    }
}

// An application-limited path at a high rate: the fresh budget of ten packets goes at once and
// the eleventh packet is due when the rate has earned it, microseconds later. A wait with a
// floor of 1 ms stopped the path for that long after every such moment, with hundreds of
// packets queued behind it.
TEST(Pacing, AfterAnAppLimitedBurstTheNextPacketWaitsOnlyForTheRate)
{
    Paced t;
    fake_cc(t.ctl)->cwnd = 10000000;   // 1.2e8 B/s at srtt 100 ms
    fnr_pacing_on_packet_sent(t.p, 1436);
    RecoveryHarness::advance(5000);
    fnr_pacing_on_app_limited(t.p);
    for (int i = 0; i < 10; i++) {
        ASSERT_EQ(fnr_pacing_can_write(t.p, 1436), 1) << i;
        fnr_pacing_on_packet_sent(t.p, 1436);
    }
    const uint64_t now = RecoveryHarness::now();
    EXPECT_EQ(fnr_pacing_can_write(t.p, 1436), 0);
    EXPECT_EQ(t.pacing_expiry(), now + 11);   // 1436 bytes at 1.2e8 B/s
    RecoveryHarness::advance(11);
    fnr_timer_manager_expire(&t.ctl->ctl_timer_manager, RecoveryHarness::now());
    EXPECT_EQ(fnr_pacing_can_write(t.p, 1436), 1);
}

TEST(Pacing, IdleRefillIsCappedAndNeverWraps)
{
    struct Case {
        const char *name;
        uint64_t cwnd;
        uint64_t idle;
        uint32_t cap;
    } cases[] = {
        {"slow path: ten packets", 14360, 10000000, 14360},
        // 1.2 x 1e9 B/s for 2 ms = 2.4 MB.
        {"fast path: 2 ms of rate", 100000000, 10000000, 2400000},
        // An idle time whose product with the rate overflows 32 (and 64) bits.
        {"very long idle", 100000000, 1ULL << 40, 2400000},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Paced t;
        fake_cc(t.ctl)->cwnd = c.cwnd;
        fnr_pacing_on_packet_sent(t.p, 1436);
        RecoveryHarness::advance(c.idle);
        fnr_pacing_on_packet_sent(t.p, 0);
        EXPECT_EQ(t.p->bytes_budget, c.cap);
    }
}

TEST(Pacing, RefillFollowsTheRate)
{
    Paced t;
    for (int i = 0; i < 10; i++) {
        fnr_pacing_on_packet_sent(t.p, 1436);
    }
    RecoveryHarness::advance(10000);   // 10 ms at 172320 B/s = 1723 bytes
    fnr_pacing_on_packet_sent(t.p, 0);
    EXPECT_EQ(t.p->bytes_budget, 1723u);
}

TEST(Pacing, AppLimitedStartsAFreshBurstWithoutIdleCredit)
{
    Paced t;
    fake_cc(t.ctl)->cwnd = 100000000;
    fnr_pacing_on_packet_sent(t.p, 14360);
    RecoveryHarness::advance(1000000);
    fnr_pacing_on_app_limited(t.p);
    EXPECT_EQ(t.p->bytes_budget, 14360u);
    EXPECT_EQ(t.p->last_refill_time, RecoveryHarness::now());
}

TEST(Pacing, OffWithoutSettingForWindowControllers)
{
    RecoveryHarness h;
    h.conn()->conn_settings.pacing_on = 0;
    h.conn()->conn_settings.cong_ctrl_callback = kFakeCc;
    fnr_send_ctl_t *ctl = h.create();
    EXPECT_EQ(fnr_pacing_is_enabled(&ctl->ctl_pacing), 0u);
    ctl->ctl_pacing.bytes_budget = 0;
    fnr_packet_out_t *po = h.packet(fnr_frame_type_mask(FNR_FRAME_TYPE_STREAM), 1000);
    EXPECT_EQ(fnr_send_packet_cwnd_and_pacer_allows(ctl, po, 0, RecoveryHarness::now()), 1);
}

}  // namespace
