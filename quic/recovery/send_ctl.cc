/*
 * Keeps the sending state of one path: its RTT estimate, bytes in flight, congestion controller,
 * pacer, timers and counters. Before a packet leaves, the gates weigh it against the congestion
 * window, the pacing budget and the anti-amplification limit. Once it has left,
 * fnr_send_ctl_on_packet_sent records it, adds it to the bytes in flight and sets the loss
 * detection timer, at once or at the end of a burst. Those bytes come off again through
 * fnr_send_ctl_decrease_inflight, with the packet's IN_FLIGHT flag keeping the two sides balanced.
 * Packets may belong to another path, so the in-flight code looks up the owning controller first.
 */
#include "quic/recovery/send_ctl.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "quic/common/clock.h"
#include "quic/common/log.h"
#include "quic/congestion_control/cc.h"
#include "quic/recovery/loss_detection.h"
#include "quic/transport/conn.h"
#include "quic/transport/frame.h"
#include "quic/transport/packet_out.h"
#include "quic/transport/send_queue.h"

namespace {

constexpr uint64_t bit(fnr_frame_type_bit_t b) { return fnr_frame_type_mask(b); }

// ACK_MP like ACK: a copy drops it anyway, so a packet that holds it beside frames that are never
// sent again (a DATAGRAM, a PING) would otherwise go out again as those frames alone.
constexpr uint64_t kNoRepair = bit(FNR_FRAME_TYPE_PADDING) | bit(FNR_FRAME_TYPE_PING) | bit(FNR_FRAME_TYPE_ACK) |
                               bit(FNR_FRAME_TYPE_ACK_MP) | bit(FNR_FRAME_TYPE_CONNECTION_CLOSE) |
                               bit(FNR_FRAME_TYPE_DATAGRAM) |
                               bit(FNR_FRAME_TYPE_FEC_SID) | bit(FNR_FRAME_TYPE_FEC_REPAIR) |
                               // A PATH_RESPONSE answers one challenge once (RFC 9000 8.2.2, 13.3):
                               // neither a loss nor a PTO probe sends it again.
                               bit(FNR_FRAME_TYPE_PATH_RESPONSE);

constexpr uint64_t kRecordInterval = 100000;
constexpr uint64_t kSrttChangeThreshold = 50000;
constexpr uint64_t kBwChangePercent = 50;
// Past this value fnr_send_ctl_update_rtt stops adding to the RTT sums, which leaves room in 64
// bits for the square of the sample that crossed it.
constexpr uint64_t kSqsumLimit = 1ULL << 62;

fnr_log_t *log_of(const fnr_send_ctl_t *c) { return c->ctl_conn != nullptr ? c->ctl_conn->log : nullptr; }

// Falls back to the default settings, so a controller created without a connection can use the
// same code paths.
const fnr_conn_settings_t *settings_of(const fnr_send_ctl_t *c)
{
    return c->ctl_conn != nullptr ? &c->ctl_conn->conn_settings : fnr_conn_default_settings();
}

uint64_t initial_rtt(const fnr_send_ctl_t *c)
{
    uint64_t rtt = settings_of(c)->initial_rtt;
    return rtt != 0 ? rtt : FNR_CONN_DEFAULT_INITIAL_RTT;
}

uint64_t conn_flags(const fnr_send_ctl_t *c) { return c->ctl_conn != nullptr ? c->ctl_conn->conn_flag : 0; }

bool is_server(const fnr_send_ctl_t *c)
{
    return c->ctl_conn != nullptr && c->ctl_conn->conn_type == FNR_CONN_TYPE_SERVER;
}

void loss_detection_timer_handler(fnr_timer_type_t, uint64_t now, void *user_data)
{
    fnr_send_ctl_on_loss_detection_timeout(static_cast<fnr_send_ctl_t *>(user_data), now);
}

// Drops the time it is given, since fnr_pacing_on_timer_expire reads the clock itself.
void pacing_timer_handler(fnr_timer_type_t, uint64_t, void *user_data)
{
    fnr_pacing_on_timer_expire(&static_cast<fnr_send_ctl_t *>(user_data)->ctl_pacing);
}

const fnr_timer_handler_pt *default_timer_handlers()
{
    // Indexed by timer type, so the entries must stay in the order of the enum. Types beyond the
    // listed ones get null from the initializer.
    static const fnr_timer_handler_pt handlers[FNR_TIMER_TYPE_N] = {
        nullptr, nullptr, nullptr, loss_detection_timer_handler, pacing_timer_handler,
    };
    return handlers;
}

// Timer manager as at creation: handlers installed, PATH_IDLE armed.
void init_timers(fnr_send_ctl_t *c, uint64_t now)
{
    // A table from the hooks replaces the default one as a whole. It is not merged, so it has to
    // bring its own loss detection and pacing handlers.
    const fnr_timer_handler_pt *h = c->ctl_hooks.timer_handlers != nullptr ? c->ctl_hooks.timer_handlers
                                                                           : default_timer_handlers();
    fnr_timer_manager_init(&c->ctl_timer_manager, log_of(c), c, h);
    uint64_t idle_ms = c->ctl_hooks.path_idle_timeout_ms != nullptr
                           ? c->ctl_hooks.path_idle_timeout_ms(c->ctl_hooks.ctx, c)
                           : settings_of(c)->idle_time_out;
    // An idle timeout of 0 leaves PATH_IDLE unarmed. The setting is in milliseconds and the timer
    // in microseconds, so 30000 becomes 30000000.
    if (idle_ms != 0) {
        fnr_timer_set(&c->ctl_timer_manager, FNR_TIMER_PATH_IDLE, now, idle_ms * 1000);
    }
}

void init_record_fields(fnr_send_ctl_t *c)
{
    c->ctl_record_interval = kRecordInterval;
    c->ctl_srtt_change_threshold = kSrttChangeThreshold;
    c->ctl_bw_change_percent = kBwChangePercent;
    c->ctl_info_time = c->ctl_rtt_log_time = c->ctl_loss_log_time = c->ctl_bw_log_time = 0;
}

void reset_rtt(fnr_send_ctl_t *c)
{
    c->ctl_minrtt = FNR_SEND_CTL_MINRTT_UNSET;
    c->ctl_srtt = initial_rtt(c);
    c->ctl_rttvar = c->ctl_srtt / 2;
    // Zero marks that no sample has been taken, so the next one replaces the estimate outright
    // instead of being averaged with the initial RTT set here.
    c->ctl_first_rtt_sample_time = 0;
}

// Stops at 0. A plain unsigned subtraction could wrap to about four billion bytes in flight, and
// the window gate would then refuse every packet that counts.
uint32_t sub_floor(uint32_t a, uint32_t b) { return a > b ? a - b : 0; }

// Takes an unacknowledged packet out of flight for the Retry reset and moves it to the send list.
void requeue_for_retry(fnr_send_ctl_t *c, fnr_send_queue_t *q, fnr_packet_out_t *po)
{
    fnr_send_queue_remove_unacked(po, q);
    if ((po->po_flag & FNR_POF_IN_FLIGHT) != 0 && fnr_send_ctl_ack_eliciting(po->po_frame_types)) {
        fnr_send_ctl_t *owner = fnr_send_ctl_of_packet(c, po);
        if (owner != nullptr) {
            owner->ctl_bytes_in_flight = sub_floor(owner->ctl_bytes_in_flight, po->po_sz);
            if (po->pns < FNR_PNS_N) {
                owner->ctl_bytes_in_flight_pns[po->pns] = sub_floor(owner->ctl_bytes_in_flight_pns[po->pns], po->po_sz);
            }
            // Cleared so that fnr_send_ctl_increase_inflight counts the packet again when it is
            // sent again. With the flag still set, the new transmission would add no bytes.
            po->po_flag &= ~FNR_POF_IN_FLIGHT;
        }
    }
    fnr_send_queue_add_packet(po, &q->send_list);
}

void move_list_to_send_head(fnr_send_queue_t *q, fnr_list_head_t *list)
{
    // Taking from the tail and putting at the head keeps the order: A, B, C arrive as C, then B,
    // then A, and end up as A, B, C in front of the send list. The loop ends because each move
    // takes the packet off the source list.
    while (!fnr_list_empty(list)) {
        fnr_packet_out_t *po = fnr_packet_out_from_link(list->prev);
        fnr_send_queue_move_to_head(po, &q->send_list);
    }
}

}  // namespace

