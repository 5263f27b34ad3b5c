// Delivery-rate sampler of one path.
//
// Every sent packet is stamped with the path's delivery state (how much had been delivered, and
// when, at the moment it left); every newly acknowledged packet advances that state; after the
// ACK one rate sample is formed from the newest acknowledged packet, i.e. the one with the
// largest stamped `delivered`. The sample's interval is the longer of the packet's send interval
// and its ACK interval, so the rate is the lower of the send rate and the ACK rate: a burst
// that was sent fast but acknowledged slowly (or the other way round) never shows more
// bandwidth than the path really carried. Samples from packets sent while the path was
// application-limited are marked so; the BBR family treats them with care.
//
// The sampler works over two narrow records so that it can be tested alone:
//   fnr_sample_stamp_t  the per-packet stamp (the same six fields fnr_packet_out_t carries);
//   fnr_sampler_t       the per-path delivery counters (the send control's ctl_* fields).
// The fnr_packet_out_t entry points (fnr_sample_on_packet_sent, fnr_update_sample) copy the
// stamp in and out of the packet record. Everything else the sampler needs from the send
// control (bytes in flight, RTTs, handshake confirmation) comes in as arguments.
//
// Per ACK the send control does:
//   fnr_sample_reset(&sample)                         at the start of the ACK;
//   sampler.ctl_prior_delivered / _prior_bytes_in_flight  at its first newly acked packet;
//   fnr_update_sample(...)                            for each newly acknowledged packet;
//   (loss detection adds to ctl_lost_total and writes sample.loss; a packet declared lost and
//   acknowledged after all adds to ctl_spurious_total through fnr_sampler_on_spurious_loss)
//   fnr_sampler_end_app_limited(&sampler)
//   fnr_generate_sample(...)                          after loss detection.
// No allocation, no clock: every time is an argument (microseconds).
#pragma once

#include <cstdint>

struct fnr_send_ctl_t;
struct fnr_packet_out_t;
struct fnr_log_t;

// Per-packet delivery stamp, written when the packet is sent.
struct fnr_sample_stamp_t {
    uint64_t delivered;        // ctl_delivered at send time
    uint64_t delivered_time;   // ctl_delivered_time at send time; 0 once the packet was sampled
    uint64_t first_sent_time;  // ctl_first_sent_time at send time
    uint8_t is_app_limited;    // sent inside an application-limited period
    uint64_t tx_in_flight;     // bytes in flight when sent, this packet included
    uint32_t lost;             // losses still believed at send time (ctl_lost_total - ctl_spurious_total)
};

// Per-path delivery counters (held by the path's send control).
struct fnr_sampler_t {
    uint64_t ctl_delivered;              // bytes acknowledged in total
    uint64_t ctl_app_limited;            // 0, or delivered + in flight when the app-limited period began
    uint64_t ctl_delivered_time;         // time of the last delivery
    uint64_t ctl_first_sent_time;        // send time of the packet that began the current send interval
    uint32_t ctl_lost_total;             // packets declared lost in total
    uint32_t ctl_spurious_total;         // of those, packets acknowledged after all
    uint64_t ctl_prior_delivered;        // ctl_delivered at the current ACK's first newly acked packet
    uint32_t ctl_prior_bytes_in_flight;  // bytes in flight at that moment
};

// The rate sample of one ACK (held by the path's send control).
struct fnr_sample_t {
    uint64_t now;              // when the sample was formed
    uint64_t prior_delivered;  // ctl_delivered when the newest acknowledged packet was sent
    uint64_t interval;         // max(send_elapse, ack_elapse), microseconds; 0 = invalid
    uint32_t delivered;        // bytes delivered over the interval
    uint32_t acked;            // bytes newly acknowledged by this ACK
    uint32_t bytes_inflight;   // bytes in flight after the ACK
    uint32_t prior_inflight;   // bytes in flight before the ACK's first newly acked packet
    uint64_t rtt;              // latest RTT sample
    uint32_t is_app_limited;   // the newest packet was sent in an application-limited period
    uint32_t loss;             // packets declared lost by this ACK's loss detection
    uint64_t total_acked;      // ctl_delivered after the ACK
    uint64_t srtt;
    uint64_t prior_time;       // the newest packet's delivered_time stamp
    uint64_t ack_elapse;       // ctl_delivered_time - prior_time
    uint64_t send_elapse;      // the newest packet's send time - its first_sent_time
    uint64_t delivery_rate;    // delivered * 1000000 / interval, bytes per second
    uint64_t lagest_ack_time;  // when the newest packet was sampled
    fnr_send_ctl_t *send_ctl;  // back reference, kept across resets
    uint64_t po_sent_time;     // send time of the last packet passed to fnr_update_sample
    uint32_t prior_lost;       // losses still believed when the newest packet was sent
    uint64_t tx_in_flight;     // bytes in flight when it was sent, itself included
    uint32_t lost_pkts;        // losses still believed now - prior_lost (0 if fewer)
    uint32_t total_lost_pkts;  // ctl_lost_total
    // Back reference to the path's delivery counters, kept across resets (lets a controller
    // set the application-limited mark through fnr_sampler_set_app_limited).
    fnr_sampler_t *sampler;
};

