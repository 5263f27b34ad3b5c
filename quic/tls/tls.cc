// The TLS instance: SSL set-up, the handshake loop, BoringSSL's QUIC method slots and the
// protection operations per level. See tls.h for the contracts.
#include "quic/tls/tls.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <climits>
#include <cstdlib>
#include <cstring>
#include <string>

#include "quic/common/clock.h"
#include "quic/include/fnr_result.h"
#include "quic/tls/crypto.h"
#include "quic/tls/key_derivation.h"
#include "quic/transport/conn.h"

namespace {

// A version index as in key_derivation.h, not the version number on the wire.
constexpr uint32_t kVersionV1 = 1;
// The Key Phase bit in the first byte of a short header. It can be read only while header
// protection is off, and long headers use the same bit for something else.
constexpr uint8_t kKeyPhaseBit = 0x04;

// X.509 verification errors the application may overrule.
constexpr int kErrIssuerNotLocal = 20;     // X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY
// This error and the next two reach the application only when FNR_TLS_CERT_VERIFY_ALLOW_SELF is
// set.
constexpr int kErrSelfSignedLeaf = 18;     // X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT
constexpr int kErrSelfSignedInChain = 19;  // X509_V_ERR_SELF_SIGNED_CERT_IN_CHAIN
constexpr int kErrHostMismatch = 62;       // X509_V_ERR_HOSTNAME_MISMATCH
// Not an error to ask about: the verify callback reports it when the peer sends more than
// FNR_TLS_MAX_PEER_CERTS certificates.
constexpr int kErrChainTooLong = 22;       // X509_V_ERR_CERT_CHAIN_TOO_LONG

// Takes the oldest entry off the error queue, so a second call reports the next error. The text
// sits in a static buffer and must be used before the next call.
const char *ssl_err_text() { return ERR_error_string(ERR_get_error(), nullptr); }

// Null until create_ssl has stored the back pointer, which is why the callbacks test the result.
fnr_tls_t *tls_of(const SSL *ssl) { return static_cast<fnr_tls_t *>(SSL_get_app_data(ssl)); }

bool is_server(const fnr_tls_t *tls) { return tls->type == FNR_ENGINE_SERVER; }

fnr_encrypt_level_t to_level(enum ssl_encryption_level_t level) {
    // BoringSSL's levels are ours, value for value.
    return static_cast<fnr_encrypt_level_t>(level);
}

// header must be the unprotected header: on receipt fnr_tls_decrypt_header runs first, on sending
// the payload is sealed before fnr_tls_encrypt_header. At the 1-RTT level a first byte of 0x44
// gives phase 1 and 0x40 gives phase 0; other levels give 0.
uint32_t key_phase_of(fnr_encrypt_level_t level, const uint8_t *header) {
    return level == FNR_ENC_LEV_1RTT && (header[0] & kKeyPhaseBit) != 0 ? 1 : 0;
}

// Null means either a level out of range or one whose first secret has not arrived yet.
fnr_crypto_t *level_crypto(fnr_tls_t *tls, fnr_encrypt_level_t level) {
    return level < FNR_ENC_LEV_MAX ? tls->crypto[level] : nullptr;
}

fnr_crypto_t *level_crypto_or_log(fnr_tls_t *tls, fnr_encrypt_level_t level) {
    fnr_crypto_t *c = level_crypto(tls, level);
    if (c == nullptr) {
        fnr_log(FNR_LOG_ERROR, tls->log, "|crypto not initialized|level:%d|", (int)level);
    }
    return c;
}

// ---- client set-up ---------------------------------------------------------------------------

// A stored session, checked for its lifetime and installed. Any failure leaves the client on a
// full handshake.
int set_session_data(fnr_tls_t *tls, const char *pem, size_t len) {
    // BIO_new_mem_buf takes an int length, so a larger ticket is refused before the cast could
    // change its size. The BIO refers to pem without copying it.
    BIO *bio = len <= INT_MAX ? BIO_new_mem_buf(pem, static_cast<int>(len)) : nullptr;
    if (bio == nullptr) {
        fnr_log(FNR_LOG_DEBUG, tls->log, "|new mem buf error|%s", ssl_err_text());
        return FNR_TLS_ELIB;
    }
    SSL_SESSION *session = PEM_read_bio_SSL_SESSION(bio, nullptr, nullptr, nullptr);
    BIO_free(bio);
    if (session == nullptr) {
        fnr_log(FNR_LOG_DEBUG, tls->log, "|read session ticket info error|%s", ssl_err_text());
        return FNR_TLS_ELIB;
    }
    // Session times are in whole seconds, hence the division.
    const uint64_t now = fnr_now_us() / 1000000;
    const uint64_t start = SSL_SESSION_get_time(session);
    const uint64_t timeout = SSL_SESSION_get_timeout(session);
    int ret = FNR_OK;
    // The first test also keeps the unsigned subtraction from wrapping when the session starts in
    // the future. With start 1000 and timeout 7200, 8200 still passes and 8201 is expired.
    if (now < start || now - start > timeout) {
        fnr_log(FNR_LOG_DEBUG, tls->log, "|check session timeout failed|%s", "session expired");
        ret = FNR_TLS_EINPUT;
    } else if (SSL_set_session(tls->ssl, session) != 1) {
        fnr_log(FNR_LOG_DEBUG, tls->log, "|set session error|%s", ssl_err_text());
        ret = FNR_TLS_ELIB;
    }
    // SSL_set_session takes its own reference, so the local one is dropped on success as well.
    SSL_SESSION_free(session);
    return ret;
}

// The address text of an IP literal host name ("192.0.2.1", "2001:db8::1" or "[2001:db8::1]"),
// or empty for a DNS name.
std::string ip_literal(const char *host) {
    std::string text = host;
    // inet_pton does not accept brackets, so "[2001:db8::1]" is reduced to "2001:db8::1". The size
    // test leaves "[]" alone, which then parses as no address.
    if (text.size() > 2 && text.front() == '[' && text.back() == ']') {
        text = text.substr(1, text.size() - 2);
    }
    in6_addr a6{};
    in_addr a4{};
    // Returns the text rather than the parsed bytes because X509_VERIFY_PARAM_set1_ip_asc takes an
    // address as text.
    if (inet_pton(AF_INET, text.c_str(), &a4) == 1 || inet_pton(AF_INET6, text.c_str(), &a6) == 1) {
        return text;
    }
    return {};
}

int init_client_ssl(fnr_tls_t *tls, const fnr_tls_config_t &cfg) {
    SSL *ssl = tls->ssl;
    SSL_set_connect_state(ssl);
    // A missing or empty name falls back to the default, which then serves both as the server name
    // sent and as the name the certificate is checked against.
    const char *host = cfg.hostname != nullptr && cfg.hostname[0] != '\0' ? cfg.hostname
                                                                          : FNR_TLS_DEFAULT_HOSTNAME;
    // An IP literal is no server name (RFC 6066 3): none is sent, and the certificate must hold
    // the address as an IP subject alternative name.
    const std::string ip = ip_literal(host);
    if (ip.empty() && SSL_set_tlsext_host_name(ssl, host) != 1) {
        fnr_log(FNR_LOG_ERROR, tls->log, "|set tlsext host name error|%s|", ssl_err_text());
        return FNR_TLS_ELIB;
    }
    if (cfg.groups != nullptr && cfg.groups[0] != '\0' && SSL_set1_curves_list(ssl, cfg.groups) != 1) {
        fnr_log(FNR_LOG_ERROR, tls->log, "|set curves list error|%s|", ssl_err_text());
        return FNR_TLS_ELIB;
    }

    size_t alpn_len = cfg.alpn != nullptr ? std::strlen(cfg.alpn) : 0;
    // Exactly one protocol is offered and it is mandatory. The upper bound protects the wire
    // buffer below.
    if (alpn_len == 0 || alpn_len > FNR_TLS_MAX_ALPN_LEN) {
        fnr_log(FNR_LOG_ERROR, tls->log, "|fnr_create_client_ssl|set alpn error|");
        return FNR_TLS_EINPUT;
    }
    uint8_t wire[FNR_TLS_MAX_ALPN_LEN + 1];
    // ALPN lists are length-prefixed: "h3" becomes 02 68 33, passed with a length of 3.
    wire[0] = static_cast<uint8_t>(alpn_len);
    std::memcpy(wire + 1, cfg.alpn, alpn_len);
    // SSL_set_alpn_protos returns 0 on success.
    if (SSL_set_alpn_protos(ssl, wire, static_cast<unsigned>(alpn_len + 1)) != 0) {
        fnr_log(FNR_LOG_ERROR, tls->log, "|fnr_create_client_ssl|set alpn error|");
        return FNR_TLS_ENOMEM;
    }

    if (cfg.session_ticket_data != nullptr && cfg.session_ticket_len > 0) {
        // A bad ticket is no error for the caller. resumed stays 0, early data stays off, and the
        // two 0-RTT queries further down read resumed to tell the cases apart.
        if (set_session_data(tls, cfg.session_ticket_data, cfg.session_ticket_len) == FNR_OK) {
            tls->resumed = 1;
            SSL_set_early_data_enabled(ssl, 1);
        }
        // Entries left by a rejected ticket would otherwise be picked up by a later ssl_err_text
        // call as if they belonged to another failure.
        ERR_clear_error();
    }

    if ((tls->cert_verify_flag & FNR_TLS_CERT_VERIFY) != 0) {
        fnr_tls_ctx_load_trust(tls->ctx);
        X509_VERIFY_PARAM *param = SSL_get0_param(ssl);
        // Chain validation does not compare names by itself, so the expected host or address is
        // set here and a failure to set it ends the set-up.
        const int set = param == nullptr ? 0
                        : ip.empty()     ? X509_VERIFY_PARAM_set1_host(param, host, std::strlen(host))
                                         : X509_VERIFY_PARAM_set1_ip_asc(param, ip.c_str());
        if (set != 1) {
            fnr_log(FNR_LOG_DEBUG, tls->log, "|certificate verify set hostname failed|");
            return FNR_TLS_ELIB;
        }
        // With SSL_VERIFY_PEER a refusal from the callback ends the handshake; the other branch
        // accepts whatever certificate the server presents.
        SSL_set_verify(ssl, SSL_VERIFY_PEER, fnr_ssl_cert_verify_cb);
    } else {
        SSL_set_verify(ssl, SSL_VERIFY_NONE, nullptr);
    }
    return FNR_OK;
}

// Steps common to both roles come first, then the client or server part. Errors return without
// cleaning up, because fnr_tls_create destroys the instance.
int create_ssl(fnr_tls_t *tls, const fnr_tls_config_t &cfg) {
    SSL *ssl = SSL_new(fnr_tls_ctx_get_ssl_ctx(tls->ctx));
    if (ssl == nullptr) {
        fnr_log(FNR_LOG_ERROR, tls->log, "|SSL_new return null|%s|", ssl_err_text());
        return FNR_TLS_ELIB;
    }
    // Stored before the calls that can fail, so that fnr_tls_destroy finds the SSL object and
    // frees it.
    tls->ssl = ssl;
    // The callbacks reach their instance through this pointer, so it has to be set before any
    // handshake step runs.
    if (SSL_set_app_data(ssl, tls) != 1 || fnr_tls_ctx_set_ssl_user_data(ssl, tls->user_data) != FNR_OK) {
        fnr_log(FNR_LOG_ERROR, tls->log, "|ssl set app data error|%s|", ssl_err_text());
        return FNR_TLS_ELIB;
    }
    if (SSL_set_quic_method(ssl, &fnr_tls_quic_method) != 1) {
        fnr_log(FNR_LOG_ERROR, tls->log, "|ssl set quic method error|");
        return FNR_TLS_ELIB;
    }
    if (SSL_set_quic_transport_params(ssl, cfg.trans_params, cfg.trans_params_len) != 1) {
        fnr_log(FNR_LOG_ERROR, tls->log, "|set transport params error|%s|", ssl_err_text());
        return FNR_TLS_ELIB;
    }
    if (!is_server(tls)) {
        return init_client_ssl(tls, cfg);
    }
    SSL_set_accept_state(ssl);
    SSL_set_early_data_enabled(ssl, 1);
    static constexpr char kContext[] = FNR_TLS_EARLY_DATA_CONTEXT;
    const uint8_t *context = reinterpret_cast<const uint8_t *>(kContext);
    // Leaves out the NUL that sizeof counts.
    size_t context_len = sizeof(kContext) - 1;
    if (cfg.early_data_context != nullptr && cfg.early_data_context_len != 0) {
        context = cfg.early_data_context;
        context_len = cfg.early_data_context_len;
    }
    // BoringSSL ties 0-RTT to this context: a ticket issued under different bytes can still
    // resume, but its early data is rejected. Changing the context therefore turns 0-RTT off for
    // tickets already handed out.
    if (SSL_set_quic_early_data_context(ssl, context, context_len) != 1) {
        fnr_log(FNR_LOG_ERROR, tls->log, "|set early data context error|%s|", ssl_err_text());
        return FNR_TLS_ELIB;
    }
    return FNR_OK;
}

// ---- handshake ---------------------------------------------------------------------------------

void note_read_level(fnr_tls_t *tls) {
    // A latch: once the read level has left Initial the flag stays set, and later calls return at
    // the first test.
    if ((tls->flags & FNR_TLS_FLAG_READ_ABOVE_INIT) != 0 || SSL_quic_read_level(tls->ssl) == ssl_encryption_initial) {
        return;
    }
    tls->flags |= FNR_TLS_FLAG_READ_ABOVE_INIT;
    if (tls->user_data != nullptr) {
        // user_data is the connection given to fnr_tls_create; the flag is mirrored there when a
        // connection is present.
        static_cast<fnr_conn_t *>(tls->user_data)->conn_flag |= FNR_CONN_FLAG_TLS_READ_ABOVE_INIT;
    }
}

// 1 complete, 0 in progress, -1 failure.
int ssl_do_handshake(fnr_tls_t *tls) {
    // Loops only for rejected early data; the other outcomes return.
    for (;;) {
        // SSL_get_error looks at the error queue, so a stale entry would turn a plain "want read"
        // into a failure.
        ERR_clear_error();
        int rv = SSL_do_handshake(tls->ssl);
        fnr_log(FNR_LOG_DEBUG, tls->log,
                "|ssl_do_handshake|SSL_quic_read_level:%d|SSL_quic_write_level:%d|rv:%d|",
                (int)SSL_quic_read_level(tls->ssl), (int)SSL_quic_write_level(tls->ssl), rv);
        note_read_level(tls);
        if (rv > 0) {
            // With early data SSL_do_handshake reports success before the handshake has finished.
            // That counts as in progress, so completion is not announced too soon.
            return SSL_in_early_data(tls->ssl) ? 0 : 1;
        }
        switch (SSL_get_error(tls->ssl, rv)) {
        // Waiting for more CRYPTO data from the peer is the normal way out;
        // fnr_tls_process_crypto_data drives the next round.
        case SSL_ERROR_WANT_READ:
        case SSL_ERROR_WANT_WRITE:
            return 0;
        case SSL_ERROR_EARLY_DATA_REJECTED:
            // BoringSSL refuses to go on until the rejection is acknowledged. After the reset the
            // same handshake continues as a 1-RTT one.
            SSL_reset_early_data_reject(tls->ssl);
            continue;
        default:
            return -1;
        }
    }
}

// Creates the level's object on its first secret.
fnr_crypto_t *crypto_for_secret(fnr_tls_t *tls, fnr_encrypt_level_t level, const SSL_CIPHER *cipher) {
    // Read and write secrets of a level share one object, so the second secret finds the suite
    // chosen by the first.
    if (tls->crypto[level] != nullptr) {
        return tls->crypto[level];
    }
    const SSL_CIPHER *c = cipher != nullptr ? cipher : SSL_get_current_cipher(tls->ssl);
    uint32_t cipher_id = c != nullptr ? SSL_CIPHER_get_id(c) : 0;
    // Switching protection off affects the two levels that carry application data; Initial and
    // Handshake packets keep their real suite.
    if (tls->no_crypto && (level == FNR_ENC_LEV_0RTT || level == FNR_ENC_LEV_1RTT)) {
        cipher_id = FNR_CIPHER_ID_NULL;
    }
    tls->crypto[level] = fnr_crypto_create(cipher_id, tls->log);
    return tls->crypto[level];
}

int set_secret(SSL *ssl, enum ssl_encryption_level_t ssl_level, const SSL_CIPHER *cipher,
               const uint8_t *secret, size_t secret_len, uint32_t direction) {
    // Shared body of the two secret callbacks. It follows BoringSSL's convention of 1 for success
    // and 0 for failure, and a 0 makes the running handshake fail.
    fnr_tls_t *tls = tls_of(ssl);
    if (tls == nullptr) {
        return 0;
    }
    fnr_encrypt_level_t level = to_level(ssl_level);
    // Checked before level is used as an index into tls->crypto.
    if (level >= FNR_ENC_LEV_MAX) {
        return 0;
    }

    // The peer's transport parameters are handed over at the first secret for which they are
    // known, ahead of installing its keys. The flag is raised before the callback, so they are
    // delivered once.
    if ((tls->flags & FNR_TLS_FLAG_TP_DELIVERED) == 0) {
        const uint8_t *tp = nullptr;
        size_t tp_len = 0;
        SSL_get_peer_quic_transport_params(ssl, &tp, &tp_len);
        if (tp_len > 0) {
            tls->flags |= FNR_TLS_FLAG_TP_DELIVERED;
            if (tls->tls_cbs->transport_params_cb != nullptr) {
                tls->tls_cbs->transport_params_cb(tp, tp_len, tls->user_data);
            }
        }
    }

    // The suite is settled once the first handshake secret arrives; one outside the configured
    // list ends the handshake.
    if (level == FNR_ENC_LEV_HSK && cipher != nullptr &&
        !fnr_tls_ctx_suite_allowed(tls->ctx, SSL_CIPHER_get_id(cipher))) {
        fnr_log(FNR_LOG_ERROR, tls->log, "|cipher suite not allowed|suite:%s|ciphers:%s|",
                SSL_CIPHER_standard_name(cipher), fnr_tls_ctx_get_ciphers(tls->ctx));
        return 0;
    }
    fnr_crypto_t *crypto = crypto_for_secret(tls, level, cipher);
    if (crypto == nullptr) {
        fnr_log(FNR_LOG_ERROR, tls->log, "|create crypto error");
        return 0;
    }
    int ret;
    // The 1-RTT secret is kept for later key updates. fnr_crypto_derive_keys replaces the slot but
    // carries this saved copy over.
    if (level == FNR_ENC_LEV_1RTT) {
        ret = fnr_crypto_save_application_traffic_secret_0(crypto, secret, secret_len, direction);
        if (ret != FNR_OK) {
            fnr_log(FNR_LOG_ERROR, tls->log, "|save application traffic secret error|level:%d|ret:%d",
                    (int)level, ret);
            return 0;
        }
    }
    // Also installs the header-protection key, so after this call the direction is complete for
    // the level.
    ret = fnr_crypto_derive_keys(crypto, secret, secret_len, direction);
    if (ret != FNR_OK) {
        fnr_log(FNR_LOG_ERROR, tls->log, "|install write key error|level:%d|ret:%d", (int)level, ret);
        return 0;
    }
    return 1;
}

}  // namespace

