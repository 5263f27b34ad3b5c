/*
 * Keeps a connection's outgoing packet records on intrusive lists and moves them between waiting,
 * sent, lost, probe and free states. A record hangs by po_link on one list at a time; while
 * unacknowledged it also hangs by po_path_link on a list of its path and packet number space, so
 * one path can be walked without the others. Flags in po_flag say which kind of list holds the
 * record, and the removal helpers choose their work by them, so flag, links and counters must
 * change together. Lists owned by paths are reached through hooks, which may be unset. Records
 * that are done with go to the free list for reuse, and a generation number on each tells stale
 * references from live ones. In builds with assertions, a checker walks the lists and compares
 * them with the counters.
 */
#include "quic/transport/send_queue.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "quic/include/fnr_result.h"
#include "quic/transport/frame.h"

#ifndef NDEBUG
#include <unordered_map>
#include <unordered_set>

#include "quic/common/format.h"
#endif

namespace {

// Overwrites the links of node without reading them, so node must already be off its former list;
// otherwise its old neighbours would keep pointing at it.
void link_head(fnr_list_head_t *node, fnr_list_head_t *head)
{
    node->next = head->next;
    node->prev = head;
    head->next->prev = node;
    head->next = node;
}

// Calls fn(po) for every record of list; fn may unlink po (and only po).
template <typename Fn>
void for_each_safe(fnr_list_head_t *list, Fn &&fn)
{
    // The successor is read before fn runs, because fn may relink the record onto the free list,
    // and node->next would then lead into that list instead of this one.
    for (fnr_list_head_t *node = list->next, *next = node->next; node != list; node = next, next = node->next) {
        fn(fnr_packet_out_from_link(node));
    }
}

// Passes a closure through a plain C callback: the captureless lambda turns into a function
// pointer and gets the closure's address as its argument. The closure lives only for this call, so
// the hook must run the callback before it returns. Callers hand in temporaries, which keeps Fn a
// non-reference type and Fn * valid. Without the hook no list is visited.
template <typename Fn>
void for_each_path_list(fnr_send_queue_t *q, Fn &&fn)
{
    if (q->hooks.for_each_path_list == nullptr) {
        return;
    }
    q->hooks.for_each_path_list(
        q->hooks.ctx,
        [](void *arg, const fnr_send_queue_path_list_t *list) { (*static_cast<Fn *>(arg))(list); }, &fn);
}

// Both results are zeroed first, so the drop logs print 0 when no hook supplies the numbers.
void ctl_numbers(fnr_send_queue_t *q, uint32_t *inflight, uint64_t *cwnd)
{
    *inflight = 0;
    *cwnd = 0;
    if (q->hooks.ctl_numbers != nullptr) {
        q->hooks.ctl_numbers(q->hooks.ctx, inflight, cwnd);
    }
}

// A dropped record (out of every list) goes back; a copy first gives up its origin reference.
void drop_to_free(fnr_send_queue_t *q, fnr_packet_out_t *po)
{
    if (po->po_origin != nullptr) {
        (void)fnr_packet_out_drop_origin_ref(po);
    }
    fnr_send_queue_insert_free(po, q);
}

// Drops one packet of an unacknowledged list.
void drop_unacked(fnr_send_queue_t *q, fnr_packet_out_t *po, bool stream_refs)
{
    // The hook runs when the record is off both of its lists but not yet recycled, so it can still
    // read the packet's contents. The congestion numbers are fetched afterwards, so the log shows
    // any change the hook made to them.
    fnr_send_queue_remove_unacked(po, q);
    if (q->hooks.unacked_dropped != nullptr) {
        q->hooks.unacked_dropped(q->hooks.ctx, po, stream_refs);
    }
    uint32_t inflight;
    uint64_t cwnd;
    ctl_numbers(q, &inflight, &cwnd);
    char frames[FNR_FRAME_TYPE_STR_BUF_LEN];
    fnr_log(FNR_LOG_DEBUG, q->log, "|drop pkt from unacked|inflight:%ud|cwnd:%ui|pkt_num:%ui|ptype:%d|frames:%s|",
            inflight, cwnd, po->pkt_num, po->pkt_type,
            fnr_frame_type_to_str(frames, sizeof(frames), po->po_frame_types));
    drop_to_free(q, po);
}

// Drops the packets of a queue or path list that pred selects; returns the number.
template <typename Pred>
int drop_from_list(fnr_send_queue_t *q, fnr_list_head_t *list, const char *name, bool in_path_list, Pred &&pred)
{
    int n = 0;
    for_each_safe(list, [&](fnr_packet_out_t *po) {
        if (!pred(po)) {
            return;
        }
        // A path's record goes through fnr_send_queue_unlink so that the path's hook hears of it
        // and the flag is cleared. A record of a queue list needs its link removed and nothing
        // more; the used count falls later, when drop_to_free puts it on the free list.
        if (in_path_list) {
            fnr_send_queue_unlink(po, q);
        } else {
            fnr_send_queue_remove_packet(po);
        }
        uint32_t inflight;
        uint64_t cwnd;
        ctl_numbers(q, &inflight, &cwnd);
        char frames[FNR_FRAME_TYPE_STR_BUF_LEN];
        fnr_log(FNR_LOG_DEBUG, q->log,
                "|drop pkt from %s list|inflight:%ud|cwnd:%ui|pkt_num:%ui|ptype:%d|frames:%s|len:%ud|", name,
                inflight, cwnd, po->pkt_num, po->pkt_type,
                fnr_frame_type_to_str(frames, sizeof(frames), po->po_frame_types), po->po_sz);
        drop_to_free(q, po);
        n++;
    });
    return n;
}

// Drops from the paths' schedule lists whose index bit is in index_mask.
template <typename Pred>
int drop_from_path_lists(fnr_send_queue_t *q, uint32_t index_mask, Pred &&pred)
{
    int n = 0;
    for_each_path_list(q, [&](const fnr_send_queue_path_list_t *l) {
        // The bound on index comes first because shifting a 32-bit value by 32 or more is
        // undefined. A mask of PATH_SEND | PATH_LOST is binary 101, which selects the lists with
        // index 0 and 2.
        if (l->index < 32 && (index_mask & (1u << l->index)) != 0) {
            n += drop_from_list(q, l->head, l->name, true, pred);
        }
    });
    return n;
}

// ---- per-path index ----

// The entry of path_id, NULL when it has none.
fnr_sndq_path_unacked_t *find_path_entry(fnr_send_queue_t *q, uint64_t path_id)
{
    // Remembers the last entry found, so a run of packets on one path skips the scan. The pointer
    // stays usable because entries are freed only with the queue, and comparing path_id covers an
    // entry that has since been taken over by another path.
    fnr_sndq_path_unacked_t *last = q->sndq_path_unacked_last;
    if (last != nullptr && last->path_id == path_id) {
        return last;
    }
    for (uint32_t i = 0; i < q->sndq_path_unacked_n; i++) {
        fnr_sndq_path_unacked_t *e = q->sndq_path_unacked[i];
        if (e->path_id == path_id) {
            q->sndq_path_unacked_last = e;
            return e;
        }
    }
    return nullptr;
}

// The entry of path_id; an empty entry of another path is taken over, else a new one is
// allocated. NULL when memory is short.
fnr_sndq_path_unacked_t *path_entry(fnr_send_queue_t *q, uint64_t path_id)
{
    if (fnr_sndq_path_unacked_t *e = find_path_entry(q, path_id)) {
        return e;
    }
    // An entry is taken over only when its lists are empty (not by its count alone: a record
    // linked there must never be left on a list head that is set up again).
    auto empty = [](const fnr_sndq_path_unacked_t *x) {
        for (uint32_t pns = 0; pns < FNR_PNS_N; pns++) {
            if (!fnr_list_empty(&x->lists[pns]) || !fnr_list_empty(&x->lost[pns])) {
                return false;
            }
        }
        return true;
    };
    fnr_sndq_path_unacked_t *e = nullptr;
    for (uint32_t i = 0; i < q->sndq_path_unacked_n && e == nullptr; i++) {
        if (empty(q->sndq_path_unacked[i])) {
            e = q->sndq_path_unacked[i];
        }
    }
    if (e == nullptr) {
        if (q->sndq_path_unacked_n == q->sndq_path_unacked_cap) {
            // Capacity goes 4, 8, 16 and so on. The array holds pointers, so growing it moves no
            // entry; that matters because records link directly to the list heads inside the
            // entries.
            uint32_t cap = q->sndq_path_unacked_cap != 0 ? q->sndq_path_unacked_cap * 2 : 4;
            auto *v = static_cast<fnr_sndq_path_unacked_t **>(
                realloc(static_cast<void *>(q->sndq_path_unacked), cap * sizeof(fnr_sndq_path_unacked_t *)));
            if (v == nullptr) {
                return nullptr;
            }
            // Stored before the entry itself is allocated: if calloc then fails, the queue already
            // owns the larger array and its length is unchanged.
            q->sndq_path_unacked = v;
            q->sndq_path_unacked_cap = cap;
        }
        e = static_cast<fnr_sndq_path_unacked_t *>(calloc(1, sizeof(*e)));
        if (e == nullptr) {
            return nullptr;
        }
        q->sndq_path_unacked[q->sndq_path_unacked_n++] = e;
    }
    e->path_id = path_id;
    e->count = 0;
    for (uint32_t pns = 0; pns < FNR_PNS_N; pns++) {
        fnr_list_init(&e->lists[pns]);
        fnr_list_init(&e->lost[pns]);
        // Every entry left is stale (the lists are empty): the memory is kept.
        e->lost_idx[pns].head = e->lost_idx[pns].n = e->lost_idx[pns].live = 0;
    }
    q->sndq_path_unacked_last = e;
    return e;
}

// po leaves its path's list (nothing when it is on none).
void path_unlink(fnr_send_queue_t *q, fnr_packet_out_t *po)
{
    // A path link that points to itself marks a record that is on no path list.
    if (po->po_path_link.next == &po->po_path_link) {
        return;
    }
    fnr_list_del(&po->po_path_link);
    // The entry is looked up by the record's current po_path_id, so that field must not change
    // while the record is on a path list, or the wrong entry's count would fall.
    fnr_sndq_path_unacked_t *e = find_path_entry(q, po->po_path_id);
    if (e != nullptr && e->count > 0) {
        e->count--;
    }
    // A parked record also has an entry in the loss index. Clearing the flag is enough to make
    // that entry stale, so no search is needed here; live drops by one and the slot is reclaimed
    // by a later lost_index_prune.
    if ((po->po_flag & FNR_POF_LOST_PARKED) != 0) {
        po->po_flag &= ~static_cast<uint32_t>(FNR_POF_LOST_PARKED);
        if (e != nullptr && po->pns < FNR_PNS_N && e->lost_idx[po->pns].live > 0) {
            e->lost_idx[po->pns].live--;
        }
    }
}

// An entry is live while its record is still parked and of the same generation. The flag alone
// would not do: a record that was recycled and then parked again would bring an old entry back to
// life. The check reads the record, so its memory must still exist.
bool lost_ref_live(const fnr_sndq_lost_ref_t &r)
{
    return r.po->po_gen == r.gen && (r.po->po_flag & FNR_POF_LOST_PARKED) != 0;
}

// Drops the stale entries at the front, and all of them once they are the majority.
void lost_index_prune(fnr_sndq_lost_index_t *x)
{
    while (x->head < x->n && !lost_ref_live(x->refs[x->head])) {
        x->head++;
    }
    // With nothing left, both ends return to 0 and the whole capacity can be used again.
    if (x->head == x->n) {
        x->head = x->n = 0;
        return;
    }
    // Compacts once stale entries outnumber the live ones. With head 10, n 110 and live 49, half
    // of the 100 entries is 50, which exceeds 49, so the live ones are packed to the front; with
    // live 50 nothing moves. Occasional packing keeps the average cost per entry low.
    if ((x->n - x->head) / 2 > x->live) {
        uint32_t k = 0;
        // k never passes i, so entries are copied downwards in place and stay in number order.
        for (uint32_t i = x->head; i < x->n; i++) {
            if (lost_ref_live(x->refs[i])) {
                x->refs[k++] = x->refs[i];
            }
        }
        x->head = 0;
        x->n = k;
    }
}

// Adds po to the index in number order. False when memory is short.
bool lost_index_add(fnr_sndq_lost_index_t *x, fnr_packet_out_t *po)
{
    lost_index_prune(x);
    // Reclaims the pruned front before asking for more memory. With cap 64, n 64 and head 10, the
    // 54 remaining entries slide to 0 and no allocation is needed.
    if (x->n == x->cap && x->head > 0) {
        memmove(static_cast<void *>(x->refs), x->refs + x->head, (x->n - x->head) * sizeof(x->refs[0]));
        x->n -= x->head;
        x->head = 0;
    }
    if (x->n == x->cap) {
        uint32_t cap = x->cap != 0 ? x->cap * 2 : 64;
        auto *v = static_cast<fnr_sndq_lost_ref_t *>(realloc(static_cast<void *>(x->refs), cap * sizeof(x->refs[0])));
        // A failed realloc leaves the old block valid, and x still describes it, so the index
        // stays usable without the new record.
        if (v == nullptr) {
            return false;
        }
        x->refs = v;
        x->cap = cap;
    }
    // Losses are declared oldest first: the place is almost always the end.
    uint32_t at = x->n;
    // Steps back over larger numbers. With 5, 9, 12 held and 10 arriving, at goes from 3 to 2, 12
    // moves up one slot and 10 takes its place. The order must hold because
    // fnr_send_queue_lost_in_range searches by halving.
    while (at > x->head && x->refs[at - 1].pkt_num > po->pkt_num) {
        at--;
    }
    memmove(static_cast<void *>(x->refs + at + 1), x->refs + at, (x->n - at) * sizeof(x->refs[0]));
    // The generation is saved with the pointer for lost_ref_live. The new entry reads as stale
    // until the caller sets FNR_POF_LOST_PARKED, so the index must not be pruned between this call
    // and that step.
    x->refs[at] = fnr_sndq_lost_ref_t{po->pkt_num, po, po->po_gen};
    x->n++;
    x->live++;
    return true;
}

// Empties every path's loss index and gives its memory back; only for a queue with nothing
// parked (every entry stale).
void forget_lost_indexes(fnr_send_queue_t *q)
{
    for (uint32_t i = 0; i < q->sndq_path_unacked_n; i++) {
        for (fnr_sndq_lost_index_t &x : q->sndq_path_unacked[i]->lost_idx) {
            free(static_cast<void *>(x.refs));
            x = fnr_sndq_lost_index_t{};
        }
    }
}

// Bit i selects the path list whose index is i, since drop_from_path_lists shifts by that index.
// These positions must therefore match the indexes the path hook reports.
constexpr uint32_t PATH_SEND = 1u << 0;
constexpr uint32_t PATH_HIGH_PRI = 1u << 1;
constexpr uint32_t PATH_LOST = 1u << 2;
constexpr uint32_t PATH_PTO_PROBE = 1u << 3;

} // namespace

