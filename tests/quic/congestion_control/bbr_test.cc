// BBR driven by synthetic delivery-rate samples on a fake clock, phase by phase.
//
// The Link below forms the samples a path's send control would hand over: every ACK acknowledges
// `acked` bytes `dt` after the previous one, its rate sample shows bandwidth `bw` over one RTT,
// and the first ACK of each round carries a prior_delivered at least as large as any round
// mark the controller can have set (so it starts a round), the others one below it.
#include "quic/congestion_control/bbr.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <set>

#include "quic/common/clock.h"
#include "quic/congestion_control/sampler.h"

namespace {

constexpr uint64_t kMss = 1436;
constexpr uint64_t kStart = 1'000'000'000;  // fake clock origin, microseconds
constexpr uint64_t kRtt = 50'000;

uint64_t g_now = kStart;
uint64_t fake_clock()
{
    return g_now;
}

const fnr_cc_ops_t &ops = fnr_cc_bbr_ops;

struct Ack {
    uint64_t bw = 1'000'000;       // bytes/s shown by the sample
    uint64_t rtt = kRtt;
    bool new_round = false;
    uint32_t acked = 10 * kMss;
    uint64_t dt = 5'000;           // time since the previous ACK
    int64_t inflight = -1;         // bytes in flight after the ACK; -1: one BDP of bw
    int64_t prior_inflight = -1;   // -1: inflight + acked
    uint32_t loss = 0;             // packets this ACK's loss detection declared lost
    bool app_limited = false;
};

struct Link {
    fnr_sample_t s{};
    fnr_sampler_t sampler{};
    uint64_t total = 0;       // bytes delivered
    uint64_t round_base = 0;  // total at the start of the current round
    uint32_t lost_total = 0;

    fnr_sample_t &make(const Ack &a)
    {
        g_now += a.dt;
        uint64_t before = total;
        total += a.acked;
        if (a.new_round) {
            round_base = before;
        }
        s = fnr_sample_t{};
        s.sampler = &sampler;
        s.now = g_now;
        s.prior_delivered = a.new_round ? before : (round_base == 0 ? 0 : round_base - 1);
        s.interval = a.rtt;
        s.delivered = static_cast<uint32_t>(a.bw * a.rtt / 1'000'000);
        s.acked = a.acked;
        uint64_t bdp = a.bw * a.rtt / 1'000'000;
        s.bytes_inflight = static_cast<uint32_t>(a.inflight >= 0 ? static_cast<uint64_t>(a.inflight) : bdp);
        s.prior_inflight = static_cast<uint32_t>(a.prior_inflight >= 0 ? static_cast<uint64_t>(a.prior_inflight)
                                                                        : s.bytes_inflight + a.acked);
        s.rtt = a.rtt;
        s.srtt = a.rtt;
        s.is_app_limited = a.app_limited;
        s.loss = a.loss;
        lost_total += a.loss;
        s.total_acked = total;
        s.po_sent_time = g_now - a.rtt;
        s.tx_in_flight = s.prior_inflight;
        s.lost_pkts = a.loss;
        s.total_lost_pkts = lost_total;
        s.delivery_rate = a.bw;
        return s;
    }
};

class BbrTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        g_now = kStart;
        fnr_clock_set(fake_clock);
        init(nullptr);
    }
    void TearDown() override { fnr_clock_set(nullptr); }

    void init(const fnr_cc_params_t *params, uint64_t srtt = 0)
    {
        ASSERT_EQ(ops.size(), sizeof(fnr_bbr_t));
        st = fnr_bbr_t{};
        link = Link{};
        fnr_sample_t empty{};
        empty.srtt = srtt;
        ops.init_with_sampler(&st, &empty, params, g_now);
    }

    void ack(const Ack &a) { ops.on_ack_with_sample(&st, &link.make(a)); }

    // One round of n ACKs at bandwidth bw; the first starts the round.
    void round(uint64_t bw, int n = 10, Ack a = {})
    {
        a.bw = bw;
        a.dt = a.rtt / n;
        for (int i = 0; i < n; i++) {
            a.new_round = i == 0;
            ack(a);
        }
    }

    // Start-up at a flat 1 MB/s until the controller leaves DRAIN; returns the rounds taken.
    int reach_probe_bw(uint64_t bw = 1'000'000)
    {
        int rounds = 0;
        while (st.mode != FNR_BBR_PROBE_BW && rounds < 20) {
            round(bw);
            rounds++;
        }
        return rounds;
    }

    fnr_bbr_t st{};
    Link link;
};

