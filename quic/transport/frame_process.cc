// The frame loop of one opened packet.
#include "quic/transport/frame_process.h"

#include "quic/common/varint.h"
#include "quic/multipath/path.h"
#include "quic/recovery/send_ctl.h"
#include "quic/transport/conn.h"
#include "quic/transport/conn_close.h"
#include "quic/transport/conn_recv.h"
#include "quic/transport/frame_any.h"
#include "quic/transport/frame_mp.h"
#include "quic/transport/frame_process_std.h"

namespace {

constexpr uint64_t PROTOCOL_VIOLATION = FNR_TRANS_ERR_PROTOCOL_VIOLATION;
constexpr uint64_t FRAME_ENCODING_ERROR = FNR_TRANS_ERR_FRAME_ENCODING_ERROR;

bool is_mp_code(uint64_t t)
{
    return fnr_frame_code_mp_version(t) != 0;
}

bool is_stream_code(uint64_t t) { return t >= 0x08 && t <= 0x0f; }

// The multipath version frames are read under: none while multipath is off.
uint32_t conn_mp_version(const fnr_conn_t *conn)
{
    return conn->enable_multipath ? conn->conn_settings.multipath_version : 0;
}

// RFC 9000 table 3 (with ACK_EXT as an ACK and DATAGRAM as RFC 9221 has it).
bool allowed_in_initial_or_handshake(uint64_t t)
{
    return t == 0x00 || t == 0x01 || t == 0x02 || t == 0x03 || t == 0x06 || t == FNR_FRAME_CODE_CONNECTION_CLOSE ||
           t == FNR_FRAME_CODE_ACK_EXT;
}

bool allowed_in_0rtt(uint64_t t)
{
    switch (t) {
    case 0x02: case 0x03: case 0x06: case 0x07: case 0x19: case 0x1b: case 0x1e:
    case FNR_FRAME_CODE_ACK_EXT:
        return false;
    default:
        return !is_mp_code(t);
    }
}

// The standard frame handlers by type; NULL for codes this loop does not know.
fnr_mp_frame_handler_pt std_handler(uint64_t t)
{
    if (is_stream_code(t)) {
        return fnr_process_stream_frame;
    }
    switch (t) {
    case 0x00: return fnr_process_padding_frame;
    case 0x01: return fnr_process_ping_frame;
    case 0x02: case 0x03: return fnr_process_ack_frame;
    case 0x04: return fnr_process_reset_stream_frame;
    case 0x05: return fnr_process_stop_sending_frame;
    case 0x06: return fnr_process_crypto_frame;
    case 0x07: return fnr_process_new_token_frame;
    case 0x10: return fnr_process_max_data_frame;
    case 0x11: return fnr_process_max_stream_data_frame;
    case 0x12: case 0x13: return fnr_process_max_streams_frame;
    case 0x14: return fnr_process_data_blocked_frame;
    case 0x15: return fnr_process_stream_data_blocked_frame;
    case 0x16: case 0x17: return fnr_process_streams_blocked_frame;
    case 0x18: return fnr_process_new_conn_id_frame;
    case 0x19: return fnr_process_retire_conn_id_frame;
    case 0x1a: return fnr_process_path_challenge_frame;
    case 0x1b: return fnr_process_path_response_frame;
    case 0x1c: case 0x1d: return fnr_process_conn_close_frame;
    case 0x1e: return fnr_process_handshake_done_frame;
    case 0x30: case 0x31: return fnr_process_datagram_frame;
    case FNR_FRAME_CODE_ACK_EXT: return fnr_process_ack_ext_frame;
    default: return nullptr;
    }
}

// Types still processed while CLOSING: CONNECTION_CLOSE and the version-10 ACK_MP forms.
bool processed_while_closing(uint64_t t)
{
    return t == 0x1c || t == 0x1d || t == FNR_FRAME_CODE_ACK_MP_V10 || t == FNR_FRAME_CODE_ACK_MP_ECN_V10;
}

// A frame not allowed in the packet's type: PROTOCOL_VIOLATION with the matching line.
int reject_in_pkt_type(fnr_conn_t *conn, const fnr_packet_in_t *packet_in, uint64_t t)
{
    if (is_mp_code(t)) {
        fnr_log(FNR_LOG_ERROR, conn->log, "|MP frame in non-1RTT pkt|frame_type:%xL|pkt_type:%d|", t,
                (int)packet_in->pkt_type);
        (void)fnr_conn_raise_error(conn, PROTOCOL_VIOLATION);
        return FNR_EFRAME;
    }
    if (is_stream_code(t)) {
        fnr_log(FNR_LOG_ERROR, conn->log, "|illegal STREAM frame in %s packet, close with PROTOCOL_VIOLATION|",
                fnr_pkt_type_to_str(packet_in->pkt_type));
        (void)fnr_conn_raise_error(conn, PROTOCOL_VIOLATION);
        return FNR_EPROTO;
    }
    if (t == 0x06) {
        fnr_log(FNR_LOG_ERROR, conn->log, "|reject CRYPTO frame in 0-RTT packet|RFC 9001 8.3|");
        (void)fnr_conn_raise_error(conn, PROTOCOL_VIOLATION);
        return FNR_EPROTO;
    }
    fnr_log(FNR_LOG_ERROR, conn->log, "|frame not allowed in packet type|frame_type:%xL|pkt_type:%s|", t,
            fnr_pkt_type_to_str(packet_in->pkt_type));
    (void)fnr_conn_raise_error(conn, PROTOCOL_VIOLATION);
    return FNR_EFRAME;
}

// 0x15228cff on a connection that is not version 10: parsed and dropped.
int drop_frozen_frame(fnr_conn_t *conn, fnr_packet_in_t *packet_in, uint64_t t)
{
    fnr_log(FNR_LOG_WARN, conn->log, "|MP_FROZEN ignored on draft-21 conn|v:%ud|f:%xL|",
            (uint32_t)conn->conn_settings.multipath_version, t);
    fnr_frame_path_status_t f{};
    int n = fnr_parse_path_status_frame(packet_in->pos, packet_in->last, &f);
    if (n < 0) {
        fnr_log(FNR_LOG_ERROR, conn->log, "|fnr_parse_path_status_frame error|");
        return n;
    }
    packet_in->pos += n;
    return 0;
}

}  // namespace

