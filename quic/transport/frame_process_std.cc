// Handlers of the connection-level frames.
//
// Each handler parses its frame at packet_in->pos with the codec, moves pos past it, records the
// frame's bit in the packet's frame-type set and applies the frame. Wire rules are raised on the
// connection with fnr_conn_raise_error (the first error wins) before the negative result.
//
// Connection IDs from the peer (NEW_CONNECTION_ID). The IDs that Retire Prior To retires stop
// counting against the local limit before the new ID is counted, and the new ID is in the set
// before the retired ones are replaced: a peer that rotates its only ID in use
// (sequence n + 1, Retire Prior To n + 1) is followed without running out of IDs. An ID enters
// the engine's tables only together with the set, so the set always names every table entry the
// connection owns (they are removed by walking it).
#include <algorithm>
#include <cstring>

#include "quic/common/clock.h"
#include "quic/common/log.h"
#include "quic/include/fnr_result.h"
#include "quic/multipath/path.h"
#include "quic/recovery/ack_processing.h"
#include "quic/recovery/send_ctl.h"
#include "quic/transport/cid.h"
#include "quic/transport/conn.h"
#include "quic/transport/conn_cid.h"
#include "quic/transport/conn_close.h"
#include "quic/transport/conn_ops.h"
#include "quic/transport/engine.h"
#include "quic/transport/engine_tables.h"
#include "quic/transport/datagram.h"
#include "quic/transport/frame.h"
#include "quic/transport/frame_mp.h"
#include "quic/transport/frame_process.h"
#include "quic/transport/frame_process_std.h"
#include "quic/transport/frame_writer.h"
#include "quic/transport/packet_in.h"
#include "quic/transport/timer.h"
#include "quic/transport/transport_params.h"