// ---- frame classes ----------------------------------------------------------------------------

bool fnr_send_ctl_needs_repair(uint64_t frame_types) { return (frame_types & ~kNoRepair) != 0; }

// ---- life -------------------------------------------------------------------------------------

fnr_send_ctl_t *fnr_send_ctl_create(fnr_conn_t *conn, fnr_path_t *path, uint64_t path_id,
                                    const fnr_send_ctl_hooks_t *hooks)
{
    // Zeroed memory matters here: counters, the plain-sent ring and the in-flight totals are not
    // set again below and rely on starting at 0.
    auto *c = static_cast<fnr_send_ctl_t *>(calloc(1, sizeof(fnr_send_ctl_t)));
    if (c == nullptr) {
        return nullptr;
    }
    c->ctl_conn = conn;
    c->ctl_path = path;
    c->ctl_path_id = path_id;
    if (hooks != nullptr) {
        // The hooks are copied, so the caller's struct may go away, but what ctx points to must
        // outlive the controller.
        c->ctl_hooks = *hooks;
    }
    const fnr_conn_settings_t *s = settings_of(c);

    reset_rtt(c);
    for (uint32_t i = 0; i < FNR_PNS_N; i++) {
        // A separate marker is needed because 0 is a valid packet number in QUIC.
        c->ctl_largest_acked[i] = FNR_SEND_CTL_NO_ACK;
    }
    c->ctl_reordering_packet_threshold =
        s->loss_detection_pkt_thresh != 0 ? s->loss_detection_pkt_thresh : FNR_SEND_CTL_PKT_THRESH;
    c->ctl_reordering_time_threshold_shift = FNR_SEND_CTL_TIME_THRESH_SHIFT;

    uint64_t now = fnr_clock_now();
    init_timers(c, now);

    c->ctl_cong = fnr_cc_choose(&s->cong_ctrl_callback);
    size_t state_size = c->ctl_cong->size != nullptr ? c->ctl_cong->size() : 0;
    // At least one byte is requested, because calloc may return null for a size of 0 and that
    // would look like an allocation failure.
    c->ctl_cong_state = calloc(1, std::max<size_t>(state_size, 1));
    if (c->ctl_cong_state == nullptr) {
        free(c);
        return nullptr;
    }
    // The sampler must be wired up before the controller's init receives a pointer to it.
    c->ctl_sampler.send_ctl = c;
    c->ctl_sampler.sampler = &c->ctl_delivery;
    // Init gets a pointer to this local copy, so a controller has to copy the parameters it wants
    // to keep.
    fnr_cc_params_t params = s->cc_params;
    if (c->ctl_cong->init_with_sampler != nullptr) {
        c->ctl_cong->init_with_sampler(c->ctl_cong_state, &c->ctl_sampler, &params, now);
    } else if (c->ctl_cong->init != nullptr) {
        c->ctl_cong->init(c->ctl_cong_state, c, &params);
    }

    // Must come after ctl_cong is chosen: fnr_pacing_init looks at the controller to decide
    // whether pacing is forced on.
    fnr_pacing_init(&c->ctl_pacing, s->pacing_on, c);
    init_record_fields(c);
    return c;
}

