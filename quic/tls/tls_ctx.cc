// The engine's TLS context: its SSL_CTX, settings, callback table and ALPN list, and the
// handshake callbacks installed on the SSL_CTX. See tls_ctx.h for the contracts.
#include "quic/tls/tls_ctx.h"

#include <openssl/bio.h>
#include <openssl/cipher.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/hmac.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/ssl.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <strings.h>

#include "quic/include/fnr_result.h"
#include "quic/tls/crypto.h"

// Builds and owns an SSL_CTX pinned to TLS 1.3 for a QUIC server or client, and routes BoringSSL's
// callbacks to the connection they concern. Creation copies the settings, builds the SSL_CTX, then
// stores this context as its app data. A callback starts from an SSL object, finds this context
// through that app data and the connection through an ex-data slot, then calls the matching slot
// of `tls_cbs`. Destruction clears the app data first, so callbacks on surviving SSL objects find
// null and must check for it. ALPN names are registered separately and read when a server picks a
// protocol.
struct fnr_tls_ctx_t {
    uint32_t type;  // 0 server, 1 client
    SSL_CTX *ssl_ctx;
    char *private_key_file;  // server only
    char *cert_file;         // server only
    char *ciphers;
    uint32_t allowed_suites;  // the TLS 1.3 suites of `ciphers`, one bit each (suite_bit)
    char *groups;
    uint32_t session_timeout;  // as configured (0: the default applies)
    uint8_t *session_ticket_key_data;
    size_t session_ticket_key_len;
    fnr_tls_callbacks_t tls_cbs;
    fnr_tls_ticket_key_t ticket_key;
    fnr_log_t *log;
    uint8_t *alpn_list;
    size_t alpn_list_cap;
    size_t alpn_list_len;
    bool trust_loaded;       // client: the default trust anchors are in the store
};

namespace {

constexpr uint8_t kContentTypeHandshake = 22;
constexpr uint8_t kMsgClientHello = 1;
constexpr uint8_t kMsgServerHello = 2;
constexpr uint32_t kSessCacheClientNoStore = 0x201;  // client cache, no internal store
constexpr uint32_t kServerOptions = 0x4;
constexpr int kMaxAlpnLen = 255;

// Takes the oldest queued error off BoringSSL's queue, so a second call reports the next one. The
// text lies in a buffer shared between calls: use it before calling again.
const char *ssl_err_text() { return ERR_error_string(ERR_get_error(), nullptr); }

// `s` must not be null. The copy includes the terminating NUL, belongs to the caller and is
// released with std::free; null means out of memory.
char *dup_text(const char *s) {
    size_t n = std::strlen(s);
    auto *p = static_cast<char *>(std::malloc(n + 1));
    if (p != nullptr) {
        std::memcpy(p, s, n + 1);
    }
    return p;
}

bool empty_text(const char *s) { return s == nullptr || s[0] == '\0'; }

// The index of the SSL ex-data slot holding the connection's user data, -1 when BoringSSL has
// none to give.
int user_data_index() {
    // The static makes the slot get allocated once per process, on first use. Setter and getter
    // must agree on the index, since user data stored under one index cannot be found under
    // another.
    static const int index = SSL_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr);
    return index;
}

uint32_t effective_timeout(const fnr_tls_ctx_t *ctx) {
    return ctx->session_timeout != 0 ? ctx->session_timeout : FNR_TLS_DEFAULT_SESSION_TIMEOUT;
}

// Splits the raw key by its length. 48 bytes hold the name, a 16-byte AES key at 16 and a 16-byte
// HMAC key at 32; 80 bytes hold the name, a 32-byte HMAC key at 16 and a 32-byte AES key at 48.
// Note that the two layouts put the AES and HMAC keys in opposite order.
int parse_ticket_key(fnr_tls_ctx_t *ctx) {
    const uint8_t *d = ctx->session_ticket_key_data;
    fnr_tls_ticket_key_t *k = &ctx->ticket_key;
    std::memcpy(k->name, d, FNR_TLS_TICKET_KEY_NAME_LEN);
    if (ctx->session_ticket_key_len == FNR_TLS_TICKET_KEY_LEN_48) {
        std::memcpy(k->aes_key, d + 16, 16);
        std::memcpy(k->hmac_key, d + 32, 16);
    } else if (ctx->session_ticket_key_len == FNR_TLS_TICKET_KEY_LEN_80) {
        std::memcpy(k->hmac_key, d + 16, 32);
        std::memcpy(k->aes_key, d + 48, 32);
    } else {
        fnr_log(FNR_LOG_ERROR, ctx->log, "|read session ticket key error|");
        return FNR_TLS_EINPUT;
    }
    // Set last, so `size` stays 0 from calloc when the length is refused.
    // fnr_ssl_session_ticket_key_cb takes 0 as "no key" and otherwise uses it to choose between
    // the 16-byte and 32-byte keys.
    k->size = ctx->session_ticket_key_len;
    return FNR_OK;
}

