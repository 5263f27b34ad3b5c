// Stack initialisation, heap wrappers and the nine fixed-size pools.
//
// Every fixed-size record of the stack (control blocks, segment records, reassembly records,
// fragment references, queue entries, bare packet-buffer headers) comes from a pool whose storage
// is reserved statically; pools never fall back to the heap and never give memory back. Only
// variable-size packet payloads come from the C library allocator.
#pragma once

#include <cstddef>
#include <cstdint>

enum vesk_pool_id : unsigned {
    VESK_POOL_TCP_PCB = 0,
    VESK_POOL_TCP_LISTEN_PCB = 1,
    VESK_POOL_TCP_SEGMENT = 2,
    VESK_POOL_IP4_REASSEMBLY = 3,
    VESK_POOL_FRAGMENT_REF = 4,
    VESK_POOL_ND_QUEUE = 5,
    VESK_POOL_IP6_REASSEMBLY = 6,
    VESK_POOL_PKTBUF_HEADER = 7,
    VESK_POOL_PKTBUF = 8,
    VESK_POOL_COUNT = 9,
};

// Element sizes reserved for records defined by the TCP layer; that layer checks with
// static_assert that its records fit.
inline constexpr uint16_t VESK_TCP_PCB_ELEM_SIZE = 384;
inline constexpr uint16_t VESK_TCP_LISTEN_PCB_ELEM_SIZE = 128;
inline constexpr uint16_t VESK_TCP_SEGMENT_ELEM_SIZE = 64;
// Payload bytes of one pool packet buffer.
inline constexpr uint16_t VESK_PKTBUF_POOL_PAYLOAD = 9000;

// vesk_pool_desc_t: one pool. Free elements are linked through their first word.
struct vesk_pool_desc_t {
    uint16_t elem_size;
    uint16_t elem_count;
    uint8_t *storage;
    void **free_head; // points to the word holding the first free element
};

// vesk_init: initialises the stack (memory, pools, interface layer, TCP layer). One call per
// process: a second call rebuilds every free list and loses every pooled object.
void vesk_init();

// vesk_mem_init: nothing to do for the C library allocator.
void vesk_mem_init();
// vesk_mem_malloc / vesk_mem_free / vesk_mem_calloc: the C library's; NULL on exhaustion.
void *vesk_mem_malloc(size_t size);
void vesk_mem_free(void *block);
void *vesk_mem_calloc(size_t count, size_t size);
// vesk_mem_trim: returns the block unchanged. Shrinking never moves a block, so pointers into a
// truncated heap buffer stay valid.
void *vesk_mem_trim(void *block, size_t new_size);

// vesk_pools_init: builds every pool's free list; the first allocation from a fresh pool returns
// its highest element.
void vesk_pools_init();
// vesk_pool_init: builds one pool's free list.
void vesk_pool_init(vesk_pool_desc_t *desc);

// vesk_pool_alloc: a free element of pool `id` (contents undefined), or NULL when id > 8 or the
// pool is empty.
[[nodiscard]] void *vesk_pool_alloc(unsigned id);
// vesk_pool_free: returns `elem` to pool `id` (last freed, first reused). NULL element or id > 8:
// nothing. The element is not checked against the pool.
void vesk_pool_free(unsigned id, void *elem);
// vesk_pool_alloc_desc / vesk_pool_free_desc: the same on a descriptor (NULL: NULL / nothing).
[[nodiscard]] void *vesk_pool_alloc_desc(vesk_pool_desc_t *desc);
void vesk_pool_free_desc(vesk_pool_desc_t *desc, void *elem);

// vesk_pool_desc: the descriptor of pool `id`, or NULL when id > 8.
const vesk_pool_desc_t *vesk_pool_desc(unsigned id);
// vesk_pool_available: number of free elements of pool `id` (0 for id > 8). Walks the free list;
// meant for diagnostics and tests.
unsigned vesk_pool_available(unsigned id);