// Puts the path back to its starting state for a Retry and makes its unacknowledged packets
// sendable again. The congestion controller's state, the hooks and the totals of bytes sent and
// received are kept. The in-flight total is not zeroed here; requeue_for_retry lowers it packet by
// packet, on whichever path owns each one.
void fnr_send_ctl_reset(fnr_send_ctl_t *c)
{
    reset_rtt(c);
    c->ctl_pto_count = 0;
    for (uint32_t i = 0; i < FNR_PNS_N; i++) {
        c->ctl_largest_acked[i] = FNR_SEND_CTL_NO_ACK;
        c->ctl_largest_acked_sent_time[i] = 0;
        c->ctl_loss_time[i] = 0;
        c->ctl_time_of_last_sent_ack_eliciting_packet[i] = 0;
    }
    c->ctl_last_inflight_sent_time = 0;
    c->ctl_is_cwnd_limited = 0;
    c->ctl_max_inflight = 0;
    c->ctl_delivery.ctl_delivered = 0;
    c->ctl_delivery.ctl_lost_total = 0;
    c->ctl_delivery.ctl_spurious_total = 0;
    c->ctl_ack_sent_count = 0;
    c->ctl_loss_episode = fnr_send_ctl_loss_episode_t{};
    memset(c->ctl_plain_sent, 0, sizeof(c->ctl_plain_sent));
    memset(c->ctl_plain_sent_next, 0, sizeof(c->ctl_plain_sent_next));
    c->ctl_unanswered_since = 0;
    c->ctl_reordering_packet_threshold = FNR_SEND_CTL_PKT_THRESH;
    c->ctl_reordering_time_threshold_shift = FNR_SEND_CTL_TIME_THRESH_SHIFT;
    init_timers(c, fnr_clock_now());
    fnr_pacing_init(&c->ctl_pacing, settings_of(c)->pacing_on, c);
    init_record_fields(c);

    fnr_send_queue_t *q = c->ctl_conn != nullptr ? c->ctl_conn->conn_send_queue : nullptr;
    if (q == nullptr) {
        return;
    }
    for (uint32_t pns = 0; pns < FNR_PNS_N; pns++) {
        fnr_list_head_t *head = &q->unacked_list[pns];
        // Oldest first, each to the head of the send list (whose newest packets sit at its head).
        while (!fnr_list_empty(head)) {
            requeue_for_retry(c, q, fnr_packet_out_from_link(head->next));
        }
    }
    // Each list goes in front of the previous one, so the send list finally starts with the PTO
    // probes, followed by the lost packets, the high-priority packets and then the rest.
    move_list_to_send_head(q, &q->high_pri_list);
    move_list_to_send_head(q, &q->lost_list);
    move_list_to_send_head(q, &q->pto_probe_list);
}

void fnr_send_ctl_on_path_migration(fnr_send_ctl_t *c)
{
    reset_rtt(c);
    if (c->ctl_cong->reset_cwnd != nullptr) {
        // The peak belongs to the old path. Left in place, it would make
        // fnr_send_ctl_is_cwnd_limited compare the fresh window with traffic that the new path has
        // not carried. A controller without reset_cwnd keeps both its window and this peak.
        c->ctl_max_inflight = 0;
        c->ctl_cong->reset_cwnd(c->ctl_cong_state, fnr_clock_now());
    }
    fnr_log(FNR_LOG_INFO, log_of(c), "|path:%ui|MIGRATION|cwnd_rtt_reset|srtt:%ui|", c->ctl_path_id, c->ctl_srtt);
}

void fnr_send_ctl_destroy(fnr_send_ctl_t *c)
{
    if (c == nullptr) {
        return;
    }
    fnr_log(FNR_LOG_DEBUG, log_of(c), "|destroy|");
    c->ctl_bytes_in_flight = 0;
    for (auto &b : c->ctl_bytes_in_flight_pns) {
        b = 0;
    }
    // The timer manager is embedded in the controller, so its timer list has to be torn down
    // before the memory is freed. The connection and path are not owned and stay untouched.
    fnr_timer_destroy_gp_timer_list(&c->ctl_timer_manager);
    free(c->ctl_cong_state);
    free(c);
}

fnr_pn_ctl_t *fnr_pn_ctl_create(fnr_conn_t * /*conn*/)
{
    auto *p = static_cast<fnr_pn_ctl_t *>(calloc(1, sizeof(fnr_pn_ctl_t)));
    if (p == nullptr) {
        return nullptr;
    }
    for (uint32_t i = 0; i < FNR_PNS_N; i++) {
        fnr_recv_record_init(&p->recv_record[i]);
    }
    for (uint32_t i = 0; i < FNR_PNS_N; i++) {
        if (fnr_ack_sent_record_init(&p->ack_sent_record[i]) != 0) {
            // Undoes the records set up before the failing one. Record i itself is left out, so
            // fnr_ack_sent_record_init has to clean up after its own failure.
            for (uint32_t j = 0; j < i; j++) {
                fnr_ack_sent_record_destroy(&p->ack_sent_record[j]);
            }
            free(p);
            return nullptr;
        }
    }
    return p;
}

void fnr_pn_ctl_destroy(fnr_pn_ctl_t *p)
{
    if (p == nullptr) {
        return;
    }
    for (uint32_t i = 0; i < FNR_PNS_N; i++) {
        fnr_recv_record_destroy(&p->recv_record[i]);
        fnr_ack_sent_record_destroy(&p->ack_sent_record[i]);
    }
    free(p);
}

// ---- RTT --------------------------------------------------------------------------------------

