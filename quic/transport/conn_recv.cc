// Connection receive processing: the datagram loop, per-packet bookkeeping, the queues of
// packets waiting for their keys, Retry handling and key-phase confirmation.
#include "quic/transport/conn_recv.h"

#include <cstring>

#include "quic/common/clock.h"
#include "quic/multipath/path.h"
#include "quic/recovery/loss_detection.h"
#include "quic/recovery/send_ctl.h"
#include "quic/tls/crypto.h"
#include "quic/tls/tls.h"
#include "quic/transport/ack_decision.h"
#include "quic/transport/cid.h"
#include "quic/transport/crypto_stream.h"
#include "quic/transport/datagram.h"
#include "quic/transport/engine_tables.h"
#include "quic/transport/frame.h"
#include "quic/transport/frame_writer.h"
#include "quic/transport/packet_out.h"
#include "quic/transport/recv_record.h"
#include "quic/transport/send_queue.h"
#include "quic/transport/timer.h"
#include "quic/transport/transport_params.h"

namespace {

// Takes a received datagram apart packet by packet and keeps the connection's state in step with
// each one: receive records and ACK decisions, discarded number spaces, address validation,
// connection IDs and key phase. Each packet is first processed, then booked by the per-packet
// step, which must see it before the loop moves on. Packets that lack keys wait as clones in
// per-level queues and are later replayed through the same loop. A Retry on a client swaps the
// destination ID, resets the Initial keys, rebuilds what was already sent and only then resets
// send control.
constexpr uint64_t kNoPn = UINT64_MAX;
// Two hex digits per byte of the longest connection ID, plus the terminating zero.
constexpr size_t kCidStrBuf = 2 * FNR_MAX_CID_LEN + 1;
constexpr size_t kFrameStrBuf = 512;

constexpr uint64_t bit(fnr_frame_type_bit_t b) { return fnr_frame_type_mask(b); }

// Frames that do not by themselves give the connection work for its next step.
constexpr uint64_t kNoRunFrames = bit(FNR_FRAME_TYPE_PADDING) | bit(FNR_FRAME_TYPE_STREAM) |
                                  bit(FNR_FRAME_TYPE_DATAGRAM) | bit(FNR_FRAME_TYPE_FEC_SID) |
                                  bit(FNR_FRAME_TYPE_FEC_REPAIR);
// Frames whose packets count towards the path's received application bytes.
constexpr uint64_t kAppDataFrames = bit(FNR_FRAME_TYPE_STREAM) | bit(FNR_FRAME_TYPE_DATAGRAM);

bool is_server(const fnr_conn_t *conn) { return conn->conn_type == FNR_CONN_TYPE_SERVER; }

// Steps back from the embedded list link to the packet that holds it, so it must not be given a
// list head.
fnr_packet_in_t *packet_in_of(fnr_list_head_t *node)
{
    return reinterpret_cast<fnr_packet_in_t *>(reinterpret_cast<uint8_t *>(node) - offsetof(fnr_packet_in_t, list));
}

fnr_list_head_t *undecrypt_head(fnr_conn_t *conn, fnr_encrypt_level_t level)
{
    fnr_list_head_t *head = &conn->undecrypt_packet_in[level];
    if (head->next == nullptr) {
        fnr_list_init(head);  // a record cleared as raw memory
    }
    return head;
}

// The path a received packet belongs to: the initial path without multipath.
fnr_path_t *packet_path(fnr_conn_t *conn, const fnr_packet_in_t *packet_in)
{
    // With multipath on the result can be null when the ID names no known path, so callers have to
    // check it.
    return conn->enable_multipath ? fnr_conn_find_path_by_path_id(conn, packet_in->path_id) : conn->conn_initial_path;
}

// Keeps the last FNR_CONN_RECENT_PKT_NUM packets in a ring, whatever their outcome. The index
// wraps while recent_pkt_count keeps growing, so the count tells how many were seen in total.
void record_recent(fnr_conn_t *conn, const fnr_packet_in_t *pi, int result, size_t dgram_size, uint64_t recv_time)
{
    const uint32_t i = conn->recent_pkt_index % FNR_CONN_RECENT_PKT_NUM;
    auto &e = conn->recent_pkt_info[i];
    e.pkt_num = pi->pkt_num;
    e.pkt_type = pi->pkt_type;
    e.result = result;
    e.frame_types = pi->frame_types;
    e.payload_len = pi->payload_len;
    e.dgram_size = dgram_size;
    // Microseconds become milliseconds since the connection was created: created at 5000000 and
    // received at 5012345 gives 12. A missing time, or one before creation, gives 0 instead of a
    // wrapped difference.
    e.recv_time_ms = recv_time != 0 && recv_time >= conn->conn_create_time ? (recv_time - conn->conn_create_time) / 1000
                                                                           : 0;
    conn->recent_pkts[i] = pi->pkt_num;
    conn->recent_pkt_index = (i + 1) % FNR_CONN_RECENT_PKT_NUM;
    conn->recent_pkt_count++;
}

// Whether a receive-state slot may go to another path: free, or its path gone or closed (a
// closed path stays in the connection's list but receives and acknowledges nothing more).
bool recv_slot_spare(fnr_conn_t *conn, const fnr_conn_t::fnr_conn_path_recv_t &s)
{
    // A slot never handed out, or zeroed along with its connection, is spare without any path
    // lookup.
    if (!s.in_use) {
        return true;
    }
    const fnr_path_t *p = fnr_conn_find_path_by_path_id(conn, s.path_id);
    return p == nullptr || p->state == FNR_PATH_STATE_CLOSED;
}

// The receive-side ACK state slot of a path: its own, else a free one, else one of a path that
// no longer exists or is closed. NULL when every slot belongs to a live path.
fnr_conn_t::fnr_conn_path_recv_t *path_recv_state(fnr_conn_t *conn, uint64_t path_id)
{
    fnr_conn_t::fnr_conn_path_recv_t *spare = nullptr;
    // The whole array is searched for the path's own slot before a spare is used. Taking the first
    // spare at once could give a path a second slot when its own lies further on.
    for (auto &s : conn->recv_path_state) {
        if (s.in_use && s.path_id == path_id) {
            return &s;
        }
        if (spare == nullptr && recv_slot_spare(conn, s)) {
            spare = &s;
        }
    }
    if (spare == nullptr) {
        return nullptr;
    }
    // Clears the previous owner's counters and times, which would otherwise steer the new path's
    // acknowledgements.
    std::memset(spare, 0, sizeof(*spare));
    spare->in_use = 1;
    spare->path_id = path_id;
    for (uint32_t pns = 0; pns < FNR_PNS_N; pns++) {
        // Zero is a valid packet number, so "none yet" needs a value of its own.
        spare->largest_ack_eliciting_pn[pns] = kNoPn;
    }
    return spare;
}

// Both ends must have announced the option, and before the peer's settings exist the answer is no.
bool timestamps_negotiated(const fnr_conn_t *conn)
{
    return conn->local_settings != nullptr && conn->remote_settings != nullptr &&
           (conn->local_settings->ack_timestamp_flags & FNR_TP_ACK_TIMESTAMP_ON) != 0 &&
           (conn->remote_settings->ack_timestamp_flags & FNR_TP_ACK_TIMESTAMP_ON) != 0;
}

void log_addr_validated(fnr_conn_t *conn)
{
    fnr_log(FNR_LOG_INFO, conn->log, "|Address Validated|conn:%p|role:%d|", (void *)conn, (int)conn->conn_type);
}

// Rebuilds one packet sent before a Retry as a new packet of the same type: a fresh header
// (the Retry's CID, the token) and the same frames. The copy waits on the send list, CRYPTO
// copies at the head of high_pri. -624 when no packet can be had or the frames do not fit.
int rebuild_for_retry(fnr_conn_t *conn, fnr_send_queue_t *q, fnr_packet_out_t *po)
{
    // The new packet has its header in place and sits on the send queue; po_sz marks where the
    // copied frames begin.
    fnr_packet_out_t *np = fnr_write_new_packet(conn, po->pkt_type);
    if (np == nullptr) {
        fnr_log(FNR_LOG_ERROR, conn->log, "|fnr_write_new_packet error|");
        return FNR_ENOPACKET;
    }
    // Without a payload pointer the offset equals the packet size, so the frame length below comes
    // out as 0.
    const uint32_t payload_off = po->po_payload != nullptr ? (uint32_t)(po->po_payload - po->po_buf) : po->po_sz;
    // Trailing PADDING is not copied: the send path pads the new packet again.
    uint32_t end = po->po_sz;
    if (po->po_padding != nullptr && po->po_padding >= po->po_payload && po->po_padding < po->po_buf + po->po_sz) {
        end = (uint32_t)(po->po_padding - po->po_buf);
    }
    const uint32_t frames_len = end > payload_off ? end - payload_off : 0;
    // The new header can be longer than the old one because it carries the token, so frames that
    // filled the old packet may not fit any more.
    if (frames_len > fnr_packet_out_remaining(np)) {
        fnr_log(FNR_LOG_ERROR, conn->log, "|fnr_write_new_packet error|");
        (void)fnr_packet_out_recycle_if_empty(q, np);
        return FNR_ENOPACKET;
    }
    const uint32_t new_off = np->po_sz;
    std::memcpy(np->po_buf + new_off, po->po_buf + payload_off, frames_len);
    np->po_sz += frames_len;
    // Header lengths differ, so each stored offset into the packet has to shift. With the payload
    // at 45 before and at 110 now, delta is 65, and a stream frame that started at 50 is found at
    // 115.
    const int64_t delta = (int64_t)new_off - (int64_t)payload_off;

    np->po_frame_types = po->po_frame_types & ~bit(FNR_FRAME_TYPE_PADDING);
    // A packet of nothing but PADDING keeps that bit, so its frame mask does not read as empty.
    if (np->po_frame_types == 0 && (po->po_frame_types & bit(FNR_FRAME_TYPE_PADDING))) {
        np->po_frame_types = bit(FNR_FRAME_TYPE_PADDING);
    }
    np->po_stream_frames_count = po->po_stream_frames_count;
    for (uint32_t i = 0; i < po->po_stream_frames_count && i < FNR_PO_STREAM_FRAMES_MAX; i++) {
        np->po_stream_frames[i] = po->po_stream_frames[i];
        np->po_stream_frames[i].ps_type_offset = (uint32_t)(po->po_stream_frames[i].ps_type_offset + delta);
        np->po_stream_frames[i].ps_length_offset = (uint32_t)(po->po_stream_frames[i].ps_length_offset + delta);
    }
    // The ACK offset is carried over only when an ACK frame was copied; otherwise there is nothing
    // for it to point at.
    if (po->po_frame_types & (bit(FNR_FRAME_TYPE_ACK) | bit(FNR_FRAME_TYPE_ACK_MP))) {
        np->po_ack_start = (uint32_t)(po->po_ack_start + delta);
        np->po_largest_ack = po->po_largest_ack;
    }
    np->po_stream_offset = po->po_stream_offset;
    np->po_stream_id = po->po_stream_id;
    np->po_dgram_id = po->po_dgram_id;
    np->po_flow_hash = po->po_flow_hash;
    np->po_dscp = po->po_dscp;
    np->po_ping_user_data = po->po_ping_user_data;
    np->po_ping_record = po->po_ping_record;  // the reference moves with the frames
    po->po_ping_record = nullptr;
    // FNR_POF_RETRY_RESENT makes the walk in resend_after_retry pass over such a packet, so it is
    // not rebuilt a second time.
    np->po_flag |= (po->po_flag & FNR_POF_NOTIFY) | FNR_POF_RETRY_RESENT;
    // The streams' count moves with the frames. A copy holds none: its family's is the origin's,
    // which goes back in this same walk, so the new packet takes it over from there.
    fnr_packet_out_t *counted = (po->po_flag & FNR_POF_STREAM_REF) != 0 ? po : fnr_packet_out_origin(po);
    if (counted != nullptr && (counted->po_flag & FNR_POF_STREAM_REF) != 0) {
        // Cleared on the old holder as it is set on the new packet, so the reference has one owner
        // and is given back once.
        counted->po_flag &= ~FNR_POF_STREAM_REF;
        np->po_flag |= FNR_POF_STREAM_REF;
    }
    // CRYPTO data moves ahead of the rest, as the handshake cannot proceed without it; 0-RTT
    // packets stay on the list where they were created.
    if (np->po_frame_types & bit(FNR_FRAME_TYPE_CRYPTO)) {
        fnr_send_queue_move_to_head(np, &q->high_pri_list);
    }
    char frames[kFrameStrBuf];
    fnr_log(FNR_LOG_DEBUG, conn->log, "|pkt_num:%ui|ptype:%d|frames:%s|", po->pkt_num, (int)po->pkt_type,
            fnr_frame_type_to_str(frames, sizeof(frames), po->po_frame_types));
    return FNR_OK;
}

// Walks the unacknowledged packets sent before the Retry: Initial packets with CRYPTO frames and
// 0-RTT packets are rebuilt; every walked packet leaves flight and goes back to the free list.
int resend_after_retry(fnr_conn_t *conn)
{
    fnr_send_queue_t *q = conn->conn_send_queue;
    if (q == nullptr) {
        return FNR_OK;
    }
    fnr_send_ctl_t *ctl = conn->conn_initial_path != nullptr ? conn->conn_initial_path->send_ctl : nullptr;
    for (uint32_t pns = 0; pns < FNR_PNS_N; pns++) {
        fnr_list_head_t *head = &q->unacked_list[pns];
        // A list head in zeroed memory was never initialised and has no nodes to walk.
        if (head->next == nullptr) {
            continue;
        }
        // The successor is read ahead because the body moves the packet to the free list, after
        // which its link no longer leads onward.
        for (fnr_list_head_t *node = head->next, *next = node->next; node != head; node = next, next = node->next) {
            fnr_packet_out_t *po = fnr_packet_out_from_link(node);
            if (po->po_flag & FNR_POF_RETRY_RESENT) {
                continue;
            }
            const bool rebuild = (po->pkt_type == FNR_PTYPE_INIT && (po->po_frame_types & bit(FNR_FRAME_TYPE_CRYPTO))) ||
                                 po->pkt_type == FNR_PTYPE_0RTT;
            if (rebuild) {
                // A failure ends the walk early: packets already handled are gone from the list,
                // while this one and those after it remain unacknowledged.
                int ret = rebuild_for_retry(conn, q, po);
                if (ret != FNR_OK) {
                    fnr_log(FNR_LOG_ERROR, conn->log, "|fnr_conn_reassemble_packet error|ret:%d|", ret);
                    fnr_log(FNR_LOG_ERROR, conn->log, "|fnr_conn_resend_packets error|ret:%d|", ret);
                    return ret;
                }
            }
            if (ctl != nullptr) {
                // These packets are given up without an acknowledgement or a loss report, so their
                // bytes are taken out of flight by hand.
                fnr_send_ctl_decrease_inflight(ctl, po);
            }
            fnr_send_queue_unlink(po, q);
            // This has to wait until after the rebuild, which may look up the origin to take over
            // the stream reference.
            if (po->po_origin != nullptr) {
                (void)fnr_packet_out_drop_origin_ref(po);
            }
            fnr_send_queue_insert_free(po, q);
        }
    }
    return FNR_OK;
}

}  // namespace

