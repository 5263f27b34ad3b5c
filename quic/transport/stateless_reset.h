// Stateless reset packets and tokens (RFC 9000 section 10.3).
//
// A connection ID's reset token is HMAC-MD5 keyed with the engine's stateless-reset key over
// the connection ID's bytes (not its length); the 16-byte MD5 output is the token. The key is
// what keeps tokens secret: with an empty or known key anyone who sees a connection ID can
// forge a reset for it, so the engine gives every instance a random key unless one is
// configured.
//
// A reset packet looks like a short-header packet: random bytes with the first byte's top
// bits 01, and the token in its last 16 bytes.
#pragma once

#include <cstddef>
#include <cstdint>

#include "quic/include/fnr_types.h"

struct fnr_random_generator_t;

// The smallest reset: 5 unpredictable bytes (the first with the short-header bits) and the
// token. A datagram of at most 20 bytes is never taken for a reset.
#define FNR_STATELESS_RESET_MIN_LEN 21

// fnr_packet_gen_stateless_reset_token: writes min(out_len, 16) bytes of cid's reset token
// (HMAC-MD5 of its cid_len bytes under key) to out. key may be null when key_len is 0.
// 0; -611 for a missing argument or a connection ID longer than 20 bytes; -732 when the HMAC
// cannot be computed.
[[nodiscard]] int fnr_packet_gen_stateless_reset_token(const fnr_cid_t *cid, uint8_t *out,
                                                       size_t out_len, const uint8_t *key,
                                                       size_t key_len);

// fnr_packet_gen_stateless_reset: builds a reset of exactly size bytes into out (which holds
// at least size bytes) for cid, the DCID of the packet that provoked it: size - 16 random bytes
// from rg, the first of them replaced by 0x40 | (its low six bits), then cid's token.
// Returns size; -611 size below 21 or a missing argument; -609 the random source failed;
// the token's codes.
[[nodiscard]] int fnr_packet_gen_stateless_reset(const fnr_cid_t *cid, uint8_t *out, const uint8_t *key,
                                                 size_t key_len, size_t size, fnr_random_generator_t *rg);

// fnr_packet_parse_stateless_reset: the candidate token of a datagram, its last 16 bytes,
// into *token. 0; -604 when the datagram has 20 bytes or fewer.
[[nodiscard]] int fnr_packet_parse_stateless_reset(const uint8_t *dgram, size_t len, const uint8_t **token);

// fnr_packet_is_stateless_reset: whether the datagram is a reset carrying token (16 bytes):
// longer than 20 bytes, the long-header bit clear (the fixed bit is not required: a peer may
// grease it), and its last 16 bytes equal to token (compared in constant time).
[[nodiscard]] bool fnr_packet_is_stateless_reset(const uint8_t *dgram, size_t len,
                                                 const uint8_t token[FNR_RESET_TOKEN_LEN]);
