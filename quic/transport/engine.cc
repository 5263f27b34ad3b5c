// Engine creation and destruction, callbacks, configuration on a live engine, the private pointer
// and the ALPN registry.
#include "quic/transport/engine.h"

#include <cstdlib>
#include <cstring>

#include "quic/common/clock.h"
#include "quic/common/random.h"
#include "quic/common/str_hash_table.h"
#include "quic/include/fnr_engine_config.h"
#include "quic/tls/tls_ctx.h"
#include "quic/transport/conn.h"
#include "quic/transport/conn_tls.h"
#include "quic/transport/engine_tables.h"

namespace {

// Used at creation and again by fnr_engine_set_callback. Each table is replaced as a whole: a null
// argument stores an empty table, so callbacks installed earlier are dropped rather than kept.
void install_callbacks(fnr_engine_t *engine, const fnr_engine_callbacks_t *engine_cbs,
                       const fnr_transport_callbacks_t *transport_cbs)
{
    engine->eng_callbacks = engine_cbs != nullptr ? *engine_cbs : fnr_engine_callbacks_t{};
    engine->transport_cbs = transport_cbs != nullptr ? *transport_cbs : fnr_transport_callbacks_t{};
    // The engine's log holds a pointer to engine->log_cbs, not a copy, so overwriting these fields
    // in place redirects a log that already exists.
    engine->log_cbs.log_write_error = engine->eng_callbacks.log_write_error;
    engine->log_cbs.log_write_stats = engine->eng_callbacks.log_write_stats;
    engine->log_cbs.log_write_qlog = engine->eng_callbacks.log_write_qlog;
    // The clocks are process-wide: the engine set last wins for every engine of the process.
    if (engine->eng_callbacks.alt_clock != nullptr) fnr_alt_clock_set(engine->eng_callbacks.alt_clock);
    // A null clock leaves the one already installed in force, so installing an empty table does
    // not bring back a default clock.
    if (engine->eng_callbacks.clock != nullptr) fnr_clock_set(engine->eng_callbacks.clock);
}

// Needs engine->config and engine->user_data to be set already, because their values are copied
// here. Later changes to the log switches in the configuration therefore do not reach this log by
// themselves; fnr_engine_set_log_level changes the level directly.
fnr_log_t *create_engine_log(fnr_engine_t *engine)
{
    auto *log = static_cast<fnr_log_t *>(calloc(1, sizeof(fnr_log_t)));
    if (log == nullptr) return nullptr;
    const fnr_engine_config_t *c = engine->config;
    log->log_level = c->log_level;
    log->log_event_to_qlog = c->log_event_to_qlog;
    log->log_event = c->log_event_on;
    log->log_timestamp = c->log_timestamp_on;
    log->log_level_name = c->log_level_name_on;
    log->scid = nullptr;
    log->engine = engine;
    log->log_cbs = &engine->log_cbs;
    log->user_data = engine->user_data;
    return log;
}

// A configuration without a stateless-reset key gets a random one: with an empty key anyone who
// sees a connection ID could compute its reset token.
int ensure_reset_key(fnr_engine_t *engine)
{
    fnr_engine_config_t *c = engine->config;
    if (c->reset_token_key_len != 0) return 0;
    if (fnr_get_random(engine->rand_generator, c->reset_token_key, FNR_DEFAULT_RESET_KEY_LEN) != 0) return -1;
    // Set only after the key bytes were drawn, so a failed draw leaves the key still marked as
    // absent.
    c->reset_token_key_len = FNR_DEFAULT_RESET_KEY_LEN;
    return 0;
}

bool alpn_args_ok(const char *alpn, size_t len) { return alpn != nullptr && len >= 1 && len <= FNR_ALPN_MAX_LEN; }

} // namespace

// The connection's TLS callbacks (conn_tls.h), which every TLS instance of the engine calls.
const fnr_tls_callbacks_t *fnr_engine_conn_tls_callbacks()
{
    return fnr_conn_tls_callbacks();
}

