/*
 * Turns transport decisions into frames inside outgoing packets. A writer takes a packet from the
 * connection's send queue, generates its frame behind the bytes already there, commits the new
 * length and frame-type bits, and then records on the packet what later steps need, such as stream
 * ranges, connection ID numbers or the path. The header has to be in place first, because frame
 * positions are derived from the packet's current size. Many control frames move to the
 * high-priority list, STREAM data may extend the frame written before it, and ACKs try to join a
 * waiting packet before they take a new one. The writers share the connection's queue, flags and
 * counters, and a failed generator leaves the packet's committed size as it was.
 */
#include "quic/transport/frame_writer.h"

#include <algorithm>
#include <cstring>

#include "quic/transport/conn_recv.h"
#include "quic/common/clock.h"
#include "quic/common/varint.h"
#include "quic/include/fnr_engine_config.h"
#include "quic/include/fnr_result.h"
#include "quic/tls/crypto.h"
#include "quic/tls/tls.h"
#include "quic/transport/engine_tables.h"
#include "quic/transport/frame.h"
#include "quic/transport/frame_mp.h"
#include "quic/transport/packet_header.h"
#include "quic/transport/packet_in.h"
#include "quic/transport/stateless_reset.h"
#include "quic/transport/transport_params.h"

namespace {

// Stream states the writers compare against.
constexpr uint32_t SEND_ST_RESET_SENT = 4;
// Compared with >=, so the receive states are relied on to be numbered in order of progress: from
// this value on the stream counts as completely received.
constexpr uint32_t RECV_ST_DATA_RECVD = 2;
constexpr uint32_t STREAM_CLIENT_BIDI = 0;

constexpr uint64_t MAX_STREAMS_LIMIT = 1ULL << 60;
// 16 MiB. It caps a window computed from the rate and is also the window of a stream without a
// rate limit.
constexpr uint64_t STREAM_MAX_FC_WINDOW = 16777216;
// Least room asked for when a STREAM frame needs a packet. A type byte, a stream ID, an offset and
// a length of up to 8 bytes each take at most 25 bytes, so some room for data is left.
constexpr uint64_t STREAM_FRAME_MIN_ROOM = 50;
constexpr size_t NEW_TOKEN_BUF_LEN = 256;
// The exponent QUIC assumes when an endpoint announces none; it is used while the connection has
// no local settings.
constexpr uint64_t DEFAULT_ACK_DELAY_EXPONENT = 3;

constexpr uint64_t mask(fnr_frame_type_bit_t b) { return fnr_frame_type_mask(b); }

fnr_send_queue_t *sndq(fnr_conn_t *conn) { return conn->conn_send_queue; }

// End of the room a frame may use.
uint8_t *room_end(fnr_packet_out_t *po) { return po->po_buf + po->po_sz + fnr_packet_out_remaining(po); }

// End of the room an ACK may use: 16 bytes past the packet's room, but never past its buffer.
uint8_t *ack_room_end(fnr_packet_out_t *po)
{
    // The end is first cut to the buffer's capacity and then kept from falling below the bytes
    // already written. With 1190 bytes used, 26 left for an ACK and a capacity of 1200, the ACK
    // may use bytes 1190 to 1199. In the extreme case the generator gets no room at all, never a
    // negative amount.
    uint64_t end = std::min<uint64_t>(po->po_sz + fnr_packet_out_remaining_for_ack(po), po->po_buf_cap);
    return po->po_buf + std::max<uint64_t>(end, po->po_sz);
}

uint8_t *write_pos(fnr_packet_out_t *po) { return po->po_buf + po->po_sz; }

// Makes a generated frame part of the packet. Until po_sz moves, the bytes behind it do not count,
// which is why a failed generator needs no undo. len must already be checked as non-negative,
// since the cast would turn an error code into a huge size. The bits are added to those of the
// frames already there.
void commit(fnr_packet_out_t *po, int len, uint64_t bits)
{
    po->po_sz += static_cast<uint32_t>(len);
    po->po_frame_types |= bits;
}

bool hsk_tx_key_ready(const fnr_conn_t *conn)
{
    return conn->tls != nullptr && fnr_tls_is_key_ready(conn->tls, FNR_ENC_LEV_HSK, FNR_CRYPTO_TX);
}

bool ready_to_send_early_data(const fnr_conn_t *conn)
{
    return conn->tls != nullptr && fnr_tls_is_ready_to_send_early_data(conn->tls);
}

uint32_t mp_version(const fnr_conn_t *conn) { return conn->conn_settings.multipath_version; }

// A generator failed: an empty packet goes back, the code is returned.
int gen_failed(fnr_conn_t *conn, fnr_packet_out_t *po, const char *gen, int ret)
{
    // Only an empty packet is given back. One that was shared with earlier frames stays in its
    // queue with those frames intact, because nothing has been committed for the failed one.
    fnr_log(FNR_LOG_ERROR, conn->log, "|%s error|%d|", gen, ret);
    (void)fnr_packet_out_recycle_if_empty(sndq(conn), po);
    return ret;
}

// The common shape of a writer whose frame gets a packet of its own: a new packet of pkt_type
// (or `given`, a packet the frame shares), the frame from gen(p, end), its bits, and high_pri
// when asked. *out receives the packet.
template <typename Gen>
int write_own_packet(fnr_conn_t *conn, uint32_t pkt_type, uint64_t bits, const char *gen_name, bool high_pri,
                     Gen &&gen, fnr_packet_out_t **out = nullptr, fnr_packet_out_t *given = nullptr)
{
    // A null `given` is normal: callers pass on the result of shared_control_packet directly, and
    // a search without a match ends in a new packet.
    fnr_packet_out_t *po = given != nullptr ? given : fnr_write_new_packet(conn, pkt_type);
    if (po == nullptr) {
        fnr_log(FNR_LOG_ERROR, conn->log, "|fnr_write_new_packet error|");
        return FNR_ENOPACKET;
    }
    // The generator sees only the free part of the packet and returns the number of bytes it
    // wrote, or a negative code. It must not change po_sz itself, as commit does that.
    int ret = gen(write_pos(po), room_end(po));
    if (ret < 0) {
        return gen_failed(conn, po, gen_name, ret);
    }
    commit(po, ret, bits);
    if (high_pri) {
        fnr_send_queue_move_to_high_pri(po, sndq(conn));
    }
    // The packet is handed out only after the frame is in it. On failure the caller's pointer
    // keeps its earlier value, so callers check the code before they use it.
    if (out != nullptr) {
        *out = po;
    }
    return FNR_OK;
}

// Control frames that share packets: none of them keeps per-packet state beyond its frame-type
// bit, except the connection ID frames, whose packet records the one ID it carries.
constexpr uint64_t kShareableControl = mask(FNR_FRAME_TYPE_HANDSHAKE_DONE) | mask(FNR_FRAME_TYPE_NEW_TOKEN) |
                                       mask(FNR_FRAME_TYPE_NEW_CONNECTION_ID) | mask(FNR_FRAME_TYPE_MP_NEW_CONN_ID);

// A packet for a shareable control frame (kShareableControl) of at most need bytes: the oldest
// waiting high-priority 1-RTT packet that holds only such frames, none of the `refused` types,
// is bound to no path purpose and has the room; else NULL. The frames a server sends once its
// handshake is confirmed (HANDSHAKE_DONE, NEW_TOKEN, its connection IDs) then leave in one
// packet where they fit instead of one packet each.
fnr_packet_out_t *shared_control_packet(fnr_conn_t *conn, uint64_t need, uint64_t refused)
{
    const uint32_t pkt_type = fnr_write_packet_type_by_state(conn, FNR_PTYPE_SHORT_HEADER);
    const fnr_list_head_t *high = &sndq(conn)->high_pri_list;
    for (fnr_list_head_t *node = high->prev; node != high; node = node->prev) {
        fnr_packet_out_t *po = fnr_packet_out_from_link(node);
        // A packet with no frame bits is passed over, and so is one holding a type outside the
        // shareable set: HANDSHAKE_DONE with NEW_TOKEN qualifies, the same packet with a PING does
        // not. The path and flag tests keep control frames out of probes and of packets tied to
        // one path.
        if (po->pkt_type == pkt_type && po->po_frame_types != 0 && (po->po_frame_types & ~kShareableControl) == 0 &&
            (po->po_frame_types & refused) == 0 && po->po_path_flags == 0 &&
            (po->po_flag & (FNR_POF_NOTIFY | FNR_POF_PMTUD_PROBING | FNR_POF_PAD_LIMITED)) == 0 &&
            fnr_packet_out_remaining(po) >= need) {
            return po;
        }
    }
    return nullptr;
}

// The frame-type bit of a PATH_STATUS frame of the given status.
uint64_t path_status_bits(uint32_t status)
{
    switch (status) {
    case FNR_PATH_STATUS_FRAME_STANDBY:
        return mask(FNR_FRAME_TYPE_PATH_STANDBY);
    case FNR_PATH_STATUS_FRAME_FROZEN:
        return mask(FNR_FRAME_TYPE_PATH_FROZEN);
    // A status other than standby or frozen is recorded under the available bit, so a PATH_STATUS
    // packet has a frame-type bit in any case.
    default:
        return mask(FNR_FRAME_TYPE_PATH_AVAILABLE);
    }
}

// Where RESET_STREAM and STOP_SENDING go before 1-RTT keys exist.
struct early_rule_t {
    uint32_t pkt_type;
    bool park;      // park the packet on the buffered 1-RTT list
};

// Picks the packet type and has side effects: the 0-RTT branch marks both the connection and the
// stream as having used early data. Before 1-RTT may be sent, a server always gets the parking
// rule; a client gets it unless early data is ready and its Initial is still unanswered.
early_rule_t early_rule(fnr_conn_t *conn, fnr_frame_writer_stream_t *stream)
{
    if (conn->conn_flag & FNR_CONN_FLAG_CAN_SEND_1RTT) {
        return {FNR_PTYPE_SHORT_HEADER, false};
    }
    if (conn->conn_type == FNR_CONN_TYPE_CLIENT && ready_to_send_early_data(conn) &&
        conn->conn_state == FNR_CONN_STATE_C_INITIAL_SENT) {
        conn->conn_flag |= FNR_CONN_FLAG_HAS_0RTT;
        stream->zero_rtt = 1;
        return {FNR_PTYPE_0RTT, false};
    }
    return {FNR_PTYPE_SHORT_HEADER, true};
}

// Parks a 1-RTT packet written before 1-RTT may be sent; its DCID is rewritten at send time when
// the peer's ID was not settled yet.
void buff_1rtt_packet(fnr_conn_t *conn, fnr_packet_out_t *po)
{
    // The packet is unlinked from its current list before it joins the buffered one. It is linked
    // through a node of its own, so adding it first would damage the list it is still in.
    fnr_send_queue_remove_packet(po);
    fnr_send_queue_add_packet(po, &sndq(conn)->buffered_1rtt_list);
    if (!(conn->conn_flag & FNR_CONN_FLAG_DCID_OK)) {
        po->po_flag |= FNR_POF_DCID_NOT_DONE;
    }
}

uint64_t local_ack_delay_exponent(const fnr_conn_t *conn)
{
    return conn->local_settings != nullptr ? conn->local_settings->ack_delay_exponent : DEFAULT_ACK_DELAY_EXPONENT;
}

// Receive-window tuning of a client bidirectional stream before its first byte goes out.
int tune_initial_stream_window(fnr_conn_t *conn, fnr_frame_writer_stream_t *stream, uint32_t pkt_type)
{
    uint64_t old_win = stream->recv_window;
    uint64_t win;
    if (stream->recv_rate != 0) {
        // The window is the amount that arrives in one round trip. The divisor fits a rate per
        // second and a round trip in microseconds: 2000000 bytes per second over 50000
        // microseconds gives 100000 bytes. The clamp then lifts it to the configured initial
        // window or cuts it to the cap.
        win = stream->recv_rate * stream->max_srtt / 1000000;
        win = std::clamp<uint64_t>(win, conn->conn_settings.init_recv_window, STREAM_MAX_FC_WINDOW);
        fnr_log(FNR_LOG_DEBUG, conn->log,
                "|initial_fc_credit_update|stream:%ui|rate:%ui|srtt:%ui|old_fc_win:%ui|fc_win:%ui|",
                stream->stream_id, stream->recv_rate, stream->max_srtt, old_win, win);
    } else {
        win = STREAM_MAX_FC_WINDOW;
        fnr_log(FNR_LOG_DEBUG, conn->log, "|initial_fc_credit_update|stream:%ui|no_rate_limit|old_fc_win:%ui|fc_win:%ui|",
                stream->stream_id, old_win, win);
    }
    stream->recv_window = win;
    // Credit the peer still holds, taken as 0 when the limit is not ahead of the read position,
    // since the unsigned difference would otherwise wrap. With a limit of 65536, nothing read and
    // a window of 100000, the credit is too small and the limit moves to 100000.
    uint64_t credit = stream->recv_max_data > stream->next_read_offset ? stream->recv_max_data - stream->next_read_offset : 0;
    // A peer that already holds at least the new window is told nothing. The larger recv_window
    // stays in effect for later updates.
    if (credit >= win) {
        return FNR_OK;
    }
    stream->recv_max_data = stream->next_read_offset + win;
    fnr_log(FNR_LOG_DEBUG, conn->log,
            "|initial_fc_credit_update|stream:%ui|new_max_data:%ui|stream_max_recv_offset:%ui|next_read_offset:%ui|"
            "window_size:%ui|pkt_type:%d|",
            stream->stream_id, stream->recv_max_data, stream->recv_max_data, stream->next_read_offset, win,
            static_cast<int>(pkt_type));
    // The update uses the packet type of the data about to be written, so it can also travel in
    // 0-RTT. A failure here stops fnr_write_stream_frame_to_packet before any data is written.
    return fnr_write_max_stream_data_to_packet(conn, stream->stream_id, stream->recv_max_data, pkt_type);
}

}  // namespace