// ---- the datagram loop ---------------------------------------------------------------------

bool fnr_conn_is_ignorable_error(int code)
{
    // For these codes the datagram loop drops the rest of the datagram and reports success, so the
    // connection carries on.
    return code == FNR_ECID || code == FNR_EDECRYPT || code == FNR_EVERSION || code == FNR_EBUFFERED ||
           code == FNR_ESKIPPED;
}

int fnr_conn_process_packet(fnr_conn_t *conn, const uint8_t *packet, size_t size, uint64_t recv_time)
{
    // A null buffer is accepted with size 0; the loop then does not run and the call succeeds.
    if (conn == nullptr || (packet == nullptr && size != 0)) {
        return FNR_EPARAM;
    }
    // Cleared per datagram and set again by the first packet that decrypts, so it tells whether
    // anything in this datagram was authenticated.
    conn->recv_dgram_authed = 0;
    // Header protection is removed in place, so the datagram is written to.
    auto *pos = const_cast<uint8_t *>(packet);
    uint8_t *const end = pos + size;
    // One buffer serves each packet of the datagram in turn, so decrypted bytes must not be relied
    // on after the loop moves to the next packet.
    uint8_t decrypt_buf[FNR_PACKET_IN_DECRYPT_BUF_LEN];

    while (pos < end) {
        fnr_packet_in_t pi;
        fnr_packet_in_reset(&pi);
        // Each packet is offered all the remaining bytes, and parsing finds where it ends. In a
        // 1200-byte datagram whose first packet takes 300, the second starts at 300 and is offered
        // 900.
        fnr_packet_in_init(&pi, pos, (uint64_t)(end - pos), decrypt_buf, sizeof(decrypt_buf), recv_time);

        int ret = fnr_packet_process_single(conn, &pi);
        // Recorded before the result is looked at, so refused and failed packets show up in the
        // history too.
        record_recent(conn, &pi, ret, size, recv_time);
        if (ret == FNR_ERECV_REFUSED) {
            // Refused for want of receive memory: not recorded, so not acknowledged; the peer
            // declares it lost and sends its frames again. The rest of the datagram goes too.
            fnr_log(FNR_LOG_DEBUG, conn->log, "|packet refused, not acknowledged|pkt_num:%ui|", pi.pkt_num);
            return FNR_OK;
        }
        if (ret != FNR_OK) {
            // A packet dropped before it was authenticated never ends the connection.
            if (fnr_conn_is_ignorable_error(ret) || (pi.flags & FNR_PACKET_IN_FLAG_UNAUTH_DROP) != 0) {
                fnr_log(FNR_LOG_INFO, conn->log, "|ignore err|%d|", ret);
                return FNR_OK;
            }
            fnr_log(FNR_LOG_ERROR, conn->log, "|process packets err|ret:%d|pos:%p|buf:%p|buf_size:%uz|", ret,
                    (void *)pos, (void *)packet, size);
            return ret;
        }

        // Runs before pos advances, since the booking step works on this packet's record.
        ret = fnr_conn_on_pkt_processed(conn, &pi, recv_time);
        if (ret != FNR_OK) {
            fnr_log(FNR_LOG_ERROR, conn->log, "|process packets err|ret:%d|pos:%p|buf:%p|buf_size:%uz|", ret,
                    (void *)pos, (void *)packet, size);
            return ret;
        }

        // The end must lie beyond the start and inside the datagram. Without progress the loop
        // would never finish, and an end too far on would make it read past the buffer.
        if (pi.last <= pos || pi.last > end) {
            fnr_log(FNR_LOG_ERROR, conn->log, "|process packets err|ret:%d|pos:%p|buf:%p|buf_size:%uz|", FNR_ENOTHING,
                    (void *)pos, (void *)packet, size);
            return FNR_ENOTHING;
        }
        pos = const_cast<uint8_t *>(pi.last);
    }
    return FNR_OK;
}

