/*
 * Tracks which packet numbers have arrived, which sent packets carried ACKs, and when packets were
 * received. Received numbers live in a circular list of disjoint, non-adjacent ranges whose head
 * is embedded in the record, with del_from as the floor below which numbers are refused. Sent ACKs
 * sit in a ring that is matched against the ranges of a received ACK. Receive times use a separate
 * fixed ring that takes rising packet numbers only. A receive record must be initialised before
 * other calls, because an empty list is a head that points at itself.
 */
#include "quic/transport/recv_record.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

using node_t = fnr_pktno_range_node_t;

node_t *head_of(fnr_recv_record_t *rr) { return &rr->ranges; }

// Inserts n on the higher side of pos; with the list head as pos, n becomes the lowest range. The
// caller raises count, whereas unlink_free lowers it itself.
void link_before(node_t *pos, node_t *n)
{
    n->next = pos;
    n->prev = pos->prev;
    pos->prev->next = n;
    pos->prev = n;
}

void unlink_free(fnr_recv_record_t *rr, node_t *n)
{
    n->prev->next = n->next;
    n->next->prev = n->prev;
    std::free(n);
    rr->count--;
}

node_t *new_node(uint64_t low, uint64_t high)
{
    auto *n = static_cast<node_t *>(std::malloc(sizeof(node_t)));
    if (n != nullptr) {
        n->range = {low, high};
        n->prev = n->next = n;
    }
    return n;
}

// Drops the lowest ranges until at most the limit remain; their numbers are forgotten.
void trim_lowest(fnr_recv_record_t *rr)
{
    node_t *h = head_of(rr);
    while (rr->count > FNR_RECV_RECORD_MAX_RANGES) {
        node_t *lowest = h->prev;
        // Raising the floor keeps the dropped numbers from being accepted as new later: dropping
        // 5-7 sets del_from to 8.
        if (lowest->range.high + 1 > rr->del_from) {
            rr->del_from = lowest->range.high + 1;
        }
        unlink_free(rr, lowest);
    }
}

} // namespace

void fnr_recv_record_init(fnr_recv_record_t *rr)
{
    rr->ranges.prev = rr->ranges.next = &rr->ranges;
    rr->ranges.range = {0, 0};
    rr->del_from = 0;
    rr->count = 0;
}

int fnr_recv_record_add(fnr_recv_record_t *rr, uint64_t pn)
{
    node_t *h = head_of(rr);
    if (pn < rr->del_from) {
        return FNR_RECV_RECORD_FORGOTTEN;
    }
    node_t *above = nullptr;
    // Walks down until pn is inside a range or above one. With 10-12 and 5-7 recorded, 8 extends
    // the lower range to 5-8; a following 9 lowers the upper one to 9-12, which touches 5-8, so
    // both become 5-12.
    for (node_t *n = h->next; n != h; n = n->next) {
        if (pn >= n->range.low && pn <= n->range.high) {
            return FNR_RECV_RECORD_DUP;
        }
        if (n->range.high < pn) {
            // pn lies between n (below) and `above` (or above everything).
            if (above != nullptr && pn + 1 == above->range.low) {
                above->range.low = pn;
                if (n->range.high + 1 == above->range.low) {
                    above->range.low = n->range.low;
                    unlink_free(rr, n);
                }
                return FNR_RECV_RECORD_NEW;
            }
            if (n->range.high + 1 == pn) {
                n->range.high = pn;
                return FNR_RECV_RECORD_NEW;
            }
            node_t *fresh = new_node(pn, pn);
            if (fresh == nullptr) {
                return FNR_RECV_RECORD_NOMEM;
            }
            link_before(n, fresh);
            rr->count++;
            // The new range has n beneath it, so it is never the one trimmed here.
            trim_lowest(rr);
            return FNR_RECV_RECORD_NEW;
        }
        above = n;
    }
    // Empty record, or pn below every range.
    if (above != nullptr && pn + 1 == above->range.low) {
        above->range.low = pn;
        return FNR_RECV_RECORD_NEW;
    }
    // A new range here would be the lowest, the first to be trimmed, so a full record refuses it.
    // The extension above needs no extra range and works even when full.
    if (rr->count >= FNR_RECV_RECORD_MAX_RANGES) {
        return FNR_RECV_RECORD_FORGOTTEN;
    }
    node_t *fresh = new_node(pn, pn);
    if (fresh == nullptr) {
        return FNR_RECV_RECORD_NOMEM;
    }
    link_before(h, fresh);
    rr->count++;
    return FNR_RECV_RECORD_NEW;
}

