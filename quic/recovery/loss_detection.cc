#include "quic/recovery/loss_detection.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

#include "quic/common/clock.h"
#include "quic/common/log.h"
#include "quic/include/fnr_result.h"
#include "quic/recovery/ack_processing.h"
#include "quic/transport/conn.h"
#include "quic/transport/conn_pmtud.h"
#include "quic/transport/frame.h"
#include "quic/transport/packet_out.h"
#include "quic/transport/send_queue.h"

namespace {

constexpr uint64_t bit(fnr_frame_type_bit_t b) { return fnr_frame_type_mask(b); }

fnr_log_t *log_of(const fnr_send_ctl_t *c) { return c->ctl_conn != nullptr ? c->ctl_conn->log : nullptr; }

const fnr_conn_settings_t *settings_of(const fnr_send_ctl_t *c)
{
    return c->ctl_conn != nullptr ? &c->ctl_conn->conn_settings : fnr_conn_default_settings();
}

uint64_t conn_flags(const fnr_send_ctl_t *c) { return c->ctl_conn != nullptr ? c->ctl_conn->conn_flag : 0; }

const char *pkt_type_name(uint32_t type)
{
    static const char *const names[] = {"INIT", "0RTT", "HSK", "RETRY", "SHORT_HEADER", "VERSION_NEGOTIATION"};
    return type < sizeof(names) / sizeof(names[0]) ? names[type] : "UNKNOWN";
}

// Names of the frames in a frame-type set, blank-separated, for log lines (cut to the buffer).
struct FrameNames {
    char buf[128];
    explicit FrameNames(uint64_t types)
    {
        size_t len = 0;
        buf[0] = '\0';
        for (uint32_t b = 0; b < FNR_FRAME_TYPE_NUM; b++) {
            if ((types & (1ULL << b)) == 0) {
                continue;
            }
            const char *name = fnr_frame_type_bit_name(b);
            int n = snprintf(buf + len, sizeof(buf) - len, "%s%s", len != 0 ? " " : "", name);
            if (n < 0 || static_cast<size_t>(n) >= sizeof(buf) - len) {
                break;
            }
            len += static_cast<size_t>(n);
        }
    }
};

// The PTO back-off multiplier at the current PTO count: an integer shift for the factor 2.0,
// else factor^count; at most 65536 either way.
double pto_multiplier(const fnr_send_ctl_t *c)
{
    double factor = settings_of(c)->pto_backoff_factor;
    if (factor == 0.0) {
        factor = FNR_CONN_DEFAULT_PTO_BACKOFF;
    }
    double mult;
    if (std::fabs(factor - 2.0) < 1e-7) {
        mult = c->ctl_pto_count >= 17 ? static_cast<double>(FNR_SEND_CTL_MAX_PTO_MULTIPLIER)
                                      : static_cast<double>(1ULL << c->ctl_pto_count);
    } else {
        mult = std::pow(factor, static_cast<double>(c->ctl_pto_count));
    }
    return std::min(mult, static_cast<double>(FNR_SEND_CTL_MAX_PTO_MULTIPLIER));
}

uint64_t pto_base(const fnr_send_ctl_t *c)
{
    const fnr_conn_settings_t *s = settings_of(c);
    if (c->ctl_first_rtt_sample_time == 0 && s->initial_pto_duration != 0) {
        return s->initial_pto_duration;
    }
    if (s->simple_pto) {
        return c->ctl_srtt + c->ctl_srtt / 4;
    }
    return c->ctl_srtt + std::max<uint64_t>(4 * c->ctl_rttvar, FNR_SEND_CTL_GRANULARITY);
}

// The longest a backed-off PTO period may last: a tenth of the connection's idle period (0 = no
// bound). RFC 9002 6.2.1 doubles the period with every expiry and leaves the idle timeout to end
// the probing; at heavy loss (both probes or the one ACK answering them lost in roughly one round
// in three) ten doublings from a fast path's 30 ms outlast a 30 s idle period, and the connection
// died with its peer still there. Bounded, the probes keep coming every few seconds, at least
// about ten rounds inside any idle period.
uint64_t pto_bound(const fnr_send_ctl_t *c)
{
    uint64_t idle_us = c->ctl_hooks.conn_idle_timeout_us != nullptr
                           ? c->ctl_hooks.conn_idle_timeout_us(c->ctl_hooks.ctx)
                           : settings_of(c)->idle_time_out * 1000;
    return idle_us / FNR_SEND_CTL_PTO_ROUNDS_PER_IDLE;
}

// A backed-off period held to the bound, never below the period without back-off.
uint64_t bounded_pto(const fnr_send_ctl_t *c, double backed_off, uint64_t unbacked)
{
    uint64_t bound = pto_bound(c);
    if (bound == 0 || backed_off <= static_cast<double>(bound)) {
        return static_cast<uint64_t>(backed_off);
    }
    return std::max(bound, unbacked);
}

// The PTO period of a space at the current count: the application space adds the peer's
// max_ack_delay before the back-off (RFC 9002 6.2.1).
uint64_t pto_period(const fnr_send_ctl_t *c, uint32_t pns)
{
    if (pns != FNR_PNS_APP_DATA) {
        return fnr_send_ctl_get_pto_duration(c);
    }
    uint64_t base = pto_base(c);
    uint64_t mad = fnr_send_ctl_peer_max_ack_delay(c);
    double backed_off = (static_cast<double>(base) + static_cast<double>(mad)) * pto_multiplier(c);
    return bounded_pto(c, backed_off, base + mad);
}

bool has_handshake_keys(const fnr_send_ctl_t *c)
{
    return c->ctl_hooks.has_handshake_keys != nullptr && c->ctl_hooks.has_handshake_keys(c->ctl_hooks.ctx);
}

bool amplification_blocked(const fnr_send_ctl_t *c)
{
    // Blocked exactly when not one more byte may leave: the limit is reached.
    return fnr_send_ctl_check_anti_amplification(c, 1) != 0;
}

bool acked_family(const fnr_packet_out_t *po, bool *origin_acked)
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

void mark_released(fnr_packet_out_t *po)
{
    po->po_flag |= FNR_POF_RELEASED;
    fnr_packet_out_t *origin = fnr_packet_out_origin(po);
    if (origin != nullptr) {
        origin->po_flag |= FNR_POF_RELEASED;
    }
}

// State of one loss-detection pass.
struct LossPass {
    uint32_t lost = 0;
    bool reinjected = false;
    uint64_t smallest_lost_pn = 0;
    uint64_t largest_lost_pn = 0;
    uint64_t largest_lost_sent_time = 0;
    bool any_lost = false;
};

bool try_reinject_on_loss(fnr_send_ctl_t *c, fnr_packet_out_t *po)
{
    fnr_conn_t *conn = c->ctl_conn;
    if (conn == nullptr || !conn->enable_multipath || conn->reinj_ctl == nullptr ||
        conn->reinj_ctl->can_reinject == nullptr || c->ctl_hooks.try_reinject == nullptr) {
        return false;
    }
    uint32_t mode = conn->conn_settings.reinj_ctl_mode & FNR_REINJ_MODE_DEADLINE;
    if (!conn->reinj_ctl->can_reinject(conn->reinj_ctl_state, po, mode)) {
        return false;
    }
    if (c->ctl_hooks.try_reinject(c->ctl_hooks.ctx, po) != 0) {
        return false;
    }
    fnr_log(FNR_LOG_DEBUG, log_of(c), "|MP|REINJ|reinject lost packets|pkt_num:%ui|size:%ud|pkt_type:%s|frame:%s|",
            po->pkt_num, po->po_sz, pkt_type_name(po->pkt_type), FrameNames(po->po_frame_types).buf);
    return true;
}

// Handles one lost in-flight packet (already unlinked from nothing: it is still on the
// unacknowledged list). The caller repairs its walk iterator afterwards.
void on_packet_lost(fnr_send_ctl_t *c, fnr_send_queue_t *q, fnr_packet_out_t *po, LossPass *pass,
                    uint64_t lost_pn, uint64_t lost_send_time, uint64_t loss_delay)
{
    if (try_reinject_on_loss(c, po)) {
        pass->reinjected = true;
    }
    fnr_send_ctl_decrease_inflight(c, po);
    fnr_conn_pmtud_on_packet_lost(c->ctl_conn, po);

    uint64_t types = po->po_frame_types;
    bool dgram = (types & bit(FNR_FRAME_TYPE_DATAGRAM)) != 0;
    bool dgram_resend = false;
    if (dgram) {
        c->ctl_lost_dgram_count++;
        if (c->ctl_hooks.dgram_lost != nullptr && c->ctl_hooks.dgram_lost(c->ctl_hooks.ctx, po) == 1) {
            dgram_resend = true;
        }
        if (c->ctl_conn != nullptr && c->ctl_conn->conn_settings.dgram_loss_policy != 0) {
            dgram_resend = true;
        }
    }
    bool challenge = (types & bit(FNR_FRAME_TYPE_PATH_CHALLENGE)) != 0;
    bool pto_probe = (po->po_path_flags & FNR_PO_PATH_PTO_PROBE) != 0;
    if (challenge && !pto_probe && c->ctl_hooks.path_challenge_lost != nullptr) {
        c->ctl_hooks.path_challenge_lost(c->ctl_hooks.ctx, po->po_path_id);
    }

    bool repair = fnr_send_ctl_needs_repair(types) || (challenge && pto_probe) ||
                  (po->po_flag & FNR_POF_NOTIFY) != 0 || dgram_resend;
    uint64_t pn = po->pkt_num;
    uint64_t sent_time = po->po_sent_time;
    uint32_t pns_of_lost = po->pns;
    if (repair) {
        if (fnr_loss_replay_should_suppress(c, po)) {
            fnr_send_ctl_release_packet(c, po, q, nullptr);
        } else if (fnr_send_queue_copy_to_lost(po, q, true) != 0) {
            fnr_send_ctl_raise_error(c, static_cast<uint64_t>(-FNR_ENOMEM));
        }
    } else if (dgram) {
        mark_released(po);
        fnr_send_ctl_release_packet(c, po, q, nullptr);
    } else {
        fnr_send_ctl_release_packet(c, po, q, nullptr);
    }

    // Still tracked means copies are out for it (a retransmission or a reinjection): it leaves
    // the walked list for its path's lost list until they finish it.
    if ((po->po_flag & FNR_POF_IN_UNACK_LIST) != 0) {
        fnr_send_queue_park_lost(q, po);
    }

    if (c->ctl_conn != nullptr) {
        c->ctl_conn->detected_loss_count++;
    }
    pass->lost++;
    fnr_log(FNR_LOG_DEBUG, log_of(c),
            "|mark lost|pns:%d|pkt_num:%ui|lost_pn:%ui|po_sent_time:%ui|lost_send_time:%ui|loss_delay:%ui|"
            "frame:%s|repair:%d|",
            static_cast<int>(pns_of_lost), pn, lost_pn, sent_time, lost_send_time, loss_delay, FrameNames(types).buf,
            repair ? 1 : 0);
    // A lost path-MTU probe says the path does not carry its size, not that it is congested
    // (RFC 9000 14.4): it starts no congestion event.
    if ((po->po_flag & FNR_POF_PMTUD_PROBING) != 0) {
        return;
    }
    if (!pass->any_lost || pn < pass->smallest_lost_pn) {
        pass->smallest_lost_pn = pn;
    }
    if (!pass->any_lost || pn > pass->largest_lost_pn) {
        pass->any_lost = true;
        pass->largest_lost_pn = pn;
        pass->largest_lost_sent_time = sent_time;
    }
}

// The pass's losses join the open episode of their space, or open one.
void note_episode(fnr_send_ctl_t *c, uint32_t pns, const LossPass &pass, uint64_t now)
{
    fnr_send_ctl_loss_episode_t &e = c->ctl_loss_episode;
    if (e.open != 0 && e.pns == pns) {
        e.lost += pass.lost;
        e.first_pn = std::min(e.first_pn, pass.smallest_lost_pn);
        e.last_pn = std::max(e.last_pn, pass.largest_lost_pn);
        return;
    }
    if (e.open != 0) {
        return;   // another space's episode is open: these losses only keep that one from undoing
    }
    e = fnr_send_ctl_loss_episode_t{};
    e.open = 1;
    e.pns = static_cast<uint8_t>(pns);
    e.first_pn = pass.smallest_lost_pn;
    e.last_pn = pass.largest_lost_pn;
    e.lost_sent_time = pass.largest_lost_sent_time;
    e.open_time = now;
    e.lost = pass.lost;
}

void after_losses(fnr_send_ctl_t *c, uint32_t pns, const LossPass &pass, uint64_t now)
{
    note_episode(c, pns, pass, now);
    fnr_send_ctl_cc_on_lost(c, pass.largest_lost_sent_time, now);
    if (c->ctl_first_rtt_sample_time == 0) {
        return;
    }
    uint64_t period = (std::max<uint64_t>(4 * c->ctl_rttvar, FNR_SEND_CTL_GRANULARITY) +
                       fnr_send_ctl_peer_max_ack_delay(c) + c->ctl_srtt) * 3;
    uint64_t age = now > pass.largest_lost_sent_time ? now - pass.largest_lost_sent_time : 0;
    if (c->ctl_cong->reset_cwnd != nullptr && c->ctl_pto_count > 1 && period < age) {
        c->ctl_max_inflight = 0;
        fnr_log(FNR_LOG_DEBUG, log_of(c),
                "|OnLostDetection|persistent_congestion|reset_rtt|old_srtt:%ui|old_rttvar:%ui|old_minrtt:%ui|",
                c->ctl_srtt, c->ctl_rttvar, c->ctl_minrtt);
        // RFC 9002 7.6.2 collapses the window only. srtt and rttvar keep what was measured: put
        // back to the initial RTT they would stretch every later PTO of a fast path to most of a
        // second (then doubling), which under heavy loss is where a transfer's time went. min_rtt
        // starts again from the newest sample (RFC 9002 5.2 allows re-establishing it).
        c->ctl_minrtt = c->ctl_latest_rtt != 0 ? c->ctl_latest_rtt : FNR_SEND_CTL_MINRTT_UNSET;
        c->ctl_cong->reset_cwnd(c->ctl_cong_state, now);
    }
    if (c->ctl_first_rtt_sample_time != 0 && now >= c->ctl_loss_log_time + c->ctl_record_interval) {
        fnr_conn_t *conn = c->ctl_conn;
        uint64_t life = conn != nullptr && now > conn->conn_create_time ? now - conn->conn_create_time : 0;
        uint64_t bw = c->ctl_cong->get_bandwidth_estimate != nullptr
                          ? c->ctl_cong->get_bandwidth_estimate(c->ctl_cong_state)
                          : 0;
        uint64_t lost_now = c->ctl_lost_count + pass.lost;
        fnr_log(FNR_LOG_STATS, log_of(c),
                "|%s |lost interval:%ui|lost_count:%ui|send_count:%ui|pkt_num:%ui|po_send_time:%ui|srtt:%ui|"
                "cwnd:%ud|bw:%ui|conn_life:%ui|now:%ui|last_lost_time:%ui|",
                conn != nullptr ? conn->addr_str : "", now - c->ctl_loss_log_time, lost_now - c->ctl_loss_log_lost,
                c->ctl_send_count - c->ctl_loss_log_sent, pass.largest_lost_pn, pass.largest_lost_sent_time,
                c->ctl_srtt, static_cast<uint32_t>(c->ctl_cong->get_cwnd(c->ctl_cong_state)), bw, life, now,
                c->ctl_loss_log_time);
        c->ctl_loss_log_time = now;
        c->ctl_loss_log_lost = lost_now;
        c->ctl_loss_log_sent = c->ctl_send_count;
    }
}

}  // namespace