bool fnr_frame_allowed_in_pkt_type(uint64_t frame_type, uint32_t pkt_type)
{
    switch (pkt_type) {
    case FNR_PTYPE_INIT:
    case FNR_PTYPE_HSK:
        return allowed_in_initial_or_handshake(frame_type) || (std_handler(frame_type) == nullptr && !is_mp_code(frame_type));
    case FNR_PTYPE_0RTT:
        return allowed_in_0rtt(frame_type);
    default:
        return true;
    }
}

int fnr_process_frames(fnr_conn_t *conn, fnr_packet_in_t *packet_in)
{
    while (packet_in->pos < packet_in->last) {
        uint64_t t = 0;
        if (fnr_varint_read(packet_in->pos, packet_in->last, &t) < 0) {
            return FNR_EMALFORMED;
        }

        if (conn->conn_state == FNR_CONN_STATE_CLOSING) {
            fnr_log(FNR_LOG_DEBUG, conn->log, "|closing state|frame_type:%xL|", t);
            if (!processed_while_closing(t)) {
                (void)fnr_conn_immediate_close(conn);
                packet_in->pos = packet_in->last;
                return 0;
            }
        } else if (conn->conn_state == FNR_CONN_STATE_DRAINING || conn->conn_state == FNR_CONN_STATE_CLOSED) {
            fnr_log(FNR_LOG_DEBUG, conn->log, "|draining state, skip|");
            packet_in->pos = packet_in->last;
            return 0;
        }
        fnr_log(FNR_LOG_DEBUG, conn->log, "|frame_type:%xL|", t);

        const uint8_t *before = packet_in->pos;
        fnr_mp_frame_handler_pt handler = std_handler(t);
        if (handler == nullptr && !is_mp_code(t)) {
            // RFC 9000 12.4: a frame type this endpoint does not know (none it negotiated) is a
            // connection error of type FRAME_ENCODING_ERROR.
            fnr_log(FNR_LOG_ERROR, conn->log, "|unknown frame type|frame_type:%xL|", t);
            (void)fnr_conn_raise_error(conn, FRAME_ENCODING_ERROR);
            return FNR_EFRAME;
        }
        if (!fnr_frame_allowed_in_pkt_type(t, packet_in->pkt_type)) {
            return reject_in_pkt_type(conn, packet_in, t);
        }

        int ret;
        if (handler != nullptr) {
            ret = handler(conn, packet_in);
        } else if (t == FNR_FRAME_CODE_PATH_FROZEN_V10) {
            ret = conn_mp_version(conn) == FNR_MULTIPATH_10 ? fnr_process_path_status_frame(conn, packet_in)
                                                            : drop_frozen_frame(conn, packet_in, t);
        } else {
            ret = fnr_dispatch_mp_frame(conn, packet_in, t);
        }
        if (ret == FNR_ERECV_REFUSED) {
            // No room for the data now: the packet goes unacknowledged, and the peer sends its
            // frames again. The frames before this one took effect; every frame is one a
            // receiver must take again harmlessly.
            return ret;
        }
        if (ret != 0) {
            fnr_log(FNR_LOG_ERROR, conn->log, "|process frame error|%d|", ret);
            // The packet is authenticated and the frames before this one took effect: a code the
            // datagram loop would take as "drop the datagram, no error" (ACK_EXT's empty
            // timestamp range gives -631) would leave the packet neither acknowledged nor
            // refused. It closes the connection as a malformed frame (RFC 9000 12.4) instead.
            return fnr_conn_is_ignorable_error(ret) ? FNR_EMALFORMED : ret;
        }
        if (packet_in->pos == before) {
            fnr_log(FNR_LOG_ERROR, conn->log, "|pos not update|");
            return FNR_ENOTHING;
        }
        int bit = fnr_frame_type_bit_of(t, conn_mp_version(conn) != 0 ? conn_mp_version(conn)
                                                                      : fnr_frame_code_mp_version(t));
        if (bit >= 0) {
            packet_in->frame_types |= 1ULL << (uint32_t)bit;
        }
    }

    if (packet_in->frame_types == 0) {
        fnr_log(FNR_LOG_ERROR, conn->log, "|receive packet with no frame, closewith PROTOCOL_VIOLATION|");
        (void)fnr_conn_raise_error(conn, PROTOCOL_VIOLATION);
        return 0;
    }

    if (packet_in->frame_types & fnr_frame_type_mask(FNR_FRAME_TYPE_DATAGRAM)) {
        fnr_path_t *path = fnr_conn_find_path_by_path_id(conn, packet_in->path_id);
        if (path != nullptr && path->send_ctl != nullptr) {
            path->send_ctl->ctl_dgram_recv_count++;
            if (packet_in->flags & FNR_PACKET_IN_FLAG_REINJECTED) {
                path->send_ctl->ctl_dgram_recv_flag_count++;
            }
        }
    }
    return 0;
}
