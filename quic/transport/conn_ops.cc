// Connection send-side, stream and diagnostic operations (see conn_ops.h).
#include "quic/transport/conn_ops.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "quic/common/clock.h"
#include "quic/common/log.h"
#include "quic/common/random.h"
#include "quic/congestion_control/sampler.h"
#include "quic/multipath/path.h"
#include "quic/recovery/pacing.h"
#include "quic/recovery/send_ctl.h"
#include "quic/transport/cid.h"
#include "quic/transport/conn.h"
#include "quic/transport/conn_send.h"
#include "quic/transport/engine.h"
#include "quic/transport/engine_tables.h"
#include "quic/transport/frame.h"
#include "quic/transport/frame_writer.h"
#include "quic/transport/packet_header.h"
#include "quic/transport/packet_in.h"
#include "quic/transport/packet_out.h"
#include "quic/transport/send_queue.h"
#include "quic/transport/stream.h"
#include "quic/transport/stream_flow_ctl.h"
#include "quic/transport/transport_params.h"

namespace {

constexpr const char *kAddrNotAvail = "addr or cid not avail";
// What sealing adds to a packet's plaintext: the AEAD tag, and room for the packet number to
// grow from its placeholder.
constexpr size_t kSealOverhead = 16 + 4;

// Gives the mask of one frame type, in the form po_frame_types holds, so masks can be OR-ed to
// test for several types at once, as fnr_conn_update_stream_stats_on_sent does.
constexpr uint64_t bit(fnr_frame_type_bit_t b) { return fnr_frame_type_mask(b); }

// The DCID of a short-header packet in its buffer (written with the connection's DCID length).
void rewrite_short_dcid(fnr_conn_t *conn, fnr_packet_out_t *po)
{
    // The bytes are overwritten in place, so the packet is left alone unless it is a short-header
    // packet with content and the connection has a DCID set.
    if (po->pkt_type != FNR_PTYPE_SHORT_HEADER || conn->dcid_set == nullptr || po->po_sz == 0) {
        return;
    }
    const fnr_cid_t *dcid = &conn->dcid_set->user_cid;
    // A short header is one first byte followed directly by the DCID, with no length field. An
    // 8-byte DCID therefore needs at least 9 bytes in the buffer before anything may be written.
    if (po->po_sz < 1u + dcid->cid_len) {
        return;
    }
    // The header view points at the packet's own buffer, so the update below changes the packet
    // itself and not a copy.
    fnr_pkt_out_header_t hdr{};
    hdr.pkt_type = po->pkt_type;
    hdr.buf = po->po_buf;
    hdr.room = po->po_buf_cap;
    hdr.sz = po->po_sz;
    fnr_packet_update_short_header_dcid(&hdr, dcid);
}

// Looks the stream up by ID, giving nullptr both for an unknown stream and for a connection
// without a stream table. The callers skip such records, since a packet can outlive the streams it
// names.
fnr_stream_t *stream_of(fnr_conn_t *conn, uint64_t stream_id)
{
    return conn->streams_hash != nullptr ? fnr_find_stream_by_id(stream_id, conn->streams_hash) : nullptr;
}

// The address text of a stored socket address into buf (46 bytes); its port into *port.
// "" when the address is missing, too short for its family, or of another family.
const char *addr_text(const void *addr, size_t addrlen, char *buf, size_t buf_len, int *port)
{
    // The buffer and the port get their empty values before any check, so each early or failed
    // exit leaves "" and port 0, not the result of an earlier call.
    buf[0] = '\0';
    if (port != nullptr) {
        *port = 0;
    }
    if (addr == nullptr || addrlen < sizeof(sa_family_t)) {
        return buf;
    }
    sockaddr_storage ss{};
    // The stored address may be a plain byte array, so it is copied into aligned storage before
    // being read as a sockaddr. The length is clamped so that an oversized addrlen cannot write
    // past ss.
    memcpy(&ss, addr, std::min(addrlen, sizeof(ss)));
    // The full length is required for each family, because a shorter address would leave zeroed
    // fields in ss that would print as if they were real.
    if (ss.ss_family == AF_INET && addrlen >= sizeof(sockaddr_in)) {
        const auto *in = reinterpret_cast<const sockaddr_in *>(&ss);
        if (inet_ntop(AF_INET, &in->sin_addr, buf, static_cast<socklen_t>(buf_len)) == nullptr) {
            buf[0] = '\0';
        } else if (port != nullptr) {
            *port = ntohs(in->sin_port);
        }
    } else if (ss.ss_family == AF_INET6 && addrlen >= sizeof(sockaddr_in6)) {
        const auto *in6 = reinterpret_cast<const sockaddr_in6 *>(&ss);
        if (inet_ntop(AF_INET6, &in6->sin6_addr, buf, static_cast<socklen_t>(buf_len)) == nullptr) {
            buf[0] = '\0';
        } else if (port != nullptr) {
            *port = ntohs(in6->sin6_port);
        }
    }
    return buf;
}

// Adds one wait to a stream's blocked sum and count. A since of 0 means the packet never waited
// for this reason. With since 1000 and now 1500 the sum grows by 500 and the count by 1; if now is
// not later than since, the wait is still counted but adds 0, which avoids unsigned wraparound.
void stamp_blocked(uint64_t now, uint64_t since, uint64_t *sum, uint32_t *count)
{
    if (since == 0) {
        return;
    }
    *sum += now > since ? now - since : 0;
    (*count)++;
}

}  // namespace

