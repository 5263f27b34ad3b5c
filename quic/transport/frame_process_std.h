// Frame handlers: the connection-level frames (PADDING, PING, ACK, ACK_EXT, CONNECTION_CLOSE,
// HANDSHAKE_DONE, NEW_TOKEN, DATAGRAM, NEW_CONNECTION_ID, RETIRE_CONNECTION_ID, PATH_CHALLENGE,
// PATH_RESPONSE; frame_process_std.cc) and the stream, crypto and flow-control frames (STREAM,
// CRYPTO, RESET_STREAM, STOP_SENDING, MAX_DATA, MAX_STREAM_DATA, MAX_STREAMS, DATA_BLOCKED,
// STREAM_DATA_BLOCKED, STREAMS_BLOCKED; frame_process_stream.cc).
//
// Every handler is called by the frame loop (frame_process.h) with the packet's read position at
// the frame's type byte. It parses its frame with the codec (frame.h), advancing the position
// past the frame, applies it and returns 0 or a negative fnr_result_t. A handler that breaks a
// wire rule raises the matching transport error on the connection (fnr_conn_raise_error) before
// it returns its negative code; a negative code without a raised error makes the engine record
// FRAME_ENCODING_ERROR. Any failure stops the packet: later frames are not processed and the
// packet is not acknowledged.
#pragma once

#include <cstdint>

struct fnr_conn_t;
struct fnr_packet_in_t;
struct fnr_stream_t;
struct fnr_crypto_stream_t;
struct fnr_frame_stream_t;
struct fnr_frame_crypto_t;

// ---- connection-level frames (frame_process_std.cc) -------------------------------------------

// fnr_process_padding_frame: consumes a run of PADDING bytes. Returns the parser's code on a
// malformed frame.
[[nodiscard]] int fnr_process_padding_frame(fnr_conn_t *conn, fnr_packet_in_t *packet_in);

// fnr_process_ping_frame: consumes a PING; its effect is the packet's PING bit (ack-eliciting).
[[nodiscard]] int fnr_process_ping_frame(fnr_conn_t *conn, fnr_packet_in_t *packet_in);

// fnr_process_ack_frame: ACK (0x02, 0x03) applied to the initial path's send control. Returns the
// parser's code (-601) or the ACK processing error (e.g. -614 for an optimistic acknowledgement).
[[nodiscard]] int fnr_process_ack_frame(fnr_conn_t *conn, fnr_packet_in_t *packet_in);

// fnr_process_ack_ext_frame: ACK_EXT (0xb1): the ACK part applied like a plain ACK; the receive
// timestamps are decoded and dropped. Returns the parser's or the ACK processing's code.
[[nodiscard]] int fnr_process_ack_ext_frame(fnr_conn_t *conn, fnr_packet_in_t *packet_in);

// fnr_process_conn_close_frame: the peer's CONNECTION_CLOSE (0x1c, 0x1d): records the first
// arrival time, the peer's error code when none is recorded ("remote error" / "remote close"
// close texts), runs the immediate close when still open and moves the connection to DRAINING.
// Returns the parser's code on a malformed frame, else 0.
[[nodiscard]] int fnr_process_conn_close_frame(fnr_conn_t *conn, fnr_packet_in_t *packet_in);

// fnr_process_handshake_done_frame: a client sets HSK_DONE_RECVD. At a server: PROTOCOL_VIOLATION
// raised, -614. Returns the parser's code on a malformed frame.
[[nodiscard]] int fnr_process_handshake_done_frame(fnr_conn_t *conn, fnr_packet_in_t *packet_in);

// fnr_process_new_token_frame: a client stores the token in conn_token and hands it to the
// save_token callback. At a server: -614 without a raised error. Returns the parser's code on a
// malformed frame (or a token over 256 bytes).
[[nodiscard]] int fnr_process_new_token_frame(fnr_conn_t *conn, fnr_packet_in_t *packet_in);

// fnr_process_datagram_frame: DATAGRAM (0x30, 0x31) handed to the datagram read callback once the
// application knows the connection, else dropped. Without local datagram support, or for a
// frame larger than the local max_datagram_frame_size: PROTOCOL_VIOLATION raised, -614. Returns
// the parser's code on a malformed frame.
[[nodiscard]] int fnr_process_datagram_frame(fnr_conn_t *conn, fnr_packet_in_t *packet_in);

