// Multipath frame handlers and their dispatch table.
#include "quic/common/clock.h"
#include "quic/common/varint.h"
#include "quic/transport/frame_mp.h"
#include "quic/transport/frame_process.h"

#include <algorithm>
#include <cstring>

#include "quic/multipath/path.h"
#include "quic/multipath/path_api.h"
#include "quic/recovery/ack_processing.h"
#include "quic/transport/cid.h"
#include "quic/transport/datagram.h"
#include "quic/transport/conn.h"
#include "quic/transport/conn_cid.h"
#include "quic/transport/conn_close.h"
#include "quic/transport/engine_tables.h"
#include "quic/transport/frame_writer.h"
#include "quic/transport/transport_params.h"

namespace {

// Handles the multipath frames of an opened packet: acknowledgements, path abandon and status,
// connection ID issue and retirement, and path id limits. The frame loop calls
// fnr_dispatch_mp_frame with the frame still unread, and a table row chosen by code and version
// names the handler. A handler decodes through parse_at, which moves the packet position, then
// checks the path id against the local maximum and the abandoned ids before it touches connection
// state. Handlers share the connection's CID sets, its local, remote and current path id maximums,
// and the retire watermark kept for each path.
constexpr uint64_t PROTOCOL_VIOLATION = FNR_TRANS_ERR_PROTOCOL_VIOLATION;
constexpr uint64_t FRAME_ENCODING_ERROR = FNR_TRANS_ERR_FRAME_ENCODING_ERROR;
constexpr uint64_t CONNECTION_ID_LIMIT_ERROR = FNR_TRANS_ERR_CONNECTION_ID_LIMIT_ERROR;

// Gives 0 while multipath is off. The table holds rows for versions 10 and 62 alone, so the
// dispatcher then finds no match, whatever version the settings name.
uint32_t mp_version(const fnr_conn_t *conn)
{
    return conn->enable_multipath ? conn->conn_settings.multipath_version : 0;
}

// Falls back to 3, the RFC 9000 default for ack_delay_exponent, while the peer's settings are not
// there. With 3, an ACK Delay field of 100 stands for 100 << 3 = 800 microseconds.
uint32_t peer_ack_delay_exponent(const fnr_conn_t *conn)
{
    return conn->remote_settings != nullptr ? (uint32_t)conn->remote_settings->ack_delay_exponent : 3;
}

// How many of the peer's connection IDs this side accepts for one path. The fallback of 2 is the
// RFC 9000 default for active_connection_id_limit.
uint64_t local_cid_limit(const fnr_conn_t *conn)
{
    return conn->local_settings != nullptr ? conn->local_settings->active_connection_id_limit : 2;
}

// Used here for the log text of a MAX_PATH_ID refused as too low; 0 when the peer's settings are
// absent.
uint64_t remote_init_max_path_id(const fnr_conn_t *conn)
{
    return conn->remote_settings != nullptr ? conn->remote_settings->init_max_path_id : 0;
}

// The highest local maximum path id a peer's request can obtain: the configured initial
// maximum or the ceiling of automatic grants, whichever is larger (never below what was granted
// already), and never beyond the lifetime path limit.
uint64_t local_max_path_id_cap(const fnr_conn_t *conn)
{
    // local_max_path_id is part of the maximum so that the cap cannot fall below a grant already
    // made. With an initial maximum of 8, a limit of 16 and a current maximum of 20, the result is
    // 20.
    uint64_t cap = std::max({conn->conn_settings.init_max_path_id, conn->conn_settings.max_path_id_limit,
                             conn->local_max_path_id});
    return std::min(cap, FNR_MP_MAX_PATH_ID_CAP);
}

// fnr_parse_*_frame adapters: run a codec parser at pos, advance pos, set the frame-type bit.
template <typename Parse>
int parse_at(fnr_packet_in_t *packet_in, fnr_frame_type_bit_t bit, Parse parse)
{
    // The parser reports the bytes it consumed or a negative code. On failure neither the position
    // nor the frame-type bits change. On success the position moves before the handler judges the
    // content, so a handler can ignore a frame by returning 0 and the frame loop still sees
    // progress; an unmoved position would end the packet with FNR_ENOTHING.
    int n = parse(packet_in->pos, packet_in->last);
    if (n < 0) return n;
    packet_in->pos += n;
    packet_in->frame_types |= fnr_frame_type_mask(bit);
    return 0;
}

// Peeks at the frame code without moving the position. An unreadable code gives 0, which equals
// none of the multipath codes, and the parser that runs next reports the failure.
uint64_t frame_type_at(const fnr_packet_in_t *packet_in)
{
    uint64_t t = 0;
    if (fnr_varint_read(packet_in->pos, packet_in->last, &t) < 0) return 0;
    return t;
}

// Accepts a null set, so callers need one null test for both a missing set and a path id that has
// no CIDs in it.
fnr_cid_inner_set_t *inner_set(fnr_cid_set_t *set, uint64_t path_id)
{
    return set != nullptr ? fnr_cid_set_get_inner_set(set, path_id) : nullptr;
}

// A peer's new connection ID of path_id into the engine's tables and the path's DCID set
// (CONNECTION_ID_LIMIT_ERROR past the local limit). A refused ID leaves no table entry behind:
// the connection's teardown only removes the entries of the IDs in its set.
int add_mp_peer_cid(fnr_conn_t *conn, fnr_cid_t *cid, uint64_t path_id)
{
    // The engine and either of its tables may be absent; the matching registration is then skipped
    // and the ID goes into the path's set alone.
    fnr_engine_t *engine = conn->engine;
    fnr_str_hash_table_t *dcid_table = engine != nullptr ? engine->conns_hash_dcid : nullptr;
    fnr_str_hash_table_t *token_table = engine != nullptr ? engine->conns_hash_sr_token : nullptr;
    // These two flags record which table entries this call made itself, so that a later failure
    // takes back exactly those and leaves other entries alone.
    bool in_dcid_table = false;
    bool in_token_table = false;
    int ret = 0;
    if (dcid_table != nullptr) {
        // Registered before the set insert, so both table entries can still be taken back if the
        // set refuses the ID.
        ret = fnr_insert_conns_hash(dcid_table, conn, cid->cid_buf, cid->cid_len);
        if (ret != 0) {
            fnr_log(FNR_LOG_ERROR, conn->log, "|insert new_cid into conns_hash_dcid failed|");
            return ret;
        }
        in_dcid_table = true;
    }
    if (token_table != nullptr) {
        // A token that is already registered keeps its present entry, and the new ID goes on
        // without one of its own. in_token_table stays false in that case, which keeps the
        // rollback below from removing an entry this call did not create.
        if (fnr_find_conns_hash(token_table, cid->sr_token, FNR_RESET_TOKEN_LEN) != nullptr) {
            // The token itself is never logged.
            char text[FNR_CID_STR_LEN];
            fnr_log(FNR_LOG_ERROR, conn->log, "|sr_token conflict:%s|path:%ui|",
                    fnr_cid_str_write(cid, text, sizeof(text)), path_id);
        } else {
            ret = fnr_insert_conns_hash(token_table, conn, cid->sr_token, FNR_RESET_TOKEN_LEN);
            if (ret != 0) {
                fnr_log(FNR_LOG_ERROR, conn->log, "|insert new_cid into conns_hash_sr_token failed|");
                // The token step failed after the ID was entered, so the first table is put back
                // before the error leaves.
                if (in_dcid_table) (void)fnr_remove_conns_hash(dcid_table, conn, cid->cid_buf, cid->cid_len);
                return ret;
            }
            in_token_table = true;
        }
    }
    const uint64_t limit = local_cid_limit(conn);
    // The ID enters the set as unused. The set applies the limit for this path and may refuse, in
    // which case the entries made above are removed again.
    ret = fnr_cid_set_insert_cid(conn->dcid_set, cid, FNR_CID_UNUSED, limit, path_id);
    if (ret != 0) {
        if (in_dcid_table) (void)fnr_remove_conns_hash(dcid_table, conn, cid->cid_buf, cid->cid_len);
        if (in_token_table) (void)fnr_remove_conns_hash(token_table, conn, cid->sr_token, FNR_RESET_TOKEN_LEN);
    }
    if (ret == FNR_ECID_LIMIT) {
        fnr_log(FNR_LOG_ERROR, conn->log, "|fnr_cid_set_insert_cid error|limit:%ui|unused:%i|used:%i|path:%ui|", limit,
                fnr_cid_set_get_unused_cnt(conn->dcid_set, path_id), fnr_cid_set_get_used_cnt(conn->dcid_set, path_id),
                path_id);
        (void)fnr_conn_raise_error(conn, CONNECTION_ID_LIMIT_ERROR);
        // Only the limit refusal raises a wire error here and changes its code to FNR_EPROTO.
        // Another insert error reaches the caller as it came.
        return FNR_EPROTO;
    }
    return ret;
}

}  // namespace