void fnr_conn_process_packet_recved_path(fnr_conn_t *conn, const fnr_cid_t *dcid, size_t size, uint64_t recv_time)
{
    fnr_path_t *path = conn->enable_multipath ? fnr_conn_find_path_by_scid(conn, dcid) : conn->conn_initial_path;
    // An unknown path is ignored without an error, as the datagram may belong to a path that is
    // already gone.
    if (path == nullptr) {
        char s[kCidStrBuf];
        fnr_log(FNR_LOG_INFO, conn->log, "|ignore unknown path|scid:%s|",
                dcid != nullptr ? fnr_cid_str_write(dcid, s, sizeof(s)) : "");
        return;
    }
    if (path->send_ctl == nullptr) {
        return;
    }
    // The whole datagram is credited, not each packet, so this should run once per datagram.
    fnr_send_ctl_on_dgram_received(path->send_ctl, size);
    // The timeout is in milliseconds and the clock in microseconds: 30000 becomes 30000000 after
    // recv_time. Each datagram moves the deadline on.
    fnr_timer_set_at(&path->send_ctl->ctl_timer_manager, FNR_TIMER_PATH_IDLE, recv_time,
                     recv_time + fnr_path_get_idle_timeout(path) * 1000);
}

// ---- discarded number spaces -----------------------------------------------------------------

