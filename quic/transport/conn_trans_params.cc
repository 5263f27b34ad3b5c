// The connection's side of transport parameters. The codec, the checks and the record part of
// receiving the peer's parameters are transport_params.cc; this file ties them to the
// connection's TLS instance, CID sets, engine tables, multipath state and flow control.
#include "quic/transport/conn_trans_params.h"

#include <algorithm>
#include <cstring>

#include "quic/common/varint.h"
#include "quic/include/fnr_result.h"
#include "quic/multipath/path_api.h"
#include "quic/tls/tls.h"
#include "quic/transport/cid.h"
#include "quic/transport/conn_close.h"
#include "quic/transport/conn_cid.h"
#include "quic/transport/conn_timer.h"
#include "quic/transport/conn_tls.h"
#include "quic/transport/datagram.h"
#include "quic/transport/engine.h"
#include "quic/transport/engine_tables.h"
#include "quic/transport/stateless_reset.h"
#include "quic/transport/stream_flow_ctl.h"
#include "quic/include/fnr_engine_config.h"

namespace {

// Builds the local transport parameters for the TLS handshake and applies the peer's to the
// connection. On the way out, settings and connection IDs are gathered, encoded and given to the
// server's TLS instance when it is made. On the way in, a TLS callback has the peer's bytes
// processed, then sets up packet protection, reset token, multipath, flow control and datagram
// size from the outcome. A step that raises a connection error ends the callback. A server may
// then encode its own parameters again, through the same encoder, from the state just updated.
constexpr uint64_t kErrInternal = 0x1;

// The parameter callback returns nothing to the TLS layer, so its failures are reported by raising
// them on the connection.
void raise(fnr_conn_t *conn, uint64_t code) { (void)fnr_conn_raise_error(conn, code); }

bool is_server(const fnr_conn_t *conn) { return conn->conn_type == FNR_CONN_TYPE_SERVER; }

// The reset token a server announces: the one its engine computes for the connection's first
// SCID, which is what a stateless reset for that ID carries.
bool server_sr_token(fnr_conn_t *conn, uint8_t out[FNR_RESET_TOKEN_LEN])
{
    const fnr_engine_config_t *cfg = conn->engine != nullptr ? conn->engine->config : nullptr;
    const uint8_t *key = cfg != nullptr ? cfg->reset_token_key : nullptr;
    const size_t key_len = cfg != nullptr ? static_cast<size_t>(cfg->reset_token_key_len) : 0;
    // A missing engine, a missing config and a zero key length all end up as a null key with its
    // length, so the two arguments agree.
    return fnr_packet_gen_stateless_reset_token(&conn->initial_scid, out, FNR_RESET_TOKEN_LEN,
                                                key_len != 0 ? key : nullptr, key_len) == FNR_OK;
}

// The peer's reset token goes with the current DCID and into the engine's token table.
void store_sr_token(fnr_conn_t *conn, const uint8_t token[FNR_RESET_TOKEN_LEN])
{
    // The token itself is never logged: whoever reads it could end the connection.
    fnr_cid_node_t *node = conn->dcid_set != nullptr ? fnr_cid_set_search_cid(conn->dcid_set, &conn->dcid_set->user_cid)
                                                     : nullptr;
    // A token is only useful together with the ID it belongs to, so without a node for the current
    // DCID nothing is stored or indexed.
    if (node == nullptr) {
        fnr_log(FNR_LOG_ERROR, conn->log, "|cid not confirmed while sr token present");
        return;
    }
    // The token is kept twice, in the set's node and in user_cid, the separate copy that served as
    // the search key. Both must be updated together.
    memcpy(node->cid.sr_token, token, FNR_RESET_TOKEN_LEN);
    memcpy(conn->dcid_set->user_cid.sr_token, token, FNR_RESET_TOKEN_LEN);
    fnr_log(FNR_LOG_INFO, conn->log, "|store sr_token with cid: %s|", conn->dcid_set->user_cid_str);

    fnr_str_hash_table_t *table = conn->engine != nullptr ? conn->engine->conns_hash_sr_token : nullptr;
    if (table == nullptr) return;
    // Looked up before inserting, so an existing entry for the same token stays as it is. The
    // copies made above remain even when the table entry is refused.
    if (fnr_find_conns_hash(table, token, FNR_RESET_TOKEN_LEN) != nullptr) {
        fnr_log(FNR_LOG_ERROR, conn->log, "|sr_token conflict:%s", conn->dcid_set->user_cid_str);
        return;
    }
    if (fnr_insert_conns_hash(table, conn, token, FNR_RESET_TOKEN_LEN) != FNR_OK) {
        fnr_log(FNR_LOG_ERROR, conn->log, "|insert sr conn hash error");
    }
}

} // namespace

