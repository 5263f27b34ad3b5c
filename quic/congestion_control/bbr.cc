// BBR version 1.
//
// The model is a maximum bandwidth (a windowed maximum of delivery-rate samples over 10 rounds)
// and a minimum RTT (over 10 s); their product is the BDP that the window and the pacing rate
// are built from. Modes: STARTUP paces at 2.885 until the bandwidth stops growing by 10 % for
// three rounds, DRAIN empties the queue that start-up built, PROBE_BW cycles through eight
// pacing gains (one phase above 1 to probe, one below to drain, six at 1), and PROBE_RTT drops
// the window to 0.75 BDP for min(2 srtt, 100 ms) plus a round whenever the short-term minimum
// RTT is 10 s old, to measure a fresh one.
//
// Next to the published algorithm:
//  - ACK-aggregation headroom (twice the larger of two windows' maxima, at most 200 ms of
//    bandwidth) is added to the window target, also during start-up;
//  - losses put the controller into recovery, keyed by the time of the last loss reaction:
//    the first ACK of a packet sent before that time enters packet conservation for a round,
//    the first ACK of a later packet restores the saved window; start-up ignores losses; a
//    recovery whose losses all prove spurious ends at once with the saved window back;
//  - long-term sampling (optional) detects a token-bucket policer: when two consecutive
//    intervals of 4 to 16 rounds with at least 20 % loss show the same rate, that rate is
//    used with gain 1 for 48 rounds. While it is in use only its round count runs, so the 48
//    rounds really pass; the interval rules (an application-limited sample or 16 rounds end
//    an interval) apply only while sampling.
//
// Slots never read the clock: on_ack takes its time from the sample, the other slots from their
// `now` argument. fnr_random is the one random source (the PROBE_BW phase a cycle starts in).
#include "quic/congestion_control/bbr.h"

#include <algorithm>

#include "quic/common/random.h"
#include "quic/congestion_control/cc.h"
#include "quic/congestion_control/sampler.h"

