/*
 * Turns packet delays into histogram buckets, merges statistics records and reads latency
 * quantiles back from the histogram. The receive side picks a bucket per delivered packet, and the
 * quantile functions later walk the same bounds, so both directions must agree on them.
 */
#include <algorithm>
#include <cmath>

#include "tunnel/reorder.h"

namespace {

// Upper bound of bucket i (1..10) in microseconds: 1, 2, 4, ..., 512 ms.
constexpr uint64_t bucket_bound_us(int i) { return 1000ull << (i - 1); }

double quantile(const halyx_reorder_stats_t *s, double q, int first)
{
    if (s == nullptr) return 0;
    uint64_t total = 0;
    for (int i = first; i < HALYX_REORDER_LATENCY_BUCKETS; ++i) total += s->added_latency_hist[i];
    if (total == 0) return 0;
    // Rounds up to a whole rank: q = 0.5 over 5 packets gives floor(3.499999) = 3; q = 0 is raised
    // to 1 below.
    uint64_t rank = static_cast<uint64_t>(std::floor(q * static_cast<double>(total) + 0.999999));
    rank = std::max<uint64_t>(rank, 1);
    uint64_t sum = 0;
    for (int i = first; i < HALYX_REORDER_LATENCY_BUCKETS; ++i) {
        sum += s->added_latency_hist[i];
        if (sum < rank) continue;
        if (i == 0) return 0;
        if (i < HALYX_REORDER_LATENCY_BUCKETS - 1) return static_cast<double>(bucket_bound_us(i)) / 1000.0;
        break;
    }
    // The last bucket has no upper bound, so the largest delay seen stands in for it.
    return static_cast<double>(s->added_latency_max_us) / 1000.0;
}

}  // namespace

int reorder_stats_bucket(uint64_t delay_us)
{
    if (delay_us == 0) return 0;
    // Bounds are inclusive: 1000 us falls in bucket 1, 1001 us in bucket 2.
    for (int i = 1; i < HALYX_REORDER_LATENCY_BUCKETS - 1; ++i) {
        if (delay_us <= bucket_bound_us(i)) return i;
    }
    return HALYX_REORDER_LATENCY_BUCKETS - 1;
}

void reorder_stats_add(halyx_reorder_stats_t *into, const halyx_reorder_stats_t *from)
{
    if (into == nullptr || from == nullptr) return;
    // Every field before the maximum is a counter.
    auto *d = reinterpret_cast<uint64_t *>(into);
    const auto *s = reinterpret_cast<const uint64_t *>(from);
    // Holds only while everything before the maximum is a uint64_t; a counter placed after it
    // would not be summed.
    constexpr size_t kCounters = offsetof(halyx_reorder_stats_t, added_latency_max_us) / sizeof(uint64_t);
    for (size_t i = 0; i < kCounters; ++i) d[i] += s[i];
    into->added_latency_max_us = std::max(into->added_latency_max_us, from->added_latency_max_us);
}

double reorder_stats_latency_ms(const halyx_reorder_stats_t *stats, double q) { return quantile(stats, q, 0); }

double reorder_stats_buffered_latency_ms(const halyx_reorder_stats_t *stats, double q)
{
    // Starting at bucket 1 leaves zero-delay packets out of the total and the rank.
    return quantile(stats, q, 1);
}

void reorder_set_ack_demote_disabled(halyx_reorder_config_t *settings, int disabled)
{
    if (settings != nullptr) settings->ack_demote_disabled = disabled != 0 ? 1 : 0;
}
