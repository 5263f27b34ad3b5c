// Windowed running maximum (or minimum) of a value over a window of rounds or of time.
//
// The filter keeps three samples, best first: s[0] is the current extreme, s[1] and s[2] the
// best values of later sub-windows, so that when s[0] ages out the next best of the window is
// already known. Each update costs a few comparisons and never allocates. The time axis `t` is
// whatever the owner counts in (round numbers for a bandwidth maximum, microseconds for an RTT
// filter); `window` is in the same unit. A zero-filled filter is empty: its first update takes
// the value whole.
#pragma once

#include <cstdint>

struct fnr_win_sample_t {
    uint64_t t;
    uint64_t v;
};

struct fnr_win_filter_t {
    fnr_win_sample_t s[3];
};

// fnr_win_filter_max: feeds {t, value} into a maximum filter over `window` and returns the
// maximum over the window. A value at or above the current maximum, or a filter whose newest
// sample is older than the window, restarts the filter with this value alone.
uint64_t fnr_win_filter_max(fnr_win_filter_t *filter, uint64_t window, uint64_t t, uint64_t value);

// fnr_win_filter_min: the same as fnr_win_filter_max for a minimum (every comparison of values
// reversed). Note that a zero-filled filter holds the minimum 0 until the window has passed, so
// start a minimum filter with fnr_win_filter_reset.
uint64_t fnr_win_filter_min(fnr_win_filter_t *filter, uint64_t window, uint64_t t, uint64_t value);

// fnr_win_filter_reset: all three samples become {t, value}; returns value.
uint64_t fnr_win_filter_reset(fnr_win_filter_t *filter, uint64_t t, uint64_t value);

// fnr_win_filter_get: the current extreme (s[0].v) without feeding a sample.
inline uint64_t fnr_win_filter_get(const fnr_win_filter_t *filter)
{
    return filter->s[0].v;
}