void fnr_conn_get_local_transport_params(fnr_conn_t *conn, fnr_transport_params_t *tp)
{
    fnr_tp_init_default(tp);
    uint8_t token[FNR_RESET_TOKEN_LEN];
    const bool server = is_server(conn);
    // A client never computes a token, since only a server may announce one. If the computation
    // fails, the parameter is left out and the rest is still built.
    const bool have_token = server && server_sr_token(conn, token);
    // retry_scid is named only after a Retry was sent. The client compares it with the source ID
    // of the Retry it saw, and treats a missing or unexpected value as an error.
    const fnr_tp_local_ids_t ids{
        conn->conn_type,
        &conn->orig_dcid,
        have_token ? token : nullptr,
        &conn->initial_scid,
        server && (conn->conn_flag & FNR_CONN_FLAG_RETRY_PACKET_SENT) ? &conn->retry_scid : nullptr,
    };
    fnr_tp_make_local(conn->local_settings, &ids, tp, conn->log);
}

int fnr_conn_encode_local_tp(fnr_conn_t *conn, uint8_t *out, size_t cap, size_t *out_len)
{
    fnr_transport_params_t tp;
    fnr_conn_get_local_transport_params(conn, &tp);
    const uint32_t type = is_server(conn) ? FNR_TP_TYPE_ENCRYPTED_EXTENSIONS : FNR_TP_TYPE_CLIENT_HELLO;
    const int ret = fnr_encode_transport_params(&tp, type, out, cap, out_len);
    if (ret != FNR_OK) fnr_log(FNR_LOG_ERROR, conn->log, "|encode tls trans param error|ret:%d", ret);
    return ret;
}

// Joins a fixed prefix, eight limits as varints and the application's bytes into one string, so
// changing any limit changes the string. Returns its length, or 0 when it does not fit in cap.
size_t fnr_conn_early_data_context(const fnr_conn_t *conn, uint8_t *out, size_t cap)
{
    static constexpr char kPrefix[] = FNR_TLS_EARLY_DATA_CONTEXT;
    const fnr_trans_settings_t *ts = conn->local_settings;
    const fnr_engine_t *engine = conn->engine;
    const size_t app_len = engine != nullptr ? engine->early_data_app_len : 0;
    uint8_t *p = out;
    uint8_t *const end = out + cap;
    auto put = [&](const void *data, size_t n) {
        // A null p marks failure and is sticky: every later put does nothing, so the result is the
        // whole string or 0, never a cut one.
        if (p == nullptr || static_cast<size_t>(end - p) < n) {
            p = nullptr;
            return;
        }
        memcpy(p, data, n);
        p += n;
    };
    auto put_varint = [&](uint64_t v) {
        // Eight bytes hold the longest QUIC varint. Values above 2^62-1 have no encoding, and a
        // null result fails the whole string.
        uint8_t b[8];
        const uint8_t *e = fnr_varint_write(b, v);
        if (e == nullptr) {
            p = nullptr;
            return;
        }
        put(b, static_cast<size_t>(e - b));
    };
    put(kPrefix, sizeof(kPrefix) - 1);
    if (ts != nullptr) {
        // The limits a client's 0-RTT data is held to (RFC 9000 7.4.1, RFC 9221 3).
        for (uint64_t v : {ts->initial_max_data, ts->initial_max_stream_data_bidi_local,
                           ts->initial_max_stream_data_bidi_remote, ts->initial_max_stream_data_uni,
                           ts->initial_max_streams_bidi, ts->initial_max_streams_uni, ts->active_connection_id_limit,
                           static_cast<uint64_t>(ts->max_datagram_frame_size)}) {
            put_varint(v);
        }
    }
    // The length is written even when it is 0, so having no application bytes is itself part of
    // the string.
    put_varint(app_len);
    if (app_len != 0) put(engine->early_data_app, app_len);
    return p != nullptr ? static_cast<size_t>(p - out) : 0;
}

int fnr_conn_create_server_tls(fnr_conn_t *conn)
{
    // The parameters are encoded here, so the connection IDs and the Retry flag must be settled
    // before this call.
    uint8_t buf[FNR_CONN_LOCAL_TP_BUF_LEN];
    size_t len = 0;
    if (fnr_conn_encode_local_tp(conn, buf, sizeof(buf), &len) != FNR_OK) return FNR_ENOMEM;
    fnr_tls_config_t cfg{};
    cfg.trans_params = buf;
    cfg.trans_params_len = len;
    uint8_t context[FNR_CONN_EARLY_DATA_CONTEXT_MAX];
    cfg.early_data_context = context;
    cfg.early_data_context_len = fnr_conn_early_data_context(conn, context, sizeof(context));
    // The connection is passed as user data, which the TLS callbacks cast back to fnr_conn_t.
    fnr_tls_t *tls = conn->engine != nullptr ? fnr_tls_create(conn->engine->tls_ctx, &cfg, conn->log, conn) : nullptr;
    if (tls == nullptr) {
        fnr_log(FNR_LOG_ERROR, conn->log, "|create tls instance error");
        return FNR_ENOMEM;
    }
    conn->tls = tls;
    // The crypto streams hold their own TLS pointer and may have been set up before the instance
    // existed, so it is filled in here.
    if (conn->crypto_streams != nullptr) conn->crypto_streams->tls = tls;
    fnr_conn_sync_tls_crypto(conn);
    return FNR_OK;
}

