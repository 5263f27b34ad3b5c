// Handshake progress of a connection: the callbacks the connection gives the TLS layer, the
// server's acceptance of a new connection, handshake completion and the 0-RTT outcome, and the
// operations the connection's crypto streams use to put CRYPTO frames into packets.
//
// Outgoing handshake bytes from the TLS layer are queued per level (Initial, Handshake, 1-RTT)
// as fnr_hs_buffer_t blocks in the connection's three lists; the crypto streams drain them. A
// connection accepts at most 10 MiB of outgoing handshake data over its life.
//
// Completion: when the crypto streams move the state to ESTABED, fnr_conn_check_handshake_complete
// runs the completion once (HSK_DONE): the multipath nonce check, HANDSHAKE_DONE and NEW_TOKEN on a
// server, the ALPN check on a client, then the 0-RTT outcome. The application protocol hears
// "handshake finished" only when the completion succeeded; a failed completion has recorded a
// connection error, so the connection closes instead.
//
// 0-RTT: accepted early data stands (a client frees what it kept for re-sending); rejected early
// data is dropped and a client re-sends its kept datagrams and buffered stream data as 1-RTT.
#pragma once

#include <cstddef>
#include <cstdint>

#include "quic/tls/tls_callbacks.h"
#include "quic/transport/conn.h"
#include "quic/transport/crypto_stream.h"

// Outgoing handshake bytes a connection accepts over its life.
#define FNR_CONN_MAX_CRYPTO_DATA_TOTAL 10485760ULL  // 10 MiB
// Kept 0-RTT datagrams re-sent per multiple-send call after a rejection.
#define FNR_CONN_0RTT_RESEND_BATCH 32u

// Transport error codes recorded here.
#define FNR_CONN_ERR_INTERNAL 0x1ULL
#define FNR_CONN_ERR_CONNECTION_REFUSED 0x2ULL
#define FNR_CONN_ERR_TRANSPORT_PARAMETER 0x8ULL
#define FNR_CONN_ERR_CRYPTO_BUFFER_EXCEEDED 0xdULL
#define FNR_CONN_ERR_CRYPTO_BASE 0x100ULL            // + TLS alert
#define FNR_CONN_ERR_NO_ALPN 0x178ULL                // CRYPTO_ERROR, no_application_protocol

// ---- the TLS callback table ------------------------------------------------------------------

// fnr_conn_tls_callbacks: the connection's table for the TLS layer, all ten slots filled; the
// connection is each call's user data. The engine hands it to its TLS context.
const fnr_tls_callbacks_t *fnr_conn_tls_callbacks();

// fnr_conn_tls_crypto_data_cb (slot 0): queues a copy of outgoing handshake bytes of `level` on
// the connection's list of that level. Returns 0; -603 when the copy cannot be made ("|fnr_create_hs_buffer
// failed|", nothing counted); -616 for the 0-RTT level ("|impossible crypto data from encryption
// level|level:%d|", INTERNAL_ERROR recorded) and when the connection's total passes 10 MiB
// ("|crypto_data_total_len exceed limit|total_len:%ui|", CRYPTO_BUFFER_EXCEEDED recorded; the
// total keeps the added length).
[[nodiscard]] int fnr_conn_tls_crypto_data_cb(fnr_encrypt_level_t level, const uint8_t *data, size_t len,
                                              void *user_data);

// fnr_conn_tls_cert_verify_cb (slot 3): the transport callback cert_verify with the same chain
// and the connection's user data; its result (0 accepts). Without cert_verify the chain stays
// rejected (-1).
int fnr_conn_tls_cert_verify_cb(const unsigned char *certs[], const size_t cert_len[], size_t certs_len,
                                void *user_data);

// fnr_conn_tls_session_cb (slot 4): hands a session to save_session when that is set.
void fnr_conn_tls_session_cb(const char *data, size_t len, void *user_data);

// fnr_conn_tls_keylog_cb (slot 5): does nothing (traffic secrets are never written out).
void fnr_conn_tls_keylog_cb(const char *line, void *user_data);

// fnr_conn_tls_error_cb (slot 6): "|tls error|0x%xi|" and the local error 0x100 + alert.
void fnr_conn_tls_error_cb(int tls_err, void *user_data);

// fnr_conn_tls_handshake_completed_cb (slot 7): sets TLS_HSK_CMPTD and stores the clock as the
// handshake completion time.
void fnr_conn_tls_handshake_completed_cb(void *user_data);

// fnr_conn_tls_cert_select_cb (slot 8): the transport callback cert_select with the same values
// and the connection's user data, its result; 0 when it is not set.
int fnr_conn_tls_cert_select_cb(const char *sni, void **chain, void **cert, void **key, void *user_data);

// fnr_conn_tls_hello_cb (slot 9): the transport callback hello_notify when it is set.
void fnr_conn_tls_hello_cb(uint32_t kind, const uint8_t *msg, size_t len, void *user_data);

// ---- server acceptance -----------------------------------------------------------------------