// One row for each accepted pair of code and version: 8 for version 10, then 10 for version 62,
// which adds the two blocked frames. The frozen code has no row because the frame loop sends it
// straight to fnr_process_path_status_frame on version 10 and drops it otherwise. Keep
// FNR_MP_FRAME_TABLE_ROWS equal to the number of rows: too small a value does not compile, and too
// large a one adds zeroed rows with a null handler.
const fnr_mp_frame_entry_t fnr_mp_frame_table[FNR_MP_FRAME_TABLE_ROWS] = {
    {FNR_FRAME_CODE_ACK_MP_V10, FNR_MULTIPATH_10, fnr_process_ack_mp_frame},
    {FNR_FRAME_CODE_ACK_MP_ECN_V10, FNR_MULTIPATH_10, fnr_process_path_ack_ecn_frame},
    {FNR_FRAME_CODE_PATH_ABANDON_V10, FNR_MULTIPATH_10, fnr_process_path_abandon_frame},
    {FNR_FRAME_CODE_PATH_STANDBY_V10, FNR_MULTIPATH_10, fnr_process_path_status_frame},
    {FNR_FRAME_CODE_PATH_AVAILABLE_V10, FNR_MULTIPATH_10, fnr_process_path_status_frame},
    {FNR_FRAME_CODE_MP_NEW_CONN_ID_V10, FNR_MULTIPATH_10, fnr_process_mp_new_conn_id_frame},
    {FNR_FRAME_CODE_MP_RETIRE_CONN_ID_V10, FNR_MULTIPATH_10, fnr_process_mp_retire_conn_id_frame},
    {FNR_FRAME_CODE_MAX_PATH_ID_V10, FNR_MULTIPATH_10, fnr_process_max_path_id_frame},
    {FNR_FRAME_CODE_ACK_MP_V62, FNR_MULTIPATH_62, fnr_process_ack_mp_frame},
    {FNR_FRAME_CODE_ACK_MP_ECN_V62, FNR_MULTIPATH_62, fnr_process_path_ack_ecn_frame},
    {FNR_FRAME_CODE_PATH_ABANDON_V62, FNR_MULTIPATH_62, fnr_process_path_abandon_frame},
    {FNR_FRAME_CODE_PATH_STANDBY_V62, FNR_MULTIPATH_62, fnr_process_path_status_frame},
    {FNR_FRAME_CODE_PATH_AVAILABLE_V62, FNR_MULTIPATH_62, fnr_process_path_status_frame},
    {FNR_FRAME_CODE_MP_NEW_CONN_ID_V62, FNR_MULTIPATH_62, fnr_process_mp_new_conn_id_frame},
    {FNR_FRAME_CODE_MP_RETIRE_CONN_ID_V62, FNR_MULTIPATH_62, fnr_process_mp_retire_conn_id_frame},
    {FNR_FRAME_CODE_MAX_PATH_ID_V62, FNR_MULTIPATH_62, fnr_process_max_path_id_frame},
    {FNR_FRAME_CODE_PATHS_BLOCKED_V62, FNR_MULTIPATH_62, fnr_process_paths_blocked_frame},
    {FNR_FRAME_CODE_PATH_CIDS_BLOCKED_V62, FNR_MULTIPATH_62, fnr_process_path_cids_blocked_frame},
};


