// The engine's TLS context.
//
// Every engine owns one context: a BoringSSL SSL_CTX for QUIC that speaks TLS 1.3 only, the
// engine's TLS settings, the callback table through which TLS instances reach their connection,
// and the engine's ALPN list in TLS wire format (each entry a length byte, then the name). Each
// connection's TLS instance makes its SSL object from the context's SSL_CTX.
//
// The context also installs the handshake callbacks BoringSSL calls on every SSL made from it:
// ALPN selection (a server picks the first registered ALPN the client offers), session-ticket keys
// (a 48- or 80-byte ticket key; a ticket under another key name gets a full handshake), new
// sessions (a client hands sessions that allow early data to `session_cb` as PEM), certificate
// selection by server name, key logging and ClientHello/ServerHello observation.
//
// How a TLS instance hooks in: right after SSL_new on fnr_tls_ctx_get_ssl_ctx(), it calls
// fnr_tls_ctx_set_ssl_user_data(ssl, user data) so that the context's callbacks pass its user
// data (the connection) to the callback table. The context finds itself from any of its SSL
// objects through the SSL_CTX (its application data), so the SSL's own application data (index
// 0) stays free for the instance.
//
// Trust anchors: both a client and a server context load the system's default verification paths,
// which honour the SSL_CERT_FILE and SSL_CERT_DIR environment variables (each replaces the system
// bundle or directory). Whether a client verifies its peer is decided per connection.
//
// Single-threaded: a context and its SSL objects are used from the engine's thread only.
#pragma once

#include <cstddef>
#include <cstdint>

#include "quic/common/log.h"
#include "quic/include/fnr_engine.h"
#include "quic/tls/tls_callbacks.h"

// BoringSSL's types, declared as BoringSSL declares them, so this header needs no TLS headers.
typedef struct ssl_st SSL;
typedef struct ssl_ctx_st SSL_CTX;
typedef struct ssl_session_st SSL_SESSION;
typedef struct evp_cipher_ctx_st EVP_CIPHER_CTX;
typedef struct hmac_ctx_st HMAC_CTX;

#define FNR_TLS_TICKET_KEY_NAME_LEN 16
#define FNR_TLS_TICKET_KEY_LEN_48 48   // name, AES-128 key, 16-byte HMAC key
#define FNR_TLS_TICKET_KEY_LEN_80 80   // name, 32-byte HMAC key, AES-256 key


// A parsed session-ticket key.
struct fnr_tls_ticket_key_t {
    size_t size;                                // 48 or 80 (a server without a configured key makes an 80-byte one)
    uint8_t name[FNR_TLS_TICKET_KEY_NAME_LEN];  // bytes 0 to 15 of the key data
    uint8_t hmac_key[32];                       // 16 bytes used for size 48, 32 for size 80
    uint8_t aes_key[32];                        // 16 bytes used for size 48, 32 for size 80
};

struct fnr_tls_ctx_t;  // opaque; see tls_ctx.cc

// fnr_tls_ctx_create: makes the engine's TLS context. `type` is the engine type (0 server,
// 1 client); `cfg` and `cbs` are copied (NULL reads as all zero); `log` is the engine log and
// must outlive the context. A server needs a private key file and a certificate file whose key
// matches; a client ignores key, certificate and ticket key. Returns the context, or NULL after
// logging why (missing key or certificate file, unreadable or mismatched key, a ticket key length
// other than 48 or 80, an unknown groups list, no memory); nothing stays allocated on failure.
[[nodiscard]] fnr_tls_ctx_t *fnr_tls_ctx_create(uint32_t type, const fnr_engine_ssl_config_t *cfg,
                                                const fnr_tls_callbacks_t *cbs, fnr_log_t *log);

// fnr_tls_ctx_destroy: frees the SSL_CTX (SSL objects made from it hold their own reference),
// every copied string and key, the ALPN list and the context. NULL is accepted.
void fnr_tls_ctx_destroy(fnr_tls_ctx_t *ctx);

// fnr_tls_ctx_register_alpn: appends `name` (`len` bytes) to the ALPN list; a server prefers
// earlier entries. Returns 0, -611 for no name, a length of 0 or above 255, -603 when the list
// cannot grow.
[[nodiscard]] int fnr_tls_ctx_register_alpn(fnr_tls_ctx_t *ctx, const char *name, size_t len);

// fnr_tls_ctx_unregister_alpn: removes the first entry equal to `name` (`len` bytes) and closes
// the gap. Returns 0, -611 for no name or a length of 0, -640 when no entry matches.
[[nodiscard]] int fnr_tls_ctx_unregister_alpn(fnr_tls_ctx_t *ctx, const char *name, size_t len);

