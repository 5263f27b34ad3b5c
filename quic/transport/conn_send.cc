// The connection's send path (see conn_send.h).
#include "quic/transport/conn_send.h"

#include <openssl/ssl.h>

#include <algorithm>
#include <cstring>

#include "quic/common/clock.h"
#include "quic/common/format.h"
#include "quic/transport/cid.h"
#include "quic/transport/conn_close.h"
#include "quic/transport/conn_pmtud.h"
#include "quic/transport/conn_recv.h"
#include "quic/transport/conn_tls.h"
#include "quic/transport/datagram.h"
#include "quic/include/fnr_result.h"
#include "quic/multipath/path.h"
#include "quic/multipath/reinjection.h"
#include "quic/multipath/scheduler.h"
#include "quic/recovery/ack_processing.h"
#include "quic/recovery/pacing.h"
#include "quic/recovery/send_ctl.h"
#include "quic/tls/crypto.h"
#include "quic/tls/tls.h"
#include "quic/transport/engine_process.h"
#include "quic/transport/engine_tables.h"
#include "quic/transport/frame.h"
#include "quic/transport/frame_writer.h"
#include "quic/transport/packet_header.h"
#include "quic/transport/send_queue.h"
#include "quic/transport/timer.h"
#include "quic/transport/transport_params.h"

