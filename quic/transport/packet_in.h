// The received-packet record and the received-packet driver: one coalesced QUIC packet of a
// datagram is parsed, deferred while its keys are missing, opened, checked against the receive
// record and handed to the frame loop.
//
// Design note
// - A record normally lives on the datagram loop's stack with a 1500-byte decrypt buffer beside
//   it. While its keys are missing it is a heap copy (fnr_packet_in_clone) that owns its packet
//   bytes and its decrypt buffer; fnr_packet_in_destroy frees such a copy.
// - Results of fnr_packet_process_single for the datagram loop:
//     0     the packet was processed (or is a duplicate, see below); last is the end of this
//           packet in the datagram, where the loop continues;
//     -630  queued until its keys exist (also when the queue refused it);
//     -631  the packet and the rest of the datagram are skipped (unknown first byte, late
//           Initial, rejected early data, or an unauthenticated packet that failed to parse:
//           see below);
//     -622  decryption failed below the integrity limit: dropped;
//     -604  nothing left to parse;
//     other negative results end the datagram with an error and close the connection.
// - Unauthenticated input never closes the connection. A header that fails to parse (the
//   header is not authenticated before decryption) and a packet whose payload could not be
//   opened are dropped: the result is -631 (header) or -622 (payload), and the record's flag
//   FNR_PACKET_IN_FLAG_UNAUTH_DROP is set, so the caller can tell this drop from a skip. Only
//   the frames of a packet that was opened can raise a protocol violation.
// - Duplicates and replays. Right after the payload is opened, the packet number is looked up
//   in the receive record of its path and number space: a number the record already holds, or
//   one below its forget bound, is a duplicate. Its frames are not run; the driver sets
//   FNR_PACKET_IN_FLAG_DUPLICATE and returns 0, so the per-packet bookkeeping still runs and the
//   packet is acknowledged as usual (fnr_recv_record_add answers DUP or FORGOTTEN for it;
//   frame_types stays 0, so it is not ack-eliciting and moves no handshake or NEED_RUN state).
//   The bookkeeping should skip anything else it would do for a new packet when the flag is set.
// - After a successful open the record carries FNR_PACKET_IN_FLAG_DECRYPTED: its peer address
//   and contents are authenticated.
#pragma once

#include <cstddef>
#include <cstdint>

#include "quic/include/fnr_result.h"
#include "quic/include/fnr_types.h"
#include "quic/transport/engine.h"
#include "quic/transport/packet_crypto.h"

struct fnr_conn_t;

// Size of the decrypt buffer beside a received-packet record, and the largest packet queued.
#define FNR_PACKET_IN_DECRYPT_BUF_LEN 1500

// Record flags. Bit 0 is set by decryption (FNR_PACKET_IN_FLAG_REINJECTED, packet_crypto.h).
#define FNR_PACKET_IN_FLAG_DECRYPTED 0x2u      // the payload was opened (authenticated)
#define FNR_PACKET_IN_FLAG_DUPLICATE 0x4u      // opened, but its number was received before
#define FNR_PACKET_IN_FLAG_UNAUTH_DROP 0x8u    // not authenticated and malformed: dropped
#define FNR_PACKET_IN_FLAG_HEAP_COPY 0x10u     // made by fnr_packet_in_clone

// One received packet ("packet_in" in log lines).
struct fnr_packet_in_t {
    uint64_t pkt_num;                 // full packet number, set by decryption
    uint32_t pns;                     // fnr_pkt_num_space_t
    uint32_t pkt_type;                // fnr_pkt_type_t
    fnr_cid_t dcid;                   // as received; short header: path_id is the arrival path
    fnr_cid_t scid;                   // long headers
    uint64_t payload_len;             // bytes after the header (short header: after the DCID)
    uint64_t header_len;              // bytes from the packet's start to the end of the header
    fnr_list_head_t list;             // link in the connection's undecryptable-packet queue
    uint8_t *buf;                     // the packet's first byte
    uint64_t size;                    // bytes from buf to the end of the datagram
    uint8_t *decrypt_buf;
    uint64_t decrypt_buf_cap;
    uint64_t decrypt_len;             // plaintext bytes in decrypt_buf
    const uint8_t *pos;               // frame cursor
    const uint8_t *last;              // end of the packet, then of the plaintext
    uint64_t recv_time;               // microseconds, 0 when the caller gave none
    uint64_t frame_types;             // set of fnr_frame_type_bit_t masks
    uint64_t path_id;                 // all ones until the header parser sets it
    uint32_t flags;                   // FNR_PACKET_IN_FLAG_*
    uint64_t stream_id;               // the last STREAM frame's stream id
};

// fnr_packet_in_init: sets buf and size, the decrypt buffer and its capacity, pos = data,
// last = data + size and recv_time. The caller zeroes the record first and then sets path_id
// to all ones (fnr_packet_in_reset does both).
void fnr_packet_in_init(fnr_packet_in_t *packet_in, uint8_t *data, uint64_t size, uint8_t *decrypt_buf,
                        uint64_t decrypt_capacity, uint64_t recv_time);

