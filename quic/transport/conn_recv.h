// Connection receive processing: the walk over a received datagram's coalesced packets and the
// connection-level bookkeeping of every packet the received-packet driver (packet_in.h)
// processed: CID confirmation, address validation, handshake confirmation, the receive record
// and ACK decision, the NEED_RUN flag. Packets whose keys are not installed yet wait in one FIFO
// queue per encryption level and are replayed once the keys exist. Also here: the client's
// reaction to a Retry and the confirmation of a key-phase change.
//
// Design note
// - Nothing unauthenticated changes connection state. The driver drops a packet whose header or
//   payload fails before authentication (-631 / -622 with FNR_PACKET_IN_FLAG_UNAUTH_DROP), and
//   the datagram loop treats those as ignorable. Only packets that were opened (or a Retry that
//   passed its integrity check) reach fnr_conn_on_pkt_processed. The loop records in
//   `recv_dgram_authed` whether the last datagram carried at least one such packet, so the
//   engine re-arms the idle timer and acts on a new peer address only then
//   (fnr_conn_last_dgram_authenticated).
// - Duplicates and replays: the driver answers 0 with FNR_PACKET_IN_FLAG_DUPLICATE for a packet
//   whose number the receive record already holds (or has forgotten). Its frames did not run;
//   the bookkeeping only offers its number to the receive record (which answers DUP or
//   FORGOTTEN, so no ACK decision is taken and nothing is counted) and does nothing else: no CID
//   confirmation, no address validation, no handshake confirmation, no NEED_RUN, no receive
//   time. The number is still covered by the next ACK because the record holds it.
// - A packet refused for want of receive memory (-641 from a STREAM frame that would pass the
//   engine's out-of-order budget) is dropped like an unauthenticated one, after the frames before
//   it ran: it is not recorded, so it is never acknowledged and the peer sends its frames again.
//   The rest of its datagram is dropped with it.
// - After a Retry the client keeps its packet numbers: the send control is reset (RTT, loss
//   state, timers), the packet-number control is left alone, and the Initial and 0-RTT packets
//   written before the Retry are rebuilt (new header with the Retry's CID and token) and sent
//   again under new, higher numbers.
// - Undecryptable-packet queues: at most 100 packets per level, each at most 1500 bytes; a
//   server queues at most 11 0-RTT packets before it has confirmed the client's CID.
#pragma once

#include <cstddef>
#include <cstdint>

#include "quic/include/fnr_result.h"
#include "quic/include/fnr_types.h"
#include "quic/transport/conn.h"
#include "quic/transport/frame_writer.h"
#include "quic/transport/packet_in.h"

// Queue limits.
#define FNR_CONN_UNDECRYPT_MAX_PER_LEVEL 100u
#define FNR_CONN_UNDECRYPT_MAX_PKT_LEN 1500u
#define FNR_CONN_UNDECRYPT_MAX_0RTT_BEFORE_DCID_OK 11u

// fnr_conn_is_ignorable_error: -604, -622, -629, -630 and -631 end a datagram without error.
bool fnr_conn_is_ignorable_error(int code);

// fnr_conn_process_packet: processes one received datagram of `size` bytes received at
// `recv_time` (microseconds, 0 when unknown): every coalesced packet goes through
// fnr_packet_process_single and, when processed, fnr_conn_on_pkt_processed; each is entered in
// the recent-packet ring. An ignorable driver result drops the rest of the datagram and the
// result is 0. Returns 0;
// -609 a packet consumed nothing; -611 bad arguments; any other driver error (the engine closes
// the connection); fnr_conn_on_pkt_processed's error.
[[nodiscard]] int fnr_conn_process_packet(fnr_conn_t *conn, const uint8_t *packet, size_t size,
                                          uint64_t recv_time);

// fnr_conn_last_dgram_authenticated: whether the datagram last given to fnr_conn_process_packet
// held at least one packet that was authenticated and processed (a duplicate does not count).
// The engine re-arms CONN_IDLE and follows a new peer address only when this is true.
inline bool fnr_conn_last_dgram_authenticated(const fnr_conn_t *conn)
{
    return conn != nullptr && conn->recv_dgram_authed != 0;
}

// fnr_conn_discard_space: the Initial or Handshake space (pns) is done with (RFC 9001 4.9): its
// queued packets are dropped, its pending ACK and ACK timer cleared and its recovery state
// discarded. fnr_conn_space_discarded: whether that happened (Initial: on the first Handshake
// packet; Handshake: on confirmation); always false for application data.
void fnr_conn_discard_space(fnr_conn_t *conn, uint32_t pns);
bool fnr_conn_space_discarded(const fnr_conn_t *conn, uint32_t pns);