namespace {

constexpr uint64_t bit(uint32_t b) { return 1ULL << b; }

// Frames that do not count for the pacer in plain mode: ACK, CONNECTION_CLOSE, ACK_MP.
constexpr uint64_t kNoPacingMask =
    bit(FNR_FRAME_TYPE_ACK) | bit(FNR_FRAME_TYPE_CONNECTION_CLOSE) | bit(FNR_FRAME_TYPE_ACK_MP);
// Frames that are not ack-eliciting for send bookkeeping.
constexpr uint64_t kNotAckElicitingMask = kNoPacingMask | bit(FNR_FRAME_TYPE_PADDING);
// Authentication tag every cipher this stack uses appends.
constexpr size_t kAeadTagLen = 16;

const char *pkt_type_name(uint32_t type)
{
    static const char *const names[] = {"INIT", "0RTT", "HSK", "RETRY", "SHORT_HEADER", "VERSION_NEGOTIATION"};
    return type < FNR_PTYPE_NUM ? names[type] : "UNKNOWN";
}

bool unprotected_type(const fnr_packet_out_t *po)
{
    return po->pkt_type == FNR_PTYPE_RETRY || po->pkt_type == FNR_PTYPE_VERSION_NEGOTIATION;
}

fnr_pkt_out_header_t header_of(fnr_packet_out_t *po)
{
    fnr_pkt_out_header_t h{};
    h.pkt_type = po->pkt_type;
    h.buf = po->po_buf;
    h.room = po->po_buf_cap;
    h.sz = po->po_sz;
    h.pn_pos = po->po_pn_pos;
    h.payload = po->po_payload;
    return h;
}

const struct sockaddr *conn_peer(const fnr_conn_t *conn)
{
    return reinterpret_cast<const struct sockaddr *>(conn->peer_addr);
}

const struct sockaddr *path_peer(const fnr_path_t *path)
{
    return reinterpret_cast<const struct sockaddr *>(path->peer_addr);
}

// Whether sealing pads the packet, and to which size.
bool needs_padding(const fnr_conn_t *conn, const fnr_packet_out_t *po)
{
    if (po->pns == FNR_PNS_INIT) {
        return conn->conn_type == FNR_CONN_TYPE_CLIENT || fnr_send_is_ack_eliciting(po->po_frame_types);
    }
    constexpr uint64_t validation = bit(FNR_FRAME_TYPE_PATH_CHALLENGE) | bit(FNR_FRAME_TYPE_PATH_RESPONSE);
    return (po->po_frame_types & validation) != 0 || (po->po_flag & FNR_POF_PMTUD_PROBING) != 0;
}

size_t padding_target(const fnr_conn_t *conn, const fnr_packet_out_t *po)
{
    constexpr uint64_t validation = bit(FNR_FRAME_TYPE_PATH_CHALLENGE) | bit(FNR_FRAME_TYPE_PATH_RESPONSE);
    // A packet built as a path-MTU probe always carries its probed size: the probing round that
    // built it has ended (and cleared the connection's probing flag) by the time it is sent, and
    // an acknowledgement of a probe sent smaller would raise the packet size to one the path never
    // carried, after which every full-size packet is lost.
    bool probe = (po->po_flag & FNR_POF_PMTUD_PROBING) != 0 ||
                 ((conn->conn_flag & FNR_CONN_FLAG_PMTUD_PROBING) != 0 && (po->po_frame_types & validation) != 0);
    return fnr_padding_target(probe, po->po_buf_size);
}

void pad_packet(fnr_conn_t *conn, fnr_packet_out_t *po)
{
    if (!needs_padding(conn, po)) {
        return;
    }
    size_t target = padding_target(conn, po);
    if ((po->po_flag & FNR_POF_PAD_LIMITED) != 0) {
        target = std::min<size_t>(target, po->po_buf_size);
    }
    // The sealed packet must still fit a burst slot and the encode buffer.
    target = std::min<size_t>(target, FNR_SEND_BURST_SLOT_LEN - kAeadTagLen);
    if (po->po_sz >= target) {
        return;
    }
    int n = fnr_gen_padding_frame(po->po_buf, po->po_sz, target, po->po_buf_cap);
    if (n > 0) {
        if (po->po_padding == nullptr) {
            po->po_padding = po->po_buf + po->po_sz;
        }
        po->po_sz += static_cast<uint32_t>(n);
        po->po_frame_types |= bit(FNR_FRAME_TYPE_PADDING);
    }
}

// The bytes the packet will take on the wire once padded and sealed.
uint64_t wire_size(const fnr_conn_t *conn, const fnr_packet_out_t *po)
{
    if (unprotected_type(po)) {
        return po->po_sz;
    }
    size_t sz = po->po_sz;
    if (needs_padding(conn, po)) {
        sz = std::max(sz, std::min<size_t>(padding_target(conn, po), FNR_SEND_BURST_SLOT_LEN - kAeadTagLen));
    }
    return sz + kAeadTagLen;
}

// Anti-amplification: a server that has not validated the peer's address on this path sends
// at most limit x the bytes received there, counting `bytes` about to leave. Unlike the send
// control's own test, the first packet is not exempt.
// A server whose peer address on this path is not validated yet (a client's never is limited).
bool addr_unvalidated(fnr_conn_t *conn, fnr_path_t *path)
{
    fnr_send_ctl_t *ctl = path->send_ctl;
    if (conn->conn_type != FNR_CONN_TYPE_SERVER || ctl == nullptr) {
        return false;
    }
    return ctl->ctl_hooks.path_addr_validated != nullptr ? !ctl->ctl_hooks.path_addr_validated(ctl->ctl_hooks.ctx, ctl)
                                                         : (conn->conn_flag & FNR_CONN_FLAG_ADDR_VALIDATED) == 0;
}

bool amplification_blocked(fnr_conn_t *conn, fnr_path_t *path, uint64_t bytes)
{
    if (!addr_unvalidated(conn, path)) {
        return false;
    }
    fnr_send_ctl_t *ctl = path->send_ctl;
    uint64_t limit = conn->conn_settings.anti_amplification_limit != 0 ? conn->conn_settings.anti_amplification_limit
                                                                       : FNR_CONN_DEFAULT_ANTI_AMP_LIMIT;
    if (ctl->ctl_bytes_sent + bytes > limit * ctl->ctl_bytes_recv) {
        fnr_log(FNR_LOG_INFO, conn->log, "|blocked by anti amplification limit|total_sent:%ui|3*total_recv:%ui|",
                ctl->ctl_bytes_sent + bytes, limit * ctl->ctl_bytes_recv);
        return true;
    }
    return false;
}

// An application-space ACK the path owes but that is not due yet leaves with a 1-RTT packet of
// application data that goes out on the path anyway (fnr_write_pending_ack_to_packet) instead of
// in a packet of its own when the ACK timer fires: the peer learns sooner, and neither end wakes
// for that packet. Only on a quiet path, one whose last ACK in the space left at least a
// smoothed RTT and a max_ack_delay ago (the sent-ACK record's last entry; the record adds one
// at most once per smoothed RTT): an answer to a ping or a request gets its ACK with it, while
// under load the ACK frequency in force (every 10th packet once adapted) alone decides how
// often the peer processes an ACK and the congestion controller sees the acknowledgements it
// was tuned on. Called after the packet passed the send gates, right before it is sealed. Not
// while the peer's address is unvalidated: the gates counted the packet's bytes already. `now`
// 0: the clock is read only when a pending ACK may be written (a packet owing none reads none).
void add_pending_ack(fnr_conn_t *conn, fnr_path_t *path, fnr_packet_out_t *po, uint64_t now)
{
    fnr_send_ctl_t *ctl = path->send_ctl;
    if (po->pkt_type != FNR_PTYPE_SHORT_HEADER || ctl == nullptr || path->pn_ctl == nullptr ||
        path->state != FNR_PATH_STATE_ACTIVE) {
        return;
    }
    const bool due = (path->status_flags & fnr_path_ack_due_flag(FNR_PNS_APP_DATA)) != 0;
    if (!due && !fnr_timer_is_set(&ctl->ctl_timer_manager, FNR_TIMER_ACK_01RTT)) {
        return;
    }
    if (now == 0) {
        now = fnr_clock_now();
    }
    const fnr_ack_sent_record_t &sent = path->pn_ctl->ack_sent_record[FNR_PNS_APP_DATA];
    if (!due && sent.last_time != 0 && now < sent.last_time + fnr_conn_quiet_ack_interval(conn, ctl)) {
        return;
    }
    if (addr_unvalidated(conn, path)) {
        return;
    }
    fnr_ack_writer_path_t view;
    if (fnr_conn_ack_writer_path(conn, path, &view) != FNR_OK) {
        return;
    }
    int ret = fnr_write_pending_ack_to_packet(conn, &view, po, now);
    if (ret < 0) {
        // The ACK stays pending and leaves as it would have without this packet.
        fnr_log(FNR_LOG_ERROR, conn->log, "|fnr_write_pending_ack_to_packet error|ret:%d|", ret);
    }
}

void record_last_sent(fnr_conn_t *conn, const fnr_packet_out_t *po, uint32_t size, uint64_t now)
{
    auto &e = conn->last_sent_pkts[conn->last_sent_pkt_index % 3];
    e.frame_types = po->po_frame_types;
    e.size = size;
    e.sent_ms = now != 0 && now >= conn->conn_create_time ? (now - conn->conn_create_time) / 1000 : 0;
    e.pkt_type = po->pkt_type;
    e.pkt_num = po->pkt_num;
    conn->last_sent_pkt_index = static_cast<uint8_t>((conn->last_sent_pkt_index + 1) % 3);
    conn->sent_pkt_total++;
}

// A sent packet leaves its path list: to the unacknowledged list of its space when
// ack-eliciting, else to the free list.
void finish_sent_packet(fnr_conn_t *conn, fnr_path_t *path, fnr_packet_out_t *po)
{
    fnr_send_queue_t *q = conn->conn_send_queue;
    fnr_path_schedule_list_remove(path, po);
    if (!fnr_send_is_ack_eliciting(po->po_frame_types) || unprotected_type(po) || po->pns >= FNR_PNS_N) {
        fnr_send_queue_insert_free(po, q);
        return;
    }
    if (int ret = fnr_send_queue_insert_unacked(po, &q->unacked_list[po->pns], q); ret != 0) {
        (void)fnr_conn_raise_error(conn, static_cast<uint64_t>(-ret));
    }
}

// charge_pacer: the pacer pays for a sent packet; `now` is the send time (0: read the clock).
void charge_pacer(fnr_path_t *path, const fnr_packet_out_t *po, uint64_t mask, uint64_t now)
{
    fnr_send_ctl_t *ctl = path->send_ctl;
    if (ctl != nullptr && fnr_pacing_is_enabled(&ctl->ctl_pacing) && (po->po_frame_types & ~mask) != 0) {
        fnr_pacing_on_packet_sent_at(&ctl->ctl_pacing, po->po_sz, now != 0 ? now : fnr_clock_now());
    }
}

// FNR_WRITE_FAILED from a socket callback: the path is closed when another path can carry the
// connection, else the connection goes to CLOSED.
void on_socket_error(fnr_conn_t *conn, fnr_path_t *path, bool ex, bool allow_path_close)
{
    if (ex && path != nullptr) {
        path->status_flags |= FNR_PATH_STATUS_WRITE_FAILED;
    }
    if (allow_path_close && path != nullptr && conn->enable_multipath != 0 &&
        (conn->active_path_count > 1 || path->state != FNR_PATH_STATE_ACTIVE)) {
        if (path->state < FNR_PATH_STATE_CLOSING) {
            fnr_path_immediate_close(path);
        }
        return;
    }
    fnr_log(FNR_LOG_ERROR, conn->log, "|conn:%p|socket exception, close connection|", conn);
    conn->conn_state = FNR_CONN_STATE_CLOSED;
}

// A socket callback reported `count` datagrams on `path` refused by the local stack
// (FNR_WRITE_REFUSED): they count as sent, and loss recovery finds them lost like any datagram
// lost on the way. Nothing about the path or the connection changes.
void on_write_refused(fnr_conn_t *conn, const fnr_path_t *path, int count)
{
    conn->write_refused_count += static_cast<uint32_t>(count);
    fnr_log(FNR_LOG_INFO, conn->log, "|write refused|path:%ui|count:%d|total:%ud|", path != nullptr ? path->path_id : 0,
            count, conn->write_refused_count);
}

// Rewrites the header of a packet whose payload starts at po_payload as a short header with dcid,
// moving the frames. Returns false (nothing changed) when it would not fit.
bool rewrite_short_header(fnr_conn_t *conn, fnr_packet_out_t *po, const fnr_cid_t *dcid, const char **why)
{
    size_t old_hdr = static_cast<size_t>(po->po_payload - po->po_buf);
    size_t new_hdr = fnr_packet_short_header_size(dcid->cid_len, FNR_PKTNO_LEN_CODE);
    if (new_hdr > old_hdr) {
        *why = "|fatal|long_header_is_shorter_than_short_header|";
        return false;
    }
    size_t diff = old_hdr - new_hdr;
    bool has_ack = (po->po_frame_types & (bit(FNR_FRAME_TYPE_ACK) | bit(FNR_FRAME_TYPE_ACK_MP))) != 0;
    if (has_ack && po->po_ack_start < old_hdr) {
        *why = "|fatal|wrong_ack_frame_offset|";
        return false;
    }
    memmove(po->po_buf + new_hdr, po->po_buf + old_hdr, po->po_sz - old_hdr);
    fnr_pkt_out_header_t h = header_of(po);
    h.pkt_type = FNR_PTYPE_SHORT_HEADER;
    if (fnr_packet_gen_short_header(&h, dcid->cid_buf, dcid->cid_len, FNR_PKTNO_LEN_CODE, po->pkt_num,
                                    conn->pkt_crypto.key_update.send_key_phase) < 0) {
        *why = "|fatal|long_header_is_shorter_than_short_header|";
        return false;
    }
    po->pkt_type = FNR_PTYPE_SHORT_HEADER;
    po->pns = FNR_PNS_APP_DATA;
    po->po_pn_pos = h.pn_pos;
    po->po_payload = po->po_buf + new_hdr;
    po->po_sz -= static_cast<uint32_t>(diff);
    if (has_ack) {
        po->po_ack_start -= static_cast<uint32_t>(diff);
    }
    if (po->po_padding != nullptr) {
        po->po_padding -= diff;
    }
    for (uint32_t i = 0; i < po->po_stream_frames_count && i < FNR_PO_STREAM_FRAMES_MAX; i++) {
        auto &sf = po->po_stream_frames[i];
        sf.ps_type_offset = sf.ps_type_offset >= diff ? sf.ps_type_offset - static_cast<uint32_t>(diff) : 0;
        sf.ps_length_offset = sf.ps_length_offset >= diff ? sf.ps_length_offset - static_cast<uint32_t>(diff) : 0;
    }
    return true;
}

// The path's DCID goes into a short header; a DCID of another length rebuilds the header.
void write_path_dcid(fnr_conn_t *conn, fnr_path_t *path, fnr_packet_out_t *po)
{
    if (po->pkt_type != FNR_PTYPE_SHORT_HEADER || path->dcid.cid_len == 0) {
        return;
    }
    size_t cur_len = static_cast<size_t>(po->po_pn_pos - po->po_buf) - 1;
    if (cur_len == path->dcid.cid_len) {
        fnr_pkt_out_header_t h = header_of(po);
        fnr_packet_update_short_header_dcid(&h, &path->dcid);
        return;
    }
    size_t old_hdr = static_cast<size_t>(po->po_payload - po->po_buf);
    size_t new_hdr = fnr_packet_short_header_size(path->dcid.cid_len, FNR_PKTNO_LEN_CODE);
    if (new_hdr > old_hdr) {
        // Longer header: make room by moving the frames up first.
        size_t grow = new_hdr - old_hdr;
        if (po->po_sz + grow > po->po_buf_cap) {
            return;
        }
        memmove(po->po_buf + new_hdr, po->po_buf + old_hdr, po->po_sz - old_hdr);
        po->po_sz += static_cast<uint32_t>(grow);
        po->po_ack_start += static_cast<uint32_t>(grow);
        if (po->po_padding != nullptr) {
            po->po_padding += grow;
        }
        for (uint32_t i = 0; i < po->po_stream_frames_count && i < FNR_PO_STREAM_FRAMES_MAX; i++) {
            po->po_stream_frames[i].ps_type_offset += static_cast<uint32_t>(grow);
            po->po_stream_frames[i].ps_length_offset += static_cast<uint32_t>(grow);
        }
        po->po_payload = po->po_buf + new_hdr;
    }
    const char *why = nullptr;
    (void)rewrite_short_header(conn, po, &path->dcid, &why);
}

// Sealing shared by both modes.
int seal_packet(fnr_conn_t *conn, fnr_path_t *path, fnr_packet_out_t *po, uint8_t *out, size_t cap, size_t *out_len,
                uint64_t now)
{
    if (po->pkt_type == FNR_PTYPE_0RTT && (conn->conn_flag & FNR_CONN_FLAG_CAN_SEND_1RTT) != 0) {
        (void)fnr_convert_pkt_0rtt_2_1rtt(conn, po);
    }
    write_path_dcid(conn, path, po);
    pad_packet(conn, po);

    int ret = FNR_ESEAL;
    if (path->send_ctl != nullptr && path->pn_ctl != nullptr && po->po_pn_pos != nullptr) {
        fnr_send_ctl_set_next_pn_for_packet(path->send_ctl, path->pn_ctl, po, now);
        fnr_packet_write_pn(po->po_pn_pos, po->pkt_num, FNR_PKTNO_LEN_CODE);
        fnr_pkt_out_header_t h = header_of(po);
        fnr_packet_update_long_header_length(&h);
        fnr_packet_update_key_phase(&h, conn->pkt_crypto.key_update.send_key_phase);
        fnr_packet_mark_reinjected_header(&h, conn->conn_settings.reinj_header_mark != 0,
                                          (po->po_flag & FNR_POF_REINJECTED_REPLICA) != 0);
        ret = fnr_packet_encrypt_buf(&conn->pkt_crypto, &h, po->pkt_num, path->path_id, out, cap, out_len);
    }
    if (ret != 0) {
        fnr_log(FNR_LOG_ERROR, conn->log, "|encrypt packet error|");
        conn->conn_state = FNR_CONN_STATE_CLOSED;
        return FNR_ESEAL;
    }
    po->po_enc_size = static_cast<uint32_t>(*out_len);
    return 0;
}

// A packet the send control finished already (acknowledged or dropped family) is given back.
bool release_if_finished(fnr_conn_t *conn, fnr_path_t *path, fnr_packet_out_t *po)
{
    if (path->send_ctl == nullptr || unprotected_type(po)) {
        return false;
    }
    uint32_t size = po->po_sz;
    if (fnr_send_ctl_try_release_packet(path->send_ctl, po) == 1) {
        fnr_log(FNR_LOG_DEBUG, conn->log, "|path:%ui|canceled_bytes:%ud|reinj:%d|", path->path_id, size,
                (po->po_flag & FNR_POF_REINJECTED_REPLICA) != 0 ? 1 : 0);
        return true;
    }
    return false;
}

const char *frames_str(fnr_conn_t *conn, const fnr_packet_out_t *po)
{
    return fnr_sched_frame_types_str(po, conn->engine->frame_type_str_buf, sizeof(conn->engine->frame_type_str_buf));
}

bool conn_closed(const fnr_conn_t *conn) { return conn->conn_state == FNR_CONN_STATE_CLOSED; }

// Whether this turn's limit stops the next window-bound packet (`queued` of them are in the burst
// being built); marks the turn spent when it does.
bool turn_over(fnr_conn_t *conn, uint32_t queued)
{
    if (conn->turn_limit == 0 || conn->turn_sent + queued < conn->turn_limit) {
        return false;
    }
    conn->turn_spent = 1;
    return true;
}

void send_all_paths(fnr_conn_t *conn, fnr_list_head_t *return_list, int congest, uint32_t index)
{
    fnr_path_t *path = nullptr;
    fnr_conn_for_each_path(conn, path)
    {
        if (conn_closed(conn)) {
            return;
        }
        (void)fnr_path_send_packets(conn, path, return_list, congest, index);
    }
}

void send_all_paths_batch(fnr_conn_t *conn, fnr_list_head_t *served, int congest, uint32_t index)
{
    fnr_path_t *path = nullptr;
    fnr_conn_for_each_path(conn, path)
    {
        if (conn_closed(conn)) {
            return;
        }
        fnr_list_head_t *list = fnr_path_list(path, index);
        if (fnr_list_empty(list)) {
            continue;
        }
        int ret;
        do {
            ret = fnr_path_send_burst_packets(conn, path, congest, index);
        } while (ret == FNR_SEND_BURST_MAX && !fnr_list_empty(list) && !conn_closed(conn));
        if (ret < 0 && ret != FNR_EAGAIN) {
            fnr_path_schedule_list_move(conn, path, served, index);
        }
    }
}

// A waiting packet whose data the peer already has (a copy whose original was acknowledged after
// the copy was queued, as with the copies an abandoned path hands back) is given back before it
// is given a path. Scheduled, it would hold a share of the path's window until the send step
// released it; a long run of them kept every fresh packet behind them waiting, with nothing
// sent and so no acknowledgement or timer to come back for the rest. Released through its own
// path's list, so the path's counts stay whole. False when it still has to go.
bool release_unscheduled_if_finished(fnr_conn_t *conn, fnr_packet_out_t *po)
{
    if (unprotected_type(po) || !fnr_send_ctl_packet_is_finished(po)) {
        return false;
    }
    fnr_path_t *owner = fnr_conn_find_path_by_path_id(conn, po->po_path_id);
    if (owner == nullptr || owner->send_ctl == nullptr) {
        return false;
    }
    fnr_path_schedule_list_insert(owner, po, fnr_path_list(owner, FNR_PATH_LIST_SEND));
    return release_if_finished(conn, owner, po);
}

fnr_path_t *bound_path_view(fnr_conn_t *conn, fnr_packet_out_t *po, fnr_po_path_view_t *view)
{
    fnr_path_t *p = fnr_conn_find_path_by_path_id(conn, po->po_path_id);
    view->exists = p != nullptr;
    view->usable = p != nullptr && p->state <= FNR_PATH_STATE_ACTIVE;
    view->frozen = p != nullptr && fnr_path_send_status(p) == FNR_APP_PATH_STATUS_FROZEN;
    return p;
}

} // namespace

