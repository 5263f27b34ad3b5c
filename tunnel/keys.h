// Pre-shared key helpers: base64 text, constant-time comparison and the log fingerprint.
#pragma once

#include <cstddef>
#include <cstdint>

// base64_encode: standard base64 (RFC 4648, with '=' padding) of `len` bytes into `out`,
// NUL-terminated. Returns 0, or -1 without writing when out_size is below (len + 2) / 3 * 4 + 1.
[[nodiscard]] int base64_encode(char *out, size_t out_size, const uint8_t *data, size_t len);

// key_equal: 0 when the presented key equals the stored key, 1 otherwise. Keys of different
// lengths differ at once; equal lengths are compared over every byte without an early exit, so
// the time taken depends only on the length.
[[nodiscard]] int key_equal(const uint8_t *presented, size_t presented_len, const uint8_t *stored, size_t stored_len);

// key_is_generated: whether `key` has the form of a key --genkey makes: the base64 text of 32
// bytes (44 characters, the last one '='). A key of another form was chosen by someone, and may be
// short or guessable; the server warns about it. Only the form is checked, not the randomness.
[[nodiscard]] bool key_is_generated(const char *key);

// key_fingerprint: "%08x" of the 32-bit FNV-1a hash of the key into `out`, so that a log line can
// name a key without showing it. Writes nothing when out_size is 8 or less.
//
// Only for keys from the configuration (the operator's own). A key presented by a peer is never
// fingerprinted: a fingerprint of an offered wrong key lets whoever reads the log test guesses
// offline.
void key_fingerprint(const uint8_t *key, size_t len, char *out, size_t out_size);
