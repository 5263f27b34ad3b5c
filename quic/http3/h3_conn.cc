// HTTP/3 connection and ALPN registration.
#include "quic/http3/h3_conn.h"

#include <cstdlib>
#include <cstring>

#include "quic/http3/h3_stream.h"
#include "quic/common/varint.h"
#include "quic/include/fnr_engine_config.h"
#include "quic/include/fnr_result.h"
#include "quic/transport/cid.h"
#include "quic/transport/conn.h"
#include "quic/transport/conn_close.h"
#include "quic/transport/conn_connect.h"
#include "quic/transport/conn_ops.h"
#include "quic/transport/conn_probe.h"
#include "quic/transport/conn_send.h"
#include "quic/transport/conn_timer.h"
#include "quic/transport/conn_tls.h"
#include "quic/transport/engine.h"
#include "quic/transport/engine_process.h"
#include "quic/transport/stream.h"
#include "quic/transport/stream_flow_ctl.h"

namespace {

// len must equal the number of characters in name, as with 5 for "h3-29". Nothing here computes
// it, so a changed name needs its length changed by hand.
struct alpn_name_t {
    const char *name;
    size_t len;
};
constexpr alpn_name_t kAlpnH3{"h3", 2};
constexpr alpn_name_t kAlpnH3_29{"h3-29", 5};
constexpr alpn_name_t kAlpnH3Ext{"h3-ext", 6};

// One callback table serves all the HTTP/3 ALPNs. What differs between them is the fnr_h3_ctx_t
// registered next to it, which fnr_h3_conn_create finds again by the ALPN of the connection.
const fnr_app_proto_callbacks_t kH3AppProtoCbs = {
    {fnr_h3_conn_create_notify, fnr_h3_conn_close_notify, fnr_h3_conn_handshake_finished,
     fnr_h3_conn_ping_acked_notify},
    {fnr_h3_stream_read_notify, fnr_h3_stream_write_notify, fnr_h3_stream_create_notify, fnr_h3_stream_close_notify,
     fnr_h3_stream_closing_notify},
    {fnr_h3_ext_datagram_read_notify, fnr_h3_ext_datagram_write_notify, fnr_h3_ext_datagram_acked_notify,
     fnr_h3_ext_datagram_lost_notify, fnr_h3_ext_datagram_mss_updated_notify},
};

// Passed to fnr_qpack_create together with the fnr_h3_conn_t as callback data, so both functions
// cast their data pointer back to that type.
const fnr_qpack_ins_cb_t kInsCb = {fnr_h3_conn_get_ins_buf, fnr_h3_conn_send_ins};

// Asked twice: at registration, to decide whether "h3-ext" is offered, and at connection creation,
// to set FNR_H3_CONN_FLAG_EXT_ENABLED. A missing engine or configuration counts as off.
bool ext_switch_on(const fnr_engine_t *engine)
{
    return engine != nullptr && engine->config != nullptr && engine->config->h3_ext_on != 0;
}

// Falls back to the initial source CID while the connection has no scid_set. The result points
// into the connection, so it must not be used after the connection is freed.
const fnr_cid_t *conn_scid(const fnr_conn_t *conn)
{
    return conn->scid_set != nullptr ? &conn->scid_set->user_cid : &conn->initial_scid;
}

// Applies f to the context of every registered HTTP/3 ALPN.
template <typename F>
void for_each_ctx(fnr_engine_t *engine, F f)
{
    // The full list is walked whatever the extension switch says. An ALPN that was not registered
    // has no context and is skipped.
    for (const alpn_name_t &a : {kAlpnH3, kAlpnH3_29, kAlpnH3Ext}) {
        auto *ctx = static_cast<fnr_h3_ctx_t *>(fnr_engine_get_alpn_ctx(engine, a.name, a.len));
        if (ctx != nullptr) {
            f(ctx);
        }
    }
}

// The SETTINGS a client's 0-RTT requests rely on (RFC 9114 7.2.4.2) go into the engine's
// early-data context: a server that changes them rejects the 0-RTT of older tickets.
void publish_early_data_context(fnr_engine_t *engine)
{
    // Only the "h3" context is read. set_defaults gives every context the same change, so this one
    // stands for them all.
    auto *ctx = static_cast<fnr_h3_ctx_t *>(fnr_engine_get_alpn_ctx(engine, kAlpnH3.name, kAlpnH3.len));
    if (ctx == nullptr) {
        return;
    }
    const fnr_h3_conn_settings_t &s = ctx->default_settings;
    uint8_t buf[64];
    uint8_t *p = buf;
    // The set of values and their order make up the context's bytes: adding or reordering one
    // changes the context even when no setting changed. The encoder capacity is not among them, so
    // changing it alone publishes the same bytes. Five QUIC varints of at most 8 bytes each need
    // at most 40 of the 64 bytes.
    for (uint64_t v : {s.max_field_section_size, s.qpack_dec_max_table_capacity, s.qpack_blocked_streams,
                       s.enable_connect_protocol, s.h3_datagram}) {
        uint8_t *next = fnr_varint_write(p, v);
        // A value that cannot be encoded ends the attempt before anything is published, so the
        // engine is never given a partial context.
        if (next == nullptr) {
            return;
        }
        p = next;
    }
    (void)fnr_engine_set_early_data_context(engine, buf, static_cast<size_t>(p - buf));
}

// A change of the default settings of every context, published into the early-data context.
template <typename F>
void set_defaults(fnr_engine_t *engine, F f)
{
    // The contexts change first because the publishing step reads the new values back from the
    // "h3" context. In the other order the engine would be handed the old settings.
    for_each_ctx(engine, f);
    publish_early_data_context(engine);
}

// What the peer's SETTINGS change through the receiver.
int ops_set_max_dtable_cap(void *data, uint64_t capacity)
{
    // data is the fnr_h3_conn_t that fnr_h3_conn_settings_receiver stored in rx->data. The same
    // holds for the other three functions of this group.
    return fnr_qpack_set_max_dtable_cap(static_cast<fnr_h3_conn_t *>(data)->qpack, capacity);
}
int ops_set_dtable_cap(void *data, uint64_t capacity)
{
    return fnr_qpack_set_dtable_cap(static_cast<fnr_h3_conn_t *>(data)->qpack, capacity);
}
int ops_set_max_blocked_stream(void *data, uint64_t count)
{
    return fnr_qpack_set_max_blocked_stream(static_cast<fnr_h3_conn_t *>(data)->qpack, count);
}
void ops_raise_error(void *data, uint64_t wire_code, int result)
{
    fnr_h3_conn_raise_error(static_cast<fnr_h3_conn_t *>(data), wire_code, result);
}
const fnr_h3_settings_ops_t kSettingsOps = {ops_set_max_dtable_cap, ops_set_dtable_cap, ops_set_max_blocked_stream,
                                            ops_raise_error};

// Any type other than FNR_QPACK_INS_DECODER selects the encoder stream. The result is null until
// fnr_h3_conn_start has opened the stream, and again once fnr_h3_conn_destroy has cleared the
// field, so callers must check it.
fnr_h3_stream_t *ins_stream(const fnr_h3_conn_t *h3c, int type)
{
    return type == FNR_QPACK_INS_DECODER ? h3c->qdec_stream : h3c->qenc_stream;
}

// Opens one local unidirectional stream of `type` and sends its type. 0, or -1 with the half-made
// stream destroyed.
int open_uni_stream(fnr_h3_conn_t *h3c, fnr_h3_stream_type_t type, fnr_h3_stream_t **out)
{
    fnr_conn_t *conn = h3c->conn;
    // QUIC numbers client and server streams separately, so the kind has to follow the role of
    // this endpoint.
    const uint32_t kind = conn->conn_type == FNR_CONN_TYPE_CLIENT ? FNR_STREAM_CLIENT_UNI : FNR_STREAM_SERVER_UNI;
    fnr_stream_t *stream = fnr_create_stream_with_conn(conn, -1, kind, nullptr, nullptr);
    if (stream == nullptr) {
        fnr_log(FNR_LOG_ERROR, h3c->log, "|fnr_create_stream_with_conn error|type:%d|", static_cast<int>(type));
        return -1;
    }
    fnr_h3_stream_t *h3s = fnr_h3_stream_create(h3c, stream, type, nullptr);
    if (h3s == nullptr) {
        fnr_log(FNR_LOG_ERROR, h3c->log, "|fnr_h3_stream_create error|type:%d|", static_cast<int>(type));
        // With no HTTP/3 stream to own it, the QUIC stream is destroyed directly. Once
        // fnr_h3_stream_create has succeeded, cleanup goes through fnr_h3_stream_destroy instead.
        fnr_destroy_stream(stream);
        return -1;
    }
    *out = h3s;
    // *out already names the stream during this call. If the call fails, *out is cleared before
    // the stream is destroyed; otherwise fnr_h3_conn_destroy would find the pointer in the
    // connection and destroy the stream a second time.
    if (fnr_h3_stream_send_uni_stream_hdr(h3s) != 0) {
        fnr_log(FNR_LOG_ERROR, h3c->log, "|write h3 uni-stream type error|type:%d|", static_cast<int>(type));
        *out = nullptr;
        fnr_h3_stream_destroy(h3s); // unlinks the QUIC stream, which the connection frees later
        return -1;
    }
    fnr_log(FNR_LOG_DEBUG, h3c->log, "|success|stream_id:%ui|stream_type:%d|", h3s->stream_id,
            static_cast<int>(type));
    return 0;
}

} // namespace