bool fnr_send_is_ack_eliciting(uint64_t frame_types) { return (frame_types & ~kNotAckElicitingMask) != 0; }

uint64_t fnr_conn_quiet_ack_interval(const fnr_conn_t *conn, const fnr_send_ctl_t *ctl)
{
    const uint64_t max_ack_delay = static_cast<uint64_t>(conn->conn_settings.max_ack_delay) * 1000;
    return std::max<uint64_t>(ctl != nullptr ? ctl->ctl_srtt : 0, max_ack_delay);
}

// ---- scheduling -------------------------------------------------------------------------------

void fnr_conn_schedule_packets(fnr_conn_t *conn, fnr_list_head_t *list, int32_t check_cwnd, uint32_t schedule_index)
{
    fnr_send_queue_t *q = conn->conn_send_queue;
    // One scheduling pass (see fnr_conn_t::sched_pass); a nested one keeps the outer one's.
    struct Pass {
        fnr_conn_t *conn;
        uint32_t outer;
        explicit Pass(fnr_conn_t *c) : conn(c), outer(c->sched_pass)
        {
            if (outer == 0) {
                conn->sched_pass = ++conn->sched_pass_seq != 0 ? conn->sched_pass_seq : ++conn->sched_pass_seq;
                conn->sched_now = 0;
            }
        }
        ~Pass() { conn->sched_pass = outer; }
    } pass(conn);
    // The queue links new packets at the head, so the tail holds the packet that has waited
    // longest: walk from the tail, so packets (and a stream's data) leave in the order they
    // were written.
    fnr_list_head_t *node = list->prev;
    while (node != list) {
        fnr_list_head_t *next = node->prev;
        fnr_packet_out_t *po = fnr_packet_out_from_link(node);
        if (release_unscheduled_if_finished(conn, po)) {
            node = next;
            continue;
        }
        // Built at a size the path no longer carries: cut it, the rest follows it on this list.
        if (fnr_conn_pmtud_needs_reframe(conn, po) && fnr_conn_pmtud_reframe(conn, po) > 0) {
            next = node->prev;
        }

        fnr_po_path_view_t view{};
        fnr_path_t *bound = po->po_path_flags != 0 ? bound_path_view(conn, po, &view) : nullptr;
        fnr_po_binding_t b = fnr_packet_out_path_binding(po, conn->conn_settings.path_binding_relaxed != 0, &view);
        if (b == FNR_PO_BINDING_PATH) {
            fnr_path_schedule_list_insert(bound, po, fnr_path_list(bound, schedule_index));
            node = next;
            continue;
        }
        if (b == FNR_PO_BINDING_WAIT) {
            node = next;
            continue;
        }
        if (b == FNR_PO_BINDING_DROP) {
            fnr_send_queue_remove_packet(po);
            if (po->po_origin != nullptr) {
                (void)fnr_packet_out_drop_origin_ref(po);
            }
            fnr_send_queue_insert_free(po, q);
            node = next;
            continue;
        }

        uint8_t cc_blocked = 0;
        fnr_path_t *path = conn->scheduler != nullptr && conn->scheduler->get_path != nullptr
                               ? conn->scheduler->get_path(conn->scheduler_state, conn, po, check_cwnd, 0, &cc_blocked)
                               : conn->conn_initial_path;
        if (path == nullptr) {
            const uint64_t now = fnr_sched_now(conn);
            if (cc_blocked != 0) {
                conn->sched_cc_blocked++;
                if (po->po_sched_blocked_time == 0) {
                    po->po_sched_blocked_time = now;
                }
            }
            fnr_timer_manager_t *tm = conn->conn_timer_manager;
            if (tm != nullptr && fnr_timer_is_set(tm, FNR_TIMER_CONN_QUEUE_FINISH) && conn->conn_settings.fec_params.fec_on == 12 &&
                schedule_index == FNR_PATH_LIST_SEND && conn->conn_settings.queue_finish_timeout != 0) {
                fnr_timer_update(tm, FNR_TIMER_CONN_QUEUE_FINISH, now, conn->conn_settings.queue_finish_timeout * 1000);
            }
            return;
        }
        fnr_path_schedule_list_insert(path, po, fnr_path_list(path, schedule_index));
        conn->sched_pkt_count++;
        node = next;
    }
}

