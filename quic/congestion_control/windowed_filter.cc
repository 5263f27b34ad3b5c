#include "quic/congestion_control/windowed_filter.h"

namespace {

// `better(a, b)`: a is at least as good as b (>= for a maximum, <= for a minimum).
template <typename Better>
uint64_t win_filter_update(fnr_win_filter_t *f, uint64_t window, uint64_t t, uint64_t value, Better better)
{
    fnr_win_sample_t sample{t, value};
    fnr_win_sample_t *s = f->s;

    // A new extreme, or nothing left within the window: start over with this sample.
    if (better(value, s[0].v) || t - s[2].t > window) {
        s[0] = s[1] = s[2] = sample;
        return value;
    }

    if (better(value, s[1].v)) {
        s[1] = s[2] = sample;
    } else if (better(value, s[2].v)) {
        s[2] = sample;
    }

    // The window is kept in 32 bits, like round counters and time deltas of one epoch.
    uint64_t dt = static_cast<uint32_t>(t - s[0].t);
    if (dt > window) {
        // The best sample aged out: promote the next best, twice when that is stale too.
        s[0] = s[1];
        s[1] = s[2];
        s[2] = sample;
        if (t - s[0].t > window) {
            s[0] = s[1];
            s[1] = s[2];
        }
        return s[0].v;
    }

    // Keep the later sub-windows fresh while the extreme stays: a quarter of the window into
    // it, refresh the second best; half way, the third.
    if (s[1].t == s[0].t && dt > window / 4) {
        s[1] = s[2] = sample;
    } else if (s[2].t == s[1].t && dt > window / 2) {
        s[2] = sample;
    }
    return s[0].v;
}

}  // namespace

uint64_t fnr_win_filter_max(fnr_win_filter_t *filter, uint64_t window, uint64_t t, uint64_t value)
{
    return win_filter_update(filter, window, t, value, [](uint64_t a, uint64_t b) { return a >= b; });
}

uint64_t fnr_win_filter_min(fnr_win_filter_t *filter, uint64_t window, uint64_t t, uint64_t value)
{
    return win_filter_update(filter, window, t, value, [](uint64_t a, uint64_t b) { return a <= b; });
}

uint64_t fnr_win_filter_reset(fnr_win_filter_t *filter, uint64_t t, uint64_t value)
{
    filter->s[0] = filter->s[1] = filter->s[2] = fnr_win_sample_t{t, value};
    return value;
}