// ---- QUIC method slots -----------------------------------------------------------------------

const SSL_QUIC_METHOD fnr_tls_quic_method = {
    fnr_tls_set_read_secret, fnr_tls_set_write_secret, fnr_tls_add_handshake_data,
    fnr_tls_flush_flight,    fnr_tls_send_alert,
};

// BoringSSL calls this and the write variant from within the handshake; they differ only in the
// direction passed on.
int fnr_tls_set_read_secret(SSL *ssl, enum ssl_encryption_level_t level, const SSL_CIPHER *cipher,
                            const uint8_t *secret, size_t secret_len) {
    return set_secret(ssl, level, cipher, secret, secret_len, FNR_CRYPTO_RX);
}

int fnr_tls_set_write_secret(SSL *ssl, enum ssl_encryption_level_t level, const SSL_CIPHER *cipher,
                             const uint8_t *secret, size_t secret_len) {
    return set_secret(ssl, level, cipher, secret, secret_len, FNR_CRYPTO_TX);
}

// Passes outgoing handshake bytes to the connection, which has to put them in CRYPTO frames of the
// given level. data is BoringSSL's buffer and should be taken as valid for this call only.
int fnr_tls_add_handshake_data(SSL *ssl, enum ssl_encryption_level_t level, const uint8_t *data,
                               size_t len) {
    fnr_tls_t *tls = tls_of(ssl);
    if (tls == nullptr) {
        return 0;
    }
    // A nonzero result from the callback becomes 0 here, which stops the handshake. With no
    // callback set the call reports success.
    if (tls->tls_cbs->crypto_data_cb != nullptr &&
        tls->tls_cbs->crypto_data_cb(to_level(level), data, len, tls->user_data) != 0) {
        fnr_log(FNR_LOG_ERROR, tls->log, "|crypto_data_cb error|");
        return 0;
    }
    return 1;
}