uint64_t fnr_send_ctl_get_loss_delay(const fnr_send_ctl_t *c)
{
    uint64_t d = std::max(c->ctl_srtt, c->ctl_latest_rtt);
    d += d >> c->ctl_reordering_time_threshold_shift;
    return std::max<uint64_t>(d, FNR_SEND_CTL_GRANULARITY);
}

uint64_t fnr_send_ctl_get_lost_sent_pn(const fnr_send_ctl_t *c, uint32_t pns)
{
    uint64_t largest = c->ctl_largest_acked[pns];
    uint64_t bound = 0;
    if (largest != FNR_SEND_CTL_NO_ACK && largest >= c->ctl_reordering_packet_threshold) {
        bound = largest - c->ctl_reordering_packet_threshold;
    }
    fnr_log(FNR_LOG_DEBUG, log_of(c), "|lost_sent_pn:%ui|pns:%ud|", bound, pns);
    return bound;
}

void fnr_send_ctl_detect_lost(fnr_send_ctl_t *c, fnr_send_queue_t *q, uint32_t pns, uint64_t now)
{
    c->ctl_loss_time[pns] = 0;
    c->ctl_sampler.loss = 0;
    uint64_t largest = c->ctl_largest_acked[pns];
    if (largest == FNR_SEND_CTL_NO_ACK) {
        fnr_log(FNR_LOG_WARN, log_of(c), "|exception|largest acked is not recorded|");
        return;
    }
    uint64_t loss_delay = fnr_send_ctl_get_loss_delay(c);
    uint64_t lost_send_time = now > loss_delay ? now - loss_delay : 0;
    bool pkt_thresh = largest >= c->ctl_reordering_packet_threshold;
    uint64_t lost_pn = pkt_thresh ? largest - c->ctl_reordering_packet_threshold : 0;

    LossPass pass;
    // Only this path's packets (the per-path list): another path's packets, acknowledged
    // through a copy here or not, are that path's to finish, on its own ACKs and timer. They
    // stay in its bytes in flight until then, which is right: they are still in its network.
    // Packets already declared lost with copies out are parked on the path's lost list and not
    // walked here: none is in flight, and they go when their copies (or they) are acknowledged.
    fnr_list_head_t *head = fnr_send_queue_path_unacked(q, c->ctl_path_id, pns);
    fnr_list_head_t *node = head != nullptr ? head->next : nullptr;
    while (node != head) {
        fnr_list_head_t *next = node->next;
        fnr_packet_out_t *po = fnr_packet_out_from_path_link(node);
        bool origin_acked = false;
        if (acked_family(po, &origin_acked)) {
            if (origin_acked) {
                fnr_send_ctl_on_packet_acked(c, po, now, 0);
            }
            fnr_send_ctl_release_packet(c, po, q, nullptr);
            fnr_send_queue_fix_path_iterator(&next, head);
            node = next;
            continue;
        }
        if ((po->po_frame_types & bit(FNR_FRAME_TYPE_DATAGRAM)) != 0 && family_released(po)) {
            fnr_send_ctl_decrease_inflight(c, po);
            mark_released(po);
            fnr_send_ctl_release_packet(c, po, q, nullptr);
            fnr_send_queue_fix_path_iterator(&next, head);
            node = next;
            continue;
        }
        if (po->pkt_num > largest) {
            break;
        }
        bool lost = po->po_sent_time <= lost_send_time || (pkt_thresh && po->pkt_num <= lost_pn);
        if (!lost) {
            uint64_t t = po->po_sent_time + loss_delay;
            if (c->ctl_loss_time[pns] == 0 || t < c->ctl_loss_time[pns]) {
                c->ctl_loss_time[pns] = t;
            }
        } else if ((po->po_flag & FNR_POF_IN_FLIGHT) == 0) {
            fnr_log(FNR_LOG_DEBUG, log_of(c), "|lost but not in flight|pkt_num:%ui|", po->pkt_num);
        } else {
            on_packet_lost(c, q, po, &pass, lost_pn, lost_send_time, loss_delay);
            fnr_send_queue_fix_path_iterator(&next, head);
        }
        node = next;
    }

    if (pass.reinjected && c->ctl_hooks.reinjected_on_loss != nullptr) {
        c->ctl_hooks.reinjected_on_loss(c->ctl_hooks.ctx);
    }
    c->ctl_delivery.ctl_lost_total += pass.lost;
    c->ctl_sampler.loss = pass.lost;
    if (pass.any_lost) {
        after_losses(c, pns, pass, now);
    }
}