bool fnr_conn_space_discarded(const fnr_conn_t *conn, uint32_t pns)
{
    // The spaces use different marks: Initial has a flag of its own, Handshake goes by the
    // confirmed handshake. The application space is never reported as discarded.
    if (pns == FNR_PNS_INIT) {
        return conn->recv_initial_dropped != 0;
    }
    return pns == FNR_PNS_HSK && (conn->conn_flag & FNR_CONN_FLAG_HSK_CONFIRMED) != 0;
}

void fnr_conn_discard_space(fnr_conn_t *conn, uint32_t pns)
{
    // Application data has no end of this kind, so a call for that space does nothing.
    if (pns != FNR_PNS_INIT && pns != FNR_PNS_HSK) {
        return;
    }
    const uint32_t pkt_type = pns == FNR_PNS_INIT ? FNR_PTYPE_INIT : FNR_PTYPE_HSK;
    if (conn->conn_send_queue != nullptr) {
        int n = fnr_send_queue_drop_packets_with_type(conn->conn_send_queue, pkt_type);
        fnr_log(FNR_LOG_DEBUG, conn->log, "|drop packets|pns:%d|count:%d|", (int)pns, n);
    }
    // Nothing of the space goes out any more, its acknowledgements neither (RFC 9001 4.9): a
    // pending ACK or an armed ACK timer would otherwise write one more packet of it.
    for (uint32_t i = 0; i < FNR_CONN_MAX_PATHS_ACK; i++) {
        // The pending bit is cleared for each path index, while the path state below is that of
        // the initial path.
        conn->ack_flag &= ~fnr_conn_ack_flag_bit(i, pns);
    }
    fnr_path_t *path = conn->conn_initial_path;
    if (path != nullptr) {
        path->status_flags &= ~fnr_path_ack_due_flag(pns);
        if (path->send_ctl != nullptr) {
            // The timer is found by adding pns to FNR_TIMER_ACK_INIT, so the ACK timers must be
            // declared in the same order as the number spaces.
            fnr_timer_unset(&path->send_ctl->ctl_timer_manager, static_cast<fnr_timer_type_t>(FNR_TIMER_ACK_INIT + pns));
            fnr_send_ctl_on_pns_discard(path->send_ctl, pns);
        }
    }
}

void fnr_conn_on_handshake_packet_sent(fnr_conn_t *conn)
{
    // The server drops its Initial space on the first Handshake packet it receives instead. The
    // shared flag makes the discard happen once, whichever event comes first on a client.
    if (is_server(conn) || conn->recv_initial_dropped) {
        return;
    }
    fnr_log(FNR_LOG_DEBUG, conn->log, "|initial space discarded on the first handshake packet sent|");
    // The flag is set before the discard, so fnr_conn_space_discarded already answers true while
    // the space is being taken down.
    conn->recv_initial_dropped = 1;
    fnr_conn_discard_space(conn, FNR_PNS_INIT);
}

// ---- per-packet bookkeeping ----------------------------------------------------------------

int fnr_conn_on_pkt_processed(fnr_conn_t *conn, fnr_packet_in_t *packet_in, uint64_t recv_time)
{
    // Leaving here keeps a repeated packet from refreshing conn_last_recv_time, validating the
    // address or setting FNR_CONN_FLAG_NEED_RUN.
    if (packet_in->flags & FNR_PACKET_IN_FLAG_DUPLICATE) {
        // Frames were not run: the receive record answers DUP or FORGOTTEN and nothing moves.
        fnr_conn_record_single(conn, packet_in);
        return FNR_OK;
    }
    // Only successful decryption counts as authentication; a packet that was merely parsed leaves
    // the mark alone.
    if (packet_in->flags & FNR_PACKET_IN_FLAG_DECRYPTED) {
        conn->recv_dgram_authed = 1;
    }

    int ret = FNR_OK;
    bool check_addr = true;
    switch (packet_in->pkt_type) {
    case FNR_PTYPE_HSK:
        // Holds the time of the first Handshake packet; later ones do not change it.
        if (conn->conn_hsk_recv_time == 0) {
            conn->conn_hsk_recv_time = recv_time;
        }
        if (is_server(conn)) {
            // A client sends Handshake packets only after it has processed the server's Initial,
            // so the server no longer needs that space.
            if (!conn->recv_initial_dropped) {
                conn->recv_initial_dropped = 1;
                fnr_conn_discard_space(conn, FNR_PNS_INIT);
            }
        } else {
            check_addr = false;
            // A client that has Handshake keys answers in Handshake packets from now on and
            // never needs its Initial space again (RFC 9001 4.9.1); kept, its unacknowledged
            // Initials would be probed for the rest of the connection.
            if (!conn->recv_initial_dropped) {
                conn->recv_initial_dropped = 1;
                fnr_conn_discard_space(conn, FNR_PNS_INIT);
            }
        }
        break;
    case FNR_PTYPE_SHORT_HEADER:
        // For a client HANDSHAKE_DONE is what confirms the handshake. The flag test makes a
        // repeated frame harmless, as the space is discarded once.
        if (!is_server(conn) && (packet_in->frame_types & bit(FNR_FRAME_TYPE_HANDSHAKE_DONE)) &&
            !(conn->conn_flag & FNR_CONN_FLAG_HSK_CONFIRMED)) {
            fnr_log(FNR_LOG_INFO, conn->log, "|handshake confirmed|conn:%p|", (void *)conn);
            conn->conn_flag |= FNR_CONN_FLAG_HSK_CONFIRMED;
            fnr_conn_discard_space(conn, FNR_PNS_HSK);
        }
        // A key phase confirmed while opening this packet is mirrored into the connection.
        (void)fnr_conn_confirm_key_update(conn);
        break;
    case FNR_PTYPE_INIT:
        // A failure is kept in ret and returned at the end, so the packet is still recorded and
        // logged.
        ret = fnr_conn_confirm_cid(conn, packet_in);
        break;
    default:
        break;
    }

    // Runs after the switch, so a server checks an Initial with the peer's connection ID already
    // settled.
    if (check_addr && !(conn->conn_flag & FNR_CONN_FLAG_ADDR_VALIDATED)) {
        if (is_server(conn)) {
            fnr_conn_check_addr_validation(conn, packet_in);
        } else if (packet_in->pkt_type == FNR_PTYPE_INIT || packet_in->pkt_type == FNR_PTYPE_RETRY ||
                   packet_in->pkt_type == FNR_PTYPE_VERSION_NEGOTIATION) {
            conn->conn_flag |= FNR_CONN_FLAG_ADDR_VALIDATED;
            log_addr_validated(conn);
        }
    }

    fnr_conn_record_single(conn, packet_in);

    // STREAM with PADDING leaves nothing after the mask and sets no flag; STREAM with ACK leaves
    // the ACK bit and asks for a run.
    if (packet_in->frame_types & ~kNoRunFrames) {
        conn->conn_flag |= FNR_CONN_FLAG_NEED_RUN;
    }

    conn->conn_last_recv_time = recv_time;
    char frames[kFrameStrBuf];
    char dcid[kCidStrBuf];
    // The comparison keeps a packet whose end was not set from producing a huge unsigned size in
    // the log.
    const size_t pkt_size = packet_in->last >= packet_in->buf ? (size_t)(packet_in->last - packet_in->buf) : 0;
    fnr_log(FNR_LOG_INFO, conn->log,
            "|====>|conn:%p|path:%ui|size:%uz|pkt_type:%s|pkt_num:%ui|frame:%s|recv_time:%ui|dcid:%s|dcid_seq:%ui|",
            (void *)conn, packet_in->path_id, pkt_size, fnr_pkt_type_to_str(packet_in->pkt_type), packet_in->pkt_num,
            fnr_frame_type_to_str(frames, sizeof(frames), packet_in->frame_types), recv_time,
            fnr_cid_str_write(&packet_in->dcid, dcid, sizeof(dcid)), packet_in->dcid.cid_seq_num);
    return ret;
}

