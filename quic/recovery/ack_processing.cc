/*
 * Processes an incoming ACK for one path: checks it, credits the packets it covers, and updates
 * RTT, loss state, timer and congestion controller. The ACK handler refuses a bad ACK first, then
 * merges parked lost packets with the path's unacknowledged list in rising number order. Each new
 * hit is marked acknowledged, with its side effects, and then released to the free list. The
 * results collected during that walk feed the steps after it, whose order matters. Packet
 * numbering shares the skip range and its deadline with the ACK check: it leaves numbers unused,
 * and an ACK naming one of them is a protocol error.
 */
#include "quic/recovery/ack_processing.h"

#include <algorithm>
#include <vector>

#include "quic/common/clock.h"
#include "quic/common/log.h"
#include "quic/common/varint.h"
#include "quic/congestion_control/cc.h"
#include "quic/include/fnr_result.h"
#include "quic/recovery/loss_detection.h"
#include "quic/transport/conn.h"
#include "quic/transport/conn_pmtud.h"
#include "quic/transport/packet_out.h"
#include "quic/transport/send_queue.h"

namespace {

constexpr uint64_t bit(fnr_frame_type_bit_t b) { return fnr_frame_type_mask(b); }

// Protocol violation, the transport error an optimistic ACK or an ACK of a number never sent
// raises.
constexpr uint64_t kProtocolViolation = 0x0a;
// A skip happens when now % 10 is at most this, or after 1024 numbers without one.
constexpr uint64_t kSkipChanceMod = 10;
constexpr uint64_t kSkipForceGap = 1024;
// The remainder is added to an inclusive start, so one skip leaves out between 1 and 7 numbers.
constexpr uint64_t kSkipLenMod = 7;

fnr_log_t *log_of(const fnr_send_ctl_t *c) { return c->ctl_conn != nullptr ? c->ctl_conn->log : nullptr; }

uint64_t conn_flags(const fnr_send_ctl_t *c) { return c->ctl_conn != nullptr ? c->ctl_conn->conn_flag : 0; }

bool skipping_enabled(const fnr_send_ctl_t *c)
{
    // A controller with no connection counts as having skipping on.
    return c->ctl_conn == nullptr || c->ctl_conn->conn_settings.disable_pn_skip == 0;
}

// An acknowledgement of either the packet or its origin settles both. The origin's own state is
// handed out separately because the caller then still has to run the acknowledgement effects for
// the copy.
bool family_acked(const fnr_packet_out_t *po, bool *origin_acked)
{
    const fnr_packet_out_t *origin = fnr_packet_out_origin(po);
    *origin_acked = origin != nullptr && origin->po_acked != 0;
    return po->po_acked != 0 || *origin_acked;
}

bool family_released(const fnr_packet_out_t *po)
{
    const fnr_packet_out_t *origin = fnr_packet_out_origin(po);
    return (po->po_flag & FNR_POF_RELEASED) != 0 || (origin != nullptr && (origin->po_flag & FNR_POF_RELEASED) != 0);
}

// The hook, when set, replaces the local estimate entirely. Otherwise the result is smoothed RTT
// plus four times the variation, but at least one granularity step, plus the peer's maximum ACK
// delay.
uint64_t max_pto_of(const fnr_send_ctl_t *c)
{
    if (c->ctl_hooks.max_pto != nullptr) {
        return c->ctl_hooks.max_pto(c->ctl_hooks.ctx);
    }
    return c->ctl_srtt + std::max<uint64_t>(4 * c->ctl_rttvar, FNR_SEND_CTL_GRANULARITY) +
           fnr_send_ctl_peer_max_ack_delay(c);
}

// Turns the packets credited from one ACK into a rate sample and hands it to the controller. It
// reads the latest RTT and the bytes in flight, so both must be up to date before the call. A
// controller without a sample callback gets nothing here.
void run_controller(fnr_send_ctl_t *c, uint64_t now)
{
    const fnr_cc_ops_t *cc = c->ctl_cong;
    fnr_log_t *log = log_of(c);
    if (cc->on_ack_with_sample == nullptr) {
        return;
    }
    int res = fnr_generate_sample(&c->ctl_sampler, &c->ctl_delivery, c->ctl_bytes_in_flight, c->ctl_latest_rtt,
                                  c->ctl_srtt, c->ctl_minrtt, now, log);
    // Controllers that don't use the sampler still get the sample when it is not fully valid,
    // unless it has no prior time. The others, below, get a FNR_SAMPLE_VALID one or none.
    if (!fnr_cc_uses_sampler(cc)) {
        if (res != FNR_SAMPLE_NO_PRIOR_TIME) {
            cc->on_ack_with_sample(c->ctl_cong_state, &c->ctl_sampler);
        }
        return;
    }
    void *st = c->ctl_cong_state;
    // Zero means no bandwidth comparison is wanted. It becomes non-zero just when statistics
    // logging is on, the record interval has passed and the controller reports an estimate, so the
    // later call through get_bandwidth_estimate needs no null check.
    uint64_t bw_before = 0;
    if (res == FNR_SAMPLE_VALID) {
        if (cc->get_bandwidth_estimate != nullptr && log != nullptr && log->log_level >= FNR_LOG_STATS &&
            now >= c->ctl_bw_log_time + c->ctl_record_interval) {
            bw_before = cc->get_bandwidth_estimate(st);
        }
        cc->on_ack_with_sample(st, &c->ctl_sampler);
    }
    if (log != nullptr && log->log_level >= FNR_LOG_DEBUG) {
        const fnr_cc_info_ops_t *info = cc->info_ops;
        uint32_t mode = info != nullptr && info->get_mode != nullptr ? info->get_mode(st) : 0;
        uint32_t full_bw = info != nullptr && info->get_full_bw_reached != nullptr ? info->get_full_bw_reached(st) : 0;
        uint32_t recovery = info != nullptr && info->get_recovery_mode != nullptr ? info->get_recovery_mode(st) : 0;
        uint32_t round_start = info != nullptr && info->get_round_start != nullptr ? info->get_round_start(st) : 0;
        uint32_t conservation =
            info != nullptr && info->get_packet_conservation != nullptr ? info->get_packet_conservation(st) : 0;
        uint32_t idle_restart = info != nullptr && info->get_idle_restart != nullptr ? info->get_idle_restart(st) : 0;
        uint64_t min_rtt = info != nullptr && info->get_min_rtt != nullptr ? info->get_min_rtt(st) : 0;
        uint64_t recovery_start =
            info != nullptr && info->get_recovery_start_time != nullptr ? info->get_recovery_start_time(st) : 0;
        uint32_t pacing = cc->get_pacing_rate != nullptr ? cc->get_pacing_rate(st) : 0;
        uint32_t bw = cc->get_bandwidth_estimate != nullptr ? cc->get_bandwidth_estimate(st) : 0;
        fnr_log(FNR_LOG_DEBUG, log,
                "|%s |bbr on ack|mode:%ud|pacing_rate:%ud|bw:%ud|cwnd:%ui|full_bw_reached:%ud|inflight:%ud|srtt:%ui|"
                "latest_rtt:%ui|min_rtt:%ui|applimit:%ud|lost:%ud|recovery:%ud|recovery_start:%ui|idle_restart:%ud|"
                "packet_conservation:%ud|round_start:%ud|",
                c->ctl_conn != nullptr ? c->ctl_conn->addr_str : "", mode, pacing, bw, cc->get_cwnd(st), full_bw,
                c->ctl_bytes_in_flight, c->ctl_srtt, c->ctl_latest_rtt, min_rtt,
                static_cast<uint32_t>(c->ctl_delivery.ctl_app_limited != 0), c->ctl_sampler.loss, recovery,
                recovery_start, idle_restart, conservation, round_start);
    }
    if (bw_before != 0) {
        uint64_t bw_after = cc->get_bandwidth_estimate(st);
        uint64_t diff = bw_after > bw_before ? bw_after - bw_before : bw_before - bw_after;
        // Multiplying both sides avoids a division. With a limit of 20 percent, going from 1000 to
        // 1300 gives 30000 > 20000 and is logged, while 1000 to 1100 gives 10000 and is not. The
        // log time moves only when a record is written.
        if (bw_after != 0 && diff * 100 > bw_before * c->ctl_bw_change_percent) {
            c->ctl_bw_log_time = now;
            fnr_log(FNR_LOG_STATS, log, "|%s |bandwidth change record|bw_before:%ui|bw_after:%ui|srtt:%ui|cwnd:%ui|",
                    c->ctl_conn != nullptr ? c->ctl_conn->addr_str : "", bw_before, bw_after, c->ctl_srtt,
                    cc->get_cwnd(st));
        }
    }
}

}  // namespace