// Hashes each of the four configured key strings with MD5, which turns strings of different
// lengths into keys of one fixed size. It has to run again whenever the configuration changes, or
// the engine would keep working with keys from the former strings.
void fnr_engine_derive_token_keys(fnr_engine_t *engine)
{
    const fnr_engine_config_t *c = engine->config;
    // The mask keeps the index within the four keys whatever was configured: 6 becomes 2, for
    // example.
    engine->token_key_index = c->token_key_index & 3;
    for (int i = 0; i < 4; i++) fnr_md5(c->token_key_strs[i], c->token_key_lens[i], engine->token_keys[i]);
}

// Builds the engine step by step and returns null on the first failure. From the allocation on,
// each failure hands the half-built engine to fnr_engine_destroy, which works because calloc left
// the members not reached yet at null. A null config means the defaults for the type, while a null
// ssl_config makes creation fail.
fnr_engine_t *fnr_engine_create(fnr_engine_type_t type, const fnr_engine_config_t *config,
                                const fnr_engine_ssl_config_t *ssl_config, const fnr_engine_callbacks_t *engine_cbs,
                                const fnr_transport_callbacks_t *transport_cbs, void *user_data)
{
    // Tested before anything is allocated, so this exit has nothing to release.
    if (config != nullptr && !fnr_engine_check_batch_send_config(config, transport_cbs)) return nullptr;

    auto *engine = static_cast<fnr_engine_t *>(calloc(1, sizeof(fnr_engine_t)));
    if (engine == nullptr) return nullptr;
    engine->eng_type = type;
    fnr_list_init(&engine->alpn_reg_list);

    engine->config = fnr_engine_config_create(type);
    // The engine works on a configuration object of its own, first filled for the engine type and
    // then overlaid with the caller's values.
    if (engine->config == nullptr || (config != nullptr && fnr_engine_copy_config(engine->config, config) != 0)) {
        fnr_engine_destroy(engine);
        return nullptr;
    }

    // The user data must be in place before create_engine_log, which copies the pointer into the
    // log.
    engine->user_data = user_data;
    install_callbacks(engine, engine_cbs, transport_cbs);

    engine->log = create_engine_log(engine);
    if (engine->log == nullptr) {
        fnr_engine_destroy(engine);
        return nullptr;
    }

    engine->rand_generator = fnr_random_generator_create(engine->log);
    uint8_t hash_key[FNR_CONNS_HASH_KEY_LEN];
    // The order of the tests matters: the generator must exist before the hash key is drawn, and
    // ensure_reset_key draws from the same generator.
    if (engine->rand_generator == nullptr ||
        fnr_get_random(engine->rand_generator, hash_key, sizeof(hash_key)) != 0 || ensure_reset_key(engine) != 0) {
        fnr_engine_destroy(engine);
        return nullptr;
    }
    if (type == FNR_ENGINE_SERVER) fnr_engine_derive_token_keys(engine);

    // The three connection tables share one random hash key, drawn anew for each engine.
    engine->conns_hash = fnr_engine_conns_hash_create(engine->config, hash_key, sizeof(hash_key), engine->log);
    engine->conns_hash_dcid = fnr_engine_conns_hash_create(engine->config, hash_key, sizeof(hash_key), engine->log);
    engine->conns_hash_sr_token =
        fnr_engine_conns_hash_create(engine->config, hash_key, sizeof(hash_key), engine->log);
    engine->conns_active_pq = fnr_engine_conns_pq_create(engine->config, FNR_CONNS_PQ_ACTIVE);
    engine->conns_wakeup_pq = fnr_engine_conns_pq_create(engine->config, FNR_CONNS_PQ_WAKEUP);
    // The results are checked together, since fnr_engine_destroy copes with any mix of created and
    // null members.
    if (engine->conns_hash == nullptr || engine->conns_hash_dcid == nullptr || engine->conns_hash_sr_token == nullptr ||
        engine->conns_active_pq == nullptr || engine->conns_wakeup_pq == nullptr || ssl_config == nullptr) {
        fnr_engine_destroy(engine);
        return nullptr;
    }

    engine->tls_ctx = fnr_tls_ctx_create(type, ssl_config, fnr_engine_conn_tls_callbacks(), engine->log);
    if (engine->tls_ctx == nullptr) {
        fnr_log(FNR_LOG_ERROR, engine->log, "|create tls context error");
        fnr_engine_destroy(engine);
        return nullptr;
    }

    // Copied by value, so changing this engine's settings later leaves the shared defaults alone.
    engine->default_conn_settings = *fnr_conn_default_settings();
    return engine;
}

