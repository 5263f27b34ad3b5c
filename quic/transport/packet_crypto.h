// Whole-packet protection: sealing a built packet into wire bytes, opening a received packet
// into plaintext frames, and the 1-RTT key update in both directions.
//
// Design note
// - Sealing copies the header into the output, rewrites a long header's Length to count the
//   AEAD tag, seals the frames with the header as associated data and then applies header
//   protection over the first byte and the packet number. Opening does the reverse: header
//   protection off (in place), packet number decoded against the largest number received on
//   the packet's own path, payload opened into the caller's decrypt buffer.
// - With multipath in use the nonce carries the path ID (low 32 bits) in the 4 bytes before
//   the packet number, so per-path packet-number spaces never reuse a nonce; path 0 and
//   single-path connections get the plain RFC 9001 nonce.
// - Key update. Both key phases flip together. This side starts an update from the seal path
//   when the packets sealed in the phase pass keyupdate_pkt_threshold (0: never by count) or
//   when the current AES-GCM key nears its confidentiality limit (RFC 9001 section 6.6:
//   2^23 packets; the object reports "near" at three quarters of it). Either way the update
//   waits until the handshake is confirmed (RFC 9001 6.1), until a packet sent in the current
//   phase has been acknowledged on the path it was
//   sent on, and until the earliest next-update time (3 PTO after the last phase change) has
//   passed. A peer's update is recognised per path: a phase bit that differs from the current
//   phase is the peer's next phase only when its packet number lies above the lowest number
//   opened on the same path in the current phase (each path numbers its packets on its own,
//   so one connection-wide number would misread late packets of a busy path as a new phase).
//   Packets of the previous phase keep opening until the KEY_UPDATE timer discards the old
//   keys, 3 PTO after the first packet of the new phase opened (RFC 9001 6.1 and 6.5: old
//   keys stay until the peer is seen in the new phase). At a peer's update that is the phase
//   change itself; at this side's own update it is the peer's first answer, however late:
//   discarded before, the peer's packets could not be read while it has not yet seen the new
//   phase, and a peer that waits for an acknowledgement and a side that waits for its data
//   (with nothing in flight, so no probe) would wait for each other for good.
// - The connection is reached only through fnr_packet_crypto_ctx_t: the four protection objects
//   of its TLS instance, its key-update state and a small callback table for path, receive and
//   acknowledgement state, the PTO, the KEY_UPDATE timer and error recording.
//
// Not thread-safe: one connection uses it from one thread.
#pragma once

#include <cstddef>
#include <cstdint>

#include "quic/common/log.h"
#include "quic/include/fnr_result.h"
#include "quic/include/fnr_types.h"
#include "quic/tls/crypto.h"
#include "quic/transport/packet_header.h"

// Size of the connection's own protection buffer (fnr_packet_encrypt).
#define FNR_ENC_PKT_BUF_LEN 1452

// Transport error recorded when sealing cannot go on (INTERNAL_ERROR).
#define FNR_PACKET_CRYPTO_INTERNAL_ERROR 0x01

// Paths on which the first packet sent in the current key phase is remembered; packets on
// further paths do not count towards the "acknowledged in this phase" condition.
#define FNR_KEY_UPDATE_PATHS 32

// Received-packet flag: the packet carried the reinjection mark in its reserved bits.
#define FNR_PACKET_IN_FLAG_REINJECTED 0x1u