// ---- packets ------------------------------------------------------------------------------

uint32_t fnr_write_packet_type_by_state(const fnr_conn_t *conn, uint32_t pkt_type)
{
    // Only the placeholder is resolved from the connection state; an explicit type is passed
    // through. Calling it again on a resolved type therefore changes nothing.
    if (pkt_type != FNR_PTYPE_BY_STATE) {
        return pkt_type;
    }
    return fnr_conn_state_to_pkt_type(conn);
}

int fnr_write_packet_header(fnr_conn_t *conn, fnr_packet_out_t *po)
{
    // A packet with bytes in it already has its header. This makes the call harmless on packets
    // that are reused for further frames.
    if (po->po_sz != 0) {
        return FNR_OK;
    }
    fnr_cid_t none{};
    // Without a connection ID set the empty `none` stands in, so the generators get a valid
    // pointer and a length of 0.
    const fnr_cid_t *dcid = conn->dcid_set != nullptr ? &conn->dcid_set->user_cid : &none;
    const fnr_cid_t *scid = conn->scid_set != nullptr ? &conn->scid_set->user_cid : &none;
    fnr_pkt_out_header_t hdr{};
    hdr.pkt_type = po->pkt_type;
    hdr.buf = po->po_buf;
    // The header must fit the size the packet is meant to have as well as the memory behind it, so
    // the smaller of the two is the limit.
    hdr.room = std::min<uint64_t>(po->po_buf_size, po->po_buf_cap);
    int ret;
    if (po->pkt_type == FNR_PTYPE_SHORT_HEADER) {
        ret = fnr_packet_gen_short_header(&hdr, dcid->cid_buf, dcid->cid_len, FNR_PKTNO_LEN_CODE, po->pkt_num,
                                          conn->key_phase_send);
    } else {
        // Only a client's Initial carries a token; a server's has an empty one (RFC 9000 17.2.2),
        // although it keeps the token its client presented for the address check.
        const bool client = conn->conn_type == FNR_CONN_TYPE_CLIENT;
        ret = fnr_packet_gen_long_header(&hdr, dcid->cid_buf, dcid->cid_len, scid->cid_buf, scid->cid_len,
                                         client ? conn->conn_token : nullptr, client ? conn->conn_token_len : 0,
                                         conn->version, FNR_PKTNO_LEN_CODE, po->pkt_num);
    }
    if (ret < 0) {
        fnr_log(FNR_LOG_ERROR, conn->log, "|gen header error|%d|", ret);
        return ret;
    }
    if (po->pkt_type == FNR_PTYPE_INIT && conn->offered_version != 0 && conn->conn_type == FNR_CONN_TYPE_CLIENT) {
        // The version field follows the first byte; the offered version replaces the own one.
        const uint32_t v = conn->offered_version;
        // The shifts give network byte order whatever the host uses: version 0x00000001 becomes
        // the bytes 0, 0, 0, 1. The field has the same width in either version, so nothing after
        // it moves.
        const uint8_t field[4] = {uint8_t(v >> 24), uint8_t(v >> 16), uint8_t(v >> 8), uint8_t(v)};
        memcpy(po->po_buf + 1, field, sizeof(field));
    }
    po->po_pn_pos = hdr.pn_pos;
    po->po_payload = hdr.payload;
    // Until this line the packet counts as having no header. After a failure above, po_sz is still
    // 0 and the packet can be recycled or given a header later.
    po->po_sz += static_cast<uint32_t>(ret);
    return FNR_OK;
}

namespace {

// Last step shared by the packet getters. po_path_id goes back to 0 for new and reused packets
// alike, so a writer that binds its packet to a path has to do so afterwards. If the header cannot
// be written the packet is recycled and the caller gets null.
fnr_packet_out_t *finish_packet(fnr_conn_t *conn, fnr_packet_out_t *po)
{
    po->po_path_id = 0;
    if (po->po_sz == 0 && fnr_write_packet_header(conn, po) != FNR_OK) {
        fnr_log(FNR_LOG_ERROR, conn->log, "|fnr_write_packet_header error|");
        (void)fnr_packet_out_recycle_if_empty(sndq(conn), po);
        return nullptr;
    }
    return po;
}

}  // namespace

fnr_packet_out_t *fnr_write_new_packet(fnr_conn_t *conn, uint32_t pkt_type)
{
    // The type is settled before the queue is asked, because both the packet and its header are
    // built for a concrete type, not for the placeholder.
    pkt_type = fnr_write_packet_type_by_state(conn, pkt_type);
    fnr_packet_out_t *po = fnr_packet_out_get_and_insert_send(sndq(conn), pkt_type);
    if (po == nullptr) {
        fnr_log(FNR_LOG_ERROR, conn->log, "|fnr_packet_out_get_and_insert_send error|");
        return nullptr;
    }
    return finish_packet(conn, po);
}

fnr_packet_out_t *fnr_write_new_packet_short(fnr_conn_t *conn)
{
    return fnr_write_new_packet(conn, FNR_PTYPE_SHORT_HEADER);
}

fnr_packet_out_t *fnr_write_packet(fnr_conn_t *conn, uint32_t pkt_type, uint64_t need)
{
    pkt_type = fnr_write_packet_type_by_state(conn, pkt_type);
    // Unlike fnr_write_new_packet, this passes the needed room to the queue and may get back a
    // packet that already holds frames. finish_packet then finds po_sz above 0 and leaves the
    // header alone.
    fnr_packet_out_t *po = fnr_send_queue_get_packet_out(sndq(conn), need, pkt_type);
    if (po == nullptr) {
        fnr_log(FNR_LOG_ERROR, conn->log, "|fnr_send_queue_get_packet_out error|");
        return nullptr;
    }
    return finish_packet(conn, po);
}

