// A binary min-heap of fixed-size elements that tells every element where it sits, so that an
// element can be removed or re-keyed in place without a search.
//
// Each element starts with its u64 key (the engine queues use 16-byte elements {key, conn}, the
// key a time in microseconds); the rest of the element is the caller's. `cmp` (a, b) returns true
// when a must sit below b; the engine's returns b < a, so the top holds the smallest key. The
// heap calls `update_index` for every element it places or moves, with a pointer into the element
// array; fnr_pq_element_index turns it into the position the owner records (the engine stores it
// in the connection's pq_index and skips elements without a connection). Element pointers stay
// valid only until the next push, pop, remove or re-key.
//
// The array doubles when a push finds it full and never shrinks. Equal keys come out in no
// particular order. Not thread-safe.
#pragma once

#include <cstddef>
#include <cstdint>

struct fnr_log_t;

// The allocator of the engine's containers. The engine's instance wraps malloc and free with a NULL
// opaque pointer (fnr_default_allocator).
struct fnr_allocator_t {
    void *(*malloc)(void *opaque, size_t size);
    void (*free)(void *opaque, void *ptr);
    void *opaque;
};

extern const fnr_allocator_t fnr_default_allocator;

struct fnr_pq_t;

// fnr_pq_cmp_pt: true when key a must sit below key b (for a min-heap: b < a).
using fnr_pq_cmp_pt = bool (*)(uint64_t a, uint64_t b);

// fnr_pq_update_index_pt: the element at `element` has just been placed or moved; its position is
// fnr_pq_element_index(pq, element). The return value is ignored. It must not change the queue.
using fnr_pq_update_index_pt = int (*)(fnr_pq_t *pq, void *element);

struct fnr_pq_t {
    uint8_t *elements;
    uint64_t element_size;
    uint64_t count;
    uint64_t capacity;
    fnr_allocator_t allocator;
    fnr_pq_cmp_pt cmp;
    fnr_pq_update_index_pt update_index; // NULL: nobody tracks positions
};

// fnr_pq_create: an empty queue with room for capacity elements of element_size bytes (at least
// the 8-byte key). allocator NULL means fnr_default_allocator. Returns NULL for a capacity of 0, an
// element size below 8, a missing cmp, a size that does not fit in memory, or when out of memory.
[[nodiscard]] fnr_pq_t *fnr_pq_create(uint64_t capacity, uint64_t element_size, fnr_pq_cmp_pt cmp,
                                      fnr_pq_update_index_pt update_index, const fnr_allocator_t *allocator);

// fnr_pq_destroy: frees the element array through the allocator, then the queue; NULL is accepted.
void fnr_pq_destroy(fnr_pq_t *pq);

// fnr_pq_push: copies the element_size bytes at element into the queue. A full queue doubles
// first; when that fails "|fnr_pq_push error|count:%uz|capacity:%uz|" is logged at error level to
// log (may be NULL) and -603 (FNR_ENOMEM) returned with the queue unchanged.
[[nodiscard]] int fnr_pq_push(fnr_pq_t *pq, const void *element, fnr_log_t *log);

// fnr_pq_top: the element with the smallest key, or NULL when the queue is empty.
[[nodiscard]] void *fnr_pq_top(const fnr_pq_t *pq);

// fnr_pq_pop: removes the top element; nothing when the queue is empty.
void fnr_pq_pop(fnr_pq_t *pq);

// fnr_pq_remove: removes the element at position index. Returns -611 (FNR_EPARAM) when index is
// not below count (nothing changes).
[[nodiscard]] int fnr_pq_remove(fnr_pq_t *pq, uint64_t index);

// fnr_pq_update_key: gives the element at position index a new key and moves it to its place.
// Returns -611 (FNR_EPARAM) when index is not below count.
[[nodiscard]] int fnr_pq_update_key(fnr_pq_t *pq, uint64_t index, uint64_t key);

// fnr_pq_element: the element at position index, or NULL when index is not below count.
[[nodiscard]] void *fnr_pq_element(const fnr_pq_t *pq, uint64_t index);

// fnr_pq_element_index: the position of an element pointer into the array.
[[nodiscard]] uint64_t fnr_pq_element_index(const fnr_pq_t *pq, const void *element);

// fnr_pq_element_key: the key of an element.
[[nodiscard]] uint64_t fnr_pq_element_key(const void *element);

// fnr_pq_size: the number of elements held.
[[nodiscard]] uint64_t fnr_pq_size(const fnr_pq_t *pq);

#ifndef NDEBUG
// fnr_pq_get_index_pt: the position the element's owner has recorded, into *index; false when the
// element has no owner to check (it is then skipped).
using fnr_pq_get_index_pt = bool (*)(const fnr_pq_t *pq, const void *element, uint64_t *index);

// fnr_pq_check_invariants (debug builds): checks count <= capacity, that no element sits below its
// parent, and, when get_index is given, that every owner records its element's position. Returns 0,
// or -611 (FNR_EPARAM) for the first violation found; *bad_pos (may be NULL) then holds the
// position of the offending element.
[[nodiscard]] int fnr_pq_check_invariants(const fnr_pq_t *pq, fnr_pq_get_index_pt get_index, uint64_t *bad_pos);
#endif