// A linear search over the 18 rows. Both code and version must agree, so 0x3e on a version 10
// connection matches nothing although the code itself is in the table.
int fnr_dispatch_mp_frame(fnr_conn_t *conn, fnr_packet_in_t *packet_in, uint64_t frame_type)
{
    const uint32_t v = mp_version(conn);
    for (const fnr_mp_frame_entry_t &row : fnr_mp_frame_table) {
        if (row.frame_type == frame_type && row.mp_version == v) {
            return row.handler(conn, packet_in);
        }
    }
    fnr_log(FNR_LOG_ERROR, conn->log, "|mp_version error|v:%ud|f:%xL|", v, frame_type);
    return FNR_EMP_VERSION;
}

int fnr_mp_recv_path_id_gate(fnr_conn_t *conn, uint64_t path_id, const char *label)
{
    // The limit is tested before the abandoned state, so an id above the local maximum is an error
    // in any case. Handlers run this after parsing, which is why result 1 can simply become a
    // return of 0: the frame is already consumed.
    if (fnr_conn_check_local_path_id(conn, path_id) != 0) {
        fnr_log(FNR_LOG_ERROR, conn->log, "|%s|path_id exceeds limit|path_id:%ui|limit:%ui|", label, path_id,
                conn->local_max_path_id);
        (void)fnr_conn_raise_error(conn, PROTOCOL_VIOLATION);
        return 2;
    }
    // Frames for an abandoned path may still be on their way when the path goes, so they are
    // dropped without an error.
    if (fnr_conn_is_path_abandoned(conn, path_id)) {
        fnr_log(FNR_LOG_INFO, conn->log, "|ignore %s for abandoned path|path_id:%ui|", label, path_id);
        return 1;
    }
    return 0;
}

// ---- ACK_MP ------------------------------------------------------------------------------------

int fnr_process_ack_common(fnr_conn_t *conn, fnr_packet_in_t *packet_in, fnr_ack_mp_parse_pt parser,
                           const char *label)
{
    fnr_frame_ack_t ack{};
    // The lambda binds the packet number space and the peer's exponent, which the ACK parsers need
    // beyond the two pointers parse_at hands over. Both the plain and the ECN form set the same
    // ACK_MP bit.
    int ret = parse_at(packet_in, FNR_FRAME_TYPE_ACK_MP, [&](const uint8_t *p, const uint8_t *end) {
        return parser(p, end, packet_in->pns, peer_ack_delay_exponent(conn), &ack);
    });
    if (ret != 0) {
        fnr_log(FNR_LOG_ERROR, conn->log, "|%s parse error|", label);
        return ret;
    }
    // The path comes from the frame and not from the packet that carried it: an acknowledgement
    // for path 2 may arrive on path 0 and must reach path 2's state.
    const uint64_t path_id = ack.info.path_id;
    switch (fnr_mp_recv_path_id_gate(conn, path_id, label)) {
    case 1: return 0;
    case 2: return FNR_EFRAME;
    default: break;
    }
    fnr_path_t *path = fnr_conn_find_path_by_path_id(conn, path_id);
    // An id within the limit may have no path here, or a path without its send or packet number
    // control. Such an acknowledgement has nothing to act on and is dropped with success.
    if (path == nullptr || path->send_ctl == nullptr || path->pn_ctl == nullptr) {
        fnr_log(FNR_LOG_INFO, conn->log, "|ignore unknown path|path:%ui|", path_id);
        return 0;
    }
    // Tells the send control whether the acknowledgement came back over the path it acknowledges.
    // For a frame naming path 2 inside a packet of path 0 this is 0.
    const int same_path = path_id == packet_in->path_id ? 1 : 0;
    if (!same_path) {
        fnr_log(FNR_LOG_DEBUG, conn->log, "|%s received on a different path|ack_path_id:%ui|recv_path_id:%ui|", label,
                path_id, packet_in->path_id);
    }
    ret = fnr_send_ctl_on_ack_received(path->send_ctl, path->pn_ctl, conn->conn_send_queue, &ack.info,
                                       packet_in->recv_time, same_path);
    if (ret != 0) {
        fnr_log(FNR_LOG_ERROR, conn->log, "|fnr_send_ctl_on_ack_received error|");
        return ret;
    }
    // Runs once the send control has accepted the ACK, with the delay already scaled by the peer's
    // exponent.
    fnr_datagram_on_ack_received(conn, packet_in->recv_time, ack.info.ack_delay);
    return 0;
}