// Returns FNR_EPROTO if a range of the ACK touches the numbers last skipped, else 0. The skip
// range is watched until next_skip_time, and the numbering code picks a new range only after that
// time, so a range is not replaced while it is still being checked.
int fnr_send_ctl_detect_optimistic_ack_attack(fnr_send_ctl_t *c, const fnr_pn_ctl_t *pn_ctl,
                                              const fnr_ack_info_t *ack, uint64_t now)
{
    if (!skipping_enabled(c) || ack->pns != FNR_PNS_APP_DATA || now >= pn_ctl->next_skip_time) {
        return 0;
    }
    for (uint32_t i = ack->n_ranges; i-- > 0;) {
        const fnr_ack_range_t &r = ack->ranges[i];
        // Two inclusive ranges overlap when the larger start is not above the smaller end. Against
        // skipped 12-14, an ACK range 5-20 gives 12 <= 14 and is a hit, while 15-20 gives 15 <= 14
        // and is not.
        if (std::max(r.low, pn_ctl->skip_start) <= std::min(r.high, pn_ctl->skip_end)) {
            fnr_log(FNR_LOG_ERROR, log_of(c),
                    "|optimistic ack attack detected|ack_range:%ui-%ui|skipped_range:%ui-%ui|", r.low, r.high,
                    pn_ctl->skip_start, pn_ctl->skip_end);
            return FNR_EPROTO;
        }
    }
    return 0;
}