// ---- buffered 1-RTT packets ------------------------------------------------------------------

void fnr_conn_buff_1rtt_packet(fnr_conn_t *conn, fnr_packet_out_t *po)
{
    if (conn == nullptr || po == nullptr || conn->conn_send_queue == nullptr) {
        return;
    }
    fnr_send_queue_t *q = conn->conn_send_queue;
    // The packet has one link, so it must leave its present list before it joins another.
    fnr_send_queue_unlink(po, q);
    fnr_send_queue_add_packet(po, &q->buffered_1rtt_list);
    // The DCID already written may not be the final one yet, so the mark tells
    // fnr_conn_write_buffed_1rtt_packets to patch it on release.
    if ((conn->conn_flag & FNR_CONN_FLAG_DCID_OK) == 0) {
        po->po_flag |= FNR_POF_DCID_NOT_DONE;
    }
}

int fnr_conn_write_buffed_1rtt_packets(fnr_conn_t *conn)
{
    if (conn == nullptr || conn->conn_send_queue == nullptr) {
        return FNR_EPARAM;
    }
    // Being too early is not an error: the packets stay buffered and 0 is returned, so the caller
    // can simply call again later.
    if ((conn->conn_flag & FNR_CONN_FLAG_CAN_SEND_1RTT) == 0) {
        return 0;
    }
    fnr_send_queue_t *q = conn->conn_send_queue;
    uint64_t total = 0;
    // The loop takes the first packet each time and ends because the move below removes it from
    // this list.
    while (!fnr_list_empty(&q->buffered_1rtt_list)) {
        fnr_packet_out_t *po = fnr_packet_out_from_link(q->buffered_1rtt_list.next);
        // The header is patched before the packet reaches the send list, so nothing there still
        // carries the mark. Clearing it keeps a packet that is buffered again later from being
        // rewritten without need.
        if ((po->po_flag & FNR_POF_DCID_NOT_DONE) != 0) {
            rewrite_short_dcid(conn, po);
            po->po_flag &= ~FNR_POF_DCID_NOT_DONE;
        }
        fnr_send_queue_move_to_tail(po, &q->send_list);
        total++;
    }
    fnr_log(FNR_LOG_DEBUG, conn->log, "|total:%ui|", total);
    return 0;
}

void fnr_conn_requeue_1rtt_packets(fnr_conn_t *conn)
{
    if (conn == nullptr || conn->conn_send_queue == nullptr) {
        return;
    }
    fnr_send_queue_t *q = conn->conn_send_queue;
    fnr_list_head_t *node = q->send_list.next;
    while (node != &q->send_list) {
        // The successor is read before the packet moves. Afterwards node->next would belong to the
        // buffered list, and the walk would never meet the send list's head again.
        fnr_list_head_t *next = node->next;
        fnr_packet_out_t *po = fnr_packet_out_from_link(node);
        // Packets with other header types stay on the send list in their present order.
        if (po->pkt_type == FNR_PTYPE_SHORT_HEADER) {
            fnr_conn_buff_1rtt_packet(conn, po);
        }
        node = next;
    }
}

// ---- PATH_CHALLENGE --------------------------------------------------------------------------