namespace {

// A PATH_CHALLENGE in a smaller datagram proves nothing about the path's MTU.
constexpr uint64_t kMinChallengeDatagram = 1200;
// What sealing adds to a packet's plaintext at most (the AEAD tag, packet-number growth).
constexpr size_t kSealOverhead = 16 + 4;
// PATH_ABANDON error code of a path this side lacks the resources to open.
constexpr uint64_t kPathResourceLimitReached = 0x3e75;
// A NEW_CONNECTION_ID's reset token length.
constexpr size_t kResetTokenLen = 16;

void set_frame_bit(fnr_packet_in_t *packet_in, fnr_frame_type_bit_t bit)
{
    packet_in->frame_types |= fnr_frame_type_mask(bit);
}

uint64_t packet_path_id(const fnr_packet_in_t *packet_in)
{
    return packet_in->path_id == UINT64_MAX ? 0 : packet_in->path_id;
}

uint64_t recv_time_or_now(const fnr_packet_in_t *packet_in)
{
    return packet_in->recv_time != 0 ? packet_in->recv_time : fnr_clock_now();
}

uint64_t peer_ack_delay_exponent(const fnr_conn_t *conn)
{
    return conn->remote_settings != nullptr ? conn->remote_settings->ack_delay_exponent : 3;
}

uint64_t local_cid_limit(const fnr_conn_t *conn)
{
    return conn->local_settings != nullptr ? conn->local_settings->active_connection_id_limit : 2;
}

// The path's PATH_RESPONSE packet that is still queued and unsealed, or NULL. The record is the
// writer's own packet, so its payload starts with the frame (type byte, then the 8 data bytes).
fnr_packet_out_t *unsent_path_response(fnr_path_t *path)
{
    fnr_packet_out_t *po = path->response_po;
    if (po == nullptr || po->po_gen != path->response_po_gen || po->po_sent_time != 0 ||
        (po->po_frame_types & fnr_frame_type_mask(FNR_FRAME_TYPE_PATH_RESPONSE)) == 0 || po->po_payload == nullptr ||
        po->po_payload[0] != FNR_FRAME_CODE_PATH_RESPONSE) {
        return nullptr;
    }
    return po;
}

// Retirements of the peer's IDs waiting to be acknowledged: past twice the local limit the peer
// is retiring faster than it acknowledges (RFC 9000 5.1.2), and the connection closes.
bool too_many_retiring(fnr_conn_t *conn)
{
    const fnr_cid_inner_set_t *inner = fnr_cid_set_get_inner_set(conn->dcid_set, 0);
    if (inner == nullptr || inner->retired_cnt <= 2 * local_cid_limit(conn)) {
        return false;
    }
    fnr_log(FNR_LOG_ERROR, conn->log, "|too many retired cids not acknowledged|retired:%ui|", inner->retired_cnt);
    (void)fnr_conn_raise_error(conn, FNR_TRANS_ERR_CONNECTION_ID_LIMIT_ERROR);
    return true;
}

// Hex text of a CID for log lines.
struct cid_text {
    char buf[FNR_CID_STR_LEN];
    explicit cid_text(const fnr_cid_t *cid) { fnr_cid_str_write(cid, buf, sizeof(buf)); }
};

// Hex text of 8 path-validation bytes.
struct challenge_text {
    char buf[17];
    explicit challenge_text(const uint8_t data[8])
    {
        static const char digits[] = "0123456789abcdef";
        for (int i = 0; i < 8; i++) {
            buf[2 * i] = digits[data[i] >> 4];
            buf[2 * i + 1] = digits[data[i] & 0xf];
        }
        buf[16] = '\0';
    }
};

// The ACK of a plain ACK or ACK_EXT: always packets of the initial path.
int apply_ack(fnr_conn_t *conn, fnr_packet_in_t *packet_in, const fnr_ack_info_t *info)
{
    fnr_path_t *path = conn->conn_initial_path;
    if (path == nullptr || path->send_ctl == nullptr || path->pn_ctl == nullptr) {
        fnr_log(FNR_LOG_ERROR, conn->log, "|fnr_send_ctl_on_ack_received error|");
        return FNR_EPARAM;
    }
    const int same_path = packet_path_id(packet_in) == path->path_id ? 1 : 0;
    const uint64_t recv_time = recv_time_or_now(packet_in);
    int r = fnr_send_ctl_on_ack_received(path->send_ctl, path->pn_ctl, conn->conn_send_queue, info, recv_time,
                                         same_path);
    if (r != FNR_OK) {
        fnr_log(FNR_LOG_ERROR, conn->log, "|fnr_send_ctl_on_ack_received error|");
        return r;
    }
    fnr_datagram_on_ack_received(conn, recv_time, info->ack_delay);
    return FNR_OK;
}

// The DCID path 0 sends with: the initial path's, or the connection's current one before paths.
fnr_cid_t *path0_dcid(fnr_conn_t *conn)
{
    return conn->conn_initial_path != nullptr ? &conn->conn_initial_path->dcid : &conn->dcid_set->user_cid;
}

// Enters a new peer CID into the engine's DCID and reset-token tables and then the DCID set as
// UNUSED. On a failure nothing of it stays behind.
int add_peer_cid(fnr_conn_t *conn, fnr_cid_t *cid)
{
    fnr_engine_t *engine = conn->engine;
    fnr_str_hash_table_t *dcid_table = engine != nullptr ? engine->conns_hash_dcid : nullptr;
    fnr_str_hash_table_t *token_table = engine != nullptr ? engine->conns_hash_sr_token : nullptr;

    bool in_dcid_table = false;
    if (dcid_table != nullptr) {
        int r = fnr_insert_conns_hash(dcid_table, conn, cid->cid_buf, cid->cid_len);
        if (r != FNR_OK) {
            fnr_log(FNR_LOG_ERROR, conn->log, "|insert new_cid into conns_hash_dcid failed|");
            return r;
        }
        in_dcid_table = true;
    }
    bool in_token_table = false;
    if (token_table != nullptr) {
        if (fnr_find_conns_hash(token_table, cid->sr_token, kResetTokenLen) != nullptr) {
            // The token itself is never logged.
            cid_text text(cid);
            fnr_log(FNR_LOG_ERROR, conn->log, "|sr_token conflict:%s", text.buf);
        } else {
            int r = fnr_insert_conns_hash(token_table, conn, cid->sr_token, kResetTokenLen);
            if (r != FNR_OK) {
                fnr_log(FNR_LOG_ERROR, conn->log, "|insert new_cid into conns_hash_sr_token failed|");
                if (in_dcid_table) {
                    (void)fnr_remove_conns_hash(dcid_table, conn, cid->cid_buf, cid->cid_len);
                }
                return r;
            }
            in_token_table = true;
        }
    }

    const uint64_t limit = local_cid_limit(conn);
    int r = fnr_cid_set_insert_cid(conn->dcid_set, cid, FNR_CID_UNUSED, limit, 0);
    if (r != FNR_OK) {
        if (in_dcid_table) {
            (void)fnr_remove_conns_hash(dcid_table, conn, cid->cid_buf, cid->cid_len);
        }
        if (in_token_table) {
            (void)fnr_remove_conns_hash(token_table, conn, cid->sr_token, kResetTokenLen);
        }
        if (r == FNR_ECID_LIMIT) {
            fnr_log(FNR_LOG_ERROR, conn->log, "|fnr_cid_set_insert_cid error|limit:%ui|unused:%i|used:%i|", limit,
                    fnr_cid_set_get_unused_cnt(conn->dcid_set, 0), fnr_cid_set_get_used_cnt(conn->dcid_set, 0));
            (void)fnr_conn_raise_error(conn, FNR_TRANS_ERR_CONNECTION_ID_LIMIT_ERROR);
            return FNR_EPROTO;
        }
        return r;
    }
    return FNR_OK;
}

}  // namespace

// ---- PADDING, PING -------------------------------------------------------------------------------