// Returns 0 when the ACK was handled, including when it brought nothing new, FNR_EPARAM for a
// malformed one and FNR_EPROTO for one that breaks the protocol. Ranges must come highest first,
// since ranges[0].high is taken as the Largest Acknowledged. The packet walk goes through them
// from the back to get rising order.
int fnr_send_ctl_on_ack_received(fnr_send_ctl_t *c, fnr_pn_ctl_t *pn_ctl, fnr_send_queue_t *q,
                                 const fnr_ack_info_t *ack, uint64_t ack_recv_time, int same_path)
{
    uint32_t pns = ack->pns;
    // These bounds protect what follows: pns indexes the per-space arrays, ranges[0] must exist,
    // and the local copy of the ranges holds FNR_MAX_ACK_RANGE_CNT entries.
    if (pns >= FNR_PNS_N || ack->n_ranges == 0 || ack->n_ranges > FNR_MAX_ACK_RANGE_CNT) {
        return FNR_EPARAM;
    }
    if (fnr_send_ctl_detect_optimistic_ack_attack(c, pn_ctl, ack, ack_recv_time) != 0) {
        fnr_send_ctl_raise_error(c, kProtocolViolation);
        return FNR_EPROTO;
    }
    uint64_t largest_ack = ack->ranges[0].high;
    // A number above everything sent on this path cannot be acknowledged: no packet of the
    // list would show it, so it is checked against the ACK itself.
    if (largest_ack > pn_ctl->largest_sent[pns]) {
        fnr_log(FNR_LOG_ERROR, log_of(c), "|pkt is not sent yet|%ui|", largest_ack);
        fnr_send_ctl_raise_error(c, kProtocolViolation);  // RFC 9000 13.1
        return FNR_EPROTO;
    }

    fnr_pktno_range_t ranges[FNR_MAX_ACK_RANGE_CNT];
    for (uint32_t i = 0; i < ack->n_ranges; i++) {
        ranges[i] = fnr_pktno_range_t{ack->ranges[i].low, ack->ranges[i].high};
    }
    bool trim = false;
    // When the peer has acknowledged one of our own ACKs, older receive records need not be
    // reported again. The mark only rises, and trim delays the deletion until the packets are
    // credited, because a credited packet can raise the mark further.
    uint64_t acked_ack = fnr_ack_sent_record_on_ack(&pn_ctl->ack_sent_record[pns], ranges, ack->n_ranges);
    if (acked_ack > pn_ctl->largest_ack_acked[pns]) {
        pn_ctl->largest_ack_acked[pns] = acked_ack;
        trim = true;
    }

    // The sampler gathers over the packets of one ACK, so it has to start empty before the first
    // credit.
    fnr_sample_reset(&c->ctl_sampler);
    bool hsk_confirmed = (conn_flags(c) & FNR_CONN_FLAG_HSK_CONFIRMED) != 0;

    // Kept from before the walk, because crediting raises ctl_largest_acked and the RTT step
    // afterwards must still know whether this ACK moved the largest number.
    const uint64_t prior_largest = c->ctl_largest_acked[pns];
    bool any_new = false;
    bool largest_newly_acked = false;
    bool ignore_rtt = false;
    bool ack_eliciting = false;
    bool spurious = false;
    uint64_t first_spurious_pn = 0;
    uint64_t first_spurious_sent = 0;
    uint64_t last_new_pn = 0;

    // Credits one packet the ACK covers (packets come in rising number order) and gives it back.
    auto credit = [&](fnr_packet_out_t *po) {
        const uint64_t pn = po->pkt_num;
        // A copy's acknowledgement also marks its origin, so the packet may have been counted
        // already. It is then just offered for release, without a second sample, spurious count or
        // controller call.
        if (po->po_acked != 0) {
            fnr_send_ctl_release_packet(c, po, q, nullptr);
            return;
        }

        // The prior values must be taken before the first credit, since acknowledging a packet
        // lowers the bytes in flight.
        if (!any_new) {
            any_new = true;
            c->ctl_delivery.ctl_prior_delivered = c->ctl_delivery.ctl_delivered;
            c->ctl_delivery.ctl_prior_bytes_in_flight = c->ctl_bytes_in_flight;
        }
        // Packets rise, so this may run several times and the last run decides. With 4 as the old
        // largest and an ACK of 5-9, largest_newly_acked is false for 5 to 8 and turns true at 9.
        // If 9 is not among the credited packets it stays false.
        if (c->ctl_largest_acked[pns] == FNR_SEND_CTL_NO_ACK || pn > c->ctl_largest_acked[pns]) {
            c->ctl_largest_acked[pns] = pn;
            c->ctl_largest_acked_sent_time[pns] = po->po_sent_time;
            // Only the ACK's Largest Acknowledged gives an RTT sample (RFC 9002 5.1): a lower
            // packet newly acknowledged with it may have waited through lost ACKs for seconds.
            largest_newly_acked = pn == largest_ack;
            ignore_rtt = (po->po_flag & FNR_POF_PMTUD_PROBING) != 0;
        }
        if (po->po_largest_ack > pn_ctl->largest_ack_acked[pns]) {
            pn_ctl->largest_ack_acked[pns] = po->po_largest_ack;
            trim = true;
        }
        fnr_update_sample(&c->ctl_sampler, &c->ctl_delivery, po, hsk_confirmed, ack_recv_time, log_of(c));
        // The packet had been queued for resending, yet the original arrived. The counted flag
        // keeps it from being added twice, and the first one seen, which has the lowest number, is
        // kept for tuning the reordering thresholds.
        if ((po->po_flag & FNR_POF_RESEND_QUEUED) != 0 && (po->po_flag & FNR_POF_SPURIOUS_COUNTED) == 0) {
            c->ctl_spurious_loss_count++;
            if (!spurious) {
                spurious = true;
                first_spurious_pn = pn;
                first_spurious_sent = po->po_sent_time;
            }
            po->po_flag |= FNR_POF_SPURIOUS_COUNTED;
            fnr_send_ctl_loss_episode_on_acked(c, po);
            fnr_sampler_on_spurious_loss(&c->ctl_delivery);
        }
        if ((po->po_flag & FNR_POF_LOSS_COUNTED) != 0) {
            // The original arrived after all: its copy on this path was no loss. Without this a
            // single needless probe on a quiet path reads as 100 % loss.
            po->po_flag &= ~FNR_POF_LOSS_COUNTED;
            // The loss may have been counted before the window rolled over, so the previous window
            // is tried when the current one is at zero. Neither counter can drop below zero.
            if (c->ctl_win_lost > 0) {
                c->ctl_win_lost--;
            } else if (c->ctl_win_lost_prev > 0) {
                c->ctl_win_lost_prev--;
            }
        }
        if ((po->po_frame_types & bit(FNR_FRAME_TYPE_DATAGRAM)) != 0 && c->ctl_hooks.dgram_acked != nullptr) {
            c->ctl_hooks.dgram_acked(c->ctl_hooks.ctx, po);
        }
        // Must come before the release: releasing clears the in-flight flag, and the effects that
        // depend on it, including the controller's on_ack, would then be skipped.
        fnr_send_ctl_on_packet_acked(c, po, ack_recv_time, 1);
        if (c->ctl_conn != nullptr && c->ctl_conn->max_acked_pkt_size < po->po_sz) {
            c->ctl_conn->max_acked_pkt_size = po->po_sz + 16;
        }
        fnr_conn_pmtud_on_packet_acked(c->ctl_conn, po);
        if (fnr_send_ctl_ack_eliciting(po->po_frame_types)) {
            ack_eliciting = true;
        }
        last_new_pn = pn;
        fnr_send_ctl_release_packet(c, po, q, nullptr);
    };

    // This path's parked lost packets the ACK covers (a late arrival: a spurious loss), looked up
    // by number range, so the walk does not step over every lost packet still waiting for its
    // retransmission. An acknowledged one with copies still out cannot be given back yet and is
    // passed over. They are credited in rising order, merged with the walk below.
    struct LostHits {
        // The first 32 hits are held on the stack, so an ACK with few late arrivals needs no heap
        // allocation. Hit 32 is stored as more[0].
        fnr_packet_out_t *inline_po[32];
        // The generation is noted when the hit is collected. Crediting one packet can release
        // another, so the pointer alone does not show that the record is still the same packet.
        uint32_t inline_gen[32];
        std::vector<std::pair<fnr_packet_out_t *, uint32_t>> more;
        size_t n = 0;
        size_t next = 0;
        static void add(void *arg, fnr_packet_out_t *po)
        {
            auto *h = static_cast<LostHits *>(arg);
            if (po->po_acked != 0 && po->po_origin_refs > 0) {
                return;
            }
            if (h->n < 32) {
                h->inline_po[h->n] = po;
                h->inline_gen[h->n] = po->po_gen;
            } else {
                h->more.emplace_back(po, po->po_gen);
            }
            h->n++;
        }
        fnr_packet_out_t *po_at(size_t i) const { return i < 32 ? inline_po[i] : more[i - 32].first; }
        uint32_t gen_at(size_t i) const { return i < 32 ? inline_gen[i] : more[i - 32].second; }
    } hits;
    // Goes from the last range to the first so that hits are stored in rising order. The merge
    // below stops at the first hit not under its bound, and would pass over a lower number stored
    // behind it.
    for (uint32_t i = ack->n_ranges; i-- > 0;) {
        fnr_send_queue_lost_in_range(q, c->ctl_path_id, pns, ack->ranges[i].low,
                                     std::min(ack->ranges[i].high, largest_ack), &LostHits::add, &hits);
    }
    // A parked packet given back meanwhile (its copy was acknowledged first) is left alone.
    auto credit_lost_below = [&](uint64_t bound) {
        while (hits.next < hits.n && hits.po_at(hits.next)->pkt_num < bound) {
            fnr_packet_out_t *po = hits.po_at(hits.next);
            uint32_t gen = hits.gen_at(hits.next);
            hits.next++;
            if (po->po_gen == gen && (po->po_flag & FNR_POF_IN_UNACK_LIST) != 0) {
                credit(po);
            }
        }
    };

    // Only this path's packets: the per-path list, not the space's list of every path.
    fnr_list_head_t *head = fnr_send_queue_path_unacked(q, c->ctl_path_id, pns);
    // With no list for this path, node and head are both null and the loop does not run. The
    // parked hits are still credited after it.
    fnr_list_head_t *node = head != nullptr ? head->next : nullptr;
    // Signed, because it reaches -1 once a packet lies above every range.
    int32_t ri = static_cast<int32_t>(ack->n_ranges) - 1;   // lowest range first
    while (node != head) {
        fnr_list_head_t *next = node->next;
        fnr_packet_out_t *po = fnr_packet_out_from_path_link(node);
        // The next record loads while this one is credited.
        if (next != head) {
            fnr_packet_out_prefetch(fnr_packet_out_from_path_link(next));
        }
        uint64_t pn = po->pkt_num;
        if (pn > largest_ack) {
            break;
        }
        if (pn > pn_ctl->largest_sent[pns]) {
            fnr_log(FNR_LOG_ERROR, log_of(c), "|pkt is not sent yet|%ui|", pn);
            fnr_send_ctl_raise_error(c, kProtocolViolation);
            return FNR_EPROTO;
        }
        // The index only falls while packet numbers rise, so list and ranges are each walked once.
        // With ranges 20-25, 10-12 and 3-5, packet 11 moves the index to 10-12 and is credited.
        // Packet 14 moves it to 20-25, is below 20, and is stepped over.
        while (ri >= 0 && ack->ranges[ri].high < pn) {
            ri--;
        }
        if (ri < 0 || pn < ack->ranges[ri].low) {
            node = next;
            continue;
        }
        credit_lost_below(pn);
        credit(po);
        // The next node was saved before the crediting, which can release other packets as well,
        // such as the origin of a copy. The saved pointer is therefore checked against the list
        // before it is used.
        fnr_send_queue_fix_path_iterator(&next, head);
        node = next;
    }
    // Credits the parked hits above the last matching list packet, including the case where the
    // list had no match.
    credit_lost_below(UINT64_MAX);

    if (!any_new) {
        return 0;
    }
    // RFC 9002 5.1: the sample is taken from the Largest Acknowledged even when that packet only
    // carried an ACK (it is on no unacknowledged list; its send time is kept apart). Without
    // this, the sample came from an older ack-eliciting packet and read high.
    if (prior_largest == FNR_SEND_CTL_NO_ACK || largest_ack > prior_largest) {
        if (c->ctl_largest_acked[pns] == FNR_SEND_CTL_NO_ACK || largest_ack > c->ctl_largest_acked[pns]) {
            const uint64_t sent = fnr_send_ctl_plain_sent_time(c, pns, largest_ack);
            if (sent != 0) {
                c->ctl_largest_acked[pns] = largest_ack;
                c->ctl_largest_acked_sent_time[pns] = sent;
                largest_newly_acked = true;
                ignore_rtt = false;
            }
        }
    }

    // An RTT sample needs three things: the largest number is newly acknowledged, at least one
    // newly credited packet was ack-eliciting, and the ACK came back on the same path. A largest
    // packet that was a PMTUD probe gives no sample.
    if (largest_newly_acked && ack_eliciting && same_path == 1) {
        if (ignore_rtt) {
            fnr_log(FNR_LOG_DEBUG, log_of(c), "|ignore_rtt:%ui|", c->ctl_largest_acked[pns]);
        } else {
            uint64_t sent = c->ctl_largest_acked_sent_time[pns];
            // Both times are unsigned, so an ACK time not after the send time yields 0 instead of
            // wrapping to a huge RTT.
            c->ctl_latest_rtt = ack_recv_time > sent ? ack_recv_time - sent : 0;
            fnr_send_ctl_update_rtt(c, &c->ctl_latest_rtt, ack->ack_delay);
        }
    }
    // Runs after the RTT update, whose values it uses, and before loss detection, so the
    // thresholds are already adjusted when that runs.
    if (spurious) {
        fnr_send_ctl_on_spurious_loss_detected(c, pns, ack_recv_time, last_new_pn, first_spurious_pn,
                                               first_spurious_sent);
    }
    fnr_send_ctl_loss_episode_after_ack(c, pns, ack_recv_time);
    fnr_send_ctl_detect_lost(c, q, pns, ack_recv_time);
    if (trim) {
        fnr_log(FNR_LOG_DEBUG, log_of(c), "|fnr_recv_record_del from %ui|pns:%d|", pn_ctl->largest_ack_acked[pns] + 1,
                static_cast<int>(pns));
        fnr_recv_record_del(&pn_ctl->recv_record[pns], pn_ctl->largest_ack_acked[pns] + 1);
    }
    if (fnr_send_ctl_peer_completed_addr_validation(c)) {
        c->ctl_pto_count = 0;
    }
    // The unanswered period starts anew with this ACK while data is still in flight. Zero means
    // nothing is outstanding.
    if (pns == FNR_PNS_APP_DATA) {
        c->ctl_unanswered_since = c->ctl_bytes_in_flight > 0 ? ack_recv_time : 0;
    }
    if (c->ctl_hooks.path_acked != nullptr) {
        c->ctl_hooks.path_acked(c->ctl_hooks.ctx, c);
    }
    fnr_log(FNR_LOG_DEBUG, log_of(c), "|fnr_send_ctl_set_loss_detection_timer|acked|pto_count:%ud|", c->ctl_pto_count);
    // Set after the PTO count may have been reset and after lost packets were taken out, so that
    // the timer reflects the state this ACK left behind.
    fnr_send_ctl_set_loss_detection_timer_at(c, ack_recv_time);
    fnr_sampler_end_app_limited(&c->ctl_delivery);
    run_controller(c, ack_recv_time);
    fnr_send_ctl_info_circle_record(c, ack_recv_time);
    return 0;
}

