// Address-validation tokens: the token a server puts into a Retry and the one it hands out in a
// NEW_TOKEN frame for later connections. Both have one format, sealed with AES-128-GCM under one
// of the server engine's four token keys:
//
//   offset  size     content
//   0       12       random IV
//   12      1        header: bits 0-1 key index, bit 7 set for an IPv6 peer, other bits 0
//   13      8 or 20  ciphertext of the peer's address (4 or 16 bytes, network order) followed by
//                    the expiry in whole seconds of the stack clock (u32, network order)
//   21/33   16       GCM tag
//
// 37 bytes for an IPv4 peer, 49 for IPv6. A Retry token sets header bit 6 and adds, after the
// expiry, the client's original destination connection ID (a length byte and up to 20 bytes), so
// the server keeps no state between its Retry and the client's second Initial (RFC 9000 8.1.1,
// 8.1.3): 38 to 58 bytes for IPv4, 50 to 70 for IPv6. Its header byte is additional data under the
// tag, so neither its type nor its family can be changed. There is no additional authenticated data: the header
// byte is not under the tag. It only selects the key and the address size, and a token whose
// header does not match its length (or has a reserved bit set) is refused before anything is
// decrypted, so a changed header can only make a token fail. A NEW_TOKEN token lives 7 days, a
// Retry token 5 seconds; a valid token with at most 3.5 days left asks for a fresh NEW_TOKEN.
//
// Keys: the server engine derives them (MD5 of each configured key string; an unconfigured slot
// gets the per-process random default key), so tokens cannot be forged from the source code.
// Rotating keys means moving the engine's key index: new tokens use the current key and a token
// names its key by index, so older tokens keep passing while their slot still holds their key.
//
// Addresses: a peer is IPv4 when its family is AF_INET and IPv6 when AF_INET6; any other family
// or a socket address shorter than its family's record gets no token and passes no check. An
// IPv4-mapped IPv6 peer (::ffff:a.b.c.d) is an IPv6 peer: its token holds the 16 mapped bytes
// and matches only that IPv6 form, never the same client seen as AF_INET (and the reverse).
//
// Two layers: the fnr_token_* functions work over narrow inputs (keys, peer socket address, the
// time, token bytes) and never read the clock; the fnr_conn_* functions take a connection and
// read the peer address, the engine's keys and the clock from it.
#pragma once

#include <cstddef>
#include <cstdint>

#include "quic/transport/engine.h"
#include "quic/transport/packet_header.h"

struct sockaddr;
struct fnr_conn_t;
struct fnr_log_t;
struct fnr_random_generator_t;

#define FNR_TOKEN_IV_LEN 12
#define FNR_TOKEN_HDR_OFFSET 12
#define FNR_TOKEN_CIPHER_OFFSET 13
#define FNR_TOKEN_TAG_LEN 16
#define FNR_TOKEN_HDR_KEY_MASK 0x03
#define FNR_TOKEN_HDR_IPV6 0x80
#define FNR_TOKEN_HDR_RETRY 0x40
#define FNR_TOKEN_HDR_RESERVED 0x3c
#define FNR_TOKEN_IPV4_LEN 37
#define FNR_TOKEN_IPV6_LEN 49
#define FNR_TOKEN_MIN_LEN 30                 // below this a token is reported as too small
#define FNR_TOKEN_DATA_IPV4_LEN 9            // header, IPv4 address, expiry
#define FNR_TOKEN_DATA_IPV6_LEN 21           // header, IPv6 address, expiry
#define FNR_TOKEN_DATA_MAX_LEN 42           // a Retry record: header, IPv6 address, expiry, ODCID
#define FNR_TOKEN_NEW_TOKEN_LIFETIME 604800u // seconds, 7 days
#define FNR_TOKEN_RETRY_LIFETIME 5u          // seconds
#define FNR_TOKEN_RENEW_THRESHOLD 302400u    // seconds left at or below which a token is renewed

// What one engine's tokens are sealed with. keys points at the engine's four 16-byte keys;
// only bits 0-1 of key_index are used. rand_generator supplies IVs (needed only to generate);
// log may be NULL.
struct fnr_token_ctx_t {
    const uint8_t (*keys)[FNR_TOKEN_KEY_LEN];
    uint8_t key_index;
    fnr_random_generator_t *rand_generator;
    fnr_log_t *log;
};

// fnr_token_ctx_from_engine: the token context of a server engine (its keys, key index and random
// source), logging to log.
fnr_token_ctx_t fnr_token_ctx_from_engine(fnr_engine_t *engine, fnr_log_t *log);

// fnr_token_len_for_peer: the token length for a peer address: 37 for AF_INET, 49 for AF_INET6;
// 0 for any other family, a NULL address or one shorter than its family's record.
[[nodiscard]] size_t fnr_token_len_for_peer(const sockaddr *peer, uint32_t peer_len);

