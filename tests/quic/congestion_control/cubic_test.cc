#include "quic/congestion_control/cubic.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <random>

#include "quic/common/clock.h"
#include "quic/congestion_control/cc.h"
#include "quic/transport/packet_out.h"

namespace {

constexpr uint64_t kMss = 1436;
constexpr uint64_t kStart = 1'000'000'000;  // fake clock origin, microseconds

uint64_t g_now = kStart;
uint64_t fake_clock()
{
    return g_now;
}

const fnr_cc_ops_t &ops = fnr_cc_cubic_ops;

class CubicTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        g_now = kStart;
        fnr_clock_set(fake_clock);
        init(nullptr);
    }
    void TearDown() override { fnr_clock_set(nullptr); }

    void init(const fnr_cc_params_t *params)
    {
        state = fnr_cubic_t{};
        ASSERT_EQ(ops.size(), sizeof(fnr_cubic_t));
        ops.init(&state, nullptr, params);
    }

    // One acknowledged packet of `bytes`, sent at `sent`, acknowledged at the fake clock's now;
    // sent while the window was in use unless app_limited.
    void ack(uint64_t sent, uint64_t bytes = kMss, bool app_limited = false)
    {
        fnr_packet_out_t po{};
        po.po_sz = static_cast<uint32_t>(bytes);
        po.po_sent_time = sent;
        po.po_flag = app_limited ? 0u : static_cast<uint32_t>(FNR_POF_CWND_LIMITED);
        ops.on_ack(&state, &po, g_now);
    }

    // A loss reaction now, for a packet sent `age` microseconds ago.
    void lose(uint64_t age = 1000) { ops.on_lost(&state, g_now - age, g_now); }

    uint64_t cwnd() { return ops.get_cwnd(&state); }

    fnr_cubic_t state{};
};

TEST(CubicTable, FillsCubicSlotsOnly)
{
    EXPECT_NE(ops.size, nullptr);
    EXPECT_NE(ops.init, nullptr);
    EXPECT_NE(ops.on_lost, nullptr);
    EXPECT_NE(ops.on_ack, nullptr);
    EXPECT_NE(ops.get_cwnd, nullptr);
    EXPECT_NE(ops.reset_cwnd, nullptr);
    EXPECT_NE(ops.in_slow_start, nullptr);
    EXPECT_NE(ops.in_recovery, nullptr);
    EXPECT_NE(ops.restart_from_idle, nullptr);
    EXPECT_EQ(ops.on_ack_with_sample, nullptr);
    EXPECT_EQ(ops.init_with_sampler, nullptr);
    EXPECT_EQ(ops.get_pacing_rate, nullptr);
    EXPECT_EQ(ops.get_bandwidth_estimate, nullptr);
    EXPECT_EQ(ops.info_ops, nullptr);
    EXPECT_NE(ops.on_spurious_loss, nullptr);

    // A settings table without init slots means Cubic.
    fnr_cc_ops_t empty{};
    EXPECT_EQ(fnr_cc_choose(&empty), &fnr_cc_cubic_ops);
    EXPECT_EQ(fnr_cc_choose(nullptr), &fnr_cc_cubic_ops);
    EXPECT_FALSE(fnr_cc_uses_sampler(&fnr_cc_cubic_ops));
}

TEST_F(CubicTest, InitialAndMinimumWindowsFromParams)
{
    struct Case {
        uint32_t customize_on, init_pkts, min_pkts;
        uint64_t want_init, want_min;
    };
    const Case cases[] = {
        {0, 50, 10, 14360, 5744},          // not customised: fields ignored
        {1, 4, 4, 5744, 5744},             // lower bounds
        {1, 100, 16, 143600, 22976},       // upper bounds
        {1, 2, 3, 14360, 5744},            // below the ranges
        {1, 101, 17, 14360, 5744},         // above the ranges
        {1, 20, 8, 28720, 11488},
        // 2990929 x 1436 wraps to 6748 in 32 bits; a count that large is out of range.
        {1, 2990929, 2990929, 14360, 5744},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(::testing::Message() << "init " << c.init_pkts << " min " << c.min_pkts);
        fnr_cc_params_t p{};
        p.customize_on = c.customize_on;
        p.init_cwnd = c.init_pkts;
        p.min_cwnd = c.min_pkts;
        init(&p);
        EXPECT_EQ(cwnd(), c.want_init);
        EXPECT_TRUE(ops.in_slow_start(&state));
        EXPECT_EQ(state.ssthresh, 0xffffffffULL);
        ops.reset_cwnd(&state, g_now);
        EXPECT_EQ(cwnd(), c.want_min);
    }
}