void fnr_send_ctl_update_rtt(fnr_send_ctl_t *c, uint64_t *latest_rtt, uint64_t ack_delay)
{
    uint64_t now = fnr_clock_now();
    uint64_t latest = *latest_rtt;

    // The count, sum and sum of squares stop together, so they keep describing the same set of
    // samples. A sample of 45700 us adds 1, 45 and 2025.
    if (c->ctl_rtt_sqsum_ms > kSqsumLimit) {
        fnr_log(FNR_LOG_DEBUG, log_of(c), "|out of range|");
    } else {
        uint64_t ms = latest / 1000;
        c->ctl_rtt_sample_count++;
        c->ctl_rtt_sum_ms += ms;
        c->ctl_rtt_sqsum_ms += ms * ms;
    }

    // The first sample is taken whole, without subtracting the ack delay: 40000 us gives srtt and
    // minrtt 40000 and rttvar 20000. The sample time is stored as at least 1, because 0 means that
    // there has been none.
    if (c->ctl_first_rtt_sample_time == 0) {
        c->ctl_srtt = c->ctl_minrtt = latest;
        c->ctl_rttvar = latest / 2;
        c->ctl_first_rtt_sample_time = std::max<uint64_t>(now, 1);
        return;
    }

    // The minimum uses the raw sample, before any ack delay is taken off, so a delay reported by
    // the peer cannot lower it.
    c->ctl_minrtt = std::min(c->ctl_minrtt, latest);
    // The reported delay is capped: by the peer's max_ack_delay once the handshake is confirmed,
    // by a fixed value before that.
    uint64_t cap = (conn_flags(c) & FNR_CONN_FLAG_HSK_CONFIRMED) != 0 ? fnr_send_ctl_peer_max_ack_delay(c)
                                                                       : FNR_SEND_CTL_PRE_CONFIRM_ACK_DELAY;
    ack_delay = std::min(ack_delay, cap);

    uint64_t adjusted = latest;
    // The first test prevents underflow; the second lets the result fall at most 1000 us below
    // minrtt. With latest 50000 and delay 20000, a minrtt of 31000 gives 30000, while 31001 leaves
    // the sample at 50000.
    if (ack_delay < latest && latest + 1000 >= c->ctl_minrtt + ack_delay) {
        adjusted = latest - ack_delay;
    }
    uint64_t old_srtt = c->ctl_srtt;
    uint64_t old_rttvar = c->ctl_rttvar;
    // The deviation is measured against the old srtt, so it has to be taken before the update.
    // From srtt 40000 and rttvar 20000, an adjusted sample of 48000 gives diff 8000, srtt 41000
    // and rttvar 17000.
    uint64_t diff = old_srtt > adjusted ? old_srtt - adjusted : adjusted - old_srtt;
    c->ctl_srtt = old_srtt - old_srtt / 8 + adjusted / 8;
    c->ctl_rttvar = old_rttvar - old_rttvar / 4 + diff / 4;

    uint64_t change = c->ctl_srtt > old_srtt ? c->ctl_srtt - old_srtt : old_srtt - c->ctl_srtt;
    if (change > c->ctl_srtt_change_threshold && now >= c->ctl_rtt_log_time + c->ctl_record_interval) {
        c->ctl_rtt_log_time = now;
        fnr_log(FNR_LOG_STATS, log_of(c),
                "|%s |before update rtt|srtt:%ui|rttvar:%ui|after update rtt|srtt:%ui|rttvar:%ui|minrtt:%ui|"
                "latest_rtt:%ui|ack_delay:%ui|",
                c->ctl_conn != nullptr ? c->ctl_conn->addr_str : "", old_srtt, old_rttvar, c->ctl_srtt,
                c->ctl_rttvar, c->ctl_minrtt, latest, ack_delay);
    }
}

// ---- sending ----------------------------------------------------------------------------------

void fnr_send_ctl_begin_burst(fnr_send_ctl_t *c)
{
    // Until fnr_send_ctl_end_burst, sent packets merely note that the loss detection timer is due,
    // which saves recomputing it for each one. Every begin needs its end, or the timer is left
    // unset for the packets of the burst.
    c->ctl_in_burst = 1;
    c->ctl_burst_timer_due = 0;
}

void fnr_send_ctl_end_burst(fnr_send_ctl_t *c, uint64_t now)
{
    c->ctl_in_burst = 0;
    if (c->ctl_burst_timer_due != 0) {
        c->ctl_burst_timer_due = 0;
        fnr_send_ctl_set_loss_detection_timer_at(c, now);
    }
}

