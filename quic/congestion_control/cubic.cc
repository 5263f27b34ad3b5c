// Cubic (RFC 8312) in fixed point, bytes and microseconds.
//
// Growth after a loss follows W(t) = W_max + C (t - K)^3 with C = 0.4 (205/512 with t counted in
// 1/1024 s), looking one minimum RTT ahead, and never less than a Reno-like window that grows
// by one 1436-byte segment per window of acknowledged bytes (the TCP-friendly region). One ACK
// of a packet grows the window by at most half that packet. A loss cuts the window to 0.7 of
// itself (718/1024), at most once per recovery period: packets sent at or before the last
// reaction neither grow the window nor cut it again. A reaction whose losses all prove spurious
// (the packets were only reordered) is taken back whole, as if it never happened: window,
// threshold, W_max, the epoch and the recovery period. Fast convergence remembers only 0.85 of a
// W_max that was not regained. There is no HyStart. Only packets the send control marked as sent
// while the window was in use (FNR_POF_CWND_LIMITED) grow it.
//
// The cubic term is taken in 128 bits: offs^3 x 205 leaves 64 bits after about 440 s of an
// epoch without loss, and narrower forms of it wrap even sooner, which would drop the window
// to the Reno estimate in the middle of a long transfer.
#include "quic/congestion_control/cubic.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "quic/congestion_control/cc.h"
#include "quic/transport/packet_out.h"