void fnr_conn_apply_peer_limits(fnr_conn_t *conn)
{
    const fnr_trans_settings_t *remote = conn->remote_settings;
    // Plain assignment, not a maximum: the peer's values replace whatever provisional limits stood
    // here.
    conn->fc_send_window = remote->initial_max_data;
    conn->fc_remote_max_streams_bidi = remote->initial_max_streams_bidi;
    conn->fc_remote_max_streams_uni = remote->initial_max_streams_uni;
    // Stream-data limits are taken as the peer gave them: 0 waits for MAX_STREAM_DATA.
    fnr_conn_apply_peer_max_stream_data(conn);
}

// Stands in until the peer's parameters arrive. The data limits are 0, so they grant no stream
// data, while the stream counts get a placeholder. fnr_conn_apply_peer_limits later overwrites the
// window and both counts.
void fnr_conn_set_provisional_peer_limits(fnr_conn_t *conn)
{
    fnr_trans_settings_t *remote = conn->remote_settings;
    remote->initial_max_data = 0;
    remote->initial_max_stream_data_bidi_local = 0;
    remote->initial_max_stream_data_bidi_remote = 0;
    remote->initial_max_stream_data_uni = 0;
    conn->fc_send_window = 0;
    conn->fc_remote_max_streams_bidi = FNR_CONN_PROVISIONAL_MAX_STREAMS;
    conn->fc_remote_max_streams_uni = FNR_CONN_PROVISIONAL_MAX_STREAMS;
}

void fnr_conn_tls_transport_params_cb(const uint8_t *data, size_t len, void *user_data)
{
    auto *conn = static_cast<fnr_conn_t *>(user_data);
    if (conn == nullptr || conn->local_settings == nullptr || conn->remote_settings == nullptr) return;
    const bool server = is_server(conn);
    // Only a client needs this verdict: a server that accepted 0-RTT must not lower the limits the
    // client remembered, and the processing step is told whether that rule applies.
    const bool early_accepted = !server && conn->tls != nullptr && fnr_tls_is_early_data_accepted(conn->tls) == 1;

    fnr_tp_peer_outcome_t out;
    if (fnr_conn_process_peer_transport_params(conn, data, len, early_accepted, &out) != FNR_OK) {
        // A specific code from the processing step wins; 0 means it set none, and INTERNAL_ERROR
        // (0x1) is raised.
        raise(conn, out.conn_err != 0 ? out.conn_err : kErrInternal);
        return;
    }
    if (out.tls_no_crypto && conn->tls != nullptr) fnr_tls_set_no_crypto(conn->tls);
    if (out.tp.stateless_reset_token_present) store_sr_token(conn, out.tp.stateless_reset_token);

    int ret = fnr_conn_try_to_enable_multipath(conn);
    if (ret != FNR_OK) {
        fnr_log(FNR_LOG_ERROR, conn->log, "|enable multipath error|ret:%d|", ret);
        raise(conn, kErrInternal);
        return;
    }
    fnr_conn_pmtud_init(conn);

    // Has to follow the processing step, because the limits are read from remote_settings and not
    // from the outcome.
    fnr_conn_apply_peer_limits(conn);
    fnr_datagram_record_mss(conn);

    // The server's TLS instance was made with parameters encoded before the client's were
    // processed, so they can still be replaced here. A client's have already left in its
    // ClientHello.
    if (server && out.reencode_local) {
        uint8_t buf[FNR_CONN_LOCAL_TP_BUF_LEN];
        size_t n = 0;
        if (fnr_conn_encode_local_tp(conn, buf, sizeof(buf), &n) != FNR_OK) {
            fnr_log(FNR_LOG_ERROR, conn->log,
                    "|cannot reset local transport parameters while multipath version is different");
            raise(conn, kErrInternal);
            return;
        }
        // A missing TLS instance is turned into an error code, so it takes the same failure path
        // as a refused update.
        ret = conn->tls != nullptr ? fnr_tls_update_tp(conn->tls, buf, n) : FNR_TLS_ENOT_STARTED;
        if (ret != FNR_OK) {
            fnr_log(FNR_LOG_ERROR, conn->log, "|server tls update transport param error|ret:%d|", ret);
            raise(conn, kErrInternal);
            return;
        }
    }
    // Each failure that raises an error returns before this point, so parameters from a failed
    // exchange are not saved.
    fnr_conn_save_transport_params(conn, &out.tp);
}
