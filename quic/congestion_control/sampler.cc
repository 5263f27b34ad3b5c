/*
 * Turns packet send and acknowledgement events into one delivery-rate sample per ACK. On send, the
 * path's counters are copied into the packet; on acknowledgement the counters advance, and the
 * copy with the largest delivered total becomes the sample's baseline, which fnr_generate_sample
 * subtracts from the counters. The counters in fnr_sampler_t live on from ACK to ACK, while
 * fnr_sample_t has to be reset before each one, or an old baseline would win the comparison. A
 * stamp whose delivered_time is 0 marks a packet already counted. The application-limited mark
 * sits among the counters and is copied into the stamps as a flag.
 */
#include "quic/congestion_control/sampler.h"

#include <algorithm>

#include "quic/common/log.h"
#include "quic/transport/packet_out.h"

namespace {

// Held at 0 because the unsigned difference would wrap: 5 lost and 2 spurious give 3, 2 lost and 3
// spurious give 0.
uint32_t believed_lost(const fnr_sampler_t *sampler)
{
    return sampler->ctl_lost_total > sampler->ctl_spurious_total
               ? sampler->ctl_lost_total - sampler->ctl_spurious_total
               : 0;
}

fnr_sample_stamp_t stamp_of(const fnr_packet_out_t *po)
{
    return fnr_sample_stamp_t{po->delivered, po->delivered_time, po->first_sent_time,
                              po->is_app_limited, po->tx_in_flight, po->lost};
}

// Has to cover the same fields as stamp_of; one missing here would not get back into the packet.
void stamp_to(fnr_packet_out_t *po, const fnr_sample_stamp_t &st)
{
    po->delivered = st.delivered;
    po->delivered_time = st.delivered_time;
    po->first_sent_time = st.first_sent_time;
    po->is_app_limited = st.is_app_limited;
    po->tx_in_flight = st.tx_in_flight;
    po->lost = st.lost;
}

}  // namespace

void fnr_sample_stamp_packet(fnr_sampler_t *sampler, fnr_sample_stamp_t *stamp, uint32_t po_sz,
                             uint64_t bytes_in_flight, uint64_t now)
{
    // Sending into an empty pipe starts new send and delivery intervals.
    if (bytes_in_flight == 0) {
        // Without this restart the idle time before the packet would count into its intervals and
        // lower the rate. It comes before the copies below so that this packet already carries the
        // new times.
        sampler->ctl_delivered_time = now;
        sampler->ctl_first_sent_time = now;
    }
    stamp->delivered_time = sampler->ctl_delivered_time;
    stamp->first_sent_time = sampler->ctl_first_sent_time;
    stamp->delivered = sampler->ctl_delivered;
    stamp->is_app_limited = sampler->ctl_app_limited != 0;
    stamp->lost = believed_lost(sampler);
    // A 1200-byte packet sent with 12000 bytes in flight records 13200.
    stamp->tx_in_flight = po_sz + bytes_in_flight;
}