// ---- registration ----------------------------------------------------------------------------

fnr_h3_ctx_t *fnr_h3_ctx_create(const fnr_h3_callbacks_t *h3_cbs)
{
    if (h3_cbs == nullptr) {
        return nullptr;
    }
    auto *ctx = static_cast<fnr_h3_ctx_t *>(calloc(1, sizeof(fnr_h3_ctx_t)));
    if (ctx == nullptr) {
        return nullptr;
    }
    // Copied by value, so the caller's structure need not outlive this call. The function pointers
    // inside it must stay valid.
    ctx->h3_cbs = *h3_cbs;
    ctx->default_settings = fnr_h3_default_settings;
    return ctx;
}

// Each ALPN gets a context of its own, with the same callbacks and the built-in default settings.
// Registering again therefore discards defaults changed earlier through the setters. The extension
// switch is read at this moment: turning it on later does not register "h3-ext" until this runs
// again.
int fnr_h3_ctx_init(fnr_engine_t *engine, const fnr_h3_callbacks_t *h3_cbs)
{
    if (engine == nullptr || h3_cbs == nullptr) {
        return FNR_EPARAM;
    }
    const alpn_name_t names[] = {kAlpnH3, kAlpnH3_29, kAlpnH3Ext};
    // "h3-ext" stands last in names so that a count of 2 leaves out exactly that one.
    const size_t count = ext_switch_on(engine) ? 3 : 2;
    for (size_t i = 0; i < count; i++) {
        fnr_h3_ctx_t *ctx = fnr_h3_ctx_create(h3_cbs);
        if (ctx == nullptr) {
            // At i == 0 this call has registered nothing yet, so contexts from an earlier
            // registration stay in place. From the second ALPN on, all HTTP/3 registrations are
            // removed rather than leaving a mix of old and new.
            if (i > 0) {
                (void)fnr_h3_ctx_destroy(engine);
            }
            return FNR_ENOMEM;
        }
        // A second registration replaces the entry's context, which is ours to free.
        void *old = fnr_engine_get_alpn_ctx(engine, names[i].name, names[i].len);
        // On failure the registry did not take the new context, so it is freed here directly.
        // fnr_h3_ctx_destroy then removes whatever HTTP/3 ALPNs are registered.
        if (fnr_engine_register_alpn(engine, names[i].name, names[i].len, &kH3AppProtoCbs, ctx) != 0) {
            free(ctx);
            (void)fnr_h3_ctx_destroy(engine);
            return FNR_EQUEUE; // -616: the ALPN has no HTTP/3 context
        }
        // Freeing the old context does not disturb live connections: fnr_h3_conn_create_with_ctx
        // copies the callbacks and the settings and keeps no pointer to the context.
        if (old != nullptr && old != ctx) {
            free(old);
        }
    }
    // Published only after all ALPNs are registered, since the values are read from the registered
    // "h3" context.
    publish_early_data_context(engine);
    return 0;
}

