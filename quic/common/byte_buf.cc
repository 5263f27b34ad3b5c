/*
 * Manages a malloc'd block that is filled at len and read from consumed. Reserve, compact and
 * set_limit each choose a size and share one helper that swaps in the new block, so when
 * allocation fails the old block and its counters stay as they were. Append goes through reserve;
 * after take has handed the block away, the next reserve allocates a fresh one.
 */
#include "quic/common/byte_buf.h"

#include <cstdlib>
#include <cstring>

#include "quic/include/fnr_result.h"

namespace {

// Doubling 2^63 once more would wrap to 0 and next_pow2 would never end, so sizes passed to it
// must not exceed this.
constexpr uint64_t kMaxBlock = 1ULL << 63;

// Smallest power of two at or above n (n at most 2^63), at least 1.
uint64_t next_pow2(uint64_t n)
{
    uint64_t p = 1;
    while (p < n) {
        p <<= 1;
    }
    return p;
}

uint64_t effective_limit(const fnr_byte_buf_t *b)
{
    return b->max_size == 0 ? FNR_BYTE_BUF_UNLIMITED : b->max_size;
}

// Replaces the block by one of size bytes holding the first keep bytes of the old one.
int replace_block(fnr_byte_buf_t *b, uint64_t size, const uint8_t *from, uint64_t keep)
{
    if (size > SIZE_MAX) {
        return FNR_ENOMEM;
    }
    auto *block = static_cast<uint8_t *>(std::malloc(static_cast<size_t>(size)));
    if (block == nullptr) {
        return FNR_ENOMEM;
    }
    if (keep > 0) {
        // from may point into the old block, as it does in compact, so the copy must come before
        // the free.
        std::memcpy(block, from, static_cast<size_t>(keep));
    }
    std::free(b->buf);
    b->buf = block;
    b->capacity = size;
    return FNR_OK;
}

} // namespace

fnr_byte_buf_t *fnr_byte_buf_create(uint64_t capacity)
{
    if (capacity == 0) {
        capacity = 1;
    }
    if (capacity > SIZE_MAX) {
        return nullptr;
    }
    auto *b = static_cast<fnr_byte_buf_t *>(std::calloc(1, sizeof(fnr_byte_buf_t)));
    if (b == nullptr) {
        return nullptr;
    }
    b->buf = static_cast<uint8_t *>(std::malloc(static_cast<size_t>(capacity)));
    if (b->buf == nullptr) {
        std::free(b);
        return nullptr;
    }
    b->capacity = capacity;
    b->max_size = FNR_BYTE_BUF_UNLIMITED;
    return b;
}

fnr_byte_buf_t *fnr_byte_buf_create_with_limit(uint64_t capacity, uint64_t limit)
{
    if (limit == 0) {
        return fnr_byte_buf_create(1);
    }
    fnr_byte_buf_t *b = fnr_byte_buf_create(limit < capacity ? limit : capacity);
    if (b != nullptr) {
        b->max_size = limit;
    }
    return b;
}

int fnr_byte_buf_reserve(fnr_byte_buf_t *b, uint64_t n)
{
    // Checked by subtraction, since len + n itself could wrap and look small enough.
    if (n > UINT64_MAX - b->len) {
        return FNR_ENOMEM;
    }
    const uint64_t need = b->len + n;
    if (b->capacity >= need) {
        return FNR_OK;
    }
    // A stored 0 becomes the unlimited value here, because the new size is the smaller of the
    // power and max_size. With len 10 and n 10, a 16-byte block grows to 32, or to 24 under a
    // limit of 24.
    b->max_size = effective_limit(b);
    const uint64_t limit = b->max_size < kMaxBlock ? b->max_size : kMaxBlock;
    if (limit < need) {
        return FNR_ENOMEM;
    }
    const uint64_t pow = next_pow2(need);
    return replace_block(b, pow < b->max_size ? pow : b->max_size, b->buf, b->len);
}

int fnr_byte_buf_append(fnr_byte_buf_t *b, const uint8_t *data, uint64_t n)
{
    if (n == 0) {
        return FNR_OK;
    }
    // data must not point into this buffer's own block: growing frees that block before the copy
    // below.
    int rc = fnr_byte_buf_reserve(b, n);
    if (rc != FNR_OK) {
        return rc;
    }
    std::memcpy(b->buf + b->len, data, static_cast<size_t>(n));
    b->len += n;
    return FNR_OK;
}

int fnr_byte_buf_compact(fnr_byte_buf_t *b)
{
    if (b->consumed > b->len) {
        return FNR_EPARAM;
    }
    const uint64_t left = b->len - b->consumed;
    const uint64_t limit = effective_limit(b);
    if (left > limit) {
        return FNR_ENOMEM;
    }
    // A power of two above the limit is cut to the limit: the bytes fit, so compacting works.
    uint64_t size = next_pow2(left);
    if (size > limit) {
        size = limit;
    }
    // With 100 bytes written and 70 consumed, the 30 left move to a 32-byte block.
    int rc = replace_block(b, size, b->buf == nullptr ? nullptr : b->buf + b->consumed, left);
    if (rc != FNR_OK) {
        return rc;
    }
    b->len = left;
    b->consumed = 0;
    return FNR_OK;
}

int fnr_byte_buf_set_limit(fnr_byte_buf_t *b, uint64_t limit)
{
    if (b->len > limit) {
        return -1;
    }
    const uint64_t block = limit == 0 ? 1 : limit;
    if (b->capacity > block) {
        // The limit is stored only after the swap succeeds, so a failed allocation leaves both
        // block and limit in place. All len bytes keep their offsets, so consumed stays valid.
        int rc = replace_block(b, block, b->buf, b->len);
        if (rc != FNR_OK) {
            return rc;
        }
    }
    b->max_size = limit == 0 ? FNR_BYTE_BUF_UNLIMITED : limit;
    return FNR_OK;
}

uint8_t *fnr_byte_buf_take(fnr_byte_buf_t *b)
{
    uint8_t *block = b->buf;
    b->buf = nullptr;
    b->capacity = 0;
    b->len = 0;
    b->consumed = 0;
    b->fin = 0;
    return block;
}

void fnr_byte_buf_clear(fnr_byte_buf_t *b)
{
    b->len = 0;
    b->consumed = 0;
    b->fin = 0;
}

void fnr_byte_buf_free(fnr_byte_buf_t *b)
{
    if (b == nullptr) {
        return;
    }
    std::free(b->buf);
    std::free(b);
}
