// BBR (version 1) congestion control, in bytes, bytes per second and microseconds.
//
// The only symbol is the ops table; the state record is declared here so that statistics and
// tests can read it. The send control allocates sizeof(fnr_bbr_t) zero-filled bytes per path
// and drives the controller once per ACK that produced a valid delivery-rate sample.
#pragma once

#include <cstdint>

#include "quic/congestion_control/bbr_common.h"
#include "quic/congestion_control/windowed_filter.h"
#include "quic/include/fnr_ops.h"

// Recovery modes.
enum : uint32_t {
    FNR_BBR_NOT_IN_RECOVERY = 0,
    FNR_BBR_IN_RECOVERY = 1,
};

struct fnr_bbr_t {
    uint32_t mode;                  // FNR_BBR_STARTUP ..
    uint64_t min_rtt;               // us; FNR_BBR_UNKNOWN_RTT until measured
    uint64_t min_rtt_stamp;         // us
    uint8_t min_rtt_expired;        // set by the last min-RTT update
    uint64_t probe_rtt_done_stamp;  // us; 0 = not yet scheduled
    fnr_win_filter_t bw_filter;     // maximum bandwidth over 10 rounds, bytes/s
    uint32_t round_cnt;
    uint8_t round_start;            // this ACK started a new round
    uint64_t next_round_delivered;  // delivered count that ends the current round
    uint32_t cwnd;                  // bytes
    uint32_t prior_cwnd;            // bytes, saved before recovery and PROBE_RTT
    uint32_t initial_cwnd;          // bytes
    uint32_t min_cwnd;              // bytes
    uint32_t pacing_rate;           // bytes/s
    float pacing_gain;
    uint64_t cycle_stamp;           // us: start of the current gain-cycle phase
    float cwnd_gain;
    uint32_t cycle_idx;             // gain-cycle phase 0..7
    uint8_t full_bw_reached;        // start-up is over
    uint32_t full_bw_cnt;           // rounds without 10 % growth
    uint32_t full_bw;               // bytes/s the growth is measured against
    uint8_t probe_rtt_round_done;   // a round passed in PROBE_RTT
    uint32_t extra_acked[2];        // ACK-aggregation maxima of the two windows, bytes
    uint64_t ack_epoch_start;       // us
    uint32_t extra_acked_win_rtts;  // rounds in the current window
    uint32_t extra_acked_win_idx;   // current window
    uint32_t ack_epoch_acked;       // bytes acknowledged in the aggregation epoch
    uint8_t extra_acked_in_startup; // aggregation headroom also in start-up
    uint8_t pacing_rate_from_rtt;   // the pacing rate has been set from a measured srtt
    uint8_t idle_restart;           // restarted after idle, until data is delivered
    uint32_t extra_acked_win_rtts_max;          // 5
    uint32_t extra_acked_win_rtts_max_startup;  // 1
    uint32_t recovery_mode;         // FNR_BBR_NOT_IN_RECOVERY / FNR_BBR_IN_RECOVERY
    uint8_t recovery_enter;         // pending transitions for the window step
    uint8_t recovery_exit;
    uint64_t recovery_start_time;   // us; 0 = none
    uint8_t packet_conservation;
    uint32_t bw_threshold;          // bytes/s
    uint8_t bw_threshold_on;
    uint32_t bw_cap;                // bytes/s
    uint8_t bw_cap_on;
    uint64_t probe_rtt_min;         // us: short-term minimum RTT
    uint64_t probe_rtt_min_stamp;   // us
    uint8_t lt_bw_on;               // long-term (policer) sampling switched on
    uint64_t lt_last_lost;          // packets lost in total at the interval start
    uint64_t lt_last_delivered;     // bytes delivered in total at the interval start
    uint64_t lt_last_stamp;         // us: interval start
    uint64_t lt_bw;                 // bytes/s: the long-term bandwidth
    uint8_t lt_is_sampling;
    uint8_t lt_use_bw;              // the long-term bandwidth is in use
    uint16_t lt_rtt_cnt;            // rounds in the long-term interval (or of its use)
    uint8_t app_limited_samples_on; // application-limited samples count in full
    uint64_t undo_lost_sent_time;   // the loss that started the current recovery; 0 = none to take back
};

// fnr_cc_bbr_ops, this controller's table, is declared in quic/include/fnr_ops.h.