// Differs from the ECN handler only in parser and log label; the rest is shared in
// fnr_process_ack_common.
int fnr_process_ack_mp_frame(fnr_conn_t *conn, fnr_packet_in_t *packet_in)
{
    return fnr_process_ack_common(conn, packet_in, fnr_parse_ack_mp_frame, "ACK_MP");
}

int fnr_process_path_ack_ecn_frame(fnr_conn_t *conn, fnr_packet_in_t *packet_in)
{
    return fnr_process_ack_common(conn, packet_in, fnr_parse_ack_mp_ecn_frame, "PATH_ACK_ECN");
}

// ---- PATH_ABANDON ------------------------------------------------------------------------------

int fnr_process_path_abandon_frame(fnr_conn_t *conn, fnr_packet_in_t *packet_in)
{
    fnr_frame_path_abandon_t f{};
    int ret = parse_at(packet_in, FNR_FRAME_TYPE_PATH_ABANDON, [&](const uint8_t *p, const uint8_t *end) {
        return fnr_parse_path_abandon_frame(p, end, &f);
    });
    if (ret != 0) {
        fnr_log(FNR_LOG_ERROR, conn->log, "|fnr_parse_path_abandon_frame error|");
        return ret;
    }
    fnr_log(FNR_LOG_DEBUG, conn->log, "|path abandon|path_id:%ui|", f.path_id);
    // The same two checks as in fnr_mp_recv_path_id_gate, written out here. A repeated
    // PATH_ABANDON ends at the second one, so the closing steps below run once for a path id.
    if (fnr_conn_check_local_path_id(conn, f.path_id) != 0) {
        fnr_log(FNR_LOG_ERROR, conn->log, "|path_id exceeds limit|path_id:%ui|limit:%ui|", f.path_id,
                conn->local_max_path_id);
        (void)fnr_conn_raise_error(conn, PROTOCOL_VIOLATION);
        return FNR_EFRAME;
    }
    if (fnr_conn_is_path_abandoned(conn, f.path_id)) {
        return 0;
    }
    // Marked before the path is looked up, so that later frames for this id are ignored by the
    // gate even when no path was ever opened for it.
    fnr_conn_mark_path_abandoned(conn, f.path_id);

    fnr_path_t *path = fnr_conn_find_path_by_path_id(conn, f.path_id);
    if (path == nullptr) {
        fnr_log(FNR_LOG_WARN, conn->log, "|no context for abandoned path|path_id:%ui|pi_path_id:%ui|", f.path_id,
                packet_in->path_id);
        // Without a path there is nothing to close, but CIDs may already have been exchanged for
        // the id, so its state is set in both CID sets directly. Either set may be absent.
        if (conn->dcid_set != nullptr) fnr_cid_set_set_path_state(conn->dcid_set, f.path_id, 2);
        if (conn->scid_set != nullptr) fnr_cid_set_set_path_state(conn->scid_set, f.path_id, 2);
        // The ID is gone all the same, as if the path had been opened and closed here.
        fnr_conn_replace_path_id(conn, f.path_id);
        return 0;
    }
    // Fewer than two active paths, one of them this one, means no active path would remain. The
    // connection is closed instead of the path, and the frame still counts as processed.
    if (path->state == FNR_PATH_STATE_ACTIVE && conn->active_path_count < 2) {
        fnr_log(FNR_LOG_WARN, conn->log, "|abandon the only active path, close connection|");
        (void)fnr_conn_immediate_close(conn);
        return 0;
    }
    // A path that is already closing or further on is left as it is. A failed close is logged and
    // not passed on, so the frame loop carries on with the packet.
    if (path->state < FNR_PATH_STATE_CLOSING) {
        ret = fnr_path_close(path);
        if (ret != 0) {
            fnr_log(FNR_LOG_ERROR, conn->log, "|fnr_path_immediate_close error|ret:%d|", ret);
            return 0;
        }
    }
    fnr_log(FNR_LOG_DEBUG, conn->log, "|path:%ui|state:%d|err_code:%ui|", f.path_id, (int)path->state, f.error_code);
    return 0;
}

// ---- PATH_STATUS -------------------------------------------------------------------------------

