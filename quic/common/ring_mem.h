// A byte ring addressed by absolute offsets that only grow: the byte at offset x lives at index
// x & mask, and an offset returned by an enqueue names the same bytes until they are dequeued,
// also across a resize. The capacity is a power of two (0 before the first resize). No internal
// logging.
#pragma once

#include <cstddef>
#include <cstdint>

struct fnr_ring_mem_t {
    uint8_t *buf;      // owned block, capacity bytes
    uint64_t capacity; // a power of two, or 0
    uint64_t mask;     // capacity - 1 (all ones while the capacity is 0)
    uint64_t used;     // bytes held
    uint64_t start;    // absolute offset of the first byte held
    uint64_t end;      // absolute offset just past the last byte held
};

// fnr_ring_mem_create: an empty ring of the smallest power of two at or above capacity bytes (no
// block for a capacity of 0). Returns NULL above 2^63 or when out of memory.
[[nodiscard]] fnr_ring_mem_t *fnr_ring_mem_create(uint64_t capacity);

// fnr_ring_mem_free: frees the block and the ring; NULL is accepted.
void fnr_ring_mem_free(fnr_ring_mem_t *ring);

// fnr_ring_mem_used_size: the bytes held.
[[nodiscard]] uint64_t fnr_ring_mem_used_size(const fnr_ring_mem_t *ring);

// fnr_ring_mem_resize: grows the block to the next power of two at or above capacity; every held
// byte keeps its absolute offset. Returns 0 without change when the ring is already that large;
// -611 (FNR_EPARAM) when capacity is below used or above 2^63; -603 (FNR_ENOMEM) when out of memory
// (the ring is then unchanged).
[[nodiscard]] int fnr_ring_mem_resize(fnr_ring_mem_t *ring, uint64_t capacity);

// fnr_ring_mem_enqueue: appends len bytes at end and stores their absolute offset in *offset.
// Returns -613 (FNR_ELIMIT) when fewer than len bytes are free (the ring is then unchanged).
[[nodiscard]] int fnr_ring_mem_enqueue(fnr_ring_mem_t *ring, const uint8_t *data, uint64_t len, uint64_t *offset);

// fnr_ring_mem_dequeue: drops len bytes from the front. Returns -611 (FNR_EPARAM) unless offset
// equals start and len is at most used.
[[nodiscard]] int fnr_ring_mem_dequeue(fnr_ring_mem_t *ring, uint64_t offset, uint64_t len);

// fnr_ring_mem_undo: takes back the last enqueue or dequeue. An offset below start undoes a dequeue
// of len bytes at that offset (only while those bytes have not been overwritten: free space of at
// least len and start - len == offset); any other offset undoes an enqueue (used at least len and
// end - len == offset). Returns -611 (FNR_EPARAM) when the conditions do not hold.
[[nodiscard]] int fnr_ring_mem_undo(fnr_ring_mem_t *ring, uint64_t offset, uint64_t len);

// fnr_ring_mem_copy: copies the len held bytes at offset into dst (dst_size bytes), joining the two
// pieces of a wrapped range. Returns -600 (FNR_ENOBUF) when dst_size is below len; -611
// (FNR_EPARAM) unless start <= offset and offset + len <= end.
[[nodiscard]] int fnr_ring_mem_copy(const fnr_ring_mem_t *ring, uint64_t offset, uint64_t len, uint8_t *dst,
                                    size_t dst_size);

// fnr_ring_mem_cmp: 0 when the len held bytes at offset equal data, 1 when they differ. Returns
// -611 (FNR_EPARAM) for a len of 0 or a range outside [start, end).
[[nodiscard]] int fnr_ring_mem_cmp(const fnr_ring_mem_t *ring, uint64_t offset, const uint8_t *data, uint64_t len);