int fnr_h3_ctx_destroy(fnr_engine_t *engine)
{
    if (engine == nullptr) {
        return 0;
    }
    // The context pointer is fetched before unregistering, because afterwards the name no longer
    // leads to it. It is freed only when unregistering succeeded; otherwise the registry may still
    // refer to it.
    for (const alpn_name_t &a : {kAlpnH3_29, kAlpnH3, kAlpnH3Ext}) {
        void *ctx = fnr_engine_get_alpn_ctx(engine, a.name, a.len);
        // The registry frees its contexts only when the engine goes; unregistering leaves it ours.
        if (fnr_engine_unregister_alpn(engine, a.name, a.len) == 0) {
            free(ctx);
        }
    }
    return 0;
}

int fnr_h3_ctx_get_app_callbacks(fnr_engine_t *engine, const char *alpn, size_t alpn_len, fnr_h3_ctx_t **ctx)
{
    if (engine == nullptr || alpn == nullptr || ctx == nullptr) {
        return FNR_EPARAM;
    }
    *ctx = static_cast<fnr_h3_ctx_t *>(fnr_engine_get_alpn_ctx(engine, alpn, alpn_len));
    // When the ALPN has no context, *ctx has been set to null as well, so the caller does not keep
    // a stale pointer.
    return *ctx != nullptr ? 0 : FNR_EQUEUE;
}

// *settings points into the registered context and is not a copy. It becomes invalid when
// fnr_h3_ctx_init replaces the context or fnr_h3_ctx_destroy frees it.
int fnr_h3_ctx_get_default_settings(fnr_engine_t *engine, const char *alpn, size_t alpn_len,
                                    fnr_h3_conn_settings_t **settings)
{
    if (settings == nullptr) {
        return FNR_EPARAM;
    }
    fnr_h3_ctx_t *ctx = nullptr;
    int ret = fnr_h3_ctx_get_app_callbacks(engine, alpn, alpn_len, &ctx);
    if (ret != 0) {
        return ret;
    }
    *settings = &ctx->default_settings;
    return 0;
}

void fnr_h3_engine_set_local_settings(fnr_engine_t *engine, const fnr_h3_conn_settings_t *settings)
{
    if (engine == nullptr || settings == nullptr) {
        return;
    }
    // The whole structure replaces the defaults, so a caller who wants to change one field must
    // fill in the others too or use the single-value setters. Connections that already exist keep
    // the copy they took at creation.
    set_defaults(engine, [&](fnr_h3_ctx_t *ctx) { ctx->default_settings = *settings; });
}

void fnr_h3_engine_set_max_field_section_size(fnr_engine_t *engine, uint64_t size)
{
    set_defaults(engine, [&](fnr_h3_ctx_t *ctx) { ctx->default_settings.max_field_section_size = size; });
}

void fnr_h3_engine_set_qpack_enc_max_table_capacity(fnr_engine_t *engine, uint64_t value)
{
    set_defaults(engine, [&](fnr_h3_ctx_t *ctx) { ctx->default_settings.qpack_enc_max_table_capacity = value; });
}

void fnr_h3_engine_set_qpack_dec_max_table_capacity(fnr_engine_t *engine, uint64_t value)
{
    set_defaults(engine, [&](fnr_h3_ctx_t *ctx) { ctx->default_settings.qpack_dec_max_table_capacity = value; });
}

void fnr_h3_engine_set_qpack_max_table_capacity(fnr_engine_t *engine, uint64_t value)
{
    // Encoder and decoder capacity change in one pass, so the early-data context is published once
    // with the final values.
    set_defaults(engine, [&](fnr_h3_ctx_t *ctx) {
        ctx->default_settings.qpack_enc_max_table_capacity = value;
        ctx->default_settings.qpack_dec_max_table_capacity = value;
    });
}

void fnr_h3_engine_set_qpack_blocked_streams(fnr_engine_t *engine, uint64_t value)
{
    set_defaults(engine, [&](fnr_h3_ctx_t *ctx) { ctx->default_settings.qpack_blocked_streams = value; });
}

// ---- connections -----------------------------------------------------------------------------

const fnr_cid_t *fnr_h3_connect(fnr_engine_t *engine, const fnr_conn_settings_t *conn_settings,
                                const unsigned char *token, unsigned token_len, const char *server_host,
                                int no_crypto_flag, const fnr_conn_ssl_config_t *conn_ssl_config,
                                const struct sockaddr *peer_addr, uint32_t peer_addrlen, void *user_data)
{
    // Version 2 is draft-29; every other value becomes QUIC version 1 in the connection.
    const char *alpn = (conn_settings != nullptr && conn_settings->proto_version == 2) ? kAlpnH3_29.name
                                                                                      : kAlpnH3.name;
    // The ALPN given here decides which registered context the connection uses, so fnr_h3_ctx_init
    // has to run first. This function offers "h3" or "h3-29" and never "h3-ext".
    fnr_conn_t *conn = fnr_client_connect(engine, conn_settings, token, token_len, server_host, no_crypto_flag,
                                          conn_ssl_config, alpn, peer_addr, peer_addrlen, user_data);
    if (conn == nullptr) {
        fnr_log(FNR_LOG_ERROR, engine != nullptr ? engine->log : nullptr, "|fnr_client_connect error|");
        return nullptr;
    }
    // The returned CID lies inside the connection. Callers who need it for longer than the
    // connection lives must copy it.
    return conn_scid(conn);
}