// Connection services used by sealing and opening. Every slot may be null; the comment says
// what a null slot means. user_data of fnr_packet_crypto_ctx_t is passed to each.
struct fnr_packet_crypto_callbacks_t {
    // path_exists: whether path_id is a path of the connection. Null: every path exists.
    bool (*path_exists)(void *user_data, uint64_t path_id);
    // largest_recv_pn: the largest packet number received in space pns on path_id, into *pn;
    // false when the path is unknown (the truncated number is then used as it is). Null: the
    // path is unknown.
    bool (*largest_recv_pn)(void *user_data, uint64_t path_id, uint32_t pns, uint64_t *pn);
    // largest_acked_pn: the largest acknowledged application-space packet number of path_id,
    // into *pn; false while nothing is acknowledged there. Null: nothing is acknowledged.
    bool (*largest_acked_pn)(void *user_data, uint64_t path_id, uint64_t *pn);
    // max_pto: the largest probe timeout among the active paths in microseconds, each
    // srtt + max(4 x rttvar, 2 ms) + the peer's max_ack_delay. Null: 0.
    uint64_t (*max_pto)(void *user_data);
    // set_key_update_timer: arms the KEY_UPDATE timer at expire (microseconds), replacing a
    // time it is armed at; when it fires the connection calls fnr_packet_discard_old_1rtt_keys.
    void (*set_key_update_timer)(void *user_data, uint64_t expire);
    // raise_error: records transport error err unless the connection has one already (close
    // text "local error", flag ERROR, closing notice).
    void (*raise_error)(void *user_data, uint64_t err);
    // handshake_confirmed: whether the handshake is confirmed (RFC 9001 4.1.2); no key update
    // starts before (RFC 9001 6.1). Null: confirmed.
    bool (*handshake_confirmed)(void *user_data);
};

// Where the first packet sent in the current key phase went.
struct fnr_key_update_path_t {
    uint64_t path_id;
    uint64_t first_pn;
};

// Key-update state of a connection.
struct fnr_key_update_t {
    uint32_t send_key_phase;      // 0 or 1; the phase bit of the next short header
    uint32_t recv_key_phase;      // 0 or 1; flipped together with send_key_phase
    uint32_t key_update_cnt;      // phase changes done
    uint8_t confirmed;            // 1 when both directions are in the same phase; 0 between
                                  // deriving the peer's next receive keys and answering
    uint64_t pkts_protected;      // 1-RTT packets sealed in the current phase
    uint64_t next_update_time;    // this side initiates no update before (0: any time)
    uint8_t new_phase_opened;     // 1 once a packet of the current receive phase has opened
                                  // since the last phase change (1 before the first)
    fnr_key_update_path_t first_sent[FNR_KEY_UPDATE_PATHS];
    size_t first_sent_count;
};

// What sealing and opening need from a connection.
struct fnr_packet_crypto_ctx_t {
    fnr_log_t *log;
    fnr_crypto_t *crypto[FNR_ENC_LEV_MAX];  // the TLS instance's objects; none: level not set up
    fnr_key_update_t key_update;            // start with fnr_packet_key_update_init
    uint64_t keyupdate_pkt_threshold;       // 0: no update by packet count
    uint8_t reinj_header_mark;              // recognise the reinjection mark on receipt
    uint8_t multipath;                      // multipath in use: path ID in the nonce
    uint8_t early_data_accepted;            // 0-RTT packets may be opened
    uint8_t *enc_pkt;                       // protection buffer of fnr_packet_encrypt
    size_t enc_pkt_cap;                     // FNR_ENC_PKT_BUF_LEN normally
    size_t enc_pkt_len;                     // length of the last packet sealed into it
    const fnr_packet_crypto_callbacks_t *cbs;  // may be null: every slot null
    void *user_data;
};

// The fields of a received packet that opening reads and writes. The parsers fill the first
// group (header_len and payload_len as in fnr_pkt_header_t); the caller provides the decrypt
// buffer; fnr_packet_decrypt fills the rest.
struct fnr_packet_open_t {
    uint8_t *buf;            // the packet's first byte; header protection is removed in place
    uint64_t header_len;     // bytes from buf to the packet number
    uint64_t payload_len;    // bytes from the packet number to the packet's end
    uint32_t pkt_type;       // fnr_pkt_type_t
    uint32_t pns;            // fnr_pkt_num_space_t
    uint64_t path_id;        // the path the packet arrived on (0 for long headers)
    uint8_t *decrypt_buf;
    uint64_t decrypt_cap;
    // set on success
    uint64_t pkt_num;        // the full packet number
    uint64_t decrypt_len;    // plaintext bytes in decrypt_buf
    const uint8_t *pos;      // plaintext start (decrypt_buf)
    const uint8_t *last;     // plaintext end
    uint32_t flags;          // FNR_PACKET_IN_FLAG_REINJECTED
};

// fnr_packet_key_update_init: both phases 0, confirmed, no update done, no time gate.
void fnr_packet_key_update_init(fnr_key_update_t *ku);

