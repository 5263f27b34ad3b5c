/*
 * Spreads one path's packets out over time with a byte budget. A send attempt goes through
 * fnr_pacing_can_write, which tests the stored budget without refilling it and arms the PACING
 * timer on a shortfall. The budget is topped up when a sent packet is charged or when that timer
 * fires. Both use the same refill and rate calculation and then move last_refill_time to the time
 * they used, so the same interval is not credited twice.
 */
#include "quic/recovery/pacing.h"

#include <algorithm>

#include "quic/common/clock.h"
#include "quic/common/log.h"
#include "quic/recovery/send_ctl.h"
#include "quic/transport/conn.h"

namespace {

// Two 1436-byte packets per second, scaled: the floor rate is this / srtt.
constexpr uint64_t kFloorRateNumerator = 2872000000ULL;
// The budget may hold the bytes of this many microseconds of rate (when above 14360).
constexpr uint64_t kBurstTime = 2000;

fnr_log_t *log_of(const fnr_pacing_t *p)
{
    return p->send_ctl != nullptr && p->send_ctl->ctl_conn != nullptr ? p->send_ctl->ctl_conn->log : nullptr;
}

// The budget available at now: the refill since the last one, capped by max(14360, 2 ms of
// rate). Computed in 64 bits with a 128-bit product, so no idle time can wrap it.
uint32_t refill(const fnr_pacing_t *p, uint64_t rate, uint64_t now)
{
    // At 10000000 bytes per second the cap is 20000 bytes; below 7180000 the 14360 minimum
    // applies. Before the first refill there is no start time to measure from, so the full cap is
    // granted. After that, 500 us at that rate on a budget of 3000 gives 5000 + 3000 = 8000. A
    // clock reading at or before the last refill earns nothing.
    uint64_t cap = std::max<uint64_t>(rate * kBurstTime / 1000000, FNR_PACING_INIT_BUDGET);
    cap = std::min<uint64_t>(cap, UINT32_MAX);
    if (p->last_refill_time != 0) {
        uint64_t elapsed = now > p->last_refill_time ? now - p->last_refill_time : 0;
        unsigned __int128 earned = static_cast<unsigned __int128>(elapsed) * rate / 1000000;
        unsigned __int128 refilled = earned + p->bytes_budget;
        if (refilled < cap) {
            cap = static_cast<uint64_t>(refilled);
        }
    }
    return static_cast<uint32_t>(cap);
}

uint64_t delay_for(uint32_t shortfall, uint64_t rate)
{
    if (rate == 0) {
        return FNR_PACING_MIN_DELAY;
    }
    // Rounds down: 1436 bytes at 10000000 bytes per second wait 143 us, which earns only 1430. The
    // packet still fits, because the timer handler adds back the noted shortfall.
    return std::max<uint64_t>(static_cast<uint64_t>(shortfall) * 1000000 / rate, 1);
}

}  // namespace

void fnr_pacing_init(fnr_pacing_t *p, uint32_t pacing_on_setting, fnr_send_ctl_t *send_ctl)
{
    bool sampler_cc = send_ctl != nullptr && send_ctl->ctl_cong != nullptr &&
                      send_ctl->ctl_cong->on_ack_with_sample != nullptr;
    p->pacing_on = sampler_cc || pacing_on_setting != 0 ? 1 : 0;
    p->bytes_budget = FNR_PACING_INIT_BUDGET;
    p->last_refill_time = 0;
    p->send_ctl = send_ctl;
    p->pending_bytes = 0;
}