// Nothing is buffered in this layer, as fnr_tls_add_handshake_data passes bytes on at once, so
// there is nothing to flush.
int fnr_tls_flush_flight(SSL * /*ssl*/) { return 1; }

int fnr_tls_send_alert(SSL *ssl, enum ssl_encryption_level_t level, uint8_t alert) {
    fnr_tls_t *tls = tls_of(ssl);
    if (tls == nullptr) {
        return 1;
    }
    // Logging takes an entry off the error queue, so the later handshake error log shows the next
    // entry or none.
    fnr_log(FNR_LOG_ERROR, tls->log, "|ssl alert|level:%d|alert:%d|error:%s", (int)level, (int)alert,
            ssl_err_text());
    if (tls->tls_cbs->error_cb != nullptr) {
        // QUIC has no TLS alert records; the alert number goes to the connection, which can close
        // with it.
        tls->tls_cbs->error_cb(alert, tls->user_data);
    }
    return 1;
}

// The application's say on a chain BoringSSL refused. Returns 1 to accept.
int fnr_ssl_cert_verify_cb(int preverify_ok, X509_STORE_CTX *store_ctx) {
    // The callback also runs for certificates that passed, and those need no second opinion.
    if (preverify_ok == 1) {
        return 1;
    }
    // The store context knows nothing of the instance; the way back leads through the SSL object
    // that BoringSSL attached to it.
    auto *ssl = static_cast<SSL *>(X509_STORE_CTX_get_ex_data(store_ctx, SSL_get_ex_data_X509_STORE_CTX_idx()));
    fnr_tls_t *tls = ssl != nullptr ? tls_of(ssl) : nullptr;
    if (tls == nullptr) {
        return 0;
    }
    const int err = X509_STORE_CTX_get_error(store_ctx);
    const bool allow_self = (tls->cert_verify_flag & FNR_TLS_CERT_VERIFY_ALLOW_SELF) != 0;
    // A missing local issuer is put to the application whether or not ALLOW_SELF is set, the other
    // three errors only with it. Anything else, such as an expired certificate, is refused without
    // asking.
    const bool ask_app =
        err == kErrIssuerNotLocal ||
        (allow_self && (err == kErrSelfSignedLeaf || err == kErrSelfSignedInChain || err == kErrHostMismatch));
    if (!ask_app) {
        fnr_log(FNR_LOG_ERROR, tls->log, "|certificate verify failed with err_code:%d|", err);
        return 0;
    }

    // Nobody to ask means nobody accepted the chain: refuse.
    if (tls->tls_cbs->cert_verify_cb == nullptr) {
        fnr_log(FNR_LOG_ERROR, tls->log, "|certificate verify failed with err_code:%d|", err);
        return 0;
    }
    const STACK_OF(CRYPTO_BUFFER) *chain = SSL_get0_peer_certificates(ssl);
    const size_t count = chain != nullptr ? sk_CRYPTO_BUFFER_num(chain) : 0;
    // The bound protects the two fixed arrays below. An empty chain is refused too, since the
    // application would have nothing to judge.
    if (count == 0 || count > FNR_TLS_MAX_PEER_CERTS) {
        if (count > FNR_TLS_MAX_PEER_CERTS) {
            // Replaces the original error so that the reported reason matches the refusal.
            X509_STORE_CTX_set_error(store_ctx, kErrChainTooLong);
        }
        fnr_log(FNR_LOG_ERROR, tls->log, "|get cert array error|%d|", (int)count);
        return 0;
    }
    const unsigned char *certs[FNR_TLS_MAX_PEER_CERTS];
    size_t lens[FNR_TLS_MAX_PEER_CERTS];
    for (size_t i = 0; i < count; ++i) {
        const CRYPTO_BUFFER *b = sk_CRYPTO_BUFFER_value(chain, i);
        // Pointers into BoringSSL's own buffers, not copies: the application must copy what it
        // wants to keep after the callback.
        certs[i] = CRYPTO_BUFFER_data(b);
        lens[i] = CRYPTO_BUFFER_len(b);
    }
    // 0 from the application accepts. This is the reverse of the value returned to BoringSSL,
    // where 1 accepts.
    if (tls->tls_cbs->cert_verify_cb(certs, lens, count, tls->user_data) != 0) {
        fnr_log(FNR_LOG_ERROR, tls->log, "|certificate verify failed with err_code:%d|", err);
        return 0;
    }
    return 1;
}