void fnr_conn_schedule_all_packets(fnr_conn_t *conn)
{
    // Write keys the TLS instance installed since the last step (a server's 1-RTT keys come
    // after its last handshake bytes) take effect before anything is sealed.
    fnr_conn_sync_tls_crypto(conn);
    (void)fnr_conn_pmtud_check_black_hole(conn);
    fnr_send_queue_t *q = conn->conn_send_queue;
    const fnr_scheduler_ops_t *s = conn->scheduler;
    const uint32_t mode = conn->conn_settings.reinj_ctl_mode;
    if (conn->enable_multipath != 0 && s != nullptr && s->handle_conn_event != nullptr) {
        s->handle_conn_event(conn->scheduler_state, conn, 0, nullptr);
    }
    fnr_conn_schedule_packets(conn, &q->pto_probe_list, 0, FNR_PATH_LIST_PTO_PROBE);
    fnr_conn_schedule_packets(conn, &q->lost_list, 1, FNR_PATH_LIST_LOST);
    fnr_conn_schedule_packets(conn, &q->high_pri_list, 0, FNR_PATH_LIST_HIGH_PRI);
    if ((mode & FNR_REINJ_MODE_DEADLINE) != 0) {
        fnr_conn_reinject_unack_packets(conn, FNR_REINJ_MODE_DEADLINE);
    }
    fnr_conn_schedule_packets(conn, &q->send_list, 1, FNR_PATH_LIST_SEND);
    if (conn->enable_multipath != 0 && s != nullptr) {
        if (s->handle_path_event != nullptr) {
            fnr_path_t *path = nullptr;
            fnr_conn_for_each_path(conn, path)
            {
                if (path->state == FNR_PATH_STATE_ACTIVE && !fnr_path_is_cwnd_full(path)) {
                    s->handle_path_event(conn->scheduler_state, path, 0, nullptr);
                }
            }
        }
        if (s->handle_conn_event != nullptr) {
            s->handle_conn_event(conn->scheduler_state, conn, 1, nullptr);
        }
    }
    if ((mode & FNR_REINJ_MODE_IDLE) != 0) {
        fnr_conn_reinject_unack_packets(conn, FNR_REINJ_MODE_IDLE);
    }
}