void fnr_send_ctl_loss_episode_on_acked(fnr_send_ctl_t *c, const fnr_packet_out_t *po)
{
    fnr_send_ctl_loss_episode_t &e = c->ctl_loss_episode;
    if (e.open != 0 && po->pns == e.pns && po->pkt_num >= e.first_pn && po->pkt_num <= e.last_pn) {
        e.spurious++;
    }
}

void fnr_send_ctl_loss_episode_after_ack(fnr_send_ctl_t *c, uint32_t pns, uint64_t now)
{
    fnr_send_ctl_loss_episode_t &e = c->ctl_loss_episode;
    if (e.open == 0 || e.pns != pns) {
        return;
    }
    if (e.spurious >= e.lost) {
        fnr_log(FNR_LOG_DEBUG, log_of(c), "|spurious loss episode|pns:%ud|pkt_num:%ui-%ui|lost:%ud|undo|", pns,
                e.first_pn, e.last_pn, e.lost);
        e.open = 0;
        if (c->ctl_cong->on_spurious_loss != nullptr) {
            c->ctl_cong->on_spurious_loss(c->ctl_cong_state, e.lost_sent_time, now);
        }
        return;
    }
    if (c->ctl_largest_acked[pns] != FNR_SEND_CTL_NO_ACK && c->ctl_largest_acked_sent_time[pns] > e.open_time) {
        e.open = 0;
    }
}