int fnr_process_padding_frame(fnr_conn_t *conn, fnr_packet_in_t *packet_in)
{
    fnr_log(FNR_LOG_DEBUG, conn->log, "|process padding|");
    int r = fnr_parse_padding_frame(packet_in->pos, packet_in->last);
    if (r < 0) {
        fnr_log(FNR_LOG_ERROR, conn->log, "|fnr_parse_padding_frame error|");
        return r;
    }
    packet_in->pos += r;
    set_frame_bit(packet_in, FNR_FRAME_TYPE_PADDING);
    return FNR_OK;
}

int fnr_process_ping_frame(fnr_conn_t *conn, fnr_packet_in_t *packet_in)
{
    int r = fnr_parse_ping_frame(packet_in->pos, packet_in->last);
    if (r < 0) {
        fnr_log(FNR_LOG_ERROR, conn->log, "|fnr_parse_ping_frame error|");
        return r;
    }
    packet_in->pos += r;
    set_frame_bit(packet_in, FNR_FRAME_TYPE_PING);
    return FNR_OK;
}

// ---- ACK, ACK_EXT ----------------------------------------------------------------------------------

int fnr_process_ack_frame(fnr_conn_t *conn, fnr_packet_in_t *packet_in)
{
    fnr_frame_ack_t ack{};
    int r = fnr_parse_ack_frame(packet_in->pos, packet_in->last, packet_in->pns,
                                static_cast<uint32_t>(peer_ack_delay_exponent(conn)), &ack);
    if (r < 0) {
        fnr_log(FNR_LOG_ERROR, conn->log, "|fnr_parse_ack_frame error|");
        return r;
    }
    packet_in->pos += r;
    set_frame_bit(packet_in, FNR_FRAME_TYPE_ACK);
    return apply_ack(conn, packet_in, &ack.info);
}

int fnr_process_ack_ext_frame(fnr_conn_t *conn, fnr_packet_in_t *packet_in)
{
    fnr_ack_ts_params_t params{};
    if (conn->local_settings != nullptr) {
        params.exponent = static_cast<uint32_t>(conn->local_settings->ack_timestamp_exponent);
        params.max_count = static_cast<uint32_t>(conn->local_settings->ack_timestamp_max_count);
    }
    params.base_time_ms = conn->conn_create_time / 1000;
    fnr_frame_ack_ext_t ext{};
    int r = fnr_parse_timestamps_in_ack_ext(packet_in->pos, packet_in->last, packet_in->pns,
                                            static_cast<uint32_t>(peer_ack_delay_exponent(conn)), &params, &ext);
    if (r < 0) {
        fnr_log(FNR_LOG_ERROR, conn->log, "|fnr_process_ack_ext_frame error|");
        return r;
    }
    packet_in->pos += r;
    set_frame_bit(packet_in, FNR_FRAME_TYPE_ACK);
    return apply_ack(conn, packet_in, &ext.ack.info);
}

// ---- CONNECTION_CLOSE, HANDSHAKE_DONE, NEW_TOKEN ---------------------------------------------------

int fnr_process_conn_close_frame(fnr_conn_t *conn, fnr_packet_in_t *packet_in)
{
    fnr_frame_conn_close_t f{};
    int r = fnr_parse_conn_close_frame(packet_in->pos, packet_in->last, &f);
    if (r < 0) {
        fnr_log(FNR_LOG_ERROR, conn->log, "|fnr_parse_conn_close_frame error|");
        return r;
    }
    packet_in->pos += r;
    set_frame_bit(packet_in, FNR_FRAME_TYPE_CONNECTION_CLOSE);
    if (conn->conn_close_recv_kind == 0) {
        conn->conn_close_recv_kind = f.is_application ? 2 : 1;
    }
    if (conn->conn_close_recv_time == 0) {
        conn->conn_close_recv_time = fnr_clock_now();
    }

    if (f.error_code != 0) {
        fnr_log(FNR_LOG_ERROR, conn->log, "|with err:0x%xi|", f.error_code);
        if (conn->conn_close_msg == nullptr) {
            conn->conn_close_msg = FNR_CLOSE_MSG_REMOTE_ERROR;
        }
        // Records the peer's code when none is recorded yet (ERROR, CLOSING_NOTIFY, the log line);
        // the close text set above stays.
        (void)fnr_conn_raise_error(conn, f.error_code);
    } else if (conn->conn_close_msg == nullptr) {
        conn->conn_close_msg = FNR_CLOSE_MSG_REMOTE_CLOSE;
    }

    if (conn->conn_state < FNR_CONN_STATE_CLOSING) {
        // Enters CLOSING (draining timer armed) and answers with one CONNECTION_CLOSE.
        if (fnr_conn_immediate_close(conn) != FNR_OK) {
            fnr_log(FNR_LOG_ERROR, conn->log, "|fnr_conn_immediate_close error|");
        }
    }
    if (conn->conn_state < FNR_CONN_STATE_DRAINING) {
        conn->conn_state = FNR_CONN_STATE_DRAINING;
    }
    fnr_conn_set_closing_notify(conn);
    return FNR_OK;
}