TEST_F(BbrTest, InitDefaultsAndConfiguredWindows)
{
    EXPECT_EQ(st.mode, FNR_BBR_STARTUP);
    EXPECT_EQ(ops.get_cwnd(&st), 45952u);
    EXPECT_EQ(st.min_cwnd, 5744u);
    EXPECT_EQ(st.min_rtt, FNR_BBR_UNKNOWN_RTT);
    EXPECT_EQ(st.min_rtt_stamp, kStart);
    EXPECT_EQ(st.probe_rtt_min_stamp, kStart);
    EXPECT_EQ(st.pacing_rate, 132571520u);
    EXPECT_EQ(st.pacing_rate_from_rtt, 0);
    EXPECT_FLOAT_EQ(st.pacing_gain, 2.885f);
    EXPECT_FLOAT_EQ(st.cwnd_gain, 2.885f);
    EXPECT_TRUE(ops.in_slow_start(&st));
    EXPECT_FALSE(ops.in_recovery(&st));
    EXPECT_EQ(ops.info_ops->get_mode(&st), FNR_BBR_STARTUP);

    struct Case {
        uint32_t customize, init_pkts, min_pkts, want_init, want_min;
    };
    const Case cases[] = {
        {0, 10, 10, 45952, 5744},      // ignored without customize_on
        {1, 10, 10, 14360, 14360},
        {1, 3, 3, 45952, 5744},        // below 4 packets
        {1, 100, 100, 143600, 143600},
        {1, 101, 101, 45952, 5744},    // above 100 packets
    };
    for (const Case &c : cases) {
        fnr_cc_params_t p{};
        p.customize_on = c.customize;
        p.init_cwnd = c.init_pkts;
        p.min_cwnd = c.min_pkts;
        init(&p);
        EXPECT_EQ(st.initial_cwnd, c.want_init) << c.init_pkts;
        EXPECT_EQ(st.cwnd, c.want_init) << c.init_pkts;
        EXPECT_EQ(st.min_cwnd, c.want_min) << c.min_pkts;
    }

    // A known srtt at creation seeds the minimum RTT and the pacing rate.
    init(nullptr, 20'000);
    EXPECT_EQ(st.min_rtt, 20'000u);
    EXPECT_EQ(st.probe_rtt_min, 20'000u);
    EXPECT_EQ(st.pacing_rate, static_cast<uint32_t>(static_cast<float>(45952ull * 1'000'000 / 20'000) * 2.885f));
    EXPECT_EQ(st.pacing_rate_from_rtt, 1);
}

TEST_F(BbrTest, StartupGrowsWindowByAckedBytes)
{
    // Below the target and under 45952 bytes delivered, every ACK adds what it acknowledged.
    ack({.bw = 100'000, .new_round = true, .acked = 2 * kMss});
    EXPECT_EQ(st.cwnd, 45952u + 2 * kMss);
    ack({.bw = 100'000, .acked = 3 * kMss});
    EXPECT_EQ(st.cwnd, 45952u + 5 * kMss);
    EXPECT_EQ(st.min_rtt, kRtt);
    // The first sample with an srtt moves the pacing rate to window per srtt at 2.885.
    EXPECT_EQ(st.pacing_rate_from_rtt, 1);
}

TEST_F(BbrTest, StartupEndsAfterThreeRoundsBelowTenPercentGrowth)
{
    const uint64_t bws[] = {1'000'000, 2'000'000, 4'000'000, 4'100'000, 4'200'000, 4'390'000};
    // 4.1, 4.2 and 4.39 MB/s are each below 1.1 x 4 MB/s (4.4): three rounds without growth.
    for (int i = 0; i < 5; i++) {
        round(bws[i]);
        EXPECT_EQ(st.full_bw_reached, 0) << i;
        EXPECT_EQ(st.mode, FNR_BBR_STARTUP);
    }
    EXPECT_EQ(st.full_bw, 4'000'000u);
    EXPECT_EQ(st.full_bw_cnt, 2u);
    // The round that ends start-up drains with a large queue still in flight.
    ack({.bw = bws[5], .new_round = true, .inflight = 1'000'000});
    EXPECT_EQ(st.full_bw_reached, 1);
    EXPECT_EQ(st.mode, FNR_BBR_DRAIN);
    EXPECT_FLOAT_EQ(st.pacing_gain, 0.3466204f);
    EXPECT_FLOAT_EQ(st.cwnd_gain, 2.885f);
    EXPECT_FALSE(ops.in_slow_start(&st));

    // DRAIN lasts while more than one BDP (4.39 MB/s x 50 ms = 219500 bytes) is in flight.
    ack({.bw = bws[5], .inflight = 219'501});
    EXPECT_EQ(st.mode, FNR_BBR_DRAIN);
    ack({.bw = bws[5], .inflight = 219'500});
    EXPECT_EQ(st.mode, FNR_BBR_PROBE_BW);
    EXPECT_FLOAT_EQ(st.cwnd_gain, 2.5f);
    EXPECT_NE(st.cycle_idx, 1u);
}

TEST_F(BbrTest, StartupGrowthAtTenPercentKeepsGoing)
{
    uint64_t bw = 1'000'000;
    for (int i = 0; i < 8; i++) {
        round(bw);
        bw = bw * 11 / 10 + 100;  // samples lose up to 19 B/s to rounding
    }
    EXPECT_EQ(st.full_bw_reached, 0);
    EXPECT_EQ(st.full_bw_cnt, 0u);
}

TEST_F(BbrTest, ApplicationLimitedSamples)
{
    round(2'000'000);
    uint32_t before = static_cast<uint32_t>(fnr_win_filter_get(&st.bw_filter));
    EXPECT_EQ(before, 2'000'000u);
    // Application-limited rounds neither count toward the full-bandwidth test nor, being below
    // the maximum, reach the filter.
    for (int i = 0; i < 5; i++) {
        round(500'000, 10, {.app_limited = true});
    }
    EXPECT_EQ(st.full_bw_cnt, 0u);
    EXPECT_EQ(st.full_bw_reached, 0);
    EXPECT_EQ(st.bw_filter.s[1].v, 2'000'000u);
    // An application-limited sample above the maximum is taken.
    round(3'000'000, 1, {.app_limited = true});
    EXPECT_EQ(fnr_win_filter_get(&st.bw_filter), 3'000'000u);

    // With the switch on, application-limited rounds end start-up like any other.
    fnr_cc_params_t p{};
    p.customize_on = 1;
    p.bbr_app_limited_samples_on = 1;
    init(&p);
    round(2'000'000);
    for (int i = 0; i < 3; i++) {
        round(500'000, 10, {.app_limited = true});
    }
    EXPECT_EQ(st.full_bw_reached, 1);
    EXPECT_EQ(st.bw_filter.s[2].v, 500'000u);
}

TEST_F(BbrTest, BandwidthThresholdAndCap)
{
    fnr_cc_params_t p{};
    p.customize_on = 1;
    p.bbr_bw_threshold = 3'000'000;
    init(&p);
    round(2'000'000);
    EXPECT_EQ(st.full_bw_reached, 0);
    round(3'000'000);
    EXPECT_EQ(st.full_bw_reached, 1);  // at once, on reaching the threshold
    // The gentle table from now on.
    reach_probe_bw(3'000'000);
    ASSERT_EQ(st.mode, FNR_BBR_PROBE_BW);
    const float gentle[8] = {1.1f, 0.9f, 1, 1, 1, 1, 1, 1};
    EXPECT_FLOAT_EQ(st.pacing_gain, gentle[st.cycle_idx]);

    p = fnr_cc_params_t{};
    p.customize_on = 1;
    p.bbr_bw_cap = 1'500'000;
    init(&p);
    round(4'000'000);
    EXPECT_EQ(ops.get_bandwidth_estimate(&st), 1'500'000u);
}

TEST_F(BbrTest, ProbeBwCycleStartsAnywhereButTheDrainingPhase)
{
    std::set<uint32_t> seen;
    for (unsigned seed = 1; seed < 200; seed++) {
        srandom(seed);
        init(nullptr);
        reach_probe_bw();
        ASSERT_EQ(st.mode, FNR_BBR_PROBE_BW);
        seen.insert(st.cycle_idx);
    }
    EXPECT_EQ(seen.count(1), 0u);
    EXPECT_EQ(seen.size(), 7u);
}

TEST_F(BbrTest, ProbeBwGainCycling)
{
    // Start the cycle in the probing phase (index 0) so that the full sequence is visible.
    for (unsigned seed = 1;; seed++) {
        srandom(seed);
        init(nullptr);
        reach_probe_bw();
        if (st.cycle_idx == 0) {
            break;
        }
        ASSERT_LT(seed, 1000u);
    }
    const uint64_t bw = 1'000'000;  // BDP 50000 bytes at 50 ms
    ASSERT_FLOAT_EQ(st.pacing_gain, 1.25f);

    // 1.25: a full min RTT alone is not enough; in flight must reach 1.25 BDP (62500) or a loss
    // must show.
    ack({.bw = bw, .dt = kRtt + 1, .prior_inflight = 62'499});
    EXPECT_EQ(st.cycle_idx, 0u);
    ack({.bw = bw, .dt = 1, .prior_inflight = 62'500});
    EXPECT_EQ(st.cycle_idx, 1u);
    EXPECT_FLOAT_EQ(st.pacing_gain, 0.75f);

    // 0.75: ends early once in flight is down to one BDP.
    ack({.bw = bw, .dt = 1000, .prior_inflight = 50'001});
    EXPECT_EQ(st.cycle_idx, 1u);
    ack({.bw = bw, .dt = 1000, .prior_inflight = 50'000});
    EXPECT_EQ(st.cycle_idx, 2u);
    EXPECT_FLOAT_EQ(st.pacing_gain, 1.0f);

    // 1.0 phases each last just over one min RTT.
    for (uint32_t idx = 2; idx < 8; idx++) {
        ack({.bw = bw, .dt = kRtt});
        EXPECT_EQ(st.cycle_idx, idx);
        ack({.bw = bw, .dt = 1});
        EXPECT_EQ(st.cycle_idx, (idx + 1) % 8);
    }
    EXPECT_FLOAT_EQ(st.pacing_gain, 1.25f);
    // A loss ends the probing phase once it has lasted a min RTT.
    ack({.bw = bw, .dt = kRtt + 1, .prior_inflight = 0, .loss = 1});
    EXPECT_EQ(st.cycle_idx, 1u);

    // In PROBE_BW the pacing rate follows bw x gain and the window its target.
    EXPECT_EQ(st.pacing_rate, static_cast<uint32_t>(static_cast<float>(bw) * 0.75f));
}

TEST_F(BbrTest, ProbeRttAfterTenSecondsAndExit)
{
    reach_probe_bw();
    ASSERT_EQ(st.mode, FNR_BBR_PROBE_BW);
    uint32_t cwnd_before = st.cwnd;
    uint64_t stamp = st.probe_rtt_min_stamp;
    // RTTs above the minimum for 10 s keep the mode; the first sample past 10 s enters PROBE_RTT.
    while (g_now + 20'000 <= stamp + 10'000'000) {
        ack({.rtt = 60'000, .dt = 20'000});
        ASSERT_NE(st.mode, FNR_BBR_PROBE_RTT);
    }
    cwnd_before = std::max(cwnd_before, st.cwnd);
    ack({.rtt = 60'000, .dt = 20'001, .inflight = 100'000});
    ASSERT_EQ(st.mode, FNR_BBR_PROBE_RTT);
    EXPECT_EQ(st.min_rtt, 60'000u);  // the 10 s old minimum gave way
    EXPECT_FLOAT_EQ(st.pacing_gain, 1.0f);
    EXPECT_FLOAT_EQ(st.cwnd_gain, 1.0f);
    EXPECT_GE(st.prior_cwnd, cwnd_before);
    // The window is 0.75 BDP (1 MB/s x 60 ms x 0.75 = 45000), and the path is marked
    // application-limited.
    EXPECT_EQ(st.cwnd, 45'000u);
    EXPECT_NE(link.sampler.ctl_app_limited, 0u);
    EXPECT_EQ(st.probe_rtt_done_stamp, 0u);  // 100000 in flight: not drained yet

    ack({.rtt = 60'000, .dt = 1000, .inflight = 45'000});
    ASSERT_NE(st.probe_rtt_done_stamp, 0u);
    EXPECT_EQ(st.probe_rtt_done_stamp, g_now + 100'000);  // min(2 x 60 ms, 100 ms)
    uint64_t done = st.probe_rtt_done_stamp;

    // A round passes, but the time is not up.
    round(1'000'000, 2, {.rtt = 60'000, .inflight = 40'000});
    EXPECT_EQ(st.mode, FNR_BBR_PROBE_RTT);
    EXPECT_EQ(st.probe_rtt_round_done, 1);
    // The time is up: back to PROBE_BW with the saved window.
    g_now = done - 1;
    ack({.rtt = 60'000, .dt = 1, .inflight = 40'000});
    EXPECT_EQ(st.mode, FNR_BBR_PROBE_BW);
    EXPECT_EQ(st.probe_rtt_min_stamp, done);
    EXPECT_GE(st.cwnd, st.prior_cwnd);
}

TEST_F(BbrTest, ProbeRttWindowFloorAndStartupReturn)
{
    // Entered from STARTUP (no full bandwidth), PROBE_RTT returns to STARTUP; its window never
    // goes below the minimum window.
    round(50'000);  // BDP 2500 bytes
    g_now += 10'000'001;
    ack({.bw = 50'000, .inflight = 1000});
    ASSERT_EQ(st.mode, FNR_BBR_PROBE_RTT);
    EXPECT_EQ(st.cwnd, 5744u);
    uint64_t done = st.probe_rtt_done_stamp;
    ASSERT_NE(done, 0u);
    g_now = done;
    ack({.bw = 50'000, .new_round = true, .dt = 0, .inflight = 1000});
    EXPECT_EQ(st.mode, FNR_BBR_STARTUP);
    EXPECT_FLOAT_EQ(st.pacing_gain, 2.885f);
    EXPECT_FLOAT_EQ(st.cwnd_gain, 2.885f);
    EXPECT_GE(st.cwnd, 45952u);
}

// The slots stamp the time they are given, not the process clock (which runs far ahead here).
TEST_F(BbrTest, SlotsStampTheTimeTheyAreGiven)
{
    reach_probe_bw();
    const uint64_t t = g_now + 1000;
    g_now += 50'000'000;
    ops.on_lost(&st, t - 10, t);
    EXPECT_EQ(st.recovery_start_time, t);
    ops.restart_from_idle(&st, link.total, t + 1);
    EXPECT_EQ(st.ack_epoch_start, t + 1);
    fnr_sample_t empty{};
    ops.init_with_sampler(&st, &empty, nullptr, t + 2);
    EXPECT_EQ(st.min_rtt_stamp, t + 2);
    EXPECT_EQ(st.ack_epoch_start, t + 2);
}

TEST_F(BbrTest, IdleRestartHoldsOffProbeRtt)
{
    reach_probe_bw();
    ops.restart_from_idle(&st, link.total, g_now);
    EXPECT_EQ(st.idle_restart, 1);
    EXPECT_EQ(st.ack_epoch_start, g_now);
    // A sample delivering nothing past the window does not enter PROBE_RTT; one that delivers does
    // (its minimum had expired when the step started).
    g_now += 10'000'001;
    ack({.bw = 0, .rtt = 60'000, .dt = 0});
    EXPECT_NE(st.mode, FNR_BBR_PROBE_RTT);
    EXPECT_EQ(st.idle_restart, 1);
    g_now += 10'000'001;
    ack({.rtt = 60'000, .dt = 0});
    EXPECT_EQ(st.idle_restart, 0);
    ack({.rtt = 70'000, .dt = 10'000'001});
    EXPECT_EQ(st.mode, FNR_BBR_PROBE_RTT);

    // A restart in PROBE_RTT whose time is up ends it.
    ack({.rtt = 70'000, .dt = 1000, .inflight = 0});
    ASSERT_NE(st.probe_rtt_done_stamp, 0u);
    g_now = st.probe_rtt_done_stamp;
    ops.restart_from_idle(&st, link.total, g_now);
    EXPECT_EQ(st.mode, FNR_BBR_PROBE_BW);
}

TEST_F(BbrTest, LossInStartupChangesNothing)
{
    round(1'000'000);
    uint32_t cwnd = st.cwnd;
    ops.on_lost(&st, g_now - 1000, g_now);
    EXPECT_EQ(st.recovery_start_time, 0u);
    EXPECT_EQ(st.prior_cwnd, 0u);
    ack({.acked = 0, .dt = 1});
    EXPECT_EQ(st.recovery_mode, FNR_BBR_NOT_IN_RECOVERY);
    EXPECT_EQ(st.cwnd, cwnd);
}

TEST_F(BbrTest, LossInProbeBwEntersPacketConservationThenRestores)
{
    reach_probe_bw();
    for (int i = 0; i < 3; i++) {
        round(1'000'000);
    }
    uint32_t cwnd = st.cwnd;
    ops.on_lost(&st, g_now - 1000, g_now);
    EXPECT_EQ(st.recovery_start_time, g_now);
    EXPECT_EQ(st.prior_cwnd, cwnd);
    EXPECT_TRUE(ops.in_recovery(&st));

    // An ACK of a packet sent before the reaction: conservation, cwnd = in flight + max(acked, 1436).
    ack({.acked = 1000, .dt = 1000, .inflight = 20'000});
    EXPECT_EQ(st.recovery_mode, FNR_BBR_IN_RECOVERY);
    EXPECT_EQ(st.packet_conservation, 1);
    EXPECT_EQ(st.cwnd, 20'000u + 1436);
    EXPECT_EQ(ops.info_ops->get_packet_conservation(&st), 1);
    // While conserving, the window never drops below in flight + acked.
    ack({.acked = 3000, .dt = 1000, .inflight = 25'000});
    EXPECT_EQ(st.cwnd, 28'000u);

    // The first ACK of a packet sent after the reaction restores the saved window.
    ack({.dt = kRtt + 1000, .inflight = 25'000});
    EXPECT_EQ(st.recovery_mode, FNR_BBR_NOT_IN_RECOVERY);
    EXPECT_EQ(st.packet_conservation, 0);
    EXPECT_FALSE(ops.in_recovery(&st));
    EXPECT_GE(st.cwnd, cwnd);
}

// A recovery whose losses prove spurious ends at once with the saved window, whether or not
// packet conservation had begun; a notice for another loss, or after a reset, changes nothing.
TEST_F(BbrTest, SpuriousLossEndsTheRecovery)
{
    struct Case {
        const char *name;
        bool conserving;   // an ACK from before the reaction came first
        int later;         // 0: nothing; 1: a reset; 2: a wrong send time
        bool undone;
    };
    const Case cases[] = {
        {"before conservation", false, 0, true},
        {"in conservation", true, 0, true},
        {"after a reset", false, 1, false},
        {"another loss's send time", true, 2, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        init(nullptr);
        reach_probe_bw();
        for (int i = 0; i < 3; i++) {
            round(1'000'000);
        }
        const uint32_t cwnd = st.cwnd;
        const uint64_t lost_sent = g_now - 1000;
        ops.on_lost(&st, lost_sent, g_now);
        if (c.conserving) {
            ack({.acked = 1000, .dt = 1000, .inflight = 20'000});
            ASSERT_EQ(st.packet_conservation, 1);
        }
        if (c.later == 1) {
            ops.reset_cwnd(&st, g_now);
        }
        const fnr_bbr_t reacted = st;
        ops.on_spurious_loss(&st, c.later == 2 ? lost_sent + 1 : lost_sent, g_now);
        if (!c.undone) {
            EXPECT_EQ(std::memcmp(&reacted, &st, sizeof st), 0);
            continue;
        }
        EXPECT_FALSE(ops.in_recovery(&st));
        EXPECT_EQ(st.recovery_mode, FNR_BBR_NOT_IN_RECOVERY);
        EXPECT_EQ(st.packet_conservation, 0);
        EXPECT_EQ(st.cwnd, cwnd);
        // The next ACK of a packet from before the reaction does not start conservation again.
        ack({.acked = 1000, .dt = 1000, .inflight = 20'000});
        EXPECT_EQ(st.packet_conservation, 0);
        EXPECT_GE(st.cwnd, cwnd);
    }
}

TEST_F(BbrTest, ResetCwnd)
{
    reach_probe_bw();
    uint32_t cwnd = st.cwnd;
    ops.reset_cwnd(&st, g_now);
    EXPECT_EQ(st.cwnd, st.min_cwnd);
    EXPECT_EQ(st.prior_cwnd, cwnd);
    EXPECT_EQ(st.recovery_start_time, 0u);
}

TEST_F(BbrTest, PacingRateFloor)
{
    // Before a min RTT exists: min_cwnd per 10 ms at the gain.
    st.pacing_rate = 1;
    EXPECT_EQ(ops.get_pacing_rate(&st), static_cast<uint32_t>(static_cast<float>(5744 * 100) * 2.885f));
    st.min_rtt = 40'000;
    st.pacing_gain = 1.0f;
    EXPECT_EQ(ops.get_pacing_rate(&st), 5744u * 25);
    st.pacing_rate = 10'000'000;
    EXPECT_EQ(ops.get_pacing_rate(&st), 10'000'000u);
}

TEST_F(BbrTest, RatesSaturateInsteadOfWrapping)
{
    // 2 GB/s at the start-up gain is beyond 32 bits.
    round(2'000'000'000);
    EXPECT_EQ(st.pacing_rate, UINT32_MAX);
    EXPECT_GT(st.cwnd, 45952u);
}

// Long-term sampling: a policer passes the same rate in two lossy intervals; the rate is then
// used at gain 1 for 48 rounds (this used to end after about nine: the interval limit of 16
// rounds also ran while the rate was in use, counting each round twice).
TEST_F(BbrTest, LongTermBandwidthLastsFortyEightRounds)
{
    fnr_cc_params_t p{};
    p.customize_on = 1;
    p.bbr_lt_bw_on = 1;
    init(&p);
    reach_probe_bw(2'000'000);
    ASSERT_EQ(st.mode, FNR_BBR_PROBE_BW);

    // Lossy rounds: 10 packets acknowledged and 3 lost per ACK (over 20 % by bytes).
    auto lossy_round = [&] {
        for (int i = 0; i < 10; i++) {
            ack({.bw = 2'000'000, .new_round = i == 0, .dt = 5000, .loss = 3});
        }
    };
    int rounds = 0;
    while (!st.lt_use_bw && rounds < 20) {
        lossy_round();
        rounds++;
    }
    ASSERT_EQ(st.lt_use_bw, 1) << "after " << rounds << " rounds";
    // Two intervals of 4 rounds (one lossy ACK starts sampling).
    EXPECT_LE(rounds, 9);
    // 14360 bytes per 5 ms.
    EXPECT_NEAR(static_cast<double>(st.lt_bw), 2'872'000.0, 2'872'000.0 / 8);
    EXPECT_FLOAT_EQ(st.pacing_gain, 1.0f);
    EXPECT_EQ(ops.get_bandwidth_estimate(&st), st.lt_bw);

    // 47 more rounds, lossy, loss-free and application-limited, keep it in use at gain 1.
    for (int r = 1; r < 48; r++) {
        round(2'000'000, 3, {.loss = static_cast<uint32_t>(r % 3 == 0 ? 3 : 0), .app_limited = r % 5 == 0});
        ASSERT_EQ(st.lt_use_bw, 1) << r;
        ASSERT_EQ(st.lt_rtt_cnt, r);
        ASSERT_FLOAT_EQ(st.pacing_gain, 1.0f);
        ASSERT_EQ(st.mode, FNR_BBR_PROBE_BW);
    }
    // The 48th round ends it and restarts the gain cycle.
    g_now += 1;
    round(2'000'000, 3);
    EXPECT_EQ(st.lt_use_bw, 0);
    EXPECT_EQ(st.lt_bw, 0u);
    EXPECT_EQ(st.lt_bw_on, 1);
    EXPECT_EQ(st.mode, FNR_BBR_PROBE_BW);
    EXPECT_EQ(ops.get_bandwidth_estimate(&st), 2'000'000u);
}

TEST_F(BbrTest, LongTermIntervalRules)
{
    fnr_cc_params_t p{};
    p.customize_on = 1;
    p.bbr_lt_bw_on = 1;
    init(&p);
    reach_probe_bw(2'000'000);

    // While sampling an application-limited sample ends the interval.
    ack({.bw = 2'000'000, .loss = 3});
    EXPECT_EQ(st.lt_is_sampling, 1);
    ack({.bw = 2'000'000, .app_limited = true});
    EXPECT_EQ(st.lt_is_sampling, 0);

    // More than 16 rounds with too little loss to count end the interval as well.
    ack({.bw = 2'000'000, .loss = 1});
    ASSERT_EQ(st.lt_is_sampling, 1);
    for (int r = 0; r < 16; r++) {
        round(2'000'000, 2, {.loss = 1});
    }
    EXPECT_EQ(st.lt_is_sampling, 1);
    EXPECT_EQ(st.lt_rtt_cnt, 16);
    ack({.bw = 2'000'000, .new_round = true});
    EXPECT_EQ(st.lt_is_sampling, 0);
    EXPECT_EQ(st.lt_use_bw, 0);

    // reset_cwnd forgets the long-term state.
    ack({.bw = 2'000'000, .loss = 3});
    ASSERT_EQ(st.lt_is_sampling, 1);
    ops.reset_cwnd(&st, g_now);
    EXPECT_EQ(st.lt_is_sampling, 0);
}

TEST_F(BbrTest, InfoGetters)
{
    reach_probe_bw();
    const fnr_cc_info_ops_t *info = ops.info_ops;
    ASSERT_NE(info, nullptr);
    EXPECT_EQ(info->get_mode(&st), FNR_BBR_PROBE_BW);
    EXPECT_EQ(info->get_min_rtt(&st), kRtt);
    EXPECT_EQ(info->get_full_bw_reached(&st), 1);
    EXPECT_EQ(info->get_idle_restart(&st), 0);
    EXPECT_EQ(info->get_recovery_mode(&st), 0);
    EXPECT_EQ(info->get_recovery_start_time(&st), 0u);
    EXPECT_EQ(info->get_round_start(&st), st.round_start);
    EXPECT_FLOAT_EQ(info->get_pacing_gain(&st), st.pacing_gain);
    EXPECT_FLOAT_EQ(info->get_cwnd_gain(&st), 2.5f);
    EXPECT_EQ(ops.init, nullptr);
    EXPECT_EQ(ops.on_ack, nullptr);
}

}  // namespace
