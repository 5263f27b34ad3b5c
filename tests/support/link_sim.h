// A deterministic single-path link simulator for loss-recovery and congestion-control tests.
//
// One bulk sender runs the real send control (quic/recovery) with a controller ops table; its
// packets cross a bottleneck of a given rate, one-way delay and buffer (tail drop), with seeded
// random loss; a receiver records packet numbers in a real receive record and acknowledges every
// N packets (at once on a gap, else after at most 25 ms); ACKs come back after the same delay
// without loss or rate limit. Time is a fake clock installed with fnr_clock_set for the whole
// run, so the controller's own clock reads agree with the simulation. Nothing is random except
// the loss draws, which come from the given seed.
//
// The sender has unlimited data. Repair copies (the lost list) leave before new data; PTO probes
// copy the oldest in-flight packets and leave at once, ignoring the window.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <string>
#include <vector>

#include "quic/include/fnr_ops.h"
#include "quic/recovery/send_ctl.h"
#include "quic/transport/frame.h"

struct fnr_conn_t;
struct fnr_send_queue_t;
struct fnr_packet_out_t;

struct LinkSimConfig {
    uint64_t rate_bps = 20000000;          // bottleneck rate, bits per second
    uint64_t delay_us = 20000;             // one-way propagation delay (RTT = 2 x this)
    uint64_t buffer_bytes = 50000;         // bottleneck queue (tail drop)
    double loss = 0.0;                     // random loss probability of each data packet
    uint64_t seed = 1;
    uint32_t ack_every = 2;                // receiver acknowledges every N packets
    uint64_t duration_us = 10000000;
    uint64_t warmup_us = 2000000;          // statistics start after this
    const fnr_cc_ops_t *cc = nullptr;      // NULL: Cubic
    fnr_cc_params_t cc_params{};
    uint32_t pacing_on = 1;
    uint64_t rate_change_at_us = 0;        // nonzero: the rate becomes rate_after_bps then
    uint64_t rate_after_bps = 0;
    uint32_t packet_size = 1400;           // po_sz of every data packet (po_enc_size + 16)
};

struct LinkSimResult {
    double utilisation = 0;                // unique data delivered / capacity after the warm-up
    double utilisation_after_change = 0;   // the same from rate_change_at_us + warm-up to the end
    double mean_queue_delay_us = 0;        // of packets entering the queue after the warm-up
    uint64_t max_queue_delay_us = 0;
    uint64_t random_drops = 0;
    uint64_t tail_drops = 0;
    uint64_t packets_sent = 0;
    uint64_t packets_lost = 0;             // declared lost by the sender
    uint64_t pto_count_max = 0;
    uint64_t unexplained_cwnd_drops = 0;   // cwnd decreases without a loss declared since the last look
    uint64_t min_cwnd_after_warmup = 0;
    uint64_t final_cwnd = 0;
    uint64_t final_srtt = 0;
    uint64_t min_rtt = 0;
    uint64_t spurious = 0;
    std::string mode_trace;                // controller mode changes "t_ms:mode" (first 48), when it reports a mode
    bool protocol_error = false;           // an ACK was refused (-614)
    std::string describe() const;
};

// run_link_sim: runs one scenario to its end and returns what it measured.
LinkSimResult run_link_sim(const LinkSimConfig &cfg);

// A send control wired for unit tests: a zeroed client connection record with sanitised default
// settings (edited through conn() before create()), a send queue of 1200-byte packets, one path
// (id 0), its packet-number control (numbers are not skipped unless a test clears
// disable_pn_skip), and the fake clock (installed at construction, restored at
// destruction). Packets are sent in the application space unless a test says otherwise.
class RecoveryHarness {
public:
    RecoveryHarness();
    ~RecoveryHarness();
    RecoveryHarness(const RecoveryHarness &) = delete;
    RecoveryHarness &operator=(const RecoveryHarness &) = delete;

    fnr_conn_t *conn() { return conn_; }
    fnr_send_queue_t *queue() { return q_; }
    // create: makes the send control (and the packet-number control) with the settings as they
    // are now; hooks may be NULL.
    fnr_send_ctl_t *create(const fnr_send_ctl_hooks_t *hooks = nullptr);
    fnr_send_ctl_t *ctl() { return ctl_; }
    fnr_pn_ctl_t *pn() { return pn_; }

    static uint64_t now();
    static void set_now(uint64_t t);
    static void advance(uint64_t us) { set_now(now() + us); }

    // packet: a new packet on the send list with these frame bits and size.
    fnr_packet_out_t *packet(uint64_t frame_types, uint32_t size = 1000, uint32_t pns = FNR_PNS_APP_DATA);
    // send: numbers it (with skipping as configured), stamps now, links it into its
    // unacknowledged list and runs fnr_send_ctl_on_packet_sent.
    fnr_packet_out_t *send(fnr_packet_out_t *po);
    // send_stream: packet(STREAM) then send.
    fnr_packet_out_t *send_stream(uint32_t size = 1000, uint32_t pns = FNR_PNS_APP_DATA);
    // ack: fnr_send_ctl_on_ack_received for ranges given highest first, at now.
    int ack(std::initializer_list<fnr_ack_range_t> ranges, uint64_t ack_delay = 0, uint32_t pns = FNR_PNS_APP_DATA,
            int same_path = 1);
    // unacked: packets of the space's unacknowledged list.
    size_t unacked(uint32_t pns = FNR_PNS_APP_DATA) const;

private:
    fnr_conn_t *conn_ = nullptr;
    fnr_send_queue_t *q_ = nullptr;
    fnr_send_ctl_t *ctl_ = nullptr;
    fnr_pn_ctl_t *pn_ = nullptr;
};