namespace {

// One short-header packet holding a PATH_CHALLENGE (response false) or PATH_RESPONSE with
// `data`, sealed and written at once to the path's rebinding address when it has one, else to
// its peer address; not tracked for loss.
int send_path_data_now(fnr_conn_t *conn, fnr_path_t *path, bool response, const uint8_t data[8], size_t max_datagram,
                       size_t *sent_len)
{
    // This takes a packet record that the end of the function must give back, so every failure
    // below sets ret and falls through instead of returning.
    fnr_packet_out_t *po = fnr_write_new_packet_short(conn);
    if (po == nullptr) {
        fnr_log(FNR_LOG_ERROR, conn->log, "|fnr_write_new_packet error|");
        return FNR_ENOPACKET;
    }
    fnr_send_queue_t *q = conn->conn_send_queue;
    const uint8_t *end = po->po_buf + po->po_sz + fnr_packet_out_remaining(po);
    int ret = response ? fnr_gen_path_response_frame(po->po_buf + po->po_sz, end, data)
                       : fnr_gen_path_challenge_frame(po->po_buf + po->po_sz, end, data);
    // From here on ret carries the state: negative skips the remaining stages, while a frame
    // length or 0 lets them run.
    if (ret < 0) {
        fnr_log(FNR_LOG_ERROR, conn->log, "|fnr_gen_path_%s_frame error|%d|", response ? "response" : "challenge",
                ret);
    } else {
        po->po_sz += static_cast<uint32_t>(ret);
        po->po_frame_types |= bit(response ? FNR_FRAME_TYPE_PATH_RESPONSE : FNR_FRAME_TYPE_PATH_CHALLENGE);
        po->po_path_id = path->path_id;
        po->po_path_flags |= FNR_PO_PATH_VALIDATION;
        if (max_datagram != 0) {
            // The tag and the packet-number growth come on top of the plaintext.
            const size_t cap = max_datagram > kSealOverhead ? max_datagram - kSealOverhead : 0;
            if (po->po_sz > cap) {
                ret = FNR_ELIMIT;
            } else {
                // The flag and the reduced buffer size carry the limit on to sealing, since
                // padding counts towards the datagram as well. std::min only ever lowers the size.
                po->po_flag |= FNR_POF_PAD_LIMITED;
                po->po_buf_size = static_cast<uint32_t>(std::min<size_t>(po->po_buf_size, cap));
            }
        }
    }
    if (ret >= 0) {
        // Sealing leaves its output in conn->pkt_crypto, which is shared by the connection, so the
        // bytes have to be written out before another packet is sealed.
        ret = fnr_enc_packet_with_pn(conn, path, po);
        if (ret != 0) {
            fnr_log(FNR_LOG_ERROR, conn->log, "|fnr_enc_packet_with_pn error|%d|", ret);
            // Any nonzero result becomes the negative FNR_ESEAL, because a positive code would
            // pass the ret >= 0 test below and lead to a write.
            ret = FNR_ESEAL;
        }
    }
    if (ret >= 0) {
        // The number is spent: an acknowledgement of it must not look like one of a packet
        // never sent, although the challenge is not tracked for loss.
        if (path->pn_ctl != nullptr && po->pns < FNR_PNS_N) {
            // The number is recorded before the socket write, so it counts as used even when that
            // write fails. std::max keeps the field from moving backwards.
            path->pn_ctl->largest_sent[po->pns] = std::max(path->pn_ctl->largest_sent[po->pns], po->pkt_num);
        }
        const uint64_t now = fnr_clock_now();
        po->po_sent_time = now;
        // A rebinding challenge (or answer) goes to the address that needs validation.
        const bool rebinding = path->rebinding_addrlen != 0;
        const void *to = rebinding ? path->rebinding_addr : path->peer_addr;
        const uint32_t to_len = rebinding ? path->rebinding_addrlen : path->peer_addrlen;
        const uint8_t *buf = conn->pkt_crypto.enc_pkt;
        const size_t len = conn->pkt_crypto.enc_pkt_len;
        const ssize_t sent = conn->transport_cbs.write_socket_ex(path->path_id, buf, len,
                                                                 static_cast<const struct sockaddr *>(to), to_len,
                                                                 conn->user_data);
        char ft[FNR_FRAME_TYPE_STR_BUF_LEN];
        fnr_frame_type_to_str(ft, sizeof(ft), po->po_frame_types);
        // A datagram cannot be continued by a second write, so a partial write is treated as a
        // failure just like a negative result.
        if (sent < 0 || static_cast<size_t>(sent) != len) {
            fnr_log(FNR_LOG_ERROR, conn->log,
                    "|write_socket error|conn:%p|pkt_num:%ui|size:%ud|sent:%z|pkt_type:%s|frame:%s|now:%ui|", conn,
                    po->pkt_num, static_cast<uint32_t>(len), static_cast<ssize_t>(sent),
                    fnr_pkt_type_to_str(po->pkt_type), ft, now);
            ret = FNR_ESOCKET;
        } else {
            const uint32_t inflight = path->send_ctl != nullptr ? path->send_ctl->ctl_bytes_in_flight : 0;
            fnr_log(FNR_LOG_INFO, conn->log,
                    "|<==|conn:%p|pkt_num:%ui|size:%ud|sent:%z|pkt_type:%s|frame:%s|inflight:%ud|now:%ui|", conn,
                    po->pkt_num, static_cast<uint32_t>(len), static_cast<ssize_t>(sent),
                    fnr_pkt_type_to_str(po->pkt_type), ft, inflight, now);
            ret = 0;
            // The size is reported only after a complete write; on failure *sent_len keeps
            // whatever the caller put there.
            if (sent_len != nullptr) *sent_len = len;
        }
    }
    // Not tracked for loss or retransmission: the record goes back in every case.
    fnr_send_queue_unlink(po, q);
    fnr_send_queue_insert_free(po, q);
    return ret;
}

// Checks what an immediate write needs. The two callers test the pointers themselves first, so
// that bad arguments give them FNR_EPARAM and a false from here means that write_socket_ex is not
// registered. The text in what only names the frame in the log line.
bool can_send_now(fnr_conn_t *conn, fnr_path_t *path, const char *what)
{
    if (conn == nullptr || path == nullptr || conn->conn_send_queue == nullptr || conn->engine == nullptr) {
        return false;
    }
    if (conn->transport_cbs.write_socket_ex == nullptr) {
        fnr_log(FNR_LOG_WARN, conn->log, "|write_socket_ex not registered while sending %s", what);
        return false;
    }
    return true;
}

}  // namespace