// ---- lifecycle -----------------------------------------------------------------------------------

fnr_tls_t *fnr_tls_create(fnr_tls_ctx_t *ctx, const fnr_tls_config_t *config, fnr_log_t *log,
                          fnr_conn_t *conn) {
    if (ctx == nullptr || config == nullptr) {
        fnr_log(FNR_LOG_ERROR, log, "|tls create with no context or config|");
        return nullptr;
    }
    // Zeroed memory is relied on: null crypto entries mean "no keys yet", and flags and resumed
    // start clear.
    auto *tls = static_cast<fnr_tls_t *>(std::calloc(1, sizeof(fnr_tls_t)));
    if (tls == nullptr) {
        fnr_log(FNR_LOG_ERROR, log, "|calloc tls instance error|");
        return nullptr;
    }
    tls->ctx = ctx;
    tls->type = fnr_tls_ctx_get_type(ctx);
    tls->cert_verify_flag = config->cert_verify_flag;
    tls->no_crypto = config->no_crypto_flag != 0 ? 1 : 0;
    tls->log = log;
    tls->tls_cbs = fnr_tls_ctx_get_callbacks(ctx);
    tls->user_data = conn;
    // No receive-key update is pending at the start. fnr_tls_update_1rtt_keys clears this for new
    // receive keys and sets it for new send keys.
    tls->key_update_confirmed = 1;
    if (create_ssl(tls, *config) != FNR_OK) {
        ERR_clear_error();
        // Frees a half-built instance as well, because create_ssl stores the SSL object as soon as
        // it exists.
        fnr_tls_destroy(tls);
        return nullptr;
    }
    return tls;
}

