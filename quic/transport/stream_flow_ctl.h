// Stream flow control, stream-count credit, resets, the closing delay and destruction.
//
// Send credit. A stream may write while both its own credit (send_max_data - send_offset) and
// the connection's (fc_send_window - fc_data_sent) are above zero, as much as the smaller of the
// two; a FIN needs no credit. At zero the blocked frame (STREAM_DATA_BLOCKED with flag 0x4, or
// DATA_BLOCKED with the connection flag) is written once, until the peer raises the limit.
//
// Receive credit. After each read the stream's advertised limit moves to next_read_offset +
// window when less than half the window is left; the window doubles (up to 16 MiB) when the
// previous update was less than two smoothed RTTs of the slowest path ago, or follows the
// stream's configured rate. The slowest path, not the fastest: over paths of unequal delay the
// data of one window comes back at the pace of the slowest path that carries part of it, so a
// window that is the limit is used up in about that path's RTT; measured against the fastest
// path's RTT such a window never counted as too small and stayed far below the paths' sum. The connection's limit does the same with its own window, which never falls
// below 1.5 times the window of the stream being read (63000 bytes with a configured rate).
//
// Stream-count credit. Peer streams are limited by the count this side grants; the grant grows
// only as peer streams are destroyed: with I the local initial max_streams of a kind and R the
// peer streams of that kind destroyed so far, the peer may use numbers below I + R, so it never
// holds more than I streams (registered but unopened numbers count as held). MAX_STREAMS goes out
// when I + R passed the last announced limit by half of I (at least 1), and on STREAMS_BLOCKED
// whenever I + R is above it.
//
// Closing. When every direction this endpoint has on a stream is terminal, the stream goes onto
// the closing list and is destroyed by the STREAM_CLOSE timer 3 x the largest PTO later, so that
// late frames for it still find it.
#pragma once

#include <cstddef>
#include <cstdint>

#include "quic/transport/stream.h"
#include "quic/transport/timer.h"

// ---- stream-count limits ---------------------------------------------------------------------

// fnr_stream_do_create_flow_ctl: whether a stream may be opened. A local one (stream_id -1): the
// next number of its kind must be below the peer's max_streams, else
// "|exceed max_streams_bidi_can_send:%ui|" (or uni), STREAMS_BLOCKED with the limit, -614. A
// peer one: its number must be below the limit granted, else
// "|exceed max_streams_bidi_can_recv:%ui|" (or uni), STREAM_LIMIT_ERROR raised, -614. 0.
[[nodiscard]] int fnr_stream_do_create_flow_ctl(fnr_conn_t *conn, int64_t stream_id, uint32_t type);

// fnr_stream_on_peer_stream_freed: a peer stream of `type` was destroyed; announces more credit
// (above). Called by fnr_destroy_stream.
void fnr_stream_on_peer_stream_freed(fnr_conn_t *conn, uint32_t type);

// fnr_stream_on_streams_blocked: the stream side of a received STREAMS_BLOCKED (limit, kind):
// announces the limit the peer is entitled to when that is above the current grant; never more.
// 0, or the MAX_STREAMS writer's code.
[[nodiscard]] int fnr_stream_on_streams_blocked(fnr_conn_t *conn, uint64_t limit, bool bidi);

// fnr_stream_peer_streams_entitled: I + R of the kind (above).
[[nodiscard]] uint64_t fnr_stream_peer_streams_entitled(const fnr_conn_t *conn, bool bidi);

// ---- send and receive credit -----------------------------------------------------------------

// fnr_stream_do_send_flow_ctl: the credit the stream may write now into *credit (the smaller of
// the stream's and the connection's). -620 when the stream's is 0 ("|fnr_stream_send|exceed
// max_stream_data:%ui|"; STREAM_DATA_BLOCKED once), -619 when the connection's is 0
// ("|fnr_stream_send|exceed max_data:%ui|"; DATA_BLOCKED once); the blocked frames only when
// 1-RTT packets may be sent. 0 otherwise.
[[nodiscard]] int fnr_stream_do_send_flow_ctl(fnr_stream_t *stream, uint64_t *credit);

// fnr_stream_do_recv_flow_ctl: the window updates after a read (above): MAX_STREAM_DATA (not
// once the final size is known) and MAX_DATA as needed.
void fnr_stream_do_recv_flow_ctl(fnr_stream_t *stream);
// fnr_conn_do_recv_flow_ctl: the connection part alone (stream = the stream being read, whose
// window sets the connection window's floor).
void fnr_conn_do_recv_flow_ctl(fnr_conn_t *conn, const fnr_stream_t *stream);

// fnr_stream_set_init_flow_ctl: initial limits at creation. Send: the peer's
// initial_max_stream_data_bidi_remote (own stream), _bidi_local (its bidirectional stream) or
// _uni, used as given (0 waits for MAX_STREAM_DATA). Receive: the local _bidi_local (own),
// _bidi_remote (peer's) or _uni; recv_max_data = recv_window = that value.
void fnr_stream_set_init_flow_ctl(fnr_stream_t *stream);

// fnr_stream_apply_peer_max_stream_data: the peer's transport parameters arrived: send_max_data
// from them as at creation.
void fnr_stream_apply_peer_max_stream_data(fnr_stream_t *stream);
// fnr_conn_apply_peer_max_stream_data: the same for every stream of the connection.
void fnr_conn_apply_peer_max_stream_data(fnr_conn_t *conn);

// fnr_stream_update_settings: sets a rate-following receive window. -611 without a stream,
// settings or a non-zero rate, or when stream_rate_fc_on is off. 0.
[[nodiscard]] int fnr_stream_update_settings(fnr_stream_t *stream, const fnr_stream_settings_t *settings);

