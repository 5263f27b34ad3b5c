/*
 * Implements a growable double-ended queue over one block, tracked by start and count. Logical
 * positions are masked into slots, so pushes and pops at either end change just these two numbers
 * and move no element. A push reserves a slot and returns its address for the caller to fill. A
 * full ring refuses pushes rather than growing; the caller resizes first, which moves the elements
 * to a new block and makes earlier element pointers invalid.
 */
#include "quic/common/ring_array.h"

#include <cstdlib>
#include <cstring>

#include "quic/include/fnr_result.h"

namespace {

constexpr uint64_t kMaxCapacity = 1ULL << 63;

// Rounds up to a power of two: 0 and 1 give 1, 5 gives 8. n must not exceed kMaxCapacity; above
// 2^63 the shift would push out the single set bit, p would become 0 and the loop would not end.
uint64_t next_pow2(uint64_t n)
{
    uint64_t p = 1;
    while (p < n) {
        p <<= 1;
    }
    return p;
}

// A zeroed block of cap elements, or NULL when it does not fit or memory runs out.
uint8_t *alloc_block(uint64_t cap, uint64_t elem_size)
{
    // Dividing instead of multiplying keeps the check itself from overflowing; elem_size must not
    // be 0 here.
    if (cap > SIZE_MAX / elem_size) {
        return nullptr;
    }
    return static_cast<uint8_t *>(std::calloc(static_cast<size_t>(cap), static_cast<size_t>(elem_size)));
}

uint8_t *slot(const fnr_ring_array_t *ring, uint64_t i)
{
    // With capacity 8 and start 6, logical index 3 is 6 + 3 = 9, and 9 & 7 gives slot 1.
    return ring->buf + ((ring->start + i) & ring->mask) * ring->elem_size;
}

} // namespace

fnr_ring_array_t *fnr_ring_array_create(uint64_t capacity, uint64_t elem_size)
{
    if (capacity > kMaxCapacity) {
        return nullptr;
    }
    auto *ring = static_cast<fnr_ring_array_t *>(std::calloc(1, sizeof(fnr_ring_array_t)));
    if (ring == nullptr) {
        return nullptr;
    }
    ring->elem_size = elem_size;
    if (elem_size == 0) {
        ring->mask = UINT64_MAX; // capacity 0: every push fails
        return ring;
    }
    const uint64_t cap = next_pow2(capacity);
    ring->buf = alloc_block(cap, elem_size);
    if (ring->buf == nullptr) {
        std::free(ring);
        return nullptr;
    }
    ring->capacity = cap;
    ring->mask = cap - 1;
    return ring;
}

void fnr_ring_array_free(fnr_ring_array_t *ring)
{
    if (ring == nullptr) {
        return;
    }
    std::free(ring->buf);
    std::free(ring);
}

uint64_t fnr_ring_array_size(const fnr_ring_array_t *ring)
{
    return ring->count;
}

bool fnr_ring_array_full(const fnr_ring_array_t *ring)
{
    return ring->count >= ring->capacity;
}

void *fnr_ring_array_get(const fnr_ring_array_t *ring, uint64_t i)
{
    return i < ring->count ? slot(ring, i) : nullptr;
}

void *fnr_ring_array_front(const fnr_ring_array_t *ring)
{
    return fnr_ring_array_get(ring, 0);
}

void *fnr_ring_array_push_back(fnr_ring_array_t *ring)
{
    if (fnr_ring_array_full(ring)) {
        return nullptr;
    }
    ring->count++;
    return slot(ring, ring->count - 1);
}

void *fnr_ring_array_push_front(fnr_ring_array_t *ring)
{
    if (fnr_ring_array_full(ring)) {
        return nullptr;
    }
    // From start 0 the subtraction wraps to the largest uint64_t, and the mask turns that into the
    // last slot, 7 for a capacity of 8.
    ring->start = (ring->start - 1) & ring->mask;
    ring->count++;
    return slot(ring, 0);
}

int fnr_ring_array_pop_front(fnr_ring_array_t *ring)
{
    if (ring->count == 0) {
        return -1;
    }
    ring->start = (ring->start + 1) & ring->mask;
    ring->count--;
    return 0;
}

int fnr_ring_array_pop_back(fnr_ring_array_t *ring)
{
    if (ring->count == 0) {
        return -1;
    }
    ring->count--;
    return 0;
}

int fnr_ring_array_erase_from(fnr_ring_array_t *ring, uint64_t i)
{
    if (i >= ring->count) {
        return -1;
    }
    // The front stays where it is, so cutting the tail needs just a smaller count; i = 0 empties
    // the ring.
    ring->count = i;
    return 0;
}

int fnr_ring_array_resize(fnr_ring_array_t *ring, uint64_t capacity)
{
    if (capacity < ring->count) {
        return FNR_EPARAM;
    }
    if (capacity <= ring->capacity) {
        return FNR_OK;
    }
    if (ring->elem_size == 0) {
        return FNR_EPARAM;
    }
    if (capacity > kMaxCapacity) {
        return FNR_ENOMEM;
    }
    const uint64_t cap = next_pow2(capacity);
    uint8_t *block = alloc_block(cap, ring->elem_size);
    if (block == nullptr) {
        return FNR_ENOMEM;
    }
    // Front to back: the part up to the block's end, then the wrapped part from slot 0.
    const uint64_t first = ring->capacity - ring->start < ring->count ? ring->capacity - ring->start : ring->count;
    // With capacity 4, start 3 and count 3, first is 1: old slot 3 goes to new slot 0, then old
    // slots 0 and 1 go to new slots 1 and 2.
    if (first > 0) {
        std::memcpy(block, slot(ring, 0), static_cast<size_t>(first * ring->elem_size));
    }
    if (ring->count > first) {
        std::memcpy(block + first * ring->elem_size, ring->buf,
                    static_cast<size_t>((ring->count - first) * ring->elem_size));
    }
    std::free(ring->buf);
    ring->buf = block;
    ring->capacity = cap;
    ring->mask = cap - 1;
    ring->start = 0;
    return FNR_OK;
}

void fnr_ring_array_clear(fnr_ring_array_t *ring)
{
    // A ring with an element size of 0 has no block to zero.
    if (ring->buf != nullptr) {
        std::memset(ring->buf, 0, static_cast<size_t>(ring->capacity * ring->elem_size));
    }
    ring->count = 0;
    ring->start = 0;
}