namespace {

constexpr uint64_t kSsthreshInit = 0xffffffffULL;
// beta = 718/1024 ~ 0.7; fast convergence 1742/2048 ~ 0.85.
constexpr uint64_t kBeta = 718;
constexpr uint64_t kFastConvergence = 1742;
// C = 205 / 2^39 per (1/1024 s)^3, in packets.
constexpr uint64_t kCubeFactor = 205;
constexpr unsigned kCubeShift = 39;
// 2^30 x 512 / (205 x 1436): turns a window difference in bytes into K^3 in (1/1024 s)^3.
constexpr double kCubeRootScale = 1867503.0;
// Epoch offsets beyond 2^40 / 1024 s (about 34 years) are clamped so the cube stays in 128 bits.
constexpr uint64_t kMaxOffs = 1ULL << 40;

fnr_cubic_t *cubic(void *state)
{
    return static_cast<fnr_cubic_t *>(state);
}

size_t cubic_size()
{
    return sizeof(fnr_cubic_t);
}

void cubic_init(void *state, fnr_send_ctl_t * /*send_ctl*/, const fnr_cc_params_t *params)
{
    fnr_cubic_t *c = cubic(state);
    c->min_cwnd = FNR_CC_MIN_CWND;
    c->init_cwnd = FNR_CUBIC_INIT_CWND;
    if (params != nullptr && params->customize_on) {
        c->init_cwnd = fnr_cc_window_from_packets(params->init_cwnd, FNR_CC_MIN_CWND, FNR_CC_MAX_INIT_CWND,
                                                  FNR_CUBIC_INIT_CWND);
        c->min_cwnd = static_cast<uint32_t>(fnr_cc_window_from_packets(params->min_cwnd, FNR_CC_MIN_CWND,
                                                                       FNR_CUBIC_MAX_MIN_CWND, FNR_CC_MIN_CWND));
    }
    c->cwnd = c->tcp_cwnd = c->last_max_cwnd = c->init_cwnd;
    c->tcp_cwnd_cnt = 0;
    c->ssthresh = kSsthreshInit;
    c->epoch_start = 0;
    c->last_recovery_start = 0;
}

// The cubic window of the current epoch at `now`, in bytes (saturating).
uint64_t cubic_target(const fnr_cubic_t *c, uint64_t now)
{
    uint64_t t = (now + c->min_rtt - c->epoch_start) * 1024 / 1000000;
    uint64_t offs = std::min(t < c->bic_k ? c->bic_k - t : t - c->bic_k, kMaxOffs);
    unsigned __int128 cube = static_cast<unsigned __int128>(offs) * offs * offs;
    unsigned __int128 delta = ((cube * kCubeFactor) >> kCubeShift) * FNR_CC_MSS;
    unsigned __int128 origin = c->bic_origin_point;
    unsigned __int128 target;
    if (t < c->bic_k) {
        target = origin > delta ? origin - delta : 0;
    } else {
        target = origin + delta;
    }
    return static_cast<uint64_t>(std::min<unsigned __int128>(target, std::numeric_limits<uint64_t>::max()));
}

void cubic_on_ack(void *state, fnr_packet_out_t *po, uint64_t now)
{
    fnr_cubic_t *c = cubic(state);
    uint64_t bytes = po->po_sz;

    uint64_t rtt = now - po->po_sent_time;
    if (c->min_rtt == 0 || rtt < c->min_rtt) {
        c->min_rtt = rtt;
    }

    // Sent before the last loss reaction: part of that recovery period.
    if (po->po_sent_time <= c->last_recovery_start) {
        return;
    }
    // Sent while the window was not in use (application- or flow-control-limited): an
    // acknowledgement says nothing about a larger window, so it grows neither in slow start
    // nor in congestion avoidance (RFC 9002 7.8).
    if ((po->po_flag & FNR_POF_CWND_LIMITED) == 0) {
        return;
    }

    if (c->cwnd < c->ssthresh) {
        c->cwnd += bytes;
        c->tcp_cwnd += bytes;
        return;
    }

    c->tcp_cwnd_cnt += bytes;
    if (c->tcp_cwnd_cnt >= c->tcp_cwnd) {
        c->tcp_cwnd += FNR_CC_MSS;
        c->tcp_cwnd_cnt = 0;
    }

    if (c->epoch_start == 0) {
        c->epoch_start = now;
        if (c->cwnd < c->last_max_cwnd) {
            c->bic_k = static_cast<uint64_t>(
                std::cbrt(static_cast<double>(c->last_max_cwnd - c->cwnd) * kCubeRootScale));
            c->bic_origin_point = c->last_max_cwnd;
        } else {
            c->bic_k = 0;
            c->bic_origin_point = c->cwnd;
        }
    }

    uint64_t target = std::min(cubic_target(c, now), c->cwnd + bytes / 2);
    c->cwnd = std::max(target, c->tcp_cwnd);
    if (c->cwnd == 0) {
        c->cwnd = c->init_cwnd;
    }
}

void cubic_on_lost(void *state, uint64_t lost_sent_time, uint64_t now)
{
    fnr_cubic_t *c = cubic(state);
    c->tcp_cwnd_cnt = 0;
    if (lost_sent_time <= c->last_recovery_start) {
        return;
    }
    c->undo_lost_sent_time = lost_sent_time;
    c->undo_cwnd = c->cwnd;
    c->undo_tcp_cwnd = c->tcp_cwnd;
    c->undo_last_max_cwnd = c->last_max_cwnd;
    c->undo_ssthresh = c->ssthresh;
    c->undo_bic_origin_point = c->bic_origin_point;
    c->undo_bic_k = c->bic_k;
    c->undo_epoch_start = c->epoch_start;
    c->undo_last_recovery_start = c->last_recovery_start;
    c->last_recovery_start = now;
    c->epoch_start = 0;
    uint64_t reduced = std::max<uint64_t>(c->cwnd * kBeta >> 10, c->min_cwnd);
    c->last_max_cwnd = c->cwnd < c->last_max_cwnd ? c->cwnd * kFastConvergence >> 11 : c->cwnd;
    c->cwnd = c->tcp_cwnd = c->ssthresh = reduced;
}

void cubic_on_spurious_loss(void *state, uint64_t lost_sent_time, uint64_t /*now*/)
{
    fnr_cubic_t *c = cubic(state);
    if (c->undo_lost_sent_time == 0 || c->undo_lost_sent_time != lost_sent_time) {
        return;   // no reaction to that detection, or a later one came since
    }
    c->undo_lost_sent_time = 0;
    // What the window gained since (packets sent after the reaction) is kept.
    c->cwnd = std::max(c->cwnd, c->undo_cwnd);
    c->tcp_cwnd = std::max(c->tcp_cwnd, c->undo_tcp_cwnd);
    c->last_max_cwnd = c->undo_last_max_cwnd;
    c->ssthresh = c->undo_ssthresh;
    c->bic_origin_point = c->undo_bic_origin_point;
    c->bic_k = c->undo_bic_k;
    c->epoch_start = c->undo_epoch_start;
    c->last_recovery_start = c->undo_last_recovery_start;
}

uint64_t cubic_get_cwnd(void *state)
{
    return cubic(state)->cwnd;
}

void cubic_reset_cwnd(void *state, uint64_t /*now*/)
{
    fnr_cubic_t *c = cubic(state);
    c->cwnd = c->tcp_cwnd = c->last_max_cwnd = c->min_cwnd;
    c->epoch_start = 0;
    c->undo_lost_sent_time = 0;
}

bool cubic_in_slow_start(void *state)
{
    const fnr_cubic_t *c = cubic(state);
    return c->cwnd < c->ssthresh;
}

bool cubic_in_recovery(void * /*state*/)
{
    return false;
}

void cubic_restart_from_idle(void * /*state*/, uint64_t /*last_sent_time*/, uint64_t /*now*/) {}

}  // namespace

const fnr_cc_ops_t fnr_cc_cubic_ops = {
    cubic_size,
    cubic_init,
    cubic_on_lost,
    cubic_on_ack,
    cubic_get_cwnd,
    cubic_reset_cwnd,
    cubic_in_slow_start,
    cubic_in_recovery,
    cubic_restart_from_idle,
    nullptr,  // on_ack_with_sample
    nullptr,  // init_with_sampler
    nullptr,  // get_pacing_rate
    nullptr,  // get_bandwidth_estimate
    nullptr,  // info_ops
    cubic_on_spurious_loss,
};