// fnr_token_expiry: the expiry, in whole seconds of the clock (u32), of a token made at now_us
// (microseconds) with a lifetime of lifetime_s seconds.
[[nodiscard]] uint32_t fnr_token_expiry(uint64_t now_us, uint32_t lifetime_s);

// fnr_token_encode_data: writes the plaintext record of a token, header byte (key_index AND 3,
// plus 0x80 for an IPv6 peer), peer address and expire (host order, written in network order):
// 9 bytes for an IPv4 peer, 21 for IPv6, into out (cap bytes); *len gets the length.
// Returns 0, or -1 for a peer address fnr_token_len_for_peer refuses or a cap below the record.
[[nodiscard]] int fnr_token_encode_data(uint8_t key_index, const sockaddr *peer, uint32_t peer_len,
                                        uint32_t expire, uint8_t *out, size_t cap, size_t *len);

// fnr_token_seal: seals a token for peer expiring at expire (seconds, host order) with the given
// IV under the context's current key: IV, header, ciphertext, tag. *len holds out's capacity on
// entry and the token length on return. Deterministic; fnr_token_generate draws the IV.
// Returns 0, or -1 ("|generate token length invalid|" when the capacity is below 37 for IPv4
// or 49 for IPv6; a cipher failure line; "|generate token addr invalid|" for a peer address
// without a token form), every line at error level.
[[nodiscard]] int fnr_token_seal(const fnr_token_ctx_t *ctx, const uint8_t iv[FNR_TOKEN_IV_LEN],
                                 const sockaddr *peer, uint32_t peer_len, uint32_t expire, uint8_t *out,
                                 size_t *len);

// fnr_token_seal_retry: fnr_token_seal for a Retry token carrying odcid (at most 20 bytes). The
// capacity must hold 38 + the ODCID length (IPv4) or 50 + it (IPv6). Returns 0 or -1 as
// fnr_token_seal, or -1 for a NULL or oversized odcid.
[[nodiscard]] int fnr_token_seal_retry(const fnr_token_ctx_t *ctx, const uint8_t iv[FNR_TOKEN_IV_LEN],
                                       const sockaddr *peer, uint32_t peer_len, uint32_t expire,
                                       const fnr_cid_t *odcid, uint8_t *out, size_t *len);

// fnr_token_generate_retry: fnr_token_seal_retry with a random IV, as fnr_token_generate.
[[nodiscard]] int fnr_token_generate_retry(const fnr_token_ctx_t *ctx, const sockaddr *peer, uint32_t peer_len,
                                           uint32_t expire, const fnr_cid_t *odcid, uint8_t *out, size_t *len);

// fnr_token_generate: fnr_token_seal with 12 random bytes from the context's generator as IV.
// The capacity is checked before the IV is drawn. Returns 0, or -1 as fnr_token_seal, or
// "|generate iv error|" when no random bytes could be had.
[[nodiscard]] int fnr_token_generate(const fnr_token_ctx_t *ctx, const sockaddr *peer, uint32_t peer_len,
                                     uint32_t expire, uint8_t *out, size_t *len);

// fnr_token_decrypt: opens a token into its plaintext record (header, address, expiry: 9 or 21
// bytes) in out; *out_len gets 1 + the decrypted bytes. The length and header are checked before
// anything is decrypted or copied: shorter than 30 bytes gives "|token length too small|%uz|";
// any length other than 37 or 49, a header whose bit 7 does not match the length (clear for 37,
// set for 49), or a reserved header bit set gives "|token length invalid|len:%uz|hdr:%ud|". The
// key is the one the header names. Then the cipher steps, each with its line; a tag that does
// not verify gives "|EVP_DecryptFinal_ex failed|". out is written only on success. Every line is
// at error level. Returns 0 or -1.
[[nodiscard]] int fnr_token_decrypt(const fnr_token_ctx_t *ctx, const uint8_t *token, size_t token_len,
                                    uint8_t out[FNR_TOKEN_DATA_MAX_LEN], size_t *out_len);

// What fnr_token_check learned from a valid token.
struct fnr_token_status_t {
    uint32_t expire;   // the token's expiry, seconds of the clock
    uint32_t now_s;    // now in whole seconds, as compared
    bool renew;        // at most 302400 seconds left: hand out a fresh NEW_TOKEN
    bool retry = false;  // a Retry token; odcid holds the client's original destination ID
    fnr_cid_t odcid{};
};