void fnr_send_ctl_on_packet_sent(fnr_send_ctl_t *c, fnr_pn_ctl_t *pn_ctl, fnr_packet_out_t *po, uint64_t now)
{
    fnr_conn_t *conn = c->ctl_conn;
    // An unknown packet number space is booked as application data, which keeps the array accesses
    // below in range.
    uint32_t pns = po->pns < FNR_PNS_N ? po->pns : FNR_PNS_APP_DATA;
    uint64_t types = po->po_frame_types;
    bool ack_eliciting = fnr_send_ctl_ack_eliciting(types);

    // Has to run before the packet joins the in-flight count, so the sampler sees the bytes that
    // were outstanding ahead of it.
    fnr_sample_on_packet_sent(&c->ctl_delivery, po, c->ctl_bytes_in_flight, now);

    if (pn_ctl != nullptr) {
        pn_ctl->largest_sent[pns] = std::max(pn_ctl->largest_sent[pns], po->pkt_num);
    }
    // Send times of packets that are not ack-eliciting go into a small ring per packet number
    // space, where fnr_send_ctl_plain_sent_time finds them. When the ring is full, the oldest
    // entry is overwritten.
    if (!ack_eliciting) {
        uint8_t &next = c->ctl_plain_sent_next[pns];
        c->ctl_plain_sent[pns][next] = fnr_send_ctl_sent_time_t{po->pkt_num, now};
        next = static_cast<uint8_t>((next + 1) % FNR_SEND_CTL_PLAIN_SENT_SLOTS);
    }
    // Counts packets of all kinds, including pure ACKs, because the anti-amplification check works
    // on this total. It uses the encoded size, while the in-flight totals use po_sz.
    c->ctl_bytes_sent += po->po_enc_size;
    if ((types & (bit(FNR_FRAME_TYPE_STREAM) | bit(FNR_FRAME_TYPE_DATAGRAM))) != 0) {
        c->ctl_app_bytes_sent += po->po_enc_size;
    }
    // A failure to record the ACK is only logged; the packet has been sent, so the rest of the
    // bookkeeping must go on.
    if (po->po_largest_ack != 0 && pn_ctl != nullptr) {
        if (fnr_ack_sent_record_add(&pn_ctl->ack_sent_record[pns], po->pkt_num, po->po_largest_ack, c->ctl_srtt,
                                    now) != 0) {
            fnr_log(FNR_LOG_WARN, log_of(c), "|ack sent record add failed|%ui|", po->pkt_num);
        }
    }

    if (fnr_send_ctl_counts_in_flight(types)) {
        if (ack_eliciting) {
            c->ctl_time_of_last_sent_ack_eliciting_packet[pns] = po->po_sent_time;
            c->ctl_last_sent_ack_eliciting_pn[pns] = po->pkt_num;
            // Set only while it is 0, so later packets do not push the start of the wait forward.
            // A packet without a send time falls back to now, since storing 0 would mean that
            // nothing is waiting.
            if (pns == FNR_PNS_APP_DATA && c->ctl_unanswered_since == 0) {
                c->ctl_unanswered_since = po->po_sent_time != 0 ? po->po_sent_time : now;
            }
        }
        if (c->ctl_hooks.packet_sent != nullptr) {
            c->ctl_hooks.packet_sent(c->ctl_hooks.ctx, c, po);
        }
        // Tests for an idle path, so it must run before this packet is added to the bytes in
        // flight. Controllers without a sampler receive the send time of the previous in-flight
        // packet, which is why ctl_last_inflight_sent_time is updated further down.
        if (c->ctl_bytes_in_flight == 0 && c->ctl_cong->restart_from_idle != nullptr) {
            if (fnr_cc_uses_sampler(c->ctl_cong)) {
                if (c->ctl_delivery.ctl_app_limited != 0) {
                    c->ctl_cong->restart_from_idle(c->ctl_cong_state, c->ctl_delivery.ctl_delivered, now);
                }
            } else {
                fnr_log(FNR_LOG_DEBUG, log_of(c), "|Restart from idle|");
                c->ctl_cong->restart_from_idle(c->ctl_cong_state, c->ctl_last_inflight_sent_time, now);
            }
        }
        if ((po->po_flag & FNR_POF_IN_FLIGHT) == 0) {
            fnr_send_ctl_increase_inflight(c, po);
            if (c->ctl_hooks.stream_ref != nullptr) {
                c->ctl_hooks.stream_ref(c->ctl_hooks.ctx, po, true);
            }
            // Path MTU probes count in flight but do not set the loss detection timer here.
            if (ack_eliciting && (po->po_flag & FNR_POF_PMTUD_PROBING) == 0) {
                if (c->ctl_in_burst != 0) {
                    c->ctl_burst_timer_due = 1;
                } else {
                    fnr_send_ctl_set_loss_detection_timer_at(c, now);
                }
            }
        }
        // Must come before the two blocks below, which clear the flags tested here.
        if ((po->po_flag & (FNR_POF_RETRANS | FNR_POF_TLP)) != 0) {
            // Remembered on the origin, so an acknowledgement of the origin itself (the loss or
            // the probe was not needed) takes the count back out of the window.
            fnr_packet_out_t *origin = fnr_packet_out_origin(po);
            if (origin != nullptr && origin->po_path_id == c->ctl_path_id) {
                origin->po_flag |= FNR_POF_LOSS_COUNTED;
            }
        }
        // Losses and probes are counted when the replacement leaves, not when the loss is
        // detected. Clearing the flag keeps one retransmission from being counted twice.
        if ((po->po_flag & FNR_POF_RETRANS) != 0) {
            c->ctl_lost_count++;
            c->ctl_win_lost++;
            po->po_flag &= ~FNR_POF_RETRANS;
        }
        if ((po->po_flag & FNR_POF_TLP) != 0) {
            c->ctl_tlp_count++;
            c->ctl_win_lost++;
            po->po_flag &= ~FNR_POF_TLP;
        }
        if ((po->po_flag & FNR_POF_REINJECTED_REPLICA) != 0) {
            c->ctl_reinj_bytes += po->po_enc_size;
        }
        if ((types & bit(FNR_FRAME_TYPE_DATAGRAM)) != 0) {
            if (conn != nullptr) {
                conn->dgram_sent_count++;
            }
            c->ctl_dgram_send_count++;
            if ((po->po_flag & FNR_POF_REINJECTED_REPLICA) != 0) {
                c->ctl_reinj_dgram_send_count++;
            }
        }
        c->ctl_send_count++;
        c->ctl_win_sent++;
        c->ctl_last_inflight_sent_time = now;
        c->ctl_max_inflight = std::max(c->ctl_max_inflight, c->ctl_bytes_in_flight);

        uint64_t cwnd = c->ctl_cong->get_cwnd(c->ctl_cong_state);
        // RFC 9002 7.8: a window the sender does not use must not grow.
        if (fnr_cc_window_in_use(c->ctl_bytes_in_flight, cwnd)) {
            po->po_flag |= FNR_POF_CWND_LIMITED;
        } else {
            po->po_flag &= ~FNR_POF_CWND_LIMITED;
        }
        // Limited means that less than one full packet plus 16 bytes of window is left. With cwnd
        // 14360 and a packet size of 1200, 13200 in flight gives 14416 and counts as limited;
        // 13000 gives 14216 and does not.
        c->ctl_is_cwnd_limited = cwnd < c->ctl_bytes_in_flight + fnr_send_ctl_max_packet_size(c) + 16;
        if (c->ctl_is_cwnd_limited) {
            // A ring that holds the three latest times at which the window was the limit.
            c->ctl_cwnd_limited_time[c->ctl_cwnd_limited_idx] = now;
            c->ctl_cwnd_limited_idx = static_cast<uint8_t>((c->ctl_cwnd_limited_idx + 1) % 3);
        }
    }

    if (conn != nullptr) {
        if ((types & bit(FNR_FRAME_TYPE_CONNECTION_CLOSE)) != 0 && conn->conn_close_send_time == 0) {
            conn->conn_close_send_time = now;
        }
        if ((types & bit(FNR_FRAME_TYPE_HANDSHAKE_DONE)) != 0) {
            conn->conn_flag |= FNR_CONN_FLAG_HANDSHAKE_DONE_SENT;
        }
        conn->conn_last_send_time = now;
    }

    if (c->ctl_win_start == 0) {
        c->ctl_win_start = now;
    }
    // A window lasts at least five srtt, 200 ms at srtt 40000, and is closed by the first packet
    // sent after that. Its counts move to the _prev fields, and the closing packet is still part
    // of the old window.
    if (now >= c->ctl_win_start + 5 * c->ctl_srtt) {
        c->ctl_win_sent_prev = c->ctl_win_sent;
        c->ctl_win_lost_prev = c->ctl_win_lost;
        c->ctl_win_sent = 0;
        c->ctl_win_lost = 0;
        c->ctl_win_start = now;
    }
}

namespace {

bool anti_amplification_applies(const fnr_send_ctl_t *c)
{
    if (!is_server(c) || c->ctl_bytes_sent == 0) {
        return false;
    }
    // The hook answers for this path; without it, the connection-wide flag decides.
    bool validated = c->ctl_hooks.path_addr_validated != nullptr
                         ? c->ctl_hooks.path_addr_validated(c->ctl_hooks.ctx, c)
                         : (conn_flags(c) & FNR_CONN_FLAG_ADDR_VALIDATED) != 0;
    return !validated;
}

uint64_t amplification_limit(const fnr_send_ctl_t *c)
{
    uint32_t limit = settings_of(c)->anti_amplification_limit;
    return limit != 0 ? limit : FNR_CONN_DEFAULT_ANTI_AMP_LIMIT;
}

}  // namespace