int fnr_process_path_status_frame(fnr_conn_t *conn, fnr_packet_in_t *packet_in)
{
    fnr_frame_path_status_t f{};
    // The code must be read before parse_at runs, because parse_at moves the position past it. It
    // picks the frame-type bit; the status itself comes from the parser. Whatever is neither
    // frozen nor standby gets the available bit, which parse_at sets only if the parser accepts
    // the code.
    const uint64_t code = frame_type_at(packet_in);
    fnr_frame_type_bit_t bit = code == FNR_FRAME_CODE_PATH_FROZEN_V10 ? FNR_FRAME_TYPE_PATH_FROZEN
                               : (code == FNR_FRAME_CODE_PATH_STANDBY_V10 || code == FNR_FRAME_CODE_PATH_STANDBY_V62)
                                   ? FNR_FRAME_TYPE_PATH_STANDBY
                                   : FNR_FRAME_TYPE_PATH_AVAILABLE;
    int ret = parse_at(packet_in, bit, [&](const uint8_t *p, const uint8_t *end) {
        return fnr_parse_path_status_frame(p, end, &f);
    });
    if (ret != 0) {
        fnr_log(FNR_LOG_ERROR, conn->log, "|fnr_parse_path_status_frame error|");
        return ret;
    }
    fnr_log(FNR_LOG_DEBUG, conn->log, "|path status:%ui|path_id:%ui|", (uint64_t)f.status, f.path_id);
    switch (fnr_mp_recv_path_id_gate(conn, f.path_id, "PATH_STATUS")) {
    case 1: return 0;
    case 2: return FNR_EFRAME;
    default: break;
    }
    fnr_path_t *path = fnr_conn_find_path_by_path_id(conn, f.path_id);
    if (path == nullptr) {
        fnr_log(FNR_LOG_WARN, conn->log, "|invalid path|path_id:%ui|pi_path_id:%ui|", f.path_id, packet_in->path_id);
        return 0;
    }
    // The first PATH_STATUS of the peer is taken whatever its number; later ones only when newer.
    if ((path->status_flags & FNR_PATH_STATUS_PEER_SEQ_SEEN) != 0 && f.sequence <= path->status_seq_recv) {
        // With 5 as the last number taken, a frame numbered 5 or 4 is dropped and one numbered 6
        // is applied. This keeps a delayed or repeated frame from undoing a newer status. The flag
        // is needed because the stored number alone cannot tell "none yet" from a first frame
        // numbered 0.
        return 0;
    }
    path->status_flags |= FNR_PATH_STATUS_PEER_SEQ_SEEN;
    path->status_seq_recv = f.sequence;
    path->peer_pending_status = f.status;
    // A path that has reached the active state takes the status now. An earlier one keeps it in
    // peer_pending_status, with the pending flag set to say that it has not been applied. A
    // failure to apply is logged and the frame still succeeds.
    if (path->state >= FNR_PATH_STATE_ACTIVE) {
        ret = fnr_set_application_path_status(path, f.status, false);
        if (ret != 0) {
            fnr_log(FNR_LOG_ERROR, conn->log, "|fnr_set_application_path_status error|ret:%d|", ret);
        }
    } else {
        path->status_flags |= FNR_PATH_STATUS_PEER_PENDING;
    }
    return 0;
}

// ---- MP_NEW_CONN_ID ----------------------------------------------------------------------------