// The TLS 1.3 suites, by name and BoringSSL id.
struct suite_name_t {
    const char *name;
    uint32_t id;
};
// The position in this table is the bit number in `allowed_suites`. suite_bit and suites_of both
// derive it from here, so a new suite needs only a new row.
constexpr suite_name_t kSuites[] = {
    {"TLS_AES_128_GCM_SHA256", FNR_CIPHER_ID_AES_128_GCM},
    {"TLS_AES_256_GCM_SHA384", FNR_CIPHER_ID_AES_256_GCM},
    {"TLS_CHACHA20_POLY1305_SHA256", FNR_CIPHER_ID_CHACHA20_POLY1305},
};

uint32_t suite_bit(uint32_t id) {
    for (size_t i = 0; i < sizeof(kSuites) / sizeof(kSuites[0]); i++) {
        if (kSuites[i].id == id) {
            return 1u << i;
        }
    }
    // An unlisted id gives no bit, so fnr_tls_ctx_suite_allowed refuses it whatever the configured
    // list says.
    return 0;
}

// The colon-separated list into suite bits (any case). A name that is no TLS 1.3 suite, or an
// empty one, fails with *bad and *bad_len naming it. BoringSSL offers and picks TLS 1.3 suites
// in its own order and takes no list, so the list is applied to what a handshake settles on
// (fnr_tls_ctx_suite_allowed).
bool suites_of(const char *list, uint32_t *out, const char **bad, size_t *bad_len) {
    uint32_t bits = 0;
    const char *p = list;
    for (;;) {
        const char *end = std::strchr(p, ':');
        // The last name has no colon after it and runs to the NUL. Two colons in a row, a trailing
        // colon or an empty list give n = 0, which matches no suite and fails below.
        size_t n = end != nullptr ? static_cast<size_t>(end - p) : std::strlen(p);
        uint32_t bit = 0;
        for (size_t i = 0; i < sizeof(kSuites) / sizeof(kSuites[0]) && bit == 0; i++) {
            // The lengths are compared first because `p` is not terminated at the name's end;
            // without that check a mere prefix of a suite name would match.
            if (n == std::strlen(kSuites[i].name) && strncasecmp(p, kSuites[i].name, n) == 0) {
                bit = 1u << i;
            }
        }
        if (bit == 0) {
            *bad = p;
            *bad_len = n;
            return false;
        }
        bits |= bit;
        if (end == nullptr) {
            break;
        }
        p = end + 1;
    }
    *out = bits;
    return true;
}

int parse_suites(fnr_tls_ctx_t *ctx, const char *list) {
    const char *bad = nullptr;
    size_t bad_len = 0;
    if (!suites_of(list, &ctx->allowed_suites, &bad, &bad_len)) {
        char name[64];
        // `bad` points into the list and runs on past the faulty name, so the precision cuts it
        // off there. The cap of 63 leaves room for the NUL in `name`.
        std::snprintf(name, sizeof name, "%.*s", static_cast<int>(bad_len < 63 ? bad_len : 63), bad);
        fnr_log(FNR_LOG_ERROR, ctx->log, "|unknown cipher suite|%s|", name);
        return FNR_TLS_EINPUT;
    }
    return FNR_OK;
}

