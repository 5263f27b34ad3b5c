// The connection's side of transport parameters: encoding its own parameters for the TLS layer,
// making a server's TLS instance with them, and receiving the peer's (the TLS layer's
// transport_params_cb). The wire codec, the checks and the record conversions are
// transport_params.h.
//
// Peer limits: until the peer's parameters arrive a connection knows none of its limits. A client
// with remembered parameters uses them for 0-RTT. Without them, streams may still be opened (the
// HTTP/3 layer opens its control streams inside connect) but nothing is sent on them: the
// stream-count limits are provisional, every stream-data limit and the connection's send window
// are 0, and the peer's parameters set the real values (a peer limit of 0 stays 0; the stream
// then waits for MAX_STREAM_DATA).
#pragma once

#include <cstddef>
#include <cstdint>

#include "quic/include/fnr_engine.h"
#include "quic/transport/conn.h"
#include "quic/transport/transport_params.h"

// Room for a connection's encoded parameters.
#define FNR_CONN_LOCAL_TP_BUF_LEN 512
// Streams of each kind a client may open before the server's parameters are known (their data
// waits for the server's limits).
#define FNR_CONN_PROVISIONAL_MAX_STREAMS 16ULL

// fnr_conn_get_local_transport_params: the connection's own parameters as a record: its
// local_settings, on a server the original DCID with the stateless-reset token of the
// connection's first SCID, the initial SCID, on a server after a Retry the Retry SCID, and the
// option tags.
void fnr_conn_get_local_transport_params(fnr_conn_t *conn, fnr_transport_params_t *tp);

// fnr_conn_encode_local_tp: encodes the own parameters (message type 1 on a server, 0 on a
// client) into out (cap bytes). Returns 0 with *out_len set, or the encoder's code (-702, -715),
// logged as "|encode tls trans param error|ret:%d".
[[nodiscard]] int fnr_conn_encode_local_tp(fnr_conn_t *conn, uint8_t *out, size_t cap, size_t *out_len);

// fnr_conn_early_data_context: a server connection's early-data context into out (cap bytes):
// a fixed prefix, the local transport parameters a client's 0-RTT data is held to
// (initial_max_data, the three stream-data limits, the two stream counts,
// active_connection_id_limit, max_datagram_frame_size) and the engine's application part
// (fnr_engine_set_early_data_context). A ticket carries the context it was issued under, so a
// server that lowered any of them rejects the 0-RTT of older tickets. Returns the length, or 0
// when cap is too small.
#define FNR_CONN_EARLY_DATA_CONTEXT_MAX (16 + 9 * 8 + 2 + FNR_EARLY_DATA_APP_MAX)
[[nodiscard]] size_t fnr_conn_early_data_context(const fnr_conn_t *conn, uint8_t *out, size_t cap);

// fnr_conn_create_server_tls: encodes the own parameters and creates the server connection's TLS
// instance with them and its early-data context (also hooking it into the crypto streams). Returns 0; -603 when encoding or
// the TLS instance fails ("|create tls instance error").
[[nodiscard]] int fnr_conn_create_server_tls(fnr_conn_t *conn);

// fnr_conn_tls_transport_params_cb (TLS slot 1): the peer's parameter bytes. Decodes, checks and
// stores them (TRANSPORT_PARAMETER_ERROR on a decode or check failure, 0RTT_TRANSPORT_PARAMS_ERROR
// (14) when 0-RTT limits shrank, INTERNAL_ERROR when storing fails), then: null cipher in the TLS
// instance when both sides asked for it; the peer's stateless-reset token with the current DCID
// and in the engine's token table; multipath negotiation and path-MTU probing; the connection's
// and every stream's send limits; a server announces its parameters again when they changed;
// save_transport_params gets the parameters as text. Every failure is recorded on the connection.
void fnr_conn_tls_transport_params_cb(const uint8_t *tp, size_t len, void *user_data);

// fnr_conn_apply_peer_limits: the connection's send limits from remote_settings: fc_send_window
// (initial_max_data), the peer's stream counts and every stream's send_max_data.
void fnr_conn_apply_peer_limits(fnr_conn_t *conn);

// fnr_conn_set_provisional_peer_limits: a client without remembered parameters: stream counts
// FNR_CONN_PROVISIONAL_MAX_STREAMS, stream-data limits and send window 0 (see the top).
void fnr_conn_set_provisional_peer_limits(fnr_conn_t *conn);