// fnr_conn_on_handshake_packet_sent: a Handshake packet of conn has left. A client lets go of
// its Initial space when it first sends one (RFC 9001 4.9.1), which can be before any Handshake
// packet reached it (a PTO probe in the Handshake space once the ServerHello gave it the keys):
// from then on it sends no Initial packet, not even an acknowledgement of a server Initial. A
// server's Initial space ends with the first Handshake packet it processes instead.
void fnr_conn_on_handshake_packet_sent(fnr_conn_t *conn);

// fnr_conn_process_packet_recved_path: charges a datagram of `size` bytes for `dcid` to its
// path: anti-amplification bytes received and the path's PATH_IDLE timer. The path is the
// initial path without multipath, else the path that owns dcid; an unknown path only logs.
void fnr_conn_process_packet_recved_path(fnr_conn_t *conn, const fnr_cid_t *dcid, size_t size,
                                         uint64_t recv_time);

// fnr_conn_on_pkt_processed: the bookkeeping of one packet the driver processed (result 0):
// Handshake receive time and (server) Initial space discard, HANDSHAKE_DONE confirmation on a
// client, CID confirmation for an Initial, address validation, the receive record and ACK
// decision, NEED_RUN and the last receive time. A duplicate (FNR_PACKET_IN_FLAG_DUPLICATE) is
// only offered to the receive record. Returns 0, or fnr_conn_confirm_cid's error.
[[nodiscard]] int fnr_conn_on_pkt_processed(fnr_conn_t *conn, fnr_packet_in_t *packet_in, uint64_t recv_time);

// fnr_conn_record_single: enters the packet's number in the receive record of its path and
// space (not for Retry and Version Negotiation), counts application bytes and ack-eliciting
// packets, stores the receive timestamp when negotiated and takes the ACK decision for a new
// number. A packet of an unknown path is not recorded.
void fnr_conn_record_single(fnr_conn_t *conn, fnr_packet_in_t *packet_in);

// fnr_conn_ack_writer_path: fills `view` for a path: its receive records, timestamp ring, status
// flags, ACK timers, and the receive-side ACK counters the connection keeps per path (one of 16
// slots, taken over from a path that no longer exists). The pending-ACK index is the path ID
// for IDs below 8, else 8 (no mark). The record path and the ACK writers use the same view.
// Returns 0; -611 a NULL argument or a path without send or packet-number control; -613 all
// 16 slots belong to live paths.
[[nodiscard]] int fnr_conn_ack_writer_path(fnr_conn_t *conn, fnr_path_t *path, fnr_ack_writer_path_t *view);

// fnr_conn_confirm_cid: until DCID_OK, adopts the source CID of the peer's Initial as the
// connection's DCID (inserting it into the DCID set and the engine's DCID table) and sets
// DCID_OK. Returns 0; the CID set's error; -603 when the table insert fails.
[[nodiscard]] int fnr_conn_confirm_cid(fnr_conn_t *conn, fnr_packet_in_t *packet_in);

// fnr_conn_check_addr_validation: server address validation by a processed packet: an Initial
// with a valid token (TOKEN_OK) or one sent to a fresh server CID of at least 8 bytes, or any
// Handshake packet, sets ADDR_VALIDATED and re-arms the initial path's loss timer.
void fnr_conn_check_addr_validation(fnr_conn_t *conn, fnr_packet_in_t *packet_in);

// fnr_conn_buff_undecrypt_packet_in: queues a heap copy of a parsed packet whose read key of
// `level` is missing. Returns 0;
// -611 bad arguments; -613 (FNR_ELIMIT) the level holds 100 packets, the packet is longer than
// 1500 bytes, or (server) 11 0-RTT packets wait before DCID_OK; -603 no memory.
[[nodiscard]] int fnr_conn_buff_undecrypt_packet_in(fnr_packet_in_t *packet_in, fnr_conn_t *conn,
                                                    fnr_encrypt_level_t level);

// fnr_conn_process_undecrypt_packet_in: replays the level's queued packets, oldest first, through
// fnr_conn_process_packet with their receive times; each replayed packet is freed. Returns 0;
// -611 bad level; the first replay error (that packet and the later ones stay queued).
[[nodiscard]] int fnr_conn_process_undecrypt_packet_in(fnr_conn_t *conn, fnr_encrypt_level_t level);