// Copies the settings into the context, so `cfg` need not outlive the call. On failure it frees
// nothing: whatever was already allocated hangs on `ctx` and is released by fnr_tls_ctx_destroy.
int set_config(fnr_tls_ctx_t *ctx, const fnr_engine_ssl_config_t &cfg) {
    ctx->session_timeout = cfg.session_timeout;

    ctx->ciphers = dup_text(empty_text(cfg.ciphers) ? FNR_TLS_DEFAULT_CIPHERS : cfg.ciphers);
    if (ctx->ciphers == nullptr) {
        fnr_log(FNR_LOG_ERROR, ctx->log, "|ciphers malloc error|");
        return FNR_ENOMEM;
    }
    // Parsing the stored copy means the default list goes through the same check as a configured
    // one.
    if (int rc = parse_suites(ctx, ctx->ciphers); rc != FNR_OK) {
        return rc;
    }
    ctx->groups = dup_text(empty_text(cfg.groups) ? FNR_TLS_DEFAULT_GROUPS : cfg.groups);
    if (ctx->groups == nullptr) {
        fnr_log(FNR_LOG_ERROR, ctx->log, "|groups malloc error|");
        return FNR_ENOMEM;
    }

    // A client needs no certificate or ticket key. Its file names stay null and its ticket key
    // size stays 0.
    if (ctx->type == FNR_ENGINE_CLIENT) {
        return FNR_OK;
    }

    if (empty_text(cfg.private_key_file)) {
        fnr_log(FNR_LOG_ERROR, ctx->log, "|no private key file|");
        return FNR_TLS_EINPUT;
    }
    if (empty_text(cfg.cert_file)) {
        fnr_log(FNR_LOG_ERROR, ctx->log, "|no cert file|");
        return FNR_TLS_EINPUT;
    }
    ctx->private_key_file = dup_text(cfg.private_key_file);
    if (ctx->private_key_file == nullptr) {
        fnr_log(FNR_LOG_ERROR, ctx->log, "|private_key_file malloc error|");
        return FNR_ENOMEM;
    }
    ctx->cert_file = dup_text(cfg.cert_file);
    if (ctx->cert_file == nullptr) {
        fnr_log(FNR_LOG_ERROR, ctx->log, "|cert_file malloc error|");
        return FNR_ENOMEM;
    }

    if (cfg.session_ticket_key_len == 0) {
        // Without a configured key the server makes its own for this run: tickets then resume
        // sessions until it restarts, and no key is ever shared with another process.
        ctx->session_ticket_key_data = static_cast<uint8_t *>(std::malloc(FNR_TLS_TICKET_KEY_LEN_80));
        if (ctx->session_ticket_key_data == nullptr) {
            fnr_log(FNR_LOG_ERROR, ctx->log, "|session ticket key data malloc error|");
            return FNR_ENOMEM;
        }
        if (RAND_bytes(ctx->session_ticket_key_data, FNR_TLS_TICKET_KEY_LEN_80) != 1) {
            fnr_log(FNR_LOG_ERROR, ctx->log, "|session ticket key generation failed|");
            return FNR_TLS_EINPUT;
        }
        ctx->session_ticket_key_len = FNR_TLS_TICKET_KEY_LEN_80;
        fnr_log(FNR_LOG_DEBUG, ctx->log, "|no session ticket key configured, generated one for this run|");
        return parse_ticket_key(ctx);
    }
    if (cfg.session_ticket_key_data == nullptr) {
        fnr_log(FNR_LOG_ERROR, ctx->log, "|read session ticket key error|");
        return FNR_TLS_EINPUT;
    }
    ctx->session_ticket_key_data = static_cast<uint8_t *>(std::malloc(cfg.session_ticket_key_len));
    if (ctx->session_ticket_key_data == nullptr) {
        fnr_log(FNR_LOG_ERROR, ctx->log, "|session ticket key data malloc error|");
        return FNR_ENOMEM;
    }
    std::memcpy(ctx->session_ticket_key_data, cfg.session_ticket_key_data, cfg.session_ticket_key_len);
    ctx->session_ticket_key_len = cfg.session_ticket_key_len;
    // The length is judged here, not before the copy: anything other than 48 or 80 bytes fails
    // creation.
    return parse_ticket_key(ctx);
}

// BoringSSL keeps a separate lifetime for TLS 1.3 sessions, which are resumed with a PSK plus a
// fresh key exchange. Since both kinds of context are pinned to TLS 1.3, the second call is the
// one that governs their sessions.
void set_timeouts(SSL_CTX *ssl_ctx, uint32_t seconds) {
    SSL_CTX_set_timeout(ssl_ctx, seconds);
    SSL_CTX_set_session_psk_dhe_timeout(ssl_ctx, seconds);
}

// `ctx->ssl_ctx` is assigned only at the end. Until then each error path frees the local SSL_CTX
// itself, and fnr_tls_ctx_destroy, finding null, does not free it again.
int create_client_ssl_ctx(fnr_tls_ctx_t *ctx) {
    SSL_CTX *ssl_ctx = SSL_CTX_new(TLS_method());
    if (ssl_ctx == nullptr) {
        fnr_log(FNR_LOG_ERROR, ctx->log, "|create client SSL_CTX error|%s", ssl_err_text());
        return FNR_TLS_ELIB;
    }
    // QUIC runs on TLS 1.3 or later, so pinning both ends of the range rules out older versions.
    if (SSL_CTX_set_min_proto_version(ssl_ctx, TLS1_3_VERSION) != 1 ||
        SSL_CTX_set_max_proto_version(ssl_ctx, TLS1_3_VERSION) != 1) {
        fnr_log(FNR_LOG_ERROR, ctx->log, "|create client SSL_CTX error|%s", ssl_err_text());
        SSL_CTX_free(ssl_ctx);
        return FNR_TLS_ELIB;
    }
    if (SSL_CTX_set1_curves_list(ssl_ctx, ctx->groups) != 1) {
        fnr_log(FNR_LOG_ERROR, ctx->log, "|SSL_CTX_set1_groups_list failed| error info:%s|", ssl_err_text());
        SSL_CTX_free(ssl_ctx);
        return FNR_TLS_ELIB;
    }
    // With no internal store, the new-session callback is the way a session reaches the
    // application. Resuming later means the application hands the saved session back.
    SSL_CTX_set_session_cache_mode(ssl_ctx, kSessCacheClientNoStore);
    SSL_CTX_sess_set_new_cb(ssl_ctx, fnr_ssl_new_session_cb);
    set_timeouts(ssl_ctx, effective_timeout(ctx));
    // The trust anchors are loaded by the first connection that verifies its server
    // (fnr_tls_ctx_load_trust): parsing a system CA bundle costs more CPU than a handshake.
    ctx->ssl_ctx = ssl_ctx;
    return FNR_OK;
}