fnr_packet_out_t *fnr_write_packet_for_stream(fnr_conn_t *conn, uint32_t pkt_type, uint64_t need,
                                              const fnr_frame_writer_stream_t *stream)
{
    pkt_type = fnr_write_packet_type_by_state(conn, pkt_type);
    // The 0-RTT counter goes in by address, so the queue can update it. The datagram writer, which
    // takes new packets instead, counts its 0-RTT packets itself.
    fnr_packet_out_t *po = fnr_send_queue_get_packet_out_for_stream(sndq(conn), need, pkt_type, stream->stream_id,
                                                                    stream->high_pri != 0, &conn->zero_rtt_count);
    if (po == nullptr) {
        fnr_log(FNR_LOG_ERROR, conn->log, "|fnr_send_queue_get_packet_out_for_stream error|");
        return nullptr;
    }
    return finish_packet(conn, po);
}

void fnr_packet_out_chain_append(fnr_packet_out_t *po, fnr_packet_out_t **first, fnr_packet_out_t **last,
                                 uint32_t *count)
{
    // The helper keeps the two ends and the count and does not link the packets to one another.
    // The caller starts with a null *first and a count of 0; after the first packet both ends
    // point to it.
    if (*first == nullptr) {
        *first = po;
    }
    *last = po;
    (*count)++;
}

// ---- control writers -------------------------------------------------------------------------

int fnr_write_ping_to_packet(fnr_conn_t *conn, const uint64_t *path_id, uint64_t user_data, bool notify,
                             fnr_ping_record_t *ping_record)
{
    fnr_packet_out_t *po = nullptr;
    int ret = write_own_packet(conn, FNR_PTYPE_BY_STATE, mask(FNR_FRAME_TYPE_PING), "fnr_gen_ping_frame", true,
                               [](uint8_t *p, const uint8_t *end) { return fnr_gen_ping_frame(p, end); }, &po);
    if (ret != FNR_OK) {
        return ret;
    }
    po->po_ping_user_data = user_data;
    // The caller's record is attached only when a notification is wanted. The packet then holds a
    // pointer to it, and the raised reference count accounts for that pointer.
    if (notify) {
        po->po_flag |= FNR_POF_NOTIFY;
        if (ping_record != nullptr) {
            po->po_ping_record = ping_record;
            ping_record->ref_count++;
        }
    }
    // A null path_id leaves the packet free to go out on any path. The path flag also keeps
    // shareable control frames and ACKs from the high-priority search out of this packet.
    if (path_id != nullptr) {
        po->po_path_flags |= FNR_PO_PATH_PING;
        po->po_path_id = *path_id;
    }
    // The request for a PING is cleared only once the frame is queued. An earlier return leaves
    // the flag set, so the PING remains wanted.
    conn->conn_flag &= ~FNR_CONN_FLAG_PING;
    return FNR_OK;
}

int fnr_write_pmtud_ping_to_packet(fnr_conn_t *conn, uint64_t path_id, uint32_t probe_size, uint32_t pkt_type)
{
    fnr_packet_out_t *po = fnr_write_new_packet(conn, pkt_type);
    if (po == nullptr) {
        fnr_log(FNR_LOG_ERROR, conn->log, "|fnr_write_new_packet error|");
        return FNR_ENOPACKET;
    }
    // Checked after the header is in, because the probe has to be at least as large as what is
    // already written and no larger than the buffer. With a 20-byte header and a 1500-byte buffer,
    // sizes 10 and 1600 both give FNR_EPMTUD.
    if (probe_size > po->po_buf_cap || probe_size < po->po_sz) {
        fnr_log(FNR_LOG_ERROR, conn->log, "|invalid PMTUD probing size|");
        (void)fnr_packet_out_recycle_if_empty(sndq(conn), po);
        return FNR_EPMTUD;
    }
    po->po_buf_size = probe_size;
    int ret = fnr_gen_ping_frame(write_pos(po), room_end(po));
    if (ret < 0) {
        return gen_failed(conn, po, "fnr_gen_ping_frame", ret);
    }
    commit(po, ret, mask(FNR_FRAME_TYPE_PING));
    po->po_path_id = path_id;
    po->po_path_flags |= FNR_PO_PATH_PMTUD;
    po->po_flag |= FNR_POF_PMTUD_PROBING;
    po->po_probe_size = conn->pmtud_probe_size;
    fnr_send_queue_move_to_high_pri(po, sndq(conn));
    return FNR_OK;
}

int fnr_write_conn_close_to_packet(fnr_conn_t *conn, uint64_t err_code, bool is_application)
{
    uint32_t pkt_type;
    uint64_t f = conn->conn_flag;
    // The close uses the highest level the peer is known to be able to read. A finished handshake
    // on this side alone is not enough: it must also be acknowledged or confirmed. Otherwise
    // Handshake is used when its send key exists, and Initial as the last resort.
    if (((f & FNR_CONN_FLAG_HSK_DONE) && (f & FNR_CONN_FLAG_HSK_ACKED)) || (f & FNR_CONN_FLAG_HSK_CONFIRMED)) {
        pkt_type = FNR_PTYPE_SHORT_HEADER;
    } else if (hsk_tx_key_ready(conn)) {
        pkt_type = FNR_PTYPE_HSK;
    } else {
        pkt_type = FNR_PTYPE_INIT;
    }
    uint64_t wire_code = 0;
    // The form is decided after the packet type because the application form of CONNECTION_CLOSE
    // is not allowed in Initial and Handshake packets. What goes on the wire is wire_code, which
    // can differ from err_code.
    bool app_form = fnr_conn_close_frame_form(is_application, static_cast<fnr_pkt_type_t>(pkt_type), err_code, &wire_code);
    return write_own_packet(conn, pkt_type, mask(FNR_FRAME_TYPE_CONNECTION_CLOSE), "fnr_gen_conn_close_frame", true,
                            [&](uint8_t *p, const uint8_t *end) {
                                return fnr_gen_conn_close_frame(p, end, wire_code, app_form, 0, nullptr, 0);
                            });
}

int fnr_write_reset_stream_to_packet(fnr_conn_t *conn, fnr_frame_writer_stream_t *stream, uint64_t err_code,
                                     uint64_t final_size)
{
    early_rule_t rule = early_rule(conn, stream);
    fnr_packet_out_t *po = nullptr;
    int ret = write_own_packet(conn, rule.pkt_type, mask(FNR_FRAME_TYPE_RESET_STREAM), "fnr_gen_reset_stream_frame",
                               false,
                               [&](uint8_t *p, const uint8_t *end) {
                                   return fnr_gen_reset_stream_frame(p, end, stream->stream_id, err_code, final_size);
                               },
                               &po);
    if (ret != FNR_OK) {
        return ret;
    }
    // The packet is new, so slot 0 is free and the count can simply be set to 1. ps_is_reset also
    // keeps the STREAM writer from extending this record as if it described data.
    fnr_po_stream_frame_t &sf = po->po_stream_frames[0];
    sf = fnr_po_stream_frame_t{};
    sf.ps_stream_id = stream->stream_id;
    sf.ps_has_data = 1;
    sf.ps_is_reset = 1;
    po->po_stream_frames_count = 1;
    // Parking comes after the frame and its record are complete, so the waiting packet needs no
    // further work on the stream when 1-RTT becomes possible.
    if (rule.park) {
        buff_1rtt_packet(conn, po);
    }
    stream->err_code = err_code;
    // The state only moves forward: a stream already at this state or a later one keeps its state
    // when another reset is written.
    if (stream->send_state < SEND_ST_RESET_SENT) {
        stream->send_state = SEND_ST_RESET_SENT;
    }
    // Only the first reset sets the time, so a repeated one does not move the start of the
    // measurement.
    if (stream->first_reset_time == 0) {
        stream->first_reset_time = fnr_clock_now();
    }
    fnr_log(FNR_LOG_DEBUG, conn->log, "|stream_id:%ui|stream_state_send:%d|", stream->stream_id,
            static_cast<int>(stream->send_state));
    return FNR_OK;
}

int fnr_write_stop_sending_to_packet(fnr_conn_t *conn, fnr_frame_writer_stream_t *stream, uint64_t err_code)
{
    // When the data has completely arrived there is nothing left to stop. The call succeeds
    // without a packet, so FNR_OK does not prove that a frame was queued.
    if (stream->recv_state >= RECV_ST_DATA_RECVD) {
        fnr_log(FNR_LOG_WARN, conn->log, "|beyond DATA_RECVD|stream_state_recv:%d|",
                static_cast<int>(stream->recv_state));
        return FNR_OK;
    }
    early_rule_t rule = early_rule(conn, stream);
    fnr_packet_out_t *po = nullptr;
    int ret = write_own_packet(conn, rule.pkt_type, mask(FNR_FRAME_TYPE_STOP_SENDING), "fnr_gen_stop_sending_frame",
                               false,
                               [&](uint8_t *p, const uint8_t *end) {
                                   return fnr_gen_stop_sending_frame(p, end, stream->stream_id, err_code);
                               },
                               &po);
    if (ret != FNR_OK) {
        // Failures are folded into FNR_ENOPACKET here, while the RESET_STREAM writer passes on the
        // generator's own code.
        return FNR_ENOPACKET;
    }
    if (rule.park) {
        buff_1rtt_packet(conn, po);
    }
    return FNR_OK;
}

int fnr_write_data_blocked_to_packet(fnr_conn_t *conn, uint64_t limit)
{
    return write_own_packet(conn, FNR_PTYPE_SHORT_HEADER, mask(FNR_FRAME_TYPE_DATA_BLOCKED),
                            "fnr_gen_data_blocked_frame", true,
                            [&](uint8_t *p, const uint8_t *end) { return fnr_gen_data_blocked_frame(p, end, limit); });
}

int fnr_write_stream_data_blocked_to_packet(fnr_conn_t *conn, uint64_t stream_id, uint64_t limit)
{
    return write_own_packet(conn, FNR_PTYPE_SHORT_HEADER, mask(FNR_FRAME_TYPE_STREAM_DATA_BLOCKED),
                            "fnr_gen_stream_data_blocked_frame", true, [&](uint8_t *p, const uint8_t *end) {
                                return fnr_gen_stream_data_blocked_frame(p, end, stream_id, limit);
                            });
}