fnr_send_queue_t *fnr_send_queue_create(fnr_conn_t *conn, fnr_log_t *log, uint64_t max_packets, uint32_t po_size,
                                        uint32_t fec_on)
{
    // Zeroed memory gives valid starting values for the counters, hooks, slab and path array. The
    // list heads are the exception: an empty list points to itself, so each one has to be set up
    // below.
    auto *q = static_cast<fnr_send_queue_t *>(calloc(1, sizeof(fnr_send_queue_t)));
    if (q == nullptr) {
        return nullptr;
    }
    q->conn = conn;
    q->log = log;
    fnr_list_init(&q->send_list);
    fnr_list_init(&q->high_pri_list);
    for (auto &l : q->unacked_list) {
        fnr_list_init(&l);
    }
    fnr_list_init(&q->lost_list);
    fnr_list_init(&q->free_list);
    fnr_list_init(&q->buffered_1rtt_list);
    fnr_list_init(&q->pto_probe_list);
    // A limit of 0 selects the default.
    q->sndq_max_packets = max_packets != 0 ? max_packets : FNR_SNDQ_DEFAULT_MAX_PACKETS;
    q->sndq_po_size = po_size;
    q->sndq_po_reserved = fec_on != 0 ? FNR_PO_FEC_RESERVED : 0;
    return q;
}

