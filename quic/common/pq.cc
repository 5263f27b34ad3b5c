/*
 * Keeps fixed-size elements in a binary heap stored in one growable array, ordered by the 64-bit
 * key in the first eight bytes of each element. Push appends and sifts up; pop and remove move the
 * last element into the gap and sift it both ways. The caller's cmp decides the order, and the
 * optional update_index callback is told whenever an element lands in a position, so owners can
 * later remove or re-key by index. Elements are moved as raw bytes, so pointers to them do not
 * survive changes to the heap.
 */
#include "quic/common/pq.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "quic/common/log.h"
#include "quic/include/fnr_result.h"

namespace {

void *sys_malloc(void *, size_t size)
{
    return std::malloc(size);
}

void sys_free(void *, void *ptr)
{
    std::free(ptr);
}

// Does no bounds check; fill_hole relies on this to read the slot just past the lowered count.
uint8_t *at(const fnr_pq_t *pq, uint64_t i)
{
    return pq->elements + i * pq->element_size;
}

uint64_t key_at(const fnr_pq_t *pq, uint64_t i)
{
    return fnr_pq_element_key(at(pq, i));
}

void placed(fnr_pq_t *pq, uint64_t i)
{
    if (pq->update_index != nullptr) {
        (void)pq->update_index(pq, at(pq, i));
    }
}

// Both elements must be reported after the bytes are exchanged, or an owner would keep a stale
// index.
void swap_elements(fnr_pq_t *pq, uint64_t i, uint64_t j)
{
    uint8_t *a = at(pq, i);
    std::swap_ranges(a, a + pq->element_size, at(pq, j));
    placed(pq, i);
    placed(pq, j);
}

// cmp(parent, child) being true means the child belongs above, so a less-than cmp puts the largest
// key on top and a greater-than cmp the smallest. Equal keys stay put. Position 5 is compared with
// its parent 2, then with 0.
uint64_t sift_up(fnr_pq_t *pq, uint64_t i)
{
    while (i > 0) {
        const uint64_t parent = (i - 1) / 2;
        if (!pq->cmp(key_at(pq, parent), key_at(pq, i))) {
            break;
        }
        swap_elements(pq, parent, i);
        i = parent;
    }
    return i;
}

uint64_t sift_down(fnr_pq_t *pq, uint64_t i)
{
    while (2 * i + 1 < pq->count) {
        uint64_t child = 2 * i + 1;
        // Picks the child that belongs higher, since the one swapped up becomes the parent of the
        // other. The first test covers a last parent with a single child.
        if (child + 1 < pq->count && pq->cmp(key_at(pq, child), key_at(pq, child + 1))) {
            child++;
        }
        if (!pq->cmp(key_at(pq, i), key_at(pq, child))) {
            break;
        }
        swap_elements(pq, i, child);
        i = child;
    }
    return i;
}

// Fills the hole at position i (count already lowered) with the last element and restores order.
void fill_hole(fnr_pq_t *pq, uint64_t i)
{
    if (i == pq->count) {
        return; // the removed element was the last one: nothing to move
    }
    std::memcpy(at(pq, i), at(pq, pq->count), static_cast<size_t>(pq->element_size));
    placed(pq, i);
    // The last element may come from another branch and belong above the hole. With smallest on
    // top and keys 1, 10, 2, 11, 12, 3, 4, removing index 3 puts 4 under 10, so it must go up to
    // index 1. If it sinks instead, the upward pass stops at once.
    sift_up(pq, sift_down(pq, i));
}

} // namespace

const fnr_allocator_t fnr_default_allocator = {sys_malloc, sys_free, nullptr};

fnr_pq_t *fnr_pq_create(uint64_t capacity, uint64_t element_size, fnr_pq_cmp_pt cmp,
                        fnr_pq_update_index_pt update_index, const fnr_allocator_t *allocator)
{
    if (capacity == 0 || element_size < sizeof(uint64_t) || cmp == nullptr) {
        return nullptr;
    }
    // Keeps the byte count of the array from wrapping around to a small allocation.
    if (capacity > SIZE_MAX / element_size) {
        return nullptr;
    }
    const fnr_allocator_t &a = allocator != nullptr ? *allocator : fnr_default_allocator;
    auto *pq = static_cast<fnr_pq_t *>(a.malloc(a.opaque, sizeof(fnr_pq_t)));
    if (pq == nullptr) {
        return nullptr;
    }
    pq->elements = static_cast<uint8_t *>(a.malloc(a.opaque, static_cast<size_t>(capacity * element_size)));
    if (pq->elements == nullptr) {
        a.free(a.opaque, pq);
        return nullptr;
    }
    pq->element_size = element_size;
    pq->count = 0;
    pq->capacity = capacity;
    // The allocator is copied, so the caller's struct may go away, but whatever opaque refers to
    // must last until fnr_pq_destroy.
    pq->allocator = a;
    pq->cmp = cmp;
    pq->update_index = update_index;
    return pq;
}