// Must agree with fnr_recv_record_add, so a change to the rules of one search has to be made in
// both.
bool fnr_recv_record_seen(const fnr_recv_record_t *rr, uint64_t pn)
{
    if (pn < rr->del_from) {
        return true;
    }
    const node_t *h = &rr->ranges;
    const node_t *lowest = nullptr;
    for (const node_t *n = h->next; n != h; n = n->next) {
        if (pn > n->range.high) {
            return false;  // ranges are highest first
        }
        if (pn >= n->range.low) {
            return true;
        }
        lowest = n;
    }
    // Below every range: only a full record refuses it, unless it extends the lowest range.
    return rr->count >= FNR_RECV_RECORD_MAX_RANGES && !(lowest != nullptr && pn + 1 == lowest->range.low);
}

void fnr_recv_record_del(fnr_recv_record_t *rr, uint64_t bound)
{
    if (bound < rr->del_from) {
        return;
    }
    rr->del_from = bound;
    node_t *h = head_of(rr);
    while (h->prev != h) {
        node_t *lowest = h->prev;
        if (lowest->range.high < bound) {
            unlink_free(rr, lowest);
            continue;
        }
        // At most one range can straddle bound, so the walk ends after it. With bound 6, 1-2 is
        // freed and 5-12 becomes 6-12.
        if (lowest->range.low < bound) {
            lowest->range.low = bound;
        }
        break;
    }
}

void fnr_recv_record_destroy(fnr_recv_record_t *rr)
{
    node_t *h = head_of(rr);
    while (h->next != h) {
        unlink_free(rr, h->next);
    }
    fnr_recv_record_init(rr);
}

void fnr_recv_record_move(fnr_recv_record_t *dst, fnr_recv_record_t *src)
{
    // Frees dst's old ranges, so dst must already be initialised and must not be src.
    fnr_recv_record_destroy(dst);
    if (src->ranges.next != &src->ranges) {
        dst->ranges.next = src->ranges.next;
        dst->ranges.prev = src->ranges.prev;
        // The end nodes still point at the head inside src and are redirected to dst's. Afterwards
        // src is reinitialised, not destroyed, since dst now owns the nodes.
        dst->ranges.next->prev = &dst->ranges;
        dst->ranges.prev->next = &dst->ranges;
    }
    dst->del_from = src->del_from;
    dst->count = src->count;
    fnr_recv_record_init(src);
}

int fnr_recv_record_print(const fnr_recv_record_t *rr, char *buf, size_t size)
{
    uint64_t v[6] = {};
    int i = 0;
    for (const node_t *n = rr->ranges.next; n != &rr->ranges && i < 6; n = n->next) {
        v[i++] = n->range.high;
        v[i++] = n->range.low;
    }
    return std::snprintf(buf, size, "#%llu-%llu#%llu-%llu#%llu-%llu#v0429", (unsigned long long)v[0],
                         (unsigned long long)v[1], (unsigned long long)v[2], (unsigned long long)v[3],
                         (unsigned long long)v[4], (unsigned long long)v[5]);
}

const fnr_pktno_range_node_t *fnr_recv_record_first(const fnr_recv_record_t *rr)
{
    return rr->ranges.next == &rr->ranges ? nullptr : rr->ranges.next;
}

const fnr_pktno_range_node_t *fnr_recv_record_next(const fnr_recv_record_t *rr, const fnr_pktno_range_node_t *node)
{
    return node->next == &rr->ranges ? nullptr : node->next;
}

// ---- sent-ACK record ------------------------------------------------------------------------

int fnr_ack_sent_record_init(fnr_ack_sent_record_t *record)
{
    record->last_time = 0;
    record->ack_sent = fnr_ring_array_create(8, sizeof(fnr_ack_sent_entry_t));
    return record->ack_sent == nullptr ? -1 : 0;
}

void fnr_ack_sent_record_destroy(fnr_ack_sent_record_t *record)
{
    if (record->ack_sent != nullptr) {
        fnr_ring_array_free(record->ack_sent);
        record->ack_sent = nullptr;
    }
}

void fnr_ack_sent_record_reset(fnr_ack_sent_record_t *record)
{
    if (record->ack_sent != nullptr) {
        fnr_ring_array_clear(record->ack_sent);
    }
    record->last_time = 0;
}

int fnr_ack_sent_record_add(fnr_ack_sent_record_t *record, uint64_t pkt_num, uint64_t largest, uint64_t interval,
                            uint64_t now)
{
    if (record->ack_sent == nullptr) {
        return -1;
    }
    // A last_time of 0 means nothing is recorded yet. With last_time 100 and interval 25, a call
    // at 124 is skipped and one at 125 is stored; both return 0.
    if (record->last_time != 0 && now < record->last_time + interval) {
        return 0;
    }
    if (fnr_ring_array_full(record->ack_sent)) {
        (void)fnr_ring_array_pop_back(record->ack_sent);
    }
    auto *slot = static_cast<fnr_ack_sent_entry_t *>(fnr_ring_array_push_front(record->ack_sent));
    if (slot == nullptr) {
        return -1;
    }
    *slot = {pkt_num, largest};
    record->last_time = now;
    return 0;
}

