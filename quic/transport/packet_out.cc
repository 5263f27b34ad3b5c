#include "quic/transport/packet_out.h"

#include <sys/mman.h>

#include <cstdlib>
#include <cstring>

#include "quic/transport/frame.h"
#include "quic/transport/send_queue.h"

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/asan_interface.h>
#define SLAB_POISON(p, n) ASAN_POISON_MEMORY_REGION((p), (n))
#else
#define SLAB_POISON(p, n) ((void)(p), (void)(n))
#endif

namespace {

constexpr uint64_t ACK_BITS = fnr_frame_type_mask(FNR_FRAME_TYPE_ACK) | fnr_frame_type_mask(FNR_FRAME_TYPE_ACK_MP);

// Moves a position inside src's buffer to the same offset in dst's buffer.
uint8_t *rebase(uint8_t *pos, const uint8_t *src_buf, uint8_t *dst_buf)
{
    return pos == nullptr ? nullptr : dst_buf + (pos - src_buf);
}

// Gives a record back to the free list after it left its list.
void give_back(fnr_send_queue_t *q, fnr_packet_out_t *po)
{
    fnr_send_queue_unlink(po, q);
    fnr_send_queue_insert_free(po, q);
}

// Starts loading the record the next packet will take, for writing: a bulk sender cycles through
// as many records as it has packets in flight, so a freed record is long out of the cache, and
// the next packet's header and data would otherwise wait for every one of its lines in turn.
// Its first line is already loaded (taking the record before it from the free list relinked
// it), so its buffer pointer costs no wait.
void prefetch_next_free(const fnr_send_queue_t *q)
{
    if (fnr_list_empty(&q->free_list)) {
        return;
    }
    const fnr_packet_out_t *next = fnr_packet_out_from_link(q->free_list.next);
    const auto *rec = reinterpret_cast<const char *>(next);
    for (size_t off = 64; off < sizeof(fnr_packet_out_t); off += 64) {
        __builtin_prefetch(rec + off, 1, 3);
    }
    const uint8_t *buf = next->po_buf;
    for (size_t off = 0; off < FNR_PACKET_OUT_BUF_CAP; off += 64) {
        __builtin_prefetch(buf + off, 1, 3);
    }
}

// The records and the buffers of a slab.
uint8_t *slab_records(fnr_po_slab_t *s)
{
    return reinterpret_cast<uint8_t *>(s + 1);
}

uint8_t *slab_buffers(fnr_po_slab_t *s)
{
    return slab_records(s) + s->records * FNR_PO_RECORD_STRIDE;
}

constexpr size_t kSlotBytes = FNR_PO_RECORD_STRIDE + FNR_PO_BUF_STRIDE;
constexpr size_t kSmallSlabBytes = sizeof(fnr_po_slab_t) + FNR_PO_SLAB_RECORDS * kSlotBytes;
static_assert(sizeof(fnr_po_slab_t) == 64 && kSmallSlabBytes % 64 == 0);

// A large slab: FNR_PO_LARGE_SLAB_BYTES aligned to that size (a bigger mapping trimmed to the
// aligned part), offered as a huge page. NULL when it cannot be mapped.
fnr_po_slab_t *map_large_slab()
{
    constexpr size_t bytes = FNR_PO_LARGE_SLAB_BYTES;
    void *raw = mmap(nullptr, 2 * bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (raw == MAP_FAILED) {
        return nullptr;
    }
    const auto start = reinterpret_cast<uintptr_t>(raw);
    const uintptr_t aligned = (start + bytes - 1) & ~static_cast<uintptr_t>(bytes - 1);
    if (aligned > start) {
        munmap(raw, aligned - start);
    }
    if (aligned + bytes < start + 2 * bytes) {
        munmap(reinterpret_cast<void *>(aligned + bytes), start + 2 * bytes - (aligned + bytes));
    }
    auto *s = reinterpret_cast<fnr_po_slab_t *>(aligned);
#ifdef MADV_HUGEPAGE
    (void)madvise(s, bytes, MADV_HUGEPAGE);   // only advice: small pages work the same, slower
#endif
    s->records = static_cast<uint32_t>((bytes - sizeof(fnr_po_slab_t)) / kSlotBytes);
    s->large = 1;
    return s;
}

fnr_po_slab_t *new_slab(bool large)
{
    fnr_po_slab_t *s = large ? map_large_slab() : nullptr;
    if (s == nullptr) {
        s = static_cast<fnr_po_slab_t *>(aligned_alloc(64, kSmallSlabBytes));
        if (s == nullptr) {
            return nullptr;
        }
        s->records = FNR_PO_SLAB_RECORDS;
        s->large = 0;
    }
    s->live = 0;
    s->carved = 0;
    s->open = 1;
    s->marked = 0;
    return s;
}

void release_slab(fnr_po_slab_t *s)
{
    if (s->large == 0) {
        free(s);
        return;
    }
#if defined(__SANITIZE_ADDRESS__)
    ASAN_UNPOISON_MEMORY_REGION(s, FNR_PO_LARGE_SLAB_BYTES);
#endif
    munmap(s, FNR_PO_LARGE_SLAB_BYTES);
}

} // namespace

uint32_t fnr_packet_out_type_to_pns(uint32_t pkt_type)
{
    switch (pkt_type) {
    case FNR_PTYPE_INIT:
        return FNR_PNS_INIT;
    case FNR_PTYPE_HSK:
        return FNR_PNS_HSK;
    case FNR_PTYPE_0RTT:
    case FNR_PTYPE_SHORT_HEADER:
        return FNR_PNS_APP_DATA;
    default:
        return FNR_PNS_N;
    }
}

fnr_packet_out_t *fnr_packet_out_create(uint32_t size)
{
    // One allocation: the record, then its buffer.
    auto *po = static_cast<fnr_packet_out_t *>(calloc(1, sizeof(fnr_packet_out_t) + FNR_PACKET_OUT_BUF_CAP));
    if (po == nullptr) {
        return nullptr;
    }
    po->po_buf = reinterpret_cast<uint8_t *>(po + 1);
    po->po_buf_cap = FNR_PACKET_OUT_BUF_CAP;
    po->po_buf_size = size;
    fnr_list_init(&po->po_link);
    fnr_list_init(&po->po_path_link);
    return po;
}

void fnr_packet_out_destroy(fnr_packet_out_t *po)
{
    if (po == nullptr) {
        return;
    }
    fnr_po_slab_t *slab = po->po_slab;
    if (slab == nullptr) {
        free(po);
        return;
    }
    // The slots are not carved again: the sanitizer build catches a use of the destroyed record
    // or of its buffer.
    SLAB_POISON(po->po_buf, FNR_PO_BUF_STRIDE);
    SLAB_POISON(po, FNR_PO_RECORD_STRIDE);
    if (--slab->live == 0 && slab->open == 0) {
        release_slab(slab);
    }
}

fnr_packet_out_t *fnr_packet_out_carve(fnr_po_slab_t **slab, uint32_t size, uint64_t held)
{
    fnr_po_slab_t *s = *slab;
    if (s == nullptr || s->carved == s->records) {
        fnr_packet_out_close_slab(s);
        *slab = nullptr;
        s = new_slab(held >= FNR_PO_LARGE_SLAB_AFTER);
        if (s == nullptr) {
            return nullptr;
        }
        *slab = s;
    }
    const size_t i = s->carved;
    s->carved++;
    s->live++;
    auto *po = reinterpret_cast<fnr_packet_out_t *>(slab_records(s) + i * FNR_PO_RECORD_STRIDE);
    memset(static_cast<void *>(po), 0, sizeof(*po));
    po->po_buf = slab_buffers(s) + i * FNR_PO_BUF_STRIDE;
    po->po_buf_cap = FNR_PACKET_OUT_BUF_CAP;
    po->po_buf_size = size;
    po->po_slab = s;
    fnr_list_init(&po->po_link);
    fnr_list_init(&po->po_path_link);
    return po;
}

void fnr_packet_out_close_slab(fnr_po_slab_t *slab)
{
    if (slab == nullptr) {
        return;
    }
    slab->open = 0;
    if (slab->live == 0) {
        release_slab(slab);
    }
}

fnr_packet_out_t *fnr_packet_out_get(fnr_send_queue_t *q)
{
    fnr_packet_out_t *po;
    if (fnr_list_empty(&q->free_list)) {
        po = fnr_packet_out_carve(&q->sndq_slab, q->sndq_po_size, q->sndq_packets_total);
        if (po == nullptr) {
            return nullptr;
        }
        po->po_gen = 1;
        q->sndq_packets_total++;
    } else {
        // Returned records go to the head: the head is the most recently freed one, still warm
        // in the cache (which free record is taken is only a cache choice; a stale reference
        // to a reused record is caught by its generation).
        po = fnr_packet_out_from_link(q->free_list.next);
        fnr_send_queue_remove_free(po, q);
        prefetch_next_free(q);
        uint8_t *buf = po->po_buf;
        uint64_t cap = po->po_buf_cap;
        uint32_t gen = po->po_gen;
        fnr_po_slab_t *slab = po->po_slab;
        memset(static_cast<void *>(po), 0, sizeof(*po));
        po->po_buf = buf;
        po->po_buf_cap = cap;
        po->po_gen = gen;
        po->po_slab = slab;
        fnr_list_init(&po->po_link);
        fnr_list_init(&po->po_path_link);
    }
    po->po_buf_size = q->sndq_po_size;
    po->po_reserved = q->sndq_po_reserved;
    return po;
}

fnr_packet_out_t *fnr_packet_out_get_and_insert_send(fnr_send_queue_t *q, uint32_t pkt_type)
{
    fnr_packet_out_t *po = fnr_packet_out_get(q);
    if (po == nullptr) {
        return nullptr;
    }
    po->pkt_type = pkt_type;
    po->pns = fnr_packet_out_type_to_pns(pkt_type);
    po->pkt_num = 0;
    fnr_send_queue_insert_packet(po, &q->send_list, q);
    return po;
}

void fnr_packet_out_copy(fnr_packet_out_t *dst, fnr_packet_out_t *src)
{
    uint8_t *buf = dst->po_buf;
    fnr_list_head_t link = dst->po_link;
    fnr_list_head_t path_link = dst->po_path_link;
    uint32_t gen = dst->po_gen;
    fnr_po_slab_t *slab = dst->po_slab;

    memcpy(static_cast<void *>(dst), src, sizeof(*dst));
    dst->po_buf = buf;
    dst->po_link = link;
    dst->po_path_link = path_link;
    dst->po_flag &= ~static_cast<uint32_t>(FNR_POF_LOST_PARKED);   // a list place is not copied
    dst->po_gen = gen;
    dst->po_slab = slab;
    uint32_t n = src->po_sz <= src->po_buf_cap ? src->po_sz : static_cast<uint32_t>(src->po_buf_cap);
    memcpy(dst->po_buf, src->po_buf, n);
    dst->po_pn_pos = rebase(src->po_pn_pos, src->po_buf, buf);
    dst->po_payload = rebase(src->po_payload, src->po_buf, buf);
    dst->po_padding = rebase(src->po_padding, src->po_buf, buf);

    dst->po_origin_refs = 0;
    fnr_packet_out_t *origin = fnr_packet_out_origin(src);
    if (origin == nullptr) {
        // src heads the family; a copy whose origin is gone becomes an origin itself.
        src->po_origin = nullptr;
        origin = src;
    }
    dst->po_origin = origin;
    dst->po_origin_gen = origin->po_gen;
    origin->po_origin_refs++;

    // A copy is never counted in its streams' unacknowledged-packet counts: the family's one
    // count stays with the origin, so acknowledging or dropping both releases it once.
    dst->po_flag &= ~(FNR_POF_IN_PATH_LIST | FNR_POF_IN_UNACK_LIST | FNR_POF_STREAM_REF | FNR_POF_LOSS_COUNTED);
    if (dst->po_ping_record != nullptr) {
        dst->po_ping_record->ref_count++;
    }
    dst->po_sched_blocked_time = 0;
    dst->po_cwnd_blocked_time = 0;
    dst->po_pacing_blocked_time = 0;
}

void fnr_packet_out_remove_ack_frame(fnr_packet_out_t *po)
{
    if ((po->po_frame_types & ACK_BITS) == 0) {
        return;
    }
    if (po->po_ack_start <= po->po_sz) {
        po->po_sz = po->po_ack_start;
    }
    // Whatever was written after the ACK went with it.
    if (po->po_padding != nullptr && po->po_padding >= po->po_buf + po->po_sz) {
        po->po_padding = nullptr;
        po->po_frame_types &= ~fnr_frame_type_mask(FNR_FRAME_TYPE_PADDING);
    }
    po->po_frame_types &= ~ACK_BITS;
    po->po_path_flags &= static_cast<uint16_t>(~FNR_PO_PATH_ACK);
    // Without its ACK the packet acknowledges nothing: its acknowledgement must not trim any
    // path's receive record (a copy of a packet that carried another path's ACK, sent on this
    // path, would otherwise make this path's next packet numbers look like duplicates).
    po->po_largest_ack = 0;
}

fnr_packet_out_t *fnr_packet_out_drop_origin_ref(fnr_packet_out_t *po)
{
    fnr_packet_out_t *origin = fnr_packet_out_origin(po);
    po->po_origin = nullptr;
    if (origin == nullptr) {
        return nullptr;
    }
    if (origin->po_origin_refs > 0) {
        origin->po_origin_refs--;
    }
    return origin->po_origin_refs == 0 ? origin : nullptr;
}

bool fnr_packet_out_can_use_path(const fnr_packet_out_t *po, uint64_t path_id)
{
    return (po->po_path_flags & FNR_PO_PATH_PIN_MASK) == 0 || po->po_path_id == path_id;
}

fnr_po_binding_t fnr_packet_out_path_binding(fnr_packet_out_t *po, bool relaxed, const fnr_po_path_view_t *path)
{
    if (po->po_path_flags == 0) {
        return FNR_PO_BINDING_FREE;
    }
    if (po->po_path_flags == FNR_PO_PATH_ACK && relaxed &&
        (po->po_frame_types & fnr_frame_type_mask(FNR_FRAME_TYPE_ACK_MP)) != 0) {
        po->po_path_flags = 0;
        po->po_largest_ack = 0;   // it may leave on another path (see below)
        return FNR_PO_BINDING_FREE;
    }
    bool usable = path != nullptr && path->exists && path->usable;
    if (usable && !path->frozen) {
        return FNR_PO_BINDING_PATH;
    }
    if ((po->po_path_flags & FNR_PO_PATH_ACK) != 0) {
        // The ACK it carries belongs to the path it leaves: whichever path sends it now must
        // not take that path's largest acknowledged number as its own.
        po->po_largest_ack = 0;
    }
    po->po_path_flags &= FNR_PO_PATH_KEEP_MASK;
    if (po->po_path_flags == 0) {
        return FNR_PO_BINDING_FREE;
    }
    return usable ? FNR_PO_BINDING_WAIT : FNR_PO_BINDING_DROP;
}

bool fnr_packet_out_can_append(const fnr_packet_out_t *po, uint64_t path_id, uint32_t path_status_flags,
                               uint32_t pkt_type)
{
    constexpr uint64_t no_append = ACK_BITS | fnr_frame_type_mask(FNR_FRAME_TYPE_FEC_REPAIR);
    if (po->pkt_type != pkt_type || (po->po_frame_types & no_append) != 0) {
        return false;
    }
    if (path_status_flags != 0 && po->po_path_id != path_id) {
        return false;
    }
    return (po->po_flag & FNR_POF_STREAM_FULL) == 0;
}

uint64_t fnr_packet_out_remaining(const fnr_packet_out_t *po)
{
    uint64_t used = static_cast<uint64_t>(po->po_sz) + po->po_reserved;
    return po->po_buf_size > used ? po->po_buf_size - used : 0;
}

uint64_t fnr_packet_out_remaining_for_ack(const fnr_packet_out_t *po)
{
    return fnr_packet_out_remaining(po) + FNR_PO_ACK_EXTRA_ROOM;
}

int fnr_packet_out_recycle_if_empty(fnr_send_queue_t *q, fnr_packet_out_t *po)
{
    if (po->po_frame_types != 0) {
        return 0;
    }
    give_back(q, po);
    return 1;
}

int fnr_packet_out_release_with_origin(fnr_send_queue_t *q, fnr_packet_out_t *po)
{
    po->po_flag |= FNR_POF_RELEASED;
    fnr_packet_out_t *origin = fnr_packet_out_origin(po);
    if (origin != nullptr) {
        origin->po_flag |= FNR_POF_RELEASED;
        fnr_packet_out_t *last = fnr_packet_out_drop_origin_ref(po);
        if (last != nullptr && (last->po_flag & FNR_POF_IN_FLIGHT) == 0) {
            give_back(q, last);
        }
        give_back(q, po);
        return 1;
    }
    if (po->po_origin != nullptr) {
        // A copy whose origin is already gone: nothing else of the family is left.
        po->po_origin = nullptr;
        give_back(q, po);
        return 1;
    }
    if (po->po_origin_refs > 0) {
        return 0;
    }
    give_back(q, po);
    return 1;
}

void fnr_packet_out_ping_unref(fnr_packet_out_t *po)
{
    fnr_ping_record_t *rec = po->po_ping_record;
    if (rec == nullptr) {
        return;
    }
    po->po_ping_record = nullptr;
    if (rec->ref_count < 2) {
        fnr_list_del(&rec->link);
        free(rec);
    } else {
        rec->ref_count--;
    }
}