int create_server_ssl_ctx(fnr_tls_ctx_t *ctx) {
    SSL_CTX *ssl_ctx = SSL_CTX_new(TLS_method());
    if (ssl_ctx == nullptr) {
        fnr_log(FNR_LOG_ERROR, ctx->log, "|create server SSL_CTX error|%s", ssl_err_text());
        return FNR_TLS_ELIB;
    }
    // Callers log before calling this. As in the client variant, ownership passes to `ctx` only on
    // the last step, so the free here cannot be followed by a second one in fnr_tls_ctx_destroy.
    auto fail = [&]() {
        SSL_CTX_free(ssl_ctx);
        return FNR_TLS_ELIB;
    };
    if (SSL_CTX_set_min_proto_version(ssl_ctx, TLS1_3_VERSION) != 1 ||
        SSL_CTX_set_max_proto_version(ssl_ctx, TLS1_3_VERSION) != 1) {
        fnr_log(FNR_LOG_ERROR, ctx->log, "|create server SSL_CTX error|%s", ssl_err_text());
        return fail();
    }
    SSL_CTX_set_options(ssl_ctx, kServerOptions);
    SSL_CTX_set_mode(ssl_ctx, 0);
    if (SSL_CTX_set1_curves_list(ssl_ctx, ctx->groups) != 1) {
        fnr_log(FNR_LOG_ERROR, ctx->log, "|SSL_CTX_set1_groups_list failed| error info:%s|", ssl_err_text());
        return fail();
    }
    // Both files are PEM. The certificate file holds the server's own certificate first, then the
    // intermediates it sends along.
    if (SSL_CTX_use_PrivateKey_file(ssl_ctx, ctx->private_key_file, SSL_FILETYPE_PEM) != 1 ||
        SSL_CTX_use_certificate_chain_file(ssl_ctx, ctx->cert_file) != 1) {
        fnr_log(FNR_LOG_ERROR, ctx->log, "|SSL_CTX_use_PrivateKey_file| error info:%s|", ssl_err_text());
        return fail();
    }
    // Catches a key and certificate that do not belong together at startup, rather than in the
    // first handshake.
    if (SSL_CTX_check_private_key(ssl_ctx) != 1) {
        fnr_log(FNR_LOG_ERROR, ctx->log, "|SSL_CTX_check_private_key| error info:%s|", ssl_err_text());
        return fail();
    }
    SSL_CTX_set_tlsext_ticket_key_cb(ssl_ctx, fnr_ssl_session_ticket_key_cb);
    // Runs during each server handshake, once the ClientHello is known, so cert_select_cb can
    // replace the certificate loaded above for a single connection.
    SSL_CTX_set_cert_cb(ssl_ctx, fnr_ssl_cert_cb, nullptr);
    // No trust anchors: a server never verifies its peer, and reading the system's CA bundle
    // cost more than a handshake at every start.
    SSL_CTX_set_alpn_select_cb(ssl_ctx, fnr_ssl_alpn_select_cb, nullptr);
    set_timeouts(ssl_ctx, effective_timeout(ctx));
    ctx->ssl_ctx = ssl_ctx;
    return FNR_OK;
}

// The context and user data behind an SSL object of one of our contexts.
struct ssl_owner_t {
    fnr_tls_ctx_t *ctx;
    void *user_data;
};

// `ctx` is null once the context has been destroyed while the SSL object lives on; callbacks must
// test it before touching `ctx`.
ssl_owner_t owner_of(const SSL *ssl) {
    return {fnr_tls_ctx_from_ssl(ssl), fnr_tls_ctx_get_ssl_user_data(ssl)};
}

}  // namespace

// Returns a context the caller must release with fnr_tls_ctx_destroy, or null on failure. The
// callback table is copied, so later changes to `*cbs` have no effect; `log` is kept as a pointer
// and must outlive the context.
fnr_tls_ctx_t *fnr_tls_ctx_create(uint32_t type, const fnr_engine_ssl_config_t *cfg,
                                  const fnr_tls_callbacks_t *cbs, fnr_log_t *log) {
    // The zeroing matters: it lets fnr_tls_ctx_destroy run on a half-built context, because
    // pointers not yet set are null.
    auto *ctx = static_cast<fnr_tls_ctx_t *>(std::calloc(1, sizeof(fnr_tls_ctx_t)));
    if (ctx == nullptr) {
        fnr_log(FNR_LOG_ERROR, log, "|calloc memory for tls ctx error|");
        return nullptr;
    }
    ctx->type = type;
    if (cbs != nullptr) {
        ctx->tls_cbs = *cbs;
    }
    ctx->log = log;

    // A null `cfg` acts as an empty configuration. A client then runs on the defaults, while a
    // server fails for want of a private key file.
    static const fnr_engine_ssl_config_t kNoConfig{};
    const fnr_engine_ssl_config_t &config = cfg != nullptr ? *cfg : kNoConfig;
    auto fail = [ctx]() -> fnr_tls_ctx_t * {
        // A failure that was not logged leaves BoringSSL's reason queued; drop it.
        ERR_clear_error();
        fnr_tls_ctx_destroy(ctx);
        return nullptr;
    };
    if (set_config(ctx, config) != FNR_OK) {
        return fail();
    }
    int ret = type == FNR_ENGINE_CLIENT ? create_client_ssl_ctx(ctx) : create_server_ssl_ctx(ctx);
    if (ret != FNR_OK) {
        return fail();
    }
    // Must be in place before any handshake: the callbacks installed on the SSL_CTX recover this
    // context from it, and the ALPN and certificate callbacks fail the handshake without it.
    if (SSL_CTX_set_app_data(ctx->ssl_ctx, ctx) != 1) {
        fnr_log(FNR_LOG_ERROR, log, "|set SSL_CTX app data error|%s|", ssl_err_text());
        return fail();
    }

    // TLS 1.3 suites and their order are BoringSSL's own; a handshake that settles on a suite
    // outside the list fails (fnr_tls_ctx_suite_allowed).
    if (!empty_text(config.ciphers)) {
        fnr_log(FNR_LOG_INFO, log, "|set cipher suites suc|ciphers:%s", ctx->ciphers);
    }
    // The key-log and message hooks are installed only when their slots are filled, so BoringSSL
    // does no work for listeners that do not exist.
    if (ctx->tls_cbs.keylog_cb != nullptr) {
        SSL_CTX_set_keylog_callback(ctx->ssl_ctx, fnr_tls_keylog_cb);
    }
    if (ctx->tls_cbs.hello_cb != nullptr) {
        SSL_CTX_set_msg_callback(ctx->ssl_ctx, fnr_tls_msg_cb);
    }
    return ctx;
}