int fnr_process_mp_new_conn_id_frame(fnr_conn_t *conn, fnr_packet_in_t *packet_in)
{
    fnr_frame_new_conn_id_t f{};
    int ret = parse_at(packet_in, FNR_FRAME_TYPE_MP_NEW_CONN_ID, [&](const uint8_t *p, const uint8_t *end) {
        return fnr_parse_mp_new_conn_id_frame(p, end, &f);
    });
    // FNR_EPROTO is the parser's code for a bad CID length or an ID or token running past the end,
    // and it raises the wire error here. Other parse failures are returned without one.
    if (ret != 0) {
        fnr_log(FNR_LOG_ERROR, conn->log, "|fnr_parse_new_conn_id_frame error|");
        if (ret == FNR_EPROTO) {
            (void)fnr_conn_raise_error(conn, FRAME_ENCODING_ERROR);
        }
        return ret;
    }
    const uint64_t path_id = f.cid.path_id;
    switch (fnr_mp_recv_path_id_gate(conn, path_id, "PATH_NEW_CID")) {
    case 1: return 0;
    case 2: return FNR_EFRAME;
    default: break;
    }
    // Equal numbers are valid: sequence 5 with Retire Prior To 5 gives up the IDs below 5 and
    // keeps the new one. A larger value would ask for the retirement of the very ID the frame
    // delivers.
    if (f.retire_prior_to > f.cid.cid_seq_num) {
        fnr_log(FNR_LOG_ERROR, conn->log, "|path:%ui|retire_prior_to:%ui greater than seq_num:%ui|", path_id,
                f.retire_prior_to, f.cid.cid_seq_num);
        (void)fnr_conn_raise_error(conn, FRAME_ENCODING_ERROR);
        return FNR_EPROTO;
    }
    // Path ids beyond the lifetime cap never get CID sets (the gate admits only ids up to the
    // local maximum, which never passes the cap).
    if (path_id > FNR_MP_MAX_PATH_ID_CAP || inner_set(conn->dcid_set, path_id) == nullptr) {
        // This return also protects the code below: path_id is at most 255 when it indexes
        // dcid_retire_prior_to, and the path's inner set exists when the retire loop reads its
        // list head.
        fnr_log(FNR_LOG_ERROR, conn->log, "|no cid set for path|path:%ui|", path_id);
        return FNR_ENOTFOUND;
    }
    // CID sets are made before paths are opened, so there may be no path yet; path_dcid is then
    // null and is handed to the frame writer like that.
    fnr_path_t *path = fnr_conn_find_path_by_path_id(conn, path_id);
    fnr_cid_t *path_dcid = path != nullptr ? &path->dcid : nullptr;
    uint64_t &watermark = conn->dcid_retire_prior_to[path_id];

    // watermark is a reference into the connection, the highest Retire Prior To applied on this
    // path. An ID that arrives late from below it was given up before it came: with a watermark of
    // 5, sequence 3 is answered with a retire frame at once and never stored.
    if (f.cid.cid_seq_num < watermark) {
        fnr_log(FNR_LOG_DEBUG, conn->log, "|seq_num:%ui smaller than largest_retire_prior_to:%ui|", f.cid.cid_seq_num,
                watermark);
        ret = fnr_write_mp_retire_conn_id_frame_to_packet(conn, f.cid.cid_seq_num, path_id, path_dcid);
        if (ret != 0) {
            fnr_log(FNR_LOG_ERROR, conn->log, "|path:%ui|fnr_write_mp_retire_conn_id_frame_to_packet error|", path_id);
            return ret;
        }
        return 0;
    }
    // As for NEW_CONNECTION_ID: the IDs Retire Prior To gives up stop counting first ...
    uint64_t to_retire[64];
    size_t n_retire = 0;
    bool retire_overflow = false;
    // Collects the live IDs from the old watermark up to, but not including, the new one. With a
    // watermark of 2, a Retire Prior To of 5 and IDs 2, 3, 4 and 6 in the set, it retires 2, 3 and
    // 4. Doing this first matters at the limit: with a limit of 4 and IDs 1 to 4 held, a frame
    // bringing 5 and retiring those below 3 fits, while counting 5 first would exceed it.
    if (f.retire_prior_to > watermark) {
        fnr_cid_inner_set_t *in = inner_set(conn->dcid_set, path_id);
        for (fnr_cid_node_t *n = in->cid_head; n != nullptr; n = n->next) {
            const uint64_t s = n->cid.cid_seq_num;
            if (n->state >= FNR_CID_RETIRED || s < watermark || s >= f.retire_prior_to) {
                continue;
            }
            if (n_retire == sizeof(to_retire) / sizeof(to_retire[0])) {
                retire_overflow = true;  // cannot happen under a sane limit; the rest waits
                break;
            }
            // Only an ID whose state really changed is noted for announcement. The numbers are
            // copied out because the frames are written after the new ID has been stored.
            if (fnr_cid_switch_to_next_state(conn->dcid_set, n, FNR_CID_RETIRED, path_id) == FNR_OK) {
                to_retire[n_retire++] = s;
            }
        }
        fnr_log(FNR_LOG_DEBUG, conn->log, "|path:%ui|retire_prior_to|%ui|increase to|%ui|", path_id, watermark,
                f.retire_prior_to);
        // When the array of 64 is full and further IDs qualify, the watermark keeps its old value.
        // A later frame with the same Retire Prior To then walks the list again and finds the ones
        // left over, while those already retired are skipped by their state.
        if (!retire_overflow) {
            watermark = f.retire_prior_to;
        }
    }

    // ... then the new ID is counted (unless it is known) ...
    fnr_cid_t probe = f.cid;
    // A retransmitted frame brings an ID the path already has. It is then not registered or
    // counted a second time, but the retirements collected above are still announced.
    if (fnr_cid_set_search_cid_in_path(conn->dcid_set, &probe, path_id) == nullptr) {
        ret = add_mp_peer_cid(conn, &f.cid, path_id);
        if (ret != 0) {
            return ret;
        }
    }

    // ... and the retired ones are replaced and announced.
    for (size_t i = 0; i < n_retire; i++) {
        // One MP_RETIRE_CONN_ID for each number collected, in list order. It follows the insert so
        // that the replacement ID is already in the set when old ones are given up.
        ret = fnr_write_mp_retire_conn_id_frame_to_packet(conn, to_retire[i], path_id, path_dcid);
        if (ret != 0) {
            fnr_log(FNR_LOG_ERROR, conn->log, "|path_id:%ui|fnr_write_mp_retire_conn_id_frame_to_packet error|",
                    path_id);
            return ret;
        }
    }
    return 0;
}

// ---- MP_RETIRE_CONN_ID -------------------------------------------------------------------------