int fnr_write_streams_blocked_to_packet(fnr_conn_t *conn, uint64_t limit, bool bidi)
{
    // The packet type follows the connection state, unlike the two other blocked frames, which ask
    // for a 1-RTT packet.
    return write_own_packet(conn, FNR_PTYPE_BY_STATE, mask(FNR_FRAME_TYPE_STREAMS_BLOCKED),
                            "fnr_gen_streams_blocked_frame", true, [&](uint8_t *p, const uint8_t *end) {
                                return fnr_gen_streams_blocked_frame(p, end, limit, bidi);
                            });
}

int fnr_write_max_data_to_packet(fnr_conn_t *conn, uint64_t max_data)
{
    return write_own_packet(conn, FNR_PTYPE_SHORT_HEADER, mask(FNR_FRAME_TYPE_MAX_DATA), "fnr_gen_max_data_frame",
                            true,
                            [&](uint8_t *p, const uint8_t *end) { return fnr_gen_max_data_frame(p, end, max_data); });
}

int fnr_write_max_stream_data_to_packet(fnr_conn_t *conn, uint64_t stream_id, uint64_t max_data, uint32_t pkt_type)
{
    // The caller chooses the packet type. The window tuning passes the type of the data it
    // precedes, while the answer to STREAM_DATA_BLOCKED leaves the choice to the connection state.
    return write_own_packet(conn, pkt_type, mask(FNR_FRAME_TYPE_MAX_STREAM_DATA), "fnr_gen_max_stream_data_frame", true,
                            [&](uint8_t *p, const uint8_t *end) {
                                return fnr_gen_max_stream_data_frame(p, end, stream_id, max_data);
                            });
}

int fnr_write_max_streams_to_packet(fnr_conn_t *conn, uint64_t max_streams, bool bidi)
{
    // Checked before a packet is taken, so a refused value leaves nothing behind in the send
    // queue. Exactly 2^60 is still allowed.
    if (max_streams > MAX_STREAMS_LIMIT) {
        fnr_log(FNR_LOG_ERROR, conn->log, "|fnr_write_max_streams_to_packet error|set max_stream:%ui", max_streams);
        return FNR_EPARAM;
    }
    fnr_log(FNR_LOG_DEBUG, conn->log, "|new_max_stream:%ui|", max_streams);
    return write_own_packet(conn, FNR_PTYPE_BY_STATE, mask(FNR_FRAME_TYPE_MAX_STREAMS), "fnr_gen_max_streams_frame",
                            true, [&](uint8_t *p, const uint8_t *end) {
                                return fnr_gen_max_streams_frame(p, end, max_streams, bidi);
                            });
}

int fnr_write_new_token_to_packet(fnr_conn_t *conn, fnr_write_gen_token_pt gen)
{
    uint8_t token[NEW_TOKEN_BUF_LEN];
    size_t token_len = 0;
    // The order of the tests matters: a null generator is caught before the call, and the length
    // is looked at only after the call succeeded. An empty token is refused because NEW_TOKEN must
    // not carry one, and a length above the buffer would make the frame read past it.
    if (gen == nullptr || gen(conn, token, sizeof(token), &token_len) != 0 || token_len == 0 ||
        token_len > sizeof(token)) {
        fnr_log(FNR_LOG_ERROR, conn->log, "|gen token failed|");
        return FNR_ENOPACKET;
    }
    // Type byte, length field and token. A token of 50 bytes has a one-byte length and needs 52
    // bytes; one of 100 bytes has a two-byte length and needs 103.
    uint64_t need = 1 + fnr_varint_len(token_len) + token_len;
    // First choice is a waiting control packet that holds no NEW_TOKEN yet. Failing that,
    // fnr_write_packet is asked with the same size, so the frame may still land behind others
    // instead of opening a packet.
    fnr_packet_out_t *po = shared_control_packet(conn, need, mask(FNR_FRAME_TYPE_NEW_TOKEN));
    if (po == nullptr) {
        po = fnr_write_packet(conn, FNR_PTYPE_SHORT_HEADER, need);
    }
    if (po == nullptr) {
        fnr_log(FNR_LOG_ERROR, conn->log, "|fnr_write_new_packet error|");
        return FNR_ENOPACKET;
    }
    int ret = fnr_gen_new_token_frame(write_pos(po), room_end(po), token, token_len);
    if (ret < 0) {
        return gen_failed(conn, po, "fnr_gen_new_token_frame", ret);
    }
    commit(po, ret, mask(FNR_FRAME_TYPE_NEW_TOKEN));
    fnr_send_queue_move_to_high_pri(po, sndq(conn));
    return FNR_OK;
}

int fnr_write_handshake_done_frame_to_packet(fnr_conn_t *conn)
{
    // HANDSHAKE_DONE is a bare type byte, hence a need of 1. A packet already holding one is
    // refused, and if no shareable packet waits, the null result makes write_own_packet take a new
    // one.
    return write_own_packet(
        conn, FNR_PTYPE_SHORT_HEADER, mask(FNR_FRAME_TYPE_HANDSHAKE_DONE), "fnr_gen_handshake_done_frame", true,
        [](uint8_t *p, const uint8_t *end) { return fnr_gen_handshake_done_frame(p, end); }, nullptr,
        shared_control_packet(conn, 1, mask(FNR_FRAME_TYPE_HANDSHAKE_DONE)));
}

// ---- data writers ----------------------------------------------------------------------------

int fnr_write_stream_frame_to_packet(fnr_conn_t *conn, fnr_frame_writer_stream_t *stream, uint32_t pkt_type,
                                     bool fin, const uint8_t *data, size_t len, size_t *written)
{
    if (written != nullptr) {
        *written = 0;
    }
    pkt_type = fnr_write_packet_type_by_state(conn, pkt_type);
    // These tests together mean that nothing of the stream has been written. The write time is
    // needed beside the offset because an empty first frame leaves the offset at 0, and without it
    // the tuning would run again.
    if (stream->stream_type == STREAM_CLIENT_BIDI && stream->send_offset == 0 && stream->first_write_time == 0 &&
        !stream->fin_written && conn->conn_settings.stream_rate_fc_on) {
        int ret = tune_initial_stream_window(conn, stream, pkt_type);
        if (ret != FNR_OK) {
            return ret;
        }
    }

    fnr_packet_out_t *po = fnr_write_packet_for_stream(conn, pkt_type, STREAM_FRAME_MIN_ROOM, stream);
    if (po == nullptr) {
        fnr_log(FNR_LOG_ERROR, conn->log, "|fnr_write_new_packet error|");
        return FNR_ENOPACKET;
    }

    // Contiguous data of the stream whose frame ends the packet extends that frame.
    fnr_po_stream_frame_t *last =
        po->po_stream_frames_count > 0 ? &po->po_stream_frames[po->po_stream_frames_count - 1] : nullptr;
    // Extending needs a Length field that can be rewritten, no FIN or reset, data that continues
    // exactly, and a frame that is still last in the packet. The 2 is the width of the Length
    // field: with the field at 30 and 100 bytes of data the frame ends at 132, so po_sz must be
    // 132. Any frame added behind it breaks the equality.
    bool extend = last != nullptr && last->ps_stream_id == stream->stream_id && last->ps_length_offset != 0 &&
                  !last->ps_is_fin && !last->ps_is_reset &&
                  last->ps_offset + last->ps_length == stream->send_offset &&
                  last->ps_length_offset + 2 + last->ps_length == po->po_sz;
    size_t w = 0;
    int ret;
    if (extend) {
        uint8_t fin_set = 0;
        // The extender gets the frame's type byte and the Length position relative to it, so it
        // can patch both in place while the new data goes in at the write position. That saves a
        // second frame header for the same stream.
        ret = fnr_stream_frame_extend(po->po_buf + last->ps_type_offset, last->ps_length_offset - last->ps_type_offset,
                                      write_pos(po), room_end(po), fin, data, len, &w, &fin_set);
        if (ret < 0) {
            return gen_failed(conn, po, "fnr_stream_frame_extend", ret);
        }
        // w counts stream bytes, while ret counts what the packet grew by. The record follows the
        // data, the packet size follows ret; mixing them would break the equality that the next
        // extension tests.
        last->ps_length += static_cast<uint32_t>(w);
        last->ps_is_fin = fin_set;
        commit(po, ret, mask(FNR_FRAME_TYPE_STREAM));
    }
    if (!extend) {
        // The record array has a fixed size, so a full one is refused before any bytes are
        // generated. A packet that already holds frames keeps them.
        if (po->po_stream_frames_count >= FNR_PO_STREAM_FRAMES_MAX) {
            return gen_failed(conn, po, "fnr_gen_stream_frame", FNR_ENOBUF);
        }
        fnr_stream_frame_layout_t layout{};
        // The start of the frame is saved before commit moves po_sz. The record's positions count
        // from the start of the buffer, while the generator reports them from the start of the
        // frame.
        uint32_t frame_at = po->po_sz;
        ret = fnr_gen_stream_frame(write_pos(po), room_end(po), stream->stream_id, stream->send_offset, fin, data, len,
                                   &w, &layout);
        if (ret < 0) {
            return gen_failed(conn, po, "fnr_gen_stream_frame", ret);
        }
        fnr_po_stream_frame_t &sf = po->po_stream_frames[po->po_stream_frames_count++];
        sf = fnr_po_stream_frame_t{};
        sf.ps_stream_id = stream->stream_id;
        sf.ps_offset = stream->send_offset;
        sf.ps_length = static_cast<uint32_t>(w);
        sf.ps_type_offset = frame_at;
        // 0 means there is no Length field to extend. It cannot be confused with a real position,
        // since a packet starts with its header. A frame at 40 whose Length lies 7 bytes in is
        // recorded as 47.
        sf.ps_length_offset = layout.has_len && layout.len_offset != 0 ? frame_at + static_cast<uint32_t>(layout.len_offset) : 0;
        sf.ps_has_data = 1;
        sf.ps_is_fin = layout.fin;
        // A STREAM frame without a Length runs to the end of the packet. The flag keeps an ACK
        // from being added behind it, where the receiver would read it as stream data.
        if (layout.stream_full) {
            po->po_flag |= FNR_POF_STREAM_FULL;
        }
        commit(po, ret, mask(FNR_FRAME_TYPE_STREAM));
    }

    // Both counters advance by what was written, not by what was offered. With 5000 bytes offered
    // and 1150 written they grow by 1150, and the caller learns through *written where to go on.
    stream->send_offset += w;
    conn->fc_data_sent += w;
    po->po_stream_id = stream->stream_id;
    po->po_stream_offset = stream->send_offset;
    // The clock is read only for the two time stamps, not for every packet.
    const bool first = stream->first_write_time == 0;
    // The stream is finished only when the offered data went in completely and the frame really
    // carries FIN. After a partial write the end is still to come, so fin_written stays clear and
    // a later call can set it.
    const bool fin_now = fin && w == len && po->po_stream_frames[po->po_stream_frames_count - 1].ps_is_fin;
    if (first || fin_now) {
        const uint64_t now = fnr_clock_now();
        if (first) {
            stream->first_write_time = now;
        }
        if (fin_now) {
            stream->fin_written = 1;
            stream->fin_write_time = now;
        }
    }
    if (written != nullptr) {
        *written = w;
    }
    return FNR_OK;
}