int fnr_h3_conn_close(fnr_engine_t *engine, const fnr_cid_t *cid)
{
    return fnr_conn_close(engine, cid);
}

fnr_conn_t *fnr_h3_conn_get_transport_conn(const fnr_h3_conn_t *h3c)
{
    return h3c != nullptr ? h3c->conn : nullptr;
}

uint64_t fnr_h3_conn_get_error(const fnr_h3_conn_t *h3c)
{
    // conn_err uses 0 for nothing recorded, while H3_NO_ERROR is 0x100 in RFC 9114. Callers must
    // compare the result with H3_NO_ERROR and not with 0.
    if (h3c == nullptr || h3c->conn == nullptr || h3c->conn->conn_err == 0) {
        return H3_NO_ERROR;
    }
    return h3c->conn->conn_err;
}

// Non-null for any connection, also before the peer's SETTINGS arrive. Until then the structure
// holds the starting values from fnr_h3_settings_init_peer; fnr_h3_conn_peer_settings_received
// tells the two cases apart.
const fnr_h3_conn_settings_t *fnr_h3_conn_get_peer_settings(const fnr_h3_conn_t *h3c)
{
    return h3c != nullptr ? &h3c->peer_h3_conn_settings : nullptr;
}

bool fnr_h3_conn_peer_settings_received(const fnr_h3_conn_t *h3c)
{
    return h3c != nullptr && (h3c->flags & FNR_H3_CONN_FLAG_SETTINGS_RECVED) != 0;
}

void fnr_h3_conn_set_user_data(fnr_h3_conn_t *h3c, void *user_data)
{
    if (h3c == nullptr) {
        return;
    }
    // The pointer is kept in two places: callbacks made from this layer pass h3c->user_data, while
    // the transport has its own copy in the connection. Both are updated so that they do not drift
    // apart.
    h3c->user_data = user_data;
    if (h3c->conn != nullptr) {
        h3c->conn->user_data = user_data;
    }
}

void *fnr_h3_conn_get_user_data(const fnr_h3_conn_t *h3c)
{
    return h3c != nullptr ? h3c->user_data : nullptr;
}

namespace {

// Copies nothing unless the whole address fits: a 28-byte address offered a 16-byte buffer gives
// FNR_ENOBUF, with addr and *addr_len untouched. The size needed is not reported back. An address
// of length 0 succeeds and sets *addr_len to 0.
int copy_addr(const uint8_t *src, uint32_t src_len, struct sockaddr *addr, uint32_t addr_cap, uint32_t *addr_len)
{
    if (addr == nullptr || addr_len == nullptr) {
        return FNR_EPARAM;
    }
    if (addr_cap < src_len) {
        return FNR_ENOBUF;
    }
    memcpy(addr, src, src_len);
    *addr_len = src_len;
    return 0;
}

} // namespace

int fnr_h3_conn_get_peer_addr(fnr_h3_conn_t *h3c, struct sockaddr *addr, uint32_t addr_cap, uint32_t *addr_len)
{
    if (h3c == nullptr || h3c->conn == nullptr) {
        return FNR_EPARAM;
    }
    return copy_addr(h3c->conn->peer_addr, h3c->conn->peer_addrlen, addr, addr_cap, addr_len);
}

int fnr_h3_conn_get_local_addr(fnr_h3_conn_t *h3c, struct sockaddr *addr, uint32_t addr_cap, uint32_t *addr_len)
{
    if (h3c == nullptr || h3c->conn == nullptr) {
        return FNR_EPARAM;
    }
    return copy_addr(h3c->conn->local_addr, h3c->conn->local_addrlen, addr, addr_cap, addr_len);
}

int fnr_h3_conn_send_ping(fnr_engine_t *engine, const fnr_cid_t *cid, void *ping_user_data)
{
    return fnr_conn_send_ping(engine, cid, ping_user_data);
}

bool fnr_h3_conn_is_ready_to_send_early_data(const fnr_h3_conn_t *h3c)
{
    return h3c != nullptr && h3c->conn != nullptr && fnr_conn_is_ready_to_send_early_data(h3c->conn);
}

void *fnr_h3_conn_get_tls_object(const fnr_h3_conn_t *h3c)
{
    return h3c != nullptr && h3c->conn != nullptr ? static_cast<void *>(fnr_conn_get_ssl(h3c->conn)) : nullptr;
}

int fnr_h3_conn_set_qpack_dtable_cap(fnr_h3_conn_t *h3c, uint64_t capacity)
{
    if (h3c == nullptr || h3c->qpack == nullptr) {
        return FNR_EPARAM;
    }
    return fnr_qpack_set_dtable_cap(h3c->qpack, capacity);
}

// ---- creation and destruction ----------------------------------------------------------------

fnr_h3_conn_t *fnr_h3_conn_create(fnr_conn_t *conn, const fnr_cid_t *cid, void *user_data)
{
    fnr_h3_ctx_t *ctx = nullptr;
    // The ALPN is the key under which the context was registered, so without one there are no
    // callbacks or settings to build the connection from.
    if (conn->alpn == nullptr || conn->alpn_len == 0) {
        fnr_log(FNR_LOG_ERROR, conn->log, "|alpn is null|");
        return nullptr;
    }
    if (fnr_h3_ctx_get_app_callbacks(conn->engine, conn->alpn, conn->alpn_len, &ctx) != 0) {
        fnr_log(FNR_LOG_ERROR, conn->log, "|can't get app callbacks, not initialized?");
        return nullptr;
    }
    return fnr_h3_conn_create_with_ctx(conn, cid, user_data, ctx);
}