int fnr_conn_ack_writer_path(fnr_conn_t *conn, fnr_path_t *path, fnr_ack_writer_path_t *view)
{
    if (conn == nullptr || path == nullptr || view == nullptr || path->pn_ctl == nullptr || path->send_ctl == nullptr) {
        return FNR_EPARAM;
    }
    // This may claim a slot for the path, so the call can change connection state even though it
    // only seems to fill a view.
    auto *s = path_recv_state(conn, path->path_id);
    if (s == nullptr) {
        return FNR_ELIMIT;
    }
    *view = fnr_ack_writer_path_t{};
    view->path_id = path->path_id;
    // Path IDs beyond the ACK flag range get FNR_CONN_MAX_PATHS_ACK, one past the last valid
    // index, as a sign that they have none.
    view->path_index = path->path_id < FNR_CONN_MAX_PATHS_ACK ? (uint32_t)path->path_id : FNR_CONN_MAX_PATHS_ACK;
    // A closing path may still carry acknowledgements; one in any state not listed here may not.
    view->can_send = path->state == FNR_PATH_STATE_VALIDATING || path->state == FNR_PATH_STATE_ACTIVE ||
                     path->state == FNR_PATH_STATE_CLOSING;
    for (uint32_t pns = 0; pns < FNR_PNS_N; pns++) {
        // The view stores addresses inside the path and its slot, not copies. It must not be kept
        // once the path is freed or the slot passes to another path.
        view->recv_record[pns] = &path->pn_ctl->recv_record[pns];
    }
    view->largest_recv_time = s->largest_recv_time;
    view->recv_ts = path->recv_timestamps;
    view->status_flags = &path->status_flags;
    view->timers = &path->send_ctl->ctl_timer_manager;
    view->ack_eliciting_pkt = s->ack_eliciting_pkt;
    view->ack_frames_sent = &s->ack_frames_sent;
    view->adaptive_ack = &s->adaptive_ack;
    view->path_send_list = &path->schedule_lists[FNR_PATH_LIST_SEND];
    return FNR_OK;
}

void fnr_conn_record_single(fnr_conn_t *conn, fnr_packet_in_t *packet_in)
{
    // Retry and Version Negotiation packets carry no packet number, so there is nothing to
    // acknowledge.
    if (packet_in->pkt_type == FNR_PTYPE_RETRY || packet_in->pkt_type == FNR_PTYPE_VERSION_NEGOTIATION ||
        packet_in->pns >= FNR_PNS_N) {
        return;
    }
    fnr_path_t *path = packet_path(conn, packet_in);
    if (path == nullptr || path->pn_ctl == nullptr) {
        return;
    }
    const uint32_t pns = packet_in->pns;
    const uint64_t pn = packet_in->pkt_num;
    const bool dup = (packet_in->flags & FNR_PACKET_IN_FLAG_DUPLICATE) != 0;
    // Falls back to the clock when the packet has no receive time, so that the ACK timing never
    // starts from zero.
    const uint64_t now = packet_in->recv_time != 0 ? packet_in->recv_time : fnr_clock_now();

    if (!dup) {
        // The full payload length is counted, including any other frames that share the packet
        // with application data.
        if ((packet_in->frame_types & kAppDataFrames) && path->send_ctl != nullptr) {
            path->send_ctl->ctl_app_bytes_recv += packet_in->payload_len;
        }
        // Receive times are kept only for application data, and only if both ends agreed to
        // exchange them.
        if (pns == FNR_PNS_APP_DATA && path->recv_timestamps != nullptr && timestamps_negotiated(conn)) {
            fnr_recv_timestamps_add(path->recv_timestamps, pn, packet_in->recv_time);
        }
    }

    fnr_recv_record_t *rr = &path->pn_ctl->recv_record[pns];
    // Both values must be read before the packet is added, since afterwards the record already
    // includes it and the gap could not be seen.
    const bool had_any = rr->ranges.next != &rr->ranges;
    const uint64_t prev_largest = fnr_recv_record_largest(rr);
    const int status = fnr_recv_record_add(rr, pn);
    // Duplicates and numbers already forgotten change no counters and trigger no ACK decision.
    if (status == FNR_RECV_RECORD_NEW) {
        fnr_ack_writer_path_t view;
        if (fnr_conn_ack_writer_path(conn, path, &view) == FNR_OK) {
            // The view call above has just found or claimed this slot, so the lookup returns the
            // same one and not null.
            auto *s = path_recv_state(conn, path->path_id);
            if (fnr_frame_types_ack_eliciting(packet_in->frame_types)) {
                s->ack_eliciting_pkt[pns]++;
                // kNoPn is the largest 64-bit value, so a plain greater-than would never replace
                // it; hence the separate test.
                if (s->largest_ack_eliciting_pn[pns] == kNoPn || pn > s->largest_ack_eliciting_pn[pns]) {
                    s->largest_ack_eliciting_pn[pns] = pn;
                    s->largest_ack_eliciting_time[pns] = packet_in->recv_time;
                }
            }
            // If the largest stays at 10 after packet 8 arrives, 8 is out of order.
            const bool out_of_order = fnr_recv_record_largest(rr) != pn;
            if (!out_of_order) {
                s->largest_recv_time[pns] = now;
            }
            // A new largest with packets missing below it is acknowledged at once too, like a
            // reordered one (RFC 9000 13.2.1): the sender learns of the loss a delayed-ACK
            // interval sooner.
            const bool after_gap = !out_of_order && had_any && pn > prev_largest + 1;
            fnr_maybe_should_ack(conn, &view, pns, out_of_order || after_gap, now);
        }
    }
    fnr_log(FNR_LOG_DEBUG, conn->log, "|path:%ui|fnr_recv_record_add|status:%d|pkt_num:%ui|largest:%ui|pns:%d|",
            path->path_id, status, pn, fnr_recv_record_largest(rr), (int)pns);
}