// Checks a list with the parser creation uses, but without a context. An empty list fails here,
// although creation replaces an empty setting with the default.
int fnr_tls_cipher_list_check(const char *list) {
    uint32_t bits = 0;
    const char *bad = nullptr;
    size_t bad_len = 0;
    return list != nullptr && suites_of(list, &bits, &bad, &bad_len) ? FNR_OK : FNR_EPARAM;
}

bool fnr_tls_ctx_suite_allowed(const fnr_tls_ctx_t *ctx, uint32_t cipher_id) {
    // With only TLS_AES_128_GCM_SHA256 configured the mask is 1; a handshake that settled on
    // ChaCha20-Poly1305 tests bit 4, and 1 & 4 is 0, so it is refused. A null context imposes no
    // restriction.
    return ctx == nullptr || (ctx->allowed_suites & suite_bit(cipher_id)) != 0;
}

const char *fnr_tls_ctx_get_ciphers(const fnr_tls_ctx_t *ctx) {
    return ctx != nullptr ? ctx->ciphers : nullptr;
}

void fnr_tls_ctx_destroy(fnr_tls_ctx_t *ctx) {
    if (ctx == nullptr) {
        return;
    }
    if (ctx->ssl_ctx != nullptr) {
        // SSL objects still alive keep the SSL_CTX; they must no longer find this context.
        SSL_CTX_set_app_data(ctx->ssl_ctx, nullptr);
        SSL_CTX_free(ctx->ssl_ctx);
    }
    std::free(ctx->private_key_file);
    std::free(ctx->cert_file);
    std::free(ctx->ciphers);
    std::free(ctx->groups);
    if (ctx->session_ticket_key_data != nullptr) {
        // The keys are wiped before their memory is given back. A plain memset ahead of free may
        // be optimised away; OPENSSL_cleanse is not.
        OPENSSL_cleanse(ctx->session_ticket_key_data, ctx->session_ticket_key_len);
        std::free(ctx->session_ticket_key_data);
    }
    OPENSSL_cleanse(&ctx->ticket_key, sizeof(ctx->ticket_key));
    std::free(ctx->alpn_list);
    std::free(ctx);
}

// Appends to the list in wire format, one length byte followed by the name, so "h3" is stored as
// 2, 'h', '3'. Earlier names are preferred on a server. A repeated name is stored again, and one
// unregister call removes only its first entry.
int fnr_tls_ctx_register_alpn(fnr_tls_ctx_t *ctx, const char *name, size_t len) {
    // The length must fit the single prefix byte, hence the limit of 255; an empty name is not
    // valid in ALPN.
    if (ctx == nullptr || name == nullptr || len == 0 || len > kMaxAlpnLen) {
        return FNR_EPARAM;
    }
    // `alpn_list_len` never exceeds the capacity, so the subtraction cannot wrap. Starting empty,
    // "h3" needs 3 bytes and allocates (2 + 0) * 2 + 1 = 5; "h3-29" then needs 6 with 2 left and
    // grows to (5 + 5) * 2 + 1 = 21.
    if (ctx->alpn_list_cap - ctx->alpn_list_len < len + 1) {
        size_t cap = (len + ctx->alpn_list_cap) * 2 + 1;
        auto *list = static_cast<uint8_t *>(std::realloc(ctx->alpn_list, cap));
        // On failure realloc leaves the old block intact, and the context still holds it, so the
        // names registered so far survive.
        if (list == nullptr) {
            fnr_log(FNR_LOG_ERROR, ctx->log, "|alpn list malloc error|");
            return FNR_ENOMEM;
        }
        ctx->alpn_list = list;
        ctx->alpn_list_cap = cap;
    }
    uint8_t *entry = ctx->alpn_list + ctx->alpn_list_len;
    entry[0] = static_cast<uint8_t>(len);
    std::memcpy(entry + 1, name, len);
    ctx->alpn_list_len += len + 1;
    fnr_log(FNR_LOG_INFO, ctx->log, "|alpn registered|alpn:%*s|alpn_list:%*s", len, name, ctx->alpn_list_len,
            reinterpret_cast<const char *>(ctx->alpn_list));
    return FNR_OK;
}