void fnr_send_queue_destroy(fnr_send_queue_t *q)
{
    if (q == nullptr) {
        return;
    }
    fnr_send_queue_free_packets(&q->send_list);
    fnr_send_queue_free_packets(&q->high_pri_list);
    for (auto &l : q->unacked_list) {
        fnr_send_queue_free_packets(&l);
    }
    fnr_send_queue_free_packets(&q->lost_list);
    fnr_send_queue_free_packets(&q->free_list);
    fnr_send_queue_free_packets(&q->buffered_1rtt_list);
    fnr_send_queue_free_packets(&q->pto_probe_list);
    // Records still on paths' lists keep their slabs until the paths free them.
    fnr_packet_out_close_slab(q->sndq_slab);
    q->sndq_slab = nullptr;
    // The loss indexes are released without looking at their entries, because the records they
    // name may already have been destroyed above. Calling lost_ref_live from here on would read
    // freed memory.
    for (uint32_t i = 0; i < q->sndq_path_unacked_n; i++) {
        for (auto &x : q->sndq_path_unacked[i]->lost_idx) {
            free(static_cast<void *>(x.refs));
        }
        free(q->sndq_path_unacked[i]);
    }
    free(static_cast<void *>(q->sndq_path_unacked));
    q->sndq_packets_in_unacked_list = 0;
    q->sndq_packets_used = 0;
    q->sndq_packets_used_bytes = 0;
    q->sndq_packets_free = 0;
    free(q);
}

void fnr_send_queue_set_hooks(fnr_send_queue_t *q, const fnr_send_queue_hooks_t *hooks)
{
    // The hooks are copied, so the caller's structure need not outlive the call. NULL clears them
    // all, and each place that uses a hook tests its pointer first.
    q->hooks = hooks != nullptr ? *hooks : fnr_send_queue_hooks_t{};
}

void fnr_send_queue_set_packet_size(fnr_send_queue_t *q, uint32_t po_size)
{
    q->sndq_po_size = po_size;
}

// Destroys the records without touching any queue counter, so it suits teardown, where the
// counters no longer matter. fnr_send_queue_trim_free keeps its counts itself.
void fnr_send_queue_free_packets(fnr_list_head_t *list)
{
    for_each_safe(list, [](fnr_packet_out_t *po) {
        fnr_list_del(&po->po_link);
        fnr_packet_out_destroy(po);
    });
}

// Returns the number of records destroyed. It does nothing while a single record is in use,
// because a slab can be given up only when all its live records are on the free list.
uint64_t fnr_send_queue_trim_free(fnr_send_queue_t *q, uint64_t keep)
{
    if (q == nullptr || q->sndq_packets_used != 0) {
        return 0;
    }
    if (q->sndq_packets_free <= keep) {
        return 0;
    }
    // Nothing is in use, so nothing is parked: every entry left in the paths' loss indexes is
    // stale, and the records they name may be about to go. Stale entries are recognised by
    // reading their record, so none may outlive it: the indexes are emptied (and their memory
    // given back with the records').
    forget_lost_indexes(q);
    // Every record is free: each slab's live records are all on the free list. Walking from the
    // most recently freed, a record keeps its small slab (or itself, when it has none) while
    // fewer than `keep` records are kept. Large slabs all go: they were a peak's; the queue
    // stops carving from its own when it is one, so that it goes with its records.
    if (q->sndq_slab != nullptr && q->sndq_slab->large != 0) {
        fnr_packet_out_close_slab(q->sndq_slab);
        q->sndq_slab = nullptr;
    }
    uint64_t kept = 0;
    for (fnr_list_head_t *n = q->free_list.next; n != &q->free_list; n = n->next) {
        fnr_packet_out_t *po = fnr_packet_out_from_link(n);
        if (fnr_po_slab_t *slab = po->po_slab) {
            // The mark also stops a slab from being counted again for each of its records. Slabs
            // are kept whole, so the result can exceed keep: with keep 10 and slabs of 8 live
            // records, the first brings kept to 8, the second to 16, and the third is not marked.
            if (slab->marked == 0 && slab->large == 0 && kept < keep) {
                slab->marked = 1;
                kept += slab->live;
            }
        } else {
            po->po_flag = kept < keep ? 1u : 0u;   // free records' flags mean nothing: the mark
            kept += po->po_flag;
        }
    }
    uint64_t freed = 0;
    // Needs its own pass, since the records of one slab may be scattered over the free list and
    // the marks must be complete before any record is destroyed.
    for_each_safe(&q->free_list, [q, &freed](fnr_packet_out_t *po) {
        bool keep_it = po->po_slab != nullptr ? po->po_slab->marked != 0 : po->po_flag != 0;
        if (keep_it) {
            return;
        }
        // Lowers the free count; the total falls just below, so that used plus free still equals
        // the total.
        fnr_send_queue_remove_free(po, q);
        fnr_packet_out_destroy(po);
        if (q->sndq_packets_total > 0) {
            q->sndq_packets_total--;
        }
        freed++;
    });
    // The survivors must lose their marks: a record's flag word has to be clean when it is next
    // taken into use, and the next trim has to start with unmarked slabs.
    for (fnr_list_head_t *n = q->free_list.next; n != &q->free_list; n = n->next) {
        fnr_packet_out_t *po = fnr_packet_out_from_link(n);
        po->po_flag = 0;
        if (po->po_slab != nullptr) {
            po->po_slab->marked = 0;
        }
    }
    return freed;
}

// Moves every record of list to the free list, and fnr_send_queue_insert_free also takes each off
// its path's list. The unacknowledged count is left alone, so a caller that passes such a list
// must correct it, as fnr_send_queue_recycle_all does by resetting it.
void fnr_send_queue_recycle_list(fnr_send_queue_t *q, fnr_list_head_t *list)
{
    for_each_safe(list, [q](fnr_packet_out_t *po) {
        fnr_list_del(&po->po_link);
        fnr_send_queue_insert_free(po, q);
    });
}

