/*
 * Each function takes its inputs from one connection record and passes them to a set-level
 * operation on scid_set, the IDs issued to the peer, or dcid_set, the IDs received from it.
 * Issuing new IDs reaches the frame writer through a callback and a context on the stack. Dropping
 * a retired peer ID goes further, because the engine's lookup tables must stay in step with the
 * set. Replacing the current SCID reports to the application first and then refreshes the datagram
 * size limit.
 */
#include "quic/transport/conn_cid.h"

#include "quic/common/clock.h"
#include "quic/common/log.h"
#include "quic/multipath/path.h"
#include "quic/transport/datagram.h"
#include "quic/transport/engine.h"
#include "quic/transport/engine_tables.h"
#include "quic/transport/frame_writer.h"
#include "quic/transport/transport_params.h"

namespace {

// scid_update_notify in the narrow form fnr_cid_set_update_user_cid calls (ctx = connection).
void notify_scid_update(void *ctx, const fnr_cid_t *old_scid, const fnr_cid_t *new_scid)
{
    fnr_conn_t *conn = static_cast<fnr_conn_t *>(ctx);
    // No null check is needed here: fnr_conn_update_user_scid passes this function on only when
    // the callback is set.
    conn->transport_cbs.scid_update_notify(conn, old_scid, new_scid, conn->user_data);
}

}  // namespace

uint64_t fnr_conn_peer_cid_limit(const fnr_conn_t *conn)
{
    return conn->remote_settings != nullptr ? conn->remote_settings->active_connection_id_limit
                                            : FNR_CONN_DEFAULT_PEER_CID_LIMIT;
}

int fnr_conn_try_add_new_conn_id(fnr_conn_t *conn, uint64_t retire_prior_to)
{
    if ((conn->conn_flag & FNR_CONN_FLAG_HSK_CONFIRMED) == 0) {
        return 0;
    }
    // The limit is read once and shared by the writer and the parameters, so both work with the
    // same number. Both structs live on this stack frame, so nothing may keep their addresses
    // after the call.
    fnr_frame_writer_cid_ctx_t writer{conn, fnr_conn_peer_cid_limit(conn)};
    fnr_cid_issue_params_t p{};
    p.peer_cid_limit = writer.peer_cid_limit;
    p.multipath_on = conn->enable_multipath;
    p.multipath_version = conn->conn_settings.multipath_version;
    p.max_path_id = conn->curr_max_path_id;
    p.retire_prior_to = retire_prior_to;
    p.write_new_cid = fnr_frame_writer_write_new_cid;
    p.ctx = &writer;
    p.log = conn->log;
    return fnr_cid_try_add_new_conn_ids(conn->scid_set, &p);
}

int fnr_conn_set_cid_retired_ts(fnr_conn_t *conn, fnr_cid_node_t *node)
{
    return fnr_cid_set_retire_node(conn->scid_set, node, fnr_clock_now(), fnr_conn_max_pto(conn),
                                   conn->conn_timer_manager, conn->log);
}

void fnr_conn_drop_retired_peer_cid(fnr_conn_t *conn, uint64_t path_id, uint64_t seq)
{
    fnr_cid_set_t *set = conn->dcid_set;
    fnr_cid_node_t *node = set != nullptr ? fnr_cid_set_search_seq_in_path(set, seq, path_id) : nullptr;
    // The comparison relies on the order of the state values: everything below RETIRED is still
    // usable and must stay.
    if (node == nullptr || node->state < FNR_CID_RETIRED) return;
    // Copied before the delete, since the node is freed there and the ID bytes and reset token are
    // still needed as table keys.
    const fnr_cid_t cid = node->cid;
    if (fnr_cid_set_delete_cid(set, &cid, path_id) != 0) return;
    fnr_cid_t probe = cid;
    fnr_engine_t *engine = conn->engine;
    // Searching after the delete means that a hit can only be another node. If two nodes share the
    // same bytes, dropping the first leaves the table entries, and dropping the second removes
    // them.
    if (engine != nullptr && fnr_cid_set_search_cid(set, &probe) == nullptr) {
        if (engine->conns_hash_dcid != nullptr) {
            (void)fnr_remove_conns_hash(engine->conns_hash_dcid, conn, cid.cid_buf, cid.cid_len);
        }
        if (engine->conns_hash_sr_token != nullptr) {
            (void)fnr_remove_conns_hash(engine->conns_hash_sr_token, conn, cid.sr_token, FNR_RESET_TOKEN_LEN);
        }
    }
    fnr_log(FNR_LOG_DEBUG, conn->log, "|retired peer cid dropped|seq:%ui|path:%ui|", seq, path_id);
}

int fnr_conn_update_user_scid(fnr_conn_t *conn)
{
    fnr_cid_scid_update_pt notify = conn->transport_cbs.scid_update_notify != nullptr ? notify_scid_update : nullptr;
    int ret = fnr_cid_set_update_user_cid(conn->scid_set, notify, conn);
    if (ret != 0) {
        return ret;
    }
    fnr_datagram_record_mss(conn);
    return 0;
}

int fnr_conn_find_available_path_id(fnr_conn_t *conn, uint64_t *path_id)
{
    return fnr_cid_find_available_path_id(conn->scid_set, conn->dcid_set, conn->enable_multipath,
                                          conn->conn_settings.multipath_version, path_id);
}

int fnr_conn_add_path_cid_sets(fnr_conn_t *conn, uint64_t first, uint64_t last)
{
    if (!conn->enable_multipath) {
        return 0;
    }
    return fnr_cid_sets_add_paths(conn->scid_set, conn->dcid_set, first, last);
}
