#include "quic/congestion_control/windowed_filter.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

namespace {

struct Step {
    uint64_t t, v;
    uint64_t want;  // extreme returned
};

void run(bool is_max, uint64_t window, const std::vector<Step> &steps, fnr_win_filter_t *f)
{
    for (const Step &s : steps) {
        uint64_t got = is_max ? fnr_win_filter_max(f, window, s.t, s.v) : fnr_win_filter_min(f, window, s.t, s.v);
        EXPECT_EQ(got, s.want) << "value " << s.v << " at " << s.t;
        EXPECT_EQ(fnr_win_filter_get(f), s.want);
    }
}

void expect_samples(const fnr_win_filter_t &f, std::vector<fnr_win_sample_t> want)
{
    for (size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(f.s[i].t, want[i].t) << "sample " << i;
        EXPECT_EQ(f.s[i].v, want[i].v) << "sample " << i;
    }
}

// Rounds as the time axis, window 10 rounds.
TEST(WindowedFilter, MaxKeepsBestOfWindowAndAgesOut)
{
    fnr_win_filter_t f{};
    run(true, 10, {{1, 100, 100}, {2, 80, 100}}, &f);
    expect_samples(f, {{1, 100}, {1, 100}, {1, 100}});  // 80 was not kept
    run(true, 10, {{5, 90, 100}}, &f);                   // a quarter window in: second and third best
    expect_samples(f, {{1, 100}, {5, 90}, {5, 90}});
    run(true, 10, {{12, 50, 90}}, &f);                   // 100 aged out, 90 takes over
    expect_samples(f, {{5, 90}, {5, 90}, {12, 50}});
}

TEST(WindowedFilter, MaxRefreshesSubWindows)
{
    fnr_win_filter_t f{};
    // Half a window in, the third sample refreshes; the second stays.
    run(true, 10, {{0, 100, 100}, {3, 90, 100}, {6, 80, 100}}, &f);
    expect_samples(f, {{0, 100}, {3, 90}, {6, 80}});
    // Within the first quarter nothing below the maximum is kept.
    fnr_win_filter_t g{};
    run(true, 100, {{0, 100, 100}, {25, 90, 100}}, &g);
    expect_samples(g, {{0, 100}, {0, 100}, {0, 100}});
}

TEST(WindowedFilter, EqualOrLargerValueResetsEverything)
{
    for (uint64_t v : {100u, 101u}) {
        fnr_win_filter_t f{};
        run(true, 10, {{1, 100, 100}, {5, 90, 100}, {7, v, v}}, &f);
        expect_samples(f, {{7, v}, {7, v}, {7, v}});
    }
}

TEST(WindowedFilter, ExpiryShiftsTwiceWhenSecondIsStaleToo)
{
    fnr_win_filter_t f{};
    run(true, 10, {{0, 100, 100}, {3, 90, 100}, {6, 80, 100}}, &f);
    // At 14 both 100 (t 0) and 90 (t 3) are older than the window: 80 is the maximum.
    run(true, 10, {{14, 70, 80}}, &f);
    expect_samples(f, {{6, 80}, {14, 70}, {14, 70}});
}

TEST(WindowedFilter, WholeWindowPassedTakesNewValue)
{
    fnr_win_filter_t f{};
    run(true, 10, {{0, 100, 100}, {11, 5, 5}}, &f);
    expect_samples(f, {{11, 5}, {11, 5}, {11, 5}});
}

TEST(WindowedFilter, MinMirrorsMax)
{
    fnr_win_filter_t f{};
    fnr_win_filter_reset(&f, 0, UINT64_MAX);
    run(false, 10, {{1, 10, 10}, {2, 20, 10}, {5, 15, 10}, {12, 30, 15}}, &f);
    expect_samples(f, {{5, 15}, {5, 15}, {12, 30}});
    run(false, 10, {{13, 15, 15}}, &f);  // equal resets
    expect_samples(f, {{13, 15}, {13, 15}, {13, 15}});
    // Microseconds as the time axis: a 10-s window.
    fnr_win_filter_t rtt{};
    fnr_win_filter_reset(&rtt, 0, UINT64_MAX);
    run(false, 10000000, {{1000000, 40000, 40000}, {4000000, 60000, 40000}, {11500000, 70000, 60000}}, &rtt);
}

}  // namespace