uint64_t fnr_send_ctl_get_pto_duration(const fnr_send_ctl_t *c)
{
    uint64_t base = pto_base(c);
    return bounded_pto(c, static_cast<double>(base) * pto_multiplier(c), base);
}

uint64_t fnr_send_ctl_get_pto_time_and_space(fnr_send_ctl_t *c, uint64_t now, uint32_t *pns)
{
    uint64_t duration = fnr_send_ctl_get_pto_duration(c);

    if (c->ctl_bytes_in_flight == 0) {
        if (fnr_send_ctl_peer_completed_addr_validation(c)) {
            fnr_log(FNR_LOG_WARN, log_of(c), "|exception|handshake not confirmed");
        }
        *pns = has_handshake_keys(c) ? FNR_PNS_HSK : FNR_PNS_INIT;
        return now + duration;
    }

    uint64_t result = UINT64_MAX;
    *pns = FNR_PNS_INIT;
    for (uint32_t s = FNR_PNS_INIT; s <= FNR_PNS_HSK; s++) {
        if (c->ctl_bytes_in_flight_pns[s] == 0) {
            continue;
        }
        uint64_t t = c->ctl_time_of_last_sent_ack_eliciting_packet[s] + duration;
        if (t < result) {
            result = t;
            *pns = s;
        }
    }
    if (c->ctl_bytes_in_flight_pns[FNR_PNS_APP_DATA] != 0) {
        if ((conn_flags(c) & FNR_CONN_FLAG_HSK_CONFIRMED) == 0) {
            fnr_log(FNR_LOG_DEBUG, log_of(c), "|handshake not confirmed|");
        } else {
            uint64_t t = c->ctl_time_of_last_sent_ack_eliciting_packet[FNR_PNS_APP_DATA] +
                         pto_period(c, FNR_PNS_APP_DATA);
            if (t < result) {
                result = t;
                *pns = FNR_PNS_APP_DATA;
            }
        }
    }
    return result;
}