int fnr_conn_confirm_cid(fnr_conn_t *conn, fnr_packet_in_t *packet_in)
{
    // The peer's connection ID is settled once. After that later Initials leave it alone, whatever
    // source ID they carry.
    if ((conn->conn_flag & FNR_CONN_FLAG_DCID_OK) || conn->dcid_set == nullptr) {
        return FNR_OK;
    }
    fnr_cid_t scid = packet_in->scid;
    if (fnr_cid_set_search_cid_in_path(conn->dcid_set, &scid, 0) == nullptr) {
        // Without local settings the limit is 2, the protocol's default for
        // active_connection_id_limit.
        const uint64_t limit = conn->local_settings != nullptr ? conn->local_settings->active_connection_id_limit : 2;
        scid = packet_in->scid;
        int ret = fnr_cid_set_insert_cid(conn->dcid_set, &scid, FNR_CID_USED, limit, 0);
        if (ret != FNR_OK) {
            fnr_log(FNR_LOG_ERROR, conn->log, "|fnr_cid_set_insert_cid error|limit:%ui|unused:%i|used:%i|", limit,
                    fnr_cid_set_get_unused_cnt(conn->dcid_set, 0), fnr_cid_set_get_used_cnt(conn->dcid_set, 0));
            // FNR_CONN_FLAG_DCID_OK stays unset on this return, so the next Initial runs through
            // the whole step again.
            if (!is_server(conn) && ret != FNR_ENOMEM) {
                // The peer's CID cannot be taken: the packet's CID change is ignored; a later
                // Initial may still settle it.
                return FNR_OK;
            }
            return ret;
        }
    }

    // On a client the ID used so far was its own random choice, so the server's first Initial
    // normally leads here.
    if (fnr_cid_cmp(&conn->dcid_set->user_cid, &packet_in->scid) != 0) {
        char ori[kCidStrBuf];
        char nw[kCidStrBuf];
        fnr_log(FNR_LOG_INFO, conn->log, "|dcid change|ori:%s|new:%s|",
                fnr_cid_str_write(&conn->dcid_set->user_cid, ori, sizeof(ori)),
                fnr_cid_str_write(&packet_in->scid, nw, sizeof(nw)));
        fnr_cid_copy(&conn->dcid_set->user_cid, &packet_in->scid);
        conn->dcid_set->user_cid.path_id = 0;
        // The printable form is stored beside the ID and would go on showing the old one.
        fnr_cid_set_update_user_cid_str(conn->dcid_set);
        if (conn->conn_initial_path != nullptr) {
            // The initial path holds its own copy of the destination ID, so both have to change
            // together.
            fnr_cid_copy(&conn->conn_initial_path->dcid, &packet_in->scid);
            conn->conn_initial_path->dcid.path_id = 0;
        }
        // The destination ID is part of each packet header, so a different length changes the room
        // left for a DATAGRAM.
        fnr_datagram_record_mss(conn);
    }

    fnr_engine_t *engine = conn->engine;
    if (engine != nullptr && engine->conns_hash_dcid != nullptr) {
        const fnr_cid_t &d = conn->dcid_set->user_cid;
        // Enter the DCID once: a second entry for the same connection would outlive it.
        if (fnr_find_conns_hash(engine->conns_hash_dcid, d.cid_buf, d.cid_len) != conn &&
            fnr_insert_conns_hash(engine->conns_hash_dcid, conn, d.cid_buf, d.cid_len) != FNR_OK) {
            fnr_log(FNR_LOG_ERROR, conn->log, "|insert conn hash error");
            return FNR_ENOMEM;
        }
    }
    // Set last, so an allocation failure above leaves the ID unconfirmed.
    conn->conn_flag |= FNR_CONN_FLAG_DCID_OK;
    return FNR_OK;
}

void fnr_conn_check_addr_validation(fnr_conn_t *conn, fnr_packet_in_t *packet_in)
{
    bool validated = false;
    if (packet_in->pkt_type == FNR_PTYPE_INIT) {
        // A valid token shows that the client received something sent to its address earlier.
        if (conn->conn_flag & FNR_CONN_FLAG_TOKEN_OK) {
            validated = true;
        } else if (conn->scid_set != nullptr && conn->scid_set->user_cid.cid_len >= 8) {
            fnr_cid_t odcid = conn->orig_dcid;
            fnr_cid_t dcid = packet_in->dcid;
            // The client must be using an ID that this server issued, which it can only have
            // learned from a reply. The test on its first destination ID rules out that this ID is
            // merely its own choice echoed back.
            validated = fnr_cid_set_search_cid(conn->scid_set, &odcid) == nullptr &&
                        fnr_cid_set_search_cid(conn->scid_set, &dcid) != nullptr;
        }
    } else if (packet_in->pkt_type == FNR_PTYPE_HSK) {
        // Handshake keys depend on the server's Initial, so a client that uses them has received
        // packets at its address.
        validated = true;
    }
    if (!validated) {
        return;
    }
    conn->conn_flag |= FNR_CONN_FLAG_ADDR_VALIDATED;
    log_addr_validated(conn);
    if (conn->conn_initial_path != nullptr && conn->conn_initial_path->send_ctl != nullptr) {
        // Validation lifts the limit on what a server may send to the address, so the timer is
        // worked out again for the packets now allowed.
        fnr_send_ctl_set_loss_detection_timer(conn->conn_initial_path->send_ctl);
    }
}

// ---- packets waiting for their keys ----------------------------------------------------------