void fnr_pq_destroy(fnr_pq_t *pq)
{
    if (pq == nullptr) {
        return;
    }
    const fnr_allocator_t a = pq->allocator;
    a.free(a.opaque, pq->elements);
    a.free(a.opaque, pq);
}

// Copies the element in, doubling the array when it is full: capacity 8 becomes 16. If growth
// fails, the heap is unchanged and FNR_ENOMEM is returned. The element must not point into this
// heap, whose old array is freed before the copy.
int fnr_pq_push(fnr_pq_t *pq, const void *element, fnr_log_t *log)
{
    if (pq->count == pq->capacity) {
        uint8_t *grown = nullptr;
        if (pq->capacity <= SIZE_MAX / 2 / pq->element_size) {
            grown = static_cast<uint8_t *>(
                pq->allocator.malloc(pq->allocator.opaque, static_cast<size_t>(2 * pq->capacity * pq->element_size)));
        }
        if (grown == nullptr) {
            fnr_log(FNR_LOG_ERROR, log, "|fnr_pq_push error|count:%uz|capacity:%uz|", static_cast<size_t>(pq->count),
                    static_cast<size_t>(pq->capacity));
            return FNR_ENOMEM;
        }
        std::memcpy(grown, pq->elements, static_cast<size_t>(pq->count * pq->element_size));
        pq->allocator.free(pq->allocator.opaque, pq->elements);
        pq->elements = grown;
        pq->capacity *= 2;
    }
    const uint64_t i = pq->count;
    std::memcpy(at(pq, i), element, static_cast<size_t>(pq->element_size));
    // Reports the starting position even if no swap follows; sift_up reports later moves.
    placed(pq, i);
    pq->count++;
    sift_up(pq, i);
    return FNR_OK;
}

void *fnr_pq_top(const fnr_pq_t *pq)
{
    return pq->count == 0 ? nullptr : pq->elements;
}

void fnr_pq_pop(fnr_pq_t *pq)
{
    if (pq->count == 0) {
        return;
    }
    pq->count--;
    fill_hole(pq, 0);
}

int fnr_pq_remove(fnr_pq_t *pq, uint64_t index)
{
    if (index >= pq->count) {
        return FNR_EPARAM;
    }
    pq->count--;
    fill_hole(pq, index);
    return FNR_OK;
}

// Overwrites only the key bytes and leaves the rest of the element alone. The new key may rank
// higher or lower, hence both sifts.
int fnr_pq_update_key(fnr_pq_t *pq, uint64_t index, uint64_t key)
{
    if (index >= pq->count) {
        return FNR_EPARAM;
    }
    std::memcpy(at(pq, index), &key, sizeof key);
    sift_up(pq, sift_down(pq, index));
    return FNR_OK;
}

void *fnr_pq_element(const fnr_pq_t *pq, uint64_t index)
{
    return index < pq->count ? at(pq, index) : nullptr;
}

// Needs a pointer into the current array and does not check it. With 24-byte elements, an offset
// of 72 gives index 3.
uint64_t fnr_pq_element_index(const fnr_pq_t *pq, const void *element)
{
    return static_cast<uint64_t>(static_cast<const uint8_t *>(element) - pq->elements) / pq->element_size;
}

uint64_t fnr_pq_element_key(const void *element)
{
    uint64_t key;
    std::memcpy(&key, element, sizeof key);
    return key;
}

uint64_t fnr_pq_size(const fnr_pq_t *pq)
{
    return pq->count;
}

#ifndef NDEBUG
// Returns at the first bad position, storing it when bad_pos is given; a bad count or missing
// array reports the count instead. An element for which get_index returns false is not checked for
// its recorded index.
int fnr_pq_check_invariants(const fnr_pq_t *pq, fnr_pq_get_index_pt get_index, uint64_t *bad_pos)
{
    auto fail = [bad_pos](uint64_t pos) {
        if (bad_pos != nullptr) {
            *bad_pos = pos;
        }
        return FNR_EPARAM;
    };
    if (pq->count > pq->capacity || pq->elements == nullptr) {
        return fail(pq->count);
    }
    for (uint64_t i = 0; i < pq->count; i++) {
        if (i > 0 && pq->cmp(key_at(pq, (i - 1) / 2), key_at(pq, i))) {
            return fail(i);
        }
        uint64_t recorded = 0;
        if (get_index != nullptr && get_index(pq, at(pq, i), &recorded) && recorded != i) {
            return fail(i);
        }
    }
    return FNR_OK;
}
#endif