int fnr_process_mp_retire_conn_id_frame(fnr_conn_t *conn, fnr_packet_in_t *packet_in)
{
    fnr_frame_path_seq_t f{};
    int ret = parse_at(packet_in, FNR_FRAME_TYPE_MP_RETIRE_CONN_ID, [&](const uint8_t *p, const uint8_t *end) {
        return fnr_parse_mp_retire_conn_id_frame(p, end, &f);
    });
    if (ret != 0) {
        fnr_log(FNR_LOG_ERROR, conn->log, "|fnr_parse_retire_conn_id_frame error|");
        return ret;
    }
    switch (fnr_mp_recv_path_id_gate(conn, f.path_id, "PATH_RETIRE_CID")) {
    case 1: return 0;
    case 2: return FNR_EFRAME;
    default: break;
    }
    // The largest sequence number this side has issued for the path, or -1 when there is no CID
    // set. The sign is tested before the cast, since -1 as an unsigned value would let any number
    // through. Past this check scid_set is known to be non-null.
    int64_t largest = conn->scid_set != nullptr ? fnr_cid_set_get_largest_seq(conn->scid_set, f.path_id) : -1;
    if (largest < 0 || f.sequence > (uint64_t)largest) {
        fnr_log(FNR_LOG_ERROR, conn->log, "|no match seq_num|seq:%ui|path:%ui|", f.sequence, f.path_id);
        (void)fnr_conn_raise_error(conn, PROTOCOL_VIOLATION);
        return FNR_EPROTO;
    }
    fnr_cid_node_t *node = fnr_cid_set_search_seq_in_path(conn->scid_set, f.sequence, f.path_id);
    // A number within the issued range but without an entry is no violation, and neither is one
    // already retired below. Both make a repeated frame harmless.
    if (node == nullptr) {
        fnr_log(FNR_LOG_DEBUG, conn->log, "|can't find scid with seq_num:%ui|path:%ui|", f.sequence, f.path_id);
        return 0;
    }
    if (node->state >= FNR_CID_RETIRED) {
        return 0;
    }
    // The peer may not retire the ID that the carrying packet was itself addressed to. Lengths are
    // compared first, so memcmp reads only bytes that belong to both IDs.
    if (node->cid.cid_len == packet_in->dcid.cid_len &&
        std::memcmp(node->cid.cid_buf, packet_in->dcid.cid_buf, node->cid.cid_len) == 0) {
        fnr_log(FNR_LOG_ERROR, conn->log, "|seq_num refer to pkt_dcid|");
        (void)fnr_conn_raise_error(conn, PROTOCOL_VIOLATION);
        return FNR_EPROTO;
    }
    // Decided before the retire step, while the node and user_cid are still as the frame found
    // them. The result tells whether the connection must move to another source ID afterwards.
    const bool was_current = fnr_cid_cmp(&node->cid, &conn->scid_set->user_cid) == 0;
    ret = fnr_conn_set_cid_retired_ts(conn, node);
    if (ret != 0) {
        fnr_log(FNR_LOG_ERROR, conn->log, "|fnr_conn_set_cid_retired_ts error|");
        return ret;
    }
    if (was_current) {
        // The connection's own current ID was just retired, so another one has to take its place.
        // If none can be found, the error goes back to the frame loop.
        ret = fnr_conn_update_user_scid(conn);
        if (ret != 0) {
            fnr_log(FNR_LOG_ERROR, conn->log, "|conn don't have other used scid, can't retire user_scid|");
            return ret;
        }
        fnr_log(FNR_LOG_DEBUG, conn->log, "|switch scid to %ui|", conn->scid_set->user_cid.cid_seq_num);
    }
    return 0;
}

// ---- MAX_PATH_ID -------------------------------------------------------------------------------

int fnr_process_max_path_id_frame(fnr_conn_t *conn, fnr_packet_in_t *packet_in)
{
    uint64_t value = 0;
    int ret = parse_at(packet_in, FNR_FRAME_TYPE_MAX_PATH_ID, [&](const uint8_t *p, const uint8_t *end) {
        return fnr_parse_max_path_id_frame(p, end, &value);
    });
    if (ret != 0) {
        fnr_log(FNR_LOG_ERROR, conn->log, "|fnr_process_max_paths_frame error|");
        return ret;
    }
    fnr_log(FNR_LOG_DEBUG, conn->log, "|max_path_id:%ui|prev_max_path_id:%ui|", value, conn->remote_max_path_id);
    // The check separates four cases: 2 and 3 are violations by the peer, 1 is an out-of-date
    // value that is ignored, and anything else goes on. The stale case matters because frames can
    // be reordered, and an old value must not lower the recorded maximum.
    switch (fnr_conn_check_max_path_id_frame(conn, value)) {
    case 2:
        fnr_log(FNR_LOG_ERROR, conn->log, "|MAX_PATH_ID exceeds 2^32-1|value:%ui|", value);
        (void)fnr_conn_raise_error(conn, PROTOCOL_VIOLATION);
        return FNR_EFRAME;
    case 3:
        fnr_log(FNR_LOG_ERROR, conn->log, "|MAX_PATH_ID below remote initial_max_path_id|value:%ui|init:%ui|", value,
                remote_init_max_path_id(conn));
        (void)fnr_conn_raise_error(conn, PROTOCOL_VIOLATION);
        return FNR_EFRAME;
    case 1:
        fnr_log(FNR_LOG_DEBUG, conn->log, "|MAX_PATH_ID stale, ignored|value:%ui|cur:%ui|", value,
                conn->remote_max_path_id);
        return 0;
    default:
        break;
    }
    conn->remote_max_path_id = value;

    // The reciprocal grant follows the peer only up to this side's own cap.
    const uint64_t grant = std::min(value, local_max_path_id_cap(conn));
    // With a peer value of 300, a local maximum of 8 and a cap of 16, the grant is 16 and is
    // announced. A peer value of 6 leaves the local maximum at 8, since a grant is never taken
    // back.
    if (conn->local_max_path_id < grant) {
        conn->local_max_path_id = grant;
        ret = fnr_write_max_path_id_to_packet(conn);
        if (ret != 0) {
            fnr_log(FNR_LOG_ERROR, conn->log, "|fnr_write_max_path_id_to_packet error|ret:%d|", ret);
        }
        fnr_log(FNR_LOG_INFO, conn->log, "|MAX_PATH_ID reciprocal grant|new_local_max:%ui|", conn->local_max_path_id);
    }

    // A path id is usable only when both sides allow it, hence the smaller of the two maximums,
    // and never above 255. With a local maximum of 16, a remote one of 300 and curr_max_path_id at
    // 8, sets are made for ids 9 to 16.
    const uint64_t m = std::min({conn->local_max_path_id, conn->remote_max_path_id, FNR_MP_MAX_PATH_ID_CAP});
    if (conn->curr_max_path_id < m) {
        if (fnr_conn_add_path_cid_sets(conn, conn->curr_max_path_id + 1, m) != 0) {
            fnr_log(FNR_LOG_ERROR, conn->log, "|add_path_cid_sets_error|");
            return FNR_ENOMEM;
        }
        // Raised after the sets were added, so a failure above does not record ids as provided
        // for.
        conn->curr_max_path_id = m;
    }
    return 0;
}

