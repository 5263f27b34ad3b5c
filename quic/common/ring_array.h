// A double-ended ring of fixed-size elements addressed by logical index (0 = front). The capacity
// is a power of two, so logical index i lives in slot (start + i) & mask. Elements move only in a
// resize. No internal logging.
#pragma once

#include <cstddef>
#include <cstdint>

struct fnr_ring_array_t {
    uint8_t *buf;       // owned block of capacity * elem_size bytes; NULL for an element size of 0
    uint64_t elem_size;
    uint64_t capacity;  // a power of two (0 without a block)
    uint64_t count;     // elements held
    uint64_t start;     // slot of the front element
    uint64_t mask;      // capacity - 1
};

// fnr_ring_array_create: an empty ring with room for the smallest power of two at or above capacity
// (at least 1) elements of elem_size bytes. An element size of 0 gives a ring of capacity 0 on which
// every push fails. Returns NULL for a capacity above 2^63, a block that does not fit in memory, or
// when out of memory.
[[nodiscard]] fnr_ring_array_t *fnr_ring_array_create(uint64_t capacity, uint64_t elem_size);

// fnr_ring_array_free: frees the block and the ring; NULL is accepted.
void fnr_ring_array_free(fnr_ring_array_t *ring);

// fnr_ring_array_size: the number of elements held.
[[nodiscard]] uint64_t fnr_ring_array_size(const fnr_ring_array_t *ring);

// fnr_ring_array_full: true when count has reached capacity.
[[nodiscard]] bool fnr_ring_array_full(const fnr_ring_array_t *ring);

// fnr_ring_array_get: the element at logical index i, or NULL when i is not below count.
[[nodiscard]] void *fnr_ring_array_get(const fnr_ring_array_t *ring, uint64_t i);

// fnr_ring_array_front: the front element, or NULL when the ring is empty.
[[nodiscard]] void *fnr_ring_array_front(const fnr_ring_array_t *ring);

// fnr_ring_array_push_back: adds a slot after the last element and returns it (contents undefined,
// filled by the caller), or NULL when the ring is full.
[[nodiscard]] void *fnr_ring_array_push_back(fnr_ring_array_t *ring);

// fnr_ring_array_push_front: adds a slot before the front element and returns it, or NULL when the
// ring is full.
[[nodiscard]] void *fnr_ring_array_push_front(fnr_ring_array_t *ring);

// fnr_ring_array_pop_front: drops the front element. Returns -1 when the ring is empty.
[[nodiscard]] int fnr_ring_array_pop_front(fnr_ring_array_t *ring);

// fnr_ring_array_pop_back: drops the last element. Returns -1 when the ring is empty.
[[nodiscard]] int fnr_ring_array_pop_back(fnr_ring_array_t *ring);

// fnr_ring_array_erase_from: drops the elements from logical index i to the back (count = i).
// Returns -1 when i is not below count.
[[nodiscard]] int fnr_ring_array_erase_from(fnr_ring_array_t *ring, uint64_t i);

// fnr_ring_array_resize: grows the ring to the next power of two at or above capacity, the elements
// moved in logical order to slots 0 onwards; nothing changes when the ring is already that large.
// Returns -611 (FNR_EPARAM) when capacity is below count or the ring has an element size of 0;
// -603 (FNR_ENOMEM) for a capacity above 2^63 or when out of memory (the ring is then unchanged).
[[nodiscard]] int fnr_ring_array_resize(fnr_ring_array_t *ring, uint64_t capacity);

// fnr_ring_array_clear: zeroes the whole block and empties the ring.
void fnr_ring_array_clear(fnr_ring_array_t *ring);