// ---- plain mode -------------------------------------------------------------------------------

int fnr_path_send_packets(fnr_conn_t *conn, fnr_path_t *path, fnr_list_head_t *return_list, int congest,
                          uint32_t schedule_index)
{
    fnr_list_head_t *list = fnr_path_list(path, schedule_index);
    int ret = 0;
    while (!fnr_list_empty(list) && !conn_closed(conn)) {
        fnr_packet_out_t *po = fnr_packet_out_from_link(list->next);
        if (release_if_finished(conn, path, po)) {
            continue;
        }
        if (schedule_index == FNR_PATH_LIST_LOST) {
            po->po_flag |= FNR_POF_RETRANS;
        }
        if (amplification_blocked(conn, path, wire_size(conn, po))) {
            break;
        }
        const bool bound = congest != 0 && !unprotected_type(po);
        if (bound && path->send_ctl != nullptr &&
            fnr_send_packet_cwnd_and_pacer_allows(path->send_ctl, po, 0, fnr_clock_now()) == 0) {
            conn->send_cc_blocked++;
            break;
        }
        if (bound && turn_over(conn, 0)) {
            break;
        }
        add_pending_ack(conn, path, po, 0);
        ssize_t sent = fnr_process_packet_with_pn(conn, path, po);
        if (sent < 0) {
            ret = static_cast<int>(sent);
            break;
        }
        if (bound) {
            conn->turn_sent++;
        }
        charge_pacer(path, po, kNoPacingMask, 0);
        if ((po->po_frame_types & bit(FNR_FRAME_TYPE_DATAGRAM)) != 0) {
            fnr_log(FNR_LOG_DEBUG, conn->log, "|dgram_id:%ui|", po->po_dgram_id);
        }
        const bool handshake = po->pkt_type == FNR_PTYPE_HSK;
        // The socket callback may have closed the path and handed its packets back already.
        if ((po->po_flag & FNR_POF_IN_PATH_LIST) != 0) {
            finish_sent_packet(conn, path, po);
        }
        if (handshake) {
            fnr_conn_on_handshake_packet_sent(conn);
        }
        ret = 0;
    }
    if (ret < 0 && ret != FNR_EAGAIN) {
        fnr_path_schedule_list_move(conn, path, return_list, schedule_index);
    }
    return ret;
}

void fnr_conn_send_probe_list(fnr_conn_t *conn)
{
    send_all_paths(conn, &conn->conn_send_queue->pto_probe_list, 0, FNR_PATH_LIST_PTO_PROBE);
}