// ctx is only read and copied from. The order of the steps matters: the settings must be final
// before QPACK is created from them, and the connection is complete, apart from its streams,
// before the application hears of it.
fnr_h3_conn_t *fnr_h3_conn_create_with_ctx(fnr_conn_t *conn, const fnr_cid_t *cid, void *user_data,
                                           const fnr_h3_ctx_t *ctx)
{
    // The zeroed memory is relied on later: streams not yet opened, callbacks not copied and a
    // QPACK context not yet created are all null when fnr_h3_conn_destroy runs on a half-built
    // connection.
    auto *h3c = static_cast<fnr_h3_conn_t *>(calloc(1, sizeof(fnr_h3_conn_t)));
    if (h3c == nullptr) {
        fnr_log(FNR_LOG_ERROR, conn->log, "|fnr_calloc error|");
        return nullptr;
    }
    h3c->conn = conn;
    h3c->log = conn->log;
    h3c->user_data = user_data;
    // An empty list is a head that points to itself. This has to come before any step that can
    // fail, because fnr_h3_conn_destroy walks the list until it is back at the head and would
    // follow a null pointer otherwise.
    h3c->block_stream_head.prev = h3c->block_stream_head.next = &h3c->block_stream_head;
    if (ext_switch_on(conn->engine)) {
        h3c->flags |= FNR_H3_CONN_FLAG_EXT_ENABLED;
    }
    h3c->h3_conn_callbacks = ctx->h3_cbs.h3c_cbs;
    h3c->h3_request_callbacks = ctx->h3_cbs.h3r_cbs;
    // Without the extension the bytestream callbacks stay zeroed, even when the application
    // supplied some.
    if (h3c->flags & FNR_H3_CONN_FLAG_EXT_ENABLED) {
        h3c->h3_ext_bs_callbacks = ctx->h3_cbs.h3_ext_bs_cbs;
    }
    h3c->h3_ext_dgram_callbacks = ctx->h3_cbs.h3_ext_dgram_cbs;
    h3c->h3_peer_callbacks = ctx->h3_cbs.h3_peer_cbs;

    h3c->local_h3_conn_settings = ctx->default_settings;
    fnr_h3_settings_init_peer(&h3c->peer_h3_conn_settings);
    // The application may adjust the settings of this one connection here; the context's defaults
    // are not touched. It is the last point before the QPACK capacities are taken and, later,
    // SETTINGS are sent.
    if (h3c->h3_conn_callbacks.h3_conn_init_settings != nullptr) {
        h3c->h3_conn_callbacks.h3_conn_init_settings(h3c, &h3c->local_h3_conn_settings, h3c->user_data);
    }
    fnr_log(FNR_LOG_DEBUG, h3c->log,
            "|new_h3_local_settings|max_field_section_size:%ui|max_pushes:%ui|qpack_enc_max_table_capacity:%ui|"
            "qpack_dec_max_table_capacity:%ui|qpack_blocked_streams:%ui|",
            h3c->local_h3_conn_settings.max_field_section_size, h3c->local_h3_conn_settings.max_pushes,
            h3c->local_h3_conn_settings.qpack_enc_max_table_capacity,
            h3c->local_h3_conn_settings.qpack_dec_max_table_capacity,
            h3c->local_h3_conn_settings.qpack_blocked_streams);

    // Blocked data is always bounded: a connection without its own limits takes the defaults.
    h3c->max_stream_blocked_bytes =
        conn->conn_settings.spare_limit_a != 0 ? conn->conn_settings.spare_limit_a : FNR_CONN_DEFAULT_SPARE_LIMIT_A;
    h3c->max_conn_blocked_bytes =
        conn->conn_settings.spare_limit_b != 0 ? conn->conn_settings.spare_limit_b : FNR_CONN_DEFAULT_SPARE_LIMIT_B;
    fnr_log(FNR_LOG_DEBUG, h3c->log, "|blocked_buf_limits|per_stream:%uz|per_conn:%uz|", h3c->max_stream_blocked_bytes,
            h3c->max_conn_blocked_bytes);

    h3c->qpack = fnr_qpack_create(h3c->local_h3_conn_settings.qpack_enc_max_table_capacity,
                                  h3c->local_h3_conn_settings.qpack_dec_max_table_capacity, h3c->log, &kInsCb, h3c);
    if (h3c->qpack == nullptr) {
        fnr_log(FNR_LOG_ERROR, h3c->log, "|create qpack failed");
        // The application has not been told of the connection yet and
        // FNR_H3_CONN_FLAG_UPPER_CONN_EXIST is unset, so this destroys it without a close notice.
        fnr_h3_conn_destroy(h3c);
        return nullptr;
    }
    fnr_qpack_set_max_field_section_size(h3c->qpack, h3c->local_h3_conn_settings.max_field_section_size);

    if (h3c->h3_conn_callbacks.h3_conn_create_notify != nullptr) {
        // A nonzero result refuses the connection. The flag is set only after acceptance, so a
        // refused connection gets no close notice. Without a create callback the flag is not set
        // here either.
        if (h3c->h3_conn_callbacks.h3_conn_create_notify(h3c, cid, h3c->user_data) != 0) {
            fnr_log(FNR_LOG_ERROR, h3c->log, "|h3_conn_create_notify failed|");
            fnr_h3_conn_destroy(h3c);
            return nullptr;
        }
        h3c->flags |= FNR_H3_CONN_FLAG_UPPER_CONN_EXIST;
    }
    // Stored last, so the application's create callback runs while conn->proto_data does not yet
    // point to this object. Code called from there must use the h3c it was given.
    conn->proto_data = h3c;
    return h3c;
}