// fnr_packet_encrypt_buf: seals the packet described by po (header from po->buf to
// po->payload, frames from po->payload to po->buf + po->sz; po->pn_pos its packet number),
// numbered pkt_num and sent on path_id, into out (capacity cap, either po->buf itself or a
// buffer not overlapping it), and stores the protected length in *out_len. A short header is
// sealed under the key phase of its own phase bit. Afterwards a short-header packet may start
// a key update (see the design note); the packet just sealed keeps the old phase and the
// next header takes ctx->key_update.send_key_phase.
// Returns 0;
// -611 po's positions are inconsistent;
// -704 no send keys for the packet's level ("|crypto not initialized|level:%d|");
// -653 path_id is not a path of the connection (INTERNAL_ERROR recorded);
// -600 cap cannot hold the header, or a Length that no longer fits two bytes;
// the seal's code (-736, or -732 for the null cipher) when the payload cannot be sealed,
//   also when the key has reached its confidentiality limit (INTERNAL_ERROR recorded);
// the header-protection code (-604 too short to sample, -621) (nothing recorded);
// -744 when a key update could not derive its keys.
[[nodiscard]] int fnr_packet_encrypt_buf(fnr_packet_crypto_ctx_t *ctx, const fnr_pkt_out_header_t *po,
                                         uint64_t pkt_num, uint64_t path_id, uint8_t *out, size_t cap,
                                         size_t *out_len);

// fnr_packet_encrypt: fnr_packet_encrypt_buf into ctx->enc_pkt (capacity ctx->enc_pkt_cap);
// the length goes to ctx->enc_pkt_len. -611 without a buffer; otherwise the same results.
[[nodiscard]] int fnr_packet_encrypt(fnr_packet_crypto_ctx_t *ctx, const fnr_pkt_out_header_t *po,
                                     uint64_t pkt_num, uint64_t path_id);

// fnr_packet_decrypt: removes header protection from pi->buf in place, decodes the packet
// number against the largest received in pi->pns on pi->path_id, follows key-phase changes of
// a short header and opens the payload into pi->decrypt_buf. Sets pkt_num, decrypt_len, pos,
// last and (with ctx->reinj_header_mark) the reinjection flag.
// Returns 0;
// -733 a 0-RTT packet while early data is not accepted;
// -704 no protection object for the level;
// -604 too short to sample for header protection; -737 no receive header-protection key;
// -744 the peer's next receive keys could not be derived;
// -745 the payload failed to open while a key update is unconfirmed;
// -737 the payload failed to open (wrong keys, tampering, keys of a discarded phase);
// the codes of deriving the send keys or confirming when the packet completes the peer's update.
[[nodiscard]] int fnr_packet_decrypt(fnr_packet_crypto_ctx_t *ctx, fnr_packet_open_t *pi);

// fnr_packet_confirm_key_update: the phase change of both directions: update count + 1, both
// phases flipped and handed to the 1-RTT protection object, the phase's packet count and
// first-sent record cleared, now + 3 x max_pto made the earliest next-update time, and no
// packet of the new phase counted as opened yet ("|key phase changed to %ui|"). The KEY_UPDATE
// timer is armed (at now + 3 x max_pto) when the first packet of the new phase opens, by
// fnr_packet_decrypt: for a peer's update right after this call.
// 0; -704 without a 1-RTT protection object; -700 from the object.
[[nodiscard]] int fnr_packet_confirm_key_update(fnr_packet_crypto_ctx_t *ctx);

// fnr_packet_key_update_needed: whether this side wants to initiate a key update (the phase's
// packet count passed the threshold, or the current 1-RTT send key is near its
// confidentiality limit) but has not yet been able to (nothing of the phase acknowledged, or
// the 3-PTO gate). The seal path starts the update itself once it may.
[[nodiscard]] bool fnr_packet_key_update_needed(const fnr_packet_crypto_ctx_t *ctx);

// fnr_packet_discard_old_1rtt_keys: drops the previous phase's 1-RTT keys of both directions
// (on KEY_UPDATE timer expiry). Late packets of that phase no longer open. Does nothing while
// no packet of the current phase has opened (a timer of an earlier phase that comes due after
// this side started an update). While a peer's update is unconfirmed the receive slot holds
// the next keys, not old ones: only the old send keys go.
void fnr_packet_discard_old_1rtt_keys(fnr_packet_crypto_ctx_t *ctx);