int fnr_write_datagram_frame_to_packet(fnr_conn_t *conn, uint32_t pkt_type, const uint8_t *data, size_t len,
                                       uint64_t *dgram_id, bool use_given_id, uint32_t qos, uint64_t path_id,
                                       bool on_path)
{
    // One buffer is treated as a list of a single part, so both entry points share one
    // implementation. The cast is needed because iovec has no const base pointer.
    const struct iovec part = {const_cast<uint8_t *>(data), len};
    return fnr_write_datagram_frame_iov_to_packet(conn, pkt_type, &part, 1, len, dgram_id, use_given_id, qos, path_id,
                                                  on_path);
}

int fnr_write_datagram_frame_iov_to_packet(fnr_conn_t *conn, uint32_t pkt_type, const struct iovec *parts,
                                           size_t count, size_t len, uint64_t *dgram_id, bool use_given_id,
                                           uint32_t qos, uint64_t path_id, bool on_path)
{
    fnr_packet_out_t *po = nullptr;
    int ret = write_own_packet(
        conn, pkt_type, mask(FNR_FRAME_TYPE_DATAGRAM), "fnr_gen_datagram_frame", false,
        [&](uint8_t *p, const uint8_t *end) { return fnr_gen_datagram_frame_iov(p, end, parts, count, len); }, &po);
    if (ret != FNR_OK) {
        return ret;
    }
    // A given ID is kept; otherwise the connection's counter supplies the next one and reports it
    // to a caller that passed a pointer. Asking for a given ID with a null pointer also falls back
    // to a new number.
    if (use_given_id && dgram_id != nullptr) {
        po->po_dgram_id = *dgram_id;
    } else {
        po->po_dgram_id = conn->next_dgram_id++;
        if (dgram_id != nullptr) {
            *dgram_id = po->po_dgram_id;
        }
    }
    if (po->pkt_type == FNR_PTYPE_0RTT) {
        conn->zero_rtt_count++;
    }
    // Values 0 to 2 go to the high class, 7 to the probing class, and the rest, 3 for example, to
    // the other class.
    po->po_flag |= qos < 3 ? FNR_POF_QOS_CLASS_HIGH : qos == 7 ? FNR_POF_QOS_CLASS_PROBING : FNR_POF_QOS_CLASS_OTHER;
    // Binding to a path takes precedence over expediting: a datagram with both stays where it was
    // queued. Expediting also needs a 1-RTT packet, so early data is not moved ahead.
    if (on_path) {
        po->po_path_id = path_id;
        po->po_path_flags |= FNR_PO_PATH_DATAGRAM;
    } else if (qos == FNR_DGRAM_QOS_EXPEDITE && po->pkt_type == FNR_PTYPE_SHORT_HEADER) {
        // First in line in the send list (its oldest end), ahead of the datagrams waiting there,
        // and at the front of its path's list once scheduled; the window and the pacer hold it
        // as any other.
        po->po_flag |= FNR_POF_EXPEDITED;
        fnr_send_queue_move_to_tail(po, &sndq(conn)->send_list);
    }
    // The values are copied from the connection now, so a later change there does not affect
    // datagrams that are already queued.
    po->po_flow_hash = conn->dgram_flow_hash;
    po->po_dscp = conn->dgram_dscp;
    return FNR_OK;
}

// ---- connection IDs --------------------------------------------------------------------------

namespace {

// Creates a local connection ID, registers it and announces it. The registration in the ID set and
// in the engine's table comes before the frame, since the peer may use the ID as soon as it has
// read it, and packets addressed to it must then find the connection.
int write_new_cid(fnr_conn_t *conn, uint64_t retire_prior_to, uint64_t path_id, bool mp, uint64_t peer_cid_limit)
{
    fnr_cid_inner_set_t *inner = conn->scid_set != nullptr ? fnr_cid_set_get_inner_set(conn->scid_set, path_id) : nullptr;
    if (inner == nullptr) {
        return FNR_ECID_GEN;
    }
    // The first ID of a new path keeps the current number.
    uint64_t seq = inner->largest_seq_num;
    // Path 0 and the frame without multipath always take the next number. On a new path with an
    // empty list and a largest number of 0, the first ID gets 0 and the one after it 1.
    if (!mp || path_id == 0 || inner->cid_head != nullptr) {
        seq = inner->largest_seq_num + 1;
        inner->largest_seq_num = seq;
    }

    fnr_cid_t cid{};
    if (fnr_generate_cid(conn->engine, &conn->scid_set->user_cid, &cid, seq) != FNR_OK) {
        fnr_log(FNR_LOG_WARN, conn->log, "|generate cid error|");
        return FNR_ECID_GEN;
    }
    const fnr_engine_config_t *cfg = conn->engine->config;
    // The reset token is derived from the ID and the engine's key. It is filled in before the set
    // and the frame generator get the ID, because the frame carries ID and token together.
    int ret = fnr_packet_gen_stateless_reset_token(&cid, cid.sr_token, FNR_RESET_TOKEN_LEN, cfg->reset_token_key,
                                                   cfg->reset_token_key_len);
    if (ret != FNR_OK) {
        fnr_log(FNR_LOG_ERROR, conn->log, "|gen sr_token error|%d|", ret);
        return ret;
    }
    // The peer's limit is passed along, so the set can refuse an ID beyond what the peer accepts.
    // Nothing has been written to a packet by then.
    ret = fnr_cid_set_insert_cid(conn->scid_set, &cid, FNR_CID_UNUSED, peer_cid_limit, path_id);
    if (ret != FNR_OK) {
        fnr_log(FNR_LOG_ERROR, conn->log, "|fnr_cid_set_insert_cid error|limit:%ui|unused:%i|used:%i|", peer_cid_limit,
                fnr_cid_set_get_unused_cnt(conn->scid_set, path_id), fnr_cid_set_get_used_cnt(conn->scid_set, path_id));
        return ret;
    }
    ret = fnr_insert_conns_hash(conn->engine->conns_hash, conn, cid.cid_buf, cid.cid_len);
    if (ret != FNR_OK) {
        fnr_log(FNR_LOG_ERROR, conn->log, "|insert new_cid into conns_hash failed|");
        return ret;
    }

    const uint32_t version = mp_version(conn);
    // The packet records the one ID it carries (po_cid_seq, for its acknowledgement): an ID
    // frame shares a packet only with frames of other kinds. Type, two varints (path ID,
    // sequence number, Retire Prior To), the ID and the reset token fit in need.
    const uint64_t need = 1 + 3 * 8 + 1 + cid.cid_len + FNR_RESET_TOKEN_LEN;
    const uint64_t cid_frames = mask(FNR_FRAME_TYPE_NEW_CONNECTION_ID) | mask(FNR_FRAME_TYPE_MP_NEW_CONN_ID);
    fnr_packet_out_t *po = nullptr;
    ret = write_own_packet(conn, FNR_PTYPE_SHORT_HEADER,
                           mask(mp ? FNR_FRAME_TYPE_MP_NEW_CONN_ID : FNR_FRAME_TYPE_NEW_CONNECTION_ID),
                           mp ? "fnr_gen_mp_new_conn_id_frame" : "fnr_gen_new_conn_id_frame", true,
                           [&](uint8_t *p, const uint8_t *end) {
                               return mp ? fnr_gen_mp_new_conn_id_frame(p, end, version, &cid, retire_prior_to, nullptr,
                                                                        path_id)
                                         : fnr_gen_new_conn_id_frame(p, end, &cid, retire_prior_to, nullptr);
                           },
                           &po, shared_control_packet(conn, need, cid_frames));
    if (ret != FNR_OK) {
        return ret;
    }
    // Number and path together identify the ID when the packet is acknowledged. Sequence numbers
    // run separately for each path, so with multipath the number alone would be ambiguous.
    po->po_cid_seq = seq;
    po->po_cid_path_id = mp ? static_cast<uint32_t>(path_id) : 0;
    // The reset token stays out of the log: whoever reads it could end the connection.
    if (mp) {
        fnr_log(FNR_LOG_DEBUG, conn->log, "|path_id:%ui|cid:%s|seq_num:%ui", path_id,
                fnr_scid_str(conn->engine, &cid), seq);
    } else {
        fnr_log(FNR_LOG_DEBUG, conn->log, "|gen_new_scid|cid:%s|seq_num:%ui", fnr_scid_str(conn->engine, &cid), seq);
    }
    return FNR_OK;
}

}  // namespace

int fnr_write_new_conn_id_frame_to_packet(fnr_conn_t *conn, uint64_t retire_prior_to, uint64_t peer_cid_limit)
{
    return write_new_cid(conn, retire_prior_to, 0, false, peer_cid_limit);
}

