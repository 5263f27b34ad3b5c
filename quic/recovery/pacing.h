// Pacing of one path.
//
// Each path's send control embeds one pacer: a byte budget that refills at the pacing rate. A
// packet that counts in flight leaves only when the budget covers it; otherwise the pacer arms
// the path's PACING timer for the moment it will. The rate is the controller's own when it has
// one (the BBR family), else derived from cwnd and srtt. Pacing is applied here and nowhere
// else: controllers only report a rate.
//
// The budget never holds more than max(14360, the bytes the rate carries in 2 ms), so an idle
// period earns at most one burst of ten packets (or 2 ms of rate). The refill is computed in 64
// bits (with a 128-bit product), so a long idle period cannot wrap it.
//
// Time is read from the engine clock (fnr_clock_now) where an operation starts.
#pragma once

#include <cstdint>

struct fnr_send_ctl_t;

// Ten packets of the 1436-byte segment.
#define FNR_PACING_INIT_BUDGET 14360u
// The wait the PACING timer is armed for when the rate is 0 (no time can be computed).
#define FNR_PACING_MIN_DELAY 1000u

struct fnr_pacing_t {
    uint32_t pacing_on;          // 1 when pacing applies to the path
    uint32_t bytes_budget;       // bytes that may leave now
    uint64_t last_refill_time;   // microseconds; 0 = never refilled
    fnr_send_ctl_t *send_ctl;    // owner
    uint32_t pending_bytes;      // shortfall noted when a packet was refused
};

// fnr_pacing_init: pacing_on = 1 when the send control's controller has on_ack_with_sample (the
// BBR family), else pacing_on_setting != 0; budget 14360, refill time 0, pending 0.
void fnr_pacing_init(fnr_pacing_t *pacer, uint32_t pacing_on_setting, fnr_send_ctl_t *send_ctl);

// fnr_pacing_is_enabled: pacing_on.
inline uint32_t fnr_pacing_is_enabled(const fnr_pacing_t *pacer) { return pacer->pacing_on; }

// fnr_pacing_rate_calc: the pacing rate in bytes per second: the controller's get_pacing_rate
// when it has one; otherwise cwnd x 1000000 / srtt (initial RTT while srtt is 0; two 1436-byte
// packets per srtt when that would round to 0), doubled in slow start, x 1.2 otherwise.
uint64_t fnr_pacing_rate_calc(const fnr_pacing_t *pacer);

// fnr_pacing_can_write: 1 when `bytes` may leave now. 0 while the PACING timer is armed, or
// when the budget is short: the shortfall is noted and the timer armed for when the rate covers
// it (at least 1 us ahead; 1 ms when the rate is 0). The budget is charged by
// fnr_pacing_on_packet_sent, not here.
//
// The wait is the rate's own, however short: an armed timer refuses every packet until it
// fires, so a wait longer than the shortfall needs stops the path for that long. A floor of
// 1 ms did that after every application-limited moment (ten packets, then 1 ms of nothing, at
// rates where the path carries hundreds of packets in that ms). A host whose timers are coarser
// still sends on time: the timer has expired by the next time the engine runs, and the budget
// credits the time since the last refill (up to 2 ms of rate).
int fnr_pacing_can_write(fnr_pacing_t *pacer, uint32_t bytes);

// fnr_pacing_on_packet_sent: refills, then charges `bytes` (the packet's po_sz); the budget
// does not go below 0.
void fnr_pacing_on_packet_sent(fnr_pacing_t *pacer, uint32_t bytes);
// fnr_pacing_on_packet_sent_at: the same at `now`, for a caller that sends a burst at one time
// and has read the clock for it already.
void fnr_pacing_on_packet_sent_at(fnr_pacing_t *pacer, uint32_t bytes, uint64_t now);

// fnr_pacing_on_timer_expire: the PACING timer fired: the budget becomes the larger of the
// refill and the old budget plus the noted shortfall (so the refused packet fits); shortfall 0.
void fnr_pacing_on_timer_expire(fnr_pacing_t *pacer);

// fnr_pacing_on_app_limited: an application-limited path starts its next burst with a fresh
// 14360-byte budget and no credit for the idle time.
void fnr_pacing_on_app_limited(fnr_pacing_t *pacer);

// fnr_pacing_time_until_send: 0 when the budget covers bytes; else notes the shortfall and
// returns the wait in microseconds (the same wait as fnr_pacing_can_write).
uint64_t fnr_pacing_time_until_send(fnr_pacing_t *pacer, uint32_t bytes);
