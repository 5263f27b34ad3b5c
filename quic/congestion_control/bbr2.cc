// BBRv2.
//
// The model: max_bw is the larger of two per-probe-cycle bandwidth maxima (bw_hi), and the
// bandwidth actually used is min(max_bw, bw_lo), where bw_lo and inflight_lo are short-term
// lower bounds that a loss round with losses cuts to 0.7 (outside start-up and outside the
// probing phases; with the parameters' loss threshold, only a round that lost more than that
// share of its packets). inflight_hi is an upper bound on what may be in flight, learned when a
// probe saw more than the loss threshold (2 % of its packets unless the parameters give another
// share) lost, and raised again, at an accelerating rate, while probes stay clean.
//
// Modes: STARTUP (gain 2.885) ends when the bandwidth grows less than 25 % for three rounds or
// when a loss round in recovery had eight lossy ACKs and loss over the threshold; DRAIN (0.75) empties
// the queue to one BDP; PROBE_BW runs DOWN (0.75) -> CRUISE (1.0) -> REFILL (1.0, one round
// with the lower bounds dropped) -> UP (1.25) and back, probing again after 2 to 3 s or after
// as many rounds as a Reno flow would need to fill the BDP (at most 63); PROBE_RTT holds the
// window at 0.75 BDP (plus the room for ACK aggregation) for 200 ms and a round when the
// short-term minimum RTT is 2.5 s old.
//
// A loss reaction whose losses all prove spurious is taken back: the recovery it began ends,
// and the lower and upper bounds and the window get back what they had before it (what they
// gained since stays); the loss round forgets the losses when it has not ended yet.
//
// Options: 0x1 keeps the maximum RTT over 5 rounds and, when it reaches (rttvar_factor + 1)
// minimum RTTs, lets the window grow by one srtt-minus-min-RTT worth of bandwidth. 0x2 tracks
// the RTT of each round and probes continuously: DOWN -> REFILL -> PRE_UP (1.1) -> UP, where
// PRE_UP falls back to DOWN when the RTT rose by over 2 ms and UP continues only while the
// bandwidth grew by at least 20 %.
//
// Slots never read the clock: on_ack takes its time from the sample, the other slots from their
// `now` argument. fnr_random is the one random source (the wait before the next probe).
#include "quic/congestion_control/bbr2.h"

#include <algorithm>

#include "quic/common/random.h"
#include "quic/congestion_control/cc.h"
#include "quic/congestion_control/sampler.h"

