/*
 * Stores a byte stream in a power-of-two block, with start and end as running offsets that are
 * masked when memory is touched. Enqueue appends at end, dequeue moves start forward and undo
 * moves one of them back; used changes along with them and stays equal to end - start. Copy and
 * compare read a held range without consuming it. Wrapped ranges are split by for_each_piece, and
 * a full ring refuses data until the caller grows it.
 */
#include "quic/common/ring_mem.h"

#include <cstdlib>
#include <cstring>

#include "quic/include/fnr_result.h"

namespace {

constexpr uint64_t kMaxCapacity = 1ULL << 63;

// n must not exceed kMaxCapacity, or p would shift to 0 and the loop would not end; 0 gives 1 and
// 9 gives 16.
uint64_t next_pow2(uint64_t n)
{
    uint64_t p = 1;
    while (p < n) {
        p <<= 1;
    }
    return p;
}

// Compares len with the bytes left after offset instead of adding the two, so a huge len cannot
// wrap around and pass. Testing offset <= end first keeps that subtraction from going below 0.
bool in_range(const fnr_ring_mem_t *ring, uint64_t offset, uint64_t len)
{
    return offset >= ring->start && offset <= ring->end && len <= ring->end - offset;
}

// Visits the held range [offset, offset + len) as at most two contiguous pieces of the block.
template <typename F>
void for_each_piece(const fnr_ring_mem_t *ring, uint64_t offset, uint64_t len, F &&f)
{
    // With capacity 8, offset 6 and len 5, f gets 2 bytes at index 6 (done 0), then 3 bytes at
    // index 0 (done 2). len must not exceed the capacity, or indexes would repeat. A len of 0
    // skips the loop, so a ring without a block is not touched.
    uint64_t done = 0;
    while (done < len) {
        const uint64_t idx = (offset + done) & ring->mask;
        uint64_t n = ring->capacity - idx;
        if (n > len - done) {
            n = len - done;
        }
        f(ring->buf + idx, done, n);
        done += n;
    }
}

} // namespace

fnr_ring_mem_t *fnr_ring_mem_create(uint64_t capacity)
{
    if (capacity > kMaxCapacity) {
        return nullptr;
    }
    auto *ring = static_cast<fnr_ring_mem_t *>(std::calloc(1, sizeof(fnr_ring_mem_t)));
    if (ring == nullptr) {
        return nullptr;
    }
    ring->mask = UINT64_MAX;
    if (capacity == 0) {
        return ring;
    }
    if (fnr_ring_mem_resize(ring, capacity) != FNR_OK) {
        std::free(ring);
        return nullptr;
    }
    return ring;
}

void fnr_ring_mem_free(fnr_ring_mem_t *ring)
{
    if (ring == nullptr) {
        return;
    }
    std::free(ring->buf);
    std::free(ring);
}

uint64_t fnr_ring_mem_used_size(const fnr_ring_mem_t *ring)
{
    return ring->used;
}

int fnr_ring_mem_resize(fnr_ring_mem_t *ring, uint64_t capacity)
{
    if (ring->capacity >= capacity) {
        return FNR_OK;
    }
    if (capacity < ring->used || capacity > kMaxCapacity) {
        return FNR_EPARAM;
    }
    const uint64_t cap = next_pow2(capacity);
    if (cap > SIZE_MAX) {
        return FNR_ENOMEM;
    }
    auto *block = static_cast<uint8_t *>(std::malloc(static_cast<size_t>(cap)));
    if (block == nullptr) {
        return FNR_ENOMEM;
    }
    const uint64_t new_mask = cap - 1;
    // Each piece of the old block is contiguous; under the larger mask it wraps at most once.
    for_each_piece(ring, ring->start, ring->used, [&](const uint8_t *src, uint64_t at, uint64_t n) {
        // Offsets 14 to 18 sit at indexes 6, 7, 0, 1 and 2 of a block of 8; in a block of 16 they
        // go to 14, 15, 0, 1 and 2. start and end keep their values, since the new mask is enough
        // to find the bytes.
        const uint64_t idx = (ring->start + at) & new_mask;
        const uint64_t first = cap - idx < n ? cap - idx : n;
        std::memcpy(block + idx, src, static_cast<size_t>(first));
        std::memcpy(block, src + first, static_cast<size_t>(n - first));
    });
    std::free(ring->buf);
    ring->buf = block;
    ring->capacity = cap;
    ring->mask = new_mask;
    return FNR_OK;
}

int fnr_ring_mem_enqueue(fnr_ring_mem_t *ring, const uint8_t *data, uint64_t len, uint64_t *offset)
{
    if (ring->capacity - ring->used < len) {
        return FNR_ELIMIT;
    }
    // This range starts at end and is not held yet; the space check above keeps it from running
    // into the held bytes.
    for_each_piece(ring, ring->end, len, [&](uint8_t *dst, uint64_t at, uint64_t n) {
        std::memcpy(dst, data + at, static_cast<size_t>(n));
    });
    *offset = ring->end;
    ring->end += len;
    ring->used += len;
    return FNR_OK;
}

int fnr_ring_mem_dequeue(fnr_ring_mem_t *ring, uint64_t offset, uint64_t len)
{
    if (offset != ring->start || len > ring->used) {
        return FNR_EPARAM;
    }
    ring->start += len;
    ring->used -= len;
    return FNR_OK;
}

int fnr_ring_mem_undo(fnr_ring_mem_t *ring, uint64_t offset, uint64_t len)
{
    if (offset < ring->start) {
        // The dropped bytes are intact while nothing enqueued since has reused their indexes.
        if (ring->capacity - ring->used < len || ring->start - offset != len) {
            return FNR_EPARAM;
        }
        ring->start = offset;
        ring->used += len;
        return FNR_OK;
    }
    // Testing used first means end - len cannot fall below start. With end 20, taking back 5 bytes
    // needs offset 15, and end returns to 15.
    if (ring->used < len || ring->end - len != offset) {
        return FNR_EPARAM;
    }
    ring->end = offset;
    ring->used -= len;
    return FNR_OK;
}

int fnr_ring_mem_copy(const fnr_ring_mem_t *ring, uint64_t offset, uint64_t len, uint8_t *dst, size_t dst_size)
{
    if (dst_size < len) {
        return FNR_ENOBUF;
    }
    if (!in_range(ring, offset, len)) {
        return FNR_EPARAM;
    }
    for_each_piece(ring, offset, len, [&](const uint8_t *src, uint64_t at, uint64_t n) {
        std::memcpy(dst + at, src, static_cast<size_t>(n));
    });
    return FNR_OK;
}

int fnr_ring_mem_cmp(const fnr_ring_mem_t *ring, uint64_t offset, const uint8_t *data, uint64_t len)
{
    if (len == 0 || !in_range(ring, offset, len)) {
        return FNR_EPARAM;
    }
    int diff = 0;
    for_each_piece(ring, offset, len, [&](const uint8_t *src, uint64_t at, uint64_t n) {
        // Once a difference is found the other piece is skipped. The sign of memcmp is dropped, so
        // the result says nothing about order.
        if (diff == 0 && std::memcmp(src, data + at, static_cast<size_t>(n)) != 0) {
            diff = 1;
        }
    });
    return diff;
}
