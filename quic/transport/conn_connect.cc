// Client connect and ALPN binding. See conn_connect.h.
#include "quic/transport/conn_connect.h"

#include <cstdlib>
#include <cstring>
#include <string>

#include "quic/include/fnr_result.h"
#include "quic/multipath/path.h"
#include "quic/tls/tls.h"
#include "quic/transport/cid.h"
#include "quic/transport/conn.h"
#include "quic/transport/conn_close.h"
#include "quic/transport/conn_create.h"
#include "quic/transport/conn_tls.h"
#include "quic/transport/conn_trans_params.h"
#include "quic/transport/crypto_stream.h"
#include "quic/transport/datagram.h"
#include "quic/transport/engine.h"
#include "quic/transport/engine_process.h"
#include "quic/transport/engine_tables.h"
#include "quic/transport/transport_params.h"

namespace {

// Opens client connections and binds a connection of either role to the application protocol
// registered for its ALPN. fnr_connect checks the ALPN and calls fnr_client_connect, which picks
// both connection IDs, has the connection built with its TLS instance, asks the application to
// accept it and runs the first engine step. On a server the TLS layer calls in during the
// handshake and reaches the same bind_alpn. In both roles the create notice comes after the
// binding, because the binding supplies the callback. A failed client connection is destroyed on
// the spot, while a server connection stays and the failure is returned.
constexpr uint64_t kErrInternal = 0x1;

// Maps a preference to a string constant, which needs no copy to stay valid in the TLS config. A
// value outside 1 to 4, such as 0, gives null, so the config then names no group list.
const char *groups_of(uint32_t pref)
{
    switch (pref) {
    case 1:
        return FNR_TLS_GROUPS_PREF_1;
    case 2:
        return FNR_TLS_GROUPS_PREF_2;
    case 3:
        return FNR_TLS_GROUPS_PREF_3;
    case 4:
        return FNR_TLS_GROUPS_PREF_4;
    default:
        return nullptr;
    }
}

// A client ID: the fixed bytes of the settings when asked for, else a generated one.
bool client_cid(fnr_engine_t *engine, uint8_t fixed_on, const uint8_t *fixed, fnr_cid_t *out)
{
    if (fixed_on == 1) {
        fnr_cid_init_zero(out);
        // The length comes from the engine configuration, not from the settings: with a configured
        // length of 8, the first 8 fixed bytes become the ID. The fixed array must hold at least
        // that many.
        fnr_cid_assign(out, fixed, fnr_engine_config_get_cid_len(engine));
        return true;
    }
    return fnr_generate_cid(engine, nullptr, out, 0) == FNR_OK;
}

// The ALPN copy and the application callbacks registered for it.
int bind_alpn(fnr_conn_t *conn, const char *alpn, size_t len)
{
    // The extra byte holds the terminator, so an empty ALPN still gets a valid one-byte buffer.
    char *copy = static_cast<char *>(std::malloc(len + 1));
    if (copy == nullptr) {
        fnr_log(FNR_LOG_ERROR, conn->log, "|malloc alpn buffer error|");
        return FNR_ENOMEM;
    }
    // A null ALPN arrives with length 0 from fnr_client_create_connection, so memcpy must not see
    // the pointer then.
    if (len != 0) memcpy(copy, alpn, len);
    copy[len] = '\0';
    // The lookup comes before conn->alpn is touched: when no callbacks are found, only the new
    // copy is freed and the connection keeps the ALPN it had.
    const int ret = fnr_engine_get_alpn_callbacks(conn->engine, alpn, len, &conn->app_proto_cbs);
    if (ret != FNR_OK) {
        std::free(copy);
        fnr_log(FNR_LOG_ERROR, conn->log, "|can't get application layer callback|ret:%d", ret);
        return ret;
    }
    // Releases the copy of an earlier binding. On a new connection the pointer is null from the
    // zeroed record, and free accepts that.
    std::free(conn->alpn);
    conn->alpn = copy;
    conn->alpn_len = len;
    return FNR_OK;
}

// Gives the current ID of the SCID set, or the stored initial one when there is no set. Either way
// the result points into the connection's own storage and dies with it.
const fnr_cid_t *own_scid(const fnr_conn_t *conn)
{
    return conn->scid_set != nullptr ? &conn->scid_set->user_cid : &conn->initial_scid;
}

// Remembered limits are used only when 0-RTT can carry data under them: a connection without
// early data waits for the server's real limits (its 1-RTT data must fit those).
void apply_remembered_params(fnr_conn_t *conn, const fnr_conn_ssl_config_t *cfg)
{
    const bool have_text = cfg->transport_parameter_data != nullptr && cfg->transport_parameter_data_len != 0;
    if (!have_text || !fnr_conn_is_ready_to_send_early_data(conn)) {
        fnr_conn_set_provisional_peer_limits(conn);
        return;
    }
    fnr_transport_params_t tp;
    // Defaults go in first, so that a parameter the remembered text does not mention still has a
    // defined value when the set is applied.
    fnr_tp_init_default(&tp);
    (void)fnr_read_transport_params_text(cfg->transport_parameter_data,
                                         static_cast<size_t>(cfg->transport_parameter_data_len), &tp);
    (void)fnr_conn_apply_0rtt_transport_params(conn, &tp);
    fnr_log(FNR_LOG_DEBUG, conn->log, "|0RTT_transport_params|max_datagram_frame_size:%ud|",
            static_cast<uint32_t>(conn->remote_settings->max_datagram_frame_size));
}

// A connection that never ran: the crypto stream's wake-up may have put it into the active
// queue, where destruction would only mark it; it leaves the queues first.
void destroy_new_conn(fnr_conn_t *conn)
{
    if (conn->engine != nullptr) {
        (void)fnr_engine_remove_active_queue(conn->engine, conn);
        (void)fnr_engine_remove_wakeup_queue(conn->engine, conn);
    }
    fnr_conn_destroy(conn);
}

} // namespace