uint64_t fnr_send_ctl_get_earliest_loss_time(const fnr_send_ctl_t *c, uint32_t *pns)
{
    uint64_t t = 0;
    *pns = FNR_PNS_INIT;
    for (uint32_t s = 0; s < FNR_PNS_N; s++) {
        uint64_t lt = c->ctl_loss_time[s];
        if (lt != 0 && (t == 0 || lt < t)) {
            t = lt;
            *pns = s;
        }
    }
    return t;
}

void fnr_send_ctl_set_loss_detection_timer_at(fnr_send_ctl_t *c, uint64_t now)
{
    fnr_timer_manager_t *tm = &c->ctl_timer_manager;
    uint32_t pns = 0;
    uint64_t loss_time = fnr_send_ctl_get_earliest_loss_time(c, &pns);
    if (loss_time != 0) {
        fnr_timer_set_at(tm, FNR_TIMER_LOSS_DETECTION, now, loss_time);
        return;
    }
    if (amplification_blocked(c)) {
        fnr_log(FNR_LOG_DEBUG, log_of(c), "|amplification limit|stop timer|conn:%p|path:%ui|",
                static_cast<void *>(c->ctl_conn), c->ctl_path_id);
        fnr_timer_unset(tm, FNR_TIMER_LOSS_DETECTION);
        return;
    }
    if (c->ctl_bytes_in_flight == 0 && fnr_send_ctl_peer_completed_addr_validation(c)) {
        fnr_log(FNR_LOG_DEBUG, log_of(c), "|unset|no ack-eliciting pkts in flight|conn:%p|path:%ui|",
                static_cast<void *>(c->ctl_conn), c->ctl_path_id);
        fnr_timer_unset(tm, FNR_TIMER_LOSS_DETECTION);
        return;
    }
    uint64_t pto = fnr_send_ctl_get_pto_time_and_space(c, now, &pns);
    if (pto == UINT64_MAX) {
        // Only application data in flight before handshake confirmation: no deadline yet.
        fnr_timer_unset(tm, FNR_TIMER_LOSS_DETECTION);
        return;
    }
    fnr_timer_set_at(tm, FNR_TIMER_LOSS_DETECTION, now, pto);
}

