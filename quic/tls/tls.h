// A connection's TLS instance: one BoringSSL SSL object driven through BoringSSL's QUIC
// interface, and the connection's four packet-protection objects (one per encryption level).
//
// How it runs:
// - fnr_tls_create makes the SSL object from the engine's TLS context. A client is fully set up
//   there (SNI, ALPN, a stored session for resumption and 0-RTT, peer verification); a server
//   waits in accept state with early data enabled.
// - fnr_tls_init derives the Initial keys itself from the connection ID; a client also produces
//   its ClientHello there.
// - Received CRYPTO data goes in, in order per level, through fnr_tls_process_crypto_data.
//   BoringSSL answers through the QUIC method table: outgoing handshake bytes go to the
//   connection's crypto_data_cb, traffic secrets become keys in the level's protection object,
//   alerts go to error_cb. The peer's transport parameters reach transport_params_cb once, at
//   the first secret after they arrived (so before the keys of that secret are installed).
// - After completion the same call processes post-handshake messages (session tickets).
//
// Client verification (config flag bit 0): BoringSSL checks the chain against the context's
// trust store (system bundle, SSL_CERT_FILE, SSL_CERT_DIR) and the certificate's names against
// the SNI name. A missing issuer (and, with flag bit 1, a self-signed chain or a name mismatch)
// goes to the application's cert_verify_cb, which may overrule it; every other failure refuses.
// A refusal makes BoringSSL send the matching alert (unknown_ca, bad_certificate, ...), which
// reaches error_cb like every other alert, so the connection closes with the alert it sent.
//
// Single-threaded: an instance is used from its connection's thread only.
#pragma once

#include <cstddef>
#include <cstdint>

#include <openssl/ssl.h>

#include "quic/common/log.h"
#include "quic/include/fnr_types.h"
#include "quic/tls/tls_callbacks.h"
#include "quic/tls/tls_ctx.h"

struct fnr_crypto_t;
struct fnr_conn_t;

#define FNR_TLS_DEFAULT_HOSTNAME "localhost"
#define FNR_TLS_MAX_ALPN_LEN 127
#define FNR_TLS_MAX_PEER_CERTS 100
// The early-data context of every server SSL object.
#define FNR_TLS_EARLY_DATA_CONTEXT "fenra"

// Certificate-verification flags of fnr_tls_config_t.
#define FNR_TLS_CERT_VERIFY 0x01u              // verify the server certificate and its host name
#define FNR_TLS_CERT_VERIFY_ALLOW_SELF 0x02u   // the application decides on self-signed chains
                                               // and host-name mismatches

// fnr_tls_t flags.
#define FNR_TLS_FLAG_TP_DELIVERED 0x1u     // the peer's transport parameters were reported
#define FNR_TLS_FLAG_HSK_COMPLETED 0x2u    // the handshake is complete
#define FNR_TLS_FLAG_READ_ABOVE_INIT 0x4u  // BoringSSL's read level has passed Initial

// A connection's TLS settings, given at creation; nothing is kept after fnr_tls_create.
struct fnr_tls_config_t {
    const char *session_ticket_data;  // PEM text of a stored session (client), or none
    size_t session_ticket_len;
    uint8_t cert_verify_flag;         // FNR_TLS_CERT_VERIFY* (client)
    const char *hostname;             // SNI (client); "localhost" when none or empty
    const char *alpn;                 // the client's ALPN, at most 127 bytes
    uint32_t no_crypto_flag;          // the null cipher at the 0-RTT and 1-RTT levels
    const uint8_t *trans_params;      // encoded local transport parameters
    size_t trans_params_len;
    const char *groups;               // key-share groups replacing the context's (client), or none
    const uint8_t *early_data_context;  // server: what 0-RTT of a ticket must match; none: the constant
    size_t early_data_context_len;
};

struct fnr_tls_t {
    fnr_tls_ctx_t *ctx;
    SSL *ssl;                          // application data index 0 is this instance
    uint32_t type;                     // the context's: 0 server, 1 client
    uint8_t cert_verify_flag;
    uint8_t no_crypto;
    fnr_crypto_t *crypto[FNR_ENC_LEV_MAX];
    fnr_log_t *log;
    const fnr_tls_callbacks_t *tls_cbs;  // the context's table
    void *user_data;                     // the connection, passed to every callback
    uint8_t resumed;                     // a stored session was installed (client)
    uint32_t flags;                      // FNR_TLS_FLAG_*
    uint32_t version;                    // version index: 1 QUIC v1, 2 draft-29
    uint8_t key_update_confirmed;
};

// ---- lifecycle and handshake ---------------------------------------------------------------

// fnr_tls_create: makes the TLS instance of a connection from the engine's context. `conn` is
// the connection: it is the user data of every callback, and its flag word gets
// FNR_CONN_FLAG_TLS_READ_ABOVE_INIT when the handshake moves past Initial; it may be NULL
// (callbacks then get NULL). Returns the instance, or NULL after logging why (no memory, a
// BoringSSL failure, a client without ALPN or with one longer than 127 bytes, an unknown groups
// list); nothing stays allocated on failure. A stored session that cannot be used (unparsable,
// expired) is dropped silently: the client then makes a full handshake.
[[nodiscard]] fnr_tls_t *fnr_tls_create(fnr_tls_ctx_t *ctx, const fnr_tls_config_t *config,
                                        fnr_log_t *log, fnr_conn_t *conn);

