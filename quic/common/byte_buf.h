// Growable byte buffer with an optional size limit. The block grows by powers of two, so appends
// cost amortised constant time; the consumer reads from `consumed` up to `len`. Blocks come from
// malloc, so a block detached with fnr_byte_buf_take is released with free().
#pragma once

#include <cstddef>
#include <cstdint>

// A max_size of all ones is no limit; a 0 found in max_size is read the same way.
#define FNR_BYTE_BUF_UNLIMITED UINT64_MAX

struct fnr_byte_buf_t {
    uint8_t *buf;      // owned block, capacity bytes
    uint64_t capacity; // size of the block
    uint64_t len;      // bytes written
    uint64_t consumed; // bytes of len already read by the consumer
    uint8_t fin;       // the stream end was seen with these bytes
    uint64_t max_size; // limit on capacity
};

// fnr_byte_buf_create: an empty, unlimited buffer with a block of capacity bytes (at least 1).
// Returns NULL when out of memory.
[[nodiscard]] fnr_byte_buf_t *fnr_byte_buf_create(uint64_t capacity);

// fnr_byte_buf_create_with_limit: as fnr_byte_buf_create with max_size = limit; a block larger
// than the limit is cut to exactly limit bytes. A limit of 0 gives an unlimited buffer with a
// 1-byte block. Returns NULL when out of memory.
[[nodiscard]] fnr_byte_buf_t *fnr_byte_buf_create_with_limit(uint64_t capacity, uint64_t limit);

// fnr_byte_buf_reserve: makes room for n more bytes after len, growing the block to the next power
// of two (or the limit, when that is smaller). Returns -603 (FNR_ENOMEM) when len + n exceeds the
// limit or memory runs out; the buffer is then unchanged.
[[nodiscard]] int fnr_byte_buf_reserve(fnr_byte_buf_t *b, uint64_t n);

// fnr_byte_buf_append: copies n bytes after len, growing as fnr_byte_buf_reserve does. An empty
// append does nothing. Returns -603 (FNR_ENOMEM) as reserve does; the buffer is then unchanged.
[[nodiscard]] int fnr_byte_buf_append(fnr_byte_buf_t *b, const uint8_t *data, uint64_t n);

// fnr_byte_buf_compact: moves the unconsumed bytes to the start of a new block sized to the next
// power of two at or above their count (at least 1, at most the limit); consumed becomes 0.
// Returns -611 (FNR_EPARAM) when consumed exceeds len; -603 (FNR_ENOMEM) when the bytes exceed the
// limit or memory runs out (the buffer is then unchanged).
[[nodiscard]] int fnr_byte_buf_compact(fnr_byte_buf_t *b);

// fnr_byte_buf_set_limit: sets max_size = limit; a larger block is cut to exactly limit bytes with
// its bytes kept (limit 0: unlimited with a 1-byte block). Returns -1 when len exceeds the limit,
// -603 (FNR_ENOMEM) when the smaller block cannot be allocated; the buffer is then unchanged.
[[nodiscard]] int fnr_byte_buf_set_limit(fnr_byte_buf_t *b, uint64_t limit);

// fnr_byte_buf_take: detaches and returns the block (NULL when there is none) and leaves the buffer
// empty without a block; the caller frees the block with free(). The limit is kept.
[[nodiscard]] uint8_t *fnr_byte_buf_take(fnr_byte_buf_t *b);

// fnr_byte_buf_clear: len, consumed and fin to 0; the block is kept.
void fnr_byte_buf_clear(fnr_byte_buf_t *b);

// fnr_byte_buf_free: frees the block and the buffer; NULL is accepted.
void fnr_byte_buf_free(fnr_byte_buf_t *b);