int fnr_process_handshake_done_frame(fnr_conn_t *conn, fnr_packet_in_t *packet_in)
{
    if (conn->conn_type == FNR_CONN_TYPE_SERVER) {
        fnr_log(FNR_LOG_ERROR, conn->log, "|fnr_process_handshake_done_frame error, server recv HANDSHAKE_DONE|");
        (void)fnr_conn_raise_error(conn, FNR_TRANS_ERR_PROTOCOL_VIOLATION);
        return FNR_EPROTO;
    }
    int r = fnr_parse_handshake_done_frame(packet_in->pos, packet_in->last);
    if (r < 0) {
        fnr_log(FNR_LOG_ERROR, conn->log, "|fnr_process_handshake_done_frame error|");
        return r;
    }
    packet_in->pos += r;
    set_frame_bit(packet_in, FNR_FRAME_TYPE_HANDSHAKE_DONE);
    conn->conn_flag |= FNR_CONN_FLAG_HSK_DONE_RECVD;
    return FNR_OK;
}

int fnr_process_new_token_frame(fnr_conn_t *conn, fnr_packet_in_t *packet_in)
{
    if (conn->conn_type == FNR_CONN_TYPE_SERVER) {
        // RFC 9000 19.7: only a server sends NEW_TOKEN.
        fnr_log(FNR_LOG_ERROR, conn->log, "|server recv NEW_TOKEN|");
        return fnr_conn_raise_error(conn, FNR_TRANS_ERR_PROTOCOL_VIOLATION);
    }
    fnr_frame_new_token_t f{};
    int r = fnr_parse_new_token_frame(packet_in->pos, packet_in->last, &f);
    if (r >= 0 && f.length > FNR_CONN_TOKEN_MAX) {
        r = FNR_ENOBUF;
    }
    if (r < 0) {
        fnr_log(FNR_LOG_ERROR, conn->log, "|fnr_parse_new_token_frame error|");
        return r;
    }
    packet_in->pos += r;
    set_frame_bit(packet_in, FNR_FRAME_TYPE_NEW_TOKEN);
    memcpy(conn->conn_token, f.token, f.length);
    conn->conn_token_len = static_cast<uint32_t>(f.length);
    if (conn->transport_cbs.save_token != nullptr) {
        conn->transport_cbs.save_token(conn->conn_token, conn->conn_token_len, conn->user_data);
    }
    return FNR_OK;
}

// ---- DATAGRAM --------------------------------------------------------------------------------------

int fnr_process_datagram_frame(fnr_conn_t *conn, fnr_packet_in_t *packet_in)
{
    const uint64_t local_max = conn->local_settings != nullptr ? conn->local_settings->max_datagram_frame_size : 0;
    if (local_max == 0) {
        fnr_log(FNR_LOG_ERROR, conn->log, "|the endpoint does not support datagram but receives a DATAGRAM frame|");
        (void)fnr_conn_raise_error(conn, FNR_TRANS_ERR_PROTOCOL_VIOLATION);
        return FNR_EPROTO;
    }
    fnr_frame_datagram_t f{};
    // Parsed without the size rule first, so that the size can be reported.
    int r = fnr_parse_datagram_frame(packet_in->pos, packet_in->last, UINT64_MAX, &f);
    if (r < 0) {
        fnr_log(FNR_LOG_ERROR, conn->log, "|fnr_parse_datagram_frame error|");
        return r;
    }
    if (static_cast<uint64_t>(r) > local_max) {
        fnr_log(FNR_LOG_ERROR, conn->log,
                "|the endpoint receives a DATAGRAM frame larger than max_datagram_frame_size|max_datagram_frame_size:%ud|frame_size:%ud|",
                static_cast<uint32_t>(local_max), static_cast<uint32_t>(f.length + 3));
        (void)fnr_conn_raise_error(conn, FNR_TRANS_ERR_PROTOCOL_VIOLATION);
        return FNR_EPROTO;
    }
    packet_in->pos += r;
    set_frame_bit(packet_in, FNR_FRAME_TYPE_DATAGRAM);
    conn->dgram_recv_count++;

    fnr_datagram_read_notify_pt notify = conn->app_proto_cbs.dgram_cbs.datagram_read_notify;
    if (notify != nullptr && (conn->conn_flag & FNR_CONN_FLAG_UPPER_CONN_EXIST) != 0) {
        // Received "now" (the intake's own reading): no time has passed in this step.
        const uint64_t now = conn->dgram_in_now != 0 ? conn->dgram_in_now : fnr_clock_now();
        const uint64_t delay = packet_in->recv_time != 0 && now > packet_in->recv_time ? now - packet_in->recv_time : 0;
        conn->dgram_in_path_id = packet_in->path_id;
        conn->dgram_in_notice = 1;
        notify(conn, conn->dgram_data, f.data, static_cast<size_t>(f.length), delay);
        conn->dgram_in_notice = 0;
    }
    fnr_log(FNR_LOG_DEBUG, conn->log, "|fnr_datagram_read|data_len:%z|", static_cast<size_t>(f.length));
    return FNR_OK;
}