void fnr_send_ctl_update_stream_state_on_ack(fnr_send_ctl_t *c, fnr_packet_out_t *po)
{
    if ((po->po_frame_types & bit(FNR_FRAME_TYPE_RESET_STREAM)) != 0 && c->ctl_hooks.reset_stream_acked != nullptr) {
        c->ctl_hooks.reset_stream_acked(c->ctl_hooks.ctx, po);
    }
}

void fnr_send_ctl_on_pmtud_ping_acked(fnr_send_ctl_t *c, fnr_packet_out_t *po)
{
    if ((po->po_flag & FNR_POF_PMTUD_PROBING) != 0 && c->ctl_hooks.pmtud_probe_acked != nullptr) {
        c->ctl_hooks.pmtud_probe_acked(c->ctl_hooks.ctx, po);
    }
}

// Applies the effects of one acknowledgement. The in-flight flag guards most of them, so a packet
// no longer in flight gets just its stream reference dropped and its acknowledged marks set. A
// call_cc other than 1 leaves the congestion controller out, which suits a copy settled through
// its origin.
void fnr_send_ctl_on_packet_acked(fnr_send_ctl_t *c, fnr_packet_out_t *po, uint64_t now, int call_cc)
{
    fnr_conn_t *conn = c->ctl_conn;
    uint64_t types = po->po_frame_types;
    if (conn != nullptr && conn->conn_type == FNR_CONN_TYPE_SERVER && (types & bit(FNR_FRAME_TYPE_HANDSHAKE_DONE)) != 0) {
        conn->conn_flag |= FNR_CONN_FLAG_HSK_DONE_ACKED;
    }
    if (c->ctl_hooks.stream_ref != nullptr) {
        c->ctl_hooks.stream_ref(c->ctl_hooks.ctx, po, false);
    }
    if ((po->po_flag & FNR_POF_IN_FLIGHT) != 0) {
        // The bytes leave the in-flight count first, so on_ack below runs with the reduced figure.
        fnr_send_ctl_decrease_inflight(c, po);
        fnr_send_ctl_update_stream_state_on_ack(c, po);
        if (conn != nullptr && (types & bit(FNR_FRAME_TYPE_CRYPTO)) != 0 && po->pns == FNR_PNS_HSK) {
            conn->conn_flag |= FNR_CONN_FLAG_HSK_ACKED;
        }
        // The ping is marked as notified only if the hook returns true. After a false return, a
        // later acknowledgement using the same record can report it again.
        if ((types & bit(FNR_FRAME_TYPE_PING)) != 0 && (po->po_flag & FNR_POF_NOTIFY) != 0 &&
            (po->po_ping_record == nullptr || po->po_ping_record->notified == 0) && c->ctl_hooks.ping_acked != nullptr &&
            c->ctl_hooks.ping_acked(c->ctl_hooks.ctx, po)) {
            if (po->po_ping_record != nullptr) {
                po->po_ping_record->notified = 1;
            }
        }
        fnr_send_ctl_on_pmtud_ping_acked(c, po);
        if ((types & (bit(FNR_FRAME_TYPE_NEW_CONNECTION_ID) | bit(FNR_FRAME_TYPE_MP_NEW_CONN_ID))) != 0 &&
            c->ctl_hooks.cid_acked != nullptr) {
            c->ctl_hooks.cid_acked(c->ctl_hooks.ctx, po->po_cid_path_id, po->po_cid_seq);
        }
        if ((types & (bit(FNR_FRAME_TYPE_RETIRE_CONNECTION_ID) | bit(FNR_FRAME_TYPE_MP_RETIRE_CONN_ID))) != 0 &&
            c->ctl_hooks.retire_cid_acked != nullptr) {
            c->ctl_hooks.retire_cid_acked(c->ctl_hooks.ctx, po->po_cid_path_id, po->po_cid_seq);
        }
        if (call_cc == 1 && c->ctl_cong->on_ack != nullptr) {
            c->ctl_cong->on_ack(c->ctl_cong_state, po, now);
        }
    }
    po->po_acked = 1;
    // Marking the origin is what lets the remaining copies be recognised as settled, and keeps a
    // late acknowledgement of the original from being credited again.
    fnr_packet_out_t *origin = fnr_packet_out_origin(po);
    if (origin != nullptr) {
        origin->po_acked = 1;
    }
}