// fnr_process_new_conn_id_frame: NEW_CONNECTION_ID on path 0 of the DCID set. An ID below the
// largest Retire Prior To seen is retired at once (RETIRE_CONNECTION_ID) unless that sequence
// number waits for its retirement already; it is kept only as a RETIRED record. Retired IDs stay
// until their RETIRE_CONNECTION_ID is acknowledged; more than twice the local
// active_connection_id_limit waiting closes with CONNECTION_ID_LIMIT_ERROR (-638), so a peer that
// raises Retire Prior To and never acknowledges cannot grow the connection (RFC 9000 5.1.2). A higher
// Retire Prior To first retires the older IDs (they stop counting against the local
// active_connection_id_limit), then the new ID enters the engine's DCID and reset-token tables
// and the set as UNUSED, then the retired IDs are announced and the one in use is replaced. A
// known ID changes nothing. Retire Prior To above the sequence number or a bad CID length:
// FRAME_ENCODING_ERROR raised, -614; over the limit: CONNECTION_ID_LIMIT_ERROR raised, -614 (the
// ID is then in no table). Returns the parser's, a table insert's or a writer's code otherwise.
[[nodiscard]] int fnr_process_new_conn_id_frame(fnr_conn_t *conn, fnr_packet_in_t *packet_in);

// fnr_process_retire_conn_id_frame: RETIRE_CONNECTION_ID on path 0 of the SCID set. A sequence
// number never issued, or the SCID this packet was sent to: PROTOCOL_VIOLATION raised, -614.
// Returns the parser's code, or the retire / switch error.
[[nodiscard]] int fnr_process_retire_conn_id_frame(fnr_conn_t *conn, fnr_packet_in_t *packet_in);

// fnr_process_path_challenge_frame: answers with PATH_RESPONSE on the packet's path when the
// packet's datagram is at least 1200 bytes; a smaller one on a validating path abandons it
// (0x3e76). A server creates the path for an unknown path id (-652 on failure). Returns the
// parser's or the writer's code.
[[nodiscard]] int fnr_process_path_challenge_frame(fnr_conn_t *conn, fnr_packet_in_t *packet_in);

// fnr_process_path_response_frame: a response matching the path's outstanding challenge
// validates the path and, at a server, applies a pending NAT rebinding. Returns the parser's
// code on a malformed frame, else 0.
[[nodiscard]] int fnr_process_path_response_frame(fnr_conn_t *conn, fnr_packet_in_t *packet_in);

// ---- stream, crypto and flow-control frames (frame_process_stream.cc) ------------------------

// fnr_process_stream_frame: STREAM (0x08-0x0f) inserted into the stream's reassembly list.
// In an Initial or Handshake packet: PROTOCOL_VIOLATION raised, -614. A final size exceeded or
// changed: FINAL_SIZE_ERROR raised, -614. The connection or stream window passed:
// FLOW_CONTROL_ERROR raised, -614. A stream this endpoint may not receive on (a send-only
// stream of its own): STREAM_STATE_ERROR raised, -614; a peer stream beyond the granted limit:
// STREAM_LIMIT_ERROR raised, -614. -603 no memory, -613 too many buffered frames (no wire
// error), or the parser's code.
[[nodiscard]] int fnr_process_stream_frame(fnr_conn_t *conn, fnr_packet_in_t *packet_in);

// fnr_process_crypto_frame: CRYPTO inserted into the crypto stream of the packet's level and
// handed to TLS. In a 0-RTT packet: PROTOCOL_VIOLATION raised, -614. Buffer limits passed:
// CRYPTO_BUFFER_EXCEEDED raised, -613. -603 no memory, the parser's code, or the crypto
// stream's read error.
[[nodiscard]] int fnr_process_crypto_frame(fnr_conn_t *conn, fnr_packet_in_t *packet_in);