// ---- NEW_CONNECTION_ID, RETIRE_CONNECTION_ID -------------------------------------------------------

int fnr_process_new_conn_id_frame(fnr_conn_t *conn, fnr_packet_in_t *packet_in)
{
    fnr_frame_new_conn_id_t f{};
    int r = fnr_parse_new_conn_id_frame(packet_in->pos, packet_in->last, &f);
    if (r < 0) {
        fnr_log(FNR_LOG_ERROR, conn->log, "|fnr_parse_new_conn_id_frame error|");
        if (r == FNR_EPROTO) {
            (void)fnr_conn_raise_error(conn, FNR_TRANS_ERR_FRAME_ENCODING_ERROR);
        }
        return r;
    }
    packet_in->pos += r;
    set_frame_bit(packet_in, FNR_FRAME_TYPE_NEW_CONNECTION_ID);

    fnr_cid_t *cid = &f.cid;
    cid->path_id = 0;
    const uint64_t seq = cid->cid_seq_num;
    const uint64_t rpt = f.retire_prior_to;
    {
        cid_text text(cid);
        fnr_log(FNR_LOG_DEBUG, conn->log, "|new_cid|cid:%s|seq_num:%ui|retire_prior_to:%ui|", text.buf, seq, rpt);
    }
    if (rpt > seq) {
        fnr_log(FNR_LOG_ERROR, conn->log, "|retire_prior_to:%ui greater than seq_num:%ui|", rpt, seq);
        (void)fnr_conn_raise_error(conn, FNR_TRANS_ERR_FRAME_ENCODING_ERROR);
        return FNR_EPROTO;
    }

    fnr_cid_set_t *set = conn->dcid_set;
    uint64_t &watermark = conn->dcid_retire_prior_to[0];
    if (seq < watermark) {
        fnr_log(FNR_LOG_DEBUG, conn->log, "|seq_num:%ui smaller than largest_retire_prior_to:%ui|", seq, watermark);
        if (fnr_cid_set_search_seq_in_path(set, seq, 0) != nullptr) {
            return FNR_OK;   // retired already; its RETIRE_CONNECTION_ID is on its way
        }
        // Kept as a RETIRED record only (in no table), so its retirement is counted and the
        // acknowledgement frees it.
        r = fnr_cid_set_insert_cid(set, cid, FNR_CID_RETIRED, UINT64_MAX, 0);
        if (r != FNR_OK) {
            return r;
        }
        if (too_many_retiring(conn)) {
            return FNR_ECID_LIMIT;
        }
        r = fnr_write_retire_conn_id_frame_to_packet(conn, seq, path0_dcid(conn));
        if (r != FNR_OK) {
            fnr_log(FNR_LOG_ERROR, conn->log, "|fnr_write_retire_conn_id_frame_to_packet error|");
        }
        return r;
    }

    // The IDs Retire Prior To gives up stop counting first ...
    uint64_t to_retire[64];
    size_t n_retire = 0;
    bool retire_overflow = false;
    if (rpt > watermark) {
        fnr_cid_inner_set_t *inner = fnr_cid_set_get_inner_set(set, 0);
        for (fnr_cid_node_t *n = inner != nullptr ? inner->cid_head : nullptr; n != nullptr; n = n->next) {
            const uint64_t s = n->cid.cid_seq_num;
            if (n->state >= FNR_CID_RETIRED || s < watermark || s >= rpt) {
                continue;
            }
            if (n_retire == sizeof(to_retire) / sizeof(to_retire[0])) {
                retire_overflow = true;  // cannot happen under a sane limit; the rest waits
                break;
            }
            if (fnr_cid_switch_to_next_state(set, n, FNR_CID_RETIRED, 0) == FNR_OK) {
                to_retire[n_retire++] = s;
            }
        }
        fnr_log(FNR_LOG_DEBUG, conn->log, "|retire_prior_to|%ui|increase to|%ui|", watermark, rpt);
        if (!retire_overflow) {
            watermark = rpt;
        }
        if (too_many_retiring(conn)) {
            return FNR_ECID_LIMIT;
        }
    }

    // ... then the new ID is counted (unless it is known) ...
    fnr_cid_t probe = *cid;
    if (fnr_cid_set_search_cid_in_path(set, &probe, 0) == nullptr) {
        r = add_peer_cid(conn, cid);
        if (r != FNR_OK) {
            return r;
        }
    }

    // ... and the retired ones are replaced and announced.
    for (size_t i = 0; i < n_retire; i++) {
        r = fnr_write_retire_conn_id_frame_to_packet(conn, to_retire[i], path0_dcid(conn));
        if (r != FNR_OK) {
            fnr_log(FNR_LOG_ERROR, conn->log, "|fnr_write_retire_conn_id_frame_to_packet error|");
            return r;
        }
    }
    return FNR_OK;
}