int fnr_conn_send_path_challenge(fnr_conn_t *conn, fnr_path_t *path, size_t max_datagram, size_t *sent_len)
{
    if (conn == nullptr || path == nullptr || conn->conn_send_queue == nullptr || conn->engine == nullptr) {
        return FNR_EPARAM;
    }
    if (!can_send_now(conn, path, "PATH_CHALLENGE")) {
        return -1;
    }
    // The random bytes are stored in the path, not in a local, because the packet record is
    // released at once while the peer's PATH_RESPONSE, which echoes them, comes later. Each call
    // replaces the previous bytes.
    int ret = fnr_get_random(conn->engine->rand_generator, path->challenge_data, sizeof(path->challenge_data));
    if (ret != 0) {
        fnr_log(FNR_LOG_ERROR, conn->log, "|fnr_generate_path_challenge_data error|%d|", ret);
        return ret;
    }
    return send_path_data_now(conn, path, false, path->challenge_data, max_datagram, sent_len);
}

int fnr_conn_send_path_response(fnr_conn_t *conn, fnr_path_t *path, const uint8_t data[8], size_t max_datagram,
                                size_t *sent_len)
{
    if (conn == nullptr || path == nullptr || conn->conn_send_queue == nullptr || conn->engine == nullptr) {
        return FNR_EPARAM;
    }
    if (!can_send_now(conn, path, "PATH_RESPONSE")) {
        return -1;
    }
    // Here the data belongs to the peer's challenge and must be echoed unchanged, so
    // challenge_data of the path is neither read nor replaced.
    return send_path_data_now(conn, path, true, data, max_datagram, sent_len);
}

// ---- packet filter ---------------------------------------------------------------------------

void fnr_conn_set_pkt_filter_callback(fnr_conn_t *conn, fnr_write_socket_pt cb, void *user_data)
{
    if (conn == nullptr) {
        return;
    }
    // The callback and its user data are stored as a pair and cleared as a pair. Passing a null cb
    // leaves the callback field as fnr_conn_unset_pkt_filter_callback would.
    conn->pkt_filter_cb = cb;
    conn->pkt_filter_cb_user_data = user_data;
}

void fnr_conn_unset_pkt_filter_callback(fnr_conn_t *conn)
{
    if (conn == nullptr) {
        return;
    }
    conn->pkt_filter_cb = nullptr;
    conn->pkt_filter_cb_user_data = nullptr;
    fnr_log(FNR_LOG_INFO, conn->log, "|conn unset pkt filter callback, willuse write_socket again");
}

// ---- streams in flight -----------------------------------------------------------------------

void fnr_conn_increase_unacked_stream_ref(fnr_conn_t *conn, fnr_packet_out_t *po)
{
    // Copies are left out because the original packet stands for all of them; counting each
    // retransmission would hold the stream's count up after the data was acknowledged.
    if (conn == nullptr || po == nullptr || (po->po_frame_types & bit(FNR_FRAME_TYPE_STREAM)) == 0 ||
        (po->po_flag & FNR_POF_STREAM_REF) != 0 || po->po_origin != nullptr) {
        return;
    }
    // The record array has FNR_PO_STREAM_FRAMES_MAX entries, so the clamp keeps the loop inside
    // it. The decrease uses the same bound and so visits the same records.
    const uint32_t n = std::min<uint32_t>(po->po_stream_frames_count, FNR_PO_STREAM_FRAMES_MAX);
    for (uint32_t i = 0; i < n; i++) {
        const fnr_po_stream_frame_t &rec = po->po_stream_frames[i];
        fnr_stream_t *stream = stream_of(conn, rec.ps_stream_id);
        if (stream == nullptr) {
            continue;
        }
        // Counting is per record, not per stream: a packet with two frames of one stream adds 2,
        // and the decrease later takes 2 away.
        fnr_stream_unacked_pkt_inc(stream);
        // This test comes before the FIN test so that a first packet that also carries the FIN
        // takes the stream through both steps, READY to SEND to DATA_SENT, in one pass.
        if (stream->send_state == FNR_SEND_STREAM_ST_READY) {
            fnr_stream_set_send_state(stream, FNR_SEND_STREAM_ST_SEND);
        }
        if (rec.ps_is_fin && stream->send_state == FNR_SEND_STREAM_ST_SEND) {
            fnr_stream_set_send_state(stream, FNR_SEND_STREAM_ST_DATA_SENT);
        }
    }
    po->po_flag |= FNR_POF_STREAM_REF;
}