void fnr_send_ctl_on_dgram_received(fnr_send_ctl_t *c, uint64_t bytes)
{
    uint64_t before = c->ctl_bytes_recv;
    c->ctl_recv_count++;
    c->ctl_bytes_recv += bytes;
    if (anti_amplification_applies(c)) {
        uint64_t limit = amplification_limit(c);
        if (c->ctl_bytes_sent >= limit * before && c->ctl_bytes_sent < limit * c->ctl_bytes_recv) {
            fnr_log(FNR_LOG_DEBUG, log_of(c), "|anti-amplification state unlock|");
            fnr_send_ctl_set_loss_detection_timer(c);
        }
    }
}

// Returns 1 when blocked, the opposite of the gates further down. With a limit of 3, 1200 bytes
// received and 2400 sent, another 1200 bytes pass and 1201 do not.
int fnr_send_ctl_check_anti_amplification(const fnr_send_ctl_t *c, uint64_t bytes)
{
    if (!anti_amplification_applies(c)) {
        return 0;
    }
    // Up to three times what was received may leave (RFC 9000 8.1), not one byte more.
    return c->ctl_bytes_sent + bytes > amplification_limit(c) * c->ctl_bytes_recv ? 1 : 0;
}

fnr_send_ctl_t *fnr_send_ctl_of_packet(fnr_send_ctl_t *c, const fnr_packet_out_t *po)
{
    if (po->po_path_id == c->ctl_path_id) {
        return c;
    }
    // The packet was sent on another path, so its bytes belong to that path's controller. The
    // result is null when there is no lookup hook or the path is not found, and callers have to
    // check for that.
    fnr_send_ctl_t *owner =
        c->ctl_hooks.find_send_ctl != nullptr ? c->ctl_hooks.find_send_ctl(c->ctl_hooks.ctx, po->po_path_id) : nullptr;
    if (owner == nullptr) {
        fnr_log(FNR_LOG_WARN, log_of(c), "|can't find path by id|%ui|", po->po_path_id);
    }
    return owner;
}

// Both test the packet's own state before looking up its path's controller: the acknowledgement
// path calls the decrease twice for every packet (once when it is acknowledged, once when it is
// given back), and the second finds it out of flight already.
void fnr_send_ctl_increase_inflight(fnr_send_ctl_t *c, fnr_packet_out_t *po)
{
    if ((po->po_flag & FNR_POF_IN_FLIGHT) != 0 || !fnr_send_ctl_ack_eliciting(po->po_frame_types)) {
        return;
    }
    fnr_send_ctl_t *owner = fnr_send_ctl_of_packet(c, po);
    if (owner == nullptr) {
        return;
    }
    owner->ctl_bytes_in_flight += po->po_sz;
    if (po->pns < FNR_PNS_N) {
        owner->ctl_bytes_in_flight_pns[po->pns] += po->po_sz;
    }
    // Set only after the bytes were added, so a later decrease cannot take off bytes that were
    // never counted.
    po->po_flag |= FNR_POF_IN_FLIGHT;
}

void fnr_send_ctl_decrease_inflight(fnr_send_ctl_t *c, fnr_packet_out_t *po)
{
    if ((po->po_flag & FNR_POF_IN_FLIGHT) == 0 || !fnr_send_ctl_ack_eliciting(po->po_frame_types)) {
        return;
    }
    fnr_send_ctl_t *owner = fnr_send_ctl_of_packet(c, po);
    if (owner == nullptr) {
        return;
    }
    if (po->pns < FNR_PNS_N) {
        owner->ctl_bytes_in_flight_pns[po->pns] = sub_floor(owner->ctl_bytes_in_flight_pns[po->pns], po->po_sz);
    }
    owner->ctl_bytes_in_flight = sub_floor(owner->ctl_bytes_in_flight, po->po_sz);
    po->po_flag &= ~FNR_POF_IN_FLIGHT;
}

void fnr_send_ctl_drop_packet(fnr_send_ctl_t *c, fnr_packet_out_t *po)
{
    fnr_send_ctl_decrease_inflight(c, po);
    po->po_flag |= FNR_POF_RELEASED;
    // The origin is marked too, so the release is visible from the packet that a copy was made
    // from.
    fnr_packet_out_t *origin = fnr_packet_out_origin(po);
    if (origin != nullptr) {
        origin->po_flag |= FNR_POF_RELEASED;
    }
}

// ---- gates ------------------------------------------------------------------------------------

uint64_t fnr_send_ctl_get_cwnd(const fnr_send_ctl_t *c)
{
    uint64_t cwnd = c->ctl_cong->get_cwnd(c->ctl_cong_state);
    // A max_cwnd of 0 means no cap. The cap affects the gates that use this function; the
    // controller's own window is unchanged.
    uint32_t max_cwnd = settings_of(c)->max_cwnd;
    if (max_cwnd != 0 && max_cwnd < cwnd) {
        cwnd = max_cwnd;
    }
    return cwnd;
}

namespace {

bool window_allows(const fnr_send_ctl_t *c, const fnr_packet_out_t *po, uint64_t scheduled_bytes)
{
    // Packets already picked for this batch are not in flight yet, so their bytes are passed in.
    // With cwnd 14360 and 11000 in flight, a 1436-byte packet fits after 1400 scheduled bytes
    // (13836) but not after 2800 (15236).
    return fnr_send_ctl_get_cwnd(c) >= scheduled_bytes + po->po_sz + c->ctl_bytes_in_flight;
}

}  // namespace

int fnr_send_packet_cwnd_allows(fnr_send_ctl_t *c, fnr_packet_out_t *po, uint64_t scheduled_bytes, uint64_t now)
{
    if (!fnr_send_ctl_counts_in_flight(po->po_frame_types) || window_allows(c, po, scheduled_bytes)) {
        return 1;
    }
    fnr_log(FNR_LOG_DEBUG, log_of(c), "|blocked by congestion control|po_sz:%ud|", po->po_sz);
    // Keeps the time of the first refusal; later attempts for the same packet do not overwrite it.
    if (po->po_cwnd_blocked_time == 0) {
        po->po_cwnd_blocked_time = now;
    }
    return 0;
}

