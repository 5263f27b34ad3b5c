// Per-connection memory pool.
#include "quic/transport/memory_pool.h"

#include <cstdlib>
#include <cstring>

// fnr_create_pool places the free space with this constant, not with sizeof, so the two must
// agree. Seven 8-byte words give 56; a target with 4-byte pointers fails to compile here.
static_assert(sizeof(fnr_memory_pool_t) == FNR_MEMORY_POOL_HEADER_SIZE);
static_assert(sizeof(fnr_pool_large_t) <= FNR_MEMORY_POOL_LARGE_HEADER);

namespace {

uint8_t *align_up(uint8_t *p)
{
    const uintptr_t v = reinterpret_cast<uintptr_t>(p);
    // Adding 15 and clearing the low four bits rounds up: 56 becomes 64, while 64 stays 64.
    return reinterpret_cast<uint8_t *>((v + (FNR_MEMORY_POOL_ALIGN - 1)) & ~static_cast<uintptr_t>(FNR_MEMORY_POOL_ALIGN - 1));
}

size_t block_size(const fnr_memory_pool_t *pool)
{
    // The block size is not stored, so it is recovered as the distance from the header to `end`.
    return static_cast<size_t>(pool->end - reinterpret_cast<const uint8_t *>(pool));
}

void *alloc_small(fnr_memory_pool_t *pool, size_t size)
{
    for (fnr_memory_pool_t *b = pool->current; b != nullptr; b = b->next) {
        uint8_t *m = align_up(b->last);
        // Rounding can carry `m` past `end`. The first test must come before the subtraction,
        // whose negative result would turn into a huge size_t.
        if (m <= b->end && static_cast<size_t>(b->end - m) >= size) {
            b->last = m + size;
            return m;
        }
    }
    // No block has room: append a new one of the first block's size.
    const size_t psize = block_size(pool);
    auto *nb = static_cast<fnr_memory_pool_t *>(malloc(psize));
    if (nb == nullptr) return nullptr;
    memset(nb, 0, sizeof(*nb));
    nb->end = reinterpret_cast<uint8_t *>(nb) + psize;
    uint8_t *m = align_up(reinterpret_cast<uint8_t *>(nb) + sizeof(fnr_memory_pool_t));
    // Rounding takes up to 15 bytes, so a request just under `max` may not fit even an empty
    // block. The block is freed before anything links to it.
    if (m > nb->end || static_cast<size_t>(nb->end - m) < size) {
        free(nb);
        return nullptr;
    }
    nb->last = m + size;

    fnr_memory_pool_t *b = pool->current;
    for (; b->next != nullptr; b = b->next) {
        // The fifth failure moves `current` on. The walk stops at the last block without counting
        // it, so `current` never becomes null.
        if (++b->failed > FNR_MEMORY_POOL_MAX_FAILED) pool->current = b->next;
    }
    b->next = nb;
    return m;
}

void *alloc_large(fnr_memory_pool_t *pool, size_t size)
{
    // The size is stored in 32 bits, and the limit also keeps the sum below from wrapping where
    // size_t has 64 bits.
    if (size > UINT32_MAX) return nullptr;
    auto *raw = static_cast<uint8_t *>(malloc(size + FNR_MEMORY_POOL_LARGE_HEADER));
    if (raw == nullptr) return nullptr;
    auto *l = reinterpret_cast<fnr_pool_large_t *>(raw);
    l->next = pool->large;
    l->size = static_cast<uint32_t>(size);
    pool->large = l;
    return raw + FNR_MEMORY_POOL_LARGE_HEADER;
}

} // namespace

fnr_memory_pool_t *fnr_create_pool(size_t size)
{
    if (size <= FNR_MEMORY_POOL_HEADER_SIZE) return nullptr;
    auto *p = static_cast<fnr_memory_pool_t *>(malloc(size));
    if (p == nullptr) return nullptr;
    p->last = reinterpret_cast<uint8_t *>(p) + FNR_MEMORY_POOL_HEADER_SIZE;
    p->end = reinterpret_cast<uint8_t *>(p) + size;
    p->failed = 0;
    p->next = nullptr;
    p->current = p;
    p->large = nullptr;
    const size_t room = size - FNR_MEMORY_POOL_HEADER_SIZE;
    // A 1024-byte pool gets max 968; an 8192-byte pool is capped at 4096.
    p->max = room < FNR_MEMORY_POOL_MAX_SMALL ? room : FNR_MEMORY_POOL_MAX_SMALL;
    return p;
}

void fnr_destroy_pool(fnr_memory_pool_t *pool)
{
    if (pool == nullptr) return;
    for (fnr_memory_pool_t *b = pool->next; b != nullptr;) {
        fnr_memory_pool_t *n = b->next;
        free(b);
        b = n;
    }
    for (fnr_pool_large_t *l = pool->large; l != nullptr;) {
        fnr_pool_large_t *n = l->next;
        free(l);
        l = n;
    }
    // The first block goes last because its header holds the heads of both lists.
    free(pool);
}

void *fnr_palloc(fnr_memory_pool_t *pool, size_t size)
{
    if (pool == nullptr) return nullptr;
    // `max` is at least 1, so a zero-byte request is served from a block and consumes only
    // alignment padding.
    if (size < pool->max) return alloc_small(pool, size);
    return alloc_large(pool, size);
}

void *fnr_pcalloc(fnr_memory_pool_t *pool, size_t size)
{
    void *p = fnr_palloc(pool, size);
    if (p != nullptr) memset(p, 0, size);
    return p;
}