// fnr_stream_set_own_budget: the stream's unread bytes stop counting against the connection's
// window (FNR_STREAM_FLAG_OWN_BUDGET); the bytes already in order are credited back at once.
void fnr_stream_set_own_budget(fnr_stream_t *stream);

// Own-window budget. A stream with a budget of its own holds up to its window unread whatever the
// connection's window says, so an engine with an own_window_budget (fnr_engine_config_t) counts
// the credit such streams have outstanding (the limit advertised, or the final size, minus what
// was read) and grows a stream's window only while the total stays within the budget; past it
// the stream's window stays at its initial size. What N such streams hold is so at most the
// budget plus N initial windows, however many stop reading.
//
// fnr_stream_own_window_count: brings the stream's part of the engine's count up to date (none
// without the flag, or once destroyed).
void fnr_stream_own_window_count(fnr_stream_t *stream);
// fnr_stream_window_allowed: the window the budget allows the stream now, at most `win`.
[[nodiscard]] uint64_t fnr_stream_window_allowed(const fnr_stream_t *stream, uint64_t win);

// fnr_stream_credit_conn_to: the connection's credit for the stream's bytes below `offset` comes
// back (the part not given back already); the caller moves the connection's window.
void fnr_stream_credit_conn_to(fnr_stream_t *stream, uint64_t offset);

// ---- peer frames (stream side) ---------------------------------------------------------------

// fnr_stream_on_reset_recvd: the stream side of a received RESET_STREAM. A send-only stream
// gives STREAM_STATE_ERROR; a final size below the data already received or different from a
// known final size gives FINAL_SIZE_ERROR; one past the stream's advertised limit or the
// connection's gives FLOW_CONTROL_ERROR (nothing changes in those cases). A repeated reset (one
// was received already) changes nothing and notifies no one. Otherwise: err_code,
// close_msg "remote reset", stream_closing_notify, a RESET_STREAM answer with the same code when
// this side still sends on it, and, unless the receive side already ended, RESET_RECVD: the
// final size is fixed, the connection counts the unreceived bytes as received and the unread
// ones as read, the buffer is freed and the stream becomes readable. 0, or -614 with *wire_err.
[[nodiscard]] int fnr_stream_on_reset_recvd(fnr_stream_t *stream, uint64_t err_code, uint64_t final_size,
                                            uint64_t *wire_err);

// fnr_stream_on_stop_sending: the stream side of STOP_SENDING: a receive-only stream gives
// STREAM_STATE_ERROR (-614, *wire_err); otherwise RESET_STREAM with 0x10c at the sent size while
// the send side is open. 0, or the writer's code.
[[nodiscard]] int fnr_stream_on_stop_sending(fnr_stream_t *stream, uint64_t *wire_err);

// fnr_stream_on_max_stream_data: the stream side of MAX_STREAM_DATA: a receive-only stream gives
// STREAM_STATE_ERROR (-614); a higher value becomes send_max_data and clears flag 0x4. 0.
[[nodiscard]] int fnr_stream_on_max_stream_data(fnr_stream_t *stream, uint64_t value, uint64_t *wire_err);

// ---- closing and destruction -----------------------------------------------------------------

// fnr_stream_close_with_error: the application's reset with an application error code:
// RESET_STREAM (final size = send_offset, queued packets of the stream dropped) when this side
// sends on the stream and its send side has not finished or been reset, STOP_SENDING when it
// receives on it and the receive state is RECV or SIZE_KNOWN. Nothing on a closing connection.
// Writer failures raise INTERNAL_ERROR. 0.
int fnr_stream_close_with_error(fnr_stream_t *stream, uint64_t err_code);
// fnr_stream_close_with_error_h3_cancelled: the same with H3_REQUEST_CANCELLED (0x10c).
int fnr_stream_close_with_error_h3_cancelled(fnr_stream_t *stream);

// fnr_stream_is_terminal: every direction this endpoint has on the stream is terminal.
[[nodiscard]] bool fnr_stream_is_terminal(const fnr_stream_t *stream);

// fnr_stream_maybe_need_close: after a state change: a terminal stream goes onto the closing
// list with close_time = now + 3 x the largest PTO and the STREAM_CLOSE timer armed.
void fnr_stream_maybe_need_close(fnr_stream_t *stream);
// fnr_stream_maybe_need_close_nocheck: the same for callers that tested flag 0x20 themselves.
void fnr_stream_maybe_need_close_nocheck(fnr_stream_t *stream);
// fnr_stream_close_discarded_stream: closing of a stream given up, without the terminal test.
void fnr_stream_close_discarded_stream(fnr_stream_t *stream);

// fnr_stream_close_timeout: destroys the closing streams whose close_time passed and arms the
// STREAM_CLOSE timer for the earliest remaining one.
void fnr_stream_close_timeout(fnr_conn_t *conn, uint64_t now);
// fnr_stream_close_timer_handler: the STREAM_CLOSE slot handler (user_data = the connection).
void fnr_stream_close_timer_handler(fnr_timer_type_t type, uint64_t now, void *user_data);

// fnr_destroy_stream: counts a finished stream, calls stream_close_notify (unless refused),
// leaves every list and both ID tables (a peer stream gives its credit back), frees its buffers,
// writes the statistics line and frees the record.
void fnr_destroy_stream(fnr_stream_t *stream);

// fnr_stream_closing_notify: calls stream_closing_notify when the slot is set.
void fnr_stream_closing_notify(fnr_stream_t *stream, uint64_t err_code);