// Results of fnr_generate_sample.
enum fnr_sample_result_t : int {
    FNR_SAMPLE_VALID = 0,
    FNR_SAMPLE_NO_PRIOR_TIME = 1,     // no packet was sampled in this ACK
    FNR_SAMPLE_BELOW_MIN_RTT = 2,     // interval shorter than the minimum RTT
};

// fnr_sample_stamp_packet: stamps a packet of po_sz bytes about to be sent at `now` while
// bytes_in_flight (before it) are in flight. When nothing is in flight the send and delivery
// intervals restart at now.
void fnr_sample_stamp_packet(fnr_sampler_t *sampler, fnr_sample_stamp_t *stamp, uint32_t po_sz,
                             uint64_t bytes_in_flight, uint64_t now);

// fnr_sample_update_stamp: one newly acknowledged packet (stamp, its number, send time and
// size) at `now`: advances the delivery counters and, when this packet is the newest delivered
// so far in this ACK, makes it the one the sample is formed from. Before handshake confirmation
// the sample is always application-limited. Clears stamp->delivered_time (a second call for
// the same packet only logs "|packet:%ui already acked|" at debug level). log may be NULL.
void fnr_sample_update_stamp(fnr_sample_t *sample, fnr_sampler_t *sampler, fnr_sample_stamp_t *stamp,
                             uint64_t pkt_num, uint64_t po_sent_time, uint32_t po_sz, bool handshake_confirmed,
                             uint64_t now, fnr_log_t *log);

// fnr_sample_on_packet_sent: fnr_sample_stamp_packet for a packet record (its six stamp fields).
void fnr_sample_on_packet_sent(fnr_sampler_t *sampler, fnr_packet_out_t *po, uint64_t bytes_in_flight,
                               uint64_t now);

// fnr_update_sample: fnr_sample_update_stamp for a packet record; the packet's delivered_time
// becomes 0.
void fnr_update_sample(fnr_sample_t *sample, fnr_sampler_t *sampler, fnr_packet_out_t *po, bool handshake_confirmed,
                       uint64_t now, fnr_log_t *log);

// fnr_generate_sample: completes the sample of this ACK at `now` from the delivery counters and
// the send control's figures after the ACK (bytes_in_flight, latest_rtt, srtt, min_rtt).
// Returns FNR_SAMPLE_VALID (interval and delivery_rate set), FNR_SAMPLE_NO_PRIOR_TIME (no packet
// was sampled; interval 0, "|sampler_prior_time_is_zero!|" at warn level) or
// FNR_SAMPLE_BELOW_MIN_RTT (interval below min_rtt; interval set to 0). Only a valid sample may
// be handed to a controller.
[[nodiscard]] int fnr_generate_sample(fnr_sample_t *sample, const fnr_sampler_t *sampler, uint64_t bytes_in_flight,
                                      uint64_t latest_rtt, uint64_t srtt, uint64_t min_rtt, uint64_t now,
                                      fnr_log_t *log);

// fnr_sample_reset: clears every field of the sample except its two back references.
void fnr_sample_reset(fnr_sample_t *sample);

// fnr_sampler_on_spurious_loss: a packet declared lost was acknowledged after all. Samples
// formed from now on no longer count it, so a reordered packet cannot read as loss in the
// samples of the packets sent around it.
void fnr_sampler_on_spurious_loss(fnr_sampler_t *sampler);

// fnr_sampler_set_app_limited: marks the path application-limited: ctl_app_limited = delivered
// + bytes_in_flight, or 1 when that sum is 0.
void fnr_sampler_set_app_limited(fnr_sampler_t *sampler, uint64_t bytes_in_flight);

// fnr_sampler_end_app_limited: ends the application-limited period once the delivered total
// has passed its mark (ctl_app_limited nonzero and below ctl_delivered becomes 0). Run once
// per ACK, before fnr_generate_sample.
void fnr_sampler_end_app_limited(fnr_sampler_t *sampler);

// fnr_sample_check_app_limited: after the application queued data, whether the path is
// application-limited: the window has room for another full packet (cwnd >= bytes_in_flight +
// max_packet_size + 16) and nothing waits to be sent on it (nothing_queued: the send queue's
// send, lost and PTO-probe lists and the path's four schedule lists are all empty). Then marks
// it (fnr_sampler_set_app_limited), logs "|path:%ui|applimit:%ui|" at debug level and returns 1
// (the caller then resets the path's pacer); otherwise returns 0 and changes nothing.
[[nodiscard]] int fnr_sample_check_app_limited(fnr_sampler_t *sampler, uint64_t cwnd, uint64_t bytes_in_flight,
                                               uint64_t max_packet_size, bool nothing_queued, uint64_t path_id,
                                               fnr_log_t *log);