// fnr_packet_in_reset: zeroes the record and sets path_id to all ones.
void fnr_packet_in_reset(fnr_packet_in_t *packet_in);

// fnr_packet_in_clone: a heap copy of a parsed record for the undecryptable-packet queue: the
// record, a copy of the packet's bytes from buf to last (this packet only) and an own decrypt
// buffer of FNR_PACKET_IN_DECRYPT_BUF_LEN bytes; buf, pos and last are rebased onto the copy,
// size becomes the packet's length, the list link is cleared. NULL when the packet is longer than
// FNR_PACKET_IN_DECRYPT_BUF_LEN or memory runs out. Free with fnr_packet_in_destroy.
fnr_packet_in_t *fnr_packet_in_clone(const fnr_packet_in_t *packet_in);

// fnr_packet_in_destroy: frees a heap copy: its packet bytes, its decrypt buffer and the record.
// A record without FNR_PACKET_IN_FLAG_HEAP_COPY (on the stack) is left alone. NULL is ignored.
void fnr_packet_in_destroy(fnr_packet_in_t *packet_in);

// ---- packet-type tables ----------------------------------------------------------------------

// fnr_pkt_type_to_str: "INIT", "0RTT", "HSK", "RETRY", "SHORT_HEADER", "VERSION_NEGOTIATION";
// "UNKNOWN" above 5.
const char *fnr_pkt_type_to_str(uint32_t pkt_type);

// fnr_pkt_type_to_encrypt_level: INIT 0, 0RTT 1, HSK 2, SHORT_HEADER 3, others (Retry, VN and
// above 5) INIT 0.
fnr_encrypt_level_t fnr_pkt_type_to_encrypt_level(uint32_t pkt_type);

// fnr_pkt_type_to_pns: INIT 0, 0RTT and SHORT_HEADER APP_DATA 2, HSK 1, others none (3).
fnr_pkt_num_space_t fnr_pkt_type_to_pns(uint32_t pkt_type);

// fnr_conn_state_to_pkt_type: the packet type a connection sends in its current state: HSK in
// S_HANDSHAKE_SENT, S_HANDSHAKE_RECVD, C_HANDSHAKE_RECVD and C_HANDSHAKE_SENT, INIT in the other
// states up to C_INITIAL_RECVD, SHORT_HEADER from ESTABED on.
fnr_pkt_type_t fnr_conn_state_to_pkt_type(const fnr_conn_t *conn);

// fnr_packet_need_decrypt: false for Retry and Version Negotiation (no protected payload).
bool fnr_packet_need_decrypt(uint32_t pkt_type);

// ---- the driver ------------------------------------------------------------------------------

// fnr_packet_process_single: parses, opens and processes one packet (fnr_packet_parse_single,
// then fnr_packet_decrypt_single for packets that have a protected payload). Results as in the
// design note: 0, -630, -631, -622, -604, or an error that ends the datagram (-623, -636, -614,
// -601, -657, ..., a server-accept error, the frame loop's error).
[[nodiscard]] int fnr_packet_process_single(fnr_conn_t *conn, fnr_packet_in_t *packet_in);

// fnr_packet_parse_single: the header half: classifies the first byte, queues packets whose keys
// are missing, drops late Initials, parses the header (with the connection's header checks) into
// the record and accepts a server's first Initial. Returns 0 when the packet goes on to
// decryption (or, for Retry and VN, is done);
// -604 nothing left; -630 queued; -631 skipped (also a header that failed to parse, with
// FNR_PACKET_IN_FLAG_UNAUTH_DROP); the connection check's error (-629 unsupported version, ...)
// or fnr_conn_server_accept's error.
[[nodiscard]] int fnr_packet_parse_single(fnr_conn_t *conn, fnr_packet_in_t *packet_in);

// fnr_packet_decrypt_single: the payload half: opens the packet, guards the AEAD integrity limit,
// drops duplicates and runs the frame loop; on success last is the end of this packet in the
// datagram again. Returns 0; -631 rejected early data; -622 decryption failed below the
// integrity limit (FNR_PACKET_IN_FLAG_UNAUTH_DROP); -623 beyond it (AEAD_LIMIT_REACHED 0x1e
// raised); the frame loop's error.
[[nodiscard]] int fnr_packet_decrypt_single(fnr_conn_t *conn, fnr_packet_in_t *packet_in);

// fnr_packet_in_is_duplicate: whether the receive record of the opened packet's path and number
// space counts its number as seen (fnr_recv_record_seen: held, below the forget bound, or one a
// full record cannot hold). False when the connection has no such path or record.
[[nodiscard]] bool fnr_packet_in_is_duplicate(fnr_conn_t *conn, const fnr_packet_in_t *packet_in);

// Test hook: when not 0, replaces the AEAD integrity limit of every cipher.
extern uint64_t fnr_packet_in_integrity_limit_override;