void fnr_send_queue_recycle_all(fnr_send_queue_t *q)
{
    fnr_send_queue_recycle_list(q, &q->send_list);
    fnr_send_queue_recycle_list(q, &q->high_pri_list);
    for (auto &l : q->unacked_list) {
        fnr_send_queue_recycle_list(q, &l);
    }
    fnr_send_queue_recycle_list(q, &q->lost_list);
    fnr_send_queue_recycle_list(q, &q->buffered_1rtt_list);
    fnr_send_queue_recycle_list(q, &q->pto_probe_list);
    q->sndq_packets_in_unacked_list = 0;
    q->sndq_packets_used = 0;
    q->sndq_packets_used_bytes = 0;
}

void fnr_send_queue_drop_packets(fnr_send_queue_t *q)
{
    fnr_log(FNR_LOG_DEBUG, q->log, "|sndq_packets_used:%ui|sndq_packets_used_bytes:%ui|sndq_packets_free:%ui|",
            q->sndq_packets_used, q->sndq_packets_used_bytes, q->sndq_packets_free);
    fnr_send_queue_recycle_all(q);
    // Records held by paths are not reached by recycle_all. Each is unlinked first, so that the
    // path's hook hears of it and its old neighbours are joined before the free list overwrites
    // its links. The used count is already 0 here and stays there, because insert_free does not go
    // below it.
    for_each_path_list(q, [q](const fnr_send_queue_path_list_t *l) {
        for_each_safe(l->head, [q](fnr_packet_out_t *po) {
            fnr_send_queue_unlink(po, q);
            fnr_send_queue_insert_free(po, q);
        });
    });
    q->sndq_packets_used = 0;
}

bool fnr_send_queue_is_empty(fnr_send_queue_t *q)
{
    bool empty = fnr_list_empty(&q->send_list) && fnr_list_empty(&q->high_pri_list) &&
                 fnr_list_empty(&q->lost_list) && fnr_list_empty(&q->buffered_1rtt_list) &&
                 fnr_list_empty(&q->pto_probe_list);
    for (auto &l : q->unacked_list) {
        empty = empty && fnr_list_empty(&l);
    }
    // Path lists from FNR_SNDQ_PATH_LIST_REINJ upwards do not count as pending work. The callback
    // has no way to stop the walk, so it only ever turns the result to false.
    for_each_path_list(q, [&empty](const fnr_send_queue_path_list_t *l) {
        if (l->index < FNR_SNDQ_PATH_LIST_REINJ && !fnr_list_empty(l->head)) {
            empty = false;
        }
    });
    return empty;
}

// The used count covers sent but unacknowledged records as well as waiting ones, so a slow peer
// also uses up the limit. At exactly the maximum the answer is false.
bool fnr_send_queue_can_write(const fnr_send_queue_t *q)
{
    return q->sndq_packets_used < q->sndq_max_packets;
}

uint64_t fnr_send_queue_get_unsent_packets_num(fnr_send_queue_t *q)
{
    // These are unsigned, so the subtraction would wrap to a huge number if the counts disagreed;
    // that case is logged and reported as 0. Normally 10 used with 7 unacknowledged gives 3
    // unsent.
    if (q->sndq_packets_in_unacked_list > q->sndq_packets_used) {
        fnr_log(FNR_LOG_ERROR, q->log, "|more_unacked_packets_than_used_packets|");
        return 0;
    }
    return q->sndq_packets_used - q->sndq_packets_in_unacked_list;
}

// Returns the first waiting packet of this type with enough room, searching from the head, or else
// a new one. A new packet is not checked against need, and it can be NULL when none is to be had.
fnr_packet_out_t *fnr_send_queue_get_packet_out(fnr_send_queue_t *q, uint64_t need, uint32_t pkt_type)
{
    for (fnr_list_head_t *node = q->send_list.next; node != &q->send_list; node = node->next) {
        fnr_packet_out_t *po = fnr_packet_out_from_link(node);
        if (po->pkt_type == pkt_type && fnr_packet_out_remaining(po) >= need) {
            return po;
        }
    }
    return fnr_packet_out_get_and_insert_send(q, pkt_type);
}

fnr_packet_out_t *fnr_send_queue_get_packet_out_for_stream(fnr_send_queue_t *q, uint64_t need, uint32_t pkt_type,
                                                           uint64_t stream_id, bool high_pri,
                                                           uint32_t *zero_rtt_count)
{
    constexpr uint64_t fec_bits =
        fnr_frame_type_mask(FNR_FRAME_TYPE_FEC_SID) | fnr_frame_type_mask(FNR_FRAME_TYPE_FEC_REPAIR);
    // Only the packet at the head is considered for reuse, so stream data is appended to the
    // newest packet or starts a fresh one.
    fnr_list_head_t *list = high_pri ? &q->high_pri_list : &q->send_list;
    if (!fnr_list_empty(list)) {
        fnr_packet_out_t *po = fnr_packet_out_from_link(list->next);
        uint32_t n = po->po_stream_frames_count;
        // Testing n first keeps the index n - 1 in range. The last stream frame has to belong to
        // the same stream: if the packet carries frames of streams 4 and 8, a request for 8 may
        // reuse it, while one for 4 gets a new packet. Packets with FEC frames are never extended
        // here.
        if (po->pkt_type == pkt_type && fnr_packet_out_remaining(po) >= need && (n == 1 || n == 2) &&
            po->po_stream_frames[n - 1].ps_stream_id == stream_id && (po->po_frame_types & fec_bits) == 0) {
            return po;
        }
    }
    fnr_packet_out_t *po = fnr_packet_out_get_and_insert_send(q, pkt_type);
    if (po == nullptr) {
        return nullptr;
    }
    // New packets start on the send list. This puts the packet at the head of the high priority
    // list, which is where the next call for that priority looks.
    if (high_pri) {
        fnr_send_queue_move_to_high_pri(po, q);
    }
    // Counts new 0-RTT packets only; a reused packet returned earlier and was counted when it was
    // created.
    if (pkt_type == FNR_PTYPE_0RTT && zero_rtt_count != nullptr) {
        (*zero_rtt_count)++;
    }
    return po;
}

// ---- list primitives -------------------------------------------------------------------------

void fnr_send_queue_insert_packet(fnr_packet_out_t *po, fnr_list_head_t *list, fnr_send_queue_t *q)
{
    // Puts the record at the head and counts it as used. fnr_send_queue_add_packet links the same
    // way without counting, for a record that is already counted; mixing the two up makes used
    // drift away from the lists.
    link_head(&po->po_link, list);
    q->sndq_packets_used++;
}

void fnr_send_queue_remove_packet(fnr_packet_out_t *po)
{
    fnr_list_del(&po->po_link);
}

void fnr_send_queue_add_packet(fnr_packet_out_t *po, fnr_list_head_t *list)
{
    link_head(&po->po_link, list);
}

void fnr_send_queue_remove_used(fnr_packet_out_t *po, fnr_send_queue_t *q)
{
    // Takes the record out of the used count without adding it to the free list, so the caller now
    // has to account for it.
    fnr_list_del(&po->po_link);
    if (q->sndq_packets_used > 0) {
        q->sndq_packets_used--;
    }
}