void fnr_conn_decrease_unacked_stream_ref(fnr_conn_t *conn, fnr_packet_out_t *po)
{
    if (conn == nullptr || po == nullptr) {
        return;
    }
    // A copy (retransmission) is never counted: its family's count is the origin's.
    fnr_packet_out_t *counted = po;
    // When a copy is acknowledged, the count is settled through its original. If A was counted and
    // its copy B is acknowledged first, A's mark is cleared here, and a later acknowledgement of A
    // finds no mark and returns.
    if ((po->po_flag & FNR_POF_STREAM_REF) == 0) {
        counted = fnr_packet_out_origin(po);
        if (counted == nullptr || (counted->po_flag & FNR_POF_STREAM_REF) == 0) {
            return;
        }
    }
    counted->po_flag &= ~FNR_POF_STREAM_REF;
    const uint32_t n = std::min<uint32_t>(counted->po_stream_frames_count, FNR_PO_STREAM_FRAMES_MAX);
    for (uint32_t i = 0; i < n; i++) {
        const fnr_po_stream_frame_t &rec = counted->po_stream_frames[i];
        fnr_stream_t *stream = stream_of(conn, rec.ps_stream_id);
        if (stream == nullptr) {
            continue;
        }
        // The count is unsigned in use, so it is checked before the decrement; going below 0 would
        // keep the stream from ever reaching the finished state.
        if (stream->unacked_pkt == 0) {
            fnr_log(FNR_LOG_ERROR, conn->log, "|stream_unacked_pkt too small|");
        } else {
            fnr_stream_unacked_pkt_dec(stream);
        }
        if (rec.ps_is_fin && stream->first_fin_ack_time == 0) {
            stream->first_fin_ack_time = fnr_clock_now();   // read only for the FIN's packet
        }
        // Both conditions matter: a count of 0 without a FIN sent only means that nothing is
        // outstanding at the moment. With two records of one stream the count goes 2, 1, 0, and
        // the change happens at the second.
        if (stream->unacked_pkt == 0 && stream->send_state == FNR_SEND_STREAM_ST_DATA_SENT) {
            fnr_stream_set_send_state(stream, FNR_SEND_STREAM_ST_DATA_RECVD);
            fnr_log(FNR_LOG_DEBUG, conn->log, "|stream enter DATA RECVD|stream_id:%d",
                    static_cast<int>(stream->stream_id));
            // This is the last use of stream in the iteration, and the next record does its own
            // lookup, so no pointer is carried past the close check.
            fnr_stream_maybe_need_close(stream);
        }
    }
}

void fnr_conn_update_stream_stats_on_sent(fnr_conn_t *conn, fnr_send_ctl_t *send_ctl, fnr_packet_out_t *po,
                                          uint64_t now)
{
    if (conn == nullptr || po == nullptr ||
        (po->po_frame_types & (bit(FNR_FRAME_TYPE_STREAM) | bit(FNR_FRAME_TYPE_RESET_STREAM))) == 0) {
        return;
    }
    const uint32_t n = std::min<uint32_t>(po->po_stream_frames_count, FNR_PO_STREAM_FRAMES_MAX);
    for (uint32_t i = 0; i < n; i++) {
        const uint64_t id = po->po_stream_frames[i].ps_stream_id;
        // A stream is handled at its first record only. For records of streams 4, 8 and 4, the
        // first pass covers both records of stream 4, the second covers stream 8, and the third is
        // skipped as already seen.
        bool seen = false;
        for (uint32_t j = 0; j < i; j++) {
            seen = seen || po->po_stream_frames[j].ps_stream_id == id;
        }
        fnr_stream_t *stream = seen ? nullptr : stream_of(conn, id);
        if (stream == nullptr) {
            continue;
        }
        bool fin = false;
        bool reset = false;
        // Starting at i is enough, since no earlier record has this ID. Gathering the flags first
        // lets a FIN in a later record count for the stream's single update.
        for (uint32_t j = i; j < n; j++) {
            if (po->po_stream_frames[j].ps_stream_id == id) {
                fin = fin || po->po_stream_frames[j].ps_is_fin;
                reset = reset || po->po_stream_frames[j].ps_is_reset;
            }
        }
        // A time of 0 means not set yet, so the first send time is kept while the last FIN time
        // below is replaced on each send.
        if (stream->first_send_time == 0) {
            stream->first_send_time = now;
        }
        if (fin) {
            stream->last_fin_send_time = now;
            if (stream->first_fin_send_time == 0) {
                stream->first_fin_send_time = now;
            }
        }
        if (reset) {
            stream->rst_send_time = now;
        }
        // The waits belong to the packet, so each stream in it is charged the full time; the sums
        // of different streams therefore can overlap.
        stamp_blocked(now, po->po_sched_blocked_time, &stream->sched_blocked_sum, &stream->sched_blocked_cnt);
        stamp_blocked(now, po->po_cwnd_blocked_time, &stream->cwnd_blocked_sum, &stream->cwnd_blocked_cnt);
        stamp_blocked(now, po->po_pacing_blocked_time, &stream->pacing_blocked_sum, &stream->pacing_blocked_cnt);
        if ((po->po_flag & (FNR_POF_RETRANS | FNR_POF_TLP)) != 0) {
            stream->retrans_count++;
        }
        stream->sent_pkt_count++;
        // The stream keeps the largest value in 8 bits, so a PTO count of 300 is stored as 255
        // instead of wrapping to 44.
        if (send_ctl != nullptr && send_ctl->ctl_pto_count > stream->max_pto_count) {
            stream->max_pto_count = static_cast<uint8_t>(std::min<uint32_t>(send_ctl->ctl_pto_count, UINT8_MAX));
        }
    }
}

