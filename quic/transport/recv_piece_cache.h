// Cache of receive-buffer memory: the records and data buffers of stream reassembly pieces
// (fnr_stream_frame_t, quic/transport/stream.h).
//
// A receiver takes a piece for almost every packet and gives it back as soon as the
// application read it, so taking and giving back must not go to the heap each time (a
// malloc, a realloc per growth and a free per piece, and the allocator trimming and growing
// its heap under that churn). Buffers come in six size classes, 2 KiB to 64 KiB
// (FNR_STREAM_FRAME_MERGE_MAX, the largest piece); a buffer given back goes onto its class's
// free list and is handed out again, most recently given back first (warm in the cache). Each
// class keeps at most FNR_PIECE_CACHE_CLASS_BYTES bytes of free buffers; beyond that a buffer
// goes back to the heap, so what the cache holds is bounded whatever the peak was. Records
// are cached the same way (at most FNR_PIECE_CACHE_RECORDS).
//
// The cache is per thread (the stack is single-threaded; an engine stays on its thread) and
// is freed when the thread ends. Buffers larger than the largest class are plain heap blocks.
#pragma once

#include <cstddef>
#include <cstdint>

struct fnr_stream_frame_t;

#define FNR_PIECE_CACHE_MIN_BUF 2048u             // smallest class
#define FNR_PIECE_CACHE_CLASSES 6u                // 2, 4, 8, 16, 32, 64 KiB
#define FNR_PIECE_CACHE_CLASS_BYTES 524288u       // free bytes kept per class
#define FNR_PIECE_CACHE_RECORDS 1024u             // free records kept

// fnr_piece_buf_get: a buffer of at least `need` bytes (1 or more); *cap gets its size (the
// class, or need itself above the largest class). Contents undefined. NULL when memory is
// short.
uint8_t *fnr_piece_buf_get(uint32_t need, uint32_t *cap);
// fnr_piece_buf_cap: the size fnr_piece_buf_get gives for `need` bytes.
uint32_t fnr_piece_buf_cap(uint32_t need);
// fnr_piece_buf_put: gives back a buffer fnr_piece_buf_get returned with this cap. NULL does
// nothing.
void fnr_piece_buf_put(uint8_t *buf, uint32_t cap);

// fnr_piece_record_get: a zeroed record. NULL when memory is short.
fnr_stream_frame_t *fnr_piece_record_get();
// fnr_piece_record_put: gives back a record (out of every list; its buffer given back
// separately). NULL does nothing.
void fnr_piece_record_put(fnr_stream_frame_t *rec);

// What this thread's cache holds now (for tests and statistics).
struct fnr_piece_cache_stats_t {
    uint64_t free_bufs[FNR_PIECE_CACHE_CLASSES];
    uint64_t free_bytes;
    uint64_t free_records;
};
void fnr_piece_cache_stats(fnr_piece_cache_stats_t *out);
// fnr_piece_cache_trim: gives every free buffer and record of this thread's cache back to the
// heap.
void fnr_piece_cache_trim();