// fnr_process_reset_stream_frame: RESET_STREAM: the stream's receive side becomes RESET_RECVD,
// its buffered data is freed and the connection credit it held is returned; a send side still
// open answers with RESET_STREAM. A final size below the data received or changed:
// FINAL_SIZE_ERROR raised, -614; beyond the stream or connection window: FLOW_CONTROL_ERROR
// raised, -614; on a send-only stream: STREAM_STATE_ERROR raised, -614. Parser's code otherwise.
[[nodiscard]] int fnr_process_reset_stream_frame(fnr_conn_t *conn, fnr_packet_in_t *packet_in);

// fnr_process_stop_sending_frame: STOP_SENDING: a send side still open is reset with error code
// 0x10c. On a receive-only stream: STREAM_STATE_ERROR raised, -614. Parser's code otherwise.
[[nodiscard]] int fnr_process_stop_sending_frame(fnr_conn_t *conn, fnr_packet_in_t *packet_in);

// fnr_process_max_data_frame: MAX_DATA raises the connection send limit. Parser's code on
// failure.
[[nodiscard]] int fnr_process_max_data_frame(fnr_conn_t *conn, fnr_packet_in_t *packet_in);

// fnr_process_max_stream_data_frame: MAX_STREAM_DATA raises a stream's send limit. On a
// receive-only stream: STREAM_STATE_ERROR raised, -614. Parser's code on failure.
[[nodiscard]] int fnr_process_max_stream_data_frame(fnr_conn_t *conn, fnr_packet_in_t *packet_in);

// fnr_process_max_streams_frame: MAX_STREAMS raises the count of streams this endpoint may
// open. A value above 2^60: -614 without a wire error. Parser's code on failure.
[[nodiscard]] int fnr_process_max_streams_frame(fnr_conn_t *conn, fnr_packet_in_t *packet_in);

// fnr_process_data_blocked_frame: DATA_BLOCKED: raises the advertised connection limit to
// fc_data_read + window and sends MAX_DATA when that grants more. Parser's or writer's code.
[[nodiscard]] int fnr_process_data_blocked_frame(fnr_conn_t *conn, fnr_packet_in_t *packet_in);

// fnr_process_stream_data_blocked_frame: STREAM_DATA_BLOCKED: raises the stream's advertised
// limit to next_read_offset + window and sends MAX_STREAM_DATA when that grants more. On a
// send-only stream: STREAM_STATE_ERROR raised, -614. Parser's or writer's code.
[[nodiscard]] int fnr_process_stream_data_blocked_frame(fnr_conn_t *conn, fnr_packet_in_t *packet_in);

// fnr_process_streams_blocked_frame: STREAMS_BLOCKED: announces (MAX_STREAMS) only the credit the
// peer already earned by streams that were closed and freed, never more, so the peer never holds
// more streams than the local initial max_streams. Parser's or writer's code on failure.
[[nodiscard]] int fnr_process_streams_blocked_frame(fnr_conn_t *conn, fnr_packet_in_t *packet_in);

// fnr_insert_stream_frame: stores a parsed STREAM frame's data in the stream's receive buffer
// (the bytes not held yet are copied; the frame's data may go away after the call) and applies
// its final size, with the stream and connection limits checked before anything is stored.
// -627 when the frame adds nothing; -613 when 8192 pieces are buffered already; -614 with the
// transport error (FINAL_SIZE_ERROR, FLOW_CONTROL_ERROR, STREAM_STATE_ERROR) raised on the
// connection; -603. now is the receive time of the packet that carried it.
[[nodiscard]] int fnr_insert_stream_frame(fnr_conn_t *conn, fnr_stream_t *stream, const fnr_frame_stream_t *frame,
                                          uint64_t now);

// fnr_insert_crypto_frame: keeps a parsed CRYPTO frame (copied) in a crypto stream for delivery.
// -613 with CRYPTO_BUFFER_EXCEEDED raised when the frame ends more than 10 MiB past the read
// offset or 1024 frames or 1 MiB are buffered already; -603 when memory runs out.
[[nodiscard]] int fnr_insert_crypto_frame(fnr_conn_t *conn, fnr_crypto_stream_t *crypto_stream,
                                          const fnr_frame_crypto_t *frame);

// fnr_stream_frame_within_window: -613 when the frame ends beyond the stream's next_read_offset
// + window (or its end overflows), else 0.
[[nodiscard]] int fnr_stream_frame_within_window(const fnr_stream_t *stream, const fnr_frame_stream_t *frame,
                                                 uint64_t window);
