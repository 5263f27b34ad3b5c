// The callback table through which the TLS layer reaches a connection.
//
// A connection fills all ten slots with its own operations and hands the table to the engine's
// TLS context, which keeps a copy; every TLS instance made from that context calls through the
// context's copy. `user_data` is always the user data of the TLS instance the call is about (the
// connection). Unless a slot says otherwise, pointers handed to a callback stay valid only for the
// duration of the call, and a callback must not destroy the TLS instance it is called for.
//
// Every slot is optional: an empty slot is skipped (an empty `crypto_data_cb` drops the bytes and
// reports success, an empty `cert_verify_cb` accepts the chain, an empty `alpn_select_cb` accepts
// the selection).
#pragma once

#include <cstddef>
#include <cstdint>

#include "quic/include/fnr_types.h"

// crypto_data_cb: BoringSSL has handshake bytes to send at `level`. Returns 0 when the bytes were
// queued; any other value fails the handshake (BoringSSL answers with an internal-error alert).
using fnr_tls_crypto_data_pt = int (*)(fnr_encrypt_level_t level, const uint8_t *data, size_t len,
                                       void *user_data);

// transport_params_cb: the peer's encoded transport parameters, reported once, when they first
// become available. The result is not checked.
using fnr_tls_transport_params_pt = void (*)(const uint8_t *tp, size_t len, void *user_data);

// alpn_select_cb: a server has chosen `alpn` (`len` bytes, not NUL-terminated) from the client's
// offer. 0 accepts; any other value fails the handshake with a fatal alert.
using fnr_tls_alpn_select_pt = int (*)(const char *alpn, size_t len, void *user_data);

// cert_verify_cb: a client's peer chain failed BoringSSL's verification with an error the
// application may overrule. `certs[i]` holds `cert_len[i]` DER bytes, leaf first, `certs_len`
// entries. 0 accepts the chain; any other value refuses it.
using fnr_tls_cert_verify_pt = int (*)(const unsigned char *certs[], const size_t cert_len[],
                                       size_t certs_len, void *user_data);

// session_cb: a client received a session that allows early data. `data` is the session as PEM
// text ("SSL SESSION PARAMETERS" block), `len` bytes, not NUL-terminated; copy it to keep it.
using fnr_tls_session_pt = void (*)(const char *data, size_t len, void *user_data);

// keylog_cb: BoringSSL wrote one key-log line (NUL-terminated, no newline). The line holds
// traffic secrets.
using fnr_tls_keylog_pt = void (*)(const char *line, void *user_data);

// error_cb: an alert is about to be sent (`tls_err` the alert code), or certificate verification
// failed (`tls_err` the X.509 verification error).
using fnr_tls_error_pt = void (*)(int tls_err, void *user_data);

// handshake_completed_cb: the handshake step reported completion.
using fnr_tls_handshake_completed_pt = void (*)(void *user_data);

// cert_select_cb: a server needs a certificate for the server name `sni` (NUL-terminated).
// The callback may set `*chain` (STACK_OF(X509) *, may stay NULL), `*cert` (X509 *) and
// `*key` (EVP_PKEY *). It keeps ownership of all three: the TLS layer takes its own references.
// 0 with certificate and key set installs them; any other result, or a missing certificate or
// key, keeps the context's own certificate.
using fnr_tls_cert_select_pt = int (*)(const char *sni, void **chain, void **cert, void **key,
                                       void *user_data);

// hello_cb: a server received a ClientHello (`kind` 0) or is sending its ServerHello (`kind` 1).
// `msg` is the whole handshake message (type byte, 3-byte length, body), `len` bytes.
using fnr_tls_hello_pt = void (*)(uint32_t kind, const uint8_t *msg, size_t len, void *user_data);

// The ten callbacks, in slot order.
struct fnr_tls_callbacks_t {
    fnr_tls_crypto_data_pt crypto_data_cb;                  // 0
    fnr_tls_transport_params_pt transport_params_cb;        // 1
    fnr_tls_alpn_select_pt alpn_select_cb;                  // 2
    fnr_tls_cert_verify_pt cert_verify_cb;                  // 3
    fnr_tls_session_pt session_cb;                          // 4
    fnr_tls_keylog_pt keylog_cb;                            // 5
    fnr_tls_error_pt error_cb;                              // 6
    fnr_tls_handshake_completed_pt handshake_completed_cb;  // 7
    fnr_tls_cert_select_pt cert_select_cb;                  // 8
    fnr_tls_hello_pt hello_cb;                              // 9
};