// fnr_conn_free_undecrypt_packets: frees every queued packet of `level` (early-data reject,
// connection teardown).
void fnr_conn_free_undecrypt_packets(fnr_conn_t *conn, fnr_encrypt_level_t level);

// fnr_conn_check_dcid: a short-header packet's DCID must be one of the connection's own CIDs;
// an UNUSED one becomes USED. Returns 0; -635 not one of ours; the CID set's error.
[[nodiscard]] int fnr_conn_check_dcid(fnr_conn_t *conn, fnr_cid_t *dcid);
// fnr_conn_use_dcid_node: the second half of fnr_conn_check_dcid for a node the caller found
// already (an UNUSED one becomes USED). 0 or the CID set's error.
[[nodiscard]] int fnr_conn_use_dcid_node(fnr_conn_t *conn, fnr_cid_node_t *node);

// fnr_conn_on_recv_retry: a client accepted a Retry (tag checked, token stored): RETRY_RECVD,
// the Retry's source CID as retry_scid and DCID, Initial keys re-derived, the initial path's send
// control reset (packet numbers keep increasing) and the Initial (CRYPTO) and 0-RTT packets sent
// so far rebuilt for sending again. Returns 0;
// -611 not a client, or a second Retry; the TLS re-keying error; -624 no packet could be made.
[[nodiscard]] int fnr_conn_on_recv_retry(fnr_conn_t *conn, const fnr_cid_t *retry_scid);

// fnr_conn_confirm_key_update: takes over a key-phase change that packet protection confirmed
// (fnr_packet_confirm_key_update flips both phases in the protection object and tells it the
// current phase): the connection's phase fields, update count, first packet number of the new
// phase (the initial path's next application-space number), lowest received number of the phase
// (unknown: all ones), packets sealed in the phase (0) and the next-update time (3 x the largest
// PTO from now) follow. The KEY_UPDATE timer is packet protection's (armed 3 PTO after the
// first packet of the new phase opened). Does nothing when no new phase was confirmed since the
// last call, so it is safe to call after every 1-RTT packet (the receive path does). Returns 0;
// -611 for NULL.
[[nodiscard]] int fnr_conn_confirm_key_update(fnr_conn_t *conn);

// fnr_conn_peer_completed_addr_validation: true for a server; for a client once the handshake
// is confirmed or an ACK arrived in the Handshake space on the initial path.
bool fnr_conn_peer_completed_addr_validation(const fnr_conn_t *conn);

// fnr_conn_has_handshake_keys: both Handshake keys are installed.
bool fnr_conn_has_handshake_keys(const fnr_conn_t *conn);

// ---- handshake states ------------------------------------------------------------------------
//
// The handshake state moves when the crypto streams read or write CRYPTO data of a level:
//
//   level      on reading                                   on writing
//   Initial    S_INIT -> S_INITIAL_RECVD                    C_INIT -> C_INITIAL_SENT
//              C_INITIAL_SENT -> C_INITIAL_RECVD            S_INIT, S_INITIAL_RECVD -> S_INITIAL_SENT
//                                                           (a server first waits for TLS_READ_ABOVE_INIT)
//   Handshake  S_INITIAL_RECVD, S_INITIAL_SENT               S_INITIAL_RECVD, S_INITIAL_SENT
//                -> S_HANDSHAKE_RECVD                         -> S_HANDSHAKE_SENT
//              C_INITIAL_SENT, C_INITIAL_RECVD,             C_HANDSHAKE_RECVD -> ESTABED once
//                C_HANDSHAKE_RECVD -> C_HANDSHAKE_RECVD       TLS_HSK_CMPTD is set
//              S_HANDSHAKE_SENT -> ESTABED
//   1-RTT      only in ESTABED, else -605                   only in ESTABED, else -605
//   0-RTT      -605                                         -605
//
// Other states stay. The table itself lives with the crypto streams (fnr_crypto_read_transition,
// fnr_crypto_write_transition in crypto_stream.h).

// fnr_conn_hsk_state_next: the table above for one event: is_read selects the column. Writes the
// next state (the current one when nothing moves) and returns 0, or -605.
[[nodiscard]] int fnr_conn_hsk_state_next(fnr_encrypt_level_t level, fnr_conn_state_t state, bool is_read,
                                          bool is_server, bool read_above_init, bool hsk_completed,
                                          fnr_conn_state_t *next);

// fnr_conn_on_hsk_state_moved: after a state move the connection leaves the engine's wake-up
// queue for its active queue. Returns 0 or the queue push's error.
[[nodiscard]] int fnr_conn_on_hsk_state_moved(fnr_conn_t *conn);