// Accepts null and connections at any stage of construction. The application's close notice comes
// after the local streams are gone but before the QPACK context is, with h3c still readable in the
// callback.
void fnr_h3_conn_destroy(fnr_h3_conn_t *h3c)
{
    if (h3c == nullptr) {
        return;
    }
    // Streams kept past their QUIC stream (blocked with their FIN) go first, so that every
    // request's close notice comes before the connection's.
    while (h3c->block_stream_head.next != &h3c->block_stream_head) {
        fnr_h3_blocked_stream_t *entry = h3c->block_stream_head.next;
        // Either branch takes the front entry off the list, which is what makes the loop end.
        if (entry->h3s != nullptr) {
            fnr_h3_stream_destroy(entry->h3s); // removes the entry
        } else {
            fnr_h3_conn_remove_blocked_stream(h3c, entry);
        }
    }
    // Each field is cleared before its stream is destroyed, so a lookup through ins_stream during
    // the teardown finds null instead of a stream being freed.
    for (fnr_h3_stream_t **s : {&h3c->control_stream_out, &h3c->qenc_stream, &h3c->qdec_stream}) {
        fnr_h3_stream_t *h3s = *s;
        *s = nullptr;
        fnr_h3_stream_destroy(h3s);
    }
    if ((h3c->flags & FNR_H3_CONN_FLAG_UPPER_CONN_EXIST) && h3c->h3_conn_callbacks.h3_conn_close_notify != nullptr) {
        // Cleared before the call, so the notice is not given again if the callback leads back
        // here.
        h3c->flags &= ~static_cast<uint64_t>(FNR_H3_CONN_FLAG_UPPER_CONN_EXIST);
        (void)h3c->h3_conn_callbacks.h3_conn_close_notify(h3c, conn_scid(h3c->conn), h3c->user_data);
    }
    fnr_qpack_destroy(h3c->qpack);
    h3c->qpack = nullptr;
    // The check is needed because a connection that failed in fnr_h3_conn_create_with_ctx was
    // never stored there; whatever the field holds then is left alone.
    if (h3c->conn != nullptr && h3c->conn->proto_data == h3c) {
        h3c->conn->proto_data = nullptr;
    }
    fnr_log(FNR_LOG_DEBUG, h3c->log, "|success|");
    free(h3c);
}

int fnr_h3_conn_send_settings(fnr_h3_conn_t *h3c)
{
    if (h3c->control_stream_out == nullptr) {
        return FNR_H3_ENO_TRANSPORT_STREAM;
    }
    // RFC 9114 requires SETTINGS to be the first frame on the control stream. open_uni_stream has
    // sent only the stream type by now, so nothing else may be written to this stream before this
    // call.
    int ret = fnr_h3_stream_write_setting_to_buffer(h3c->control_stream_out, &h3c->local_h3_conn_settings, 0);
    if (ret != 0) {
        fnr_log(FNR_LOG_ERROR, h3c->log, "|fnr_h3_stream_write_settings error|%d|", ret);
    }
    return ret;
}

// ---- transport connection callbacks ----------------------------------------------------------

int fnr_h3_conn_start(fnr_h3_conn_t *h3c)
{
    int ret = 0;
    // Each step runs only when the one before it succeeded. Streams opened before a failure are
    // not undone here; they stay in h3c and the caller releases them with fnr_h3_conn_destroy.
    if (open_uni_stream(h3c, FNR_H3_STREAM_TYPE_CONTROL, &h3c->control_stream_out) != 0) {
        fnr_log(FNR_LOG_ERROR, h3c->log, "|create control stream error|");
        ret = -1;
    } else if (open_uni_stream(h3c, FNR_H3_STREAM_TYPE_QPACK_ENCODER, &h3c->qenc_stream) != 0) {
        fnr_log(FNR_LOG_ERROR, h3c->log, "|create qpack encoder stream error|");
        ret = -1;
    } else if (open_uni_stream(h3c, FNR_H3_STREAM_TYPE_QPACK_DECODER, &h3c->qdec_stream) != 0) {
        fnr_log(FNR_LOG_ERROR, h3c->log, "|create qpack decoder stream error|");
        ret = -1;
    } else if ((ret = fnr_h3_conn_send_settings(h3c)) != 0) {
        fnr_log(FNR_LOG_ERROR, h3c->log, "|fnr_h3_conn_send_settings error|");
    }
    return ret;
}

int fnr_h3_conn_create_notify(fnr_conn_t *conn, const fnr_cid_t *cid, void *user_data, void *)
{
    fnr_h3_conn_t *h3c = fnr_h3_conn_create(conn, cid, user_data);
    if (h3c == nullptr) {
        return FNR_H3_ECONN_CREATE;
    }
    int ret = fnr_h3_conn_start(h3c);
    if (ret != 0) {
        // The transport never hands a refused connection object back: it goes here, with the
        // application's close notice when the application had accepted it.
        fnr_h3_conn_destroy(h3c);
        return ret;
    }
    fnr_log(FNR_LOG_DEBUG, h3c->log, "|create h3 conn success|");
    return 0;
}

int fnr_h3_conn_close_notify(fnr_conn_t *conn, const fnr_cid_t *, void *, void *proto_data)
{
    auto *h3c = static_cast<fnr_h3_conn_t *>(proto_data);
    // A null proto_data is an ordinary case: a connection refused in fnr_h3_conn_create_notify has
    // had nothing stored, or had it cleared again.
    if (h3c == nullptr) {
        return 0;
    }
    // Taken from the QUIC connection beforehand, since h3c->log cannot be read once h3c is freed.
    fnr_log_t *log = conn != nullptr ? conn->log : nullptr;
    fnr_h3_conn_destroy(h3c);
    fnr_log(FNR_LOG_DEBUG, log, "|destroy h3 conn success|");
    return 0;
}

void fnr_h3_conn_handshake_finished(fnr_conn_t *, void *, void *proto_data)
{
    auto *h3c = static_cast<fnr_h3_conn_t *>(proto_data);
    if (h3c == nullptr) {
        return;
    }
    fnr_log(FNR_LOG_DEBUG, h3c->log, "|HANDSHAKE_COMPLETED notify|");
    if (h3c->h3_conn_callbacks.h3_conn_handshake_finished != nullptr) {
        // The application gets h3c->user_data and not the transport's argument, so a pointer set
        // with fnr_h3_conn_set_user_data is the one it sees.
        h3c->h3_conn_callbacks.h3_conn_handshake_finished(h3c, h3c->user_data);
    }
}