void fnr_conn_send_lost_list(fnr_conn_t *conn)
{
    send_all_paths(conn, &conn->conn_send_queue->lost_list, 1, FNR_PATH_LIST_LOST);
}

void fnr_conn_send_normal_lists(fnr_conn_t *conn)
{
    send_all_paths(conn, &conn->conn_send_queue->high_pri_list, 0, FNR_PATH_LIST_HIGH_PRI);
    send_all_paths(conn, &conn->conn_send_queue->send_list, 1, FNR_PATH_LIST_SEND);
}

// ---- batch mode -------------------------------------------------------------------------------

int fnr_path_send_burst_packets(fnr_conn_t *conn, fnr_path_t *path, int congest, uint32_t schedule_index)
{
    uint8_t slots[FNR_SEND_BURST_MAX][FNR_SEND_BURST_SLOT_LEN];
    struct iovec iov[FNR_SEND_BURST_MAX];
    fnr_list_head_t *list = fnr_path_list(path, schedule_index);
    const uint64_t now = fnr_clock_now();
    int count = 0;
    uint32_t bound = 0;   // window-bound packets in the burst
    uint64_t burst_bytes = 0;

    fnr_list_head_t *node = list->next;
    while (node != list && count < FNR_SEND_BURST_MAX) {
        fnr_packet_out_t *po = fnr_packet_out_from_link(node);
        if (unprotected_type(po)) {
            size_t n = std::min<size_t>(po->po_sz, FNR_SEND_BURST_SLOT_LEN);
            memcpy(slots[count], po->po_buf, n);
            iov[count].iov_base = slots[count];
            iov[count].iov_len = n;
            count++;
            burst_bytes += n;
            node = node->next;
            continue;
        }
        if (release_if_finished(conn, path, po)) {
            // The release may also have taken the packet's origin off a list: find the first
            // packet after the ones already in the burst again.
            node = list->next;
            for (int i = 0; i < count && node != list; i++) {
                node = node->next;
            }
            continue;
        }
        if (schedule_index == FNR_PATH_LIST_LOST) {
            po->po_flag |= FNR_POF_RETRANS;
        }
        uint64_t size = wire_size(conn, po);
        if (amplification_blocked(conn, path, burst_bytes + size)) {
            break;
        }
        if (congest != 0 && path->send_ctl != nullptr &&
            fnr_send_packet_cwnd_and_pacer_allows(path->send_ctl, po, burst_bytes, now) == 0) {
            conn->send_cc_blocked++;
            break;
        }
        if (congest != 0 && turn_over(conn, bound)) {
            break;
        }
        bound += congest != 0 ? 1 : 0;
        add_pending_ack(conn, path, po, now);
        size_t len = 0;
        if (fnr_conn_enc_packet(conn, path, po, slots[count], FNR_SEND_BURST_SLOT_LEN, &len, now) != 0) {
            return FNR_ESEAL;
        }
        iov[count].iov_base = slots[count];
        iov[count].iov_len = len;
        count++;
        burst_bytes += len;
        node = node->next;
    }
    if (count == 0) {
        return 0;
    }
    int ret = fnr_send_burst(conn, path, iov, count);
    if (ret >= 0) {
        if (ret < count) {
            fnr_log(FNR_LOG_ERROR, conn->log, "|error send msg|sent:%ui||cnt:%d|", static_cast<uint64_t>(ret), count);
        }
        fnr_on_packets_send_burst(conn, path, ret, now, schedule_index);
        conn->turn_sent += std::min<uint32_t>(bound, static_cast<uint32_t>(ret));
    }
    return ret;
}

void fnr_on_packets_send_burst(fnr_conn_t *conn, fnr_path_t *path, int count, uint64_t now, uint32_t schedule_index)
{
    fnr_list_head_t *list = fnr_path_list(path, schedule_index);
    fnr_send_queue_t *q = conn->conn_send_queue;
    fnr_send_ctl_t *ctl = path->send_ctl;
    if (ctl != nullptr) {
        fnr_send_ctl_begin_burst(ctl);
    }
    bool handshake = false;
    for (int i = 0; i < count && !fnr_list_empty(list); i++) {
        fnr_packet_out_t *po = fnr_packet_out_from_link(list->next);
        handshake = handshake || po->pkt_type == FNR_PTYPE_HSK;
        uint32_t size = unprotected_type(po) ? po->po_sz : po->po_enc_size;
        record_last_sent(conn, po, size, now);
        if (unprotected_type(po)) {
            fnr_path_schedule_list_remove(path, po);
            fnr_send_queue_insert_free(po, q);
            continue;
        }
        // The burst left in one call at `now`: one clock reading for all its packets.
        charge_pacer(path, po, 0, now);
        fnr_datagram_on_sent(conn, po, now);
        if (path->send_ctl != nullptr) {
            fnr_send_ctl_on_packet_sent(path->send_ctl, path->pn_ctl, po, now);
        }
        fnr_log(FNR_LOG_INFO, conn->log,
                "|<==|conn:%p|path:%ui|pkt_num:%ui|size:%ud|sent:%z|pkt_type:%s|frame:%s|inflight:%ud|now:%ui|", conn,
                path->path_id, po->pkt_num, po->po_sz, static_cast<int64_t>(size), pkt_type_name(po->pkt_type),
                frames_str(conn, po), path->send_ctl != nullptr ? path->send_ctl->ctl_bytes_in_flight : 0u, now);
        finish_sent_packet(conn, path, po);
    }
    if (ctl != nullptr) {
        fnr_send_ctl_end_burst(ctl, now);
    }
    // Only once the whole burst is off the list: the discard takes Initial packets off it.
    if (handshake) {
        fnr_conn_on_handshake_packet_sent(conn);
    }
}

void fnr_conn_send_probe_list_batch(fnr_conn_t *conn)
{
    send_all_paths_batch(conn, &conn->conn_send_queue->pto_probe_list, 0, FNR_PATH_LIST_PTO_PROBE);
}

void fnr_conn_send_lost_list_batch(fnr_conn_t *conn)
{
    send_all_paths_batch(conn, &conn->conn_send_queue->lost_list, 1, FNR_PATH_LIST_LOST);
}

void fnr_conn_send_normal_lists_batch(fnr_conn_t *conn)
{
    send_all_paths_batch(conn, &conn->conn_send_queue->high_pri_list, 0, FNR_PATH_LIST_HIGH_PRI);
    send_all_paths_batch(conn, &conn->conn_send_queue->send_list, 1, FNR_PATH_LIST_SEND);
}

// ---- one packet -------------------------------------------------------------------------------