int fnr_conn_buff_undecrypt_packet_in(fnr_packet_in_t *packet_in, fnr_conn_t *conn, fnr_encrypt_level_t level)
{
    // The level check comes first in importance: it indexes both the queue and the counter used
    // below.
    if (packet_in == nullptr || conn == nullptr || level >= FNR_ENC_LEV_MAX || packet_in->buf == nullptr ||
        packet_in->last < packet_in->buf) {
        return FNR_EPARAM;
    }
    // Measured to the end of this packet, not of the datagram, so packets coalesced behind it are
    // left out.
    const size_t len = (size_t)(packet_in->last - packet_in->buf);
    if (conn->undecrypt_count[level] >= FNR_CONN_UNDECRYPT_MAX_PER_LEVEL || len > FNR_CONN_UNDECRYPT_MAX_PKT_LEN) {
        fnr_log(FNR_LOG_WARN, conn->log, "|delay|FNR_ELIMIT|undecrypt_count:%ud|encrypt_level:%d|buf_size:%uz|",
                conn->undecrypt_count[level], (int)level, len);
        return FNR_ELIMIT;
    }
    // Until the peer's ID is confirmed a server keeps fewer 0-RTT packets, which bounds the memory
    // that an unconfirmed client can occupy.
    if (is_server(conn) && level == FNR_ENC_LEV_0RTT &&
        conn->undecrypt_count[level] >= FNR_CONN_UNDECRYPT_MAX_0RTT_BEFORE_DCID_OK &&
        !(conn->conn_flag & FNR_CONN_FLAG_DCID_OK)) {
        fnr_log(FNR_LOG_WARN, conn->log, "|0RTT reach buffer limit before DCID confirmed|");
        return FNR_ELIMIT;
    }
    // The packet record lives on the stack of the datagram loop, so only a copy can outlast this
    // call. The connection's queue owns the copy until it is replayed or freed.
    fnr_packet_in_t *copy = fnr_packet_in_clone(packet_in);
    if (copy == nullptr) {
        return FNR_ENOMEM;
    }
    fnr_list_add_tail(&copy->list, undecrypt_head(conn, level));
    conn->undecrypt_count[level]++;
    fnr_log(FNR_LOG_DEBUG, conn->log, "|====>|delay|undecrypt_count:%ud|encrypt_level:%d|",
            conn->undecrypt_count[level], (int)level);
    return FNR_OK;
}

int fnr_conn_process_undecrypt_packet_in(fnr_conn_t *conn, fnr_encrypt_level_t level)
{
    if (conn == nullptr || level >= FNR_ENC_LEV_MAX) {
        return FNR_EPARAM;
    }
    fnr_list_head_t *head = undecrypt_head(conn, level);
    // Only the packets queued now: one that is queued again while replaying waits for the next
    // replay instead of looping here.
    uint32_t n = conn->undecrypt_count[level];
    while (n-- > 0 && !fnr_list_empty(head)) {
        // The packet stays linked while it is processed and leaves the queue only on success.
        fnr_packet_in_t *pi = packet_in_of(head->next);
        fnr_log(FNR_LOG_DEBUG, conn->log, "|delay|undecrypt_count:%ud|encrypt_level:%d|",
                conn->undecrypt_count[level], (int)level);
        // The packet takes the normal receive path with its first arrival time, so ACK delays
        // count from when it came in. FNR_EBUFFERED is an ignorable code, so a packet that is
        // queued again returns as OK and its old record is freed here.
        int ret = fnr_conn_process_packet(conn, pi->buf, (size_t)pi->size, pi->recv_time);
        // On an error the packet and those behind it stay queued and counted, until another replay
        // or fnr_conn_free_undecrypt_packets.
        if (ret != FNR_OK) {
            fnr_log(FNR_LOG_ERROR, conn->log, "|fnr_packet_process error|ret:%d|", ret);
            return ret;
        }
        fnr_list_del(&pi->list);
        // The counter is unsigned, so the test keeps it from wrapping below zero.
        if (conn->undecrypt_count[level] > 0) {
            conn->undecrypt_count[level]--;
        }
        fnr_packet_in_destroy(pi);
    }
    return FNR_OK;
}

void fnr_conn_free_undecrypt_packets(fnr_conn_t *conn, fnr_encrypt_level_t level)
{
    if (conn == nullptr || level >= FNR_ENC_LEV_MAX) {
        return;
    }
    fnr_list_head_t *head = undecrypt_head(conn, level);
    while (!fnr_list_empty(head)) {
        fnr_packet_in_t *pi = packet_in_of(head->next);
        fnr_list_del(&pi->list);
        fnr_packet_in_destroy(pi);
    }
    // Reset in one go, which also brings the counter back in line with the now empty list.
    conn->undecrypt_count[level] = 0;
}

// ---- connection IDs --------------------------------------------------------------------------

int fnr_conn_check_dcid(fnr_conn_t *conn, fnr_cid_t *dcid)
{
    // A missing argument is reported the same way as an unknown ID.
    if (conn == nullptr || dcid == nullptr || conn->scid_set == nullptr) {
        return FNR_ENOTFOUND;
    }
    fnr_cid_node_t *node = fnr_cid_set_search_cid(conn->scid_set, dcid);
    if (node == nullptr) {
        return FNR_ENOTFOUND;
    }
    return fnr_conn_use_dcid_node(conn, node);
}

int fnr_conn_use_dcid_node(fnr_conn_t *conn, fnr_cid_node_t *node)
{
    // The first packet that uses an issued ID moves it from unused to used; a node in any other
    // state is accepted unchanged.
    if (node->state == FNR_CID_UNUSED) {
        int ret = fnr_cid_switch_to_next_state(conn->scid_set, node, FNR_CID_USED, node->cid.path_id);
        if (ret != FNR_OK) {
            char s[kCidStrBuf];
            fnr_log(FNR_LOG_ERROR, conn->log, "|fnr_cid_switch_to_next_state error|scid:%s|",
                    fnr_cid_str_write(&node->cid, s, sizeof(s)));
            return ret;
        }
    }
    return FNR_OK;
}

// ---- Retry -----------------------------------------------------------------------------------