// Also the failure path of fnr_engine_create, so members may still be null. Connections are found
// through the two queues, not through the hash tables, and are destroyed while the tables, the TLS
// context and the configuration still exist.
void fnr_engine_destroy(fnr_engine_t *engine)
{
    if (engine == nullptr) return;
    fnr_log(FNR_LOG_DEBUG, engine->log, "|begin|");

    // Connections go before the ALPN registry: their teardown may still reach the application
    // protocol, whose per-ALPN context the registry frees.
    struct {
        fnr_pq_t *pq;
        uint64_t flag;
    } queues[2] = {{engine->conns_active_pq, FNR_CONN_FLAG_TICKING},
                   {engine->conns_wakeup_pq, FNR_CONN_FLAG_WAIT_WAKEUP}};
    for (auto &q : queues) {
        if (q.pq == nullptr) continue;
        // The loop runs on the queue's count, not on the popped pointer, so a null entry is logged
        // and skipped without leaving the connections behind it undestroyed.
        while (fnr_conns_pq_count(q.pq) > 0) {
            fnr_conn_t *conn = fnr_conns_pq_pop(q.pq);
            if (conn == nullptr) {
                fnr_log(FNR_LOG_ERROR, engine->log, "|NULL ptr, skip|");
                continue;
            }
            // The connection has just left this queue, so its membership flag is cleared before
            // the teardown looks at it. Only this queue's bit goes; the other bit, if set, is
            // still there for fnr_conn_destroy.
            conn->conn_flag &= ~q.flag;
            fnr_conn_destroy(conn);
        }
    }
    fnr_engine_free_alpn_list(engine);

    fnr_engine_conns_pq_destroy(engine->conns_active_pq);
    fnr_engine_conns_pq_destroy(engine->conns_wakeup_pq);
    fnr_tls_ctx_destroy(engine->tls_ctx);
    fnr_engine_config_free(engine->config);
    fnr_random_generator_free(engine->rand_generator);
    fnr_engine_conns_hash_destroy(engine->conns_hash);
    fnr_engine_conns_hash_destroy(engine->conns_hash_dcid);
    fnr_engine_conns_hash_destroy(engine->conns_hash_sr_token);
    // The log goes after the generator, the tables and the TLS context, which were all created
    // with a pointer to it. The engine goes last because the log points at its log_cbs member.
    free(engine->log);
    free(engine);
}

// A caller that wants to change one table must pass the other one again, since null empties it.
void fnr_engine_set_callback(fnr_engine_t *engine, const fnr_engine_callbacks_t *engine_cbs,
                             const fnr_transport_callbacks_t *transport_cbs)
{
    if (engine == nullptr) return;
    install_callbacks(engine, engine_cbs, transport_cbs);
}

// Replaces the configuration of a running engine but carries two things over: the connection ID
// length in every case, and the reset key when the new record brings none. Both are saved first
// because the copy overwrites them in place.
int fnr_engine_set_config(fnr_engine_t *engine, const fnr_engine_config_t *config)
{
    // The check comes before any change, so a rejected configuration leaves the engine as it was.
    if (engine == nullptr || config == nullptr || fnr_engine_config_check(config) != 0) return -1;

    fnr_engine_config_t *c = engine->config;
    const uint8_t cid_len = c->cid_len;
    uint8_t old_key[FNR_RESET_TOKEN_KEY_MAX];
    const uint64_t old_key_len = c->reset_token_key_len;
    memcpy(old_key, c->reset_token_key, sizeof(old_key));

    if (fnr_engine_copy_config(c, config) != 0) return -1;

    // Short headers of existing connections are parsed with the creation-time ID length.
    c->cid_len = cid_len;
    // A record without a reset key keeps the engine's key (tokens already handed out stay valid).
    if (c->reset_token_key_len == 0) {
        memcpy(c->reset_token_key, old_key, sizeof(old_key));
        c->reset_token_key_len = old_key_len;
    }
    if (engine->eng_type == FNR_ENGINE_SERVER) fnr_engine_derive_token_keys(engine);
    return 0;
}