// Moves a packet from its list to the free list and returns 1, or returns 0 if it has to stay or
// is on no list. After a return of 1 the record belongs to the free list and must not be used as
// this packet.
int fnr_send_ctl_release_packet(fnr_send_ctl_t *c, fnr_packet_out_t *po, fnr_send_queue_t *q, fnr_path_t * /*path*/)
{
    // An origin must outlive its copies, because they still point to it. It goes when the last
    // reference is dropped, in the branch for copies below.
    if (po->po_origin == nullptr && po->po_origin_refs > 0) {
        return 0;
    }
    // Being on neither list means there is nothing to unlink, which makes a repeated release do
    // nothing.
    if ((po->po_flag & (FNR_POF_IN_PATH_LIST | FNR_POF_IN_UNACK_LIST)) == 0) {
        return 0;
    }
    // Whichever list holds it: a path list through the queue's hook, else the unacknowledged list.
    fnr_send_queue_unlink(po, q);
    if (po->po_origin != nullptr) {
        fnr_packet_out_t *origin = fnr_packet_out_drop_origin_ref(po);
        if (origin != nullptr) {
            fnr_send_ctl_decrease_inflight(c, origin);
            if ((origin->po_flag & (FNR_POF_IN_PATH_LIST | FNR_POF_IN_UNACK_LIST)) != 0) {
                fnr_send_queue_unlink(origin, q);
                fnr_send_queue_insert_free(origin, q);
            }
        }
    }
    // A packet given back is never in flight.
    fnr_send_ctl_decrease_inflight(c, po);
    po->po_flag &= ~FNR_POF_IN_FLIGHT;
    fnr_send_queue_insert_free(po, q);
    return 1;
}