// ---- paths -----------------------------------------------------------------------------------

void fnr_conn_check_paths_app_limited(fnr_conn_t *conn)
{
    if (conn == nullptr) {
        return;
    }
    fnr_send_queue_t *q = conn->conn_send_queue;
    // A connection without a send queue counts as having nothing waiting, so its paths are still
    // checked.
    const bool conn_lists_empty = q == nullptr || (fnr_list_empty(&q->send_list) && fnr_list_empty(&q->lost_list) &&
                                                   fnr_list_empty(&q->pto_probe_list));
    // A packet waiting on the connection's lists keeps every path from being application
    // limited (the sampler needs nothing queued), so there is nothing to look at per path. This
    // is the usual case: a datagram write calls this right after queueing its packet.
    if (!conn_lists_empty) {
        return;
    }
    fnr_path_t *path = nullptr;
    fnr_conn_for_each_path(conn, path)
    {
        fnr_send_ctl_t *ctl = path->send_ctl;
        if (path->state != FNR_PATH_STATE_ACTIVE || ctl == nullptr) {
            continue;
        }
        bool nothing_queued = conn_lists_empty;
        // Packets already assigned to a path sit on its own schedule lists, so these are checked
        // too; the loop stops at the first list that is not empty.
        for (uint32_t i = 0; i < FNR_PATH_LIST_N && nothing_queued; i++) {
            nothing_queued = fnr_list_empty(&path->schedule_lists[i]);
        }
        if (fnr_sample_check_app_limited(&ctl->ctl_delivery, fnr_send_ctl_get_cwnd(ctl), ctl->ctl_bytes_in_flight,
                                         fnr_send_ctl_max_packet_size(ctl), nothing_queued, path->path_id,
                                         conn->log) == 1) {
            fnr_pacing_on_app_limited(&ctl->ctl_pacing);
        }
    }
}

uint64_t fnr_conn_stream_send_room(fnr_conn_t *conn)
{
    fnr_send_queue_t *q = conn != nullptr ? conn->conn_send_queue : nullptr;
    if (q == nullptr) {
        return 0;
    }
    const uint64_t po_size = q->sndq_po_size != 0 ? q->sndq_po_size : FNR_PACKET_OUT_BUF_CAP;
    // The allowance for building ahead is added once for the connection, not per path, and gives
    // some room even when every window is full.
    uint64_t room = FNR_CONN_SEND_AHEAD_PACKETS * po_size;
    fnr_path_t *path = nullptr;
    fnr_conn_for_each_path(conn, path)
    {
        fnr_send_ctl_t *ctl = path->send_ctl;
        if (path->state >= FNR_PATH_STATE_CLOSING || ctl == nullptr) {
            continue;
        }
        const uint64_t cwnd = fnr_send_ctl_get_cwnd(ctl);
        // A window can shrink below what is in flight. Such a path adds nothing, where the
        // unsigned subtraction would otherwise give a huge value.
        if (cwnd > ctl->ctl_bytes_in_flight) {
            room += cwnd - ctl->ctl_bytes_in_flight;
        }
    }
    room = std::min<uint64_t>(room, FNR_CONN_SEND_CHUNK_PACKETS * po_size);
    const uint64_t used = q->sndq_packets_used;
    // The unacknowledged count is limited to the used count so that used - unacked cannot wrap.
    const uint64_t unacked = std::min(q->sndq_packets_in_unacked_list, used);
    // With 1200-byte packets and 60000 bytes of free window, room is 19200 + 60000 = 79200, below
    // the cap of 153600. With 70 packets used and 50 of them unacknowledged, 20 are built, or
    // 24000 bytes, which leaves 55200.
    const uint64_t built = (used - unacked) * po_size;
    return room > built ? room - built : 0;
}

