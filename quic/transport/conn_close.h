// How a connection ends.
//
// - The application closes a connection by its SCID (fnr_conn_close): with linger_on and data
//   still queued the close waits (LINGER_CLOSE, linger_timeout or 3 x the largest PTO), else the
//   immediate close runs at once.
// - The immediate close enters CLOSING, arms the draining timer (3 x the largest PTO) and writes
//   CONNECTION_CLOSE; every later call while CLOSING writes one more, at most three in all. A
//   server that never received an Initial goes straight to CLOSED and sends nothing; a server
//   connection the application refused at its first Initial (REFUSED), and a client that has
//   heard nothing from its server, go to CLOSED in the engine step that sent their
//   CONNECTION_CLOSE: they established nothing to keep (ends_with_close).
// - A received CONNECTION_CLOSE or a matching stateless reset puts the connection in DRAINING;
//   nothing is sent from DRAINING on. An idle timeout closes without CONNECTION_CLOSE.
// - Errors found locally are raised with fnr_conn_raise_error: the first code wins; the engine's
//   next step for the connection runs the immediate close.
// - The application hears of a closing connection at most once (conn_closing_notify, run by
//   fnr_conn_notify_closing at the start of the connection's engine step) and of its end once
//   (fnr_conn_end_for_application): of a connection the peer ended at the end of the engine
//   turn that took the end, at the start of its draining; of any other when it is destroyed.
//
// Close texts: "local close", "local error", "idle timeout", "stateless reset", "remote error",
// "remote close"; the first one set stays.
#pragma once

#include <cstddef>
#include <cstdint>

#include "quic/include/fnr_conn.h"
#include "quic/include/fnr_types.h"

struct fnr_engine_t;
struct fnr_conn_t;

// Error code of a connection ended by a stateless reset (internal, never sent).
#define FNR_CONN_ERR_STATELESS_RESET 641u
// CONNECTION_CLOSE packets a connection writes at most.
#define FNR_CONN_MAX_CLOSE_COUNT 3u
// The draining and linger periods are this many times the largest PTO.
#define FNR_CONN_CLOSE_PTO_FACTOR 3u

// Close texts.
#define FNR_CLOSE_MSG_LOCAL_CLOSE "local close"
#define FNR_CLOSE_MSG_LOCAL_ERROR "local error"
#define FNR_CLOSE_MSG_IDLE_TIMEOUT "idle timeout"
#define FNR_CLOSE_MSG_STATELESS_RESET "stateless reset"
#define FNR_CLOSE_MSG_REMOTE_ERROR "remote error"
#define FNR_CLOSE_MSG_REMOTE_CLOSE "remote close"

// fnr_conn_raise_error: records a connection error. Only when the connection has no error yet:
// stores `code` (a QUIC transport error code, or the magnitude of a stack result such as 603),
// sets the close text "local error" unless one is set, sets ERROR and CLOSING_NOTIFY and logs
// "|conn:%p|err:0x%xi|%s|" at error level. A later error changes nothing. Returns a negative
// result for the caller to pass on: -code when code is a stack result magnitude (600 to 799),
// else -614; -611 for a NULL connection.
[[nodiscard]] int fnr_conn_raise_error(fnr_conn_t *conn, uint64_t code);

// fnr_conn_close_with_error: records `err_code` as a local error (fnr_conn_raise_error); the
// engine then closes the connection. Returns 0; -611 for a NULL connection.
[[nodiscard]] int fnr_conn_close_with_error(fnr_conn_t *conn, uint64_t err_code);

// fnr_conn_immediate_close: nothing from DRAINING on. A server without a received Initial goes
// to CLOSED. Otherwise the first call enters CLOSING (closing timers armed) and every call
// writes one CONNECTION_CLOSE carrying conn_err until three were written (a failed write counts).
// Entering CLOSING, a refused server connection or a client in C_INIT or C_INITIAL_SENT is marked
// ends_with_close: the engine ends it once that first CONNECTION_CLOSE has left.
// Returns 0; -611 for a NULL connection.
[[nodiscard]] int fnr_conn_immediate_close(fnr_conn_t *conn);

// fnr_conn_handle_stateless_reset: a datagram ended with the 16-byte `token`. From DRAINING on
// it is ignored (0). A token of one of the peer's IDs (compared in constant time) ends the
// connection by reset draining when the ID is in use (USED) and its path's set too; a token of
// an ID never used, of a retired ID or of a path being closed is consumed without closing. Returns 0 when handled,
// 1 when no ID of the connection has that token, -611 for a NULL argument.
[[nodiscard]] int fnr_conn_handle_stateless_reset(fnr_conn_t *conn, const uint8_t *token);

// fnr_conn_enter_reset_draining: the draining of a stateless reset: closing timers, DRAINING,
// conn_err 641, close text "stateless reset" (unless one is set), CLOSING_NOTIFY. Nothing is sent.
void fnr_conn_enter_reset_draining(fnr_conn_t *conn);

// fnr_conn_set_closing_notify: marks the closing notice as due (CLOSING_NOTIFY).
void fnr_conn_set_closing_notify(fnr_conn_t *conn);

// fnr_conn_notify_closing: runs a due closing notice: with the transport callback
// conn_closing_notify set and CLOSING_NOTIFY set, the first time calls it (connection, SCID,
// conn_err, user data) and marks CLOSING_NOTIFIED; CLOSING_NOTIFY is cleared either way.
// Without the callback nothing changes.
void fnr_conn_notify_closing(fnr_conn_t *conn);

// fnr_conn_remove_from_conns_hash: removes the connection's entries from the engine's three
// tables (SCID table: original DCID, Retry SCID after a Retry was sent, every own ID; DCID table:
// every peer ID; token table: the token of every peer ID), each only when it is this
// connection's, then destroys both CID sets.
void fnr_conn_remove_from_conns_hash(fnr_conn_t *conn);

// fnr_conn_destroy (declared in conn.h) frees the connection: inside a running engine pass a
// connection in the active queue is only marked CLOSED (the pass destroys it); otherwise it
// writes the final report line, leaves the engine's queues, tables and its streams, tells the
// application (connection close callback or server_refuse) and frees everything it owns. It
// accepts a half-built connection and NULL.