// Repairs a saved iterator after packets were released. If the saved packet has left the
// unacknowledged list, the walk restarts at the first entry, so callers must tolerate seeing
// packets again.
void fnr_send_ctl_fix_next_packet_iterator(fnr_list_head_t **saved_next, fnr_list_head_t *head)
{
    if (*saved_next == head) {
        return;
    }
    fnr_packet_out_t *po = fnr_packet_out_from_link(*saved_next);
    if ((po->po_flag & FNR_POF_IN_UNACK_LIST) == 0) {
        *saved_next = head->next;
    }
}

// Answers, without changing anything, whether a packet needs no more sending: it or its origin was
// acknowledged, or it carries a datagram that was already released.
bool fnr_send_ctl_packet_is_finished(const fnr_packet_out_t *po)
{
    if (po->po_origin == nullptr && po->po_origin_refs > 0) {
        return false;   // copies still name it: it goes when they do
    }
    bool origin_acked = false;
    return family_acked(po, &origin_acked) ||
           ((po->po_frame_types & bit(FNR_FRAME_TYPE_DATAGRAM)) != 0 && family_released(po));
}

// Releases a packet that needs no more sending and returns 1, or returns 0 if it is still wanted.
// The work is done on the controller that owns the packet, which may differ from c, so that the
// bytes come off the right path's count.
int fnr_send_ctl_try_release_packet(fnr_send_ctl_t *c, fnr_packet_out_t *po)
{
    fnr_send_ctl_t *owner = fnr_send_ctl_of_packet(c, po);
    fnr_send_queue_t *q = c->ctl_conn != nullptr ? c->ctl_conn->conn_send_queue : nullptr;
    if (owner == nullptr || q == nullptr) {
        return 0;
    }
    bool origin_acked = false;
    if (family_acked(po, &origin_acked)) {
        if (origin_acked) {
            // The copy itself may never have been acknowledged, so its effects are run here. The
            // final 0 keeps the controller from being credited for it.
            fnr_send_ctl_on_packet_acked(owner, po, fnr_clock_now(), 0);
        }
        fnr_send_ctl_release_packet(owner, po, q, owner->ctl_path);
        return 1;
    }
    if ((po->po_frame_types & bit(FNR_FRAME_TYPE_DATAGRAM)) != 0 && family_released(po)) {
        fnr_send_ctl_decrease_inflight(owner, po);
        // The mark goes on both the packet and its origin, so other copies of the same datagram
        // are found released as well.
        po->po_flag |= FNR_POF_RELEASED;
        fnr_packet_out_t *origin = fnr_packet_out_origin(po);
        if (origin != nullptr) {
            origin->po_flag |= FNR_POF_RELEASED;
        }
        fnr_send_ctl_release_packet(owner, po, q, owner->ctl_path);
        return 1;
    }
    return 0;
}

