// QPACK's wire primitives: the prefixed integer and the string literal (RFC 9204 section 4.1,
// the same forms as HPACK's). The readers are resumable: QPACK bytes arrive on streams in pieces
// of any size, so each reader keeps its state between calls and may stop after any byte. The
// writers append to a growable byte buffer.
//
// A prefixed integer fills the low N bits of its first byte (N from 1 to 8); a value that does not
// fit below 2^N - 1 continues in 7-bit groups, least significant first. Values read are bounded by
// 2^62 - 1, as QUIC's variable-length integers are. A string literal is an H bit just above an
// N-bit length prefix, the length, then the bytes (Huffman-coded when H is set).
#pragma once

#include <cstddef>
#include <cstdint>

#include "quic/common/byte_buf.h"
#include "quic/http3/qpack/huffman.h"

#define FNR_PREFIXED_INT_MAX 0x3fffffffffffffffULL

// State of one prefixed-integer read.
struct fnr_prefixed_int_t {
    uint64_t prefix; // prefix bits N (1 to 8; 0 is taken as 8)
    uint64_t shift;  // bit position of the next 7-bit continuation group
    uint64_t value;  // the value so far; 0 until the first byte has been read
};

// Reader states of a string literal.
enum : uint8_t {
    FNR_PREFIXED_STR_START = 0,
    FNR_PREFIXED_STR_LEN = 1,
    FNR_PREFIXED_STR_BYTES = 2,
    FNR_PREFIXED_STR_DONE = 3,
};

// State of one string-literal read.
struct fnr_prefixed_str_t {
    uint8_t huffman;              // the H bit as read (masked, not shifted down); 0 for a plain string
    fnr_prefixed_int_t length;    // the string length (encoded length for a Huffman string)
    uint64_t consumed;            // Huffman: encoded bytes decoded so far
    fnr_byte_buf_t *buffer;       // owned; the decoded bytes, NUL-terminated once complete
    uint8_t state;                // FNR_PREFIXED_STR_*
    fnr_huffman_dec_ctx_t huffman_state;
    uint64_t max_len;             // largest decoded length accepted
};

// fnr_prefixed_int_init: prepares st for a new integer with an N-bit prefix (shift 0, value 0).
void fnr_prefixed_int_init(fnr_prefixed_int_t *st, uint8_t prefix);

// fnr_prefixed_int_read: consumes bytes of the integer from [begin, end). *finished is set once it
// is complete, and st->value then holds it; an integer cut short keeps its progress in st and all
// the input counts as consumed. Returns the bytes consumed (0 for empty input); -900
// (FNR_QPACK_EINT_OVERFLOW) for a value above 2^62 - 1 or a continuation past 63 bits.
[[nodiscard]] int64_t fnr_prefixed_int_read(fnr_prefixed_int_t *st, const uint8_t *begin, const uint8_t *end,
                                            bool *finished);

// fnr_prefixed_int_len: the encoded length in bytes of value with an N-bit prefix.
[[nodiscard]] size_t fnr_prefixed_int_len(uint64_t value, uint8_t prefix);

// fnr_prefixed_int_put: writes value with an N-bit prefix at pos (fnr_prefixed_int_len bytes),
// keeping the bits of the first byte above the prefix as the caller put them. Returns the position
// after the integer.
uint8_t *fnr_prefixed_int_put(uint8_t *pos, uint64_t value, uint8_t prefix);

// fnr_prefixed_str_create: a string reader whose buffer starts with buf_size bytes and may grow to
// the larger of buf_size and max_len + 1 (room for the NUL). The caller initialises it with
// fnr_prefixed_str_init. Returns NULL when out of memory.
[[nodiscard]] fnr_prefixed_str_t *fnr_prefixed_str_create(uint64_t buf_size, uint64_t max_len);

// fnr_prefixed_str_init: prepares the reader for a new string with an N-bit length prefix (the H
// bit is bit N) and empties its buffer.
void fnr_prefixed_str_init(fnr_prefixed_str_t *str, uint8_t prefix);

// fnr_prefixed_str_read: consumes bytes of the string literal from in (len bytes). *finished is
// set once it is complete: str->buffer then holds the decoded bytes, followed by a NUL not counted
// in its length. Returns the bytes consumed by this call, or -900 (integer overflow), -512
// (FNR_QPACK_ESTR_TOO_LONG: longer than max_len, a Huffman form longer than 2 x max_len, or the
// buffer cannot grow), -914 / -915 (bad Huffman code), -912 (FNR_QPACK_ESTATE: reader in an
// invalid state), or the buffer's -603 when the NUL cannot be stored. After a failure the reader
// must be initialised again.
[[nodiscard]] int64_t fnr_prefixed_str_read(fnr_prefixed_str_t *str, const uint8_t *in, size_t len, bool *finished);

// fnr_prefixed_str_free: frees the reader and its buffer; NULL is accepted.
void fnr_prefixed_str_free(fnr_prefixed_str_t *str);

// fnr_prefixed_str_write: appends the string literal of len bytes at s to buf with an N-bit length
// prefix (N from 1 to 7): Huffman-coded when that is strictly shorter, else plain. The byte at
// buf->len carries the caller's pattern bits above the H bit (bit N), which are kept; H is set or
// cleared. Returns 0; -611 (FNR_EPARAM) for a prefix outside 1 to 7 (no room for the H bit); -603
// (FNR_ENOMEM) from the buffer, which is then unchanged.
[[nodiscard]] int fnr_prefixed_str_write(fnr_byte_buf_t *buf, const uint8_t *s, size_t len, uint8_t prefix);
