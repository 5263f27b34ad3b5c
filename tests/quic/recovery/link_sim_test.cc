// Congestion control and loss recovery over the simulated bottleneck: the real send control with
// each controller's ops table, named link profiles, and the outcomes a user would notice
// (utilisation, queueing delay, no window collapse without loss).
#include "tests/support/link_sim.h"

#include <gtest/gtest.h>

#include <cstdio>

#include "quic/congestion_control/bbr.h"
#include "quic/congestion_control/bbr2.h"
#include "quic/congestion_control/cubic.h"

namespace {

constexpr uint64_t kMbit = 1000000;

// Buffer of one bandwidth-delay product.
uint64_t bdp_bytes(uint64_t rate_bps, uint64_t one_way_us)
{
    return rate_bps / 8 * (2 * one_way_us) / 1000000;
}

LinkSimConfig profile(uint64_t rate_bps, uint64_t one_way_us, double loss, const fnr_cc_ops_t *cc)
{
    LinkSimConfig c;
    c.rate_bps = rate_bps;
    c.delay_us = one_way_us;
    c.buffer_bytes = bdp_bytes(rate_bps, one_way_us);
    c.loss = loss;
    c.cc = cc;
    c.duration_us = 20000000;
    c.warmup_us = 3000000;
    return c;
}

struct Scenario {
    const char *name;
    uint64_t rate_bps;
    uint64_t one_way_us;
    double loss;
    double min_util;
};

class CubicLink : public ::testing::TestWithParam<Scenario> {};

TEST_P(CubicLink, FillsTheBottleneckWithoutCollapse)
{
    const Scenario &s = GetParam();
    LinkSimConfig cfg = profile(s.rate_bps, s.one_way_us, s.loss, &fnr_cc_cubic_ops);
    LinkSimResult r = run_link_sim(cfg);
    SCOPED_TRACE(r.describe());
    std::printf("%s\n", r.describe().c_str());
    EXPECT_FALSE(r.protocol_error);
    EXPECT_GE(r.utilisation, s.min_util);
    EXPECT_LE(r.utilisation, 1.01);
    // The queue never holds more than its buffer; on average well below it.
    double buffer_time = static_cast<double>(cfg.buffer_bytes) * 8e6 / static_cast<double>(cfg.rate_bps);
    EXPECT_LE(static_cast<double>(r.max_queue_delay_us), buffer_time + 1000);
    EXPECT_LT(r.mean_queue_delay_us, 0.9 * buffer_time);
    // The window only shrinks after a declared loss, and never falls to the minimum.
    EXPECT_EQ(r.unexplained_cwnd_drops, 0u);
    EXPECT_GT(r.min_cwnd_after_warmup, 4u * 1436u);
    EXPECT_LE(r.pto_count_max, 1u);
}

INSTANTIATE_TEST_SUITE_P(Profiles, CubicLink,
                         ::testing::Values(Scenario{"20mbit_40ms_clean", 20 * kMbit, 20000, 0.0, 0.90},
                                           Scenario{"20mbit_40ms_1pct", 20 * kMbit, 20000, 0.01, 0.15},
                                           Scenario{"100mbit_10ms_clean", 100 * kMbit, 5000, 0.0, 0.90}),
                         [](const auto &info) { return std::string(info.param.name); });

TEST(CubicLink, LossFreeBigBufferNeverShrinks)
{
    // A buffer far larger than the window ever grows in this run: no loss at all, so the
    // window must never go down.
    LinkSimConfig cfg = profile(20 * kMbit, 20000, 0.0, &fnr_cc_cubic_ops);
    cfg.buffer_bytes = 64ULL << 20;
    cfg.duration_us = 6000000;
    cfg.warmup_us = 1000000;
    LinkSimResult r = run_link_sim(cfg);
    SCOPED_TRACE(r.describe());
    std::printf("%s\n", r.describe().c_str());
    EXPECT_EQ(r.packets_lost, 0u);
    EXPECT_EQ(r.tail_drops, 0u);
    EXPECT_EQ(r.unexplained_cwnd_drops, 0u);
    EXPECT_GE(r.utilisation, 0.95);
}

TEST(CubicLink, FollowsARateDrop)
{
    LinkSimConfig cfg = profile(50 * kMbit, 20000, 0.0, &fnr_cc_cubic_ops);
    cfg.rate_change_at_us = 10000000;
    cfg.rate_after_bps = 10 * kMbit;
    cfg.duration_us = 25000000;
    LinkSimResult r = run_link_sim(cfg);
    SCOPED_TRACE(r.describe());
    std::printf("%s\n", r.describe().c_str());
    EXPECT_FALSE(r.protocol_error);
    EXPECT_GE(r.utilisation_after_change, 0.90);
    EXPECT_EQ(r.unexplained_cwnd_drops, 0u);
    EXPECT_LE(r.pto_count_max, 2u);
    // The old window must drain: the queue is bounded by the (now 5x longer) buffer time.
    double buffer_time = static_cast<double>(cfg.buffer_bytes) * 8e6 / static_cast<double>(cfg.rate_after_bps);
    EXPECT_LE(static_cast<double>(r.max_queue_delay_us), buffer_time + 2000);
}

TEST(CubicLink, SameSeedSameRun)
{
    LinkSimConfig cfg = profile(20 * kMbit, 20000, 0.01, &fnr_cc_cubic_ops);
    cfg.duration_us = 4000000;
    cfg.warmup_us = 1000000;
    LinkSimResult a = run_link_sim(cfg);
    LinkSimResult b = run_link_sim(cfg);
    EXPECT_EQ(a.packets_sent, b.packets_sent);
    EXPECT_EQ(a.random_drops, b.random_drops);
    EXPECT_EQ(a.final_cwnd, b.final_cwnd);
}

// The BBR family over the same profiles: bandwidth-model controllers keep the pipe full at 1 %
// random loss, where Cubic (the same link, FillsTheBottleneckWithoutCollapse) backs off.
struct SamplerCase {
    const char *name;
    const fnr_cc_ops_t *cc;
    uint32_t bbr2_options;
};

class SamplerLink : public ::testing::TestWithParam<SamplerCase> {};

TEST_P(SamplerLink, CleanLinkFullAndShortQueue)
{
    LinkSimConfig cfg = profile(20 * kMbit, 20000, 0.0, GetParam().cc);
    cfg.cc_params.bbr2_option_flags = GetParam().bbr2_options;
    LinkSimResult r = run_link_sim(cfg);
    SCOPED_TRACE(r.describe());
    std::printf("%s\n", r.describe().c_str());
    EXPECT_FALSE(r.protocol_error);
    EXPECT_GE(r.utilisation, 0.85);
    double buffer_time = static_cast<double>(cfg.buffer_bytes) * 8e6 / static_cast<double>(cfg.rate_bps);
    EXPECT_LT(r.mean_queue_delay_us, 0.9 * buffer_time);
    EXPECT_LE(r.pto_count_max, 1u);
}

TEST_P(SamplerLink, KeepsUtilisationAtOnePercentLoss)
{
    LinkSimConfig cubic_cfg = profile(20 * kMbit, 20000, 0.01, &fnr_cc_cubic_ops);
    LinkSimResult cubic = run_link_sim(cubic_cfg);
    LinkSimConfig cfg = profile(20 * kMbit, 20000, 0.01, GetParam().cc);
    cfg.cc_params.bbr2_option_flags = GetParam().bbr2_options;
    LinkSimResult r = run_link_sim(cfg);
    SCOPED_TRACE(r.describe());
    std::printf("%s\n", r.describe().c_str());
    EXPECT_FALSE(r.protocol_error);
    EXPECT_GE(r.utilisation, 0.80);
    EXPECT_GT(r.utilisation, 2 * cubic.utilisation);
}

TEST_P(SamplerLink, FastShortLink)
{
    LinkSimConfig cfg = profile(100 * kMbit, 5000, 0.0, GetParam().cc);
    cfg.cc_params.bbr2_option_flags = GetParam().bbr2_options;
    cfg.duration_us = 8000000;
    cfg.warmup_us = 2000000;
    LinkSimResult r = run_link_sim(cfg);
    SCOPED_TRACE(r.describe());
    std::printf("%s\n", r.describe().c_str());
    EXPECT_FALSE(r.protocol_error);
    EXPECT_GE(r.utilisation, 0.85);
    EXPECT_GT(r.min_cwnd_after_warmup, 4u * 1436u);
    EXPECT_FALSE(r.mode_trace.empty());
}

// After the bottleneck drops from 50 to 10 Mbit/s the link stays busy and the queue stays
// within the buffer. BBR drains it; BBRv2 may keep it standing near the buffer size: its short
// windows (2.5 s for both minimum RTTs) take a queued RTT as the new minimum when PROBE_RTT
// starts, so PROBE_RTT's 0.75 BDP no longer drains, and the lower bounds that loss cut are
// cleared at every PROBE_RTT exit and REFILL, while the old maximum leaves the two-cycle
// filter only after two probe cycles.
TEST_P(SamplerLink, FollowsARateDrop)
{
    LinkSimConfig cfg = profile(50 * kMbit, 20000, 0.0, GetParam().cc);
    cfg.cc_params.bbr2_option_flags = GetParam().bbr2_options;
    cfg.rate_change_at_us = 8000000;
    cfg.rate_after_bps = 10 * kMbit;
    cfg.duration_us = 18000000;
    LinkSimResult r = run_link_sim(cfg);
    SCOPED_TRACE(r.describe());
    std::printf("%s\n", r.describe().c_str());
    EXPECT_FALSE(r.protocol_error);
    EXPECT_GE(r.utilisation_after_change, 0.80);
    EXPECT_LE(r.pto_count_max, 2u);
    double buffer_time = static_cast<double>(cfg.buffer_bytes) * 8e6 / static_cast<double>(cfg.rate_after_bps);
    EXPECT_LE(static_cast<double>(r.max_queue_delay_us), buffer_time + 2000);
}

INSTANTIATE_TEST_SUITE_P(Controllers, SamplerLink,
                         ::testing::Values(SamplerCase{"bbr", &fnr_cc_bbr_ops, 0},
                                           SamplerCase{"bbr2_opt0", &fnr_cc_bbr2_ops, 0},
                                           SamplerCase{"bbr2_opt3", &fnr_cc_bbr2_ops,
                                                       FNR_BBR2_OPT_RTT_PLUS | FNR_BBR2_OPT_PROBE_PLUS}),
                         [](const auto &info) { return std::string(info.param.name); });

}  // namespace