const fnr_cid_t *fnr_connect(fnr_engine_t *engine, const fnr_conn_settings_t *conn_settings, const unsigned char *token,
                             unsigned token_len, const char *server_host, int no_crypto_flag,
                             const fnr_conn_ssl_config_t *conn_ssl_config, const struct sockaddr *peer_addr,
                             uint32_t peer_addrlen, const char *alpn, void *user_data)
{
    // strnlen looks at 256 bytes at most, so a string without a terminator is not scanned further.
    // An ALPN of 255 characters passes; one of 256 is refused.
    if (alpn == nullptr || strnlen(alpn, FNR_CONN_MAX_ALPN_LEN + 1) > FNR_CONN_MAX_ALPN_LEN) return nullptr;
    fnr_conn_t *conn = fnr_client_connect(engine, conn_settings, token, token_len, server_host, no_crypto_flag,
                                          conn_ssl_config, alpn, peer_addr, peer_addrlen, user_data);
    if (conn == nullptr) {
        if (engine != nullptr) fnr_log(FNR_LOG_ERROR, engine->log, "|fnr_client_connect error|");
        return nullptr;
    }
    // The caller gets a pointer into the connection, so it must copy the ID to use it after the
    // connection ends.
    return own_scid(conn);
}

fnr_conn_t *fnr_client_connect(fnr_engine_t *engine, const fnr_conn_settings_t *conn_settings,
                               const unsigned char *token, unsigned token_len, const char *server_host,
                               int no_crypto_flag, const fnr_conn_ssl_config_t *conn_ssl_config, const char *alpn,
                               const struct sockaddr *peer_addr, uint32_t peer_addrlen, void *user_data)
{
    // Everything up to the creation call can simply return null, because nothing has been
    // allocated or registered yet.
    if (engine == nullptr) return nullptr;
    if (conn_ssl_config == nullptr) {
        fnr_log(FNR_LOG_ERROR, engine->log, "|fnr_conn_ssl_config is NULL|");
        return nullptr;
    }
    // This limit is what keeps the later copy into conn_token within bounds. It is checked even
    // when the token pointer is null.
    if (token_len > FNR_MAX_TOKEN_LEN) {
        fnr_log(FNR_LOG_ERROR, engine->log, "|%ud exceed FNR_MAX_TOKEN_LEN|", static_cast<uint32_t>(token_len));
        return nullptr;
    }
    // Bounds the later copy into conn->peer_addr in the same way.
    if (peer_addrlen > FNR_CONN_ADDR_MAX) {
        fnr_log(FNR_LOG_ERROR, engine->log, "|peer addr too large|addr_len:%d|", static_cast<int>(peer_addrlen));
        return nullptr;
    }
    const fnr_conn_settings_t *settings = conn_settings != nullptr ? conn_settings : &engine->default_conn_settings;

    fnr_cid_t scid;
    fnr_cid_t dcid;
    if (!client_cid(engine, settings->fixed_scid_on, settings->fixed_scid, &scid)) {
        fnr_log(FNR_LOG_ERROR, engine->log, "|generate scid error|");
        return nullptr;
    }
    // In QUIC the client invents the destination ID of its first Initial. The Initial keys are
    // derived from it, and the server supplies an ID of its own later.
    if (!client_cid(engine, settings->fixed_dcid_on, settings->fixed_dcid, &dcid)) {
        fnr_log(FNR_LOG_ERROR, engine->log, "|generate dcid error|");
        return nullptr;
    }

    fnr_conn_t *conn = fnr_client_create_connection(engine, &dcid, &scid, settings, server_host, no_crypto_flag,
                                                    conn_ssl_config, alpn, user_data);
    if (conn == nullptr) {
        fnr_log(FNR_LOG_ERROR, engine->log, "|create connection error|");
        return nullptr;
    }

    // The token has to be in place before the first engine step at the end, since that step sends
    // the Initial that carries it.
    if (token != nullptr && token_len != 0) {
        memcpy(conn->conn_token, token, token_len);
        conn->conn_token_len = token_len;
    }
    // Stored before fnr_conn_client_init_path_addr runs: that call receives only the connection,
    // so it can only work with an address already kept there.
    if (peer_addr != nullptr && peer_addrlen != 0) {
        memcpy(conn->peer_addr, peer_addr, peer_addrlen);
        conn->peer_addrlen = peer_addrlen;
    }
    // From here on a complete connection exists and is listed in the engine's SCID table, so each
    // failure has to go through destroy_new_conn instead of just returning.
    if (conn->conn_initial_path == nullptr) {
        fnr_log(FNR_LOG_ERROR, engine->log, "|no initial path|");
        destroy_new_conn(conn);
        return nullptr;
    }
    fnr_conn_client_init_path_addr(conn);

    fnr_conn_notify_pt create_notify = conn->app_proto_cbs.conn_cbs.conn_create_notify;
    if (create_notify != nullptr) {
        // A non-zero result is the application's refusal. The notice runs before the connection
        // joins the active queue, so a refused connection has sent nothing.
        if (create_notify(conn, own_scid(conn), user_data, nullptr) != 0) {
            fnr_log(FNR_LOG_INFO, engine->log, "|destroy conn as create_notify return failure|conn:%p|%s",
                    static_cast<void *>(conn), conn->addr_str);
            destroy_new_conn(conn);
            return nullptr;
        }
        // Set only after the application accepted; a refused connection is destroyed without the
        // flag, and it also stays clear when no callback is registered.
        conn->conn_flag |= FNR_CONN_FLAG_UPPER_CONN_EXIST;
    }

    (void)fnr_engine_remove_wakeup_queue(engine, conn);
    if (fnr_engine_add_active_queue(engine, conn) != FNR_OK) {
        fnr_log(FNR_LOG_ERROR, engine->log, "|add active queue error|");
        destroy_new_conn(conn);
        return nullptr;
    }
    // The first step sends the first Initial; it may also end the connection.
    const fnr_cid_t key = *own_scid(conn);
    // This step may free the connection. The ID was copied beforehand for that reason, as own_scid
    // points into memory that may be gone afterwards.
    fnr_engine_conn_logic(engine, conn);
    fnr_conn_t *found = fnr_engine_find_conn_by_scid(engine, &key);
    // conn is compared as a plain pointer and not dereferenced, because it may be stale. A lookup
    // that finds nothing, or finds another connection under the same ID, counts as a failed
    // connect.
    return found == conn ? found : nullptr;
}