int fnr_write_mp_new_conn_id_frame_to_packet(fnr_conn_t *conn, uint64_t retire_prior_to, uint64_t path_id,
                                             uint64_t peer_cid_limit)
{
    return write_new_cid(conn, retire_prior_to, path_id, true, peer_cid_limit);
}

int fnr_frame_writer_write_new_cid(void *ctx, uint64_t path_id, uint64_t retire_prior_to, int mp)
{
    auto *c = static_cast<fnr_frame_writer_cid_ctx_t *>(ctx);
    // ctx must point to a fnr_frame_writer_cid_ctx_t, since the cast cannot check it. Without mp
    // the path_id argument is ignored and the ID belongs to path 0.
    return mp ? fnr_write_mp_new_conn_id_frame_to_packet(c->conn, retire_prior_to, path_id, c->peer_cid_limit)
              : fnr_write_new_conn_id_frame_to_packet(c->conn, retire_prior_to, c->peer_cid_limit);
}

namespace {

// The length test keeps an unset ID from matching: a zeroed one has sequence number 0 and path 0
// and would otherwise look like the first ID of path 0.
bool same_cid_seq(const fnr_cid_t *cid, uint64_t seq, uint64_t path_id)
{
    return cid->cid_len != 0 && cid->cid_seq_num == seq && cid->path_id == path_id;
}

int write_retire(fnr_conn_t *conn, uint64_t seq, uint64_t path_id, bool mp, fnr_cid_t *path_dcid)
{
    fnr_cid_set_t *set = conn->dcid_set;
    fnr_cid_t *user = &set->user_cid;
    // Decided before the set hands out a replacement, because the steps below may overwrite the
    // connection's current ID.
    bool user_is_retired = same_cid_seq(user, seq, path_id);
    if (path_dcid != nullptr && path_dcid->cid_seq_num == seq) {
        // The successor is fetched before the RETIRE frame is written. If none is available the
        // function returns here and no frame goes out, so the path never gives up an ID without
        // having another to send to.
        int ret = fnr_cid_set_get_unused_cid(set, path_dcid, path_id);
        if (ret != FNR_OK) {
            if (mp) {
                fnr_log(FNR_LOG_ERROR, conn->log, "|path:%ui|don't have available dcid|", path_id);
            } else {
                fnr_log(FNR_LOG_ERROR, conn->log, "|conn have no available dcid|");
            }
            return ret;
        }
        // The connection's own copy named the same ID, so it follows the path to the new one. Its
        // text form is refreshed with it, as it would otherwise still show the retired ID.
        if (user_is_retired) {
            fnr_cid_copy(user, path_dcid);
            fnr_cid_set_update_user_cid_str(set);
        }
    } else if (mp && path_dcid == nullptr && user_is_retired) {
        // The path is gone: the connection's own current ID of that path is replaced.
        fnr_cid_t next{};
        int ret = fnr_cid_set_get_unused_cid(set, &next, path_id);
        if (ret != FNR_OK) {
            fnr_log(FNR_LOG_ERROR, conn->log, "|path:%ui|don't have available dcid|", path_id);
            return ret;
        }
        fnr_cid_copy(user, &next);
        fnr_cid_set_update_user_cid_str(set);
    }
    // Used for the log only: the ID in use after the replacement, taken from the path when there
    // is one.
    const fnr_cid_t *now_cid = path_dcid != nullptr ? path_dcid : user;
    if (mp) {
        fnr_log(FNR_LOG_DEBUG, conn->log, "|get_new_dcid:%s|seq_num:%ui|path_id:%ui|",
                fnr_dcid_str(conn->engine, now_cid), seq, path_id);
    } else {
        fnr_log(FNR_LOG_DEBUG, conn->log, "|get_new_dcid:%s|seq_num:%ui|", fnr_dcid_str(conn->engine, now_cid), seq);
    }
    const uint32_t version = mp_version(conn);
    fnr_packet_out_t *po = nullptr;
    int ret = write_own_packet(conn, FNR_PTYPE_SHORT_HEADER,
                               mask(mp ? FNR_FRAME_TYPE_MP_RETIRE_CONN_ID : FNR_FRAME_TYPE_RETIRE_CONNECTION_ID),
                               mp ? "fnr_gen_mp_retire_conn_id_frame" : "fnr_gen_retire_conn_id_frame", true,
                               [&](uint8_t *p, const uint8_t *end) {
                                   return mp ? fnr_gen_mp_retire_conn_id_frame(p, end, version, seq, path_id)
                                             : fnr_gen_retire_conn_id_frame(p, end, seq);
                               },
                               &po);
    if (ret != FNR_OK) {
        return ret;
    }
    // Its own packet, so the record names the one ID it retires: its acknowledgement frees it.
    po->po_cid_seq = seq;
    po->po_cid_path_id = mp ? static_cast<uint32_t>(path_id) : 0;
    return FNR_OK;
}

}  // namespace

int fnr_write_retire_conn_id_frame_to_packet(fnr_conn_t *conn, uint64_t seq, fnr_cid_t *path_dcid)
{
    return write_retire(conn, seq, 0, false, path_dcid);
}

int fnr_write_mp_retire_conn_id_frame_to_packet(fnr_conn_t *conn, uint64_t seq, uint64_t path_id,
                                                fnr_cid_t *path_dcid)
{
    return write_retire(conn, seq, path_id, true, path_dcid);
}

// ---- paths -----------------------------------------------------------------------------------

int fnr_write_path_challenge_frame_to_packet(fnr_conn_t *conn, fnr_frame_writer_path_t *path, bool attach_status)
{
    fnr_packet_out_t *po = nullptr;
    int ret = write_own_packet(conn, FNR_PTYPE_SHORT_HEADER, mask(FNR_FRAME_TYPE_PATH_CHALLENGE),
                               "fnr_gen_path_challenge_frame", true,
                               [&](uint8_t *p, const uint8_t *end) {
                                   return fnr_gen_path_challenge_frame(p, end, path->challenge_data);
                               },
                               &po);
    if (ret != FNR_OK) {
        return ret;
    }
    // The validation flag marks the packet as bound to its path. Shareable control frames and ACKs
    // keep out of it, so losing a challenge does not cost other frames.
    po->po_path_flags |= FNR_PO_PATH_VALIDATION;
    po->po_path_id = path->path_id;
    if (attach_status) {
        // The status number rises before the frame is built, and the packet remembers that number
        // together with the path it describes.
        path->status_seq++;
        po->po_seq = path->status_seq;
        po->po_status_path_id = path->path_id;
        ret = fnr_gen_path_status_frame(write_pos(po), room_end(po), mp_version(conn), path->path_id, path->status_seq,
                                        path->app_status);
        // A status frame that cannot be written is only logged. The challenge is already
        // committed, so the packet still goes out and the function reports success.
        if (ret < 0) {
            fnr_log(FNR_LOG_ERROR, conn->log, "|attach status error|%d|", ret);
        } else {
            commit(po, ret, path_status_bits(path->app_status));
            char buf[FNR_FRAME_TYPE_STR_BUF_LEN];
            fnr_log(FNR_LOG_DEBUG, conn->log, "|initial_path_status|status:%d|frames:%s|",
                    static_cast<int>(path->app_status), fnr_frame_type_to_str(buf, sizeof(buf), po->po_frame_types));
        }
    }
    return FNR_OK;
}

int fnr_write_path_response_frame_to_packet(fnr_conn_t *conn, uint64_t path_id, const uint8_t data[8],
                                            fnr_packet_out_t **out)
{
    fnr_packet_out_t *po = nullptr;
    int ret = write_own_packet(conn, FNR_PTYPE_SHORT_HEADER, mask(FNR_FRAME_TYPE_PATH_RESPONSE),
                               "fnr_gen_path_response_frame", true,
                               [&](uint8_t *p, const uint8_t *end) { return fnr_gen_path_response_frame(p, end, data); },
                               &po);
    if (ret != FNR_OK) {
        return ret;
    }
    po->po_path_flags |= FNR_PO_PATH_VALIDATION;
    // QUIC requires the response to leave on the path the challenge came in on, so the caller's
    // path is fixed here; the new packet would otherwise stay on path 0.
    po->po_path_id = path_id;
    if (out != nullptr) {
        *out = po;
    }
    return FNR_OK;
}

int fnr_write_path_abandon_frame_to_packet(fnr_conn_t *conn, uint64_t path_id, uint64_t err_code,
                                           uint64_t alt_path_id)
{
    fnr_packet_out_t *po = nullptr;
    const uint32_t version = mp_version(conn);
    int ret = write_own_packet(conn, FNR_PTYPE_SHORT_HEADER, mask(FNR_FRAME_TYPE_PATH_ABANDON),
                               "fnr_gen_path_abandon_frame", true,
                               [&](uint8_t *p, const uint8_t *end) {
                                   return fnr_gen_path_abandon_frame(p, end, version, path_id, err_code);
                               },
                               &po);
    if (ret != FNR_OK) {
        return ret;
    }
    // Two paths are involved: the frame names path_id as the one given up, while the packet
    // travels on alt_path_id. Giving up path 2 over path 0 puts 2 in the frame and 0 on the
    // packet.
    po->po_path_id = alt_path_id;
    fnr_log(FNR_LOG_DEBUG, conn->log, "|G-P14 abandon on alt-path|abandon:%ui|alt:%ui|", path_id, alt_path_id);
    return FNR_OK;
}

int fnr_write_path_status_frame_to_packet(fnr_conn_t *conn, fnr_frame_writer_path_t *path)
{
    // Each status of a path gets a higher number, so a receiver can tell a late, older status from
    // the current one. The number is used up even if the write fails; a gap does no harm, a
    // repeated number would.
    path->status_seq++;
    fnr_packet_out_t *po = nullptr;
    const uint32_t version = mp_version(conn);
    int ret = write_own_packet(conn, FNR_PTYPE_SHORT_HEADER, path_status_bits(path->app_status),
                               "fnr_gen_path_status_frame", true,
                               [&](uint8_t *p, const uint8_t *end) {
                                   return fnr_gen_path_status_frame(p, end, version, path->path_id, path->status_seq,
                                                                    path->app_status);
                               },
                               &po);
    if (ret != FNR_OK) {
        return ret;
    }
    po->po_seq = path->status_seq;
    po->po_status_path_id = path->path_id;
    fnr_log(FNR_LOG_DEBUG, conn->log, "|status=%d|", static_cast<int>(path->app_status));
    return FNR_OK;
}