TEST_F(CubicTest, SlowStartGrowsByAckedBytes)
{
    EXPECT_EQ(cwnd(), 14360u);
    uint64_t sent = g_now;
    g_now += 20000;
    for (uint64_t bytes : {1436u, 1200u, 50u, 1436u}) {
        uint64_t before = cwnd();
        ack(sent, bytes);
        EXPECT_EQ(cwnd(), before + bytes);
        EXPECT_TRUE(ops.in_slow_start(&state));
        EXPECT_FALSE(ops.in_recovery(&state));
    }
    EXPECT_EQ(state.min_rtt, 20000u);
}

// A window the sender does not fill does not grow, in slow start or congestion avoidance; the
// acknowledgements still teach the minimum RTT.
TEST_F(CubicTest, AppLimitedAcksDoNotGrowTheWindow)
{
    struct Case {
        const char *name;
        bool after_loss;
        bool app_limited;
        bool grows;
    } cases[] = {
        {"slow start, window in use", false, false, true},
        {"slow start, application-limited", false, true, false},
        {"congestion avoidance, window in use", true, false, true},
        {"congestion avoidance, application-limited", true, true, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        init(nullptr);
        g_now = kStart + 20000;
        if (c.after_loss) {
            for (int i = 0; i < 20; ++i) ack(g_now - 20000);   // some room above the minimum first
            g_now += 1000;
            lose();
        }
        const uint64_t before = cwnd();
        // 2000 round trips of 20 ms, one packet each.
        for (int i = 0; i < 2000; ++i) {
            const uint64_t sent = g_now;
            g_now += 20000;
            ack(sent, kMss, c.app_limited);
        }
        EXPECT_EQ(c.grows, cwnd() > before) << "cwnd " << before << " -> " << cwnd();
        EXPECT_EQ(20000u, state.min_rtt);
    }
}

TEST_F(CubicTest, LossReducesByBetaWithFastConvergence)
{
    struct Case {
        uint64_t cwnd, last_max;
        uint64_t want_cwnd, want_last_max;
    };
    const Case cases[] = {
        {100000, 120000, 70117, 85058},   // W_max not regained: remember 0.85 of cwnd
        {100000, 90000, 70117, 100000},   // beyond the old W_max: remember cwnd
        {100000, 100000, 70117, 100000},
        {7000, 20000, 5744, 5954},        // the cut stops at the minimum window
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(::testing::Message() << "cwnd " << c.cwnd << " W_max " << c.last_max);
        init(nullptr);
        g_now += 1000000;
        state.cwnd = state.tcp_cwnd = c.cwnd;
        state.last_max_cwnd = c.last_max;
        lose();
        EXPECT_EQ(cwnd(), c.want_cwnd);
        EXPECT_EQ(state.ssthresh, c.want_cwnd);
        EXPECT_EQ(state.tcp_cwnd, c.want_cwnd);
        EXPECT_EQ(state.last_max_cwnd, c.want_last_max);
        EXPECT_EQ(state.last_recovery_start, g_now);
        EXPECT_FALSE(ops.in_slow_start(&state));
    }
}

TEST_F(CubicTest, OneReductionPerRecoveryPeriod)
{
    // Grow in slow start to 100 packets.
    uint64_t sent = g_now;
    g_now += 10000;
    for (int i = 0; i < 90; ++i) {
        ack(sent);
    }
    ASSERT_EQ(cwnd(), 100 * kMss);
    uint64_t first_burst_sent = g_now - 5000;

    lose(5000);
    uint64_t after_first = cwnd();
    EXPECT_EQ(after_first, (100 * kMss * 718) >> 10);

    // More losses of packets sent before the reaction: no further cut.
    g_now += 3000;
    ops.on_lost(&state, first_burst_sent, g_now);
    ops.on_lost(&state, state.last_recovery_start, g_now);
    EXPECT_EQ(cwnd(), after_first);

    // ACKs of packets from before the reaction neither grow the window nor keep the old RTT.
    g_now += 2000;
    uint64_t reaction = state.last_recovery_start;
    ack(reaction - 20000);  // RTT 25 ms: above the minimum
    EXPECT_EQ(cwnd(), after_first);
    EXPECT_EQ(state.min_rtt, 10000u);
    ack(reaction);  // RTT 5 ms, sent at the reaction itself: RTT kept, no growth
    EXPECT_EQ(cwnd(), after_first);
    EXPECT_EQ(state.min_rtt, 5000u);

    // A packet sent after the reaction that is lost starts a new period.
    uint64_t later = g_now;
    g_now += 20000;
    ops.on_lost(&state, later, g_now);
    EXPECT_EQ(cwnd(), (after_first * 718) >> 10);
}

// A reaction whose losses prove spurious is taken back whole: in slow start the window and the
// threshold come back (slow start goes on), in congestion avoidance the epoch and W_max too, so
// the window follows the cubic curve it was on. Only the reaction to the named loss is taken
// back: not an older one, not one followed by a newer reaction or a reset.
TEST_F(CubicTest, SpuriousLossTakesTheReactionBack)
{
    struct Case {
        const char *name;
        bool avoidance;     // in congestion avoidance before the loss (else slow start)
        int later;          // 0: nothing; 1: a newer reaction; 2: a reset; 3: a wrong send time
        bool undone;
    };
    const Case cases[] = {
        {"slow start", false, 0, true},
        {"congestion avoidance", true, 0, true},
        {"a newer reaction came since", true, 1, false},
        {"a reset came since", true, 2, false},
        {"another loss's send time", false, 3, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        init(nullptr);
        g_now = kStart + 1000000;
        if (c.avoidance) {
            state.cwnd = state.tcp_cwnd = 100000;
            lose();
            g_now += 50000;
            for (int i = 0; i < 40; ++i) {
                ack(g_now - 10000);
            }
        } else {
            g_now += 10000;
            for (int i = 0; i < 20; ++i) {
                ack(g_now - 10000);
            }
        }
        const fnr_cubic_t before = state;
        g_now += 20000;
        const uint64_t lost_sent = g_now - 8000;
        ops.on_lost(&state, lost_sent, g_now);
        ASSERT_LT(cwnd(), before.cwnd);
        if (c.later == 1) {
            g_now += 30000;
            ops.on_lost(&state, g_now - 1000, g_now);
        } else if (c.later == 2) {
            ops.reset_cwnd(&state, g_now);
        }
        const fnr_cubic_t reacted = state;
        g_now += 2000;
        ops.on_spurious_loss(&state, c.later == 3 ? lost_sent - 1 : lost_sent, g_now);
        if (!c.undone) {
            EXPECT_EQ(std::memcmp(&reacted, &state, sizeof state), 0);
            continue;
        }
        EXPECT_EQ(cwnd(), before.cwnd);
        EXPECT_EQ(state.tcp_cwnd, before.tcp_cwnd);
        EXPECT_EQ(state.ssthresh, before.ssthresh);
        EXPECT_EQ(state.last_max_cwnd, before.last_max_cwnd);
        EXPECT_EQ(state.epoch_start, before.epoch_start);
        EXPECT_EQ(state.bic_k, before.bic_k);
        EXPECT_EQ(state.last_recovery_start, before.last_recovery_start);
        EXPECT_EQ(ops.in_slow_start(&state), !c.avoidance);
        // Taken back once: a second notice changes nothing.
        const fnr_cubic_t undone = state;
        ops.on_spurious_loss(&state, lost_sent, g_now);
        EXPECT_EQ(std::memcmp(&undone, &state, sizeof state), 0);
        // A loss of a packet sent before the reaction that was taken back is a new reaction.
        ops.on_lost(&state, lost_sent, g_now);
        EXPECT_LT(cwnd(), before.cwnd);
    }
}

// The reaction is stamped with the detection time it is given, not the process clock.
TEST_F(CubicTest, LossStampsTheGivenTime)
{
    const uint64_t t = g_now + 1000;
    g_now += 50'000'000;
    ops.on_lost(&state, t - 10, t);
    EXPECT_EQ(state.last_recovery_start, t);
}

TEST_F(CubicTest, RestartFromIdleAndRecoveryDoNothing)
{
    lose();
    fnr_cubic_t before = state;
    ops.restart_from_idle(&state, g_now, g_now);
    EXPECT_EQ(std::memcmp(&before, &state, sizeof state), 0);
    EXPECT_FALSE(ops.in_recovery(&state));
}

TEST_F(CubicTest, ResetKeepsSsthresh)
{
    g_now += 100000;
    state.cwnd = state.tcp_cwnd = 200000;
    lose();
    uint64_t ssthresh = state.ssthresh;
    ops.reset_cwnd(&state, g_now);
    EXPECT_EQ(cwnd(), 5744u);
    EXPECT_EQ(state.tcp_cwnd, 5744u);
    EXPECT_EQ(state.last_max_cwnd, 5744u);
    EXPECT_EQ(state.epoch_start, 0u);
    EXPECT_EQ(state.ssthresh, ssthresh);
    // Below the kept ssthresh, the window grows in slow start again.
    EXPECT_TRUE(ops.in_slow_start(&state));
    g_now += 10000;
    ack(g_now - 5000);
    EXPECT_EQ(cwnd(), 5744u + kMss);
}

// Congestion avoidance after a loss at W_max = 1 MB with 1-ms ACKs and a 20-ms RTT: the window
// follows W(t) = W_max + 0.4 (t + rtt - K)^3 packets, concave up to W_max at K, then convex.
TEST_F(CubicTest, FollowsTheCubicCurveAfterLoss)
{
    constexpr uint64_t kRtt = 20000;
    constexpr double kWmax = 1000000.0;
    g_now += 1000000;
    state.cwnd = state.tcp_cwnd = state.last_max_cwnd = 1000000;
    lose();
    ASSERT_EQ(cwnd(), 701171u);
    const double k = std::cbrt((kWmax - 701171.0) / kMss / 0.4);  // seconds, ~8.0
    uint64_t epoch = g_now + 1000;

    struct Check {
        double t;  // seconds into the epoch
    };
    const Check checks[] = {{1}, {3}, {5}, {7}, {7.9}, {8.5}, {10}, {12}, {14}};
    size_t next = 0;
    uint64_t prev = cwnd();
    while (next < std::size(checks)) {
        g_now += 1000;
        ack(g_now - kRtt);
        EXPECT_GE(cwnd(), prev);
        EXPECT_LE(cwnd(), prev + kMss / 2);
        prev = cwnd();
        double t = static_cast<double>(g_now - epoch) / 1e6;
        if (t + 1e-9 >= checks[next].t) {
            double tt = t + kRtt / 1e6 - k;
            double model = kWmax + 0.4 * tt * tt * tt * kMss;
            SCOPED_TRACE(::testing::Message() << "t " << t << " model " << model);
            EXPECT_NEAR(static_cast<double>(cwnd()), model, 2.0 * kMss);
            EXPECT_GT(cwnd(), state.tcp_cwnd);  // the cubic region, not the Reno estimate
            ++next;
        }
    }
}

// With a small window and many ACKs per second the Reno-like estimate outgrows the cubic curve:
// the window is then exactly that estimate (one segment per window of acknowledged bytes).
TEST_F(CubicTest, TcpFriendlyRegionTakesOver)
{
    g_now += 1000000;
    lose();  // from the initial window: cwnd 10068, W_max 14360
    ASSERT_EQ(cwnd(), 10068u);
    uint64_t reaction = g_now;
    uint64_t reno = 10068, reno_cnt = 0;
    for (int i = 0; i < 10000; ++i) {
        g_now += 100;
        ack(g_now - 10000);
        if (g_now - 10000 <= reaction) {
            continue;  // sent before the loss reaction: ignored
        }
        reno_cnt += kMss;
        if (reno_cnt >= reno) {
            reno += kMss;
            reno_cnt = 0;
        }
    }
    EXPECT_EQ(state.tcp_cwnd, reno);
    EXPECT_EQ(cwnd(), reno);
    EXPECT_GT(cwnd(), 10 * state.last_max_cwnd);  // far beyond what the cubic curve gives in 1 s
    EXPECT_FALSE(ops.in_slow_start(&state));
}

// Ten minutes of congestion avoidance without a loss: the cubic term grows past 2^64 in
// (1/1024 s)^3 x 205 and past 24 and 32 bits far earlier; the window must keep growing.
TEST_F(CubicTest, TenMinuteEpochWithoutLossNeverDrops)
{
    g_now += 1000000;
    state.cwnd = state.tcp_cwnd = state.last_max_cwnd = 200 * kMss;
    lose();
    uint64_t epoch_begin = g_now;
    uint64_t prev = cwnd();
    uint64_t drops = 0;
    while (g_now - epoch_begin < 600ULL * 1000000) {
        g_now += 1000;
        ack(g_now - 50000);
        if (cwnd() < prev) {
            ++drops;
        }
        prev = cwnd();
    }
    EXPECT_EQ(drops, 0u);
    // The curve is far above the window by then, so every ACK added half a packet lately.
    uint64_t before = cwnd();
    g_now += 1000;
    ack(g_now - 50000);
    EXPECT_EQ(cwnd(), before + kMss / 2);
    EXPECT_GT(cwnd(), 100'000'000u);
}

// Whatever mix of ACKs, losses and resets, the window never goes below the minimum.
TEST_F(CubicTest, NeverBelowMinimumWindow)
{
    for (uint32_t min_pkts : {4u, 16u}) {
        fnr_cc_params_t p{};
        p.customize_on = 1;
        p.init_cwnd = 20;  // an initial window below the minimum is taken as configured
        p.min_cwnd = min_pkts;
        init(&p);
        const uint64_t min_bytes = min_pkts * kMss;
        std::mt19937_64 rng(12345 + min_pkts);
        uint64_t last_sent = g_now;
        for (int i = 0; i < 20000; ++i) {
            g_now += 100 + rng() % 5000;
            switch (rng() % 10) {
            case 0:
                ops.on_lost(&state, last_sent, g_now);
                break;
            case 1:
                if (rng() % 20 == 0) {
                    ops.reset_cwnd(&state, g_now);
                }
                break;
            default:
                ack(g_now - 1000 - rng() % 30000, 1 + rng() % kMss);
                break;
            }
            last_sent = g_now - rng() % 2000;
            ASSERT_GE(cwnd(), min_bytes) << "step " << i;
        }
    }
}

}  // namespace
