// BBRv2 congestion control, in bytes, bytes per second and microseconds.
//
// The only symbol is the ops table; the state record is declared here so that statistics and
// tests can read it. The send control allocates sizeof(fnr_bbr2_t) zero-filled bytes per path.
// Option bits (fnr_cc_params_t.bbr2_option_flags, read whether or not customize_on is set):
// FNR_BBR2_OPT_RTT_PLUS adds a windowed maximum-RTT filter and a window allowance for RTT
// variation; FNR_BBR2_OPT_PROBE_PLUS gates every bandwidth probe on the round-to-round RTT,
// with an extra gentle PRE_UP phase and no wall-clock wait between probes.
#pragma once

#include <cstdint>

#include "quic/congestion_control/bbr_common.h"
#include "quic/congestion_control/windowed_filter.h"
#include "quic/include/fnr_ops.h"

#define FNR_BBR2_OPT_RTT_PLUS 0x1u
#define FNR_BBR2_OPT_PROBE_PLUS 0x2u

// "Unset" value of the u32 bounds.
#define FNR_BBR2_UNSET 0xffffffffu

// PROBE_BW phases.
enum : uint32_t {
    FNR_BBR2_PROBE_UP = 0,
    FNR_BBR2_PROBE_DOWN = 1,
    FNR_BBR2_PROBE_CRUISE = 2,
    FNR_BBR2_PROBE_REFILL = 3,
    FNR_BBR2_PROBE_PRE_UP = 4,  // FNR_BBR2_OPT_PROBE_PLUS only
};

// ACK phases of a bandwidth probe.
enum : uint32_t {
    FNR_BBR2_ACKS_INIT = 0,
    FNR_BBR2_ACKS_REFILLING = 1,
    FNR_BBR2_ACKS_PROBE_STARTING = 2,
    FNR_BBR2_ACKS_PROBE_FEEDBACK = 3,
    FNR_BBR2_ACKS_PROBE_STOPPING = 4,
};

// Recovery modes.
enum : uint32_t {
    FNR_BBR2_RECOVERY_NONE = 0,
    FNR_BBR2_RECOVERY_LOSS = 1,   // after a loss
    FNR_BBR2_RECOVERY_RESET = 2,  // after persistent congestion (reset_cwnd)
};

struct fnr_bbr2_t {
    uint32_t mode;                    // FNR_BBR_STARTUP ..
    uint64_t min_rtt;                 // us; FNR_BBR_UNKNOWN_RTT until measured
    uint64_t min_rtt_stamp;           // us
    uint8_t min_rtt_expired;
    uint64_t probe_rtt_done_stamp;    // us; 0 = not yet scheduled
    uint32_t round_cnt;
    uint8_t round_start;
    uint64_t next_round_delivered;
    uint32_t cwnd;                    // bytes
    uint32_t prior_cwnd;
    uint32_t initial_cwnd;
    uint32_t pacing_rate;             // bytes/s
    float pacing_gain;
    float cwnd_gain;
    uint8_t startup_loss_exit_on;
    uint32_t cycle_phase;             // FNR_BBR2_PROBE_*
    uint64_t cycle_stamp;             // us: start of the current phase
    uint8_t full_bw_reached;
    uint32_t full_bw_cnt;
    uint32_t full_bw;                 // bytes/s
    uint8_t probe_rtt_round_done;
    uint32_t extra_acked[2];          // ACK-aggregation maxima, bytes
    uint64_t ack_epoch_start;         // us
    uint32_t extra_acked_win_rtts;
    uint32_t extra_acked_win_idx;
    uint32_t ack_epoch_acked;
    uint8_t extra_acked_in_startup;
    uint8_t pacing_rate_from_rtt;
    uint8_t idle_restart;
    uint32_t extra_acked_win_rtts_max;
    uint32_t extra_acked_win_rtts_max_startup;
    // Delivered count that ends the current loss round. 64 bits like the delivered count it is
    // compared with: a 32-bit copy would end a loss round on every ACK after 4 GiB.
    uint64_t loss_round_delivered;
    uint32_t bw_latest;               // bytes/s: largest sample of the current loss round
    uint32_t bw_lo;                   // bytes/s; FNR_BBR2_UNSET
    uint32_t bw_hi[2];                // bytes/s: previous and current probe cycle
    uint32_t inflight_latest;         // bytes: largest delivered of the current loss round
    uint32_t inflight_lo;             // bytes; FNR_BBR2_UNSET
    uint32_t inflight_hi;             // bytes; FNR_BBR2_UNSET
    uint32_t probe_up_cnt;            // segments acked per 1436-byte growth of inflight_hi
    uint32_t probe_up_acks;
    uint8_t probe_up_rounds;          // rounds of the current UP, at most 30
    uint32_t probe_wait_us;           // us: wall-clock wait before the next probe
    uint8_t bw_probe_samples;
    uint8_t prev_probe_too_high;
    uint8_t stopped_risky_probe;
    uint8_t rounds_since_probe;       // saturating at 255
    uint8_t loss_round_start;
    uint8_t loss_in_round;
    uint32_t ack_phase;               // FNR_BBR2_ACKS_*
    uint8_t loss_events;              // ACKs with losses in the current loss round, at most 15
    uint64_t probe_rtt_min;           // us: short-term minimum RTT
    uint64_t probe_rtt_min_stamp;     // us
    uint64_t recovery_start_time;     // us; 0 = none
    uint8_t packet_conservation;      // always 0
    uint64_t congestion_reset_time;   // us: last reset_cwnd
    uint32_t recovery_mode;           // FNR_BBR2_RECOVERY_*
    fnr_win_filter_t max_rtt_filter;  // option 0x1: maximum RTT over max_rtt_win rounds
    uint32_t max_rtt_win;             // 5
    uint32_t rttvar_factor;           // 2 in STARTUP, 1 once PROBE_BW was entered from DRAIN
    uint8_t rtt_plus_on;              // option 0x1
    uint8_t probe_plus_on;            // option 0x2
    float loss_thresh;                // share of the flight whose loss is too high (0.02)
    uint32_t loss_min_pkts;           // and the fewest lost packets that can be (1)
    // Set when the parameters gave the loss threshold: a loss round then cuts the lower bounds
    // only when its losses are over that share of its packets (else any loss cuts them).
    uint8_t loss_share_cuts;
    uint32_t round_lost_pkts;         // packets declared lost in the current loss round
    uint64_t round_acked;             // bytes acknowledged in the current loss round
    uint64_t last_round_srtt;         // us; option 0x2; FNR_BBR_UNKNOWN_RTT until the first sample
    uint64_t current_round_srtt;      // us
    uint32_t max_bw_before_probe;     // bytes/s; option 0x2
    // The model before the last loss reaction, to take it back when its losses prove spurious.
    struct {
        uint64_t lost_sent_time;      // the loss it answered; 0 = nothing to take back
        uint64_t recovery_start_time;
        uint64_t loss_round_delivered;
        uint32_t cwnd;
        uint32_t bw_lo;
        uint32_t inflight_lo;
        uint32_t inflight_hi;
        uint8_t loss_in_round;
        uint8_t loss_events;
    } undo;
};

// fnr_cc_bbr2_ops, this controller's table, is declared in quic/include/fnr_ops.h.