void fnr_tls_destroy(fnr_tls_t *tls) {
    if (tls == nullptr) {
        return;
    }
    // ctx, log and the connection are borrowed and are not released here.
    if (tls->ssl != nullptr) {
        SSL_free(tls->ssl);
    }
    for (fnr_crypto_t *&c : tls->crypto) {
        fnr_crypto_destroy(c);
        c = nullptr;
    }
    std::free(tls);
}

int fnr_tls_derive_and_install_initial_keys(fnr_tls_t *tls, const fnr_cid_t *dcid) {
    fnr_crypto_t *c = tls->crypto[FNR_ENC_LEV_INIT];
    // The Initial object is created by fnr_tls_init, so calling this earlier ends in
    // FNR_TLS_ELEVEL.
    if (c == nullptr) {
        return FNR_TLS_ELEVEL;
    }
    return fnr_crypto_derive_and_install_initial_keys(c, is_server(tls), tls->version, dcid->cid_buf,
                                                      dcid->cid_len);
}

// Has to run before CRYPTO data is processed. For a client the result is that of the first
// handshake step, which produces the ClientHello; a server returns as soon as its Initial keys
// exist.
int fnr_tls_init(fnr_tls_t *tls, uint32_t version, const fnr_cid_t *dcid) {
    tls->version = version;
    // Version 1 and the drafts carry transport parameters under different extension numbers. This
    // must be chosen before the handshake starts, as the extension goes into the first message.
    SSL_set_quic_use_legacy_codepoint(tls->ssl, version != kVersionV1 ? 1 : 0);
    // An object from an earlier call is reused, and the derivation below replaces its keys.
    if (tls->crypto[FNR_ENC_LEV_INIT] == nullptr) {
        tls->crypto[FNR_ENC_LEV_INIT] = fnr_crypto_create(FNR_CIPHER_ID_AES_128_GCM, tls->log);
        if (tls->crypto[FNR_ENC_LEV_INIT] == nullptr) {
            fnr_log(FNR_LOG_ERROR, tls->log, "|create init level crypto error|");
            return FNR_TLS_ECRYPTO;
        }
    }
    int ret = fnr_tls_derive_and_install_initial_keys(tls, dcid);
    if (ret != FNR_OK) {
        fnr_log(FNR_LOG_ERROR, tls->log, "|derive initial keys error|ret:%d", ret);
        return ret;
    }
    // A server has nothing to say until the ClientHello arrives through
    // fnr_tls_process_crypto_data.
    if (is_server(tls)) {
        return FNR_OK;
    }
    return fnr_tls_do_handshake(tls);
}

