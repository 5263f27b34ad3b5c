// BBRv2 driven by synthetic delivery-rate samples on a fake clock, phase by phase, with the
// option bits off (0) and on (3, the tunnel's setting) wherever a phase exists under both.
//
// The Link forms the samples a path's send control would hand over: every ACK acknowledges
// `acked` bytes `dt` after the previous one, its rate sample shows bandwidth `bw` over one RTT,
// and the first ACK of each round carries a prior_delivered at least as large as any round
// mark the controller can have set (so it starts a round and a loss round), the others one
// below the round's start. `base` offsets the delivered count, to run a path past 4 GiB.
#include "quic/congestion_control/bbr2.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>

#include "quic/common/clock.h"
#include "quic/congestion_control/sampler.h"

namespace {

constexpr uint64_t kMss = 1436;
constexpr uint64_t kStart = 1'000'000'000;  // fake clock origin, microseconds
constexpr uint64_t kRtt = 50'000;
constexpr uint64_t kBw = 1'000'000;         // BDP 50000 bytes at kRtt
constexpr uint64_t k5GiB = 5ull << 30;

uint64_t g_now = kStart;
uint64_t fake_clock()
{
    return g_now;
}

const fnr_cc_ops_t &ops = fnr_cc_bbr2_ops;

struct Ack {
    uint64_t bw = kBw;
    uint64_t rtt = kRtt;
    bool new_round = false;
    uint32_t acked = 10 * kMss;
    uint64_t dt = 5'000;
    int64_t inflight = -1;        // bytes in flight after the ACK; -1: one BDP of bw
    int64_t prior_inflight = -1;  // before the ACK, also the acked packet's tx_in_flight; -1: inflight
    uint32_t loss = 0;            // packets lost (this ACK's detection and since the packet left)
    bool app_limited = false;
    int64_t sent_ago = -1;        // age of the acknowledged packet; -1: rtt
};

struct Link {
    fnr_sample_t s{};
    fnr_sampler_t sampler{};
    uint64_t total = 0;
    uint64_t round_base = 0;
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
                                                                        : s.bytes_inflight);
        s.rtt = a.rtt;
        s.srtt = a.rtt;
        s.is_app_limited = a.app_limited;
        s.loss = a.loss;
        lost_total += a.loss;
        s.total_acked = total;
        s.po_sent_time = g_now - (a.sent_ago >= 0 ? static_cast<uint64_t>(a.sent_ago) : a.rtt);
        s.tx_in_flight = s.prior_inflight;
        s.lost_pkts = a.loss;
        s.total_lost_pkts = lost_total;
        s.delivery_rate = a.bw;
        return s;
    }
};

class Bbr2Test : public ::testing::TestWithParam<uint32_t> {
protected:
    void SetUp() override
    {
        g_now = kStart;
        fnr_clock_set(fake_clock);
        srandom(7);
        init(GetParam());
    }
    void TearDown() override { fnr_clock_set(nullptr); }

    void init(uint32_t flags, uint64_t base = 0, float loss_thresh = 0, uint32_t loss_min_pkts = 0)
    {
        ASSERT_EQ(ops.size(), sizeof(fnr_bbr2_t));
        st = fnr_bbr2_t{};
        link = Link{};
        link.total = link.round_base = base;
        fnr_cc_params_t p{};
        p.bbr2_option_flags = flags;
        p.bbr2_loss_thresh = loss_thresh;
        p.bbr2_loss_min_pkts = loss_min_pkts;
        fnr_sample_t empty{};
        ops.init_with_sampler(&st, &empty, &p, g_now);
    }

    bool probe_plus() const { return (GetParam() & FNR_BBR2_OPT_PROBE_PLUS) != 0; }

    void ack(const Ack &a) { ops.on_ack_with_sample(&st, &link.make(a)); }

    void round(uint64_t bw, int n = 10, Ack a = {})
    {
        a.bw = bw;
        a.dt = a.rtt / n;
        for (int i = 0; i < n; i++) {
            a.new_round = i == 0;
            ack(a);
        }
    }

    // Flat rounds until start-up and DRAIN are over.
    void to_probe_bw()
    {
        for (int i = 0; i < 20 && st.mode != FNR_BBR_PROBE_BW; i++) {
            round(kBw);
        }
        ASSERT_EQ(st.mode, FNR_BBR_PROBE_BW);
    }

    // Rounds until the PROBE_BW phase is `phase`.
    void to_phase(uint32_t phase, int max_rounds = 200)
    {
        for (int i = 0; i < max_rounds && st.cycle_phase != phase; i++) {
            Ack a{.new_round = true};
            ack(a);
            a.new_round = false;
            for (int j = 1; j < 10 && st.cycle_phase != phase; j++) {
                ack(a);
            }
        }
        ASSERT_EQ(st.cycle_phase, phase);
    }

    fnr_bbr2_t st{};
    Link link;
};

INSTANTIATE_TEST_SUITE_P(Options, Bbr2Test, ::testing::Values(0u, 3u),
                         [](const ::testing::TestParamInfo<uint32_t> &i) { return "opt" + std::to_string(i.param); });

// Phases that only exist without option 0x2 (CRUISE, the timed wait).
class Bbr2PlainTest : public Bbr2Test {};
INSTANTIATE_TEST_SUITE_P(Options, Bbr2PlainTest, ::testing::Values(0u),
                         [](const ::testing::TestParamInfo<uint32_t> &i) { return "opt" + std::to_string(i.param); });
class Bbr2PlusTest : public Bbr2Test {};
INSTANTIATE_TEST_SUITE_P(Options, Bbr2PlusTest, ::testing::Values(3u),
                         [](const ::testing::TestParamInfo<uint32_t> &i) { return "opt" + std::to_string(i.param); });