int fnr_conn_on_recv_retry(fnr_conn_t *conn, const fnr_cid_t *retry_scid)
{
    // A client may act on one Retry per connection, so a second one is turned away by the flag, as
    // is a Retry that reaches a server.
    if (conn == nullptr || retry_scid == nullptr || is_server(conn) || (conn->conn_flag & FNR_CONN_FLAG_RETRY_RECVD)) {
        return FNR_EPARAM;
    }
    // Set before the steps that can fail, so an error further down does not open the way for
    // another Retry.
    conn->conn_flag |= FNR_CONN_FLAG_RETRY_RECVD;
    fnr_cid_copy(&conn->retry_scid, retry_scid);
    if (conn->dcid_set != nullptr) {
        fnr_cid_copy(&conn->dcid_set->user_cid, retry_scid);
        conn->dcid_set->user_cid.path_id = 0;
        fnr_cid_set_update_user_cid_str(conn->dcid_set);
    }
    if (conn->conn_initial_path != nullptr) {
        // Packets for this path must carry the Retry's ID, as the server expects it from now on.
        fnr_cid_copy(&conn->conn_initial_path->dcid, retry_scid);
        conn->conn_initial_path->dcid.path_id = 0;
    }
    fnr_datagram_record_mss(conn);

    if (conn->tls != nullptr) {
        // Initial keys are derived from the destination ID, so the new ID makes the old ones
        // useless. This comes before the rebuild, so that the new packets belong to the new keys.
        int ret = fnr_tls_reset_initial(conn->tls, conn->version, &conn->retry_scid);
        if (ret != FNR_OK) {
            char s[kCidStrBuf];
            fnr_log(FNR_LOG_ERROR, conn->log, "|fnr_tls_reset_initial error|retry_scid:%s|ret:%d|",
                    fnr_cid_str_write(&conn->retry_scid, s, sizeof(s)), ret);
            return ret;
        }
    }

    // The send control's reset moves every unacknowledged packet back to the send list, so the
    // packets sent before the Retry are rebuilt first. Packet numbers are not reset: the rebuilt
    // packets get new, higher numbers when they are sent (RFC 9000 section 17.2.5.3).
    int ret = resend_after_retry(conn);
    if (ret != FNR_OK) {
        return ret;
    }
    if (conn->conn_initial_path != nullptr && conn->conn_initial_path->send_ctl != nullptr) {
        // Reached only when every packet was rebuilt or released, so the reset does not meet
        // packets with the old header.
        fnr_send_ctl_reset(conn->conn_initial_path->send_ctl);
    }
    return FNR_OK;
}

// ---- key update ------------------------------------------------------------------------------

int fnr_conn_confirm_key_update(fnr_conn_t *conn)
{
    if (conn == nullptr) {
        return FNR_EPARAM;
    }
    const fnr_key_update_t &ku = conn->pkt_crypto.key_update;
    // The two counters act as a cheap signal: packet protection advances its own, and this call
    // catches up. It can therefore run after every short-header packet.
    if (ku.key_update_cnt == conn->key_update_cnt) {
        return FNR_OK;  // no new phase since the last confirmation
    }
    fnr_path_t *path = conn->conn_initial_path;
    // The next number to be sent is the first that will go out under the new phase, so
    // acknowledgements from there on belong to it.
    conn->key_phase_first_pn = path != nullptr && path->pn_ctl != nullptr ? path->pn_ctl->next_pn[FNR_PNS_APP_DATA] : 0;
    // UINT64_MAX stands for nothing received yet, so that any real packet number is lower.
    conn->key_phase_lowest_recv_pn = UINT64_MAX;
    conn->key_update_cnt = ku.key_update_cnt;
    conn->key_phase_send = ku.send_key_phase;
    conn->key_phase_recv = ku.recv_key_phase;
    // The count of protected packets belongs to one set of keys and starts over with them.
    conn->key_phase_pkts_protected = 0;
    fnr_log(FNR_LOG_DEBUG, conn->log, "|key phase changed to %ui|", (uint64_t)conn->key_phase_send);

    // Zero means that no time was fixed. Three PTOs then leave room for packets delayed under the
    // previous keys before the next update.
    uint64_t expire = ku.next_update_time;
    if (expire == 0) {
        expire = fnr_clock_now() + 3 * fnr_conn_max_pto(conn);
    }
    conn->next_key_update_time = expire;
    return FNR_OK;
}

// ---- predicates for loss recovery ------------------------------------------------------------

bool fnr_conn_peer_completed_addr_validation(const fnr_conn_t *conn)
{
    // From a server's side the client needs no such proof, so the answer is yes at once.
    if (is_server(conn) || (conn->conn_flag & FNR_CONN_FLAG_HSK_CONFIRMED)) {
        return true;
    }
    const fnr_path_t *path = conn->conn_initial_path;
    // An acknowledgement in the Handshake space shows that the server processed a Handshake
    // packet, which is what validates the client's address.
    return path != nullptr && path->send_ctl != nullptr && fnr_send_ctl_ack_received_in_pns(path->send_ctl, FNR_PNS_HSK);
}

bool fnr_conn_has_handshake_keys(const fnr_conn_t *conn)
{
    // The TLS object decides when there is one; otherwise the packet protection keys are asked
    // directly. Either way both directions must be ready, since one alone does not allow a full
    // exchange.
    if (conn->tls != nullptr) {
        return fnr_tls_is_key_ready(conn->tls, FNR_ENC_LEV_HSK, FNR_CRYPTO_RX) &&
               fnr_tls_is_key_ready(conn->tls, FNR_ENC_LEV_HSK, FNR_CRYPTO_TX);
    }
    const fnr_crypto_t *c = conn->pkt_crypto.crypto[FNR_ENC_LEV_HSK];
    return c != nullptr && fnr_crypto_is_key_ready(c, FNR_CRYPTO_RX) && fnr_crypto_is_key_ready(c, FNR_CRYPTO_TX);
}

// ---- handshake states ------------------------------------------------------------------------

int fnr_conn_hsk_state_next(fnr_encrypt_level_t level, fnr_conn_state_t state, bool is_read, bool is_server_conn,
                            bool read_above_init, bool hsk_completed, fnr_conn_state_t *next)
{
    // The output gets the current state before any lookup, so an error or an unchanged state still
    // leaves a valid value there.
    if (next == nullptr) {
        return FNR_EPARAM;
    }
    *next = state;
    if (is_read) {
        // Reading depends only on the level and the state; the role and the progress flags matter
        // for writing alone.
        fnr_crypto_read_transition_t t = fnr_crypto_read_transition(level, state);
        if (t.result != FNR_OK) {
            return t.result;
        }
        if (t.changes) {
            *next = t.next_state;
        }
        return FNR_OK;
    }
    fnr_crypto_write_transition_t t =
        fnr_crypto_write_transition(level, state, is_server_conn, read_above_init, hsk_completed);
    if (t.result != FNR_OK) {
        return t.result;
    }
    // A transition that has to wait is not an error: the call succeeds with the state unchanged,
    // and the caller can ask again later.
    if (t.changes && !t.wait) {
        *next = t.next_state;
    }
    return FNR_OK;
}

int fnr_conn_on_hsk_state_moved(fnr_conn_t *conn)
{
    // Moves the connection to the active queue so that the new state is acted on in the next
    // engine run. Nothing is processed here, and unlike the removal, a failed insertion is
    // returned.
    if (conn == nullptr || conn->engine == nullptr) {
        return FNR_EPARAM;
    }
    (void)fnr_engine_remove_wakeup_queue(conn->engine, conn);
    return fnr_engine_add_active_queue(conn->engine, conn);
}