uint64_t fnr_conn_get_unscheduled_bytes(fnr_conn_t *conn)
{
    if (conn == nullptr || conn->conn_send_queue == nullptr) {
        return 0;
    }
    fnr_send_queue_t *q = conn->conn_send_queue;
    // Each unsent packet is taken at full size, so this is an upper estimate. Ten packets of 1200
    // bytes give 10 x 1216 = 12160; with 3648 scheduled, 8512 remain.
    const uint64_t unsent = fnr_send_queue_get_unsent_packets_num(q) * (uint64_t{q->sndq_po_size} + 16);
    uint64_t scheduled = 0;
    fnr_path_t *path = nullptr;
    fnr_conn_for_each_path(conn, path)
    {
        scheduled += path->scheduled_bytes;
    }
    if (scheduled > unsent) {
        fnr_log(FNR_LOG_ERROR, conn->log,
                "|scheduled_bytes_more_than_unsent_bytes|sched_bytes:%ui|unsent_bytes:%ui|", scheduled, unsent);
        return 0;
    }
    return unsent - scheduled;
}

int fnr_conn_available_paths(fnr_engine_t *engine, const fnr_cid_t *scid)
{
    if (engine == nullptr || scid == nullptr) {
        return 0;
    }
    fnr_conn_t *conn = fnr_engine_find_conn_by_scid(engine, scid);
    if (conn == nullptr) {
        return 0;
    }
    int n = 0;
    fnr_path_t *path = nullptr;
    fnr_conn_for_each_path(conn, path)
    {
        n += path->state == FNR_PATH_STATE_ACTIVE ? 1 : 0;
    }
    fnr_log(FNR_LOG_DEBUG, conn->log, "|fnr_conn_available_paths|%d|", n);
    return n;
}

// ---- description texts -----------------------------------------------------------------------

const char *fnr_local_addr_str(fnr_engine_t *engine, const struct sockaddr *addr, socklen_t addrlen)
{
    if (engine == nullptr) {
        return "";
    }
    // Local and peer texts have separate buffers in the engine, so one log line can use both. Two
    // local addresses in the same line would share a buffer and show the same text.
    return addr_text(addr, addrlen, engine->local_addr_str, sizeof(engine->local_addr_str), nullptr);
}

const char *fnr_peer_addr_str(fnr_engine_t *engine, const struct sockaddr *addr, socklen_t addrlen)
{
    if (engine == nullptr) {
        return "";
    }
    return addr_text(addr, addrlen, engine->peer_addr_str, sizeof(engine->peer_addr_str), nullptr);
}

size_t fnr_conn_format_addr_str(fnr_engine_t *engine, char *out, size_t out_len, const uint8_t *local_addr,
                                uint32_t local_addrlen, const fnr_cid_t *scid, const uint8_t *peer_addr,
                                uint32_t peer_addrlen, const fnr_cid_t *dcid)
{
    if (out == nullptr || out_len == 0) {
        return 0;
    }
    if (engine == nullptr || local_addr == nullptr || local_addrlen == 0 || peer_addr == nullptr ||
        peer_addrlen == 0 || scid == nullptr || scid->cid_len == 0 || dcid == nullptr || dcid->cid_len == 0) {
        snprintf(out, out_len, "%s", kAddrNotAvail);
        return 0;
    }
    int local_port = 0;
    int peer_port = 0;
    // This overwrites the engine's scratch buffers, so a pointer obtained earlier from
    // fnr_local_addr_str or fnr_peer_addr_str shows the new address afterwards.
    addr_text(local_addr, local_addrlen, engine->local_addr_str, sizeof(engine->local_addr_str), &local_port);
    addr_text(peer_addr, peer_addrlen, engine->peer_addr_str, sizeof(engine->peer_addr_str), &peer_port);
    char scid_hex[FNR_CID_STR_BUF_LEN];
    char dcid_hex[FNR_CID_STR_BUF_LEN];
    fnr_cid_str_write(scid, scid_hex, sizeof(scid_hex));
    fnr_cid_str_write(dcid, dcid_hex, sizeof(dcid_hex));
    // Two IPv6 texts and two 20-byte IDs exceed the limit: the text is cut, never overrun.
    const size_t cap = std::min<size_t>(out_len, FNR_CONN_DESC_MAX + 1);
    const int n = snprintf(out, cap, "l-%s-%d-%s p-%s-%d-%s", engine->local_addr_str, local_port, scid_hex,
                           engine->peer_addr_str, peer_port, dcid_hex);
    if (n < 0) {
        snprintf(out, out_len, "%s", kAddrNotAvail);
        return 0;
    }
    // snprintf returns the length the whole text would have had. If 160 characters were wanted and
    // cap is 142, the stored text has 141, and that is what is returned.
    return std::min<size_t>(static_cast<size_t>(n), cap - 1);
}