// Loosens loss detection after a packet declared lost turned out to have arrived. It acts only
// with adaptive reordering on. The check on the two numbers also keeps the unsigned subtraction
// below from wrapping.
void fnr_send_ctl_on_spurious_loss_detected(fnr_send_ctl_t *c, uint32_t /*pns*/, uint64_t now,
                                            uint64_t largest_newly_acked_pn, uint64_t first_spurious_pn,
                                            uint64_t first_spurious_sent_time)
{
    if (c->ctl_conn == nullptr || c->ctl_conn->conn_settings.adaptive_reordering_on == 0 ||
        largest_newly_acked_pn < first_spurious_pn) {
        return;
    }
    // The threshold never falls here. If packet 10 was the first spurious loss and 16 the last one
    // newly acknowledged, it becomes at least 7.
    c->ctl_reordering_packet_threshold =
        std::max(c->ctl_reordering_packet_threshold, largest_newly_acked_pn - first_spurious_pn + 1);
    if (now >= first_spurious_sent_time) {
        uint64_t t = std::max(c->ctl_srtt, c->ctl_latest_rtt);
        uint64_t observed = now - first_spurious_sent_time;
        // Each lower shift widens the allowed delay, up to twice t at shift 0. With t = 80, shift
        // 3 and 110 observed, the limits are 90, then 100, then 120, so the shift stops at 1.
        while (c->ctl_reordering_time_threshold_shift > 0 &&
               t + (t >> c->ctl_reordering_time_threshold_shift) < observed) {
            c->ctl_reordering_time_threshold_shift--;
        }
    }
    fnr_log(FNR_LOG_DEBUG, log_of(c), "|ctl_reordering_packet_threshold:%ui|ctl_reordering_time_threshold_shift:%d|",
            c->ctl_reordering_packet_threshold, static_cast<int>(c->ctl_reordering_time_threshold_shift));
}