void fnr_sample_update_stamp(fnr_sample_t *sample, fnr_sampler_t *sampler, fnr_sample_stamp_t *stamp,
                             uint64_t pkt_num, uint64_t po_sent_time, uint32_t po_sz, bool handshake_confirmed,
                             uint64_t now, fnr_log_t *log)
{
    if (stamp->delivered_time == 0) {
        fnr_log(FNR_LOG_DEBUG, log, "|packet:%ui already acked|", pkt_num);
        return;
    }

    // Advanced for each packet not yet counted, newest or not, and before ack_elapse is computed
    // below, which therefore ends at now.
    sampler->ctl_delivered_time = now;
    sampler->ctl_delivered += po_sz;

    // The packet sent last (largest delivered stamp) defines the sample, whatever the order in
    // which the ACK's packets are walked.
    if (sample->prior_delivered == 0 || stamp->delivered > sample->prior_delivered) {
        sample->prior_delivered = stamp->delivered;
        sample->prior_time = stamp->delivered_time;
        sample->prior_lost = stamp->lost;
        sample->tx_in_flight = stamp->tx_in_flight;
        // Handshake traffic is paced by the handshake, not by the path: never a bandwidth probe.
        sample->is_app_limited = handshake_confirmed ? stamp->is_app_limited : 1;
        sample->send_elapse = po_sent_time - stamp->first_sent_time;
        sample->ack_elapse = sampler->ctl_delivered_time - stamp->delivered_time;
        // Packets sent from here on measure their send interval from this packet's send time.
        sampler->ctl_first_sent_time = po_sent_time;
        sample->lagest_ack_time = now;
    }

    fnr_log(FNR_LOG_DEBUG, log,
            "|sampler_update|prior_lost:%ud|tx_in_flight:%ui|prior_delivered:%ui|prior_time:%ui|is_app_limited:%ud|"
            "send_elapse:%ui|ack_elapse:%ui|ctl_first_sent_time:%ui|lagest_ack_time:%ui|curr_delivered:%ui|",
            sample->prior_lost, sample->tx_in_flight, sample->prior_delivered, sample->prior_time,
            sample->is_app_limited, sample->send_elapse, sample->ack_elapse, sampler->ctl_first_sent_time,
            sample->lagest_ack_time, sampler->ctl_delivered);

    // Outside the condition above, so this follows the last packet walked even when an earlier one
    // stays the baseline.
    sample->po_sent_time = po_sent_time;
    fnr_log(FNR_LOG_DEBUG, log, "|sampler_sent_time_update:%ui|", sample->po_sent_time);
    stamp->delivered_time = 0;
}

void fnr_sample_on_packet_sent(fnr_sampler_t *sampler, fnr_packet_out_t *po, uint64_t bytes_in_flight, uint64_t now)
{
    fnr_sample_stamp_t st{};
    fnr_sample_stamp_packet(sampler, &st, po->po_sz, bytes_in_flight, now);
    stamp_to(po, st);
}

void fnr_update_sample(fnr_sample_t *sample, fnr_sampler_t *sampler, fnr_packet_out_t *po, bool handshake_confirmed,
                       uint64_t now, fnr_log_t *log)
{
    fnr_sample_stamp_t st = stamp_of(po);
    fnr_sample_update_stamp(sample, sampler, &st, po->pkt_num, po->po_sent_time, po->po_sz, handshake_confirmed, now,
                            log);
    // Brings the cleared delivered_time back into the packet; without it a second call would add
    // the packet's bytes to ctl_delivered again.
    stamp_to(po, st);
}