// Returns 1 when complete, 0 while in progress and a negative code on failure, so callers must not
// read a nonzero value as an error.
int fnr_tls_do_handshake(fnr_tls_t *tls) {
    int ret = ssl_do_handshake(tls);
    fnr_log(FNR_LOG_DEBUG, tls->log, "|TLS handshake|ret:%d|", ret);
    if (ret < 0) {
        fnr_log(FNR_LOG_ERROR, tls->log, "|TLS handshake error:%s|", ssl_err_text());
        return FNR_TLS_ELIB;
    }
    if (ret == 1) {
        // Set before the callback, so code called from there already sees the handshake as
        // completed. The flag also moves fnr_tls_process_crypto_data to its post-handshake path,
        // which keeps it from announcing completion twice.
        tls->flags |= FNR_TLS_FLAG_HSK_COMPLETED;
        if (tls->tls_cbs->handshake_completed_cb != nullptr) {
            tls->tls_cbs->handshake_completed_cb(tls->user_data);
        }
    }
    return ret;
}

int fnr_tls_process_crypto_data(fnr_tls_t *tls, fnr_encrypt_level_t level, const uint8_t *data,
                                size_t len) {
    fnr_log(FNR_LOG_DEBUG, tls->log, "|fnr_tls_process_crypto_data|level:%d|%uz|", (int)level, len);
    // BoringSSL refuses data whose level is not its current read level, so bytes must be supplied
    // in order and at the level they arrived on.
    if (SSL_provide_quic_data(tls->ssl, static_cast<enum ssl_encryption_level_t>(level), data, len) != 1) {
        fnr_log(FNR_LOG_ERROR, tls->log, "|SSL_provide_quic_data failed|level:%d|%s|", (int)level,
                ssl_err_text());
        return FNR_TLS_ELIB;
    }
    // Until completion new bytes drive the handshake. Its result of 1 is folded into FNR_OK, so
    // completion shows through the callback and the flag, not through this return value.
    if ((tls->flags & FNR_TLS_FLAG_HSK_COMPLETED) == 0) {
        if (fnr_tls_do_handshake(tls) < 0) {
            fnr_log(FNR_LOG_ERROR, tls->log, "|fnr_do_handshake failed |");
            return FNR_TLS_EHANDSHAKE;
        }
        return FNR_OK;
    }
    // After completion CRYPTO data holds post-handshake messages such as session tickets. An
    // incomplete message is no failure: the rest comes with a later call.
    if (SSL_process_quic_post_handshake(tls->ssl) != 1) {
        int err = SSL_get_error(tls->ssl, 0);
        if (err != SSL_ERROR_WANT_READ && err != SSL_ERROR_WANT_WRITE) {
            fnr_log(FNR_LOG_ERROR, tls->log, "|SSL_process_quic_post_handshake failed|%s", ssl_err_text());
            return FNR_TLS_EHANDSHAKE_DATA;
        }
    }
    return FNR_OK;
}