void fnr_send_ctl_set_loss_detection_timer(fnr_send_ctl_t *c)
{
    fnr_send_ctl_set_loss_detection_timer_at(c, fnr_clock_now());
}

void fnr_send_ctl_ensure_loss_detection_timer(fnr_send_ctl_t *c)
{
    if (!fnr_timer_is_set(&c->ctl_timer_manager, FNR_TIMER_LOSS_DETECTION)) {
        fnr_send_ctl_set_loss_detection_timer(c);
    }
}

void fnr_send_ctl_on_pns_discard(fnr_send_ctl_t *c, uint32_t pns)
{
    if (pns >= FNR_PNS_N) {
        return;
    }
    c->ctl_loss_time[pns] = 0;
    c->ctl_time_of_last_sent_ack_eliciting_packet[pns] = 0;
    c->ctl_pto_count = 0;
    fnr_log(FNR_LOG_INFO, log_of(c), "|fnr_send_ctl_set_loss_detection_timer on discard pns:%ud", pns);
    fnr_send_ctl_set_loss_detection_timer(c);
}

void fnr_send_ctl_on_loss_detection_timeout(fnr_send_ctl_t *c, uint64_t now)
{
    fnr_log(FNR_LOG_DEBUG, log_of(c), "|path:%ui|loss_detection_timeout|", c->ctl_path_id);
    uint32_t pns = 0;
    if (fnr_send_ctl_get_earliest_loss_time(c, &pns) != 0) {
        fnr_log(FNR_LOG_DEBUG, log_of(c), "|fnr_send_ctl_detect_lost|");
        fnr_send_queue_t *q = c->ctl_conn != nullptr ? c->ctl_conn->conn_send_queue : nullptr;
        if (q != nullptr) {
            fnr_send_ctl_detect_lost(c, q, pns, now);
        }
        fnr_log(FNR_LOG_DEBUG, log_of(c), "|fnr_send_ctl_set_loss_detection_timer|loss|");
        fnr_send_ctl_set_loss_detection_timer_at(c, now);
        return;
    }
    if (c->ctl_bytes_in_flight != 0) {
        fnr_log(FNR_LOG_DEBUG, log_of(c), "|send Probe pkts|conn:%p|path:%ui|bytes_in_flight:%ud|",
                static_cast<void *>(c->ctl_conn), c->ctl_path_id, c->ctl_bytes_in_flight);
        fnr_send_ctl_get_pto_time_and_space(c, now, &pns);
    } else if (fnr_send_ctl_peer_completed_addr_validation(c)) {
        // Expected with several paths: a path that went dark or lost its link had its packets
        // taken out of flight before its timer came due. Nothing to probe.
        fnr_log(FNR_LOG_DEBUG, log_of(c), "|exception|peer validated address while inflight bytes is 0|");
        return;
    } else {
        pns = has_handshake_keys(c) ? FNR_PNS_HSK : FNR_PNS_INIT;
    }
    c->ctl_pto_count++;
    if (c->ctl_conn != nullptr && c->ctl_conn->max_pto_count < c->ctl_pto_count) {
        c->ctl_conn->max_pto_count = static_cast<uint16_t>(std::min<uint32_t>(c->ctl_pto_count, UINT16_MAX));
    }
    fnr_log(FNR_LOG_DEBUG, log_of(c), "|fnr_send_ctl_set_loss_detection_timer|PTO|conn:%p|pto_count:%ud",
            static_cast<void *>(c->ctl_conn), c->ctl_pto_count);
    // The path's judgement comes before its probes: a path this PTO finds dark hands its
    // in-flight data over first, and its probes then carry none (sc_send_pto_probes).
    if (c->ctl_hooks.path_pto != nullptr) {
        c->ctl_hooks.path_pto(c->ctl_hooks.ctx, c, now);
    }
    if (c->ctl_hooks.send_pto_probes != nullptr) {
        c->ctl_hooks.send_pto_probes(c->ctl_hooks.ctx, c, pns, now);
    }
    fnr_send_ctl_set_loss_detection_timer_at(c, now);
    // The probes re-arm the timer from their own send time when they leave. Until then the
    // next PTO must lie ahead: counted from the last send it can already be past (the period
    // held at its bound does not grow, or this expiry ran more than a period late), probes
    // that took the last packets out of flight leave nothing to count from, and a slot still
    // at or before now is disarmed after its handler. Probes that could not leave in this step
    // (a socket that said EAGAIN) would then wait for a wake-up that never comes. A timer
    // stopped for another reason (the amplification limit, application data before the
    // handshake is confirmed) stays stopped.
    fnr_timer_manager_t *tm = &c->ctl_timer_manager;
    bool armed = fnr_timer_is_set(tm, FNR_TIMER_LOSS_DETECTION);
    bool behind = armed ? fnr_timer_get_expire_time(tm, FNR_TIMER_LOSS_DETECTION) <= now
                        : c->ctl_bytes_in_flight == 0 && !amplification_blocked(c);
    if (behind) {
        fnr_timer_set(tm, FNR_TIMER_LOSS_DETECTION, now, pto_period(c, pns));
    }
}