ssize_t fnr_process_packet_without_pn(fnr_conn_t *conn, fnr_path_t *path, fnr_packet_out_t *packet)
{
    ssize_t sent = fnr_send(conn, path, packet->po_buf, packet->po_sz);
    fnr_log(FNR_LOG_INFO, conn->log, "|<==|conn:%p|size:%ud|sent:%z|pkt_type:%s|", conn, packet->po_sz,
            static_cast<int64_t>(sent), pkt_type_name(packet->pkt_type));
    if (sent > 0) {
        record_last_sent(conn, packet, packet->po_sz, fnr_clock_now());
    }
    return sent;
}

ssize_t fnr_process_packet_with_pn(fnr_conn_t *conn, fnr_path_t *path, fnr_packet_out_t *packet)
{
    if (unprotected_type(packet)) {
        return fnr_process_packet_without_pn(conn, path, packet);
    }
    if (fnr_enc_packet_with_pn(conn, path, packet) != 0) {
        return FNR_ESEAL;
    }
    const uint64_t now = fnr_clock_now();
    packet->po_sent_time = now;
    const size_t len = conn->pkt_crypto.enc_pkt_len;
    ssize_t sent = fnr_send(conn, path, conn->pkt_crypto.enc_pkt, len);
    if (sent == static_cast<ssize_t>(len)) {
        fnr_send_ctl_t *ctl = path->send_ctl;
        fnr_log(FNR_LOG_INFO, conn->log,
                "|<==|conn:%p|path:%ui|pkt_num:%ui|size:%ud|sent:%z|pkt_type:%s|frame:%s|inflight:%ud|now:%ui|"
                "stream_id:%ui|stream_offset:%ui|",
                conn, path->path_id, packet->pkt_num, packet->po_sz, static_cast<int64_t>(sent),
                pkt_type_name(packet->pkt_type), frames_str(conn, packet),
                ctl != nullptr ? ctl->ctl_bytes_in_flight : 0u, now, packet->po_stream_id, packet->po_stream_offset);
        record_last_sent(conn, packet, static_cast<uint32_t>(len), now);
        fnr_datagram_on_sent(conn, packet, now);
        if (ctl != nullptr) {
            fnr_send_ctl_on_packet_sent(ctl, path->pn_ctl, packet, now);
        }
    } else {
        fnr_log(FNR_LOG_ERROR, conn->log,
                "|write_socket error|conn:%p|path:%ui|pkt_num:%ui|size:%ud|sent:%z|pkt_type:%s|frame:%s|now:%ui|", conn,
                path->path_id, packet->pkt_num, packet->po_sz, static_cast<int64_t>(sent),
                pkt_type_name(packet->pkt_type), frames_str(conn, packet), now);
    }
    return sent;
}

int fnr_enc_packet_with_pn(fnr_conn_t *conn, fnr_path_t *path, fnr_packet_out_t *packet)
{
    fnr_packet_crypto_ctx_t *ctx = &conn->pkt_crypto;
    if (ctx->enc_pkt == nullptr || ctx->enc_pkt_cap == 0) {
        fnr_log(FNR_LOG_ERROR, conn->log, "|encrypt packet error|");
        conn->conn_state = FNR_CONN_STATE_CLOSED;
        return FNR_ESEAL;
    }
    size_t len = 0;
    int ret = seal_packet(conn, path, packet, ctx->enc_pkt, ctx->enc_pkt_cap, &len, fnr_clock_now());
    if (ret == 0) {
        ctx->enc_pkt_len = len;
    }
    return ret;
}

int fnr_conn_enc_packet(fnr_conn_t *conn, fnr_path_t *path, fnr_packet_out_t *packet, uint8_t *out,
                        size_t out_capacity, size_t *out_len, uint64_t now)
{
    int ret = seal_packet(conn, path, packet, out, out_capacity, out_len, now);
    if (ret == 0) {
        packet->po_sent_time = now;
    }
    return ret;
}

int fnr_convert_pkt_0rtt_2_1rtt(fnr_conn_t *conn, fnr_packet_out_t *packet)
{
    if (packet->pkt_type != FNR_PTYPE_0RTT || packet->po_payload == nullptr) {
        return FNR_EPARAM;
    }
    static const fnr_cid_t none{};
    const fnr_cid_t *dcid = conn->dcid_set != nullptr ? &conn->dcid_set->user_cid : &none;
    const char *why = nullptr;
    if (!rewrite_short_header(conn, packet, dcid, &why)) {
        fnr_log(FNR_LOG_ERROR, conn->log, "%s", why);
        (void)fnr_conn_raise_error(conn, FNR_PACKET_CRYPTO_INTERNAL_ERROR);
        return FNR_EPARAM;
    }
    return 0;
}

// ---- socket writes ----------------------------------------------------------------------------

ssize_t fnr_send(fnr_conn_t *conn, fnr_path_t *path, const uint8_t *buf, size_t len)
{
    const fnr_transport_callbacks_t &cbs = conn->transport_cbs;
    if (conn->pkt_filter_cb != nullptr) {
        ssize_t r = conn->pkt_filter_cb(buf, len, conn_peer(conn), conn->peer_addrlen, conn->pkt_filter_cb_user_data);
        if (r >= 0) {
            return static_cast<ssize_t>(len);
        }
        fnr_log(FNR_LOG_ERROR, conn->log, "|pkt_filter_cb error|conn:%p|size:%ud|sent:%z|", conn,
                static_cast<uint32_t>(len), static_cast<int64_t>(r));
        return r == -2 ? FNR_EAGAIN : FNR_EFILTER;
    }

    if (conn->conn_type == FNR_CONN_TYPE_SERVER && (conn->conn_flag & FNR_CONN_FLAG_SERVER_ACCEPT) == 0) {
        if (cbs.conn_send_packet_before_accept == nullptr) {
            fnr_log(FNR_LOG_ERROR, conn->log, "|conn_send_packet_before_accept NULL|");
            return FNR_ESOCKET;
        }
        ssize_t r = cbs.conn_send_packet_before_accept(buf, len, path_peer(path), path->peer_addrlen, conn->user_data);
        if (r == FNR_WRITE_REFUSED) {
            on_write_refused(conn, path, 1);
            return static_cast<ssize_t>(len);
        }
        if (r != static_cast<ssize_t>(len)) {
            fnr_log(FNR_LOG_ERROR, conn->log, "|send packet before accept error|conn:%p|size:%ud|sent:%z|", conn,
                    static_cast<uint32_t>(len), static_cast<int64_t>(r));
            return FNR_ESOCKET;
        }
        return r;
    }

    ssize_t r;
    const bool ex = cbs.write_socket_ex != nullptr;
    if (ex) {
        r = cbs.write_socket_ex(path->path_id, buf, len, path_peer(path), path->peer_addrlen, conn->user_data);
    } else if (cbs.write_socket != nullptr) {
        r = cbs.write_socket(buf, len, conn_peer(conn), conn->peer_addrlen, conn->user_data);
    } else {
        r = FNR_WRITE_FAILED;
    }
    if (r == static_cast<ssize_t>(len)) {
        return r;
    }
    if (r == FNR_WRITE_REFUSED) {
        on_write_refused(conn, path, 1);
        return static_cast<ssize_t>(len);
    }
    fnr_log(FNR_LOG_ERROR, conn->log, "|write_socket error|conn:%p|size:%ud|sent:%z|", conn, static_cast<uint32_t>(len),
            static_cast<int64_t>(r));
    if (ex) {
        fnr_log(FNR_LOG_ERROR, conn->log, "|write_socket error|path:%ui|path_addr:%*s|peer_addrlen:%d|", path->path_id,
                static_cast<size_t>(std::min<uint32_t>(path->addr_str_len, FNR_PATH_ADDR_STR_LEN)), path->addr_str,
                static_cast<int>(path->peer_addrlen));
    }
    if (r == FNR_WRITE_BLOCKED) {
        return FNR_EAGAIN;
    }
    if (r == FNR_WRITE_FAILED) {
        on_socket_error(conn, path, ex, true);
    }
    return FNR_ESOCKET;
}