// ---- PATHS_BLOCKED, PATH_CIDS_BLOCKED ----------------------------------------------------------

int fnr_process_paths_blocked_frame(fnr_conn_t *conn, fnr_packet_in_t *packet_in)
{
    uint64_t value = 0;
    int ret = parse_at(packet_in, FNR_FRAME_TYPE_PATHS_BLOCKED, [&](const uint8_t *p, const uint8_t *end) {
        return fnr_parse_paths_blocked_frame(p, end, &value);
    });
    if (ret != 0) {
        fnr_log(FNR_LOG_ERROR, conn->log, "|fnr_parse_paths_blocked_frame error|");
        return ret;
    }
    // The value is the limit the peer believes it is held to, so it cannot honestly pass what was
    // granted. With a local maximum of 8, 9 is a violation, 5 gets the limit repeated, and 8 may
    // get it raised.
    if (value > conn->local_max_path_id) {
        fnr_log(FNR_LOG_ERROR, conn->log, "|PATHS_BLOCKED max_path_id exceeds local limit|peer_max:%ui|local_max:%ui|",
                value, conn->local_max_path_id);
        (void)fnr_conn_raise_error(conn, PROTOCOL_VIOLATION);
        return FNR_EFRAME;
    }
    fnr_log(FNR_LOG_INFO, conn->log, "|PATHS_BLOCKED received|peer_max:%ui|local_max:%ui|", value,
            conn->local_max_path_id);
    if (value < conn->local_max_path_id) {
        // The peer has not heard of the limit it is already granted (its MAX_PATH_ID is lost or
        // still on its way): say it again rather than grant more.
        ret = fnr_write_max_path_id_to_packet(conn);
        if (ret != 0) {
            fnr_log(FNR_LOG_ERROR, conn->log, "|fnr_write_max_path_id_to_packet error|ret:%d|", ret);
        }
        return 0;
    }
    // Reached when the peer is blocked at exactly the current limit. A result of 0 means that
    // nothing was raised, and no frame is written.
    uint64_t raised = fnr_conn_auto_raise_max_path_id(conn);
    if (raised != 0) {
        fnr_log(FNR_LOG_INFO, conn->log, "|MAX_PATH_ID auto-grant|new_local_max:%ui|", raised);
        ret = fnr_write_max_path_id_to_packet(conn);
        if (ret != 0) {
            fnr_log(FNR_LOG_ERROR, conn->log, "|fnr_write_max_path_id_to_packet error|ret:%d|", ret);
        }
    }
    return 0;
}

// Checks and logs the report; no new IDs are issued from here.
int fnr_process_path_cids_blocked_frame(fnr_conn_t *conn, fnr_packet_in_t *packet_in)
{
    fnr_frame_path_seq_t f{};
    int ret = parse_at(packet_in, FNR_FRAME_TYPE_PATH_CIDS_BLOCKED, [&](const uint8_t *p, const uint8_t *end) {
        return fnr_parse_path_cids_blocked_frame(p, end, &f);
    });
    if (ret != 0) {
        fnr_log(FNR_LOG_ERROR, conn->log, "|fnr_parse_path_cids_blocked_frame error|");
        return ret;
    }
    switch (fnr_mp_recv_path_id_gate(conn, f.path_id, "PATH_CIDS_BLOCKED")) {
    case 1: return 0;
    case 2: return FNR_EFRAME;
    default: break;
    }
    int64_t largest = conn->scid_set != nullptr ? fnr_cid_set_get_largest_seq(conn->scid_set, f.path_id) : -1;
    // The next number this side would issue. With 4 as the largest issued it is 5, so a peer
    // reporting 5 has seen all of them, 3 means some are still outstanding, and 6 names an ID that
    // cannot have been skipped. Without any issued ID only 0 is accepted.
    const uint64_t next_expected = largest < 0 ? 0 : (uint64_t)largest + 1;
    if (f.sequence > next_expected) {
        fnr_log(FNR_LOG_ERROR, conn->log,
                "|PATH_CIDS_BLOCKED Next Seq exceeds next_expected|path_id:%ui|next_seq:%ui|next_expected:%ui|",
                f.path_id, f.sequence, next_expected);
        (void)fnr_conn_raise_error(conn, PROTOCOL_VIOLATION);
        return FNR_EFRAME;
    }
    fnr_log(FNR_LOG_INFO, conn->log,
            "|PATH_CIDS_BLOCKED received|path_id:%ui|next_seq:%ui|next_expected:%ui|", f.path_id, f.sequence,
            next_expected);
    return 0;
}