int fnr_tls_ctx_unregister_alpn(fnr_tls_ctx_t *ctx, const char *name, size_t len) {
    if (ctx == nullptr || name == nullptr || len == 0) {
        return FNR_EPARAM;
    }
    size_t pos = 0;
    // Steps from length byte to length byte, so a name is matched only as a whole entry: removing
    // "h3" cannot hit the start of "h3-29".
    while (pos < ctx->alpn_list_len) {
        size_t entry_len = ctx->alpn_list[pos];
        size_t next = pos + 1 + entry_len;
        if (entry_len == len && next <= ctx->alpn_list_len &&
            std::memcmp(ctx->alpn_list + pos + 1, name, len) == 0) {
            // The ranges can overlap, so this must be memmove. With "h3" and "h3-29" stored (9
            // bytes), removing "h3" has pos 0 and next 3: 6 bytes move to the front and the length
            // becomes 6.
            std::memmove(ctx->alpn_list + pos, ctx->alpn_list + next, ctx->alpn_list_len - next);
            ctx->alpn_list_len -= next - pos;
            return FNR_OK;
        }
        pos = next;
    }
    return FNR_EALPN;
}

// The pointer is borrowed: the context keeps its reference. Like the other plain getters here, it
// requires a non-null `ctx`.
SSL_CTX *fnr_tls_ctx_get_ssl_ctx(const fnr_tls_ctx_t *ctx) { return ctx->ssl_ctx; }

void fnr_tls_ctx_load_trust(fnr_tls_ctx_t *ctx) {
    if (ctx == nullptr || ctx->trust_loaded || ctx->type != FNR_ENGINE_CLIENT) {
        return;
    }
    // Set before the attempt, so a failed load is not repeated for every later connection.
    ctx->trust_loaded = true;
    // The system's CAs or those named by SSL_CERT_FILE / SSL_CERT_DIR. A host without a CA
    // bundle still works for connections that do not verify.
    if (SSL_CTX_set_default_verify_paths(ctx->ssl_ctx) != 1) {
        fnr_log(FNR_LOG_WARN, ctx->log, "|load default verify paths error|%s|", ssl_err_text());
        // ssl_err_text took only one error off the queue. Leftovers could be blamed on a later,
        // unrelated TLS call, as SSL_get_error looks at the same queue.
        ERR_clear_error();
    }
}

uint32_t fnr_tls_ctx_get_type(const fnr_tls_ctx_t *ctx) { return ctx->type; }

// Points at the context's own copy of the table, valid as long as the context is.
const fnr_tls_callbacks_t *fnr_tls_ctx_get_callbacks(const fnr_tls_ctx_t *ctx) { return &ctx->tls_cbs; }

const fnr_tls_ticket_key_t *fnr_tls_ctx_get_ticket_key(const fnr_tls_ctx_t *ctx) { return &ctx->ticket_key; }

// The list stays the context's. A later registration may move it and an unregistration shifts its
// contents, so do not hold the pointer across either.
void fnr_tls_ctx_get_alpn_list(const fnr_tls_ctx_t *ctx, const uint8_t **out, size_t *len) {
    *out = ctx->alpn_list;
    *len = ctx->alpn_list_len;
}

// Use it only for SSL objects made from one of these contexts, because the app data is cast
// without a check. Null means no SSL object or a context already destroyed.
fnr_tls_ctx_t *fnr_tls_ctx_from_ssl(const SSL *ssl) {
    if (ssl == nullptr) {
        return nullptr;
    }
    return static_cast<fnr_tls_ctx_t *>(SSL_CTX_get_app_data(SSL_get_SSL_CTX(ssl)));
}

// Set this before the handshake starts: callbacks that fire earlier would pass null as
// `user_data`. The pointer is stored as it is and is not owned by the SSL object.
int fnr_tls_ctx_set_ssl_user_data(SSL *ssl, void *user_data) {
    int index = user_data_index();
    if (ssl == nullptr || index < 0 || SSL_set_ex_data(ssl, index, user_data) != 1) {
        return FNR_TLS_ELIB;
    }
    return FNR_OK;
}

void *fnr_tls_ctx_get_ssl_user_data(const SSL *ssl) {
    int index = user_data_index();
    if (ssl == nullptr || index < 0) {
        return nullptr;
    }
    return SSL_get_ex_data(ssl, index);
}