// fnr_tls_ctx_load_trust: a client context loads the default trust anchors (the system's CAs, or
// SSL_CERT_FILE / SSL_CERT_DIR) into its store, once; later calls and server contexts do nothing.
// Called when a connection that verifies its server is set up, so that a client that never
// verifies never reads a CA bundle.
void fnr_tls_ctx_load_trust(fnr_tls_ctx_t *ctx);

// Accessors for the TLS instance.
SSL_CTX *fnr_tls_ctx_get_ssl_ctx(const fnr_tls_ctx_t *ctx);
uint32_t fnr_tls_ctx_get_type(const fnr_tls_ctx_t *ctx);
const fnr_tls_callbacks_t *fnr_tls_ctx_get_callbacks(const fnr_tls_ctx_t *ctx);
const fnr_tls_ticket_key_t *fnr_tls_ctx_get_ticket_key(const fnr_tls_ctx_t *ctx);
// fnr_tls_ctx_get_alpn_list: the ALPN list in wire format; valid until the next register or
// unregister. `*len` is 0 (and `*out` may be NULL) when nothing is registered.
void fnr_tls_ctx_get_alpn_list(const fnr_tls_ctx_t *ctx, const uint8_t **out, size_t *len);
// fnr_tls_ctx_suite_allowed: whether the configured cipher list (the default: all three TLS 1.3
// suites) holds the suite of BoringSSL id `cipher_id`. BoringSSL takes no TLS 1.3 list, so a
// handshake checks the suite it settled on with this and fails when it is not allowed.
bool fnr_tls_ctx_suite_allowed(const fnr_tls_ctx_t *ctx, uint32_t cipher_id);
// fnr_tls_ctx_get_ciphers: the configured (or default) cipher list text.
const char *fnr_tls_ctx_get_ciphers(const fnr_tls_ctx_t *ctx);
// fnr_tls_ctx_from_ssl: the context an SSL object was made from, NULL for a foreign SSL.
fnr_tls_ctx_t *fnr_tls_ctx_from_ssl(const SSL *ssl);

// fnr_tls_ctx_set_ssl_user_data: stores the user data the context's callbacks pass to the
// callback table for `ssl`. Returns 0, or -732 when BoringSSL cannot store it.
[[nodiscard]] int fnr_tls_ctx_set_ssl_user_data(SSL *ssl, void *user_data);
// fnr_tls_ctx_get_ssl_user_data: the user data stored for `ssl`, NULL when none.
void *fnr_tls_ctx_get_ssl_user_data(const SSL *ssl);

// The handshake callbacks the context installs on its SSL_CTX, in BoringSSL's signatures.

// fnr_ssl_alpn_select_cb (server): chooses the first ALPN of the context's list that the
// client offers and reports it to `alpn_select_cb`. SSL_TLSEXT_ERR_OK (0), or
// SSL_TLSEXT_ERR_ALERT_FATAL (2) when nothing matches or the callback refuses.
int fnr_ssl_alpn_select_cb(SSL *ssl, const uint8_t **out, uint8_t *out_len, const uint8_t *in,
                           unsigned in_len, void *arg);

// fnr_ssl_session_ticket_key_cb (server): sets up ticket encryption (`enc` 1: fresh IV, key
// name written out, 1 or -1 on failure) or decryption (`enc` 0: 1 on success, 0 for a ticket
// under another key name or a set-up failure, which gives a full handshake).
int fnr_ssl_session_ticket_key_cb(SSL *ssl, uint8_t *key_name, uint8_t *iv, EVP_CIPHER_CTX *cipher_ctx,
                                  HMAC_CTX *hmac_ctx, int enc);

// fnr_ssl_new_session_cb (client): hands a session that allows early data to `session_cb` as
// PEM text. Always 0: BoringSSL keeps the session.
int fnr_ssl_new_session_cb(SSL *ssl, SSL_SESSION *session);

// fnr_ssl_cert_cb (server): 0 (handshake fails) without a server name; otherwise asks
// `cert_select_cb` and installs its certificate, chain and key (0 when installing fails), or
// keeps the context's certificate (1).
int fnr_ssl_cert_cb(SSL *ssl, void *arg);

// fnr_tls_keylog_cb: passes BoringSSL's key-log line to `keylog_cb`.
void fnr_tls_keylog_cb(const SSL *ssl, const char *line);

// fnr_tls_msg_cb: reports a received ClientHello (kind 0) and a sent ServerHello (kind 1) to
// `hello_cb`.
void fnr_tls_msg_cb(int is_write, int version, int content_type, const void *buf, size_t len, SSL *ssl,
                    void *arg);