void fnr_send_queue_insert_free(fnr_packet_out_t *po, fnr_send_queue_t *q)
{
    // A record may come straight off an unacknowledged list (fnr_send_queue_recycle_list).
    path_unlink(q, po);
    fnr_packet_out_ping_unref(po);
    // A free record belongs to no path or unacknowledged list, so both flags go. The
    // unacknowledged count is not adjusted here; that is the job of fnr_send_queue_remove_unacked
    // or the caller.
    po->po_flag &= ~(FNR_POF_IN_PATH_LIST | FNR_POF_IN_UNACK_LIST);
    // A new generation makes any loss index entry that still names this record stale, even after
    // the record is reused and parked again.
    po->po_gen++;
    // The caller must have removed po_link from its former list, since this overwrites it. Putting
    // the record at the head keeps the most recently freed first, the order
    // fnr_send_queue_trim_free relies on when it picks what to keep.
    link_head(&po->po_link, &q->free_list);
    if (q->sndq_packets_used > 0) {
        q->sndq_packets_used--;
    }
    q->sndq_packets_free++;
}

void fnr_send_queue_remove_free(fnr_packet_out_t *po, fnr_send_queue_t *q)
{
    fnr_list_del(&po->po_link);
    if (q->sndq_packets_free > 0) {
        q->sndq_packets_free--;
    }
}

void fnr_send_queue_move_to_head(fnr_packet_out_t *po, fnr_list_head_t *list)
{
    fnr_list_del(&po->po_link);
    link_head(&po->po_link, list);
}

void fnr_send_queue_move_to_tail(fnr_packet_out_t *po, fnr_list_head_t *list)
{
    fnr_list_del(&po->po_link);
    fnr_list_add_tail(&po->po_link, list);
}

void fnr_send_queue_move_to_high_pri(fnr_packet_out_t *po, fnr_send_queue_t *q)
{
    fnr_send_queue_move_to_head(po, &q->high_pri_list);
}

// Moves a record to the tail of an unacknowledged list and of its path's list. On either error the
// record has still been linked and counted, so the caller must not insert it again or treat it as
// unowned.
int fnr_send_queue_insert_unacked(fnr_packet_out_t *po, fnr_list_head_t *list, fnr_send_queue_t *q)
{
    // Oldest at the head: a sent packet joins at the tail, of both lists.
    fnr_list_del(&po->po_link);
    fnr_list_add_tail(&po->po_link, list);
    // A record that is inserted again must leave its old path list first, or that list would be
    // corrupted and its count raised twice.
    path_unlink(q, po);
    // The packet number space is the list's position in unacked_list: &q->unacked_list[1] gives 1.
    // A position outside the array's range falls back to application data.
    const ptrdiff_t in = list - q->unacked_list;
    const uint32_t pns = in >= 0 && in < FNR_PNS_N ? static_cast<uint32_t>(in) : uint32_t{FNR_PNS_APP_DATA};
    fnr_sndq_path_unacked_t *e = path_entry(q, po->po_path_id);
    if (e != nullptr) {
        fnr_list_add_tail(&po->po_path_link, &e->lists[pns]);
        e->count++;
    }
    // The flag tells whether this record is already in the count, so inserting it again does not
    // count it twice.
    bool counted = (po->po_flag & FNR_POF_IN_UNACK_LIST) != 0;
    if (!counted) {
        q->sndq_packets_in_unacked_list++;
        po->po_flag |= FNR_POF_IN_UNACK_LIST;
    }
    // Tested after the counting, because the record is on the queue's own list whether or not the
    // path entry could be allocated. Only the per-path view misses it.
    if (e == nullptr) {
        fnr_log(FNR_LOG_ERROR, q->log, "|no memory for the path's unacked list|path:%ui|", po->po_path_id);
        return FNR_ENOMEM;
    }
    if (counted) {
        return 0;
    }
    // The limit applies to newly counted records, and a count of exactly FNR_SNDQ_MAX_UNACKED is
    // still accepted.
    if (q->sndq_packets_in_unacked_list > FNR_SNDQ_MAX_UNACKED) {
        fnr_log(FNR_LOG_ERROR, q->log, "|sndq unack packets exceed|sndq_packets_in_unacked_list:%ui|",
                q->sndq_packets_in_unacked_list);
        return FNR_ELIMIT;
    }
    return 0;
}

// Records on the returned list are linked by po_path_link, so it must be walked with
// fnr_packet_out_from_path_link. An unknown path or a space out of range gives NULL, not an empty
// list. Parked losses are on the list from fnr_send_queue_path_lost instead.
fnr_list_head_t *fnr_send_queue_path_unacked(fnr_send_queue_t *q, uint64_t path_id, uint32_t pns)
{
    fnr_sndq_path_unacked_t *e = pns < FNR_PNS_N ? find_path_entry(q, path_id) : nullptr;
    return e != nullptr ? &e->lists[pns] : nullptr;
}

fnr_list_head_t *fnr_send_queue_path_lost(fnr_send_queue_t *q, uint64_t path_id, uint32_t pns)
{
    fnr_sndq_path_unacked_t *e = pns < FNR_PNS_N ? find_path_entry(q, path_id) : nullptr;
    return e != nullptr ? &e->lost[pns] : nullptr;
}

// Calls fn for each parked record numbered from low to high, both included, in rising order. With
// 3, 7, 8 and 12 parked, the range 7 to 10 yields 7 and 8 and stops at 12. fn may remove records,
// which only makes entries stale, but must not park one on this path and space: that can move or
// reallocate the array being walked.
void fnr_send_queue_lost_in_range(fnr_send_queue_t *q, uint64_t path_id, uint32_t pns, uint64_t low, uint64_t high,
                                  fnr_send_queue_lost_fn fn, void *arg)
{
    fnr_sndq_path_unacked_t *e = pns < FNR_PNS_N ? find_path_entry(q, path_id) : nullptr;
    if (e == nullptr || e->lost_idx[pns].live == 0) {
        return;
    }
    fnr_sndq_lost_index_t *x = &e->lost_idx[pns];
    lost_index_prune(x);
    const fnr_sndq_lost_ref_t *begin = x->refs + x->head;
    const fnr_sndq_lost_ref_t *end = x->refs + x->n;
    // The search can run across stale entries because each entry carries its own copy of the
    // packet number, which stays in order even after the record has been reused.
    const fnr_sndq_lost_ref_t *it = std::lower_bound(
        begin, end, low, [](const fnr_sndq_lost_ref_t &r, uint64_t pn) { return r.pkt_num < pn; });
    for (; it != end && it->pkt_num <= high; ++it) {
        if (lost_ref_live(*it)) {
            fn(arg, it->po);
        }
    }
}

bool fnr_send_queue_park_lost(fnr_send_queue_t *q, fnr_packet_out_t *po)
{
    // Only an original with at least one live copy can be parked, and only while it is
    // unacknowledged, on a path list and not parked yet. Copies stay on the ordinary list.
    if (po->po_origin != nullptr || po->po_origin_refs == 0 || (po->po_flag & FNR_POF_IN_UNACK_LIST) == 0 ||
        (po->po_flag & FNR_POF_LOST_PARKED) != 0 || po->po_path_link.next == &po->po_path_link ||
        po->pns >= FNR_PNS_N) {
        return false;
    }
    fnr_sndq_path_unacked_t *e = find_path_entry(q, po->po_path_id);
    // The index is extended before the lists are touched, so on failure the record is exactly
    // where it was.
    if (e == nullptr || !lost_index_add(&e->lost_idx[po->pns], po)) {
        return false;   // stays on the walked list: slower, still right
    }
    // Losses are declared oldest first, so the place is almost always the tail.
    fnr_list_head_t *head = &e->lost[po->pns];
    fnr_list_head_t *at = head->prev;
    // Finds the last record whose number is not larger. With 5, 9 and 12 parked and 10 arriving,
    // at stops at 9; with an empty list it stays at the head and the record becomes the first.
    while (at != head && fnr_packet_out_from_path_link(at)->pkt_num > po->pkt_num) {
        at = at->prev;
    }
    // Uses the bare list removal, not path_unlink: the entry's count includes both ordinary and
    // parked records, so a move between the two must leave it unchanged.
    fnr_list_del(&po->po_path_link);
    fnr_list_add_tail(&po->po_path_link, at->next);   // right after `at`
    po->po_flag |= FNR_POF_LOST_PARKED;
    return true;
}