uint64_t fnr_pacing_rate_calc(const fnr_pacing_t *p)
{
    const fnr_send_ctl_t *c = p->send_ctl;
    if (c == nullptr || c->ctl_cong == nullptr) {
        return 0;
    }
    const fnr_cc_ops_t *cc = c->ctl_cong;
    if (cc->get_pacing_rate != nullptr) {
        return cc->get_pacing_rate(c->ctl_cong_state);
    }
    uint64_t cwnd = cc->get_cwnd(c->ctl_cong_state);
    uint64_t srtt = c->ctl_srtt;
    if (srtt == 0) {
        srtt = c->ctl_conn != nullptr && c->ctl_conn->conn_settings.initial_rtt != 0
                   ? c->ctl_conn->conn_settings.initial_rtt
                   : FNR_CONN_DEFAULT_INITIAL_RTT;
    }
    uint64_t rate;
    if (cwnd * 1000000 < srtt) {
        fnr_log(FNR_LOG_ERROR, log_of(p), "|pacing_rate zero|cwnd:%ui|srtt:%ui|", cwnd, srtt);
        rate = kFloorRateNumerator / srtt;
    } else {
        // With cwnd 14360 and srtt 100000 us this is 143600 bytes per second, which becomes 287200
        // in slow start and 172320 after it.
        rate = cwnd * 1000000 / srtt;
    }
    if (cc->in_slow_start != nullptr && cc->in_slow_start(c->ctl_cong_state)) {
        return rate * 2;
    }
    return rate * 12 / 10;
}

int fnr_pacing_can_write(fnr_pacing_t *p, uint32_t bytes)
{
    fnr_timer_manager_t *timers = &p->send_ctl->ctl_timer_manager;
    if (fnr_timer_is_set(timers, FNR_TIMER_PACING)) {
        fnr_log(FNR_LOG_DEBUG, log_of(p), "|waiting for pacing timer to expire!|");
        return 0;
    }
    if (p->bytes_budget >= bytes) {
        return 1;
    }
    uint64_t now = fnr_clock_now();
    p->pending_bytes = bytes - p->bytes_budget;
    uint64_t delay = delay_for(p->pending_bytes, fnr_pacing_rate_calc(p));
    fnr_timer_set(timers, FNR_TIMER_PACING, now, delay);
    fnr_log(FNR_LOG_DEBUG, log_of(p), "|PACING timer update|delay:%ui|", delay);
    return 0;
}

void fnr_pacing_on_packet_sent(fnr_pacing_t *p, uint32_t bytes)
{
    fnr_pacing_on_packet_sent_at(p, bytes, fnr_clock_now());
}

void fnr_pacing_on_packet_sent_at(fnr_pacing_t *p, uint32_t bytes, uint64_t now)
{
    uint32_t avail = refill(p, fnr_pacing_rate_calc(p), now);
    // Bytes beyond the budget are forgiven, not carried as debt into the next refill.
    p->bytes_budget = avail >= bytes ? avail - bytes : 0;
    p->last_refill_time = now;
}

void fnr_pacing_on_timer_expire(fnr_pacing_t *p)
{
    uint64_t now = fnr_clock_now();
    uint32_t avail = refill(p, fnr_pacing_rate_calc(p), now);
    // A request larger than the refill cap could not pass on avail alone. Budget plus shortfall
    // lets it through: a budget of 1000 that refused 1436 bytes becomes 1000 + 436, exactly that
    // packet.
    uint64_t owed = static_cast<uint64_t>(p->bytes_budget) + p->pending_bytes;
    p->bytes_budget = static_cast<uint32_t>(std::min<uint64_t>(std::max<uint64_t>(owed, avail), UINT32_MAX));
    p->last_refill_time = now;
    p->pending_bytes = 0;
}

void fnr_pacing_on_app_limited(fnr_pacing_t *p)
{
    p->bytes_budget = FNR_PACING_INIT_BUDGET;
    p->last_refill_time = fnr_clock_now();
}

uint64_t fnr_pacing_time_until_send(fnr_pacing_t *p, uint32_t bytes)
{
    if (p->bytes_budget >= bytes) {
        return 0;
    }
    // Arms no timer, unlike fnr_pacing_can_write, and does not look whether one is already
    // running.
    p->pending_bytes = bytes - p->bytes_budget;
    return delay_for(p->pending_bytes, fnr_pacing_rate_calc(p));
}