int fnr_process_retire_conn_id_frame(fnr_conn_t *conn, fnr_packet_in_t *packet_in)
{
    uint64_t seq = 0;
    int r = fnr_parse_retire_conn_id_frame(packet_in->pos, packet_in->last, &seq);
    if (r < 0) {
        fnr_log(FNR_LOG_ERROR, conn->log, "|fnr_parse_retire_conn_id_frame error|");
        return r;
    }
    packet_in->pos += r;
    set_frame_bit(packet_in, FNR_FRAME_TYPE_RETIRE_CONNECTION_ID);

    fnr_cid_set_t *set = conn->scid_set;
    const int64_t largest = fnr_cid_set_get_largest_seq(set, 0);
    if (largest < 0 || seq > static_cast<uint64_t>(largest)) {
        fnr_log(FNR_LOG_ERROR, conn->log, "|no match seq_num|seq:%ui|", seq);
        (void)fnr_conn_raise_error(conn, FNR_TRANS_ERR_PROTOCOL_VIOLATION);
        return FNR_EPROTO;
    }
    fnr_cid_node_t *node = fnr_cid_set_search_seq_in_path(set, seq, 0);
    if (node == nullptr) {
        fnr_log(FNR_LOG_DEBUG, conn->log, "|can't find scid with seq_num:%ui|", seq);
        return FNR_OK;
    }
    if (node->state >= FNR_CID_RETIRED) {
        return FNR_OK;
    }
    if (fnr_cid_cmp(&node->cid, &packet_in->dcid) == 0) {
        fnr_log(FNR_LOG_ERROR, conn->log, "|seq_num refer to pkt_dcid|");
        (void)fnr_conn_raise_error(conn, FNR_TRANS_ERR_PROTOCOL_VIOLATION);
        return FNR_EPROTO;
    }
    r = fnr_conn_set_cid_retired_ts(conn, node);
    if (r != FNR_OK) {
        fnr_log(FNR_LOG_ERROR, conn->log, "|fnr_conn_set_cid_retired_ts error|");
        return r;
    }
    if (fnr_cid_cmp(&node->cid, &set->user_cid) == 0) {
        r = fnr_conn_update_user_scid(conn);
        if (r != FNR_OK) {
            fnr_log(FNR_LOG_ERROR, conn->log, "|conn don't have other used scid, can't retire user_scid|");
            return r;
        }
        fnr_log(FNR_LOG_DEBUG, conn->log, "|switch scid to %ui|", set->user_cid.cid_seq_num);
    }
    return FNR_OK;
}

// ---- PATH_CHALLENGE, PATH_RESPONSE -----------------------------------------------------------------

