// Per-connection memory pool.
//
// A connection allocates its long-lived parts (the connection record, the scheduler and
// reinjection states, ...) from one pool and never frees them alone: everything goes when the
// pool is destroyed with the connection. The pool starts as one heap block of the configured
// size whose first 56 bytes are the pool header; the rest is the first block's free space.
//
// Small requests (below `max`, which is min(size - 56, 4096)) are served from the blocks:
// starting at the current block, the first block whose free pointer, rounded up to 16 bytes,
// leaves room gets the request. When no block has room a new block of the same size is
// appended (its free space starts at its own header rounded up to 16 bytes); every block passed
// on the way to the end of the list counts one failure, and a block with more than 4 failures
// stops being the current block. Requests of `max` bytes or more are large allocations: one
// heap block each, linked at the head of the large list, the usable area 16 bytes in (so every
// pointer the pool returns is 16-byte aligned).
//
// The pool does not clear memory (fnr_pcalloc does). Single-threaded.
#pragma once

#include <cstddef>
#include <cstdint>

// Header of a large allocation: link, size; the usable area starts 16 bytes in.
struct fnr_pool_large_t {
    fnr_pool_large_t *next;
    uint32_t size;            // requested bytes
};

// The pool header, which is also the header of every block (seven words).
struct fnr_memory_pool_t {
    uint8_t *last;                 // first free byte of this block
    uint8_t *end;                  // end of this block
    uint64_t failed;               // times this block had no room (low 32 bits used)
    fnr_memory_pool_t *next;       // next block
    fnr_memory_pool_t *current;    // where searches start (first block only)
    fnr_pool_large_t *large;       // large allocations (first block only)
    size_t max;                    // requests below this are served from blocks
};

#define FNR_MEMORY_POOL_HEADER_SIZE 56u
#define FNR_MEMORY_POOL_MAX_SMALL 4096u
#define FNR_MEMORY_POOL_ALIGN 16u
#define FNR_MEMORY_POOL_MAX_FAILED 4u
#define FNR_MEMORY_POOL_LARGE_HEADER 16u

// fnr_create_pool: a pool whose blocks are `size` bytes. NULL when size is 56 or less or the
// heap allocation fails.
fnr_memory_pool_t *fnr_create_pool(size_t size);

// fnr_destroy_pool: frees the blocks, then the large allocations, then the first block. NULL is
// accepted.
void fnr_destroy_pool(fnr_memory_pool_t *pool);

// fnr_palloc: `size` bytes, 16-byte aligned, not cleared. NULL for a NULL pool or when the heap
// allocation of a new block or a large allocation fails.
void *fnr_palloc(fnr_memory_pool_t *pool, size_t size);

// fnr_pcalloc: fnr_palloc, cleared.
void *fnr_pcalloc(fnr_memory_pool_t *pool, size_t size);