void fnr_h3_conn_ping_acked_notify(fnr_conn_t *, const fnr_cid_t *cid, void *ping_user_data, void *,
                                   void *proto_data)
{
    auto *h3c = static_cast<fnr_h3_conn_t *>(proto_data);
    if (h3c == nullptr) {
        return;
    }
    fnr_log(FNR_LOG_DEBUG, h3c->log, "|Ping acked notify|");
    if (h3c->h3_conn_callbacks.h3_conn_ping_acked != nullptr) {
        // Two user pointers go out: ping_user_data belongs to the single ping and is passed on
        // unchanged, h3c->user_data belongs to the connection.
        h3c->h3_conn_callbacks.h3_conn_ping_acked(h3c, cid, ping_user_data, h3c->user_data);
    }
}

// ---- connection helpers ----------------------------------------------------------------------

void fnr_h3_conn_raise_error(fnr_h3_conn_t *h3c, uint64_t wire_code, int64_t ret)
{
    if (h3c == nullptr || h3c->conn == nullptr) {
        return;
    }
    // This only records the error and sends nothing itself. Callers still have to return their own
    // failure code to stop the work in progress.
    fnr_conn_t *conn = h3c->conn;
    if (conn->conn_err != 0) {
        return;
    }
    conn->conn_err = wire_code;
    conn->conn_flag |= FNR_CONN_FLAG_ERROR;
    fnr_log(FNR_LOG_ERROR, h3c->log, "|conn:%p|err:0x%xi|ret:%i|%s|", static_cast<void *>(conn), wire_code, ret,
            conn->engine != nullptr ? fnr_conn_addr_str(conn) : "");
}

bool fnr_h3_conn_is_closing(const fnr_h3_conn_t *h3c)
{
    const fnr_conn_t *conn = h3c->conn;
    // The comparison relies on the numeric order of the states: one added after ESTABED that does
    // not mean closing would change this answer. h3c->conn is read unchecked, so it must be set.
    return conn->conn_state > FNR_CONN_STATE_ESTABED || (conn->conn_flag & FNR_CONN_FLAG_CLOSING_NOTIFY) != 0;
}

void fnr_h3_conn_kick(fnr_h3_conn_t *h3c)
{
    if (h3c != nullptr && h3c->conn != nullptr && h3c->conn->engine != nullptr) {
        fnr_conn_kick(h3c->conn);
    }
}

void fnr_h3_conn_logic(fnr_h3_conn_t *h3c)
{
    if (h3c != nullptr && h3c->conn != nullptr && h3c->conn->engine != nullptr) {
        fnr_engine_conn_logic(h3c->conn->engine, h3c->conn);
    }
}

// ---- QPACK instruction sink --------------------------------------------------------------------

fnr_byte_buf_t *fnr_h3_conn_get_ins_buf(int type, void *data)
{
    auto *h3c = static_cast<fnr_h3_conn_t *>(data);
    if (h3c == nullptr) {
        return nullptr;
    }
    fnr_h3_stream_t *h3s = ins_stream(h3c, type);
    if (h3s == nullptr) {
        return nullptr;
    }
    // The buffer is already linked into the stream's send list when it is returned. The writer
    // fills it in place, and fnr_h3_conn_send_ins then flushes the list rather than the buffer.
    return fnr_h3_stream_get_buf(&h3s->send_buf, FNR_H3_INS_BUF_SIZE);
}

int fnr_h3_conn_send_ins(int type, fnr_byte_buf_t *buf, void *data)
{
    auto *h3c = static_cast<fnr_h3_conn_t *>(data);
    if (h3c == nullptr || buf == nullptr) {
        return FNR_EPARAM;
    }
    fnr_h3_stream_t *h3s = ins_stream(h3c, type);
    if (h3s == nullptr) {
        return FNR_H3_ENO_TRANSPORT_STREAM;
    }
    // buf only supplies the length. Because a buffer with room left is handed out again, the
    // length can include bytes from earlier instructions.
    const int len = static_cast<int>(buf->len); // the flush frees the buffers it sent
    int ret = fnr_h3_stream_send_buffer(h3s);
    // FNR_EAGAIN is treated as success because the bytes stay queued on the send list. A 12-byte
    // buffer that the QUIC stream cannot take yet still returns 12.
    if (ret < 0 && ret != FNR_EAGAIN) {
        fnr_log(FNR_LOG_ERROR, h3c->log, "|fnr_stream_send error|%d|", ret);
        // Only results of -800 and below close the connection: -804 would raise H3_INTERNAL_ERROR,
        // while -616 is just returned to the caller.
        if (ret < -799) {
            fnr_h3_conn_raise_error(h3c, H3_INTERNAL_ERROR, ret);
        }
        return ret;
    }
    return len;
}

// ---- peer unidirectional streams and settings ------------------------------------------------

