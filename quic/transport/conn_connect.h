// Client connect and ALPN binding.
//
// fnr_client_connect makes a client connection (IDs, Initial crypto stream, TLS instance with the
// per-connection TLS input, remembered transport parameters for 0-RTT), binds it to the
// application protocol registered for its ALPN, lets the application create its connection object
// and runs the connection's first engine step, which sends the first Initial. A failure leaves no
// connection behind. On a server, the ALPN the TLS handshake selected binds the connection the
// same way (fnr_conn_server_on_alpn).
#pragma once

#include <cstddef>
#include <cstdint>

#include "quic/include/fnr_conn.h"
#include "quic/include/fnr_engine.h"
#include "quic/include/fnr_types.h"
#include "quic/transport/packet_header.h"  // FNR_MAX_TOKEN_LEN

struct fnr_conn_t;
struct fnr_engine_t;
struct sockaddr;

#define FNR_CONN_MAX_ALPN_LEN 255

// Key-share group lists chosen by fnr_conn_ssl_config_t.tls_groups_pref.
#define FNR_TLS_GROUPS_PREF_1 "P-256:X25519:P-384:P-521"
#define FNR_TLS_GROUPS_PREF_2 "X25519:P-256:P-384:P-521"
#define FNR_TLS_GROUPS_PREF_3 "P-384:X25519:P-256:P-521"
#define FNR_TLS_GROUPS_PREF_4 "P-521:P-384:X25519:P-256"

// fnr_connect: fnr_client_connect with the ALPN last but one. Returns the new connection's
// source connection ID (owned by the connection), or NULL: silently for a NULL ALPN or one of 256
// characters or more, with "|fnr_client_connect error|" when the connect fails.
const fnr_cid_t *fnr_connect(fnr_engine_t *engine, const fnr_conn_settings_t *conn_settings, const unsigned char *token,
                             unsigned token_len, const char *server_host, int no_crypto_flag,
                             const fnr_conn_ssl_config_t *conn_ssl_config, const struct sockaddr *peer_addr,
                             uint32_t peer_addrlen, const char *alpn, void *user_data);

// fnr_client_connect: opens a client connection (see the top). `token` (at most 256 bytes) is
// the address-validation token to send; `peer_addr` the server's address. Returns the
// connection, or NULL after logging why: no TLS input ("|fnr_conn_ssl_config is NULL|"), a token
// above 256 bytes ("|%ud exceed FNR_MAX_TOKEN_LEN|"), ID generation, creation (TLS instance,
// unregistered ALPN, ...), the path, a refusing conn_create_notify, the queues, or a first step
// that ended the connection. Nothing stays in the engine's tables on failure.
fnr_conn_t *fnr_client_connect(fnr_engine_t *engine, const fnr_conn_settings_t *conn_settings,
                               const unsigned char *token, unsigned token_len, const char *server_host,
                               int no_crypto_flag, const fnr_conn_ssl_config_t *conn_ssl_config, const char *alpn,
                               const struct sockaddr *peer_addr, uint32_t peer_addrlen, void *user_data);

// fnr_client_create_connection: creates the client connection with both IDs, records the DCID
// as the original DCID, makes the Initial crypto stream, sets the own no_crypto parameter, creates
// the TLS instance, applies remembered parameters (or provisional peer limits without them),
// binds the ALPN and recomputes the datagram size. NULL on failure ("|destroy conn as create
// failure|conn:%p|%s"), the connection destroyed.
fnr_conn_t *fnr_client_create_connection(fnr_engine_t *engine, const fnr_cid_t *dcid, const fnr_cid_t *scid,
                                         const fnr_conn_settings_t *settings, const char *server_host,
                                         int no_crypto_flag, const fnr_conn_ssl_config_t *conn_ssl_config,
                                         const char *alpn, void *user_data);

// fnr_client_create_tls: makes and starts the client's TLS instance: session ticket, ALPN, host
// name, verification flags, no-crypto flag, group list by preference and the encoded own
// transport parameters. Returns 0; -603 when a copy or the instance cannot be made; the encoder's
// code ("|encode transport parameter error|ret:%d"); the TLS start's code ("|init tls error").
[[nodiscard]] int fnr_client_create_tls(fnr_conn_t *conn, const fnr_conn_ssl_config_t *conn_ssl_config,
                                        const char *server_host, int no_crypto_flag, const char *alpn);

// fnr_conn_client_on_alpn: stores a NUL-terminated copy of the ALPN and the application callbacks
// registered for it. Returns 0; -603 ("|malloc alpn buffer error|"); the registry's -611 or -639
// ("|can't get application layer callback|ret:%d").
[[nodiscard]] int fnr_conn_client_on_alpn(fnr_conn_t *conn, const char *alpn, size_t len);

// fnr_conn_server_on_alpn: the server's TLS handshake selected `alpn`: the same binding, then the
// application's conn_create_notify (non-zero records INTERNAL_ERROR and gives -1; else
// UPPER_CONN_EXIST), the datagram size, and, when LOCAL_TP_UPDATED is set, the own parameters
// announced again ("|update tp|max_datagram_frame_size:%ud|"; a failure records INTERNAL_ERROR
// and gives -1). Returns 0, -603, -611, -639 or -1.
[[nodiscard]] int fnr_conn_server_on_alpn(fnr_conn_t *conn, const char *alpn, size_t len);

// fnr_conn_tls_alpn_select_cb (TLS slot 2): fnr_conn_server_on_alpn; 0 accepts the selection.
int fnr_conn_tls_alpn_select_cb(const char *alpn, size_t len, void *user_data);
