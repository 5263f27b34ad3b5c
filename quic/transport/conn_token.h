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
//
// A server engine asks for the Retry of a version 1 Initial before it makes a connection at all
// (fnr_engine_retry_first_initial): the packet needs only the datagram's IDs and the peer's
// address, and the token carries everything the next Initial's connection needs. The
// connection-level path stays for an Initial whose header the engine could not judge alone.
#pragma once

#include <sys/socket.h>

#include <cstddef>
#include <cstdint>

#include "quic/include/fnr_engine.h"
#include "quic/include/fnr_types.h"

struct fnr_conn_t;
struct fnr_engine_t;

// fnr_conn_send_retry_packet: makes a Retry token (5 seconds, the connection's peer address,
// the engine's current token key) into a 256-byte buffer and sends the Retry with
// fnr_conn_send_retry. A token that cannot be made (a peer address without a token form, no
// random bytes, a cipher failure) logs "|gen retry token failed|" at warn level and sends
// nothing. Returns 0 when the Retry went out, -1 otherwise (token failure, or any failure of
// fnr_conn_send_retry: no before-accept send callback, no Retry source ID, a short write, the
// ID not entered into the engine's table).
[[nodiscard]] int fnr_conn_send_retry_packet(fnr_conn_t *conn);

// fnr_send_retry: writes a Retry and sends it through send (a before-accept send callback, may
// be NULL) with user_data: a new source ID (copied into *retry_scid when not NULL) as the Retry's SCID,
// client_scid as its DCID, the integrity tag over odcid (the DCID of the client's first
// Initial), the token, for wire_version. Returns 0, or -1 when the callback is missing, the ID or
// the packet cannot be made, or the write is short (each with an error line on the engine log).
[[nodiscard]] int fnr_send_retry(fnr_engine_t *engine, fnr_send_before_accept_pt send, const fnr_cid_t *client_scid, const fnr_cid_t *odcid,
                                 uint32_t wire_version, const uint8_t *token, size_t token_len,
                                 const sockaddr *peer, uint32_t peer_len, void *user_data, fnr_cid_t *retry_scid);

// What fnr_engine_retry_first_initial did with a datagram no connection claims.
enum fnr_first_initial_t : uint32_t {
    FNR_FIRST_INITIAL_OPEN = 0,        // make the connection; retry_decide was not asked
    FNR_FIRST_INITIAL_DECLINED = 1,    // make the connection; retry_decide was asked and said no
    FNR_FIRST_INITIAL_RETRIED = 2,     // a Retry went out: nothing is made for this datagram
};

// fnr_engine_retry_first_initial: a server's answer to a first Initial of QUIC version 1 (buf,
// size: the datagram; dcid, scid: its IDs) before any connection exists. Without a valid token
// (none, or one fnr_token_check refuses for peer) and with retry_decide answering 1 for
// (engine, NULL, dcid, user_data), the Retry is written here from the datagram alone (a Retry
// token for peer carrying dcid, 5 seconds), so a source that never comes back with it costs no
// connection, no TLS state and no memory. OPEN for another version, a DCID shorter than 8 bytes,
// a header that does not parse, a valid token or no retry_decide; DECLINED when retry_decide
// answered something else than 1 (the connection must not ask again); RETRIED when the Retry
// left. A Retry that cannot be made or sent drops the datagram too (RETRIED): the client tries
// again.
[[nodiscard]] fnr_first_initial_t fnr_engine_retry_first_initial(fnr_engine_t *engine, const uint8_t *buf,
                                                                 size_t size, const fnr_cid_t *dcid,
                                                                 const fnr_cid_t *scid, const sockaddr *peer,
                                                                 uint32_t peer_len, void *user_data);