namespace {

constexpr float kDrainGain = 1.0f / 2.885f;         // 0.3466204
constexpr float kProbeBwCwndGain = 2.5f;
constexpr float kFullBwGrowth = 1.1f;               // 10 % per round
constexpr uint32_t kFullBwRounds = 2;               // more than 2 rounds without growth
constexpr uint64_t kBwWindowRounds = 10;
constexpr uint64_t kMinRttWindow = 10000000;        // us
constexpr uint64_t kProbeRttMaxTime = 100000;       // us
constexpr uint64_t kAckEpochLimit = 1505755135;     // 1048576 segments minus one byte
constexpr float kProbeRttCwndGain = 0.75f;
constexpr float kExtraAckedGain = 2.0f;
constexpr float kExtraAckedMaxTime = 0.2f;          // s of bandwidth
constexpr uint32_t kCycleLen = 8;
constexpr float kGainsStandard[kCycleLen] = {1.25f, 0.75f, 1, 1, 1, 1, 1, 1};
constexpr float kGainsGentle[kCycleLen] = {1.1f, 0.9f, 1, 1, 1, 1, 1, 1};
// Long-term sampling.
constexpr uint32_t kLtIntervalMinRounds = 4;
constexpr uint32_t kLtIntervalMaxRounds = 16;
constexpr uint32_t kLtUseMaxRounds = 48;
constexpr double kLtLossThresh = 0.2;
constexpr uint64_t kLtMinElapsed = 999;             // us
constexpr uint64_t kLtBwDiff = 4000;                // bytes/s

fnr_bbr_t *bbr(void *state)
{
    return static_cast<fnr_bbr_t *>(state);
}

uint32_t max_bw(const fnr_bbr_t *b)
{
    return fnr_bbr_clamp_u32(fnr_win_filter_get(&b->bw_filter));
}

bool lt_in_use(const fnr_bbr_t *b)
{
    return b->lt_bw_on && b->lt_use_bw;
}

// The model bandwidth: the long-term rate while it is in use.
uint32_t bw(const fnr_bbr_t *b)
{
    return lt_in_use(b) ? fnr_bbr_clamp_u32(b->lt_bw) : max_bw(b);
}

// BDP of bandwidth b at gain, at least min_cwnd; initial_cwnd while no RTT was measured.
uint32_t bdp(const fnr_bbr_t *b, uint64_t bandwidth, float gain)
{
    if (b->min_rtt == FNR_BBR_UNKNOWN_RTT) {
        return b->initial_cwnd;
    }
    uint64_t bytes = bandwidth * b->min_rtt / 1000000;
    return std::max(fnr_bbr_sat_u32(static_cast<float>(bytes) * gain), b->min_cwnd);
}

const float *gain_table(const fnr_bbr_t *b)
{
    return (b->bw_threshold_on && max_bw(b) >= b->bw_threshold) ? kGainsGentle : kGainsStandard;
}

float cycle_gain(const fnr_bbr_t *b)
{
    return lt_in_use(b) ? 1.0f : gain_table(b)[b->cycle_idx];
}

void reset_lt(fnr_bbr_t *b)
{
    b->lt_last_lost = 0;
    b->lt_last_delivered = 0;
    b->lt_last_stamp = 0;
    b->lt_bw = 0;
    b->lt_is_sampling = 0;
    b->lt_use_bw = 0;
    b->lt_rtt_cnt = 0;
}

void lt_interval_start(fnr_bbr_t *b, const fnr_sample_t *s)
{
    b->lt_last_stamp = s->now;
    b->lt_last_delivered = s->total_acked;
    b->lt_last_lost = s->total_lost_pkts;
    b->lt_rtt_cnt = 0;
}

void enter_probe_bw(fnr_bbr_t *b, uint64_t now)
{
    b->mode = FNR_BBR_PROBE_BW;
    b->cwnd_gain = kProbeBwCwndGain;
    // Any phase but the draining one (index 1).
    uint32_t r = static_cast<uint32_t>(static_cast<unsigned long>(fnr_random()) % (kCycleLen - 1));
    b->cycle_idx = r != 0 ? r + 1 : 0;
    b->pacing_gain = cycle_gain(b);
    b->cycle_stamp = now;
}

void enter_startup(fnr_bbr_t *b)
{
    b->mode = FNR_BBR_STARTUP;
    b->pacing_gain = FNR_BBR_HIGH_GAIN;
    b->cwnd_gain = FNR_BBR_HIGH_GAIN;
}

void exit_probe_rtt(fnr_bbr_t *b, uint64_t now)
{
    b->probe_rtt_min_stamp = now;
    b->cwnd = std::max(b->cwnd, b->prior_cwnd);
    if (b->full_bw_reached) {
        enter_probe_bw(b, now);
    } else {
        enter_startup(b);
    }
}

void update_round(fnr_bbr_t *b, const fnr_sample_t *s)
{
    if (s->prior_delivered >= b->next_round_delivered) {
        b->round_start = 1;
        b->packet_conservation = 0;
        b->round_cnt++;
        b->next_round_delivered = s->total_acked;
    }
}

// Long-term (policer) sampling, in PROBE_BW and PROBE_RTT only.
void lt_sampling(fnr_bbr_t *b, const fnr_sample_t *s)
{
    if (b->lt_use_bw) {
        // In use: only the count of rounds runs, and after 48 of them the cycle starts afresh.
        if (b->mode == FNR_BBR_PROBE_BW && b->round_start && ++b->lt_rtt_cnt >= kLtUseMaxRounds) {
            reset_lt(b);
            enter_probe_bw(b, s->now);
        }
        return;
    }
    if (!b->lt_is_sampling) {
        if (s->loss == 0) {
            return;
        }
        lt_interval_start(b, s);
        b->lt_is_sampling = 1;
    }
    if (s->is_app_limited) {
        reset_lt(b);
        return;
    }
    if (b->round_start) {
        b->lt_rtt_cnt++;
    }
    if (b->lt_rtt_cnt < kLtIntervalMinRounds) {
        return;
    }
    if (b->lt_rtt_cnt > kLtIntervalMaxRounds) {
        reset_lt(b);
        return;
    }
    if (s->loss == 0) {
        return;
    }
    uint64_t delivered = s->total_acked - b->lt_last_delivered;
    if (delivered == 0) {
        return;
    }
    uint64_t lost = s->total_lost_pkts - b->lt_last_lost;
    if (lost * FNR_CC_MSS < static_cast<uint64_t>(static_cast<double>(delivered) * kLtLossThresh)) {
        return;
    }
    uint64_t elapsed = s->now - b->lt_last_stamp;
    if (elapsed <= kLtMinElapsed) {
        return;
    }
    uint64_t rate = delivered * 1000000 / elapsed;
    if (b->lt_bw != 0) {
        uint64_t diff = rate > b->lt_bw ? rate - b->lt_bw : b->lt_bw - rate;
        if (diff <= std::max<uint64_t>(b->lt_bw / 8, kLtBwDiff)) {
            // Two intervals agree: a policer. Use their mean at gain 1.
            b->lt_use_bw = 1;
            b->pacing_gain = 1.0f;
            b->lt_bw = (rate + b->lt_bw) / 2;
            b->lt_rtt_cnt = 0;
            return;
        }
    }
    b->lt_bw = rate;
    lt_interval_start(b, s);
}

void update_bw_filter(fnr_bbr_t *b, const fnr_sample_t *s)
{
    uint32_t sample_bw = fnr_bbr_sat_u32(static_cast<double>(s->delivered) / static_cast<double>(s->interval) * 1000000.0);
    if (b->bw_cap_on) {
        sample_bw = std::min(sample_bw, b->bw_cap);
    }
    if (!b->app_limited_samples_on && s->is_app_limited && sample_bw < max_bw(b)) {
        return;
    }
    fnr_win_filter_max(&b->bw_filter, kBwWindowRounds, b->round_cnt, sample_bw);
}

void update_cycle_phase(fnr_bbr_t *b, const fnr_sample_t *s)
{
    bool full_length = s->now - b->cycle_stamp > b->min_rtt;
    bool advance;
    if (b->pacing_gain > 1.0f) {
        advance = full_length && (s->loss > 0 || s->prior_inflight >= bdp(b, max_bw(b), b->pacing_gain));
    } else if (b->pacing_gain < 1.0f) {
        advance = full_length || s->prior_inflight <= bdp(b, max_bw(b), 1.0f);
    } else {
        advance = full_length;
    }
    if (advance) {
        b->cycle_idx = (b->cycle_idx + 1) % kCycleLen;
        b->cycle_stamp = s->now;
        b->pacing_gain = cycle_gain(b);
    }
}

void check_full_bw(fnr_bbr_t *b, const fnr_sample_t *s)
{
    if (!b->round_start || b->full_bw_reached || (s->is_app_limited && !b->app_limited_samples_on)) {
        return;
    }
    uint32_t m = max_bw(b);
    if (b->bw_threshold_on && m >= b->bw_threshold) {
        b->full_bw_reached = 1;
        return;
    }
    if (m >= fnr_bbr_sat_u32(static_cast<float>(b->full_bw) * kFullBwGrowth)) {
        b->full_bw = m;
        b->full_bw_cnt = 0;
        return;
    }
    b->full_bw_cnt++;
    b->full_bw_reached = b->full_bw_cnt > kFullBwRounds;
}

void update_min_rtt(fnr_bbr_t *b, fnr_sample_t *s)
{
    bool probe_rtt_expired = b->probe_rtt_min_stamp + kMinRttWindow < s->now;
    if (s->rtt <= b->probe_rtt_min || probe_rtt_expired) {
        b->probe_rtt_min = s->rtt;
        b->probe_rtt_min_stamp = s->now;
    }
    b->min_rtt_expired = b->min_rtt_stamp + kMinRttWindow < s->now;
    if (b->min_rtt_expired || b->probe_rtt_min <= b->min_rtt) {
        b->min_rtt = b->probe_rtt_min;
        b->min_rtt_stamp = b->probe_rtt_min_stamp;
    }

    if (probe_rtt_expired && b->mode != FNR_BBR_PROBE_RTT && !b->idle_restart) {
        b->mode = FNR_BBR_PROBE_RTT;
        b->probe_rtt_done_stamp = 0;
        b->prior_cwnd = std::max(b->prior_cwnd, b->cwnd);
        b->pacing_gain = 1.0f;
        b->cwnd_gain = 1.0f;
    }

    if (b->mode == FNR_BBR_PROBE_RTT) {
        // Nothing more than the small window is sent: the samples of this period are
        // application-limited.
        if (s->sampler != nullptr) {
            fnr_sampler_set_app_limited(s->sampler, s->bytes_inflight);
        }
        if (b->probe_rtt_done_stamp == 0) {
            if (s->bytes_inflight <= bdp(b, max_bw(b), kProbeRttCwndGain)) {
                b->probe_rtt_round_done = 0;
                b->probe_rtt_done_stamp = s->now + std::min<uint64_t>(2 * s->srtt, kProbeRttMaxTime);
                b->next_round_delivered = s->total_acked;
            }
        } else {
            if (b->round_start) {
                b->probe_rtt_round_done = 1;
            }
            if (b->probe_rtt_round_done && s->now >= b->probe_rtt_done_stamp) {
                exit_probe_rtt(b, s->now);
            }
        }
    }

    if (s->delivered > 0) {
        b->idle_restart = 0;
    }
}

void update_recovery(fnr_bbr_t *b, const fnr_sample_t *s)
{
    if (s->po_sent_time > b->recovery_start_time) {
        if (b->recovery_mode == FNR_BBR_IN_RECOVERY) {
            b->recovery_mode = FNR_BBR_NOT_IN_RECOVERY;
            b->recovery_exit = 1;
            b->recovery_start_time = 0;
        }
    } else if (b->recovery_mode == FNR_BBR_NOT_IN_RECOVERY) {
        b->recovery_mode = FNR_BBR_IN_RECOVERY;
        b->recovery_enter = 1;
    }
}

void set_pacing_rate(fnr_bbr_t *b, const fnr_sample_t *s)
{
    if (!b->pacing_rate_from_rtt && s->srtt != 0) {
        b->pacing_rate_from_rtt = 1;
        b->pacing_rate = fnr_bbr_rate_from_window(b->cwnd, s->srtt, b->pacing_gain);
    }
    uint32_t rate = fnr_bbr_sat_u32(static_cast<float>(bw(b)) * b->pacing_gain);
    if (b->full_bw_reached || rate > b->pacing_rate) {
        b->pacing_rate = rate;
    }
    if (b->pacing_rate == 0) {
        b->pacing_rate = fnr_bbr_rate_from_window(b->cwnd, s->srtt, b->pacing_gain);
    }
}

void modulate_cwnd_for_recovery(fnr_bbr_t *b, const fnr_sample_t *s)
{
    if (b->recovery_enter) {
        b->recovery_enter = 0;
        b->packet_conservation = 1;
        b->next_round_delivered = s->total_acked;
        b->cwnd = fnr_bbr_add_u32(s->bytes_inflight, std::max<uint32_t>(s->acked, FNR_CC_MSS));
    } else if (b->recovery_exit) {
        b->recovery_exit = 0;
        b->packet_conservation = 0;
        b->cwnd = std::max(b->cwnd, b->prior_cwnd);
    } else if (b->packet_conservation) {
        b->cwnd = std::max(b->cwnd, fnr_bbr_add_u32(s->bytes_inflight, s->acked));
    }
}

void set_cwnd(fnr_bbr_t *b, const fnr_sample_t *s)
{
    uint32_t model_bw = bw(b);
    uint32_t target = bdp(b, model_bw, b->cwnd_gain);
    if (b->full_bw_reached || b->extra_acked_in_startup) {
        uint32_t aggr = std::max(b->extra_acked[0], b->extra_acked[1]);
        uint32_t extra = std::min(fnr_bbr_sat_u32(static_cast<float>(aggr) * kExtraAckedGain),
                                  fnr_bbr_sat_u32(static_cast<float>(model_bw) * kExtraAckedMaxTime));
        target = fnr_bbr_add_u32(target, extra);
    }
    modulate_cwnd_for_recovery(b, s);
    if (!b->packet_conservation) {
        if (b->full_bw_reached) {
            b->cwnd = std::min(fnr_bbr_add_u32(b->cwnd, s->acked), target);
        } else if (b->cwnd < target || s->total_acked < b->initial_cwnd) {
            b->cwnd = fnr_bbr_add_u32(b->cwnd, s->acked);
        }
    }
    b->cwnd = std::max(b->cwnd, b->min_cwnd);
}

// ---- slots ----

size_t bbr_size()
{
    return sizeof(fnr_bbr_t);
}

void bbr_init(void *state, fnr_sample_t *s, const fnr_cc_params_t *params, uint64_t now)
{
    fnr_bbr_t *b = bbr(state);
    *b = fnr_bbr_t{};
    uint64_t srtt = s != nullptr ? s->srtt : 0;
    b->min_rtt = b->probe_rtt_min = srtt != 0 ? srtt : FNR_BBR_UNKNOWN_RTT;
    b->min_rtt_stamp = b->probe_rtt_min_stamp = b->ack_epoch_start = now;
    b->extra_acked_in_startup = 1;
    b->extra_acked_win_rtts_max = 5;
    b->extra_acked_win_rtts_max_startup = 1;
    b->initial_cwnd = FNR_BBR_INIT_CWND;
    b->min_cwnd = FNR_CC_MIN_CWND;
    if (params != nullptr && params->customize_on) {
        b->initial_cwnd = static_cast<uint32_t>(
            fnr_cc_window_from_packets(params->init_cwnd, FNR_CC_MIN_CWND, FNR_CC_MAX_INIT_CWND, FNR_BBR_INIT_CWND));
        b->min_cwnd = static_cast<uint32_t>(
            fnr_cc_window_from_packets(params->min_cwnd, FNR_CC_MIN_CWND, FNR_CC_MAX_INIT_CWND, FNR_CC_MIN_CWND));
        if (params->bbr_bw_threshold != 0) {
            b->bw_threshold = params->bbr_bw_threshold;
            b->bw_threshold_on = 1;
        }
        if (params->bbr_bw_cap != 0) {
            b->bw_cap = params->bbr_bw_cap;
            b->bw_cap_on = 1;
        }
        b->lt_bw_on = params->bbr_lt_bw_on;
        b->app_limited_samples_on = params->bbr_app_limited_samples_on;
    }
    b->cwnd = b->initial_cwnd;
    b->mode = FNR_BBR_STARTUP;
    b->pacing_gain = FNR_BBR_HIGH_GAIN;
    b->cwnd_gain = FNR_BBR_HIGH_GAIN;
    b->pacing_rate = fnr_bbr_rate_from_window(b->initial_cwnd, srtt, FNR_BBR_HIGH_GAIN);
    b->pacing_rate_from_rtt = srtt != 0;
}

void bbr_on_ack(void *state, fnr_sample_t *s)
{
    fnr_bbr_t *b = bbr(state);
    b->round_start = 0;
    if (s->interval != 0) {
        update_round(b, s);
        if (b->lt_bw_on && (b->mode == FNR_BBR_PROBE_BW || b->mode == FNR_BBR_PROBE_RTT)) {
            lt_sampling(b, s);
        }
        update_bw_filter(b, s);
        if (s->delivered != 0 && s->acked != 0) {
            fnr_bbr_update_ack_aggregation(b, bw(b), s->acked, s->now, kAckEpochLimit);
        }
    }

    if (b->mode == FNR_BBR_PROBE_BW) {
        update_cycle_phase(b, s);
    }
    check_full_bw(b, s);
    if (b->mode == FNR_BBR_STARTUP && b->full_bw_reached) {
        b->mode = FNR_BBR_DRAIN;
        b->pacing_gain = kDrainGain;
        b->cwnd_gain = FNR_BBR_HIGH_GAIN;
    }
    if (b->mode == FNR_BBR_DRAIN && s->bytes_inflight <= bdp(b, max_bw(b), 1.0f)) {
        enter_probe_bw(b, s->now);
    }

    update_min_rtt(b, s);
    update_recovery(b, s);
    set_pacing_rate(b, s);
    if (s->acked > 0) {
        set_cwnd(b, s);
    }
    if (b->mode == FNR_BBR_PROBE_RTT) {
        b->cwnd = std::min(b->cwnd, bdp(b, max_bw(b), kProbeRttCwndGain));
    }
}

// Recovery is keyed by the time of the reaction; the lost packet's send time only names the
// loss that started it, for on_spurious_loss.
void bbr_on_lost(void *state, uint64_t lost_sent_time, uint64_t now)
{
    fnr_bbr_t *b = bbr(state);
    if (b->mode == FNR_BBR_STARTUP) {
        return;
    }
    if (b->recovery_start_time == 0) {
        b->undo_lost_sent_time = lost_sent_time;
    }
    if (b->recovery_mode == FNR_BBR_IN_RECOVERY || b->mode == FNR_BBR_PROBE_RTT) {
        b->prior_cwnd = std::max(b->cwnd, b->prior_cwnd);
    } else {
        b->prior_cwnd = b->cwnd;
    }
    b->recovery_start_time = now;
}

void bbr_reset_cwnd(void *state, uint64_t /*now*/)
{
    fnr_bbr_t *b = bbr(state);
    if (b->recovery_mode == FNR_BBR_IN_RECOVERY) {
        b->prior_cwnd = std::max(b->prior_cwnd, b->cwnd);
        b->recovery_mode = FNR_BBR_NOT_IN_RECOVERY;
        b->packet_conservation = 0;
    } else if (b->mode == FNR_BBR_PROBE_RTT) {
        b->prior_cwnd = std::max(b->prior_cwnd, b->cwnd);
    } else {
        b->prior_cwnd = b->cwnd;
    }
    b->cwnd = b->min_cwnd;
    b->recovery_start_time = 0;
    b->undo_lost_sent_time = 0;
    if (b->lt_bw_on) {
        reset_lt(b);
    }
}

void bbr_on_spurious_loss(void *state, uint64_t lost_sent_time, uint64_t /*now*/)
{
    fnr_bbr_t *b = bbr(state);
    if (b->recovery_start_time == 0 || b->undo_lost_sent_time == 0 || b->undo_lost_sent_time != lost_sent_time) {
        return;
    }
    b->undo_lost_sent_time = 0;
    b->recovery_start_time = 0;
    b->recovery_mode = FNR_BBR_NOT_IN_RECOVERY;
    b->recovery_enter = 0;
    b->recovery_exit = 0;
    b->packet_conservation = 0;
    b->cwnd = std::max(b->cwnd, b->prior_cwnd);
}

void bbr_restart_from_idle(void *state, uint64_t /*delivered*/, uint64_t now)
{
    fnr_bbr_t *b = bbr(state);
    b->ack_epoch_start = now;
    b->ack_epoch_acked = 0;
    b->idle_restart = 1;
    if (b->lt_bw_on) {
        reset_lt(b);
    }
    if (b->mode == FNR_BBR_PROBE_BW) {
        uint32_t rate = max_bw(b);
        if (b->full_bw_reached || rate > b->pacing_rate) {
            b->pacing_rate = rate;
        }
        if (b->pacing_rate == 0) {
            b->pacing_rate = fnr_bbr_sat_u32(static_cast<float>(static_cast<uint64_t>(b->cwnd) * 1000) * b->pacing_gain);
        }
    } else if (b->mode == FNR_BBR_PROBE_RTT) {
        if (b->probe_rtt_done_stamp != 0 && now >= b->probe_rtt_done_stamp) {
            exit_probe_rtt(b, now);
        }
    }
}

uint64_t bbr_get_cwnd(void *state)
{
    return bbr(state)->cwnd;
}

bool bbr_in_slow_start(void *state)
{
    return bbr(state)->mode == FNR_BBR_STARTUP;
}

bool bbr_in_recovery(void *state)
{
    return bbr(state)->recovery_start_time != 0;
}

// Never below one minimum window per minimum RTT (10 ms before one is known) at the current
// gain, so that a collapsed model still clocks packets out.
uint32_t bbr_get_pacing_rate(void *state)
{
    const fnr_bbr_t *b = bbr(state);
    uint64_t m = (b->min_rtt == 0 || b->min_rtt == FNR_BBR_UNKNOWN_RTT) ? 10000 : b->min_rtt;
    return std::max(b->pacing_rate, fnr_bbr_rate_from_window(b->min_cwnd, m, b->pacing_gain));
}

uint32_t bbr_get_bandwidth(void *state)
{
    return bw(bbr(state));
}

uint8_t info_get_mode(void *state)
{
    return static_cast<uint8_t>(bbr(state)->mode);
}

uint64_t info_get_min_rtt(void *state)
{
    return bbr(state)->min_rtt;
}

uint8_t info_get_idle_restart(void *state)
{
    return bbr(state)->idle_restart;
}

uint8_t info_get_full_bw_reached(void *state)
{
    return bbr(state)->full_bw_reached;
}

uint8_t info_get_recovery_mode(void *state)
{
    return static_cast<uint8_t>(bbr(state)->recovery_mode);
}

uint64_t info_get_recovery_start_time(void *state)
{
    return bbr(state)->recovery_start_time;
}

uint8_t info_get_packet_conservation(void *state)
{
    return bbr(state)->packet_conservation;
}

uint8_t info_get_round_start(void *state)
{
    return bbr(state)->round_start;
}

float info_get_pacing_gain(void *state)
{
    return bbr(state)->pacing_gain;
}

float info_get_cwnd_gain(void *state)
{
    return bbr(state)->cwnd_gain;
}

const fnr_cc_info_ops_t kBbrInfoOps = {
    info_get_mode,
    info_get_min_rtt,
    info_get_idle_restart,
    info_get_full_bw_reached,
    info_get_recovery_mode,
    info_get_recovery_start_time,
    info_get_packet_conservation,
    info_get_round_start,
    info_get_pacing_gain,
    info_get_cwnd_gain,
};

}  // namespace

const fnr_cc_ops_t fnr_cc_bbr_ops = {
    bbr_size,
    nullptr,  // init
    bbr_on_lost,
    nullptr,  // on_ack
    bbr_get_cwnd,
    bbr_reset_cwnd,
    bbr_in_slow_start,
    bbr_in_recovery,
    bbr_restart_from_idle,
    bbr_on_ack,
    bbr_init,
    bbr_get_pacing_rate,
    bbr_get_bandwidth,
    &kBbrInfoOps,
    bbr_on_spurious_loss,
};