fnr_conn_t *fnr_client_create_connection(fnr_engine_t *engine, const fnr_cid_t *dcid, const fnr_cid_t *scid,
                                         const fnr_conn_settings_t *settings, const char *server_host,
                                         int no_crypto_flag, const fnr_conn_ssl_config_t *conn_ssl_config,
                                         const char *alpn, void *user_data)
{
    fnr_conn_t *conn = fnr_conn_create(engine, dcid, scid, settings, user_data, FNR_CONN_TYPE_CLIENT);
    if (conn == nullptr) return nullptr;

    // Must precede the TLS creation, which hands the original DCID to fnr_tls_init.
    fnr_cid_copy(&conn->orig_dcid, dcid);
    bool ok = conn->crypto_streams != nullptr &&
              fnr_create_crypto_stream(conn->crypto_streams, FNR_ENC_LEV_INIT, conn) != nullptr;
    if (ok) {
        // Set before the TLS instance is made, because fnr_client_create_tls encodes the local
        // parameters and a later change would not be in them. Only the value 1 turns it on.
        conn->local_settings->no_crypto = no_crypto_flag == 1 ? 1 : 0;
        ok = fnr_client_create_tls(conn, conn_ssl_config, server_host, no_crypto_flag, alpn) == FNR_OK;
    }
    if (ok) {
        apply_remembered_params(conn, conn_ssl_config);
        ok = fnr_conn_client_on_alpn(conn, alpn, alpn != nullptr ? strlen(alpn) : 0) == FNR_OK;
    }
    // The steps above chain through ok, so the first failure skips the rest and all of them share
    // this one cleanup.
    if (!ok) {
        fnr_log(FNR_LOG_INFO, conn->log, "|destroy conn as create failure|conn:%p|%s", static_cast<void *>(conn),
                conn->addr_str);
        destroy_new_conn(conn);
        return nullptr;
    }
    // Comes last, when the peer limits, remembered or provisional, and the application callbacks
    // are in place.
    fnr_datagram_record_mss(conn);
    return conn;
}