// fnr_tls_destroy: frees the SSL object, the protection objects and the instance. NULL is fine.
void fnr_tls_destroy(fnr_tls_t *tls);

// fnr_tls_init: starts TLS for version index `version` (1 v1, 2 draft-29; every index but 1
// uses the legacy transport-parameter codepoint) with the Initial keys of `dcid` (a client's
// original DCID, on a server the client's original DCID or the SCID of the Retry it sent).
// A client then runs its first handshake step, which queues the ClientHello. Returns 0 (or 1
// should the handshake complete); -730 when the Initial object cannot be made; the key
// derivation's code (-741, -700); -732 for a failed handshake step.
[[nodiscard]] int fnr_tls_init(fnr_tls_t *tls, uint32_t version, const fnr_cid_t *dcid);

// fnr_tls_process_crypto_data: hands in-order CRYPTO data of `level` to BoringSSL and moves the
// handshake on (or, once complete, processes post-handshake messages). Returns 0; -732 when
// BoringSSL refuses the data; -742 when the handshake step fails (an alert went to error_cb);
// -743 when post-handshake processing fails.
[[nodiscard]] int fnr_tls_process_crypto_data(fnr_tls_t *tls, fnr_encrypt_level_t level,
                                              const uint8_t *data, size_t len);

// fnr_tls_do_handshake: one handshake step: 1 complete (flags bit 1 set, then
// handshake_completed_cb), 0 in progress, -732 failure. An early-data rejection is reset and
// the step continues within the same call.
[[nodiscard]] int fnr_tls_do_handshake(fnr_tls_t *tls);

// fnr_tls_reset_initial: re-derives the Initial keys from `dcid` after a Retry, in the same
// object, and stores the version index. Returns 0; -704 before fnr_tls_init; the derivation's
// code otherwise.
[[nodiscard]] int fnr_tls_reset_initial(fnr_tls_t *tls, uint32_t version, const fnr_cid_t *dcid);

// fnr_tls_derive_and_install_initial_keys: installs the Initial keys of `dcid` for the
// instance's version into the Initial object (client: sends with the client secret). 0; -704
// without an Initial object; the derivation's code otherwise.
[[nodiscard]] int fnr_tls_derive_and_install_initial_keys(fnr_tls_t *tls, const fnr_cid_t *dcid);

// fnr_tls_update_tp: replaces the local transport parameters handed to BoringSSL. 0, or -732.
[[nodiscard]] int fnr_tls_update_tp(fnr_tls_t *tls, const uint8_t *tp, size_t len);

// ---- queries and protection operations -----------------------------------------------------

// fnr_tls_is_key_ready: the level's object exists and its keys of `direction` (0 receive,
// 1 send) are installed.
[[nodiscard]] bool fnr_tls_is_key_ready(const fnr_tls_t *tls, fnr_encrypt_level_t level,
                                        uint32_t direction);

// fnr_tls_encrypt_header / fnr_tls_decrypt_header: header protection by the level's object
// (see fnr_crypto_encrypt_header). -704 when the level has no object; the object's codes.
[[nodiscard]] int fnr_tls_encrypt_header(fnr_tls_t *tls, fnr_encrypt_level_t level,
                                         uint32_t pkt_type, uint8_t *first, uint8_t *pktno,
                                         uint8_t *end);
[[nodiscard]] int fnr_tls_decrypt_header(fnr_tls_t *tls, fnr_encrypt_level_t level,
                                         uint32_t pkt_type, uint8_t *first, uint8_t *pktno,
                                         uint8_t *end);

// fnr_tls_encrypt_payload / fnr_tls_decrypt_payload: seal / open by the level's object with the
// header as associated data; at the 1-RTT level the key phase is bit 0x04 of header[0], else 0.
// -704 when the level has no object; the object's codes (-736 seal, -737 open).
[[nodiscard]] int fnr_tls_encrypt_payload(fnr_tls_t *tls, fnr_encrypt_level_t level,
                                          uint64_t pkt_num, uint32_t path_id,
                                          const uint8_t *header, size_t header_len,
                                          const uint8_t *payload, size_t payload_len,
                                          uint8_t *out, size_t out_cap, size_t *written);
[[nodiscard]] int fnr_tls_decrypt_payload(fnr_tls_t *tls, fnr_encrypt_level_t level,
                                          uint64_t pkt_num, uint32_t path_id,
                                          const uint8_t *header, size_t header_len,
                                          const uint8_t *payload, size_t payload_len,
                                          uint8_t *out, size_t out_cap, size_t *written);

// fnr_tls_aead_tag_len: the level's tag length, or -704 when the level has no object.
[[nodiscard]] int fnr_tls_aead_tag_len(fnr_tls_t *tls, fnr_encrypt_level_t level);