// For a walk that saved its next node and then ran code which may remove records. If the saved
// record is no longer unacknowledged, its path link does not lead along this list any more, so the
// walk resumes from the front and may meet records it has already seen. The head itself needs no
// check, and is not a record.
void fnr_send_queue_fix_path_iterator(fnr_list_head_t **saved_next, fnr_list_head_t *head)
{
    if (*saved_next == head) {
        return;
    }
    const fnr_packet_out_t *po = fnr_packet_out_from_path_link(*saved_next);
    if ((po->po_flag & FNR_POF_IN_UNACK_LIST) == 0) {
        *saved_next = head->next;
    }
}

void fnr_send_queue_remove_unacked(fnr_packet_out_t *po, fnr_send_queue_t *q)
{
    fnr_list_del(&po->po_link);
    path_unlink(q, po);
    // Without the flag the record was never in the count, so removing the links is all there is to
    // do.
    if ((po->po_flag & FNR_POF_IN_UNACK_LIST) == 0) {
        return;
    }
    if (q->sndq_packets_in_unacked_list == 0) {
        fnr_log(FNR_LOG_ERROR, q->log, "|the_number_of_unacked_packets_in_sndq_will_become_negative!|");
        return;
    }
    q->sndq_packets_in_unacked_list--;
    po->po_flag &= ~FNR_POF_IN_UNACK_LIST;
}

// Takes a record off whichever kind of list its flags name; neither flag means one of the queue's
// own waiting lists. The used count does not change. The path hook runs before the links are cut,
// so it still finds the record in place.
void fnr_send_queue_unlink(fnr_packet_out_t *po, fnr_send_queue_t *q)
{
    if ((po->po_flag & FNR_POF_IN_PATH_LIST) != 0) {
        if (q->hooks.path_list_remove != nullptr) {
            q->hooks.path_list_remove(q->hooks.ctx, po);
        }
        po->po_flag &= ~FNR_POF_IN_PATH_LIST;
        fnr_list_del(&po->po_link);
    } else if ((po->po_flag & FNR_POF_IN_UNACK_LIST) != 0) {
        fnr_send_queue_remove_unacked(po, q);
    } else {
        fnr_list_del(&po->po_link);
    }
}

// ---- copies ----------------------------------------------------------------------------------

namespace {

// Returns an unsent copy that is on no list yet; the caller has to insert it. ACK frames are left
// out, since QUIC does not retransmit them: they describe what had been received when the source
// was built.
fnr_packet_out_t *copy_for_resend(fnr_packet_out_t *po, fnr_send_queue_t *q)
{
    fnr_packet_out_t *copy = fnr_packet_out_get(q);
    if (copy == nullptr) {
        return nullptr;
    }
    fnr_packet_out_copy(copy, po);
    fnr_packet_out_remove_ack_frame(copy);
    // The copy has not been sent: it is not in flight even when its source still is (a PTO
    // probe's source), or send control would never count it and would subtract it on its ack.
    copy->po_flag &= ~(FNR_POF_RESEND_QUEUED | FNR_POF_SPURIOUS_COUNTED | FNR_POF_IN_FLIGHT);
    return copy;
}

} // namespace

int fnr_send_queue_copy_to_lost(fnr_packet_out_t *po, fnr_send_queue_t *q, bool mark)
{
    fnr_packet_out_t *copy = copy_for_resend(po, q);
    if (copy == nullptr) {
        return FNR_ENOMEM;
    }
    // The copy of a probe is an ordinary retransmission, so the probe mark must not be carried
    // over.
    copy->po_path_flags &= static_cast<uint16_t>(~FNR_PO_PATH_PTO_PROBE);
    fnr_send_queue_insert_packet(copy, &q->lost_list, q);
    // The source is marked only once the copy is queued, so a failed allocation leaves it
    // unmarked.
    if (mark) {
        po->po_flag |= FNR_POF_RESEND_QUEUED;
    }
    return 0;
}

int fnr_send_queue_copy_to_probe(fnr_packet_out_t *po, fnr_send_queue_t *q, uint64_t path_id)
{
    fnr_packet_out_t *copy = copy_for_resend(po, q);
    if (copy == nullptr) {
        return FNR_ENOMEM;
    }
    copy->po_path_flags |= FNR_PO_PATH_PTO_PROBE;
    // The copy may go out on another path than its source. Changing the path here is allowed
    // because the copy is on no path list yet.
    copy->po_path_id = path_id;
    fnr_send_queue_insert_packet(copy, &q->pto_probe_list, q);
    po->po_flag |= FNR_POF_RESEND_QUEUED;
    return 0;
}

// ---- drops -----------------------------------------------------------------------------------

int fnr_send_queue_drop_packets_from_list_with_type(fnr_send_queue_t *q, uint32_t pkt_type, fnr_list_head_t *list,
                                                    const char *name, bool in_path_list)
{
    return drop_from_list(q, list, name, in_path_list,
                          [pkt_type](const fnr_packet_out_t *po) { return po->pkt_type == pkt_type; });
}

// Returns the number of packets dropped, or FNR_EPARAM for a type that has no packet number space.
int fnr_send_queue_drop_packets_with_type(fnr_send_queue_t *q, uint32_t pkt_type)
{
    uint32_t pns = fnr_packet_out_type_to_pns(pkt_type);
    if (pns >= FNR_PNS_N) {
        fnr_log(FNR_LOG_ERROR, q->log, "|illegal packet type|type:%d|", pkt_type);
        return FNR_EPARAM;
    }
    int n = 0;
    fnr_list_head_t *unacked = &q->unacked_list[pns];
    // Empties the unacknowledged list of the whole space without looking at each record's type,
    // newest first. The loop ends because drop_unacked takes the record off the list every time.
    while (!fnr_list_empty(unacked)) {
        drop_unacked(q, fnr_packet_out_from_link(unacked->prev), true);
        n++;
    }
    auto of_type = [pkt_type](const fnr_packet_out_t *po) { return po->pkt_type == pkt_type; };
    n += drop_from_list(q, &q->high_pri_list, "high_pri", false, of_type);
    n += drop_from_list(q, &q->send_list, "send", false, of_type);
    n += drop_from_list(q, &q->lost_list, "lost", false, of_type);
    n += drop_from_list(q, &q->pto_probe_list, "pto_probe", false, of_type);
    n += drop_from_path_lists(q, PATH_HIGH_PRI | PATH_SEND | PATH_LOST | PATH_PTO_PROBE, of_type);
    return n;
}

int fnr_send_queue_drop_0rtt_packets(fnr_send_queue_t *q)
{
    auto is_0rtt = [](const fnr_packet_out_t *po) { return po->pkt_type == FNR_PTYPE_0RTT; };
    int n = 0;
    // 0-RTT and 1-RTT packets share the application data space in QUIC, so this list is filtered
    // by type and not simply emptied.
    for_each_safe(&q->unacked_list[FNR_PNS_APP_DATA], [&](fnr_packet_out_t *po) {
        if (is_0rtt(po)) {
            // stream_refs is true for originals only, so the hook can tell them from copies, which
            // share their source's frames.
            drop_unacked(q, po, po->po_origin == nullptr);
            n++;
        }
    });
    n += drop_from_list(q, &q->send_list, "send", false, is_0rtt);
    n += drop_from_list(q, &q->lost_list, "lost", false, is_0rtt);
    n += drop_from_list(q, &q->pto_probe_list, "pto_probe", false, is_0rtt);
    n += drop_from_path_lists(q, PATH_SEND | PATH_LOST | PATH_PTO_PROBE, is_0rtt);
    return n;
}