int fnr_client_create_tls(fnr_conn_t *conn, const fnr_conn_ssl_config_t *conn_ssl_config, const char *server_host,
                          int no_crypto_flag, const char *alpn)
{
    if (conn_ssl_config == nullptr || conn->engine == nullptr) return FNR_EPARAM;
    // The TLS layer reads its settings only during creation; these copies die with this call.
    std::string ticket;
    // The ticket is copied by its length, not as a C string, so zero bytes inside it survive.
    if (conn_ssl_config->session_ticket_data != nullptr && conn_ssl_config->session_ticket_len != 0) {
        ticket.assign(conn_ssl_config->session_ticket_data, static_cast<size_t>(conn_ssl_config->session_ticket_len));
    }
    const std::string alpn_copy = alpn != nullptr ? alpn : "";
    const std::string host = server_host != nullptr ? server_host : "";
    const char *groups = groups_of(conn_ssl_config->tls_groups_pref);

    uint8_t tp[FNR_CONN_LOCAL_TP_BUF_LEN];
    size_t tp_len = 0;
    // Encoding comes before the instance is created because the encoded bytes are part of its
    // configuration. Local settings changed after this point need a fresh encoding.
    int ret = fnr_conn_encode_local_tp(conn, tp, sizeof(tp), &tp_len);
    if (ret != FNR_OK) {
        fnr_log(FNR_LOG_ERROR, conn->log, "|encode transport parameter error|ret:%d", ret);
        return ret;
    }

    fnr_tls_config_t cfg{};
    cfg.session_ticket_data = ticket.empty() ? nullptr : ticket.c_str();
    cfg.session_ticket_len = ticket.size();
    cfg.cert_verify_flag = conn_ssl_config->cert_verify_flag;
    cfg.hostname = host.empty() ? nullptr : host.c_str();
    cfg.alpn = alpn_copy.c_str();
    cfg.no_crypto_flag = no_crypto_flag == 1 ? 1 : 0;
    cfg.trans_params = tp;
    cfg.trans_params_len = tp_len;
    cfg.groups = groups;

    fnr_tls_t *tls = fnr_tls_create(conn->engine->tls_ctx, &cfg, conn->log, conn);
    if (tls == nullptr) {
        fnr_log(FNR_LOG_ERROR, conn->log, "|create tls instance error");
        return FNR_ENOMEM;
    }
    // The connection takes ownership before the start below, so that a failed fnr_tls_init leaves
    // the instance where the connection's destruction can find it.
    conn->tls = tls;
    if (conn->crypto_streams != nullptr) conn->crypto_streams->tls = tls;
    ret = fnr_tls_init(tls, conn->version, &conn->orig_dcid);
    // Only negative results are failures here, unlike the encoder above, where anything but FNR_OK
    // is.
    if (ret < 0) {
        fnr_log(FNR_LOG_ERROR, conn->log, "|init tls error|ret:%d", ret);
        return ret;
    }
    fnr_conn_sync_tls_crypto(conn);
    return FNR_OK;
}