const char *fnr_conn_addr_str(fnr_conn_t *conn)
{
    if (conn == nullptr) {
        return kAddrNotAvail;
    }
    // A length of 0 means that no text is cached. The fallback text is also stored in addr_str but
    // with length 0, so the next call tries again once the addresses and IDs may be known.
    if (conn->addr_str_len != 0) {
        return conn->addr_str;
    }
    const fnr_cid_t *scid = conn->scid_set != nullptr ? &conn->scid_set->user_cid : nullptr;
    const fnr_cid_t *dcid = conn->dcid_set != nullptr ? &conn->dcid_set->user_cid : nullptr;
    const size_t n = fnr_conn_format_addr_str(conn->engine, conn->addr_str, sizeof(conn->addr_str), conn->local_addr,
                                              conn->local_addrlen, scid, conn->peer_addr, conn->peer_addrlen, dcid);
    conn->addr_str_len = static_cast<uint32_t>(n);
    return conn->addr_str;
}

void fnr_conn_describe_path_addr(fnr_conn_t *conn, fnr_path_t *path)
{
    if (path == nullptr) {
        return;
    }
    // The path's own connection serves as a fallback source of the engine. Without either, the
    // engine is null and the path gets the fallback text.
    fnr_engine_t *engine = conn != nullptr ? conn->engine : (path->conn != nullptr ? path->conn->engine : nullptr);
    const size_t n = fnr_conn_format_addr_str(engine, path->addr_str, sizeof(path->addr_str), path->local_addr,
                                              path->local_addrlen, &path->scid, path->peer_addr, path->peer_addrlen,
                                              &path->dcid);
    // This always rebuilds the text, which makes it the way to refresh a path after its addresses
    // or CIDs change; fnr_path_addr_str builds only when the length is 0.
    path->addr_str_len = static_cast<uint32_t>(n);
}

const char *fnr_path_addr_str(fnr_path_t *path)
{
    if (path == nullptr) {
        return kAddrNotAvail;
    }
    if (path->addr_str_len == 0) {
        fnr_conn_describe_path_addr(path->conn, path);
    }
    return path->addr_str;
}

// ---- accessors -------------------------------------------------------------------------------

uint16_t fnr_conn_get_local_max_datagram_frame_size(fnr_conn_t *conn)
{
    return conn != nullptr && conn->local_settings != nullptr ? conn->local_settings->max_datagram_frame_size : 0;
}

uint16_t fnr_conn_get_peer_max_datagram_frame_size(fnr_conn_t *conn)
{
    return conn != nullptr && conn->remote_settings != nullptr ? conn->remote_settings->max_datagram_frame_size : 0;
}

void fnr_conn_set_local_max_datagram_frame_size(fnr_conn_t *conn, const uint16_t *value)
{
    if (conn == nullptr || value == nullptr || conn->local_settings == nullptr) {
        return;
    }
    // An unchanged value returns early, so LOCAL_TP_UPDATED is not raised for a parameter that
    // stays the same.
    if (conn->local_settings->max_datagram_frame_size == *value) {
        return;
    }
    conn->conn_settings.max_datagram_frame_size = *value;
    conn->local_settings->max_datagram_frame_size = *value;
    conn->conn_flag |= FNR_CONN_FLAG_LOCAL_TP_UPDATED;
}

void fnr_conn_set_peer_max_datagram_frame_size(fnr_conn_t *conn, const uint16_t *value)
{
    if (conn == nullptr || value == nullptr || conn->remote_settings == nullptr) {
        return;
    }
    conn->remote_settings->max_datagram_frame_size = *value;
}

fnr_ping_record_t *fnr_conn_add_ping_record(fnr_conn_t *conn)
{
    if (conn == nullptr) {
        return nullptr;
    }
    // The list functions free a record through the address of its link, so link must stay the
    // first member and the memory must come from the malloc family.
    auto *rec = static_cast<fnr_ping_record_t *>(calloc(1, sizeof(fnr_ping_record_t)));
    if (rec == nullptr) {
        return nullptr;
    }
    fnr_list_init(&rec->link);
    // Head of the list: the newest record first.
    rec->link.next = conn->ping_records.next;
    rec->link.prev = &conn->ping_records;
    // The old first record is reached through the head's next pointer, so this line must run
    // before that pointer is replaced. In an empty list it is the head itself, whose prev then
    // correctly points to the new record.
    conn->ping_records.next->prev = &rec->link;
    conn->ping_records.next = &rec->link;
    return rec;
}

void fnr_conn_free_ping_records(fnr_conn_t *conn)
{
    // A null next means the list head was never set up, which is treated as having no records.
    if (conn == nullptr || conn->ping_records.next == nullptr) {
        return;
    }
    fnr_list_free_nodes(&conn->ping_records);
}

void fnr_list_free_nodes(fnr_list_head_t *head)
{
    if (head == nullptr || head->next == nullptr) {
        return;
    }
    // The first node is fetched again each round, so no pointer into a freed node is followed.
    while (!fnr_list_empty(head)) {
        fnr_list_node_free(head->next);
    }
}

void fnr_list_node_free(fnr_list_head_t *node)
{
    if (node == nullptr) {
        return;
    }
    // Unlinking comes first because it reads the node's own neighbour pointers, which are gone
    // after free.
    fnr_list_del(node);
    free(node);
}

bool fnr_is_code_14(uint64_t value) { return value == 14; }
