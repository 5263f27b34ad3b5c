// What BBR and BBRv2 share: the mode names, the unit constants, saturating conversions of
// their float products, and the ACK-aggregation estimate that both keep for their window
// headroom.
//
// Both controllers compute their gains in single precision and store rates and windows in
// 32 bits. A product of a large bandwidth and a start-up gain can pass 2^32 (about 1.49 GB/s
// at gain 2.885); converting such a float to u32 directly is undefined, so every such product
// goes through fnr_bbr_sat_u32 and pins at the largest value instead of wrapping.
#pragma once

#include <algorithm>
#include <cstdint>

#include "quic/congestion_control/cc.h"

// Modes of both controllers (the statistics lines print these numbers).
enum : uint32_t {
    FNR_BBR_STARTUP = 0,
    FNR_BBR_DRAIN = 1,
    FNR_BBR_PROBE_BW = 2,
    FNR_BBR_PROBE_RTT = 3,
};

// A minimum RTT that was never measured.
#define FNR_BBR_UNKNOWN_RTT 2147483647ULL
// The start-up gain 2/ln 2.
#define FNR_BBR_HIGH_GAIN 2.885f

// fnr_bbr_sat_u32: a non-negative float or double truncated to u32, saturating at 2^32 - 1
// (NaN and negative values give 0).
template <typename F>
inline uint32_t fnr_bbr_sat_u32(F v)
{
    if (!(v > 0)) {
        return 0;
    }
    if (v >= static_cast<F>(4294967295.0)) {
        return UINT32_MAX;
    }
    return static_cast<uint32_t>(v);
}

// fnr_bbr_sat_u32 for an unsigned integer.
inline uint32_t fnr_bbr_clamp_u32(uint64_t v)
{
    return v > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(v);
}

// fnr_bbr_add_u32: a + b, saturating.
inline uint32_t fnr_bbr_add_u32(uint32_t a, uint64_t b)
{
    return fnr_bbr_clamp_u32(static_cast<uint64_t>(a) + b);
}

// fnr_bbr_rate_from_window: (u32)(float(window x 1000000 / rtt) x gain), rtt 1000 us when 0:
// the pacing rate that sends one window per RTT at the given gain.
inline uint32_t fnr_bbr_rate_from_window(uint64_t window, uint64_t rtt, float gain)
{
    if (rtt == 0) {
        rtt = 1000;
    }
    return fnr_bbr_sat_u32(static_cast<float>(window * 1000000 / rtt) * gain);
}

// fnr_bbr_update_ack_aggregation: the ACK-aggregation estimate of one sample. S is a controller
// state with the fields extra_acked[2], ack_epoch_start, extra_acked_win_rtts,
// extra_acked_win_idx, ack_epoch_acked, extra_acked_in_startup, extra_acked_win_rtts_max,
// extra_acked_win_rtts_max_startup, full_bw_reached, round_start and cwnd.
//
// An aggregation epoch starts whenever the bytes acknowledged since its start fall behind what
// the bandwidth bw (bytes/s) would have delivered in that time; the excess of acknowledged
// over expected bytes is the aggregation, and the larger of the two windows' maxima (each
// window lasting extra_acked_win_rtts_max rounds, or the start-up limit) becomes headroom. An
// epoch also restarts once its acknowledged bytes would pass epoch_limit.
template <typename S>
inline void fnr_bbr_update_ack_aggregation(S *s, uint64_t bw, uint32_t acked, uint64_t now, uint64_t epoch_limit)
{
    if (s->round_start) {
        s->extra_acked_win_rtts += 1;
        uint32_t limit = (s->extra_acked_in_startup && !s->full_bw_reached) ? s->extra_acked_win_rtts_max_startup
                                                                             : s->extra_acked_win_rtts_max;
        if (s->extra_acked_win_rtts >= limit) {
            s->extra_acked_win_rtts = 0;
            s->extra_acked_win_idx = s->extra_acked_win_idx ? 0 : 1;
            s->extra_acked[s->extra_acked_win_idx] = 0;
        }
    }
    // bw x elapsed is at most 2^32 x 2^32: taken in 64 bits it cannot wrap.
    uint64_t elapsed = static_cast<uint32_t>(now - s->ack_epoch_start);
    uint64_t expected = bw * elapsed / 1000000;
    uint64_t acked_in_epoch;
    if (expected >= s->ack_epoch_acked || static_cast<uint64_t>(s->ack_epoch_acked) + acked > epoch_limit) {
        s->ack_epoch_start = now;
        acked_in_epoch = acked;
        expected = 0;
    } else {
        acked_in_epoch = static_cast<uint64_t>(s->ack_epoch_acked) + acked;
    }
    s->ack_epoch_acked = static_cast<uint32_t>(std::min<uint64_t>(acked_in_epoch, 1505753700ULL));
    uint64_t extra = s->ack_epoch_acked > expected ? s->ack_epoch_acked - expected : 0;
    extra = std::min<uint64_t>(extra, s->cwnd);
    uint32_t &slot = s->extra_acked[s->extra_acked_win_idx];
    slot = std::max<uint32_t>(slot, static_cast<uint32_t>(extra));
}
