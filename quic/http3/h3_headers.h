// Header fields and header lists as applications hand them to the HTTP/3 stack and get them back,
// the check for connection-specific fields HTTP/3 must not carry, and header-name tokens.
//
// Ownership: a list the stack returns (a received header or trailer section) owns its array and,
// each allocated separately with malloc, every name and every value; fnr_http_headers_free
// releases them. A list an application passes in stays the application's: the stack only reads
// it and never frees it. Names and values are bytes with a length, not NUL-terminated.
#pragma once

#include <cstddef>
#include <cstdint>

#include "quic/include/fnr_h3.h"

// fnr_http_headers_init: allocates an array of capacity entries (none for capacity 0), count and
// total 0. Returns 0, or -800 (FNR_H3_ENOMEM) when the allocation fails (the list is then empty,
// capacity 0).
[[nodiscard]] int fnr_http_headers_init(fnr_http_headers_t *list, size_t capacity);

// fnr_http_headers_grow: moves the entries into a new array of capacity entries. Returns 0;
// -811 (FNR_H3_EPARAM) when capacity is below the count; -800 (FNR_H3_ENOMEM) when the allocation
// fails. On failure the list is left as it was.
[[nodiscard]] int fnr_http_headers_grow(fnr_http_headers_t *list, size_t capacity);

// fnr_http_headers_free: frees every entry's name and value, then the array; the list becomes
// empty (NULL array, count, capacity and total 0). Only for lists that own their bytes.
void fnr_http_headers_free(fnr_http_headers_t *list);

// fnr_http_headers_free_values: frees every entry's name and value; count and total become 0, the
// array is kept for reuse.
void fnr_http_headers_free_values(fnr_http_headers_t *list);

// fnr_http_headers_clear: empties the list record without freeing anything (initialises embedded
// lists).
void fnr_http_headers_clear(fnr_http_headers_t *list);

// fnr_h3_header_is_forbidden: true for a connection-specific field HTTP/3 must not carry: the names
// "proxy-connection", "keep-alive" and "transfer-encoding", and "te" unless its value is exactly
// "trailers". Names compare byte for byte (the send path lower-cases them first).
[[nodiscard]] bool fnr_h3_header_is_forbidden(const char *name, size_t name_len, const char *value,
                                              size_t value_len);

#define FNR_H3_HEADER_TOKEN_COUNT 52 // tokens 0 to 51
#define FNR_H3_HEADER_TOKEN_NONE 53  // a name outside the QPACK static table

// fnr_h3_header_name_token: the token of a field name: its position among the distinct names of the
// QPACK static table in order of first appearance (0 ":authority" to 51 "x-frame-options"), exact
// and byte for byte; FNR_H3_HEADER_TOKEN_NONE (53) for any other name.
[[nodiscard]] uint32_t fnr_h3_header_name_token(const char *name, size_t name_len);

// Byte-pointer forms for callers holding decoded bytes.
[[nodiscard]] inline bool fnr_h3_header_is_forbidden(const uint8_t *name, size_t name_len, const uint8_t *value,
                                                     size_t value_len)
{
    return fnr_h3_header_is_forbidden(reinterpret_cast<const char *>(name), name_len,
                                      reinterpret_cast<const char *>(value), value_len);
}
[[nodiscard]] inline uint32_t fnr_h3_header_name_token(const uint8_t *name, size_t name_len)
{
    return fnr_h3_header_name_token(reinterpret_cast<const char *>(name), name_len);
}