// True when dropping the packet would lose nothing but data of this one stream. ACK frames may be
// present because they are not retransmitted anyway. A packet that also carries, say, a PING
// frame, or a frame of a second stream, gives false, as does one without stream data in its first
// stream frame.
bool fnr_send_queue_packet_only_stream(const fnr_packet_out_t *po, uint64_t stream_id)
{
    constexpr uint64_t allowed = fnr_frame_type_mask(FNR_FRAME_TYPE_ACK) | fnr_frame_type_mask(FNR_FRAME_TYPE_STREAM) |
                                 fnr_frame_type_mask(FNR_FRAME_TYPE_ACK_MP) |
                                 fnr_frame_type_mask(FNR_FRAME_TYPE_FEC_SID);
    if ((po->po_frame_types & ~allowed) != 0 || po->po_stream_frames_count == 0 ||
        !po->po_stream_frames[0].ps_has_data) {
        return false;
    }
    // Bounds the loop by the array's size in case the count is larger.
    uint32_t n = po->po_stream_frames_count < FNR_PO_STREAM_FRAMES_MAX ? po->po_stream_frames_count
                                                                       : FNR_PO_STREAM_FRAMES_MAX;
    for (uint32_t i = 0; i < n; i++) {
        if (po->po_stream_frames[i].ps_stream_id != stream_id) {
            return false;
        }
    }
    return true;
}

int fnr_send_queue_drop_stream_frame_packets(fnr_send_queue_t *q, uint64_t stream_id)
{
    auto only = [stream_id](const fnr_packet_out_t *po) { return fnr_send_queue_packet_only_stream(po, stream_id); };
    int n = 0;
    for_each_safe(&q->unacked_list[FNR_PNS_APP_DATA], [&](fnr_packet_out_t *po) {
        if (only(po)) {
            // Unlike the other drops, this passes false for stream_refs even for originals.
            drop_unacked(q, po, false);
            n++;
        }
    });
    n += drop_from_list(q, &q->send_list, "send", false, only);
    n += drop_from_list(q, &q->lost_list, "lost", false, only);
    n += drop_from_list(q, &q->pto_probe_list, "pto_probe", false, only);
    n += drop_from_path_lists(q, PATH_SEND | PATH_LOST | PATH_PTO_PROBE, only);
    if (n > 0) {
        fnr_log(FNR_LOG_DEBUG, q->log, "|stream_id:%ui|dropped:%d|", stream_id, n);
    }
    return n;
}

// ---- invariants ------------------------------------------------------------------------------

#ifndef NDEBUG

namespace {

// Tells which flags a record should carry: unacked and path each go with their own flag, and queue
// stands for lists whose records carry neither.
enum class where { queue, unacked, path, free_list };

// Gathers tallies while the lists are walked, which fnr_send_queue_check_invariants then compares
// with the counters. copies counts, per original, the records that name it; pings counts the
// carriers of each ping record.
struct checker {
    checker(fnr_send_queue_t *queue, char *why_buf, size_t len) : q(queue), why(why_buf), why_len(len) {}

    fnr_send_queue_t *q;
    char *why;
    size_t why_len;
    bool failed = false;
    std::unordered_map<const fnr_packet_out_t *, where> seen;
    std::unordered_map<const fnr_packet_out_t *, uint32_t> copies;
    std::unordered_map<const fnr_ping_record_t *, uint32_t> pings;
    uint64_t flagged_unacked = 0;

    template <typename... Args>
    void fail(fnr_fmt_t<Args...> fmt, Args... args)
    {
        // Keeps the first violation only, as later ones are often just its consequences. One byte
        // of the buffer is held back for the terminator.
        if (failed) {
            return;
        }
        failed = true;
        if (why != nullptr && why_len > 0) {
            uint8_t *b = reinterpret_cast<uint8_t *>(why);
            uint8_t *e = fnr_snprintf_raw(b, b + why_len - 1, fmt.str, args...);
            *e = '\0';
        }
    }

    void record(const fnr_packet_out_t *po, where w, const char *name)
    {
        // emplace reports false if the record is already known, which means it is on two lists or
        // twice on one. Free records are noted as well, for the total, but their contents are not
        // examined.
        if (!seen.emplace(po, w).second) {
            fail("record %p met twice (again on %s)", static_cast<const void *>(po), name);
            return;
        }
        if (w == where::free_list) {
            return;
        }
        uint32_t f = po->po_flag;
        bool in_unack = (f & FNR_POF_IN_UNACK_LIST) != 0;
        bool in_path = (f & FNR_POF_IN_PATH_LIST) != 0;
        // Checked in both directions: the flag has to be set on this kind of list and clear on
        // every other.
        if (in_unack != (w == where::unacked)) {
            fail("pkt %ui on %s: IN_UNACK_LIST flag %d", po->pkt_num, name, static_cast<int>(in_unack));
        }
        if (in_path != (w == where::path)) {
            fail("pkt %ui on %s: IN_PATH_LIST flag %d", po->pkt_num, name, static_cast<int>(in_path));
        }
        flagged_unacked += in_unack ? 1 : 0;
        const uint8_t *buf = po->po_buf;
        const uint8_t *end = buf + po->po_sz;
        // A position may equal end, because a field that starts right after the written bytes is
        // still valid while empty.
        auto inside = [&](const uint8_t *p) { return p == nullptr || (p >= buf && p <= end); };
        if (buf == nullptr || po->po_buf_cap != FNR_PACKET_OUT_BUF_CAP || po->po_buf_size > po->po_buf_cap ||
            po->po_sz > po->po_buf_cap) {
            fail("pkt %ui on %s: sizes buf_size %ud sz %ud", po->pkt_num, name, po->po_buf_size, po->po_sz);
        }
        if (!inside(po->po_pn_pos) || !inside(po->po_payload) || !inside(po->po_padding)) {
            fail("pkt %ui on %s: buffer position past the written bytes", po->pkt_num, name);
        }
        if (po->po_stream_frames_count > FNR_PO_STREAM_FRAMES_MAX) {
            fail("pkt %ui on %s: %ud stream records", po->pkt_num, name, po->po_stream_frames_count);
        }
        if (fnr_packet_out_t *origin = fnr_packet_out_origin(po)) {
            copies[origin]++;
            // A copy must name an original and not another copy, so reference counts are one level
            // deep.
            if (origin->po_origin != nullptr) {
                fail("pkt %ui on %s: its origin is a copy", po->pkt_num, name);
            }
        }
        if (po->po_ping_record != nullptr) {
            pings[po->po_ping_record]++;
        }
    }

