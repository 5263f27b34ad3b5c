/*
 * Recycles memory blocks through singly linked free lists held in one thread-local cache. A buffer
 * request is rounded up to a power-of-two size class and served from that class's list, or from
 * malloc when the list is empty; the matching put pushes the block back, or frees it when the list
 * is at its limit. The link lives inside the free block itself, so caching allocates nothing.
 * Callers must hand back the cap they were given, since it alone selects the list.
 */
#include "quic/transport/recv_piece_cache.h"

#include <cstdlib>
#include <cstring>

#include "quic/transport/stream.h"

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/asan_interface.h>
#define PIECE_POISON(p, n) ASAN_POISON_MEMORY_REGION((p), (n))
#define PIECE_UNPOISON(p, n) ASAN_UNPOISON_MEMORY_REGION((p), (n))
#else
#define PIECE_POISON(p, n) ((void)(p), (void)(n))
#define PIECE_UNPOISON(p, n) ((void)(p), (void)(n))
#endif

static_assert((FNR_PIECE_CACHE_MIN_BUF << (FNR_PIECE_CACHE_CLASSES - 1)) == FNR_STREAM_FRAME_MERGE_MAX,
              "the largest class holds the largest piece");

namespace {

// A free block: the first bytes of a cached buffer or record link it to the next one.
struct free_block_t {
    free_block_t *next;
};
// A cached record is overlaid with the link, so it must have room for one.
static_assert(sizeof(fnr_stream_frame_t) >= sizeof(free_block_t));

struct piece_cache_t {
    free_block_t *bufs[FNR_PIECE_CACHE_CLASSES] = {};
    uint32_t buf_count[FNR_PIECE_CACHE_CLASSES] = {};
    free_block_t *records = nullptr;
    uint32_t record_count = 0;
    bool gone = false;   // the thread is ending: everything given back goes to the heap

    piece_cache_t() = default;
    piece_cache_t(const piece_cache_t &) = delete;
    piece_cache_t &operator=(const piece_cache_t &) = delete;
    ~piece_cache_t()
    {
        trim();
        gone = true;
    }

    void trim()
    {
        for (uint32_t c = 0; c < FNR_PIECE_CACHE_CLASSES; c++) {
            drain(&bufs[c]);
            buf_count[c] = 0;
        }
        drain(&records);
        record_count = 0;
    }

    // Reads each link before freeing its block, and leaves *head null so the list can be used
    // again.
    static void drain(free_block_t **head)
    {
        while (*head != nullptr) {
            free_block_t *b = *head;
            *head = b->next;
            std::free(b);
        }
    }
};

thread_local piece_cache_t t_cache;

constexpr uint32_t class_size(uint32_t c) { return FNR_PIECE_CACHE_MIN_BUF << c; }

// The class of a buffer of `need` bytes, FNR_PIECE_CACHE_CLASSES when above the largest.
uint32_t class_of(uint32_t need)
{
    uint32_t c = 0;
    // For need 3000, class 0 (2048) is too small and class 1 (4096) fits.
    while (c < FNR_PIECE_CACHE_CLASSES && class_size(c) < need) {
        c++;
    }
    return c;
}

// Turns the byte budget into a block count: 256 buffers of 2 KiB, but only 8 of 64 KiB.
constexpr uint32_t class_limit(uint32_t c) { return FNR_PIECE_CACHE_CLASS_BYTES / class_size(c); }

}  // namespace

uint32_t fnr_piece_buf_cap(uint32_t need)
{
    const uint32_t c = class_of(need);
    return c == FNR_PIECE_CACHE_CLASSES ? need : class_size(c);
}

uint8_t *fnr_piece_buf_get(uint32_t need, uint32_t *cap)
{
    const uint32_t c = class_of(need);
    // *cap is set even if malloc then fails, so callers must test the pointer, not the size.
    if (c == FNR_PIECE_CACHE_CLASSES) {
        *cap = need;
        return static_cast<uint8_t *>(std::malloc(need));
    }
    *cap = class_size(c);
    piece_cache_t &pc = t_cache;
    if (free_block_t *b = pc.bufs[c]) {
        pc.bufs[c] = b->next;
        pc.buf_count[c]--;
        // The first bytes were left unpoisoned because the list reads its link there.
        PIECE_UNPOISON(b + 1, class_size(c) - sizeof(*b));
        return reinterpret_cast<uint8_t *>(b);
    }
    return static_cast<uint8_t *>(std::malloc(class_size(c)));
}

void fnr_piece_buf_put(uint8_t *buf, uint32_t cap)
{
    if (buf == nullptr) {
        return;
    }
    const uint32_t c = class_of(cap);
    piece_cache_t &pc = t_cache;
    // The class test comes first because the arrays have no slot for FNR_PIECE_CACHE_CLASSES. A
    // cap that is not an exact class size must not be cached: 3000 maps to class 1 and would later
    // be handed out as 4096 bytes.
    if (c == FNR_PIECE_CACHE_CLASSES || class_size(c) != cap || pc.buf_count[c] >= class_limit(c) || pc.gone) {
        std::free(buf);
        return;
    }
    auto *b = reinterpret_cast<free_block_t *>(buf);
    b->next = pc.bufs[c];
    pc.bufs[c] = b;
    pc.buf_count[c]++;
    // A cached buffer is off limits until handed out again (the sanitizer build catches a
    // piece used after it was given back).
    PIECE_POISON(b + 1, cap - sizeof(*b));
}

fnr_stream_frame_t *fnr_piece_record_get()
{
    piece_cache_t &pc = t_cache;
    void *mem;
    if (free_block_t *b = pc.records) {
        pc.records = b->next;
        pc.record_count--;
        PIECE_UNPOISON(b + 1, sizeof(fnr_stream_frame_t) - sizeof(*b));
        mem = b;
    } else {
        mem = std::malloc(sizeof(fnr_stream_frame_t));
        if (mem == nullptr) {
            return nullptr;
        }
    }
    // Clears the old link along with the previous user's fields; it writes the whole record, so it
    // has to follow the unpoisoning.
    std::memset(mem, 0, sizeof(fnr_stream_frame_t));
    return static_cast<fnr_stream_frame_t *>(mem);
}

void fnr_piece_record_put(fnr_stream_frame_t *rec)
{
    if (rec == nullptr) {
        return;
    }
    piece_cache_t &pc = t_cache;
    if (pc.record_count >= FNR_PIECE_CACHE_RECORDS || pc.gone) {
        std::free(rec);
        return;
    }
    auto *b = reinterpret_cast<free_block_t *>(rec);
    b->next = pc.records;
    pc.records = b;
    pc.record_count++;
    PIECE_POISON(b + 1, sizeof(fnr_stream_frame_t) - sizeof(*b));
}

void fnr_piece_cache_stats(fnr_piece_cache_stats_t *out)
{
    const piece_cache_t &pc = t_cache;
    *out = fnr_piece_cache_stats_t{};
    for (uint32_t c = 0; c < FNR_PIECE_CACHE_CLASSES; c++) {
        out->free_bufs[c] = pc.buf_count[c];
        out->free_bytes += uint64_t{pc.buf_count[c]} * class_size(c);
    }
    out->free_records = pc.record_count;
}

void fnr_piece_cache_trim() { t_cache.trim(); }