int fnr_tls_reset_initial(fnr_tls_t *tls, uint32_t version, const fnr_cid_t *dcid) {
    if (tls->crypto[FNR_ENC_LEV_INIT] == nullptr) {
        fnr_log(FNR_LOG_ERROR, tls->log, "|tls instance is not inited");
        return FNR_TLS_ELEVEL;
    }
    // Initial keys depend on version and connection ID, so a client needs new ones after a Retry.
    // The SSL object and its handshake state are left alone.
    tls->version = version;
    return fnr_tls_derive_and_install_initial_keys(tls, dcid);
}

int fnr_tls_update_tp(fnr_tls_t *tls, const uint8_t *tp, size_t len) {
    // Replaces the local parameters given in create_ssl. It has an effect only before BoringSSL
    // has written them into its handshake message.
    if (SSL_set_quic_transport_params(tls->ssl, tp, len) != 1) {
        fnr_log(FNR_LOG_ERROR, tls->log, "|set transport params error|%s|", ssl_err_text());
        return FNR_TLS_ELIB;
    }
    return FNR_OK;
}

// ---- queries and protection --------------------------------------------------------------------

bool fnr_tls_is_key_ready(const fnr_tls_t *tls, fnr_encrypt_level_t level, uint32_t direction) {
    // A missing object counts as not ready, and this query does not log it, unlike the protection
    // calls below.
    const fnr_crypto_t *c = level < FNR_ENC_LEV_MAX ? tls->crypto[level] : nullptr;
    return c != nullptr && fnr_crypto_is_key_ready(c, direction);
}

int fnr_tls_encrypt_header(fnr_tls_t *tls, fnr_encrypt_level_t level, uint32_t pkt_type, uint8_t *first,
                           uint8_t *pktno, uint8_t *end) {
    fnr_crypto_t *c = level_crypto_or_log(tls, level);
    // Must follow the sealing of the payload: the protection mask is sampled from ciphertext, and
    // the sealed header has to be the unprotected one.
    return c != nullptr ? fnr_crypto_encrypt_header(c, pkt_type, first, pktno, end) : FNR_TLS_ELEVEL;
}

int fnr_tls_decrypt_header(fnr_tls_t *tls, fnr_encrypt_level_t level, uint32_t pkt_type, uint8_t *first,
                           uint8_t *pktno, uint8_t *end) {
    fnr_crypto_t *c = level_crypto_or_log(tls, level);
    // Comes before payload decryption, since the packet number and the key phase become readable
    // only here.
    return c != nullptr ? fnr_crypto_decrypt_header(c, pkt_type, first, pktno, end) : FNR_TLS_ELEVEL;
}

int fnr_tls_encrypt_payload(fnr_tls_t *tls, fnr_encrypt_level_t level, uint64_t pkt_num, uint32_t path_id,
                            const uint8_t *header, size_t header_len, const uint8_t *payload,
                            size_t payload_len, uint8_t *out, size_t out_cap, size_t *written) {
    fnr_crypto_t *c = level_crypto_or_log(tls, level);
    if (c == nullptr) {
        return FNR_TLS_ELEVEL;
    }
    // The key phase is taken from the header being sent, so the caller's Key Phase bit selects the
    // key slot.
    return fnr_crypto_encrypt_payload(c, pkt_num, key_phase_of(level, header), path_id, header, header_len,
                                      payload, payload_len, out, out_cap, written);
}

int fnr_tls_decrypt_payload(fnr_tls_t *tls, fnr_encrypt_level_t level, uint64_t pkt_num, uint32_t path_id,
                            const uint8_t *header, size_t header_len, const uint8_t *payload,
                            size_t payload_len, uint8_t *out, size_t out_cap, size_t *written) {
    fnr_crypto_t *c = level_crypto_or_log(tls, level);
    if (c == nullptr) {
        return FNR_TLS_ELEVEL;
    }
    // The same bit, set by the peer, selects the slot here. Keys for the other phase must already
    // be derived when the first packet with a flipped bit is opened.
    return fnr_crypto_decrypt_payload(c, pkt_num, key_phase_of(level, header), path_id, header, header_len,
                                      payload, payload_len, out, out_cap, written);
}

int fnr_tls_aead_tag_len(fnr_tls_t *tls, fnr_encrypt_level_t level) {
    fnr_crypto_t *c = level_crypto_or_log(tls, level);
    // Length and error share one int: a negative value is a code, not a size.
    return c != nullptr ? static_cast<int>(fnr_crypto_aead_tag_len(c)) : FNR_TLS_ELEVEL;
}

uint32_t fnr_tls_get_cipher_id(const fnr_tls_t *tls) {
    // Reports the 1-RTT suite, or 0 before the first 1-RTT secret. With protection switched off it
    // is FNR_CIPHER_ID_NULL.
    const fnr_crypto_t *c = tls->crypto[FNR_ENC_LEV_1RTT];
    return c != nullptr ? c->cipher_id : 0;
}

