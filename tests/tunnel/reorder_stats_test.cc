// Reorder statistics: latency buckets at their bounds, adding records, and the quantiles the
// control API reports.
#include <gtest/gtest.h>

#include "tunnel/reorder.h"

namespace {

TEST(ReorderStats, LatencyBucketBounds)
{
    struct Case {
        uint64_t us;
        int bucket;
    };
    for (const Case &c : std::vector<Case>{{0, 0}, {1, 1}, {1000, 1}, {1001, 2}, {2000, 2}, {4000, 3},
                                           {256001, 10}, {512000, 10}, {512001, 11}, {UINT64_MAX, 11}}) {
        EXPECT_EQ(c.bucket, reorder_stats_bucket(c.us)) << c.us;
    }
}

TEST(ReorderStats, Quantiles)
{
    struct Case {
        const char *what;
        std::vector<std::pair<int, uint64_t>> buckets;   // bucket, count
        uint64_t max_us;
        double q;
        double all_ms, buffered_ms;
    };
    const std::vector<Case> cases = {
        {"nothing", {}, 0, 0.99, 0, 0},
        {"99 at once, 1 up to 4 ms", {{0, 99}, {3, 1}}, 3500, 0.99, 0, 4},
        {"98 at once, 2 up to 4 ms", {{0, 98}, {3, 2}}, 3500, 0.99, 4, 4},
        {"the last bucket reports the maximum", {{0, 1}, {11, 99}}, 900000, 0.99, 900, 900},
        {"median of a spread", {{1, 10}, {2, 10}, {5, 10}}, 15000, 0.5, 2, 2},
        {"q of 0 still takes the first", {{4, 3}}, 7000, 0, 8, 8},
    };
    for (const Case &c : cases) {
        halyx_reorder_stats_t s{};
        for (auto [b, n] : c.buckets) s.added_latency_hist[b] = n;
        s.added_latency_max_us = c.max_us;
        EXPECT_DOUBLE_EQ(c.all_ms, reorder_stats_latency_ms(&s, c.q)) << c.what;
        EXPECT_DOUBLE_EQ(c.buffered_ms, reorder_stats_buffered_latency_ms(&s, c.q)) << c.what;
    }
    EXPECT_EQ(0, reorder_stats_latency_ms(nullptr, 0.99));
}

TEST(ReorderStats, AddSumsCountersAndKeepsTheLargerMaximum)
{
    halyx_reorder_stats_t a{}, b{};
    auto *pa = reinterpret_cast<uint64_t *>(&a);
    auto *pb = reinterpret_cast<uint64_t *>(&b);
    for (int i = 0; i < 26; ++i) {
        pa[i] = static_cast<uint64_t>(i);
        pb[i] = 100;
    }
    a.added_latency_max_us = 7;
    b.added_latency_max_us = 5;
    reorder_stats_add(&a, &b);
    for (int i = 0; i < 26; ++i) EXPECT_EQ(static_cast<uint64_t>(i) + 100, pa[i]) << i;
    EXPECT_EQ(7u, a.added_latency_max_us);
    b.added_latency_max_us = 9;
    reorder_stats_add(&a, &b);
    EXPECT_EQ(9u, a.added_latency_max_us);
}

TEST(ReorderStats, AckDemoteSwitch)
{
    halyx_reorder_config_t c{};
    reorder_set_ack_demote_disabled(&c, 5);
    EXPECT_EQ(1u, c.ack_demote_disabled);
    reorder_set_ack_demote_disabled(&c, 0);
    EXPECT_EQ(0u, c.ack_demote_disabled);
    reorder_set_ack_demote_disabled(nullptr, 1);
}

}  // namespace