void fnr_engine_set_log_level(fnr_engine_t *engine, uint32_t log_level)
{
    if (engine == nullptr || engine->log == nullptr) return;
    fnr_log_set_level(engine->log, log_level);
}

uint8_t fnr_engine_config_get_cid_len(const fnr_engine_t *engine) { return engine->config->cid_len; }

// Batch sending needs at least one of the two multi-message writers. With batch_send_on set and
// cbs null the answer is false; with batching off or no configuration the callbacks do not matter.
bool fnr_engine_check_batch_send_config(const fnr_engine_config_t *config, const fnr_transport_callbacks_t *cbs)
{
    if (config == nullptr || config->batch_send_on == 0) return true;
    return cbs != nullptr && (cbs->write_mmsg != nullptr || cbs->write_mmsg_ex != nullptr);
}

// Decides per connection at run time. It looks at the connection's own transport callbacks, not
// the engine's, and the connection can opt out through its settings even when the engine has
// batching on.
bool fnr_engine_batch_send_usable(const fnr_engine_t *engine, const fnr_conn_t *conn)
{
    if (engine->config->batch_send_on == 0) return false;
    if (conn->transport_cbs.write_mmsg == nullptr && conn->transport_cbs.write_mmsg_ex == nullptr) return false;
    if (conn->conn_settings.batch_send_off) return false;
    // A server connection must have been accepted before it may batch; a client has no such
    // condition.
    if (engine->eng_type == FNR_ENGINE_SERVER && (conn->conn_flag & FNR_CONN_FLAG_SERVER_ACCEPT) == 0) return false;
    return true;
}

void *fnr_engine_get_private_ptr(const fnr_engine_t *engine) { return engine->priv_ctx; }

// The slot can be filled once: while it holds a non-null pointer, further calls get FNR_EDUP.
// Storing null leaves it open for a later call.
int fnr_engine_set_private_ptr(fnr_engine_t *engine, void *priv)
{
    if (engine->priv_ctx != nullptr) return FNR_EDUP;
    engine->priv_ctx = priv;
    return 0;
}

// Stores up to FNR_EARLY_DATA_APP_MAX bytes inside the engine. A length of 0 clears the context,
// and data may then be null.
int fnr_engine_set_early_data_context(fnr_engine_t *engine, const uint8_t *data, size_t len)
{
    if (engine == nullptr || (data == nullptr && len != 0) || len > FNR_EARLY_DATA_APP_MAX) return FNR_EPARAM;
    // memcpy must not be given a null pointer even for 0 bytes, hence the test.
    if (len != 0) memcpy(engine->early_data_app, data, len);
    engine->early_data_app_len = len;
    return 0;
}

int fnr_engine_set_active_migration(fnr_engine_t *engine, uint8_t allow)
{
    if (engine == nullptr) return FNR_EPARAM;
    engine->allow_active_migration = allow != 0 ? 1 : 0;
    return 0;
}

// ---- ALPN registry ---------------------------------------------------------------------------

fnr_alpn_entry_t *fnr_engine_get_alpn_entry(fnr_engine_t *engine, const char *alpn, size_t alpn_len)
{
    for (fnr_list_head_t *p = engine->alpn_reg_list.next; p != &engine->alpn_reg_list; p = p->next) {
        // The cast from list node to entry relies on link being the first member of
        // fnr_alpn_entry_t.
        auto *e = reinterpret_cast<fnr_alpn_entry_t *>(p);
        if (e->alpn_len == alpn_len && memcmp(e->alpn, alpn, alpn_len) == 0) return e;
    }
    return nullptr;
}

// Registering a known name again updates its callbacks and context in place, without a second
// entry or another call to the TLS context; a new name goes on to fnr_engine_add_alpn.
int fnr_engine_register_alpn(fnr_engine_t *engine, const char *alpn, size_t alpn_len,
                             const fnr_app_proto_callbacks_t *ap_cbs, void *alp_ctx)
{
    if (!alpn_args_ok(alpn, alpn_len)) return FNR_EPARAM;
    fnr_alpn_entry_t *e = fnr_engine_get_alpn_entry(engine, alpn, alpn_len);
    if (e != nullptr) {
        e->app_cbs = ap_cbs != nullptr ? *ap_cbs : fnr_app_proto_callbacks_t{};
        e->alpn_ctx = alp_ctx;
        return 0;
    }
    return fnr_engine_add_alpn(engine, alpn, alpn_len, ap_cbs, alp_ctx);
}