int fnr_tls_is_early_data_accepted(const fnr_tls_t *tls) {
    // Three answers: 0 for a client that did not resume, 1 for accepted, -1 otherwise. A resuming
    // client also gets -1 before the server has answered, and a server gets it when no early data
    // was sent.
    if (!is_server(tls) && !tls->resumed) {
        return 0;
    }
    return SSL_early_data_accepted(tls->ssl) ? 1 : -1;
}

bool fnr_tls_is_ready_to_send_early_data(const fnr_tls_t *tls) {
    // A resumed session is not enough, because the 0-RTT write secret may be missing, for example
    // when the ticket does not allow early data.
    return tls->resumed && fnr_tls_is_key_ready(tls, FNR_ENC_LEV_0RTT, FNR_CRYPTO_TX);
}

// Affects objects created afterwards. A 0-RTT or 1-RTT object that already exists keeps its suite,
// so this belongs before those secrets arrive.
void fnr_tls_set_no_crypto(fnr_tls_t *tls) { tls->no_crypto = 1; }

int fnr_tls_update_1rtt_keys(fnr_tls_t *tls, uint32_t direction) {
    fnr_crypto_t *c = tls->crypto[FNR_ENC_LEV_1RTT];
    if (c == nullptr) {
        fnr_log(FNR_LOG_ERROR, tls->log, "|invalid state|1rtt crypto is null|");
        return FNR_TLS_EKEY_UPDATE;
    }
    // Fills the slot of the other phase and leaves the current phase as it is. Both directions
    // start from the same key_phase, so derive both before the phase is moved with
    // fnr_tls_set_1rtt_key_phase.
    if (fnr_crypto_derive_updated_keys(c, direction) != FNR_OK) {
        fnr_log(FNR_LOG_ERROR, tls->log, "|derive write keys error|");
        return FNR_TLS_EKEY_UPDATE;
    }
    // New receive keys leave the update unconfirmed until the send keys are derived as well: RX
    // then TX goes 0, then 1.
    tls->key_update_confirmed = direction == FNR_CRYPTO_TX ? 1 : 0;
    return FNR_OK;
}

int fnr_tls_set_1rtt_key_phase(fnr_tls_t *tls, uint32_t phase) {
    fnr_crypto_t *c = level_crypto_or_log(tls, FNR_ENC_LEV_1RTT);
    return c != nullptr ? fnr_crypto_set_key_phase(c, phase) : FNR_TLS_ELEVEL;
}

uint8_t fnr_tls_is_key_update_confirmed(const fnr_tls_t *tls) { return tls->key_update_confirmed; }

void fnr_tls_discard_old_1rtt_keys(fnr_tls_t *tls) {
    // Without a 1-RTT object there are no old keys, so the call does nothing.
    if (tls->crypto[FNR_ENC_LEV_1RTT] != nullptr) {
        fnr_crypto_discard_old_keys(tls->crypto[FNR_ENC_LEV_1RTT]);
    }
}

void fnr_tls_get_selected_alpn(const fnr_tls_t *tls, const char **out, size_t *len) {
    // These defaults stand for "nothing selected": null with length 0. A selected name belongs to
    // the SSL object and has no terminating NUL, so use the length.
    const uint8_t *p = nullptr;
    unsigned n = 0;
    SSL_get0_alpn_selected(tls->ssl, &p, &n);
    *out = reinterpret_cast<const char *>(p);
    *len = n;
}

// The SSL object stays owned by the instance and must not be freed by the caller.
SSL *fnr_tls_get_ssl(const fnr_tls_t *tls) { return tls != nullptr ? tls->ssl : nullptr; }

bool fnr_tls_is_handshake_completed(const fnr_tls_t *tls) {
    return (tls->flags & FNR_TLS_FLAG_HSK_COMPLETED) != 0;
}

bool fnr_tls_is_read_above_initial(const fnr_tls_t *tls) {
    return (tls->flags & FNR_TLS_FLAG_READ_ABOVE_INIT) != 0;
}

int fnr_tls_check_mp_aead_nonce_len(const fnr_tls_t *tls, bool requested) {
    // Tested before the null check, so a connection without multipath passes even with no TLS
    // instance.
    if (!requested) {
        return FNR_OK;
    }
    if (tls == nullptr) {
        return FNR_TLS_ELIB;
    }
    const fnr_crypto_t *c = tls->crypto[FNR_ENC_LEV_1RTT];
    // The nonce length is known once the first 1-RTT secret has created the object; asking earlier
    // is an error, not a pass.
    if (c == nullptr) {
        fnr_log(FNR_LOG_ERROR, tls->log, "|mp21|1RTT crypto not installed when nonce-len check requested|");
        return FNR_TLS_ELIB;
    }
    // Multipath mixes the path ID into the nonce beside the packet number, which needs 12 bytes: a
    // length of 12 passes and 8 does not.
    if (c->aead.nonce_len < FNR_CRYPTO_MP_MIN_NONCE_LEN) {
        fnr_log(FNR_LOG_ERROR, tls->log, "|mp21|AEAD nonce too short for multipath|noncelen:%uz|min:12|",
                c->aead.nonce_len);
        return fnr_crypto_check_mp_nonce_len(true, c->aead.nonce_len);
    }
    return FNR_OK;
}