namespace {

constexpr uint32_t kMinCwnd = FNR_CC_MIN_CWND;       // 5744
constexpr float kStartupCwndGain = 2.0f;
constexpr float kDrainGain = 0.75f;
constexpr float kFullBwGrowth = 1.25f;
constexpr uint32_t kFullBwRounds = 2;                // more than 2 rounds without growth
constexpr float kBeta = 0.7f;                        // cut of the lower bounds
constexpr float kLossThresh = 0.02f;                 // of the packets in flight, by default
// With the parameters' threshold, a loss share is judged over at least this many packets. On a
// path of a sub-millisecond RTT the flight is a handful of packets, and at 5 % random loss two
// losses among ten (over 15 %) came in one ACK sample of ten: each such sample set the upper
// bound to the flight of the moment and each such round cut the lower bounds, so the window
// ratcheted down to the minimum (with a tiny BDP a probe ends at once and the bound never grew
// back) and an inner TCP flow got a fifth of the links. Over 40 packets 5 % random loss passes
// 15 % in about 0.3 % of the samples; a probe that overflows a queue, losing a fifth of what it
// sends, still passes it within 40 packets.
constexpr uint64_t kLossShareMinPkts = 40;
constexpr uint8_t kStartupLossEvents = 8;
constexpr uint8_t kMaxLossEvents = 15;
constexpr float kHeadroom = 0.15f;
constexpr float kPacingMargin = 0.99f;
constexpr float kProbeRttGain = 0.75f;
constexpr uint64_t kMinRttWindow = 2500000;          // us, both the minimum and the short-term one
constexpr uint64_t kProbeRttTime = 200000;           // us
constexpr uint64_t kAckEpochLimit = 1048575;         // bytes
constexpr float kExtraAckedMaxTime = 0.1f;           // s of bandwidth
constexpr uint32_t kProbeWaitBase = 2000000;         // us
constexpr uint32_t kProbeWaitRand = 1000000;         // us
constexpr uint32_t kRenoMaxRounds = 63;
constexpr uint8_t kMaxProbeUpRounds = 30;
constexpr float kProbeUpGain = 1.25f;
constexpr float kPreUpGain = 1.1f;
constexpr float kBwGrowthToReprobe = 1.2f;
constexpr float kRoundRttRise = 1.25f;
constexpr float kPreUpRttRise = 2000.0f;             // us

fnr_bbr2_t *bbr2(void *state)
{
    return static_cast<fnr_bbr2_t *>(state);
}

uint32_t max_bw(const fnr_bbr2_t *b)
{
    return std::max(b->bw_hi[0], b->bw_hi[1]);
}

// The model bandwidth.
uint32_t bw(const fnr_bbr2_t *b)
{
    return std::min(max_bw(b), b->bw_lo);
}

// BDP of bandwidth bandwidth at gain (no floor); initial_cwnd while no RTT was measured.
uint32_t bdp(const fnr_bbr2_t *b, uint64_t bandwidth, float gain)
{
    if (b->min_rtt == FNR_BBR_UNKNOWN_RTT) {
        return b->initial_cwnd;
    }
    uint64_t bytes = bandwidth * b->min_rtt / 1000000;
    return fnr_bbr_sat_u32(static_cast<float>(bytes) * gain);
}

// inflight_hi less 15 % headroom (at least 1436 bytes), never below the minimum window; no
// bound while inflight_hi is unset.
uint32_t headroom_target(const fnr_bbr2_t *b)
{
    if (b->inflight_hi == FNR_BBR2_UNSET) {
        return FNR_BBR2_UNSET;
    }
    uint32_t headroom = std::max(fnr_bbr_sat_u32(static_cast<float>(b->inflight_hi) * kHeadroom), FNR_CC_MSS);
    if (b->inflight_hi < headroom) {
        return kMinCwnd;
    }
    return std::max(b->inflight_hi - headroom, kMinCwnd);
}

bool in_probing_phase(const fnr_bbr2_t *b)
{
    return b->mode == FNR_BBR_PROBE_BW &&
           (b->cycle_phase == FNR_BBR2_PROBE_UP || b->cycle_phase == FNR_BBR2_PROBE_REFILL ||
            b->cycle_phase == FNR_BBR2_PROBE_PRE_UP);
}

// The packets a loss share is judged over: what it counts, and with the parameters' threshold
// never fewer than kLossShareMinPkts.
uint64_t loss_share_pkts(const fnr_bbr2_t *b, uint64_t pkts)
{
    return b->loss_share_cuts ? std::max<uint64_t>(pkts, kLossShareMinPkts) : pkts;
}

// More than loss_thresh (2 %) of the packets that were in flight when the acknowledged packet
// left were lost, and at least loss_min_pkts (1).
// With the parameters' threshold the share is also judged against what the sample's interval
// delivered: the losses it counts are those declared while the packet was out, and on a host
// that stalls (an ACK 20-70 ms late on a path of 0.1 ms) that is many more packets than were in
// flight when it left.
bool loss_too_high(const fnr_bbr2_t *b, const fnr_sample_t *s)
{
    uint64_t pkts = s->tx_in_flight / FNR_CC_MSS;
    if (b->loss_share_cuts) {
        pkts = loss_share_pkts(b, std::max<uint64_t>(pkts, s->delivered / FNR_CC_MSS + s->lost_pkts));
    }
    uint32_t limit = fnr_bbr_sat_u32(static_cast<float>(pkts) * b->loss_thresh);
    return s->lost_pkts >= b->loss_min_pkts && s->tx_in_flight > 0 && s->lost_pkts > limit;
}

// Whether the losses of the loss round that ends are a sign of congestion for the lower bounds.
// By default any loss is. With the loss threshold of the parameters (a tunnel over links that
// lose at random) only a share of the round's packets over it is, and at least loss_min_pkts.
bool round_loss_is_congestion(const fnr_bbr2_t *b)
{
    if (!b->loss_share_cuts) {
        return true;
    }
    uint64_t pkts = loss_share_pkts(b, b->round_acked / FNR_CC_MSS + b->round_lost_pkts);
    return b->round_lost_pkts >= b->loss_min_pkts &&
           static_cast<double>(b->round_lost_pkts) > static_cast<double>(pkts) * b->loss_thresh;
}

void set_gains(fnr_bbr2_t *b, float pacing, float cwnd)
{
    b->pacing_gain = pacing;
    b->cwnd_gain = cwnd;
}

void advance_bw_hi_filter(fnr_bbr2_t *b)
{
    if (b->bw_hi[1] == 0) {
        return;
    }
    b->bw_hi[0] = b->bw_hi[1];
    b->bw_hi[1] = 0;
}

void reset_lower_bounds(fnr_bbr2_t *b)
{
    b->bw_lo = FNR_BBR2_UNSET;
    b->inflight_lo = FNR_BBR2_UNSET;
}

void reset_congestion_signals(fnr_bbr2_t *b)
{
    b->bw_latest = 0;
    b->inflight_latest = 0;
    b->loss_in_round = 0;
    b->round_lost_pkts = 0;
    b->round_acked = 0;
}

// ---- PROBE_BW phase starts ----

// delivered: the delivered count the next round is measured from.
void enter_down(fnr_bbr2_t *b, uint64_t now, uint64_t delivered, bool from_up)
{
    reset_congestion_signals(b);
    b->probe_up_cnt = FNR_BBR2_UNSET;
    if (from_up) {
        b->prev_probe_too_high = 0;
    }
    b->rounds_since_probe = static_cast<uint8_t>(static_cast<unsigned long>(fnr_random()) % 2);
    uint32_t r = static_cast<uint32_t>(static_cast<unsigned long>(fnr_random()) % kProbeWaitRand);
    if (!b->probe_plus_on) {
        b->probe_wait_us = r + kProbeWaitBase;
    }
    b->next_round_delivered = delivered;
    b->cycle_phase = FNR_BBR2_PROBE_DOWN;
    b->cycle_stamp = now;
    b->ack_phase = FNR_BBR2_ACKS_PROBE_STOPPING;
    set_gains(b, kDrainGain, kStartupCwndGain);
}

void enter_cruise(fnr_bbr2_t *b)
{
    if (b->inflight_lo != FNR_BBR2_UNSET) {
        b->inflight_lo = std::min(b->inflight_lo, b->inflight_hi);
    }
    b->cycle_phase = FNR_BBR2_PROBE_CRUISE;
    set_gains(b, 1.0f, kStartupCwndGain);
}

void enter_refill(fnr_bbr2_t *b, uint64_t delivered)
{
    b->next_round_delivered = delivered;
    set_gains(b, 1.0f, kStartupCwndGain);
    b->cycle_phase = FNR_BBR2_PROBE_REFILL;
    reset_lower_bounds(b);
    b->probe_up_acks = 0;
    b->probe_up_rounds = 0;
    b->stopped_risky_probe = 0;
    // A new probe begins: the last one's feedback window is over even where DOWN ended before
    // the round that closes it (option 0x2 leaves DOWN on its next ACK), so losses of REFILL
    // and PRE_UP are not taken for the probe's.
    b->bw_probe_samples = 0;
    b->ack_phase = FNR_BBR2_ACKS_REFILLING;
}

// The first UP of a probe takes samples for the upper bound (bw_probe_samples); a repeated UP
// (option 0x2, the bandwidth still growing) does not.
void enter_up(fnr_bbr2_t *b, uint64_t now, uint64_t delivered, bool first)
{
    if (first) {
        b->bw_probe_samples = 1;
    }
    b->probe_up_cnt = std::max<uint32_t>((b->cwnd / FNR_CC_MSS) >> b->probe_up_rounds, 1);
    b->probe_up_rounds = static_cast<uint8_t>(std::min<uint8_t>(b->probe_up_rounds, kMaxProbeUpRounds - 1) + 1);
    b->next_round_delivered = delivered;
    b->cycle_phase = FNR_BBR2_PROBE_UP;
    b->cycle_stamp = now;
    b->ack_phase = FNR_BBR2_ACKS_PROBE_STARTING;
    set_gains(b, kProbeUpGain, kStartupCwndGain);
    if (b->probe_plus_on) {
        b->max_bw_before_probe = max_bw(b);
    }
}

void enter_pre_up(fnr_bbr2_t *b)
{
    b->cycle_phase = FNR_BBR2_PROBE_PRE_UP;
    set_gains(b, kPreUpGain, kStartupCwndGain);
}

void enter_startup(fnr_bbr2_t *b)
{
    b->mode = FNR_BBR_STARTUP;
    set_gains(b, FNR_BBR_HIGH_GAIN, kStartupCwndGain);
    b->rttvar_factor = 2;
}

// The window's room for ACK aggregation: the larger of the two windows' maxima, at most 100 ms of
// the model bandwidth (none before full bandwidth unless start-up counts aggregation too).
uint32_t aggregation_allowance(const fnr_bbr2_t *b)
{
    if (!b->full_bw_reached && !b->extra_acked_in_startup) {
        return 0;
    }
    return std::min(std::max(b->extra_acked[0], b->extra_acked[1]),
                    fnr_bbr_sat_u32(static_cast<float>(bw(b)) * kExtraAckedMaxTime));
}

// The window PROBE_RTT drains to and holds: 0.75 BDP, plus the room the peer's ACK aggregation
// needs, at least the minimum window. The aggregation room keeps the flight at least one ACK's
// worth: a peer that acknowledges every 10th packet (or when its ACK delay runs out) leaves a
// window of 4 packets waiting for its delayed-ACK timer each round, and on a sub-millisecond
// path 0.75 BDP is that floor. The link then carried about 1 % of its rate for the 200 ms of
// PROBE_RTT, every 2.7 s. What ACK aggregation adds is not a standing queue: each ACK drains it.
uint32_t probe_rtt_cwnd(const fnr_bbr2_t *b)
{
    return std::max(fnr_bbr_add_u32(bdp(b, bw(b), kProbeRttGain), aggregation_allowance(b)), kMinCwnd);
}

void exit_probe_rtt(fnr_bbr2_t *b, uint64_t now, uint64_t delivered)
{
    reset_lower_bounds(b);
    b->cwnd = std::max(b->cwnd, b->prior_cwnd);
    b->probe_rtt_min_stamp = now;
    if (!b->full_bw_reached) {
        enter_startup(b);
        return;
    }
    b->mode = FNR_BBR_PROBE_BW;
    enter_down(b, now, delivered, false);
    enter_cruise(b);
}

// ---- per-ACK steps ----

void update_round(fnr_bbr2_t *b, const fnr_sample_t *s)
{
    b->round_start = 0;
    if (s->interval != 0 && s->prior_delivered >= b->next_round_delivered) {
        if (b->rounds_since_probe < UINT8_MAX) {
            b->rounds_since_probe++;
        }
        b->round_cnt++;
        b->round_start = 1;
        b->next_round_delivered = s->total_acked;
    }
}

// Latest delivery signals, loss rounds and the cut of the lower bounds.
void update_latest_signals(fnr_bbr2_t *b, const fnr_sample_t *s)
{
    uint32_t sample_bw =
        fnr_bbr_sat_u32(static_cast<double>(s->delivered) / static_cast<double>(s->interval) * 1000000.0);
    if (!s->is_app_limited || sample_bw >= max_bw(b)) {
        b->bw_hi[1] = std::max(b->bw_hi[1], sample_bw);
    }
    b->loss_in_round |= s->loss > 0;
    b->round_lost_pkts = fnr_bbr_add_u32(b->round_lost_pkts, s->loss);
    b->round_acked += s->acked;
    b->bw_latest = std::max(b->bw_latest, sample_bw);
    b->inflight_latest = std::max(b->inflight_latest, s->delivered);
    if (s->prior_delivered < b->loss_round_delivered) {
        return;
    }
    b->loss_round_delivered = s->total_acked;
    b->loss_round_start = 1;
    if (b->mode != FNR_BBR_STARTUP && !in_probing_phase(b) && b->loss_in_round && round_loss_is_congestion(b)) {
        uint32_t lo = b->bw_lo != FNR_BBR2_UNSET ? b->bw_lo : max_bw(b);
        b->bw_lo = std::max(b->bw_latest, fnr_bbr_sat_u32(static_cast<float>(lo) * kBeta));
        uint32_t ilo = b->inflight_lo != FNR_BBR2_UNSET ? b->inflight_lo : b->cwnd;
        b->inflight_lo = std::max(b->inflight_latest, fnr_bbr_sat_u32(static_cast<float>(ilo) * kBeta));
    }
    b->bw_latest = sample_bw;
    b->inflight_latest = s->delivered;
    b->loss_in_round = 0;
    b->round_lost_pkts = 0;
    b->round_acked = 0;
}

void check_startup(fnr_bbr2_t *b, const fnr_sample_t *s)
{
    if (s->loss > 0 && b->loss_events < kMaxLossEvents) {
        b->loss_events++;
    }
    if (b->loss_round_start) {
        if (b->startup_loss_exit_on && b->recovery_mode == FNR_BBR2_RECOVERY_LOSS &&
            b->loss_events >= kStartupLossEvents && loss_too_high(b, s)) {
            b->full_bw_reached = 1;
            b->inflight_hi = bdp(b, max_bw(b), 1.0f);
        } else {
            b->loss_events = 0;
        }
    }
    if (b->full_bw_reached || !b->round_start || s->is_app_limited) {
        return;
    }
    uint32_t m = max_bw(b);
    if (m >= fnr_bbr_sat_u32(static_cast<float>(b->full_bw) * kFullBwGrowth)) {
        b->full_bw = m;
        b->full_bw_cnt = 0;
        return;
    }
    b->full_bw_cnt++;
    b->full_bw_reached = b->full_bw_cnt > kFullBwRounds;
}

// The feedback window of the last probe is over: its samples no longer feed the upper bound,
// and the bandwidth maximum moves on by one probe cycle.
void end_probe_feedback(fnr_bbr2_t *b, const fnr_sample_t *s)
{
    b->bw_probe_samples = 0;
    b->ack_phase = FNR_BBR2_ACKS_INIT;
    if (b->mode == FNR_BBR_PROBE_BW && !s->is_app_limited) {
        advance_bw_hi_filter(b);
    }
}

void probe_inflight_hi_upward(fnr_bbr2_t *b, const fnr_sample_t *s)
{
    bool cwnd_limited = static_cast<uint64_t>(s->prior_inflight) + (FNR_CC_MSS - 1) >= b->cwnd;
    if (!cwnd_limited || b->cwnd < b->inflight_hi) {
        b->probe_up_acks = 0;
        return;
    }
    b->probe_up_acks += s->acked / FNR_CC_MSS;
    if (b->probe_up_cnt != 0 && b->probe_up_acks >= b->probe_up_cnt) {
        uint32_t delta = b->probe_up_acks / b->probe_up_cnt;
        b->probe_up_acks -= delta * b->probe_up_cnt;
        // Stays below FNR_BBR2_UNSET, which would mean "no bound".
        b->inflight_hi = static_cast<uint32_t>(std::min<uint64_t>(
            static_cast<uint64_t>(b->inflight_hi) + static_cast<uint64_t>(delta) * FNR_CC_MSS, FNR_BBR2_UNSET - 1));
    }
    if (b->round_start) {
        uint8_t prev = b->probe_up_rounds;
        b->probe_up_rounds = static_cast<uint8_t>(std::min<uint8_t>(prev, kMaxProbeUpRounds - 1) + 1);
        b->probe_up_cnt = std::max<uint32_t>((b->cwnd / FNR_CC_MSS) >> prev, 1);
    }
}

// Upper bounds, in DRAIN, PROBE_BW and PROBE_RTT. Returns true when it already decided the
// next PROBE_BW phase (a REFILL after a risky probe that stayed clean).
bool adapt_upper_bounds(fnr_bbr2_t *b, const fnr_sample_t *s)
{
    if (b->ack_phase == FNR_BBR2_ACKS_PROBE_STARTING && b->round_start) {
        b->ack_phase = FNR_BBR2_ACKS_PROBE_FEEDBACK;
    }
    if (b->ack_phase == FNR_BBR2_ACKS_PROBE_STOPPING && b->round_start) {
        end_probe_feedback(b, s);
        if (b->mode == FNR_BBR_PROBE_BW && b->stopped_risky_probe && !b->prev_probe_too_high) {
            // The probe stopped at inflight_hi without loss: refill and probe again from there.
            // Its REFILL lasts a round, so the phase rules wait for the next round start.
            enter_refill(b, s->total_acked);
            return true;
        }
    }

    if (loss_too_high(b, s)) {
        if (b->bw_probe_samples) {
            b->bw_probe_samples = 0;
            b->prev_probe_too_high = 1;
            if (!s->is_app_limited) {
                double target = std::min(bdp(b, bw(b), 1.0f), b->cwnd);
                b->inflight_hi = static_cast<uint32_t>(
                    std::min<uint64_t>(std::max<uint64_t>(s->tx_in_flight, static_cast<uint64_t>(target * kBeta)),
                                       FNR_BBR2_UNSET - 1));
            }
            if (b->mode == FNR_BBR_PROBE_BW && b->cycle_phase == FNR_BBR2_PROBE_UP) {
                enter_down(b, s->now, s->total_acked, false);
            }
        }
        return false;
    }
    if (b->inflight_hi == FNR_BBR2_UNSET) {
        return false;
    }
    if (s->tx_in_flight > b->inflight_hi) {
        b->inflight_hi = static_cast<uint32_t>(std::min<uint64_t>(s->tx_in_flight, FNR_BBR2_UNSET - 1));
    }
    if (b->mode == FNR_BBR_PROBE_BW && b->cycle_phase == FNR_BBR2_PROBE_UP) {
        probe_inflight_hi_upward(b, s);
    }
    return false;
}

// Option 0x1: room for the queueing the RTT variation shows, when the maximum RTT is well above
// the minimum: bandwidth times srtt less the minimum RTT (0 otherwise).
uint32_t rttvar_allowance(const fnr_bbr2_t *b, const fnr_sample_t *s, uint64_t bandwidth)
{
    if (!b->rtt_plus_on) {
        return 0;
    }
    uint64_t rtt_max = fnr_win_filter_get(&b->max_rtt_filter);
    if (rtt_max >= (static_cast<uint64_t>(b->rttvar_factor) + 1) * b->min_rtt && s->srtt > b->min_rtt) {
        return fnr_bbr_sat_u32(static_cast<double>(bandwidth * (s->srtt - b->min_rtt) / 1000000));
    }
    return 0;
}

// Option 0x2: the RTT of the last round rose by over 25 %: forget the older bandwidth maximum.
// Not on an application-limited sample, as the probe cycle's own step: what an application-
// limited flow delivers says nothing of the link, and on a host whose RTT samples jump from 0.3
// to 20 ms between rounds the maximum was dropped several times a second, so it followed the
// flow's own rate and the pacer held an inner flow that grew to that rate (the excess stood in
// the datagram queue until its sojourn bound dropped it).
void check_round_rtt_rise(fnr_bbr2_t *b, const fnr_sample_t *s)
{
    if (!b->probe_plus_on || b->current_round_srtt == FNR_BBR_UNKNOWN_RTT || s->is_app_limited) {
        return;
    }
    uint64_t thresh = static_cast<uint64_t>(static_cast<float>(b->last_round_srtt) * kRoundRttRise);
    if (thresh < b->current_round_srtt && b->bw_hi[1] != 0) {
        advance_bw_hi_filter(b);
    }
}

bool time_to_probe(const fnr_bbr2_t *b, const fnr_sample_t *s)
{
    if (s->now > b->cycle_stamp + b->probe_wait_us) {
        return true;
    }
    // A Reno flow would need this many rounds to grow over the BDP again.
    uint32_t reno_rounds = std::min(std::min(bdp(b, bw(b), 1.0f), b->cwnd) / FNR_CC_MSS, kRenoMaxRounds);
    return b->rounds_since_probe >= reno_rounds;
}

void update_cycle_phase(fnr_bbr2_t *b, const fnr_sample_t *s)
{
    uint32_t inflight = s->prior_inflight;
    switch (b->cycle_phase) {
    case FNR_BBR2_PROBE_DOWN:
    case FNR_BBR2_PROBE_CRUISE:
        check_round_rtt_rise(b, s);
        if (time_to_probe(b, s)) {
            // A path whose BDP is a packet or two is due to probe again on the first ACK of
            // DOWN, before the round that closes the last probe's feedback. That probe cycle
            // still counts for the bandwidth maximum, or the maximum would never age and one
            // burst (a token bucket's, say) would set the model for good.
            if (b->ack_phase == FNR_BBR2_ACKS_PROBE_STOPPING) {
                end_probe_feedback(b, s);
            }
            enter_refill(b, s->total_acked);
            return;
        }
        if (b->cycle_phase == FNR_BBR2_PROBE_DOWN) {
            if (b->inflight_hi != FNR_BBR2_UNSET && inflight > headroom_target(b)) {
                return;
            }
            if (inflight <= bdp(b, max_bw(b), 1.0f)) {
                enter_cruise(b);
            }
        }
        return;
    case FNR_BBR2_PROBE_REFILL:
        if (b->round_start) {
            if (b->probe_plus_on) {
                enter_pre_up(b);
            } else {
                enter_up(b, s->now, s->total_acked, true);
            }
        }
        return;
    case FNR_BBR2_PROBE_PRE_UP:
        if (b->round_start) {
            if (static_cast<float>(b->last_round_srtt) + kPreUpRttRise < static_cast<float>(b->current_round_srtt)) {
                enter_down(b, s->now, s->total_acked, false);
            } else {
                enter_up(b, s->now, s->total_acked, true);
            }
        }
        return;
    case FNR_BBR2_PROBE_UP: {
        if (b->prev_probe_too_high && inflight >= b->inflight_hi) {
            b->stopped_risky_probe = 1;
            enter_down(b, s->now, s->total_acked, true);
            return;
        }
        // The probe has filled the pipe at 1.25 BDP; with option 0x1 the pipe holds the RTT
        // variation's room too, as the window does. A host whose delays put srtt at 20 times a
        // sub-millisecond minimum RTT had a BDP below one packet, every probe ended on its first
        // ACK and the upper bound, which grows only while a probe lasts, never grew again.
        uint32_t pipe = fnr_bbr_add_u32(bdp(b, max_bw(b), kProbeUpGain), rttvar_allowance(b, s, max_bw(b)));
        if (s->now > b->cycle_stamp + b->min_rtt && inflight >= pipe) {
            if (b->probe_plus_on &&
                max_bw(b) >= fnr_bbr_sat_u32(static_cast<float>(b->max_bw_before_probe) * kBwGrowthToReprobe)) {
                enter_up(b, s->now, s->total_acked, false);
            } else {
                enter_down(b, s->now, s->total_acked, true);
            }
        }
        return;
    }
    default:
        // Not a phase this controller enters; left as it is.
        return;
    }
}

void update_min_rtt(fnr_bbr2_t *b, fnr_sample_t *s)
{
    bool probe_rtt_expired = b->probe_rtt_min_stamp + kMinRttWindow < s->now;
    b->min_rtt_expired = b->min_rtt_stamp + kMinRttWindow < s->now;
    if (s->rtt <= b->probe_rtt_min || probe_rtt_expired) {
        b->probe_rtt_min = s->rtt;
        b->probe_rtt_min_stamp = s->now;
        if (b->min_rtt_expired || s->rtt <= b->min_rtt) {
            b->min_rtt = s->rtt;
            b->min_rtt_stamp = s->now;
        }
    } else if (b->min_rtt_expired || b->probe_rtt_min <= b->min_rtt) {
        b->min_rtt = b->probe_rtt_min;
        b->min_rtt_stamp = b->probe_rtt_min_stamp;
    }

    if (probe_rtt_expired && !b->idle_restart && b->mode != FNR_BBR_PROBE_RTT) {
        b->mode = FNR_BBR_PROBE_RTT;
        b->prior_cwnd = std::max(b->prior_cwnd, b->cwnd);
        b->probe_rtt_done_stamp = 0;
        set_gains(b, 1.0f, 1.0f);
        b->ack_phase = FNR_BBR2_ACKS_PROBE_STOPPING;
    }

    if (b->mode != FNR_BBR_PROBE_RTT) {
        return;
    }
    if (s->sampler != nullptr) {
        fnr_sampler_set_app_limited(s->sampler, s->bytes_inflight);
    }
    if (b->probe_rtt_done_stamp == 0) {
        if (s->bytes_inflight <= probe_rtt_cwnd(b)) {
            b->probe_rtt_round_done = 0;
            b->probe_rtt_done_stamp = s->now + kProbeRttTime;
            b->next_round_delivered = s->total_acked;
        }
        return;
    }
    if (b->round_start) {
        b->probe_rtt_round_done = 1;
    }
    if (b->probe_rtt_round_done && s->now >= b->probe_rtt_done_stamp) {
        exit_probe_rtt(b, s->now, s->total_acked);
    }
}

// Option 0x2: the smoothed RTT of the current round and the last one.
void update_round_srtt(fnr_bbr2_t *b, const fnr_sample_t *s)
{
    if (b->current_round_srtt == FNR_BBR_UNKNOWN_RTT) {
        b->last_round_srtt = b->current_round_srtt = s->rtt;
    } else if (b->round_start) {
        b->last_round_srtt = b->current_round_srtt;
        b->current_round_srtt = s->rtt;
    } else {
        b->current_round_srtt = (7 * b->current_round_srtt + s->rtt) / 8;
    }
}

// Recovery modes, keyed by the send time of the newest acknowledged packet.
void update_recovery(fnr_bbr2_t *b, const fnr_sample_t *s)
{
    uint64_t t = s->po_sent_time;
    if (b->recovery_mode == FNR_BBR2_RECOVERY_RESET) {
        // Until a packet sent after the reset is acknowledged; a loss round cannot end it
        // early (recovery_start_time is 0 after a reset), or the saved window would be lost.
        if (t > b->congestion_reset_time) {
            b->recovery_mode = FNR_BBR2_RECOVERY_NONE;
            b->cwnd = std::max(b->cwnd, b->prior_cwnd);
            if (b->mode == FNR_BBR_STARTUP) {
                b->pacing_gain = FNR_BBR_HIGH_GAIN;
            }
        }
        return;
    }
    if (t > b->recovery_start_time) {
        if (b->recovery_mode == FNR_BBR2_RECOVERY_LOSS) {
            b->recovery_mode = FNR_BBR2_RECOVERY_NONE;
            b->recovery_start_time = 0;
        }
        if (b->mode == FNR_BBR_STARTUP) {
            b->pacing_gain = FNR_BBR_HIGH_GAIN;
        }
        return;
    }
    if (b->recovery_mode == FNR_BBR2_RECOVERY_NONE) {
        b->recovery_mode = FNR_BBR2_RECOVERY_LOSS;
        b->prior_cwnd = std::max(b->prior_cwnd, b->cwnd);
    }
    if (b->mode == FNR_BBR_STARTUP) {
        b->pacing_gain = 1.5f;
    }
}

void set_pacing_rate(fnr_bbr2_t *b, const fnr_sample_t *s)
{
    float gain = b->pacing_gain;
    if (!b->pacing_rate_from_rtt && s->srtt != 0) {
        b->pacing_rate_from_rtt = 1;
        b->pacing_rate = fnr_bbr_rate_from_window(b->cwnd, s->srtt, gain);
    }
    uint32_t rate = fnr_bbr_sat_u32(static_cast<float>(bw(b)) * gain * kPacingMargin);
    if (b->full_bw_reached || b->recovery_mode == FNR_BBR2_RECOVERY_LOSS || rate > b->pacing_rate) {
        b->pacing_rate = rate;
    }
    if (b->pacing_rate == 0) {
        b->pacing_rate = fnr_bbr_rate_from_window(b->cwnd, s->srtt, gain);
    }
}

void set_cwnd(fnr_bbr2_t *b, const fnr_sample_t *s)
{
    uint32_t model_bw = bw(b);
    uint32_t target = fnr_bbr_add_u32(bdp(b, model_bw, b->cwnd_gain), aggregation_allowance(b));
    target = fnr_bbr_add_u32(target, rttvar_allowance(b, s, model_bw));
    if (!b->full_bw_reached) {
        if (b->cwnd < target || b->cwnd < 2 * b->initial_cwnd) {
            b->cwnd = fnr_bbr_add_u32(b->cwnd, s->acked);
        }
    } else {
        b->cwnd = std::min(fnr_bbr_add_u32(b->cwnd, s->acked), target);
    }
    b->cwnd = std::max(b->cwnd, kMinCwnd);
}

void bound_cwnd(fnr_bbr2_t *b)
{
    uint32_t cap = FNR_BBR2_UNSET;
    if (b->mode == FNR_BBR_PROBE_RTT) {
        b->cwnd = std::min(b->cwnd, probe_rtt_cwnd(b));
        cap = headroom_target(b);
    } else if (b->mode == FNR_BBR_PROBE_BW) {
        cap = b->cycle_phase == FNR_BBR2_PROBE_CRUISE ? headroom_target(b) : b->inflight_hi;
    }
    b->cwnd = std::min(b->cwnd, std::max(std::min(cap, b->inflight_lo), kMinCwnd));
}

// ---- slots ----

size_t bbr2_size()
{
    return sizeof(fnr_bbr2_t);
}

void bbr2_init(void *state, fnr_sample_t *s, const fnr_cc_params_t *params, uint64_t now)
{
    fnr_bbr2_t *b = bbr2(state);
    *b = fnr_bbr2_t{};
    uint32_t flags = params != nullptr ? params->bbr2_option_flags : 0;
    b->rtt_plus_on = (flags & FNR_BBR2_OPT_RTT_PLUS) != 0;
    b->probe_plus_on = (flags & FNR_BBR2_OPT_PROBE_PLUS) != 0;
    float thresh = params != nullptr ? params->bbr2_loss_thresh : 0.0f;
    b->loss_share_cuts = thresh > 0.0f && thresh < 1.0f;
    b->loss_thresh = b->loss_share_cuts ? thresh : kLossThresh;
    b->loss_min_pkts = params != nullptr && params->bbr2_loss_min_pkts > 1 ? params->bbr2_loss_min_pkts : 1;
    uint64_t srtt = s != nullptr ? s->srtt : 0;
    b->mode = FNR_BBR_STARTUP;
    b->min_rtt = b->probe_rtt_min = srtt != 0 ? srtt : FNR_BBR_UNKNOWN_RTT;
    b->min_rtt_stamp = b->probe_rtt_min_stamp = b->ack_epoch_start = now;
    b->cwnd = b->initial_cwnd = FNR_BBR_INIT_CWND;
    set_gains(b, FNR_BBR_HIGH_GAIN, kStartupCwndGain);
    b->startup_loss_exit_on = 1;
    b->extra_acked_in_startup = 1;
    b->extra_acked_win_rtts_max = 5;
    b->extra_acked_win_rtts_max_startup = 1;
    b->loss_round_delivered = 1;
    b->bw_lo = b->inflight_lo = b->inflight_hi = FNR_BBR2_UNSET;
    b->probe_up_cnt = FNR_BBR2_UNSET;
    b->ack_phase = FNR_BBR2_ACKS_INIT;
    b->max_rtt_win = 5;
    b->rttvar_factor = 2;
    b->last_round_srtt = b->current_round_srtt = FNR_BBR_UNKNOWN_RTT;
    b->pacing_rate = fnr_bbr_rate_from_window(FNR_BBR_INIT_CWND, srtt, FNR_BBR_HIGH_GAIN);
    b->pacing_rate_from_rtt = srtt != 0;
}

void bbr2_on_ack(void *state, fnr_sample_t *s)
{
    fnr_bbr2_t *b = bbr2(state);
    update_round(b, s);
    if (b->rtt_plus_on) {
        fnr_win_filter_max(&b->max_rtt_filter, b->max_rtt_win, b->round_cnt, s->rtt);
    }
    b->loss_round_start = 0;
    if (s->interval != 0 && s->acked != 0) {
        update_latest_signals(b, s);
        fnr_bbr_update_ack_aggregation(b, bw(b), s->acked, s->now, kAckEpochLimit);
    }

    if (!b->full_bw_reached) {
        check_startup(b, s);
    }
    if (b->mode == FNR_BBR_STARTUP && b->full_bw_reached) {
        b->mode = FNR_BBR_DRAIN;
        reset_congestion_signals(b);
        set_gains(b, kDrainGain, kStartupCwndGain);
    }
    // The queue is drained at one BDP, or at the minimum window where the BDP is smaller: the
    // window never goes below that, so a path of a packet's BDP would otherwise stay in DRAIN
    // (and keep its start-up bandwidth maximum) until the next PROBE_RTT.
    if (b->mode == FNR_BBR_DRAIN && s->bytes_inflight <= std::max(bdp(b, max_bw(b), 1.0f), kMinCwnd)) {
        b->mode = FNR_BBR_PROBE_BW;
        b->rttvar_factor = 1;
        enter_down(b, s->now, s->total_acked, false);
    }

    if (b->full_bw_reached) {
        bool decided = adapt_upper_bounds(b, s);
        if (!decided && b->mode == FNR_BBR_PROBE_BW) {
            update_cycle_phase(b, s);
        }
    }

    update_min_rtt(b, s);
    if (s->delivered > 0) {
        b->idle_restart = 0;
    }
    if (b->probe_plus_on) {
        update_round_srtt(b, s);
    }
    update_recovery(b, s);
    set_pacing_rate(b, s);
    if (s->acked > 0) {
        set_cwnd(b, s);
    }
    bound_cwnd(b);
}

void bbr2_on_lost(void *state, uint64_t lost_sent_time, uint64_t now)
{
    fnr_bbr2_t *b = bbr2(state);
    if (b->recovery_mode == FNR_BBR2_RECOVERY_RESET) {
        return;
    }
    if (b->recovery_start_time < lost_sent_time) {
        b->undo.lost_sent_time = lost_sent_time;
        b->undo.recovery_start_time = b->recovery_start_time;
        b->undo.loss_round_delivered = b->loss_round_delivered;
        b->undo.cwnd = b->cwnd;
        b->undo.bw_lo = b->bw_lo;
        b->undo.inflight_lo = b->inflight_lo;
        b->undo.inflight_hi = b->inflight_hi;
        b->undo.loss_in_round = b->loss_in_round;
        b->undo.loss_events = b->loss_events;
        b->recovery_start_time = now;
    }
}

void bbr2_on_spurious_loss(void *state, uint64_t lost_sent_time, uint64_t /*now*/)
{
    fnr_bbr2_t *b = bbr2(state);
    if (b->undo.lost_sent_time == 0 || b->undo.lost_sent_time != lost_sent_time ||
        b->recovery_mode == FNR_BBR2_RECOVERY_RESET) {
        return;   // no reaction to that detection, or a later one (or a reset) came since
    }
    b->undo.lost_sent_time = 0;
    b->recovery_start_time = b->undo.recovery_start_time;
    if (b->recovery_start_time == 0 && b->recovery_mode == FNR_BBR2_RECOVERY_LOSS) {
        b->recovery_mode = FNR_BBR2_RECOVERY_NONE;
        if (b->mode == FNR_BBR_STARTUP) {
            b->pacing_gain = FNR_BBR_HIGH_GAIN;
        }
    }
    // FNR_BBR2_UNSET (no bound) is the largest value, so max keeps whichever bound is looser.
    b->bw_lo = std::max(b->bw_lo, b->undo.bw_lo);
    b->inflight_lo = std::max(b->inflight_lo, b->undo.inflight_lo);
    b->inflight_hi = std::max(b->inflight_hi, b->undo.inflight_hi);
    b->cwnd = std::max(b->cwnd, b->undo.cwnd);
    if (b->loss_round_delivered == b->undo.loss_round_delivered) {
        b->loss_in_round = b->undo.loss_in_round;
        b->loss_events = b->undo.loss_events;
    }
}

void bbr2_reset_cwnd(void *state, uint64_t now)
{
    fnr_bbr2_t *b = bbr2(state);
    if (b->recovery_mode == FNR_BBR2_RECOVERY_LOSS || b->mode == FNR_BBR_PROBE_RTT) {
        b->prior_cwnd = std::max(b->cwnd, b->prior_cwnd);
    } else {
        b->prior_cwnd = b->cwnd;
    }
    b->cwnd = kMinCwnd;
    b->full_bw = 0;
    b->recovery_mode = FNR_BBR2_RECOVERY_RESET;
    b->congestion_reset_time = now;
    if (b->mode != FNR_BBR_STARTUP && !in_probing_phase(b) && b->inflight_hi == FNR_BBR2_UNSET) {
        b->inflight_hi = b->prior_cwnd;
    }
    b->recovery_start_time = 0;
    b->undo.lost_sent_time = 0;
}

void bbr2_restart_from_idle(void *state, uint64_t delivered, uint64_t now)
{
    fnr_bbr2_t *b = bbr2(state);
    b->ack_epoch_start = now;
    b->ack_epoch_acked = 0;
    b->idle_restart = 1;
    if (b->mode == FNR_BBR_PROBE_BW) {
        uint32_t rate = fnr_bbr_sat_u32(static_cast<float>(bw(b)) * kPacingMargin);
        if (b->full_bw_reached || b->recovery_mode == FNR_BBR2_RECOVERY_LOSS || rate > b->pacing_rate) {
            b->pacing_rate = rate;
        }
        if (b->pacing_rate == 0) {
            b->pacing_rate = fnr_bbr_sat_u32(static_cast<float>(static_cast<uint64_t>(b->cwnd) * 1000) * b->pacing_gain);
        }
    } else if (b->mode == FNR_BBR_PROBE_RTT) {
        if (b->probe_rtt_done_stamp != 0 && now >= b->probe_rtt_done_stamp) {
            exit_probe_rtt(b, now, delivered);
        }
    }
}

uint64_t bbr2_get_cwnd(void *state)
{
    return bbr2(state)->cwnd;
}

bool bbr2_in_slow_start(void *state)
{
    return bbr2(state)->mode == FNR_BBR_STARTUP;
}

bool bbr2_in_recovery(void *state)
{
    return bbr2(state)->recovery_start_time != 0;
}

uint32_t bbr2_get_pacing_rate(void *state)
{
    return bbr2(state)->pacing_rate;
}

uint32_t bbr2_get_bandwidth(void *state)
{
    return bw(bbr2(state));
}

uint8_t info_get_mode(void *state)
{
    return static_cast<uint8_t>(bbr2(state)->mode);
}

uint64_t info_get_min_rtt(void *state)
{
    return bbr2(state)->min_rtt;
}

uint8_t info_get_idle_restart(void *state)
{
    return bbr2(state)->idle_restart;
}

uint8_t info_get_full_bw_reached(void *state)
{
    return bbr2(state)->full_bw_reached;
}

uint8_t info_get_recovery_mode(void *state)
{
    return static_cast<uint8_t>(bbr2(state)->recovery_mode);
}

uint64_t info_get_recovery_start_time(void *state)
{
    return bbr2(state)->recovery_start_time;
}

uint8_t info_get_packet_conservation(void *state)
{
    return bbr2(state)->packet_conservation;
}

uint8_t info_get_round_start(void *state)
{
    return bbr2(state)->round_start;
}

float info_get_pacing_gain(void *state)
{
    return bbr2(state)->pacing_gain;
}

float info_get_cwnd_gain(void *state)
{
    return bbr2(state)->cwnd_gain;
}

const fnr_cc_info_ops_t kBbr2InfoOps = {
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

const fnr_cc_ops_t fnr_cc_bbr2_ops = {
    bbr2_size,
    nullptr,  // init
    bbr2_on_lost,
    nullptr,  // on_ack
    bbr2_get_cwnd,
    bbr2_reset_cwnd,
    bbr2_in_slow_start,
    bbr2_in_recovery,
    bbr2_restart_from_idle,
    bbr2_on_ack,
    bbr2_init,
    bbr2_get_pacing_rate,
    bbr2_get_bandwidth,
    &kBbr2InfoOps,
    bbr2_on_spurious_loss,
};