int fnr_write_max_path_id_to_packet(fnr_conn_t *conn)
{
    const uint64_t max_path_id = conn->local_max_path_id;
    const uint32_t version = mp_version(conn);
    fnr_log(FNR_LOG_DEBUG, conn->log, "|set max_path_id:%ui|", max_path_id);
    int ret = write_own_packet(conn, FNR_PTYPE_SHORT_HEADER, mask(FNR_FRAME_TYPE_MAX_PATH_ID),
                               "fnr_gen_max_path_id_frame", true, [&](uint8_t *p, const uint8_t *end) {
                                   return fnr_gen_max_path_id_frame(p, end, version, max_path_id);
                               });
    // Whatever went wrong, the caller sees FNR_ENOPACKET, as with PATHS_BLOCKED below; the two
    // neighbouring writers for abandon and status return the original code.
    if (ret != FNR_OK) {
        return FNR_ENOPACKET;
    }
    fnr_log(FNR_LOG_DEBUG, conn->log, "|max_path_id:%ui|", max_path_id);
    return FNR_OK;
}

int fnr_write_paths_blocked_frame_to_packet(fnr_conn_t *conn, uint64_t max_path_id)
{
    fnr_packet_out_t *po = nullptr;
    int ret = write_own_packet(conn, FNR_PTYPE_SHORT_HEADER, mask(FNR_FRAME_TYPE_PATHS_BLOCKED),
                               "fnr_gen_paths_blocked_frame", true,
                               [&](uint8_t *p, const uint8_t *end) {
                                   return fnr_gen_paths_blocked_frame(p, end, max_path_id);
                               },
                               &po);
    if (ret != FNR_OK) {
        return FNR_ENOPACKET;
    }
    po->po_path_id = 0;
    return FNR_OK;
}

// ---- ACKs ------------------------------------------------------------------------------------

namespace {

// The ACK of path's space pns (form) into po at now, in the room up to end.
int write_ack(fnr_conn_t *conn, const fnr_ack_writer_path_t *path, uint32_t pns, fnr_packet_out_t *po,
              fnr_ack_form_t form, bool new_packet, uint64_t now, uint8_t *end)
{
    fnr_recv_record_t *rr = path->recv_record[pns];
    fnr_recv_timestamps_t *ring = path->recv_ts;
    // Timestamps that did not fit earlier are waiting for a packet with more room. Refusing a
    // shared packet with FNR_ENOBUF sends fnr_write_ack_or_mp_ack_or_ext_ack_to_packets on to a
    // new packet, where they get another chance.
    if (form == FNR_ACK_FORM_ACK_EXT && !new_packet && ring != nullptr && ring->report_pending) {
        return FNR_ENOBUF;
    }

    fnr_ack_range_t ranges[FNR_MAX_ACK_RANGE_CNT];
    size_t n = 0;
    // The copy stops at FNR_MAX_ACK_RANGE_CNT, which is also the size of the array. Ranges further
    // along in the record are left out of this ACK.
    for (const fnr_pktno_range_node_t *node = fnr_recv_record_first(rr); node != nullptr && n < FNR_MAX_ACK_RANGE_CNT;
         node = fnr_recv_record_next(rr, node)) {
        ranges[n++] = fnr_ack_range_t{node->range.low, node->range.high};
    }
    // The time the largest packet waited here, which the peer subtracts from its round-trip
    // sample. The field is scaled by the exponent: with 3, a delay of 8000 microseconds is sent as
    // 1000.
    const uint64_t delay = fnr_ack_delay_field(now, path->largest_recv_time[pns],
                                               static_cast<uint32_t>(local_ack_delay_exponent(conn)));
    const fnr_ack_ecn_t zero_ecn{};
    const fnr_ack_ecn_t *ecn = conn->conn_settings.ack_ecn_on ? &zero_ecn : nullptr;
    uint8_t has_gap = 0;
    uint64_t largest = 0;
    uint8_t *p = write_pos(po);
    int ret;
    uint64_t bit = mask(FNR_FRAME_TYPE_ACK);
    if (form == FNR_ACK_FORM_ACK_MP) {
        bit = mask(FNR_FRAME_TYPE_ACK_MP);
        ret = fnr_gen_ack_mp_frame(p, end, mp_version(conn), path->path_id, pns, ranges, n, delay, nullptr, &has_gap,
                                   &largest);
    } else if (form == FNR_ACK_FORM_ACK_EXT) {
        fnr_ack_ts_entry_t entries[FNR_RECV_TS_SLOTS];
        fnr_ack_ts_source_t src{};
        int count = fnr_recv_timestamps_count(ring);
        // The ring is read backwards to get the newest entry first: with a count of 3, entries 0,
        // 1 and 2 come from ring positions 2, 1 and 0.
        for (int i = 0; i < count; i++) {
            // newest first
            (void)fnr_recv_timestamps_get(ring, count - 1 - i, &entries[i].pkt_num, &entries[i].recv_time);
        }
        src.entries = count > 0 ? entries : nullptr;
        src.count = static_cast<uint32_t>(count);
        src.size_estimate = static_cast<uint32_t>(fnr_recv_timestamps_size_estimate(ring));
        src.max_count = static_cast<uint32_t>(conn->conn_settings.ack_timestamp_max_count);
        src.exponent = static_cast<uint32_t>(conn->conn_settings.ack_timestamp_exponent);
        src.conn_create_time = conn->conn_create_time;
        fnr_ack_ts_result_t res{};
        ret = fnr_gen_ack_ext_frame(p, end, ranges, n, delay, &src, &has_gap, &largest, &res);
        // The ring changes only after the frame was generated. Reported entries are cleared so
        // they are not sent twice; entries that had to stay behind set the pending mark, which
        // makes the test at the top refuse the next shared packet.
        if (ret >= 0 && ring != nullptr) {
            if (res.reported) {
                fnr_recv_timestamps_clear(ring);
                fnr_recv_timestamps_set_report_pending(ring, 0);
            } else if (res.report_pending) {
                fnr_recv_timestamps_set_report_pending(ring, 1);
            }
        }
    } else {
        ret = fnr_gen_ack_frame(p, end, ranges, n, delay, ecn, &has_gap, &largest);
    }
    if (ret < 0) {
        (void)fnr_packet_out_recycle_if_empty(sndq(conn), po);
        return ret;
    }

    po->po_largest_ack = largest;
    po->po_path_id = path->path_id;
    po->po_path_flags |= FNR_PO_PATH_ACK;
    // Taken before commit, so it is the position of the ACK's first byte. The ACK can later be cut
    // out of a copy of the packet from there.
    po->po_ack_start = po->po_sz;
    commit(po, ret, bit);
    // From here on the ACK is in the packet, so the reasons for sending it are cleared. The
    // returns above come before this point and leave the counter and the due flags set, so the ACK
    // is still owed.
    path->ack_eliciting_pkt[pns] = 0;
    // The flag is rewritten by each ACK and so describes the latest one written, not the whole
    // connection.
    if (has_gap) {
        conn->conn_flag |= FNR_CONN_FLAG_HAS_GAP;
    } else {
        conn->conn_flag &= ~FNR_CONN_FLAG_HAS_GAP;
    }
    *path->status_flags &= ~fnr_path_ack_due_flag(pns);
    // The bit belongs to one path and one packet number space; other paths and spaces that still
    // owe an ACK keep theirs.
    conn->ack_flag &= ~fnr_conn_ack_flag_bit(path->path_index, pns);
    (*path->ack_frames_sent)++;
    if (form == FNR_ACK_FORM_ACK_MP) {
        fnr_log(FNR_LOG_DEBUG, conn->log, "|path:%ui|ack_size:%ui|", path->path_id, static_cast<uint64_t>(ret));
    } else {
        fnr_log(FNR_LOG_DEBUG, conn->log, "|ack_size:%ui|path:%ui|path_largest_recv:%ui|frame_largest_recv:%ui|",
                static_cast<uint64_t>(ret), path->path_id, fnr_recv_record_largest(rr), largest);
    }
    return FNR_OK;
}

// The form of the application space's ACK: ACK_MP with multipath; ACK_EXT when the peer takes
// receive timestamps and a ring of these paths holds entries; else ACK.
fnr_ack_form_t app_ack_form(const fnr_conn_t *conn, const fnr_ack_writer_path_t *const *paths, size_t n_paths)
{
    if (conn->enable_multipath == 1) {
        return FNR_ACK_FORM_ACK_MP;
    }
    if (conn->conn_settings.ack_timestamp_flags & 0x2) {
        // One path with timestamps is enough to select ACK_EXT for the whole call, even for listed
        // paths whose own ring is empty.
        for (size_t k = 0; k < n_paths; k++) {
            if (fnr_recv_timestamps_count(paths[k]->recv_ts) > 0) {
                return FNR_ACK_FORM_ACK_EXT;
            }
        }
    }
    return FNR_ACK_FORM_ACK;
}

}  // namespace

int fnr_write_ack_to_one_packet(fnr_conn_t *conn, const fnr_ack_writer_path_t *path, uint32_t pns,
                                fnr_packet_out_t *po, fnr_ack_form_t form, bool new_packet, uint64_t now)
{
    // This entry point grants the larger ACK room. fnr_write_pending_ack_to_packet calls write_ack
    // directly to stay within the ordinary room.
    return write_ack(conn, path, pns, po, form, new_packet, now, ack_room_end(po));
}