int fnr_send_packet_pacer_allows(fnr_send_ctl_t *c, fnr_packet_out_t *po, uint64_t scheduled_bytes, uint64_t now)
{
    if (!fnr_send_ctl_counts_in_flight(po->po_frame_types) || !fnr_pacing_is_enabled(&c->ctl_pacing)) {
        return 1;
    }
    // Scheduled packets have not been charged to the pacer yet, so the budget must cover them
    // together with this one. The sum is clamped because the pacer counts in 32 bits.
    uint64_t bytes = std::min<uint64_t>(scheduled_bytes + po->po_sz, UINT32_MAX);
    if (fnr_pacing_can_write(&c->ctl_pacing, static_cast<uint32_t>(bytes)) != 0) {
        return 1;
    }
    fnr_log(FNR_LOG_DEBUG, log_of(c), "|pacing blocked|");
    if (po->po_pacing_blocked_time == 0) {
        po->po_pacing_blocked_time = now;
    }
    return 0;
}

int fnr_send_packet_cwnd_and_pacer_allows(fnr_send_ctl_t *c, fnr_packet_out_t *po, uint64_t scheduled_bytes,
                                          uint64_t now)
{
    // The window is asked first because a refusal by the pacer arms the PACING timer, which is
    // pointless for a packet that the window holds back anyway.
    if (fnr_send_packet_cwnd_allows(c, po, scheduled_bytes, now) == 0) {
        return 0;
    }
    return fnr_send_packet_pacer_allows(c, po, scheduled_bytes, now);
}

int fnr_send_ctl_can_send(fnr_send_ctl_t *c, fnr_packet_out_t *po, uint64_t scheduled_bytes)
{
    // Same window test as fnr_send_packet_cwnd_allows, but without the blocked time stamp and
    // without asking the pacer.
    bool ok = !fnr_send_ctl_counts_in_flight(po->po_frame_types) || window_allows(c, po, scheduled_bytes);
    fnr_log(FNR_LOG_DEBUG, log_of(c), "|can_send:%d|inflight:%ud|po_sz:%ud|", ok ? 1 : 0, c->ctl_bytes_in_flight,
            po->po_sz);
    return ok ? 1 : 0;
}

// ---- queries ----------------------------------------------------------------------------------

uint64_t fnr_send_ctl_get_srtt(const fnr_send_ctl_t *c) { return c->ctl_srtt; }

uint64_t fnr_send_ctl_get_pacing_rate(const fnr_send_ctl_t *c) { return fnr_pacing_rate_calc(&c->ctl_pacing); }

uint64_t fnr_send_ctl_get_bandwidth_estimate(const fnr_send_ctl_t *c)
{
    if (c->ctl_cong_state == nullptr) {
        return 0;
    }
    if (c->ctl_cong->get_bandwidth_estimate != nullptr) {
        return c->ctl_cong->get_bandwidth_estimate(c->ctl_cong_state);
    }
    // Without an estimate from the controller, one window per round trip stands in: cwnd 14360 at
    // srtt 40000 us gives 359000 bytes per second.
    uint64_t srtt = c->ctl_srtt != 0 ? c->ctl_srtt : initial_rtt(c);
    if (srtt == 0) {
        return 0;
    }
    return c->ctl_cong->get_cwnd(c->ctl_cong_state) * 1000000 / srtt;
}

float fnr_send_ctl_get_retrans_rate(const fnr_send_ctl_t *c)
{
    if (c->ctl_send_count == 0) {
        return 0.0f;
    }
    // Retransmissions and probes together against the in-flight packets sent: 3 and 2 out of 100
    // give 0.05.
    return static_cast<float>(c->ctl_lost_count + c->ctl_tlp_count) / static_cast<float>(c->ctl_send_count);
}

float fnr_send_ctl_get_spurious_loss_rate(const fnr_send_ctl_t *c)
{
    if (c->ctl_send_count == 0) {
        return 0.0f;
    }
    return static_cast<float>(c->ctl_spurious_loss_count) / static_cast<float>(c->ctl_send_count);
}

bool fnr_send_ctl_ack_received_in_pns(const fnr_send_ctl_t *c, uint32_t pns)
{
    // A nonzero send time of the largest acknowledged packet doubles as the sign that an ACK has
    // arrived in this space.
    return pns < FNR_PNS_N && c->ctl_largest_acked_sent_time[pns] != 0;
}

bool fnr_send_ctl_peer_completed_addr_validation(const fnr_send_ctl_t *c)
{
    return is_server(c) || (conn_flags(c) & FNR_CONN_FLAG_HSK_CONFIRMED) != 0 ||
           fnr_send_ctl_ack_received_in_pns(c, FNR_PNS_HSK);
}

uint64_t fnr_send_ctl_peer_max_ack_delay(const fnr_send_ctl_t *c)
{
    uint64_t ms = c->ctl_hooks.peer_max_ack_delay_ms != nullptr ? c->ctl_hooks.peer_max_ack_delay_ms(c->ctl_hooks.ctx)
                                                                : FNR_CONN_DEFAULT_MAX_ACK_DELAY;
    return ms * 1000;
}

uint64_t fnr_send_ctl_plain_sent_time(const fnr_send_ctl_t *c, uint32_t pns, uint64_t pkt_num)
{
    if (pns >= FNR_PNS_N) {
        return 0;
    }
    for (const fnr_send_ctl_sent_time_t &e : c->ctl_plain_sent[pns]) {
        // Unused slots have send time 0 and must be skipped, or a lookup of packet number 0 would
        // match an empty slot. A return of 0 means that the time is not known, for instance
        // because the slot was reused.
        if (e.sent_time != 0 && e.pkt_num == pkt_num) {
            return e.sent_time;
        }
    }
    return 0;
}

bool fnr_send_ctl_is_cwnd_limited(const fnr_send_ctl_t *c)
{
    // In slow start, using more than half the window is enough, since the window may have doubled
    // since the peak: with cwnd 20000, a peak of 10001 counts as limited and 10000 does not.
    // Otherwise the state noted at the last in-flight send decides.
    if (c->ctl_cong->in_slow_start != nullptr && c->ctl_cong->in_slow_start(c->ctl_cong_state)) {
        return c->ctl_cong->get_cwnd(c->ctl_cong_state) < 2ULL * c->ctl_max_inflight;
    }
    return c->ctl_is_cwnd_limited != 0;
}