    void walk(fnr_list_head_t *head, where w, const char *name)
    {
        uint64_t limit = q->sndq_packets_total + 1;
        uint64_t n = 0;
        // Packet numbers along an unacked list rise per path.
        std::unordered_map<uint64_t, uint64_t> last_pn;
        for (fnr_list_head_t *node = head->next;; node = node->next) {
            // Tested before the check for the head, so the head's own links are covered too, even
            // on an empty list.
            if (node->prev->next != node || node->next->prev != node) {
                fail("list %s: broken links", name);
                return;
            }
            if (node == head) {
                break;
            }
            // Bounds the walk, so a damaged list cannot keep it running forever.
            if (++n > limit) {
                fail("list %s: longer than the records allocated", name);
                return;
            }
            const fnr_packet_out_t *po = fnr_packet_out_from_link(node);
            record(po, w, name);
            if (w == where::unacked) {
                auto it = last_pn.find(po->po_path_id);
                if (it != last_pn.end() && po->pkt_num <= it->second) {
                    fail("list %s: path %ui pkt %ui after pkt %ui", name, po->po_path_id, po->pkt_num, it->second);
                }
                last_pn[po->po_path_id] = po->pkt_num;
            }
        }
        if (w == where::free_list && n != q->sndq_packets_free) {
            fail("free list holds %ui records, sndq_packets_free %ui", n, q->sndq_packets_free);
        }
    }
};

} // namespace

int fnr_send_queue_check_invariants(fnr_send_queue_t *q, char *why, size_t why_len)
{
    checker c(q, why, why_len);
    // These walks must come first: the per-path checks below look each record up in seen, which is
    // filled here.
    c.walk(&q->send_list, where::queue, "send");
    c.walk(&q->high_pri_list, where::queue, "high_pri");
    c.walk(&q->unacked_list[FNR_PNS_INIT], where::unacked, "unacked_init");
    c.walk(&q->unacked_list[FNR_PNS_HSK], where::unacked, "unacked_hsk");
    c.walk(&q->unacked_list[FNR_PNS_APP_DATA], where::unacked, "unacked_app");
    c.walk(&q->lost_list, where::queue, "lost");
    c.walk(&q->buffered_1rtt_list, where::queue, "buffered_1rtt");
    c.walk(&q->pto_probe_list, where::queue, "pto_probe");
    c.walk(&q->free_list, where::free_list, "free");
    for_each_path_list(q, [&c](const fnr_send_queue_path_list_t *l) { c.walk(l->head, where::path, l->name); });

    // The per-path index: every unacknowledged record on its path's list of its space, once.
    uint64_t indexed = 0;
    for (uint32_t i = 0; i < q->sndq_path_unacked_n; i++) {
        fnr_sndq_path_unacked_t *e = q->sndq_path_unacked[i];
        uint64_t n = 0;
        // Covers both kinds of list in one loop: the first FNR_PNS_N values of li are the ordinary
        // lists, the rest the parked ones. li = FNR_PNS_N + 1 gives the parked list of space 1.
        for (uint32_t li = 0; li < 2 * FNR_PNS_N; li++) {
            const uint32_t pns = li % FNR_PNS_N;
            fnr_list_head_t *head = li < FNR_PNS_N ? &e->lists[pns] : &e->lost[pns];
            uint64_t last_pn = 0;
            bool first = true;
            const bool lost = li >= FNR_PNS_N;
            uint64_t on_list = 0;
            for (fnr_list_head_t *node = head->next; node != head; node = node->next) {
                if (node->prev->next != node || node->next->prev != node || n > q->sndq_packets_total) {
                    c.fail("path %ui unacked list %ud: broken links", e->path_id, pns);
                    break;
                }
                const fnr_packet_out_t *po = fnr_packet_out_from_path_link(node);
                on_list++;
                if (((po->po_flag & FNR_POF_LOST_PARKED) != 0) != lost) {
                    c.fail("pkt %ui (path %ui): parked flag %d on its %s list", po->pkt_num, e->path_id,
                           (po->po_flag & FNR_POF_LOST_PARKED) != 0 ? 1 : 0, lost ? "lost" : "unacked");
                }
                if (lost) {
                    const fnr_sndq_lost_index_t &x = e->lost_idx[pns];
                    bool found = false;
                    // A linear search for every parked record is slow on long lists, which is
                    // acceptable only because this code is built with assertions enabled.
                    for (uint32_t k = x.head; k < x.n && !found; k++) {
                        found = x.refs[k].po == po && lost_ref_live(x.refs[k]) && x.refs[k].pkt_num == po->pkt_num;
                    }
                    if (!found) {
                        c.fail("pkt %ui (path %ui) parked but not in the lost index", po->pkt_num, e->path_id);
                    }
                }
                auto it = c.seen.find(po);
                if (it == c.seen.end() || it->second != where::unacked || po->po_path_id != e->path_id) {
                    c.fail("pkt %ui (path %ui) on path %ui unacked list %ud", po->pkt_num, po->po_path_id,
                           e->path_id, pns);
                }
                if (!first && po->pkt_num <= last_pn) {
                    c.fail("path %ui unacked list %ud: pkt %ui after pkt %ui", e->path_id, pns, po->pkt_num, last_pn);
                }
                first = false;
                last_pn = po->pkt_num;
                n++;
            }
            // Stale index entries are not part of live, so the two numbers must agree exactly.
            if (lost && on_list != e->lost_idx[pns].live) {
                c.fail("path %ui lost list %ud: %ui records, index counts %ud", e->path_id, pns, on_list,
                       e->lost_idx[pns].live);
            }
        }
        if (n != e->count) {
            c.fail("path %ui: %ui records on its unacked lists, count %ui", e->path_id, n, e->count);
        }
        indexed += n;
    }
    // Fails if an unacknowledged record is missing from its path's lists, which is also the state
    // after fnr_send_queue_insert_unacked returns FNR_ENOMEM.
    if (indexed != c.flagged_unacked) {
        c.fail("%ui records on the per-path unacked lists, %ui unacknowledged", indexed, c.flagged_unacked);
    }
    // seen holds each record once, so a smaller number here means a record that was allocated but
    // is on no list.
    if (c.seen.size() != q->sndq_packets_total) {
        c.fail("%uz records in lists, %ui allocated", c.seen.size(), q->sndq_packets_total);
    }
    if (q->sndq_packets_used + q->sndq_packets_free != q->sndq_packets_total) {
        c.fail("used %ui + free %ui != allocated %ui", q->sndq_packets_used, q->sndq_packets_free,
               q->sndq_packets_total);
    }
    if (c.flagged_unacked != q->sndq_packets_in_unacked_list) {
        c.fail("%ui records flagged unacked, count %ui", c.flagged_unacked, q->sndq_packets_in_unacked_list);
    }
    for (const auto &[po, w] : c.seen) {
        if (w == where::free_list) {
            continue;
        }
        // An original without copies is missing from the map, and its reference count must then be
        // 0.
        if (po->po_origin == nullptr) {
            auto it = c.copies.find(po);
            uint32_t live = it == c.copies.end() ? 0 : it->second;
            if (po->po_origin_refs != live) {
                c.fail("origin pkt %ui: po_origin_refs %ud, live copies %ud", po->pkt_num, po->po_origin_refs, live);
            }
        }
    }
    // An original must not reach the free list while a copy still refers to it.
    for (const auto &[po, n] : c.copies) {
        auto it = c.seen.find(po);
        if (it == c.seen.end() || it->second == where::free_list) {
            c.fail("a copy names an origin that is not live");
        }
        (void)n;
    }
    // Free records are not counted as carriers, because fnr_send_queue_insert_free gives up their
    // ping reference.
    for (const auto &[rec, n] : c.pings) {
        if (rec->ref_count != n) {
            c.fail("ping record %p: count %ud, carried by %ud records", static_cast<const void *>(rec), rec->ref_count,
                   n);
        }
    }
    return c.failed ? FNR_EPARAM : 0;
}

#endif