// fnr_tls_get_cipher_id: the cipher id of the 1-RTT object, 0 without one.
[[nodiscard]] uint32_t fnr_tls_get_cipher_id(const fnr_tls_t *tls);

// fnr_tls_is_early_data_accepted: a client without a resumed session: 0; otherwise 1 when
// BoringSSL reports early data accepted, -1 when not.
[[nodiscard]] int fnr_tls_is_early_data_accepted(const fnr_tls_t *tls);

// fnr_tls_is_ready_to_send_early_data: a resumed client whose 0-RTT send keys are installed.
[[nodiscard]] bool fnr_tls_is_ready_to_send_early_data(const fnr_tls_t *tls);

// fnr_tls_set_no_crypto: the 0-RTT and 1-RTT objects made from now on use the null cipher.
void fnr_tls_set_no_crypto(fnr_tls_t *tls);

// fnr_tls_update_1rtt_keys: derives the next 1-RTT keys of `direction` (0 receive, 1 send) into
// the non-current key phase; the key-update-confirmed byte becomes `direction`. -744 without a
// 1-RTT object or when the derivation fails.
[[nodiscard]] int fnr_tls_update_1rtt_keys(fnr_tls_t *tls, uint32_t direction);

// fnr_tls_set_1rtt_key_phase: makes `phase` (0 or 1) the 1-RTT object's current phase. -704
// without a 1-RTT object; -700 for another phase.
[[nodiscard]] int fnr_tls_set_1rtt_key_phase(fnr_tls_t *tls, uint32_t phase);

// fnr_tls_is_key_update_confirmed: the key-update-confirmed byte (1 at creation).
[[nodiscard]] uint8_t fnr_tls_is_key_update_confirmed(const fnr_tls_t *tls);

// fnr_tls_discard_old_1rtt_keys: frees the 1-RTT keys of the non-current phase.
void fnr_tls_discard_old_1rtt_keys(fnr_tls_t *tls);

// fnr_tls_get_selected_alpn: BoringSSL's negotiated ALPN (`*len` 0 when none).
void fnr_tls_get_selected_alpn(const fnr_tls_t *tls, const char **out, size_t *len);

// fnr_tls_get_ssl: the SSL object, NULL for no instance.
SSL *fnr_tls_get_ssl(const fnr_tls_t *tls);

// fnr_tls_is_handshake_completed: flags bit 1.
[[nodiscard]] bool fnr_tls_is_handshake_completed(const fnr_tls_t *tls);

// fnr_tls_is_read_above_initial: BoringSSL's read level has passed Initial.
[[nodiscard]] bool fnr_tls_is_read_above_initial(const fnr_tls_t *tls);

// fnr_tls_get_crypto: the protection object of `level`, NULL when none. Inline: the connection
// copies the pointers of every level before each packet it parses.
inline fnr_crypto_t *fnr_tls_get_crypto(const fnr_tls_t *tls, fnr_encrypt_level_t level)
{
    return level < FNR_ENC_LEV_MAX ? tls->crypto[level] : nullptr;
}

// fnr_tls_check_mp_aead_nonce_len: 0 when not `requested`; -732 for no instance or no 1-RTT
// object; -8 when the 1-RTT AEAD nonce is shorter than 12 bytes; else 0.
[[nodiscard]] int fnr_tls_check_mp_aead_nonce_len(const fnr_tls_t *tls, bool requested);

// ---- BoringSSL's QUIC method slots and verification callback -------------------------------

// The QUIC method table given to every SSL object of an instance.
extern const SSL_QUIC_METHOD fnr_tls_quic_method;

// fnr_tls_set_read_secret / fnr_tls_set_write_secret: report the peer's transport parameters
// once, make the level's object, keep a 1-RTT secret for key updates and install the keys of
// the direction. 1 on success, 0 on failure (BoringSSL then fails the handshake).
int fnr_tls_set_read_secret(SSL *ssl, enum ssl_encryption_level_t level, const SSL_CIPHER *cipher,
                            const uint8_t *secret, size_t secret_len);
int fnr_tls_set_write_secret(SSL *ssl, enum ssl_encryption_level_t level, const SSL_CIPHER *cipher,
                             const uint8_t *secret, size_t secret_len);
// fnr_tls_add_handshake_data: passes outgoing handshake bytes to crypto_data_cb; 1, or 0 when
// the callback refuses them.
int fnr_tls_add_handshake_data(SSL *ssl, enum ssl_encryption_level_t level, const uint8_t *data,
                               size_t len);
// fnr_tls_flush_flight: nothing to do (the connection sends from its send loop); 1.
int fnr_tls_flush_flight(SSL *ssl);
// fnr_tls_send_alert: passes the alert to error_cb; 1.
int fnr_tls_send_alert(SSL *ssl, enum ssl_encryption_level_t level, uint8_t alert);

// fnr_ssl_cert_verify_cb: the client's verification callback (see the top of this file).
int fnr_ssl_cert_verify_cb(int preverify_ok, X509_STORE_CTX *store_ctx);