bool fnr_send_ctl_is_stalled(const fnr_send_ctl_t *c, const fnr_packet_out_t *po, uint64_t now)
{
    // The plain PTO without backoff. With srtt 40000, rttvar 10000 and an ack delay of 25000 it is
    // 105000 us, so the packet must be over 315000 us old, with at least two PTOs counted.
    uint64_t pto = c->ctl_srtt + std::max<uint64_t>(4 * c->ctl_rttvar, FNR_SEND_CTL_GRANULARITY) +
                   fnr_send_ctl_peer_max_ack_delay(c);
    return c->ctl_pto_count >= 2 && now > po->po_sent_time && now - po->po_sent_time > 3 * pto;
}

bool fnr_send_ctl_is_app_limited(const fnr_send_ctl_t *c) { return c->ctl_delivery.ctl_app_limited != 0; }

void fnr_send_ctl_cc_on_lost(fnr_send_ctl_t *c, uint64_t lost_sent_time, uint64_t now)
{
    if (c->ctl_cong->on_lost != nullptr) {
        c->ctl_cong->on_lost(c->ctl_cong_state, lost_sent_time, now);
    }
}

void fnr_send_ctl_cc_on_ack(fnr_send_ctl_t *c, fnr_packet_out_t *po, uint64_t now)
{
    if (c->ctl_cong->on_ack != nullptr) {
        c->ctl_cong->on_ack(c->ctl_cong_state, po, now);
    }
}

void fnr_send_ctl_info_circle_record(fnr_send_ctl_t *c, uint64_t now)
{
    fnr_log_t *log = log_of(c);
    // Periodic statistics for servers. A record interval below 10000 us switches them off, and the
    // log level is tested early to skip collecting values that would not be written.
    if (!is_server(c) || log == nullptr || log->log_level < FNR_LOG_STATS || c->ctl_record_interval < 10000 ||
        now < c->ctl_info_time + c->ctl_record_interval) {
        return;
    }
    c->ctl_info_time = now;
    const fnr_cc_ops_t *cc = c->ctl_cong;
    void *st = c->ctl_cong_state;
    bool sampler_cc = fnr_cc_uses_sampler(cc);
    // Mode, minimum RTT, bandwidth and pacing rate are logged as 0 for controllers that do not use
    // the sampler.
    uint32_t mode = sampler_cc && cc->info_ops != nullptr && cc->info_ops->get_mode != nullptr
                        ? cc->info_ops->get_mode(st)
                        : 0;
    uint64_t min_rtt = sampler_cc && cc->info_ops != nullptr && cc->info_ops->get_min_rtt != nullptr
                           ? cc->info_ops->get_min_rtt(st)
                           : 0;
    uint64_t bw = sampler_cc && cc->get_bandwidth_estimate != nullptr ? cc->get_bandwidth_estimate(st) : 0;
    uint64_t pacing = sampler_cc && cc->get_pacing_rate != nullptr ? cc->get_pacing_rate(st) : 0;
    uint32_t recovery = cc->in_recovery != nullptr && cc->in_recovery(st) ? 1 : 0;
    uint32_t slow_start = cc->in_slow_start != nullptr && cc->in_slow_start(st) ? 1 : 0;
    uint64_t life = c->ctl_conn != nullptr && now > c->ctl_conn->conn_create_time ? now - c->ctl_conn->conn_create_time
                                                                                   : 0;
    fnr_log(FNR_LOG_STATS, log,
            "|%s |path:%ui||cwnd:%ui|inflight:%ud|mode:%ud|applimit:%ud|pacing_rate:%ui|bw:%ui|srtt:%ui|"
            "latest_rtt:%ui|min_rtt:%ui|send:%ud|lost:%ud|tlp:%ud|recv:%ud|recovery:%ud|slow_start:%ud|"
            "conn_life:%ui|acked:%ui|delivered:%ui|is_cwnd_limited:%d|",
            c->ctl_conn != nullptr ? c->ctl_conn->addr_str : "", c->ctl_path_id, cc->get_cwnd(st),
            c->ctl_bytes_in_flight, mode, static_cast<uint32_t>(c->ctl_delivery.ctl_app_limited != 0), pacing, bw,
            c->ctl_srtt, c->ctl_latest_rtt, min_rtt, c->ctl_send_count, c->ctl_lost_count, c->ctl_tlp_count,
            c->ctl_recv_count, recovery, slow_start, life,
            c->ctl_delivery.ctl_delivered - c->ctl_delivery.ctl_prior_delivered, c->ctl_delivery.ctl_delivered,
            static_cast<int>(c->ctl_is_cwnd_limited));
}

void fnr_send_ctl_raise_error(fnr_send_ctl_t *c, uint64_t code)
{
    // With a hook installed, the error is handed over and the connection fields are left alone.
    if (c->ctl_hooks.raise_error != nullptr) {
        c->ctl_hooks.raise_error(c->ctl_hooks.ctx, code);
        return;
    }
    fnr_conn_t *conn = c->ctl_conn;
    // The first error wins; a later one must not replace the code that the connection is already
    // closing with.
    if (conn == nullptr || conn->conn_err != 0) {
        return;
    }
    conn->conn_err = code;
    if (conn->conn_close_msg == nullptr) {
        conn->conn_close_msg = "local error";
    }
    conn->conn_flag |= FNR_CONN_FLAG_ERROR | FNR_CONN_FLAG_CLOSING_NOTIFY;
    fnr_log(FNR_LOG_ERROR, conn->log, "|conn:%p|err:0x%xi|%s|", static_cast<void *>(conn), code,
            conn->conn_close_msg);
}

uint64_t fnr_send_ctl_max_packet_size(const fnr_send_ctl_t *c)
{
    // Asks the hook first, then the send queue's packet size, then the default, so a size is
    // available even without a connection.
    if (c->ctl_hooks.max_packet_size != nullptr) {
        return c->ctl_hooks.max_packet_size(c->ctl_hooks.ctx);
    }
    if (c->ctl_conn != nullptr && c->ctl_conn->conn_send_queue != nullptr) {
        return c->ctl_conn->conn_send_queue->sndq_po_size;
    }
    return FNR_CONN_DEFAULT_MAX_PKT_OUT_SIZE;
}

uint64_t fnr_send_ctl_unanswered_for(const fnr_send_ctl_t *c, uint64_t now)
{
    // Returns 0 both when nothing is waiting and when now is not past the start, which keeps the
    // subtraction from wrapping.
    return c->ctl_unanswered_since != 0 && now > c->ctl_unanswered_since ? now - c->ctl_unanswered_since : 0;
}