// Expects a checked name that is not in the list yet, as fnr_engine_register_alpn ensures. The TLS
// context gets the name first; if it refuses, its code is returned and no entry is made.
int fnr_engine_add_alpn(fnr_engine_t *engine, const char *alpn, size_t alpn_len,
                        const fnr_app_proto_callbacks_t *ap_cbs, void *alp_ctx)
{
    const int ret = fnr_tls_ctx_register_alpn(engine->tls_ctx, alpn, alpn_len);
    if (ret != 0) return ret;

    auto *e = static_cast<fnr_alpn_entry_t *>(calloc(1, sizeof(fnr_alpn_entry_t)));
    if (e == nullptr) {
        fnr_log(FNR_LOG_ERROR, engine->log, "|create alpn registration error!");
        return FNR_ENOMEM;
    }
    e->alpn = static_cast<char *>(malloc(alpn_len + 1));
    if (e->alpn == nullptr) {
        fnr_log(FNR_LOG_ERROR, engine->log, "|create alpn buffer error!");
        free(e);
        return FNR_ENOMEM;
    }
    memcpy(e->alpn, alpn, alpn_len);
    // The terminator serves the %s in the log line below; lookups go by alpn_len.
    e->alpn[alpn_len] = '\0';
    e->alpn_len = alpn_len;
    e->app_cbs = ap_cbs != nullptr ? *ap_cbs : fnr_app_proto_callbacks_t{};
    e->alpn_ctx = alp_ctx;
    fnr_list_add_tail(&e->link, &engine->alpn_reg_list);
    fnr_log(FNR_LOG_INFO, engine->log, "|alpn registered|alpn:%s|", e->alpn);
    return 0;
}

// Null can mean an unknown name or an entry registered with a null context; the two cannot be told
// apart here.
void *fnr_engine_get_alpn_ctx(fnr_engine_t *engine, const char *alpn, size_t alpn_len)
{
    if (alpn == nullptr) return nullptr;
    fnr_alpn_entry_t *e = fnr_engine_get_alpn_entry(engine, alpn, alpn_len);
    return e != nullptr ? e->alpn_ctx : nullptr;
}

// Hands out a copy of the callbacks, so a later registration under the same name does not alter
// what the caller holds. On an error *out is left untouched.
int fnr_engine_get_alpn_callbacks(fnr_engine_t *engine, const char *alpn, size_t alpn_len,
                                  fnr_app_proto_callbacks_t *out)
{
    if (alpn == nullptr || alpn_len == 0 || out == nullptr) return FNR_EPARAM;
    fnr_alpn_entry_t *e = fnr_engine_get_alpn_entry(engine, alpn, alpn_len);
    if (e == nullptr) return FNR_EALPN_CBS;
    *out = e->app_cbs;
    return 0;
}

// The entry is gone from the registry even when the TLS context then reports an error, whose code
// becomes the result. The entry's alpn_ctx is not freed here.
int fnr_engine_unregister_alpn(fnr_engine_t *engine, const char *alpn, size_t alpn_len)
{
    if (alpn == nullptr) return FNR_EALPN;
    fnr_alpn_entry_t *e = fnr_engine_get_alpn_entry(engine, alpn, alpn_len);
    if (e == nullptr) return FNR_EALPN;
    fnr_list_del(&e->link);
    free(e->alpn);
    free(e);
    return fnr_tls_ctx_unregister_alpn(engine->tls_ctx, alpn, alpn_len);
}

void fnr_engine_free_alpn_list(fnr_engine_t *engine)
{
    fnr_list_head_t *head = &engine->alpn_reg_list;
    if (head->next == nullptr) return;   // never initialised
    while (!fnr_list_empty(head)) {
        // Takes the first entry each time, because an entry that was freed can no longer lead to
        // its successor.
        auto *e = reinterpret_cast<fnr_alpn_entry_t *>(head->next);
        fnr_list_del(&e->link);
        free(e->alpn);
        // The context is released with free, so a context still registered at this point must be
        // null or come from malloc or calloc.
        free(e->alpn_ctx);
        free(e);
    }
}