// Returns 1 if a lost packet should not be sent again because its path status or path limit is out
// of date. The answer covers the whole packet. Whatever cannot be judged, through a missing hook
// or an unreadable value, returns 0.
int fnr_loss_replay_should_suppress(fnr_send_ctl_t *c, const fnr_packet_out_t *po)
{
    const fnr_send_ctl_hooks_t &h = c->ctl_hooks;
    // Every form of the status frame (PATH_STATUS, PATH_STANDBY, PATH_AVAILABLE, PATH_FROZEN),
    // judged against the path it is about, not the one it left on.
    constexpr uint64_t status_bits = bit(FNR_FRAME_TYPE_PATH_STATUS) | bit(FNR_FRAME_TYPE_PATH_STANDBY) |
                                     bit(FNR_FRAME_TYPE_PATH_AVAILABLE) | bit(FNR_FRAME_TYPE_PATH_FROZEN);
    if ((po->po_frame_types & status_bits) != 0 && h.path_status_seq != nullptr) {
        uint64_t latest = 0;
        if (h.path_status_seq(h.ctx, po->po_status_path_id, &latest) != 0) {
            fnr_log(FNR_LOG_DEBUG, log_of(c), "|G-F9 suppress: path gone|po_path_id:%ui|", po->po_status_path_id);
            return 1;
        }
        // Only a lower sequence number is stale. A packet carrying the latest status is still the
        // one to repeat.
        if (po->po_seq < latest) {
            fnr_log(FNR_LOG_DEBUG, log_of(c), "|G-F9 suppress stale PATH_STATUS|path:%ui|po_seq:%ui|latest:%ui|",
                    po->po_status_path_id, po->po_seq, latest);
            return 1;
        }
    }
    if ((po->po_frame_types & bit(FNR_FRAME_TYPE_MAX_PATH_ID)) != 0 && h.current_max_path_id != nullptr &&
        po->po_payload != nullptr && po->po_buf != nullptr) {
        const uint8_t *p = po->po_payload;
        // Reading stops at the smaller of packet size and buffer capacity, counted from the start
        // of the buffer and not from the payload.
        const uint8_t *end = po->po_buf + std::min<uint64_t>(po->po_sz, po->po_buf_cap);
        uint64_t type = 0;
        uint64_t value = 0;
        if (p >= po->po_buf && p < end) {
            int n = fnr_varint_read(p, end, &type);
            if (n > 0) {
                // The type is read just to find where the value begins, so the frame is expected
                // first in the payload. A value equal to the current limit is still resent.
                int m = fnr_varint_read(p + n, end, &value);
                uint64_t latest = h.current_max_path_id(h.ctx);
                if (m > 0 && value < latest) {
                    fnr_log(FNR_LOG_DEBUG, log_of(c), "|G-F19 suppress stale MAX_PATH_ID|po_value:%ui|latest:%ui|",
                            value, latest);
                    return 1;
                }
            }
        }
    }
    return 0;
}

// Gives the packet its number and advances the counter, at times leaving a gap that no packet
// uses. A peer that acknowledges numbers inside the gap is claiming packets it cannot have
// received.
void fnr_send_ctl_set_next_pn_for_packet(fnr_send_ctl_t *c, fnr_pn_ctl_t *pn_ctl, fnr_packet_out_t *po, uint64_t now)
{
    uint32_t pns = po->pns < FNR_PNS_N ? po->pns : FNR_PNS_APP_DATA;
    uint64_t pn = pn_ctl->next_pn[pns];
    po->pkt_num = pn;
    if (!skipping_enabled(c)) {
        pn_ctl->next_pn[pns] = pn + 1;
        return;
    }
    // A gap needs application data, a number other than 0 and an expired deadline. Then either two
    // of ten values of now trigger it, or too many numbers have passed: with skip_end at 100, the
    // first forced gap is at 1125.
    if (pn != 0 && pns == FNR_PNS_APP_DATA && pn_ctl->next_skip_time < now &&
        (now % kSkipChanceMod <= 1 || pn_ctl->skip_end + kSkipForceGap < pn)) {
        pn_ctl->skip_start = pn;
        // The range is inclusive. For pn 50 and now 1000 the remainder is 6, so 50-56 stay unused,
        // the packet gets 57 and the next number is 58.
        pn_ctl->skip_end = pn + now % kSkipLenMod;
        po->pkt_num = pn_ctl->skip_end + 1;
        // The same deadline blocks the next gap and ends the check for this one, so changing the
        // factor moves both.
        pn_ctl->next_skip_time = now + 3 * max_pto_of(c);
        fnr_log(FNR_LOG_DEBUG, log_of(c),
                "|optimistic ack detection|skipped_range:%ui-%ui|next_skip_chance:%ui|current_time:%ui|",
                pn_ctl->skip_start, pn_ctl->skip_end, pn_ctl->next_skip_time, now);
    }
    pn_ctl->next_pn[pns] = po->pkt_num + 1;
}