int fnr_conn_client_on_alpn(fnr_conn_t *conn, const char *alpn, size_t len) { return bind_alpn(conn, alpn, len); }

int fnr_conn_server_on_alpn(fnr_conn_t *conn, const char *alpn, size_t len)
{
    // A binding failure is passed back without raising a connection error; the select callback
    // turns it into a rejected ALPN.
    int ret = bind_alpn(conn, alpn, len);
    if (ret != FNR_OK) return ret;

    // The ALPN is chosen while the ClientHello is processed, before the client's transport
    // parameters are applied. The application protocol opens its streams in the create notice
    // (HTTP/3's control and QPACK streams): they may be created now and their data waits for
    // the client's real limits, which replace these when they are applied.
    if (conn->fc_remote_max_streams_uni == 0 && conn->fc_remote_max_streams_bidi == 0) {
        fnr_conn_set_provisional_peer_limits(conn);
    }

    fnr_conn_notify_pt create_notify = conn->app_proto_cbs.conn_cbs.conn_create_notify;
    if (create_notify != nullptr) {
        // This runs inside the TLS handshake, so a refusal does not destroy the connection here.
        // The raised error makes the engine's next step close it.
        if (create_notify(conn, own_scid(conn), conn->user_data, conn->proto_data) != 0) {
            (void)fnr_conn_raise_error(conn, kErrInternal);
            return -1;
        }
        conn->conn_flag |= FNR_CONN_FLAG_UPPER_CONN_EXIST;
    }
    fnr_datagram_record_mss(conn);

    // Checked after the create notice, so that a local parameter the application changes there
    // still reaches the peer. TLS already holds an earlier encoding, which has to be replaced.
    if (conn->conn_flag & FNR_CONN_FLAG_LOCAL_TP_UPDATED) {
        uint8_t tp[FNR_CONN_LOCAL_TP_BUF_LEN];
        size_t tp_len = 0;
        ret = fnr_conn_encode_local_tp(conn, tp, sizeof(tp), &tp_len);
        if (ret != FNR_OK) {
            fnr_log(FNR_LOG_ERROR, conn->log, "|server encode tp error|ret:%d|", ret);
            (void)fnr_conn_raise_error(conn, kErrInternal);
            return -1;
        }
        // Without a TLS instance a result code is made up, so that this case takes the same error
        // path as a failed update.
        ret = conn->tls != nullptr ? fnr_tls_update_tp(conn->tls, tp, tp_len) : FNR_TLS_ENOT_STARTED;
        if (ret != FNR_OK) {
            fnr_log(FNR_LOG_ERROR, conn->log, "|server tls update tp error|ret:%d|", ret);
            (void)fnr_conn_raise_error(conn, kErrInternal);
            return -1;
        }
        // Cleared only once TLS has accepted the new bytes; a failure above leaves the update
        // marked as pending.
        conn->conn_flag &= ~FNR_CONN_FLAG_LOCAL_TP_UPDATED;
        fnr_log(FNR_LOG_INFO, conn->log, "|update tp|max_datagram_frame_size:%ud|",
                static_cast<uint32_t>(conn->local_settings->max_datagram_frame_size));
    }
    return FNR_OK;
}

int fnr_conn_tls_alpn_select_cb(const char *alpn, size_t len, void *user_data)
{
    auto *conn = static_cast<fnr_conn_t *>(user_data);
    if (conn == nullptr) return -1;
    // TLS only learns yes or no: -603, -611, -639 and -1 all become -1.
    return fnr_conn_server_on_alpn(conn, alpn, len) == FNR_OK ? 0 : -1;
}