int fnr_h3_conn_on_uni_stream_created(fnr_h3_conn_t *h3c, uint64_t type)
{
    uint64_t flag = 0;
    switch (type) {
    case FNR_H3_STREAM_TYPE_CONTROL: flag = FNR_H3_CONN_FLAG_CONTROL_OPENED; break;
    case FNR_H3_STREAM_TYPE_QPACK_ENCODER: flag = FNR_H3_CONN_FLAG_QPACK_ENCODER_OPENED; break;
    case FNR_H3_STREAM_TYPE_QPACK_DECODER: flag = FNR_H3_CONN_FLAG_QPACK_DECODER_OPENED; break;
    // RFC 9114 lets only servers push, so at a server the stream should not exist at all, whereas
    // a client objects to the push ID. Either way no flag is set.
    case FNR_H3_STREAM_TYPE_PUSH:
        fnr_log(FNR_LOG_ERROR, h3c->log, "|peer push stream rejected|type:%ui|", type);
        fnr_h3_conn_raise_error(h3c, h3c->conn->conn_type == FNR_CONN_TYPE_SERVER ? H3_STREAM_CREATION_ERROR
                                                                                  : H3_ID_ERROR,
                                FNR_H3_EUNI_TYPE);
        return FNR_H3_EUNI_TYPE;
    default:
        // RFC 9114 6.2: a type this side does not know (0x10, the request kind, included) is
        // no error; the stream's bytes are read and discarded.
        fnr_log(FNR_LOG_INFO, h3c->log, "|unknown uni-stream type ignored|type:%ui|", type);
        return 0;
    }
    // Each of the three types may appear once per connection. With only the control bit 0x2 set, a
    // second control stream matches and is refused, while a QPACK encoder stream (0x8) passes and
    // leaves 0xA.
    if (h3c->flags & flag) {
        fnr_log(FNR_LOG_ERROR, h3c->log, "|h3 uni-stream has been created|type:%ui|", type);
        fnr_h3_conn_raise_error(h3c, H3_STREAM_CREATION_ERROR, FNR_H3_EUNI_TYPE);
        return FNR_H3_EUNI_TYPE;
    }
    h3c->flags |= flag;
    return 0;
}

// Fills in pointers into h3c and copies no settings, so the record must not be used after the
// connection is destroyed. Parsed values land directly in peer_h3_conn_settings.
void fnr_h3_conn_settings_receiver(fnr_h3_conn_t *h3c, fnr_h3_settings_receiver_t *rx)
{
    rx->peer = &h3c->peer_h3_conn_settings;
    rx->local = &h3c->local_h3_conn_settings;
    rx->log = h3c->log;
    rx->ops = &kSettingsOps;
    rx->data = h3c;
}

int fnr_h3_conn_on_settings_entry_received(uint64_t identifier, uint64_t value, void *data)
{
    auto *h3c = static_cast<fnr_h3_conn_t *>(data);
    // A fresh record is built for every entry, so nothing in the record carries over from one
    // setting to the next. Lasting effects are in the connection the pointers lead to.
    fnr_h3_settings_receiver_t rx{};
    fnr_h3_conn_settings_receiver(h3c, &rx);
    return fnr_h3_settings_apply_entry(&rx, identifier, value);
}

// ---- blocked streams -------------------------------------------------------------------------

fnr_h3_blocked_stream_t *fnr_h3_conn_add_blocked_stream(fnr_h3_conn_t *h3c, fnr_h3_stream_t *h3s, uint64_t ric)
{
    // The bound is the number of blocked streams this side allows. With the limit at 64 the 65th
    // stream is refused, and with 0 every stream is.
    if (h3c->block_stream_count >= h3c->local_h3_conn_settings.qpack_blocked_streams) {
        fnr_log(FNR_LOG_ERROR, h3c->log, "|exceed max blocked stream limit|limit:%ui",
                h3c->local_h3_conn_settings.qpack_blocked_streams);
        return nullptr;
    }
    auto *entry = static_cast<fnr_h3_blocked_stream_t *>(calloc(1, sizeof(fnr_h3_blocked_stream_t)));
    if (entry == nullptr) {
        return nullptr;
    }
    // h3s->blocked_stream is not set here. fnr_h3_conn_remove_blocked_stream clears that field
    // only when it points to the entry being removed.
    entry->h3s = h3s;
    entry->ric = ric;
    // After every entry with an equal or smaller count: walk back from the tail.
    fnr_h3_blocked_stream_t *after = h3c->block_stream_head.prev;
    // With counts 3, 5, 5, 8 in the list and ric 5, the walk passes 8 and stops at the second 5,
    // so the new entry goes between that and 8. On an empty list, or with a count below all
    // others, it stops at the head and the entry becomes the first.
    while (after != &h3c->block_stream_head && after->ric > ric) {
        after = after->prev;
    }
    entry->prev = after;
    entry->next = after->next;
    // Must come before after->next is overwritten, because it reaches the old successor through
    // that pointer.
    after->next->prev = entry;
    after->next = entry;
    h3c->block_stream_count++;
    return entry;
}

void fnr_h3_conn_remove_blocked_stream(fnr_h3_conn_t *h3c, fnr_h3_blocked_stream_t *entry)
{
    if (entry == nullptr) {
        return;
    }
    // The list is circular with a fixed head, so the first, last and only entry need no special
    // handling: their neighbour is then the head itself.
    entry->prev->next = entry->next;
    entry->next->prev = entry->prev;
    // The stream's pointer is cleared so that it does not refer to freed memory. The comparison
    // leaves it alone when the stream already refers to another entry.
    if (entry->h3s != nullptr && entry->h3s->blocked_stream == entry) {
        entry->h3s->blocked_stream = nullptr;
    }
    h3c->block_stream_count--;
    free(entry);
}

int fnr_h3_conn_process_blocked_stream(fnr_h3_conn_t *h3c)
{
    // Read once, so table insertions made while streams are being resumed count only at the next
    // call.
    const uint64_t insert_count = fnr_qpack_get_dec_insert_count(h3c->qpack);
    // A resumed stream leaves the list (or goes back in behind the current front), so take the
    // front each time; stop at the first that needs more insertions.
    for (uint64_t guard = h3c->block_stream_count; guard > 0; guard--) {
        fnr_h3_blocked_stream_t *entry = h3c->block_stream_head.next;
        // Ascending order makes the early stop correct. With counts 3, 5, 8 and an insert count of
        // 5, the first two are resumed and 8 ends the loop; anything behind it needs at least as
        // many.
        if (entry == &h3c->block_stream_head || entry->ric > insert_count) {
            break;
        }
        // entry may be removed and freed inside this call, so it must not be touched afterwards.
        int ret = fnr_h3_stream_process_blocked_stream(entry->h3s);
        // Streams further back stay on the list when one fails, even if their insert count has
        // been reached.
        if (ret < 0) {
            return ret;
        }
    }
    return 0;
}
