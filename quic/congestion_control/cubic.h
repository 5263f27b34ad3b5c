// Cubic congestion control (fixed point, in bytes and microseconds).
//
// The only symbol is the ops table; the state record is declared here so that statistics and
// tests can read it. The send control allocates sizeof(fnr_cubic_t) zero-filled bytes per path.
#pragma once

#include <cstdint>

#include "quic/include/fnr_ops.h"

struct fnr_cubic_t {
    uint32_t min_cwnd;            // bytes, never gone below
    uint64_t init_cwnd;           // bytes
    uint64_t cwnd;                // bytes
    uint64_t tcp_cwnd;            // Reno-like estimate, bytes
    uint64_t tcp_cwnd_cnt;        // bytes acknowledged toward its next increase
    uint64_t last_max_cwnd;       // W_max, bytes
    uint64_t ssthresh;            // bytes; 2^32 - 1 until the first loss
    uint64_t bic_origin_point;    // window at the plateau of the current epoch, bytes
    uint64_t bic_k;               // time from epoch start to the plateau, 1/1024 s
    uint64_t epoch_start;         // microseconds; 0 = no epoch
    uint64_t min_rtt;             // microseconds; 0 = none
    uint64_t last_recovery_start; // microseconds: time of the last loss reaction
    // What the last loss reaction changed, to take it back when its losses prove spurious:
    // the lost_sent_time it answered (0 = nothing to take back) and the fields before it.
    uint64_t undo_lost_sent_time;
    uint64_t undo_cwnd;
    uint64_t undo_tcp_cwnd;
    uint64_t undo_last_max_cwnd;
    uint64_t undo_ssthresh;
    uint64_t undo_bic_origin_point;
    uint64_t undo_bic_k;
    uint64_t undo_epoch_start;
    uint64_t undo_last_recovery_start;
};

// fnr_cc_cubic_ops, this controller's table, is declared in quic/include/fnr_ops.h.