// fnr_conn_server_accept: run by the received-packet driver for a server's Initial until
// SERVER_ACCEPT is set. Checks the client's token (TOKEN_OK when valid); on a version 1
// connection without a valid token asks retry_decide (when set) whether to send a Retry. Then
// creates and starts the server TLS instance (with the original DCID, or retry_scid after a
// Retry) and asks server_accept (when set): 0 sets SERVER_ACCEPT. Returns 0; -631 when a Retry
// was sent now or before (drop the Initial); -618 when the Retry could not be sent; -729 when the
// TLS instance cannot be made or started; -606 when server_accept refused (CONNECTION_REFUSED
// recorded).
[[nodiscard]] int fnr_conn_server_accept(fnr_conn_t *conn);

// ---- completion --------------------------------------------------------------------------------

// fnr_conn_check_tx_key: once the 1-RTT write key is installed, sets CAN_SEND_1RTT ("|keys are
// ready, can send 1rtt now|") and recomputes the datagram size limit.
void fnr_conn_check_tx_key(fnr_conn_t *conn);

// fnr_conn_check_handshake_complete: run by the crypto streams after every state move:
// fnr_conn_check_tx_key, then, in ESTABED and without HSK_DONE, the completion; the application
// protocol's conn_handshake_finished runs only when the completion returned 0. Returns 0 (a
// failed completion has recorded the connection's error).
[[nodiscard]] int fnr_conn_check_handshake_complete(fnr_conn_t *conn);

// fnr_conn_handshake_complete: sets HSK_DONE; checks the multipath AEAD nonce; a server confirms
// the handshake and queues HANDSHAKE_DONE and (unless the client's token was valid and fresh)
// NEW_TOKEN; a client checks that an ALPN was negotiated and drops its Initial space; then settles
// 0-RTT. Returns 0; -704 for a nonce below 12 bytes with multipath (TRANSPORT_PARAMETER_ERROR
// recorded) or the nonce check's other code (INTERNAL_ERROR); the HANDSHAKE_DONE writer's code;
// -614 for a client without ALPN (0x178 recorded).
[[nodiscard]] int fnr_conn_handshake_complete(fnr_conn_t *conn);

// fnr_conn_handshake_confirmed: once: "|handshake confirmed|conn:%p|", HSK_CONFIRMED, and the
// Handshake packet-number space is dropped.
void fnr_conn_handshake_confirmed(fnr_conn_t *conn);

// ---- 0-RTT -------------------------------------------------------------------------------------

// fnr_conn_early_data_accept: sets 0RTT_OK; a client frees every stream's buffered 0-RTT data and
// the kept 0-RTT datagrams. Returns 0.
int fnr_conn_early_data_accept(fnr_conn_t *conn);

// fnr_conn_early_data_reject: sets 0RTT_REJECT. A server frees its queued undecryptable 0-RTT
// packets; a client drops its 0-RTT packets, re-sends kept datagrams as 1-RTT, restarts its
// connection send count and re-sends (or frees) each stream's buffered 0-RTT data. Returns 0.
int fnr_conn_early_data_reject(fnr_conn_t *conn);

// fnr_conn_is_ready_to_send_early_data: the TLS instance allows early data and the 0-RTT write
// keys are installed.
[[nodiscard]] bool fnr_conn_is_ready_to_send_early_data(fnr_conn_t *conn);

// fnr_conn_buff_0rtt_datagram: keeps a copy of a datagram sent in 0-RTT until 0-RTT is settled.
// Returns 0 or -603.
[[nodiscard]] int fnr_conn_buff_0rtt_datagram(fnr_conn_t *conn, const uint8_t *data, size_t len, uint64_t dgram_id,
                                              uint32_t qos);

// fnr_conn_free_0rtt_datagrams: frees every kept copy.
void fnr_conn_free_0rtt_datagrams(fnr_conn_t *conn);

// fnr_conn_resend_0rtt_datagram: sends the kept copies as 1-RTT datagrams with their original
// IDs, in batches of up to 32 (each batch with the QoS of its last datagram); a failed batch
// records INTERNAL_ERROR and stops. Every copy is freed at the end.
void fnr_conn_resend_0rtt_datagram(fnr_conn_t *conn);

// ---- crypto streams ----------------------------------------------------------------------------

// fnr_conn_crypto_ops: the operations a connection's crypto streams use (packets from the send
// queue, the completion check, wake-up, error).
const fnr_crypto_conn_ops_t *fnr_conn_crypto_ops();

// fnr_conn_sync_tls_crypto: points conn->pkt_crypto.crypto[level] at the TLS instance's
// protection object of each level that has one (objects appear as the handshake installs
// secrets; they live as long as the instance). Cheap: call it before sealing or opening when
// the handshake may have moved. Also mirrors the 0-RTT verdict into pkt_crypto.
void fnr_conn_sync_tls_crypto(fnr_conn_t *conn);

// fnr_conn_crypto_streams_init: fills `set` for `conn` (ops, log, server flag, state and flag
// words, the three outgoing lists, tls when already made; no streams) and makes it the
// connection's conn->crypto_streams.
void fnr_conn_crypto_streams_init(fnr_conn_t *conn, fnr_crypto_streams_t *set);
