// The server's Retry: a fresh Retry token for the client's address, written into a Retry packet
// and sent at once.
//
// The token codec and the connection-level token calls (making a NEW_TOKEN or Retry token for the
// connection's peer, decrypting and checking the token of a client's Initial, the accept step's
// Retry decision and the NEW_TOKEN renewal rule) live in token.h; the Retry packet itself is
// built and written by fnr_conn_send_retry (conn_probe.h). This file joins the two for the accept
// step (conn_tls.cc): a Retry token lives 5 seconds and is bound to the client's IP address, so
// the Initial that comes back with it proves the client receives at that address.
//
// A Retry is sent at most once per connection (RETRY_PACKET_SENT, set by fnr_conn_send_retry);
// the accept step drops every later Initial without a valid token.
#pragma once

struct fnr_conn_t;

// fnr_conn_send_retry_packet: makes a Retry token (5 seconds, the connection's peer address,
// the engine's current token key) into a 256-byte buffer and sends the Retry with
// fnr_conn_send_retry. A token that cannot be made (a peer address without a token form, no
// random bytes, a cipher failure) logs "|gen retry token failed|" at warn level and sends
// nothing. Returns 0 when the Retry went out, -1 otherwise (token failure, or any failure of
// fnr_conn_send_retry: no before-accept send callback, no Retry source ID, a short write, the
// ID not entered into the engine's table).
[[nodiscard]] int fnr_conn_send_retry_packet(fnr_conn_t *conn);