TEST_P(Bbr2Test, InitDefaults)
{
    EXPECT_EQ(st.mode, FNR_BBR_STARTUP);
    EXPECT_EQ(ops.get_cwnd(&st), 45952u);
    EXPECT_EQ(ops.get_pacing_rate(&st), 132571520u);
    EXPECT_FLOAT_EQ(st.pacing_gain, 2.885f);
    EXPECT_FLOAT_EQ(st.cwnd_gain, 2.0f);
    EXPECT_EQ(st.bw_lo, FNR_BBR2_UNSET);
    EXPECT_EQ(st.inflight_lo, FNR_BBR2_UNSET);
    EXPECT_EQ(st.inflight_hi, FNR_BBR2_UNSET);
    EXPECT_EQ(st.loss_round_delivered, 1u);
    EXPECT_EQ(st.min_rtt, FNR_BBR_UNKNOWN_RTT);
    EXPECT_EQ(st.rttvar_factor, 2u);
    EXPECT_EQ(st.rtt_plus_on, GetParam() & 1);
    EXPECT_EQ(st.probe_plus_on, (GetParam() >> 1) & 1);
    EXPECT_TRUE(ops.in_slow_start(&st));
    EXPECT_EQ(ops.init, nullptr);
    EXPECT_EQ(ops.on_ack, nullptr);

    // The option bits count without customize_on; the window fields are never read.
    fnr_cc_params_t p{};
    p.customize_on = 1;
    p.init_cwnd = 10;
    p.min_cwnd = 10;
    p.bbr2_option_flags = 2;
    fnr_sample_t s{};
    s.srtt = 20'000;
    ops.init_with_sampler(&st, &s, &p, g_now);
    EXPECT_EQ(st.cwnd, 45952u);
    EXPECT_EQ(st.rtt_plus_on, 0);
    EXPECT_EQ(st.probe_plus_on, 1);
    EXPECT_EQ(st.min_rtt, 20'000u);
    EXPECT_EQ(st.pacing_rate, static_cast<uint32_t>(static_cast<float>(45952000000ull / 20'000) * 2.885f));
    EXPECT_EQ(st.pacing_rate_from_rtt, 1);
}

TEST_P(Bbr2Test, StartupEndsOnFullBandwidthThenDrainsToBdp)
{
    // 2.4, 2.45 and 2.49 MB/s all stay below 1.25 x 2 MB/s: three rounds without growth.
    const uint64_t bws[] = {1'000'000, 2'000'000, 2'400'000, 2'450'000, 2'490'000};
    for (int i = 0; i < 4; i++) {
        round(bws[i]);
        ASSERT_EQ(st.full_bw_reached, 0) << i;
        ASSERT_EQ(st.mode, FNR_BBR_STARTUP);
    }
    EXPECT_EQ(st.full_bw, 2'000'000u);
    EXPECT_EQ(st.full_bw_cnt, 2u);
    ack({.bw = bws[4], .new_round = true, .inflight = 500'000});
    EXPECT_EQ(st.full_bw_reached, 1);
    EXPECT_EQ(st.mode, FNR_BBR_DRAIN);
    EXPECT_FLOAT_EQ(st.pacing_gain, 0.75f);
    EXPECT_FLOAT_EQ(st.cwnd_gain, 2.0f);
    EXPECT_EQ(st.bw_latest, 0u);
    EXPECT_EQ(st.inflight_latest, 0u);

    // BDP = 2.49 MB/s x 50 ms = 124500 bytes.
    ack({.bw = bws[4], .inflight = 124'501});
    EXPECT_EQ(st.mode, FNR_BBR_DRAIN);
    ack({.bw = bws[4], .inflight = 124'500});
    EXPECT_EQ(st.mode, FNR_BBR_PROBE_BW);
    EXPECT_EQ(st.rttvar_factor, 1u);
    if (probe_plus()) {
        EXPECT_EQ(st.probe_wait_us, 0u);
    } else {
        EXPECT_GE(st.probe_wait_us, 2'000'000u);
        EXPECT_LT(st.probe_wait_us, 3'000'000u);
    }
    // DOWN, and at once CRUISE since no more than one BDP was in flight.
    EXPECT_EQ(st.cycle_phase, FNR_BBR2_PROBE_CRUISE);
    EXPECT_FLOAT_EQ(st.pacing_gain, 1.0f);
}

TEST_P(Bbr2Test, LossInStartupDropsPacingGainUntilALaterPacketIsAcked)
{
    round(kBw);
    ops.on_lost(&st, g_now - 1000, g_now);
    uint64_t loss_time = g_now;
    EXPECT_EQ(st.recovery_start_time, loss_time);
    EXPECT_TRUE(ops.in_recovery(&st));
    ack({.loss = 1});
    EXPECT_EQ(st.recovery_mode, FNR_BBR2_RECOVERY_LOSS);
    EXPECT_FLOAT_EQ(st.pacing_gain, 1.5f);
    EXPECT_EQ(st.mode, FNR_BBR_STARTUP);
    // A second loss of a packet sent before the reaction does not move it.
    ops.on_lost(&st, loss_time - 1, g_now);
    EXPECT_EQ(st.recovery_start_time, loss_time);
    ack({});
    EXPECT_FLOAT_EQ(st.pacing_gain, 1.5f);
    // The packet sent after the reaction.
    ack({.sent_ago = static_cast<int64_t>(g_now + 5'000 - loss_time - 1)});
    EXPECT_EQ(st.recovery_mode, FNR_BBR2_RECOVERY_NONE);
    EXPECT_EQ(st.recovery_start_time, 0u);
    EXPECT_FLOAT_EQ(st.pacing_gain, 2.885f);
}

// The share of the flight whose loss is too high, and the fewest lost packets that can be, come
// from the parameters; what is not a share of the flight leaves the default 2 %, a minimum of 0
// or 1 the default of one packet.
TEST_P(Bbr2Test, LossThresholdOfTheParametersDecidesWhatIsTooHigh)
{
    // The sample's interval delivered 50000 bytes (34 packets) unless `bw` says otherwise.
    const struct {
        float thresh;
        uint32_t min_pkts;
        uint32_t flight;   // bytes in flight when the acknowledged packet left
        uint32_t lost;
        bool too_high;
        uint64_t bw = kBw;
    } cases[] = {
        {0, 0, 100'000, 1, false},     {0, 0, 100'000, 2, true},       // 2 %: more than 1 of 69
        {0, 0, 8'000, 1, true},                                          // 1 of 5 packets
        {0.15f, 0, 100'000, 10, false}, {0.15f, 0, 100'000, 11, true}, // 15 %: more than 10 of 69
        {1.5f, 0, 100'000, 2, true},   {-0.1f, 0, 100'000, 2, true},   // not a share: 2 %
        // With the parameters' share, a small flight is judged over 40 packets: two losses
        // among a handful is what 5 % random loss gives every few samples.
        {0.15f, 0, 8'000, 1, false},   {0.15f, 2, 8'000, 2, false},
        {0.15f, 2, 8'000, 6, false},   {0.15f, 2, 8'000, 7, true},      // more than 6 of 40
        {0.15f, 2, 100'000, 1, false}, {0.15f, 2, 100'000, 10, false}, // the share still holds
        // and against what the interval delivered (a late ACK counts the losses of more
        // packets than were in flight): 11 of 139 + 11 is not over 15 %, 26 of 139 + 26 is.
        {0.15f, 0, 100'000, 11, false, 4 * kBw}, {0.15f, 0, 100'000, 26, true, 4 * kBw},
    };
    for (const auto &c : cases) {
        init(GetParam(), 0, c.thresh, c.min_pkts);
        to_probe_bw();
        to_phase(FNR_BBR2_PROBE_UP);
        ASSERT_EQ(st.bw_probe_samples, 1);
        ack({.bw = c.bw, .prior_inflight = c.flight, .loss = c.lost});
        const std::string what = std::to_string(c.thresh) + " " + std::to_string(c.min_pkts) + " " +
                                 std::to_string(c.flight) + " " + std::to_string(c.lost) + " " +
                                 std::to_string(c.bw);
        EXPECT_EQ(st.inflight_hi != FNR_BBR2_UNSET, c.too_high) << what;
        EXPECT_EQ(st.cycle_phase == FNR_BBR2_PROBE_UP, !c.too_high) << what;
    }
}

TEST_P(Bbr2Test, StartupEndsOnExcessiveLossInRecovery)
{
    // Eight lossy ACKs in one loss round (the one ending it included), more than 2 % of the
    // packets in flight lost, in recovery: start-up ends with inflight_hi = one BDP. Seven do not.
    for (int lossy : {6, 7}) {
        init(GetParam());
        round(kBw);
        ack({.new_round = true});
        ops.on_lost(&st, g_now, g_now);
        for (int i = 0; i < lossy; i++) {
            ack({.loss = 1});
        }
        ASSERT_EQ(st.recovery_mode, FNR_BBR2_RECOVERY_LOSS);
        // tx_in_flight 100000 bytes = 69 packets: more than 1 lost is over 2 %.
        ack({.new_round = true, .prior_inflight = 100'000, .loss = 2});
        if (lossy == 6) {
            EXPECT_EQ(st.full_bw_reached, 0);
            EXPECT_EQ(st.loss_events, 0);
            EXPECT_EQ(st.inflight_hi, FNR_BBR2_UNSET);
            continue;
        }
        EXPECT_EQ(st.full_bw_reached, 1);
        EXPECT_LT(st.full_bw_cnt, 3u);  // not the bandwidth test
        EXPECT_EQ(st.inflight_hi, 50'000u);
        EXPECT_NE(st.mode, FNR_BBR_STARTUP);
    }
}

TEST_P(Bbr2PlainTest, LossesInCruiseCutLowerBoundsOncePerLossRound)
{
    for (uint64_t base : {uint64_t{0}, k5GiB}) {
        SCOPED_TRACE(base);
        init(GetParam(), base);
        to_probe_bw();
        ASSERT_EQ(st.cycle_phase, FNR_BBR2_PROBE_CRUISE);
        st.rounds_since_probe = 0;
        uint32_t cwnd = st.cwnd;
        ASSERT_EQ(st.bw_lo, FNR_BBR2_UNSET);

        ack({.bw = 600'000, .new_round = true, .dt = 1});
        for (int i = 0; i < 5; i++) {
            ack({.bw = 600'000, .dt = 1, .loss = 1});
            // Nothing is cut inside the loss round.
            ASSERT_EQ(st.loss_round_start, 0) << i;
            ASSERT_EQ(st.bw_lo, FNR_BBR2_UNSET) << i;
        }
        cwnd = st.cwnd;
        ack({.bw = 600'000, .new_round = true, .dt = 1});
        EXPECT_EQ(st.loss_round_start, 1);
        ASSERT_EQ(st.cycle_phase, FNR_BBR2_PROBE_CRUISE);
        // bw_lo = max(bw_latest 600000, 0.7 x max_bw 1000000); inflight_lo = max(30000, 0.7 x cwnd).
        EXPECT_EQ(st.bw_lo, 700'000u);
        EXPECT_EQ(st.inflight_lo, static_cast<uint32_t>(static_cast<float>(cwnd) * 0.7f));
        EXPECT_EQ(ops.get_bandwidth_estimate(&st), 700'000u);
        EXPECT_EQ(st.pacing_rate, static_cast<uint32_t>(700'000.0f * st.pacing_gain * 0.99f));
        EXPECT_LE(st.cwnd, st.inflight_lo);
    }
}

// With the parameters' loss threshold a loss round cuts the lower bounds only when its losses
// are over that share of its packets (judged over at least 40): rounds at 5 % random loss leave
// the model alone however many there are, a round losing a fifth of its packets still cuts.
// Without the parameters any loss cuts, round after round.
TEST_P(Bbr2PlainTest, LossRoundsCutLowerBoundsOverTheThresholdsShare)
{
    const struct {
        const char *name;
        float thresh;
        uint32_t acks;     // per round, of `pkts` packets each
        uint32_t pkts;
        uint32_t lost;     // per round, one on each of the first ACKs
        int rounds;
        bool cut;
    } cases[] = {
        {"default, 1 of 50", 0, 5, 10, 1, 1, true},
        {"15 %, 5 % for 20 rounds", 0.15f, 6, 10, 3, 20, false},
        {"15 %, 2 of a round of 4", 0.15f, 4, 1, 2, 10, false},
        {"15 %, 12 of 50", 0.15f, 5, 10, 12, 1, true},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        init(GetParam(), 0, c.thresh, c.thresh > 0 ? 2 : 0);
        to_probe_bw();
        ASSERT_EQ(st.cycle_phase, FNR_BBR2_PROBE_CRUISE);
        const uint32_t cwnd = st.cwnd;
        ack({.new_round = true, .dt = 1});
        for (int r = 0; r < c.rounds; r++) {
            st.rounds_since_probe = 0;
            for (uint32_t i = 0; i < c.acks; i++) {
                const uint32_t lost = i + 1 < c.acks ? c.lost / (c.acks - 1) + (i < c.lost % (c.acks - 1) ? 1 : 0) : 0;
                ack({.acked = c.pkts * static_cast<uint32_t>(kMss), .dt = 1, .loss = lost});
            }
            ack({.new_round = true, .dt = 1});
            ASSERT_EQ(st.loss_round_start, 1);
            ASSERT_EQ(st.cycle_phase, FNR_BBR2_PROBE_CRUISE);
        }
        EXPECT_EQ(st.bw_lo != FNR_BBR2_UNSET, c.cut);
        EXPECT_EQ(st.inflight_lo != FNR_BBR2_UNSET, c.cut);
        if (!c.cut) {
            EXPECT_EQ(ops.get_bandwidth_estimate(&st), kBw);
            EXPECT_GE(st.cwnd, cwnd);
        }
    }
}

// Losses that prove spurious take their reaction back: notified after the loss round ended, the
// cut lower bounds come back (no bound) and the recovery ends; notified inside the loss round,
// the round forgets its losses and cuts nothing. A notice for another loss changes nothing.
TEST_P(Bbr2PlainTest, SpuriousLossesTakeTheCutBack)
{
    struct Case {
        const char *name;
        bool after_round;   // the notice comes after the loss round ended
        bool right_loss;    // it names the loss the reaction answered
    };
    const Case cases[] = {
        {"after the loss round", true, true},
        {"inside the loss round", false, true},
        {"another loss", true, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        init(GetParam());
        to_probe_bw();
        ASSERT_EQ(st.cycle_phase, FNR_BBR2_PROBE_CRUISE);
        st.rounds_since_probe = 0;
        ack({.new_round = true, .dt = 1});
        const uint32_t cwnd = st.cwnd;
        const uint64_t lost_sent = g_now - 1000;
        ops.on_lost(&st, lost_sent, g_now);
        ack({.dt = 1, .loss = 1});
        ASSERT_EQ(st.recovery_mode, FNR_BBR2_RECOVERY_LOSS);
        if (c.after_round) {
            ack({.new_round = true, .dt = 1});
            ASSERT_NE(st.bw_lo, FNR_BBR2_UNSET);
        }
        ops.on_spurious_loss(&st, c.right_loss ? lost_sent : lost_sent + 1, g_now);
        if (!c.right_loss) {
            EXPECT_NE(st.bw_lo, FNR_BBR2_UNSET);
            EXPECT_TRUE(ops.in_recovery(&st));
            continue;
        }
        EXPECT_FALSE(ops.in_recovery(&st));
        EXPECT_EQ(st.recovery_mode, FNR_BBR2_RECOVERY_NONE);
        if (!c.after_round) {
            EXPECT_EQ(st.loss_in_round, 0);
            ack({.new_round = true, .dt = 1});
            EXPECT_EQ(st.loss_round_start, 1);
        }
        EXPECT_EQ(st.bw_lo, FNR_BBR2_UNSET);
        EXPECT_EQ(st.inflight_lo, FNR_BBR2_UNSET);
        EXPECT_EQ(ops.get_bandwidth_estimate(&st), kBw);
        EXPECT_GE(st.cwnd, cwnd);
    }
}

// A loss round ends only when a packet sent after its start is acknowledged, also after 4 GiB
// on one path (a 32-bit copy of the delivered count ended one on every ACK).
TEST_P(Bbr2Test, LossRoundsPastFourGiB)
{
    init(GetParam(), k5GiB);
    round(kBw);
    EXPECT_GT(st.loss_round_delivered, 1ull << 32);
    int starts = 0;
    uint64_t base_bw = kBw;
    for (int r = 0; r < 3; r++) {
        base_bw = base_bw * 13 / 10;  // still in start-up
        for (int i = 0; i < 10; i++) {
            ack({.bw = base_bw + 1000 * static_cast<uint64_t>(9 - i), .new_round = i == 0});
            starts += st.loss_round_start;
        }
        // bw_latest is the largest sample of the round (its first), not the last ACK's.
        EXPECT_GT(st.bw_latest, base_bw + 8000);
    }
    EXPECT_EQ(st.mode, FNR_BBR_STARTUP);
    EXPECT_EQ(starts, 3);
}

TEST_P(Bbr2Test, LossAboveTwoPercentInUpSetsInflightHiAndEndsProbe)
{
    to_probe_bw();
    to_phase(FNR_BBR2_PROBE_UP);
    ASSERT_EQ(st.bw_probe_samples, 1);
    EXPECT_FLOAT_EQ(st.pacing_gain, 1.25f);
    ASSERT_EQ(st.inflight_hi, FNR_BBR2_UNSET);

    // 1 of 69 packets (1.4 %) is not too much.
    ack({.prior_inflight = 100'000, .loss = 1});
    EXPECT_EQ(st.cycle_phase, FNR_BBR2_PROBE_UP);
    EXPECT_EQ(st.inflight_hi, FNR_BBR2_UNSET);
    // 2 of 69 is.
    ack({.prior_inflight = 100'000, .loss = 2});
    EXPECT_EQ(st.inflight_hi, 100'000u);  // max(tx_in_flight, 0.7 x min(BDP, cwnd))
    EXPECT_EQ(st.prev_probe_too_high, 1);
    EXPECT_EQ(st.bw_probe_samples, 0);
    EXPECT_NE(st.cycle_phase, FNR_BBR2_PROBE_UP);
    EXPECT_LE(st.cwnd, 100'000u);
    // The losses of the probe leave the lower bounds alone at the end of the loss round.
    ack({.new_round = true, .prior_inflight = 0});
    EXPECT_EQ(st.loss_round_start, 1);
    EXPECT_EQ(st.bw_lo, FNR_BBR2_UNSET);
    EXPECT_EQ(st.inflight_lo, FNR_BBR2_UNSET);

    // A clean sample that had more in flight raises the bound.
    ack({.prior_inflight = 120'000});
    EXPECT_EQ(st.inflight_hi, 120'000u);
}

TEST_P(Bbr2Test, InflightHiGrowsWhileCleanProbesFillIt)
{
    to_probe_bw();
    to_phase(FNR_BBR2_PROBE_UP);
    // A bound learned earlier, reached by the window.
    st.inflight_hi = st.cwnd = 60 * kMss;
    st.probe_up_acks = 0;
    st.probe_up_cnt = 30;
    uint32_t hi = st.inflight_hi;
    // Not cwnd-limited: no credit.
    ack({.dt = 1, .prior_inflight = 0});
    EXPECT_EQ(st.probe_up_acks, 0u);
    // Cwnd-limited: 10 segments per ACK, 30 per 1436-byte step.
    for (int i = 0; i < 3; i++) {
        ack({.dt = 1, .prior_inflight = static_cast<int64_t>(st.cwnd)});
    }
    EXPECT_EQ(st.inflight_hi, hi + kMss);
    EXPECT_EQ(st.probe_up_acks, 0u);
    // A round start doubles the growth: cnt = (cwnd / 1436) >> rounds so far.
    uint8_t rounds = st.probe_up_rounds;
    ack({.new_round = true, .dt = 1, .prior_inflight = static_cast<int64_t>(st.cwnd)});
    EXPECT_EQ(st.probe_up_rounds, rounds + 1);
    EXPECT_EQ(st.probe_up_cnt, std::max<uint32_t>((st.cwnd / kMss) >> rounds, 1));
}

TEST_P(Bbr2PlainTest, CruiseWindowKeepsHeadroomBelowInflightHi)
{
    to_probe_bw();
    ASSERT_EQ(st.cycle_phase, FNR_BBR2_PROBE_CRUISE);
    struct Case {
        uint32_t inflight_hi, cap;
    };
    const Case cases[] = {
        {100'000, 85'000},  // 15 % headroom
        {10'000, 8'500},
        {9'000, 7'564},     // at least 1436 bytes
        {6'000, 5'744},     // never below the minimum window
        {1'000, 5'744},     // inflight_hi below its headroom
    };
    for (const Case &c : cases) {
        st.inflight_hi = c.inflight_hi;
        ack({.dt = 1, .prior_inflight = 0});
        ASSERT_EQ(st.cycle_phase, FNR_BBR2_PROBE_CRUISE);
        EXPECT_EQ(st.cwnd, c.cap) << c.inflight_hi;
    }
}

TEST_P(Bbr2PlainTest, DownWaitsForTheProbeTimeOrRenoRounds)
{
    to_probe_bw();
    // Time: without round starts CRUISE waits probe_wait_us.
    uint64_t due = st.cycle_stamp + st.probe_wait_us;
    st.rounds_since_probe = 0;
    while (g_now + 10'000 <= due) {
        ack({.dt = 10'000});
        ASSERT_EQ(st.cycle_phase, FNR_BBR2_PROBE_CRUISE);
    }
    g_now = due;
    ack({.dt = 1});
    EXPECT_EQ(st.cycle_phase, FNR_BBR2_PROBE_REFILL);
    EXPECT_EQ(st.ack_phase, FNR_BBR2_ACKS_REFILLING);
    // REFILL lasts a round, then UP.
    ack({.dt = 1});
    EXPECT_EQ(st.cycle_phase, FNR_BBR2_PROBE_REFILL);
    ack({.new_round = true, .dt = 1});
    EXPECT_EQ(st.cycle_phase, FNR_BBR2_PROBE_UP);
    EXPECT_FLOAT_EQ(st.pacing_gain, 1.25f);
    // UP ends once it lasted a min RTT with 1.25 BDP (62500) in flight; DOWN holds while more
    // than one BDP is in flight.
    ack({.dt = kRtt, .prior_inflight = 62'500});
    EXPECT_EQ(st.cycle_phase, FNR_BBR2_PROBE_UP);
    ack({.dt = 1, .prior_inflight = 62'499});
    EXPECT_EQ(st.cycle_phase, FNR_BBR2_PROBE_UP);
    ack({.dt = 1, .prior_inflight = 62'500});
    EXPECT_EQ(st.cycle_phase, FNR_BBR2_PROBE_DOWN);
    EXPECT_FLOAT_EQ(st.pacing_gain, 0.75f);
    ack({.dt = 1, .prior_inflight = 50'001});
    EXPECT_EQ(st.cycle_phase, FNR_BBR2_PROBE_DOWN);

    // Rounds: the next probe comes after BDP / 1436 = 34 rounds (well before 2 s).
    uint8_t start = st.rounds_since_probe;
    int rounds = 0;
    while (st.cycle_phase != FNR_BBR2_PROBE_REFILL && rounds < 100) {
        round(kBw, 2, {.prior_inflight = 50'001});
        rounds++;
    }
    EXPECT_EQ(rounds, 34 - start);
    EXPECT_LT(rounds * kRtt, 2'000'000u);
}

TEST_P(Bbr2PlusTest, ProbesGatedByRoundRtt)
{
    to_probe_bw();
    // No wait: the ACK after DOWN and CRUISE already moved on to REFILL.
    ack({.dt = 1});
    EXPECT_EQ(st.cycle_phase, FNR_BBR2_PROBE_REFILL);
    // REFILL -> PRE_UP on a round start, at 1.1.
    ack({.new_round = true, .dt = 1});
    EXPECT_EQ(st.cycle_phase, FNR_BBR2_PROBE_PRE_UP);
    EXPECT_FLOAT_EQ(st.pacing_gain, 1.1f);
    EXPECT_EQ(st.last_round_srtt, kRtt);
    // The RTT of this round rose by more than 2 ms (50 ms -> 52.5 ms): back to DOWN, no probe.
    ack({.rtt = 70'000, .dt = 1});
    EXPECT_EQ(st.current_round_srtt, 52'500u);
    ack({.new_round = true, .dt = 1});
    EXPECT_EQ(st.last_round_srtt, 52'500u);
    EXPECT_EQ(st.current_round_srtt, kRtt);
    EXPECT_EQ(st.cycle_phase, FNR_BBR2_PROBE_DOWN);
    EXPECT_FLOAT_EQ(st.pacing_gain, 0.75f);

    // Again with a flat RTT: PRE_UP -> UP.
    ack({.dt = 1});
    ASSERT_EQ(st.cycle_phase, FNR_BBR2_PROBE_REFILL);
    ack({.new_round = true, .dt = 1});
    ASSERT_EQ(st.cycle_phase, FNR_BBR2_PROBE_PRE_UP);
    ack({.new_round = true, .dt = 1});
    ASSERT_EQ(st.cycle_phase, FNR_BBR2_PROBE_UP);
    EXPECT_EQ(st.bw_probe_samples, 1);
    EXPECT_EQ(st.max_bw_before_probe, 1'000'000u);

    // The pipe is full after a min RTT: with 20 % more bandwidth UP starts again (without new
    // probe samples), otherwise DOWN.
    st.bw_probe_samples = 0;
    ack({.bw = 1'200'000, .dt = kRtt + 1, .prior_inflight = 80'000});
    EXPECT_EQ(st.cycle_phase, FNR_BBR2_PROBE_UP);
    EXPECT_EQ(st.bw_probe_samples, 0);
    EXPECT_EQ(st.max_bw_before_probe, 1'200'000u);
    ack({.bw = 1'300'000, .dt = kRtt + 1, .prior_inflight = 90'000});
    EXPECT_EQ(st.cycle_phase, FNR_BBR2_PROBE_DOWN);
}

// With option 0x1 the pipe a probe must fill holds the RTT variation's room, as the window does:
// at an srtt of four minimum RTTs (a host's delays on a sub-millisecond path) 1.25 BDP is not
// full, and the probe that ended there left the upper bound where it was.
TEST_P(Bbr2PlusTest, ProbeUpFillsThePipeWithTheRttRoom)
{
    to_probe_bw();
    to_phase(FNR_BBR2_PROBE_UP);
    // 1.25 BDP is 62500 bytes; the room is 1000000 x (200 - 50) ms = 150000 more.
    ack({.rtt = 4 * kRtt, .dt = kRtt + 1, .prior_inflight = 100'000});
    EXPECT_EQ(st.cycle_phase, FNR_BBR2_PROBE_UP);
    EXPECT_EQ(st.min_rtt, kRtt);
    ack({.rtt = 4 * kRtt, .dt = 1, .prior_inflight = 213'000});
    EXPECT_EQ(st.cycle_phase, FNR_BBR2_PROBE_DOWN);
}

// The bandwidth maximum does not move on when a round's RTT rose while the flow was
// application-limited (an inner flow below the link's rate on a host whose RTT samples jump):
// it followed the flow's own rate, and the pacer held the flow when it grew.
TEST_P(Bbr2PlusTest, AnApplicationLimitedRttRiseKeepsTheBandwidthMaximum)
{
    for (bool app_limited : {true, false}) {
        SCOPED_TRACE(app_limited);
        init(GetParam());
        to_probe_bw();
        st.cycle_phase = FNR_BBR2_PROBE_DOWN;   // judged on DOWN's ACK, before it moves on
        st.bw_hi[0] = 2'000'000;
        st.bw_hi[1] = 500'000;
        st.last_round_srtt = kRtt;
        st.current_round_srtt = 2 * kRtt;
        ack({.bw = 400'000, .dt = 1, .app_limited = app_limited});
        EXPECT_EQ(st.bw_hi[0], app_limited ? 2'000'000u : 500'000u);
    }
}

// With option 0x2 DOWN hands over to REFILL on its next ACK, before the round that would end
// the probe's feedback. Losses of the later phases are not the probe's: at 1 % random loss
// every one of them cut inflight_hi to what happened to be in flight, a ratchet no probe undid.
TEST_P(Bbr2PlusTest, OnlyTheProbesOwnLossesCutInflightHi)
{
    to_probe_bw();
    to_phase(FNR_BBR2_PROBE_UP);
    ASSERT_EQ(st.bw_probe_samples, 1);
    // The pipe is full: DOWN, then REFILL on the next ACK.
    ack({.dt = kRtt + 1, .prior_inflight = 80'000});
    ASSERT_EQ(st.cycle_phase, FNR_BBR2_PROBE_DOWN);
    ack({.dt = 1});
    ASSERT_EQ(st.cycle_phase, FNR_BBR2_PROBE_REFILL);

    // 3 of 34 packets lost (over 2 %) in REFILL and in PRE_UP: no cut.
    const Ack lossy{.dt = 1, .prior_inflight = 50'000, .loss = 3};
    ack(lossy);
    EXPECT_EQ(st.inflight_hi, FNR_BBR2_UNSET);
    ack({.new_round = true, .dt = 1});
    ASSERT_EQ(st.cycle_phase, FNR_BBR2_PROBE_PRE_UP);
    ack(lossy);
    EXPECT_EQ(st.inflight_hi, FNR_BBR2_UNSET);
    EXPECT_EQ(st.prev_probe_too_high, 0);

    // The next probe's own losses still count.
    ack({.new_round = true, .dt = 1});
    ASSERT_EQ(st.cycle_phase, FNR_BBR2_PROBE_UP);
    ASSERT_EQ(st.bw_probe_samples, 1);
    ack(lossy);
    EXPECT_EQ(st.inflight_hi, 50'000u);
    EXPECT_EQ(st.prev_probe_too_high, 1);
}

TEST_P(Bbr2Test, ProbeRttAfterShortTermMinimumExpires)
{
    to_probe_bw();
    uint64_t stamp = st.probe_rtt_min_stamp;
    while (g_now + 10'000 <= stamp + 2'500'000) {
        ack({.rtt = 60'000, .dt = 10'000});
        ASSERT_NE(st.mode, FNR_BBR_PROBE_RTT);
    }
    uint32_t cwnd = st.cwnd;
    ack({.rtt = 60'000, .dt = 10'001, .inflight = 200'000});
    ASSERT_EQ(st.mode, FNR_BBR_PROBE_RTT);
    EXPECT_EQ(st.min_rtt, 60'000u);
    EXPECT_FLOAT_EQ(st.pacing_gain, 1.0f);
    EXPECT_FLOAT_EQ(st.cwnd_gain, 1.0f);
    EXPECT_EQ(st.ack_phase, FNR_BBR2_ACKS_PROBE_STOPPING);
    EXPECT_GE(st.prior_cwnd, cwnd);
    EXPECT_NE(link.sampler.ctl_app_limited, 0u);
    // The window is 0.75 BDP of the model bandwidth (min(max_bw, bw_lo)) plus the room for ACK
    // aggregation, at least 5744: these ACKs bring 14360 bytes every 10 ms against 1 MB/s, so the
    // room is at its cap of 100 ms of bandwidth.
    uint32_t bdp = static_cast<uint32_t>(static_cast<float>(ops.get_bandwidth_estimate(&st) * 60'000ull / 1'000'000) * 0.75f);
    EXPECT_EQ(bdp, 45'000u);
    EXPECT_GE(std::max(st.extra_acked[0], st.extra_acked[1]), 100'000u);
    EXPECT_EQ(st.cwnd, 145'000u);
    EXPECT_EQ(st.probe_rtt_done_stamp, 0u);

    ack({.rtt = 60'000, .dt = 1, .inflight = 1000});
    ASSERT_EQ(st.probe_rtt_done_stamp, g_now + 200'000);
    uint64_t done = st.probe_rtt_done_stamp;
    round(kBw, 2, {.rtt = 60'000, .inflight = 1000});
    EXPECT_EQ(st.probe_rtt_round_done, 1);
    EXPECT_EQ(st.mode, FNR_BBR_PROBE_RTT);
    g_now = done - 1;
    ack({.rtt = 60'000, .dt = 1, .inflight = 1000, .prior_inflight = 1000});
    EXPECT_EQ(st.mode, FNR_BBR_PROBE_BW);
    EXPECT_EQ(st.cycle_phase, FNR_BBR2_PROBE_CRUISE);
    EXPECT_EQ(st.probe_rtt_min_stamp, done);
    EXPECT_EQ(st.bw_lo, FNR_BBR2_UNSET);
    EXPECT_EQ(st.inflight_lo, FNR_BBR2_UNSET);
    EXPECT_GT(st.cwnd, 145'000u);  // the saved window is back
}

// 200 Mbit/s with a 100 us minimum RTT, and a peer that acknowledges every 10th packet (14360
// bytes an ACK, one every 574 us at the link's rate): 0.75 BDP is 1875 bytes, under the minimum
// window of 4 packets, which the peer would only acknowledge when its ACK delay runs out.
// PROBE_RTT keeps the room for one ACK's worth of aggregation, and drains to that same window.
TEST_P(Bbr2Test, ProbeRttOnASubMillisecondPathKeepsOneAckInFlight)
{
    constexpr uint64_t kFastBw = 25'000'000;
    const uint32_t batch = static_cast<uint32_t>(10 * kMss);
    Ack a{.bw = kFastBw, .rtt = 100, .new_round = true, .acked = batch, .dt = 574};
    for (int i = 0; i < 100 && st.mode != FNR_BBR_PROBE_BW; i++) {
        ack(a);
    }
    ASSERT_EQ(st.mode, FNR_BBR_PROBE_BW);
    // RTT samples above the minimum until the short-term window runs out.
    a.rtt = 150;
    for (int i = 0; i < 10'000 && st.mode != FNR_BBR_PROBE_RTT; i++) {
        ack(a);
    }
    ASSERT_EQ(st.mode, FNR_BBR_PROBE_RTT);
    const uint32_t bdp = static_cast<uint32_t>(static_cast<float>(kFastBw * 100 / 1'000'000) * 0.75f);
    ASSERT_LT(bdp, 5744u);
    EXPECT_GE(st.cwnd, bdp + batch);
    EXPECT_LE(st.cwnd, bdp + 3 * batch);
    // In flight down to that window starts the 200 ms, and PROBE_RTT ends as usual.
    a.inflight = st.cwnd;
    ack(a);
    ASSERT_NE(st.probe_rtt_done_stamp, 0u);
    EXPECT_GE(st.cwnd, bdp + batch);
    const uint64_t done = st.probe_rtt_done_stamp;
    while (g_now < done && st.mode == FNR_BBR_PROBE_RTT) {
        ack(a);
        ASSERT_GE(st.cwnd, bdp + batch);
    }
    ack(a);
    EXPECT_EQ(st.mode, FNR_BBR_PROBE_BW);
}

TEST_P(Bbr2Test, ProbeRttFromStartupReturnsToStartup)
{
    round(kBw);
    g_now += 2'500'001;
    ack({.rtt = 60'000, .inflight = 1000});
    ASSERT_EQ(st.mode, FNR_BBR_PROBE_RTT);
    ASSERT_NE(st.probe_rtt_done_stamp, 0u);
    // An idle restart once the time is up ends it too.
    g_now = st.probe_rtt_done_stamp;
    ops.restart_from_idle(&st, link.total, g_now);
    EXPECT_EQ(st.mode, FNR_BBR_STARTUP);
    EXPECT_FLOAT_EQ(st.pacing_gain, 2.885f);
    EXPECT_FLOAT_EQ(st.cwnd_gain, 2.0f);
    EXPECT_EQ(st.rttvar_factor, 2u);
    EXPECT_EQ(st.idle_restart, 1);
    // An idle restart holds PROBE_RTT off until data is delivered again.
    g_now += 2'500'001;
    ack({.bw = 0, .rtt = 70'000, .dt = 0});
    EXPECT_EQ(st.mode, FNR_BBR_STARTUP);
}

TEST_P(Bbr2Test, ResetCwndAndReturnOfTheSavedWindow)
{
    round(kBw);
    round(kBw);
    uint32_t cwnd = st.cwnd;
    ASSERT_GT(cwnd, 45952u);
    ops.reset_cwnd(&st, g_now);
    uint64_t reset_at = g_now;
    EXPECT_EQ(st.cwnd, 5744u);
    EXPECT_EQ(st.prior_cwnd, cwnd);
    EXPECT_EQ(st.recovery_mode, FNR_BBR2_RECOVERY_RESET);
    EXPECT_EQ(st.congestion_reset_time, reset_at);
    EXPECT_EQ(st.full_bw, 0u);
    EXPECT_EQ(st.inflight_hi, FNR_BBR2_UNSET);  // not set in STARTUP
    // Losses change nothing while mode 2 lasts.
    ops.on_lost(&st, g_now, g_now);
    EXPECT_EQ(st.recovery_start_time, 0u);
    // ACKs of packets sent before the reset keep mode 2 (and the small window).
    ack({.acked = kMss, .dt = 1000});
    EXPECT_EQ(st.recovery_mode, FNR_BBR2_RECOVERY_RESET);
    EXPECT_LT(st.cwnd, cwnd);
    // The first packet sent after the reset restores the saved window.
    ack({.acked = kMss, .dt = 1000, .sent_ago = 1000});
    EXPECT_EQ(st.recovery_mode, FNR_BBR2_RECOVERY_NONE);
    EXPECT_GE(st.cwnd, cwnd);
}

TEST_P(Bbr2Test, ResetCwndOutsideProbingSetsInflightHi)
{
    // Without option 0x2 the path is in CRUISE now, with it in REFILL (a probing phase, where
    // the bound stays unset).
    to_probe_bw();
    bool probing = st.cycle_phase == FNR_BBR2_PROBE_REFILL;
    EXPECT_EQ(probing, probe_plus());
    uint32_t cwnd = st.cwnd;
    ops.reset_cwnd(&st, g_now);
    EXPECT_EQ(st.inflight_hi, probing ? FNR_BBR2_UNSET : cwnd);
    EXPECT_EQ(st.cwnd, 5744u);
}

// The slots stamp the time they are given, not the process clock (which runs far ahead here).
TEST_P(Bbr2Test, SlotsStampTheTimeTheyAreGiven)
{
    const uint64_t t = g_now + 1000;
    g_now += 50'000'000;
    fnr_cc_params_t p{};
    p.bbr2_option_flags = GetParam();
    fnr_sample_t empty{};
    ops.init_with_sampler(&st, &empty, &p, t);
    EXPECT_EQ(st.min_rtt_stamp, t);
    EXPECT_EQ(st.probe_rtt_min_stamp, t);
    EXPECT_EQ(st.ack_epoch_start, t);
    ops.on_lost(&st, t - 10, t + 1);
    EXPECT_EQ(st.recovery_start_time, t + 1);
    ops.reset_cwnd(&st, t + 2);
    EXPECT_EQ(st.congestion_reset_time, t + 2);
    ops.restart_from_idle(&st, 0, t + 3);
    EXPECT_EQ(st.ack_epoch_start, t + 3);
}

TEST_P(Bbr2Test, RestartFromIdleInProbeBw)
{
    to_probe_bw();
    st.pacing_rate = 5;
    ops.restart_from_idle(&st, link.total, g_now);
    EXPECT_EQ(st.idle_restart, 1);
    EXPECT_EQ(st.ack_epoch_start, g_now);
    EXPECT_EQ(st.ack_epoch_acked, 0u);
    EXPECT_EQ(st.pacing_rate, static_cast<uint32_t>(static_cast<float>(kBw) * 0.99f));
}

TEST_P(Bbr2Test, RttVariationAllowance)
{
    // Option 0x1: once the maximum RTT of the last rounds reaches (rttvar_factor + 1) min RTTs,
    // the window target gains bw x (srtt - min_rtt).
    // The same samples with the bit on and off: 1 MB/s x (110 ms - 50 ms) apart.
    auto run = [&](uint32_t flags) {
        g_now = kStart;
        srandom(7);
        init(flags);
        to_probe_bw();
        st.rounds_since_probe = 0;
        st.probe_wait_us = 100'000'000;
        for (int i = 0; i < 30; i++) {
            ack({.rtt = 110'000, .dt = 1, .prior_inflight = 0});
        }
        return st.cwnd;
    };
    uint32_t with = run(GetParam() | FNR_BBR2_OPT_RTT_PLUS);
    uint32_t without = run(GetParam() & ~FNR_BBR2_OPT_RTT_PLUS);
    EXPECT_EQ(with, without + 60'000);
}

TEST_P(Bbr2Test, InfoGetters)
{
    to_probe_bw();
    const fnr_cc_info_ops_t *info = ops.info_ops;
    ASSERT_NE(info, nullptr);
    EXPECT_EQ(info->get_mode(&st), FNR_BBR_PROBE_BW);
    EXPECT_EQ(info->get_min_rtt(&st), kRtt);
    EXPECT_EQ(info->get_full_bw_reached(&st), 1);
    EXPECT_EQ(info->get_packet_conservation(&st), 0);
    EXPECT_EQ(info->get_recovery_mode(&st), 0);
    EXPECT_FLOAT_EQ(info->get_pacing_gain(&st), st.pacing_gain);
    EXPECT_FLOAT_EQ(info->get_cwnd_gain(&st), 2.0f);
}

}  // namespace