int fnr_ssl_alpn_select_cb(SSL *ssl, const uint8_t **out, uint8_t *out_len, const uint8_t *in, unsigned in_len,
                           void * /*arg*/) {
    ssl_owner_t o = owner_of(ssl);
    if (o.ctx == nullptr) {
        return SSL_TLSEXT_ERR_ALERT_FATAL;
    }
    uint8_t *selected = nullptr;
    uint8_t selected_len = 0;
    // BoringSSL picks the first entry of its "peer" list found in its "supported" list: our list
    // goes first so that registration order decides.
    int ret = OPENSSL_NPN_NO_OVERLAP;
    // With no names registered, or nothing offered, `ret` keeps its no-overlap value and the
    // handshake is refused.
    if (o.ctx->alpn_list_len > 0 && in_len > 0) {
        ret = SSL_select_next_proto(&selected, &selected_len, o.ctx->alpn_list,
                                    static_cast<unsigned>(o.ctx->alpn_list_len), in, in_len);
    }
    // Decide by the return code, not by `selected`: without an overlap SSL_select_next_proto still
    // hands back a fallback protocol.
    if (ret != OPENSSL_NPN_NEGOTIATED) {
        fnr_log(FNR_LOG_ERROR, o.ctx->log, "|select proto error|in:%*s", static_cast<size_t>(in_len),
                reinterpret_cast<const char *>(in));
        return SSL_TLSEXT_ERR_ALERT_FATAL;
    }
    if (o.ctx->tls_cbs.alpn_select_cb != nullptr &&
        o.ctx->tls_cbs.alpn_select_cb(reinterpret_cast<const char *>(selected), selected_len, o.user_data) != 0) {
        return SSL_TLSEXT_ERR_ALERT_FATAL;
    }
    *out = selected;
    *out_len = selected_len;
    return SSL_TLSEXT_ERR_OK;
}

// BoringSSL calls this with `enc` set to seal a new ticket, where name and IV are outputs, and
// with `enc` 0 to open a received one, where they are inputs. 1 means the contexts are ready, 0 on
// opening ignores the ticket, and -1 is an error.
int fnr_ssl_session_ticket_key_cb(SSL *ssl, uint8_t *key_name, uint8_t *iv, EVP_CIPHER_CTX *cipher_ctx,
                                  HMAC_CTX *hmac_ctx, int enc) {
    fnr_tls_ctx_t *ctx = fnr_tls_ctx_from_ssl(ssl);
    if (ctx == nullptr || ctx->ticket_key.size == 0) {
        // Without a key, sealing has to fail, but opening can simply fall back to a full
        // handshake.
        return enc ? -1 : 0;
    }
    const fnr_tls_ticket_key_t &key = ctx->ticket_key;
    const bool big = key.size == FNR_TLS_TICKET_KEY_LEN_80;
    const EVP_CIPHER *cipher = big ? EVP_aes_256_cbc() : EVP_aes_128_cbc();
    const size_t hmac_len = big ? 32 : 16;

    if (enc) {
        // The same AES key seals many tickets, and CBC needs a fresh, unpredictable IV for each of
        // them.
        if (RAND_bytes(iv, EVP_CIPHER_iv_length(cipher)) != 1) {
            fnr_log(FNR_LOG_ERROR, ctx->log, "|RAND_bytes() failed|");
            return -1;
        }
        if (EVP_EncryptInit_ex(cipher_ctx, cipher, nullptr, key.aes_key, iv) != 1) {
            fnr_log(FNR_LOG_ERROR, ctx->log, "|EVP_EncryptInit_ex() failed|");
            return -1;
        }
        if (HMAC_Init_ex(hmac_ctx, key.hmac_key, hmac_len, EVP_sha256(), nullptr) != 1) {
            fnr_log(FNR_LOG_ERROR, ctx->log, "|HMAC_Init_ex() failed|");
            return -1;
        }
        // The name travels in clear with the ticket; on return it tells this callback whether the
        // ticket was sealed under the current key.
        std::memcpy(key_name, key.name, FNR_TLS_TICKET_KEY_NAME_LEN);
        return 1;
    }

    // A ticket under another key (an older key, another server) is not an attack on this
    // handshake: ignoring the ticket gives the client a full handshake.
    if (std::memcmp(key_name, key.name, FNR_TLS_TICKET_KEY_NAME_LEN) != 0) {
        fnr_log(FNR_LOG_INFO, ctx->log, "|ssl session ticket decrypt, key name not match|");
        return 0;
    }
    if (HMAC_Init_ex(hmac_ctx, key.hmac_key, hmac_len, EVP_sha256(), nullptr) != 1) {
        fnr_log(FNR_LOG_ERROR, ctx->log, "|HMAC_Init_ex() failed|");
        return 0;
    }
    if (EVP_DecryptInit_ex(cipher_ctx, cipher, nullptr, key.aes_key, iv) != 1) {
        fnr_log(FNR_LOG_ERROR, ctx->log, "|EVP_DecryptInit_ex() failed|");
        return 0;
    }
    return 1;
}