int fnr_generate_sample(fnr_sample_t *sample, const fnr_sampler_t *sampler, uint64_t bytes_in_flight,
                        uint64_t latest_rtt, uint64_t srtt, uint64_t min_rtt, uint64_t now, fnr_log_t *log)
{
    // Still 0 after the reset when no packet was sampled. The fields below then keep their reset
    // values.
    if (sample->prior_time == 0) {
        sample->interval = 0;
        fnr_log(FNR_LOG_WARN, log, "|sampler_prior_time_is_zero!|");
        return FNR_SAMPLE_NO_PRIOR_TIME;
    }

    // The longer interval gives the lower of the send and ACK rates.
    sample->interval = std::max(sample->send_elapse, sample->ack_elapse);
    // With 250000 bytes delivered now and 130000 when the newest packet left, 120000 were
    // delivered over the interval.
    sample->delivered = static_cast<uint32_t>(sampler->ctl_delivered - sample->prior_delivered);
    sample->acked = static_cast<uint32_t>(sampler->ctl_delivered - sampler->ctl_prior_delivered);
    sample->now = now;
    // A loss declared before the packet left and found spurious since would take the
    // difference below zero: none of the losses in its flight are still believed then.
    uint32_t lost_now = believed_lost(sampler);
    // With prior_lost 3, 5 losses and 1 spurious leave 4 believed, so 1 is reported; with 3
    // spurious only 2 are left and the result is 0.
    sample->lost_pkts = lost_now > sample->prior_lost ? lost_now - sample->prior_lost : 0;
    sample->rtt = latest_rtt;
    sample->srtt = srtt;
    sample->bytes_inflight = static_cast<uint32_t>(bytes_in_flight);
    sample->prior_inflight = sampler->ctl_prior_bytes_in_flight;
    sample->total_acked = sampler->ctl_delivered;
    // The raw total: unlike lost_pkts it still includes losses found spurious.
    sample->total_lost_pkts = sampler->ctl_lost_total;

    // An interval shorter than the minimum RTT (an ACK compressed by the network, or a burst
    // acknowledged at once) would show more bandwidth than the path has.
    if (sample->interval < min_rtt) {
        // The counts above are already filled in, but delivery_rate is left untouched, so the
        // return code has to be checked before the rate is used.
        sample->interval = 0;
        return FNR_SAMPLE_BELOW_MIN_RTT;
    }

    // Guards the division: with a min_rtt of 0 an interval of 0 passes the check above and is
    // returned as valid without a rate being set.
    if (sample->interval > 0) {
        // 120000 bytes over 60000 microseconds give 2000000 bytes per second. Multiplying as
        // double keeps the product from overflowing 32 bits.
        sample->delivery_rate = static_cast<uint64_t>(static_cast<double>(sample->delivered) * 1000000.0 /
                                                      static_cast<double>(sample->interval));
        fnr_log(FNR_LOG_DEBUG, log, "|sampler: send_elapse %ui, ack_elapse %ui, delivered %ud|rate %ui|lost %ud|",
                sample->send_elapse, sample->ack_elapse, sample->delivered, sample->delivery_rate,
                sample->lost_pkts);
    }
    return FNR_SAMPLE_VALID;
}

void fnr_sample_reset(fnr_sample_t *sample)
{
    fnr_send_ctl_t *send_ctl = sample->send_ctl;
    fnr_sampler_t *sampler = sample->sampler;
    *sample = fnr_sample_t{};
    sample->send_ctl = send_ctl;
    sample->sampler = sampler;
}

void fnr_sampler_on_spurious_loss(fnr_sampler_t *sampler)
{
    sampler->ctl_spurious_total++;
}

void fnr_sampler_set_app_limited(fnr_sampler_t *sampler, uint64_t bytes_in_flight)
{
    uint64_t mark = sampler->ctl_delivered + bytes_in_flight;
    // 0 means "not limited", so an idle path that has delivered nothing is marked with 1 instead.
    sampler->ctl_app_limited = mark != 0 ? mark : 1;
}

void fnr_sampler_end_app_limited(fnr_sampler_t *sampler)
{
    // Strictly below: with 500000 delivered and 30000 in flight the mark is 530000, and the period
    // lasts until more than that has been delivered, that is, until data beyond the marked flight
    // is acknowledged.
    if (sampler->ctl_app_limited != 0 && sampler->ctl_app_limited < sampler->ctl_delivered) {
        sampler->ctl_app_limited = 0;
    }
}

int fnr_sample_check_app_limited(fnr_sampler_t *sampler, uint64_t cwnd, uint64_t bytes_in_flight,
                                 uint64_t max_packet_size, bool nothing_queued, uint64_t path_id, fnr_log_t *log)
{
    // With 10000 bytes in flight and 1200-byte packets, a window of 11216 is the smallest that
    // counts as having room.
    if (cwnd < bytes_in_flight + max_packet_size + 16 || !nothing_queued) {
        return 0;
    }
    fnr_sampler_set_app_limited(sampler, bytes_in_flight);
    fnr_log(FNR_LOG_DEBUG, log, "|path:%ui|applimit:%ui|", path_id, sampler->ctl_app_limited);
    return 1;
}