int fnr_process_path_challenge_frame(fnr_conn_t *conn, fnr_packet_in_t *packet_in)
{
    fnr_frame_path_data_t f{};
    int r = fnr_parse_path_challenge_frame(packet_in->pos, packet_in->last, &f);
    if (r < 0) {
        fnr_log(FNR_LOG_ERROR, conn->log, "|fnr_parse_path_challenge_frame error|");
        return r;
    }
    packet_in->pos += r;
    set_frame_bit(packet_in, FNR_FRAME_TYPE_PATH_CHALLENGE);

    const uint64_t path_id = packet_path_id(packet_in);
    fnr_path_t *path = conn->enable_multipath ? fnr_conn_find_path_by_path_id(conn, path_id) : conn->conn_initial_path;
    if (path == nullptr) {
        if (conn->conn_type != FNR_CONN_TYPE_SERVER) {
            cid_text text(&packet_in->dcid);
            fnr_log(FNR_LOG_ERROR, conn->log, "|no path to challenge|dcid:%s|path_id:%ui|", text.buf, path_id);
            return FNR_OK;
        }
        // A path the peer opened that this side cannot open (yet) costs that path, never the
        // connection. Without a connection ID of the peer for it (its PATH_NEW_CONNECTION_ID
        // may still be on the way) the answer waits: the peer repeats its challenge. Anything
        // else (the path cap, an abandoned ID, memory) abandons the path on another one.
        if (conn->dcid_set == nullptr || !fnr_cid_set_has_unused_cid(conn->dcid_set, path_id)) {
            fnr_log(FNR_LOG_INFO, conn->log, "|no peer cid for new path yet, answer delayed|path_id:%ui|", path_id);
            return FNR_OK;
        }
        path = fnr_conn_create_path_inner(conn, &packet_in->dcid, nullptr, FNR_APP_PATH_STATUS_AVAILABLE, path_id);
        if (path == nullptr) {
            fnr_path_t *alt = fnr_conn_find_another_active_path(conn, nullptr);
            fnr_log(FNR_LOG_WARN, conn->log, "|cannot open the peer's path, abandoned|path_id:%ui|", path_id);
            if (alt != nullptr &&
                fnr_write_path_abandon_frame_to_packet(conn, path_id, kPathResourceLimitReached, alt->path_id) != 0) {
                fnr_log(FNR_LOG_ERROR, conn->log, "|fnr_write_path_abandon_frame_to_packet error|path_id:%ui|", path_id);
            }
            return FNR_OK;
        }
        conn->conn_flag |= FNR_CONN_FLAG_RECV_NEW_PATH;
        conn->peer_opened_path_id = path_id;
    }
    {
        challenge_text data(f.data);
        cid_text text(&packet_in->dcid);
        fnr_log(FNR_LOG_DEBUG, conn->log, "|path:%ui|state:%d|RECV path_challenge_data:%*s|cid:%s|", path->path_id,
                static_cast<int>(path->state), static_cast<size_t>(16), data.buf, text.buf);
    }

    // A server's peer that moved (a NAT rebinding, or a client probing a new address) is answered
    // on the path the challenge came on, i.e. at the new address, not on the path's validated one
    // (RFC 9000 8.2.2). The intake sends that answer once it has the address's budget of three
    // times what came from it (follow_rebinding); the newest challenge wins.
    if (conn->conn_type == FNR_CONN_TYPE_SERVER && conn->dgram_peer_addr != nullptr && path->peer_addrlen != 0 &&
        path->state == FNR_PATH_STATE_ACTIVE && !fnr_conn_has_path_with_addr(conn, conn->dgram_peer_addr)) {
        memcpy(path->rebinding_response_data, f.data, sizeof(f.data));
        path->rebinding_response_due = 1;
        fnr_log(FNR_LOG_DEBUG, conn->log, "|path:%ui|challenge from a new address, answered there|", path->path_id);
        return FNR_OK;
    }

    // A challenge may come in a small datagram: a peer that may send no more than three times
    // what it received from the address (a server probing a new path, or our new address after a
    // NAT rebinding) cannot pad it (RFC 9000 8.2.1). It is answered all the same (RFC 9000
    // 8.2.2): such a peer validates the path's MTU later with a full-size challenge of its own,
    // and this side's own challenge on the path is padded to full size.
    if (packet_in->size >= kMinChallengeDatagram || path->state <= FNR_PATH_STATE_ACTIVE) {
        // One PATH_RESPONSE waits per path: a response not sent yet answers the newest challenge
        // instead of a second one being queued, so however many challenges a packet (or a burst
        // of packets) carries, the peer gets at most one response per path and send run.
        if (fnr_packet_out_t *queued = unsent_path_response(path)) {
            memcpy(queued->po_payload + 1, f.data, sizeof(f.data));
            fnr_log(FNR_LOG_DEBUG, conn->log, "|path:%ui|queued PATH_RESPONSE answers the newest challenge|",
                    path->path_id);
            return FNR_OK;
        }
        fnr_packet_out_t *po = nullptr;
        r = fnr_write_path_response_frame_to_packet(conn, path->path_id, f.data, &po);
        if (r != FNR_OK) {
            fnr_log(FNR_LOG_ERROR, conn->log, "|fnr_write_path_response_frame_to_packet error|%d|", r);
            return r;
        }
        path->response_po = po;
        path->response_po_gen = po->po_gen;
        if (packet_in->size < kMinChallengeDatagram && conn->conn_type == FNR_CONN_TYPE_SERVER &&
            path->state < FNR_PATH_STATE_ACTIVE) {
            // The address is not validated yet: the answer is padded to no more than the
            // datagram that asked, which three times what came from there always allows.
            const size_t cap = packet_in->size > kSealOverhead ? packet_in->size - kSealOverhead : 0;
            po->po_flag |= FNR_POF_PAD_LIMITED;
            po->po_buf_size = static_cast<uint32_t>(std::max<size_t>(po->po_sz, std::min<size_t>(po->po_buf_size, cap)));
            fnr_log(FNR_LOG_DEBUG, conn->log, "|path:%ui|small PATH_CHALLENGE answered|buf_size:%uz|",
                    path->path_id, static_cast<size_t>(packet_in->size));
        }
        return FNR_OK;
    }
    fnr_log(FNR_LOG_WARN, conn->log, "|stray sub-1200 PATH_CHALLENGE, dropping|path_id:%ui|state:%d|buf_size:%uz|",
            path->path_id, static_cast<int>(path->state), static_cast<size_t>(packet_in->size));
    return FNR_OK;
}