// Returning 0 throughout leaves the session reference with BoringSSL, since only its PEM text is
// passed on. Returning 1 would claim ownership, and the session would leak.
int fnr_ssl_new_session_cb(SSL *ssl, SSL_SESSION *session) {
    ssl_owner_t o = owner_of(ssl);
    if (o.ctx == nullptr || o.ctx->tls_cbs.session_cb == nullptr) {
        return 0;
    }
    if (!SSL_SESSION_early_data_capable(session)) {
        fnr_log(FNR_LOG_INFO, o.ctx->log, "|early data is not enabled|");
        return 0;
    }
    BIO *bio = BIO_new(BIO_s_mem());
    if (bio == nullptr || PEM_write_bio_SSL_SESSION(bio, session) != 1) {
        fnr_log(FNR_LOG_ERROR, o.ctx->log, "|save new session error|");
        BIO_free(bio);
        return 0;
    }
    char *data = nullptr;
    // `data` points into the BIO's own buffer, so the BIO may be freed only after session_cb
    // returns, and the callback must copy what it keeps.
    long len = BIO_get_mem_data(bio, &data);
    if (len <= 0 || data == nullptr) {
        fnr_log(FNR_LOG_ERROR, o.ctx->log, "|save new session error|");
    } else {
        o.ctx->tls_cbs.session_cb(data, static_cast<size_t>(len), o.user_data);
    }
    BIO_free(bio);
    return 0;
}

// Returning 1 lets the handshake go on, with the context's certificate unless another was
// installed; 0 aborts it. A refusal or an incomplete answer from cert_select_cb therefore falls
// back, while a failure during installation aborts, because the SSL object may by then hold a mix
// of old and new.
int fnr_ssl_cert_cb(SSL *ssl, void * /*arg*/) {
    ssl_owner_t o = owner_of(ssl);
    if (o.ctx == nullptr) {
        return 0;
    }
    const char *sni = SSL_get_servername(ssl, TLSEXT_NAMETYPE_host_name);
    if (sni == nullptr) {
        // A client that reached us by IP address sends no server name (RFC 6066 3 forbids IP
        // literals there): it gets the context's certificate, which it checks for the address.
        fnr_log(FNR_LOG_INFO, o.ctx->log, "|hostname is NULL");
        return 1;
    }
    if (o.ctx->tls_cbs.cert_select_cb == nullptr) {
        return 1;
    }
    void *chain = nullptr;
    void *cert = nullptr;
    void *key = nullptr;
    int ret = o.ctx->tls_cbs.cert_select_cb(sni, &chain, &cert, &key, o.user_data);
    if (ret != 0) {
        fnr_log(FNR_LOG_INFO, o.ctx->log, "|cert cb error|sni:%s|ret:%d", sni, ret);
        return 1;
    }
    if (cert == nullptr || key == nullptr) {
        fnr_log(FNR_LOG_INFO, o.ctx->log, "|cert chain or key empty|sni:%s", sni);
        return 1;
    }
    // The certificate goes in before the key, because a key is checked against the certificate
    // already present; the other way round it would be compared with the context's own. These
    // calls change this connection alone.
    ret = SSL_use_certificate(ssl, static_cast<X509 *>(cert));
    if (ret != 1) {
        fnr_log(FNR_LOG_ERROR, o.ctx->log, "|set certificate error|sni:%s|ret:%d", sni, ret);
        return 0;
    }
    // A null chain is fine: it clears the intermediates, and only the leaf is sent.
    ret = SSL_set1_chain(ssl, static_cast<STACK_OF(X509) *>(chain));
    if (ret != 1) {
        fnr_log(FNR_LOG_ERROR, o.ctx->log, "|set chain error|sni:%s|ret:%d", sni, ret);
        return 0;
    }
    ret = SSL_use_PrivateKey(ssl, static_cast<EVP_PKEY *>(key));
    if (ret != 1) {
        fnr_log(FNR_LOG_ERROR, o.ctx->log, "|set key error|sni:%s|ret:%d", sni, ret);
        return 0;
    }
    return 1;
}

void fnr_tls_keylog_cb(const SSL *ssl, const char *line) {
    ssl_owner_t o = owner_of(ssl);
    if (o.ctx != nullptr && o.ctx->tls_cbs.keylog_cb != nullptr) {
        o.ctx->tls_cbs.keylog_cb(line, o.user_data);
    }
}

// BoringSSL also reports record headers, alerts and other messages here; the content type and the
// first byte, which is the handshake message type, single out the hellos.
void fnr_tls_msg_cb(int is_write, int /*version*/, int content_type, const void *buf, size_t len, SSL *ssl,
                    void * /*arg*/) {
    if (content_type != kContentTypeHandshake || buf == nullptr || len == 0) {
        return;
    }
    ssl_owner_t o = owner_of(ssl);
    if (o.ctx == nullptr || o.ctx->tls_cbs.hello_cb == nullptr) {
        return;
    }
    const auto *msg = static_cast<const uint8_t *>(buf);
    // The direction limits reports to servers: a client writes its ClientHello and reads the
    // ServerHello, so neither branch matches. A HelloRetryRequest carries the ServerHello type in
    // TLS 1.3, so it is reported as kind 1 too, and one handshake can then produce two reports of
    // each kind.
    if (!is_write && msg[0] == kMsgClientHello) {
        o.ctx->tls_cbs.hello_cb(0, msg, len, o.user_data);
    } else if (is_write && msg[0] == kMsgServerHello) {
        o.ctx->tls_cbs.hello_cb(1, msg, len, o.user_data);
    }
}