// fnr_token_check: whether token is valid for peer at now_us (microseconds), in this order:
// longer than 256 bytes ("|%uz exceed FNR_MAX_TOKEN_LEN|", error), empty ("|token empty|",
// info), not decryptable ("|token decrypt error|", warn), a record of the wrong length for its
// header ("|token_len error|token_len:%ui|", warn), an address other than the peer's ("|ipv6 not
// match|" at warn for an IPv6 token; "|peer_addr:%s|" at debug, then "|ipv4 not match|token_addr:
// %s|" at info for an IPv4 one; a peer of the other family never matches), an expiry before now
// in whole seconds ("|token_expire|expire:%ud|now:%ui|", info). A token expiring exactly now is
// still valid. status (may be NULL) is filled for a valid token and zeroed otherwise.
// Returns 0 for a valid token, -1 otherwise.
[[nodiscard]] int fnr_token_check(const fnr_token_ctx_t *ctx, const sockaddr *peer, uint32_t peer_len,
                                  uint64_t now_us, const uint8_t *token, size_t token_len,
                                  fnr_token_status_t *status);

// ---- on a connection -------------------------------------------------------------------------
// These read the connection's peer socket address (peer_addr, peer_addrlen), its engine's keys,
// key index and random source, its log and, where a token is made or checked, the stack clock.

// fnr_conn_generate_and_encrypt_token: a token for the connection's peer expiring at expire_be
// (seconds, already in network order). *len: capacity in, token length out. 0 or -1 as
// fnr_token_generate.
[[nodiscard]] int fnr_conn_generate_and_encrypt_token(fnr_conn_t *conn, uint8_t *out, uint32_t *len,
                                                      uint32_t expire_be);

// fnr_conn_gen_token: a NEW_TOKEN token expiring 7 days from now; logs "|expire:%ud|" at debug
// level. *len: capacity in, token length out. 0 or -1.
[[nodiscard]] int fnr_conn_gen_token(fnr_conn_t *conn, uint8_t *out, uint32_t *len);

// fnr_conn_gen_retry_token: a Retry token expiring 5 seconds from now, carrying the connection's
// original destination ID. *len: capacity in, token length out. 0 or -1.
[[nodiscard]] int fnr_conn_gen_retry_token(fnr_conn_t *conn, uint8_t *out, uint32_t *len);

// fnr_conn_decrypt_token: fnr_token_decrypt under the connection's engine keys. 0 or -1.
[[nodiscard]] int fnr_conn_decrypt_token(fnr_conn_t *conn, uint8_t out[FNR_TOKEN_DATA_MAX_LEN], uint32_t *out_len,
                                         const uint8_t *token, uint32_t token_len);

// fnr_conn_check_token: fnr_token_check against the connection's peer at the clock's now. A
// valid token with at most 3.5 days left sets FNR_CONN_FLAG_UPDATE_NEW_TOKEN ("|new token|expire:
// %ud|now:%ui|delta:%ud|" at debug level); a valid token logs "|pass|" at debug level. Returns 0
// for a valid token, -1 otherwise; a failure changes no flag.
[[nodiscard]] int fnr_conn_check_token(fnr_conn_t *conn, const uint8_t *token, uint32_t token_len);

// What the server's accept step does about the token of a client's Initial.
enum fnr_token_action_t : uint32_t {
    FNR_TOKEN_ACTION_PASS = 0,     // TOKEN_OK is set (now or before): go on, address validated
    FNR_TOKEN_ACTION_CONTINUE = 1, // no valid token and no Retry wanted: go on unvalidated
    FNR_TOKEN_ACTION_RETRY = 2,    // send a Retry; then drop the Initial (-631), or -618 on failure
    FNR_TOKEN_ACTION_DROP = 3,     // a Retry was sent already: drop the Initial (-631)
};

// fnr_conn_server_token_decide: the accept step's token decision for a server connection, given
// the token its Initial carried (may be empty). Without TOKEN_OK the token is checked and a pass
// sets TOKEN_OK (PASS). A failure on a QUIC version 1 connection logs "|check_token fail|conn:
// %p|%s|" (with the connection's address text) at info level and gives DROP when
// RETRY_PACKET_SENT is set, otherwise RETRY when the transport callback retry_decide exists and
// returns 1 for (engine, connection, scid, user data), otherwise CONTINUE. A failure on any
// other version (draft-29) gives CONTINUE without asking the callback.
[[nodiscard]] fnr_token_action_t fnr_conn_server_token_decide(fnr_conn_t *conn, const fnr_cid_t *scid,
                                                              const uint8_t *token, uint32_t token_len);

// fnr_conn_server_needs_new_token: whether a server whose handshake completed sends a NEW_TOKEN:
// always, except when the client's token was valid (TOKEN_OK) and does not need renewing
// (UPDATE_NEW_TOKEN clear).
[[nodiscard]] bool fnr_conn_server_needs_new_token(const fnr_conn_t *conn);