int fnr_send_burst(fnr_conn_t *conn, fnr_path_t *path, struct iovec *iovecs, int count)
{
    const fnr_transport_callbacks_t &cbs = conn->transport_cbs;
    if (conn->pkt_filter_cb != nullptr) {
        for (int i = 0; i < count; i++) {
            ssize_t r = conn->pkt_filter_cb(static_cast<const uint8_t *>(iovecs[i].iov_base), iovecs[i].iov_len,
                                            conn_peer(conn), conn->peer_addrlen, conn->pkt_filter_cb_user_data);
            if (r < 0) {
                fnr_log(FNR_LOG_ERROR, conn->log, "|pkt_filter_cb error|conn:%p|size:%ud|sent:%z|sent_cnt:%d|", conn,
                        static_cast<uint32_t>(iovecs[i].iov_len), static_cast<int64_t>(r), i);
                if (r == -2) {
                    return i > 0 ? i : FNR_EAGAIN;
                }
                return FNR_EFILTER;
            }
        }
        return count;
    }

    ssize_t r;
    const bool ex = cbs.write_mmsg_ex != nullptr;
    if (ex) {
        r = cbs.write_mmsg_ex(path->path_id, iovecs, static_cast<unsigned>(count), path_peer(path),
                              path->peer_addrlen, conn->user_data);
    } else if (cbs.write_mmsg != nullptr) {
        r = cbs.write_mmsg(iovecs, static_cast<unsigned>(count), conn_peer(conn), conn->peer_addrlen,
                           conn->user_data);
    } else {
        r = FNR_WRITE_FAILED;
    }
    if (r >= 0) {
        // A callback cannot have written more than it was given.
        return static_cast<int>(std::min<ssize_t>(r, count));
    }
    if (r == FNR_WRITE_REFUSED) {
        on_write_refused(conn, path, count);
        return count;
    }
    fnr_log(FNR_LOG_ERROR, conn->log, "|error send mmsg|");
    if (r == FNR_WRITE_BLOCKED) {
        return FNR_EAGAIN;
    }
    if (r == FNR_WRITE_FAILED) {
        on_socket_error(conn, path, ex, ex);
    }
    return FNR_ESOCKET;
}

// ---- public calls -----------------------------------------------------------------------------

void fnr_conn_continue_send_by_conn(fnr_conn_t *conn)
{
    if (conn == nullptr || conn->engine == nullptr) {
        return;
    }
    fnr_engine_t *engine = conn->engine;
    (void)fnr_engine_remove_wakeup_queue(engine, conn);
    if (fnr_engine_add_active_queue(engine, conn) != 0) {
        fnr_log(FNR_LOG_ERROR, conn->log, "|fnr_engine_add_active_queue error|conn:%p|", conn);
    }
    fnr_engine_conn_logic(engine, conn);
}

int fnr_conn_continue_send(fnr_engine_t *engine, const fnr_cid_t *scid)
{
    if (engine == nullptr || scid == nullptr) {
        return FNR_ENOCONN;
    }
    fnr_conn_t *conn = fnr_engine_conns_hash_find(engine, scid, 's');
    if (conn == nullptr) {
        fnr_log(FNR_LOG_ERROR, engine->log, "|can not find connection|");
        return FNR_ENOCONN;
    }
    fnr_conn_continue_send_by_conn(conn);
    return 0;
}

int fnr_conn_is_handshake_completed(const fnr_conn_t *conn)
{
    return conn != nullptr && (conn->conn_flag & FNR_CONN_FLAG_HSK_DONE) != 0 ? 1 : 0;
}

int fnr_conn_is_handshake_confirmed(const fnr_conn_t *conn)
{
    return conn != nullptr && (conn->conn_flag & FNR_CONN_FLAG_HSK_CONFIRMED) != 0 ? 1 : 0;
}

uint32_t fnr_conn_get_error_code(const fnr_conn_t *conn)
{
    return conn != nullptr ? static_cast<uint32_t>(conn->conn_err) : 0;
}

uint32_t fnr_conn_get_close_type(const fnr_conn_t *conn) { return conn != nullptr ? conn->conn_close_recv_kind : 0; }

struct ssl_st *fnr_conn_get_ssl(const fnr_conn_t *conn)
{
    return conn != nullptr && conn->tls != nullptr ? fnr_tls_get_ssl(conn->tls) : nullptr;
}

void fnr_conn_get_mp_info(const fnr_conn_t *conn, char *buf, size_t size)
{
    if (conn == nullptr || buf == nullptr || size < 30) {
        return;
    }
    const fnr_trans_settings_t *l = conn->local_settings;
    const fnr_trans_settings_t *r = conn->remote_settings;
    char *end = fnr_snprintf(buf, buf + size - 1, "%d/%d/%d/%d/%d", conn->enable_multipath != 0 ? 1 : 0,
                             l != nullptr && l->enable_multipath != 0 ? 1 : 0,
                             r != nullptr && r->enable_multipath != 0 ? 1 : 0,
                             l != nullptr ? static_cast<int>(l->multipath_version) : 0,
                             r != nullptr ? static_cast<int>(r->multipath_version) : 0);
    *end = '\0';
}