int fnr_process_path_response_frame(fnr_conn_t *conn, fnr_packet_in_t *packet_in)
{
    fnr_frame_path_data_t f{};
    int r = fnr_parse_path_response_frame(packet_in->pos, packet_in->last, &f);
    if (r < 0) {
        fnr_log(FNR_LOG_ERROR, conn->log, "|fnr_parse_path_response_frame error|");
        return r;
    }
    packet_in->pos += r;
    set_frame_bit(packet_in, FNR_FRAME_TYPE_PATH_RESPONSE);

    const uint64_t path_id = packet_path_id(packet_in);
    fnr_path_t *path = nullptr;
    if (conn->enable_multipath) {
        path = fnr_conn_find_path_by_path_id(conn, path_id);
        if (path == nullptr) {
            cid_text text(&packet_in->dcid);
            fnr_log(FNR_LOG_INFO, conn->log, "|ingnore path response|pkt_dcid:%s|path_id:%ui|", text.buf, path_id);
            return FNR_OK;
        }
    } else {
        path = conn->conn_initial_path;
        if (path == nullptr) {
            return FNR_OK;
        }
    }
    {
        challenge_text data(f.data);
        fnr_log(FNR_LOG_DEBUG, conn->log, "|path:%ui|state:%d|RECV path_response_data:%*s|", path->path_id,
                static_cast<int>(path->state), static_cast<size_t>(16), data.buf);
    }
    if (memcmp(f.data, path->challenge_data, sizeof(f.data)) != 0) {
        fnr_log(FNR_LOG_INFO, conn->log, "|path:%ui|ignore|no match path challenge data|", path->path_id);
        return FNR_OK;
    }
    fnr_path_validate(path);

    if (conn->conn_type != FNR_CONN_TYPE_SERVER || path->rebinding_addrlen == 0 || !path->rebinding_challenged) {
        return FNR_OK;
    }
    // NAT rebinding: the challenge that went to the new address was answered, so the address
    // reaches the peer (a PATH_RESPONSE on any path validates the path the challenge took, RFC
    // 9000 8.2.2). The first such response moves the path at once; later packets go there.
    const bool had_addr = path->peer_addrlen != 0;
    const bool ip_changed = had_addr && !fnr_path_sockaddr_ip_equal(path->peer_addr, path->rebinding_addr);
    const uint32_t len = path->rebinding_addrlen <= FNR_PATH_ADDR_MAX ? path->rebinding_addrlen : FNR_PATH_ADDR_MAX;
    memcpy(path->peer_addr, path->rebinding_addr, len);
    path->peer_addrlen = len;
    path->addr_str_len = 0;
    if (ip_changed) {
        if (path->send_ctl != nullptr) {
            fnr_send_ctl_on_path_migration(path->send_ctl);
        }
    } else if (had_addr) {
        fnr_log(FNR_LOG_INFO, conn->log, "|path:%ui|REBINDING|port_only_retain|rfc9000_9.4|", path->path_id);
    }
    if (conn->enable_multipath && path->path_id != 0) {
        if (conn->transport_cbs.path_peer_addr_changed_notify != nullptr) {
            conn->transport_cbs.path_peer_addr_changed_notify(conn, path->path_id, conn->user_data);
        }
    } else {
        const uint32_t clen = len <= FNR_CONN_ADDR_MAX ? len : FNR_CONN_ADDR_MAX;
        memcpy(conn->peer_addr, path->rebinding_addr, clen);
        conn->peer_addrlen = clen;
        conn->addr_str_len = 0;
        fnr_log(FNR_LOG_INFO, conn->log, "|path:%ui|REBINDING|validate NAT rebinding addr|conn:%s|", path->path_id,
                conn->addr_str);
        if (conn->transport_cbs.peer_addr_changed_notify != nullptr) {
            conn->transport_cbs.peer_addr_changed_notify(conn, conn->user_data);
        }
    }
    path->rebinding_addrlen = 0;
    path->rebinding_pending = 0;
    path->rebinding_challenged = 0;
    path->rebinding_count++;
    if (path->send_ctl != nullptr) {
        fnr_timer_unset(&path->send_ctl->ctl_timer_manager, FNR_TIMER_NAT_REBINDING);
    }
    if (path->rebinding_small_challenge != 0) {
        // The amplification limit held the challenge below 1200 bytes, so the new address is
        // reachable but not proven to carry QUIC's minimum: a second challenge, padded to it,
        // now that the address is validated (RFC 9000 8.2.1). A path that cannot carry it loses
        // its full-size packets too, and the path-MTU logic falls back.
        path->rebinding_small_challenge = 0;
        size_t sent = 0;
        const int ret = fnr_conn_send_path_challenge(conn, path, 0, &sent);
        fnr_log(FNR_LOG_INFO, conn->log, "|REBINDING|path:%ui|padded PATH_CHALLENGE|ret:%d|size:%uz|", path->path_id,
                ret, sent);
    }
    return FNR_OK;
}