namespace {

// Whether an ACK of this path may join po: a packet of the space's type holding no ACK yet, not a
// repair packet, on the path, not ended by a Length-less STREAM frame.
bool ack_fits(const fnr_packet_out_t *po, const fnr_ack_writer_path_t *path, uint32_t pkt_type)
{
    const uint64_t refused =
        mask(FNR_FRAME_TYPE_ACK) | mask(FNR_FRAME_TYPE_ACK_MP) | mask(FNR_FRAME_TYPE_FEC_REPAIR);
    // The path comparison matters with several paths: an ACK placed in a packet of another path
    // would overwrite that packet's po_path_id.
    return po->pkt_type == pkt_type && (po->po_frame_types & refused) == 0 && po->po_path_id == path->path_id &&
           (po->po_flag & FNR_POF_STREAM_FULL) == 0;
}

// The packet an ACK of this path may ride in: the oldest packet scheduled on the path, or (not
// for ACK_MP) the oldest of the send list when the path has none scheduled; failing those (not
// for ACK_MP), the oldest high-priority packet of the space without STREAM frames that is bound
// to no path purpose (validation, probe, PMTUD, ping): the CRYPTO data of a handshake flight
// and the control frames after it, so the ACK of a peer's flight leaves with the answer to it
// instead of in a packet of its own, in the same send run (RFC 9000 12.4: a packet carries any
// mix of the frames its space allows). No writer appends to such a packet, so its ACK stays its
// last frame (a copy drops whatever follows the ACK, fnr_packet_out_remove_ack_frame).
fnr_packet_out_t *ack_candidate(fnr_conn_t *conn, const fnr_ack_writer_path_t *path, uint32_t pkt_type,
                                bool is_mp, bool *from_send_list)
{
    fnr_list_head_t *list = nullptr;
    *from_send_list = false;
    // Packets already scheduled on the path come first. If there are any, the send list is not
    // consulted, even when the oldest scheduled packet turns out not to fit.
    if (path->path_send_list != nullptr && !fnr_list_empty(path->path_send_list)) {
        list = path->path_send_list;
    } else if (!is_mp && !fnr_list_empty(&sndq(conn)->send_list)) {
        list = &sndq(conn)->send_list;
        *from_send_list = true;
    }
    if (list != nullptr) {
        // prev of the list head is the oldest packet, the next to leave. Only this one is tried,
        // so the ACK does not end up waiting behind others.
        fnr_packet_out_t *po = fnr_packet_out_from_link(list->prev);
        if (ack_fits(po, path, pkt_type)) {
            return po;
        }
    }
    if (is_mp) {
        return nullptr;
    }
    const fnr_list_head_t *high = &sndq(conn)->high_pri_list;
    for (fnr_list_head_t *node = high->prev; node != high; node = node->prev) {
        fnr_packet_out_t *po = fnr_packet_out_from_link(node);
        if (ack_fits(po, path, pkt_type) && po->po_path_flags == 0 && po->po_stream_frames_count == 0 &&
            (po->po_frame_types & mask(FNR_FRAME_TYPE_STREAM)) == 0 &&
            (po->po_flag & (FNR_POF_NOTIFY | FNR_POF_PMTUD_PROBING | FNR_POF_PAD_LIMITED)) == 0) {
            *from_send_list = true;
            return po;
        }
    }
    return nullptr;
}

}  // namespace

int fnr_write_ack_or_mp_ack_or_ext_ack_to_packets(fnr_conn_t *conn, fnr_ack_writer_path_t *const *paths,
                                                  size_t n_paths)
{
    // Indexed by packet number space: an ACK has to travel in the packet type of the space it
    // acknowledges.
    static constexpr uint32_t TYPE_OF_PNS[FNR_PNS_N] = {FNR_PTYPE_INIT, FNR_PTYPE_HSK, FNR_PTYPE_SHORT_HEADER};
    bool app_form_chosen = false;
    fnr_ack_form_t app_form = FNR_ACK_FORM_ACK;
    // One reading of the clock serves the whole run, so the delays reported for different paths
    // and spaces refer to the same moment.
    const uint64_t now = fnr_clock_now();

    for (size_t i = 0; i < n_paths; i++) {
        const fnr_ack_writer_path_t *path = paths[i];
        if (!path->can_send) {
            continue;
        }
        for (uint32_t pns = 0; pns < FNR_PNS_N; pns++) {
            // An ACK needs a due flag, at least one received packet to report, and a space whose
            // keys still exist. An empty record would give a frame without ranges, which the
            // format cannot express.
            if ((*path->status_flags & fnr_path_ack_due_flag(pns)) == 0 || path->recv_record[pns]->count == 0 ||
                fnr_conn_space_discarded(conn, pns)) {
                continue;
            }
            fnr_ack_form_t form = FNR_ACK_FORM_ACK;
            if (pns == FNR_PNS_APP_DATA) {
                // The form is chosen once, when the first application ACK comes up, and kept for
                // the run. Writing an ACK_EXT can empty a ring, so deciding again for each path
                // could give later paths a different form.
                if (!app_form_chosen) {
                    app_form_chosen = true;
                    app_form = app_ack_form(conn, paths, n_paths);
                }
                form = app_form;
            }
            const uint32_t pkt_type = TYPE_OF_PNS[pns];
            bool from_send_list = false;
            fnr_packet_out_t *po = ack_candidate(conn, path, pkt_type, form == FNR_ACK_FORM_ACK_MP, &from_send_list);
            // Starting with FNR_ENOBUF lets a missing candidate and a full one take the same way
            // to a new packet. Any other error from the candidate ends the run.
            int ret = FNR_ENOBUF;
            if (po != nullptr) {
                ret = fnr_write_ack_to_one_packet(conn, path, pns, po, form, false, now);
                if (ret == FNR_ENOBUF) {
                    if (from_send_list) {
                        fnr_log(FNR_LOG_DEBUG, conn->log, "|fnr_write_ack_to_one_packet try new packet|");
                    } else {
                        fnr_log(FNR_LOG_DEBUG, conn->log,
                                "|fnr_write_ack_or_mp_ack_or_ext_ack_to_one_packet try new packet|");
                    }
                } else if (ret != FNR_OK) {
                    return ret;
                }
            }
            if (ret == FNR_ENOBUF) {
                po = fnr_write_new_packet(conn, pkt_type);
                if (po == nullptr) {
                    fnr_log(FNR_LOG_ERROR, conn->log, "|fnr_write_new_packet error|");
                    return FNR_ENOPACKET;
                }
                // With new_packet set, the pending-timestamp test no longer applies. A failure now
                // is final, as there is no roomier packet to try.
                ret = fnr_write_ack_to_one_packet(conn, path, pns, po, form, true, now);
                if (ret != FNR_OK) {
                    fnr_log(FNR_LOG_ERROR, conn->log,
                            "|fnr_write_ack_or_mp_ack_or_ext_ack_to_one_packet write to new packet error|ret:%d|"
                            "is_mp_ack:%d|is_ext_ack:%d|",
                            ret, static_cast<int>(form == FNR_ACK_FORM_ACK_MP),
                            static_cast<int>(form == FNR_ACK_FORM_ACK_EXT));
                    return ret;
                }
                // Only the new packet is moved forward. An ACK that joined a waiting packet leaves
                // when that packet does.
                fnr_send_queue_move_to_high_pri(po, sndq(conn));
            }
            fnr_log(FNR_LOG_DEBUG, conn->log, "|path:%ui|pns:%d|", path->path_id, static_cast<int>(pns));
        }
    }
    return FNR_OK;
}

int fnr_write_pending_ack_to_packet(fnr_conn_t *conn, const fnr_ack_writer_path_t *path, fnr_packet_out_t *po,
                                    uint64_t now)
{
    constexpr uint32_t pns = FNR_PNS_APP_DATA;
    // A probe of the path's size or its reachability may well be lost: its loss must not take
    // an acknowledgement with it.
    constexpr uint32_t path_purpose = FNR_PO_PATH_VALIDATION | FNR_PO_PATH_PMTUD;
    // Application data only: the control frames a receiver sends in step with what arrives (flow
    // control, connection IDs) would add acknowledgements beyond the ACK frequency, and answer a
    // sender's first flight sooner than its bandwidth samples can tell a burst from the rate.
    constexpr uint64_t app_data = mask(FNR_FRAME_TYPE_STREAM) | mask(FNR_FRAME_TYPE_DATAGRAM);
    // A packet that does not qualify is no error. The result is 0 and the ACK stays owed for the
    // regular writer.
    if (po->pkt_type != FNR_PTYPE_SHORT_HEADER || (po->po_frame_types & app_data) == 0 ||
        !ack_fits(po, path, FNR_PTYPE_SHORT_HEADER) || (po->po_path_flags & path_purpose) != 0 ||
        (po->po_flag & (FNR_POF_PMTUD_PROBING | FNR_POF_PAD_LIMITED)) != 0) {
        return 0;
    }
    const bool due = (*path->status_flags & fnr_path_ack_due_flag(pns)) != 0;
    // The ACK may go early: one ack-eliciting packet received is enough even if the ACK is not yet
    // due. With neither that nor the due flag there is nothing the peer waits for.
    if ((!due && path->ack_eliciting_pkt[pns] == 0) || path->recv_record[pns]->count == 0 ||
        fnr_conn_space_discarded(conn, pns)) {
        return 0;
    }
    // Only the room the packet was built with: the frames already in it keep their place.
    int ret = write_ack(conn, path, pns, po, app_ack_form(conn, &path, 1), false, now, room_end(po));
    // A full packet only means that the ACK goes another way. write_ack clears its flags after a
    // successful write, so the ACK is still owed when 0 is returned.
    if (ret == FNR_ENOBUF) {
        return 0;
    }
    if (ret != FNR_OK) {
        return ret;
    }
    // The delayed-ACK timer would now fire for packets that have just been acknowledged, so it is
    // stopped. This happens only after success; on the other returns it keeps running and still
    // brings the ACK out.
    fnr_timer_unset(path->timers, FNR_TIMER_ACK_01RTT);
    fnr_log(FNR_LOG_DEBUG, conn->log, "|ack with packet|path:%ui|frame_types:%xi|", path->path_id,
            po->po_frame_types);
    return 1;
}