uint64_t fnr_ack_sent_record_on_ack(fnr_ack_sent_record_t *record, const fnr_pktno_range_t *ranges,
                                    size_t range_count)
{
    if (record->ack_sent == nullptr) {
        return 0;
    }
    size_t r = 0;
    const uint64_t n = fnr_ring_array_size(record->ack_sent);
    // Entries and ranges both run from high to low, provided packets were added in rising order,
    // so r never moves back. For entries 20, 15, 9 and ranges 16-18, 8-10, 20 matches nothing, 15
    // advances r to 8-10, and 9 matches.
    for (uint64_t i = 0; i < n; i++) {
        auto *e = static_cast<const fnr_ack_sent_entry_t *>(fnr_ring_array_get(record->ack_sent, i));
        while (r < range_count && ranges[r].low > e->pkt_num) {
            r++;
        }
        if (r == range_count) {
            return 0;
        }
        if (e->pkt_num >= ranges[r].low && e->pkt_num <= ranges[r].high) {
            const uint64_t largest = e->largest;
            (void)fnr_ring_array_erase_from(record->ack_sent, i);
            return largest;
        }
    }
    return 0;
}

// ---- receive timestamps ---------------------------------------------------------------------

fnr_recv_timestamps_t *fnr_recv_timestamps_create()
{
    auto *ring = static_cast<fnr_recv_timestamps_t *>(std::calloc(1, sizeof(fnr_recv_timestamps_t)));
    if (ring != nullptr) {
        ring->first = 1;
    }
    return ring;
}

void fnr_recv_timestamps_destroy(fnr_recv_timestamps_t *ring) { std::free(ring); }

void fnr_recv_timestamps_add(fnr_recv_timestamps_t *ring, uint64_t pn, uint64_t recv_time)
{
    bool gap = false;
    // The first packet may carry any number and opens no gap; later, numbers below next_pn are
    // ignored, which keeps the entries in rising order.
    if (ring->first) {
        ring->first = 0;
    } else if (pn < ring->next_pn) {
        return;
    } else {
        gap = pn > ring->next_pn;
    }
    const uint64_t bit = 1ULL << ring->tail;
    // A reused slot may still hold its former entry's bit, so the bit is cleared as well as set.
    // With one bit per slot, gaps limits FNR_RECV_TS_SLOTS to 64.
    ring->gaps = gap ? (ring->gaps | bit) : (ring->gaps & ~bit);
    ring->times[ring->tail] = recv_time;
    ring->pns[ring->tail] = pn;
    ring->tail = (ring->tail + 1) % FNR_RECV_TS_SLOTS;
    // One slot stays unused, so at most 63 entries are held. Writing slot 63 with head 0 wraps
    // tail to 0; head then moves to 1 and the oldest entry is lost.
    if (ring->tail == ring->head) {
        ring->head = (ring->tail + 1) % FNR_RECV_TS_SLOTS;
        ring->count = FNR_RECV_TS_SLOTS - 1;
    } else {
        ring->count++;
    }
    ring->next_pn = pn + 1;
}

int fnr_recv_timestamps_count(const fnr_recv_timestamps_t *ring) { return ring == nullptr ? 0 : ring->count; }

int fnr_recv_timestamps_get(const fnr_recv_timestamps_t *ring, int i, uint64_t *pn, uint64_t *recv_time)
{
    if (ring == nullptr || i < 0 || i >= ring->count) {
        return 0;
    }
    // With head 60, entry 5 is in slot 65 % 64 = 1.
    const uint32_t slot = (ring->head + static_cast<uint32_t>(i)) % FNR_RECV_TS_SLOTS;
    *pn = ring->pns[slot];
    *recv_time = ring->times[slot];
    return 1;
}

int fnr_recv_timestamps_size_estimate(const fnr_recv_timestamps_t *ring)
{
    if (ring == nullptr || ring->count == 0) {
        return 1;
    }
    // Three entries with one gap give 3 + 2 + 6 = 11.
    return ring->count + 2 * __builtin_popcountll(ring->gaps) + 6;
}

// Keeps first and next_pn, so numbers up to the last one added are still refused after a clear.
void fnr_recv_timestamps_clear(fnr_recv_timestamps_t *ring)
{
    ring->head = ring->tail = 0;
    ring->count = 0;
    ring->gaps = 0;
}

void fnr_recv_timestamps_set_report_pending(fnr_recv_timestamps_t *ring, uint8_t value)
{
    ring->report_pending = value;
}
