// Receive side of the reorder engine.
//
// Each receive flow keeps the sequence number it expects next (E) and a slot array of the
// packets that arrived ahead of it, indexed by sequence AND (slot count - 1). The array grows by
// doubling up to the flow's window (a power of two); since every buffered sequence lies in
// (E, E + count), no two share a slot. A packet for E is delivered at once, followed by the
// buffered run after it ("drain"). The first packet buffered behind a gap starts the flow's hold
// time; when it passes (reorder_rx_tick) the flow gives up on the gap: E jumps to the first
// buffered sequence and the run there drains. The same skip happens early when a flow's window
// or byte budget, or the engine's memory bound, leaves no room for a packet.
//
// A flow is synced by its first packet. The sender flags the first packets of a new flow; such a
// packet restarts a flow that is unsynced or has been silent for reset_idle_grace_ms (the sender
// restarted its numbering), discarding what was buffered.
//
// Small-packet flows: of a flow's first classify_window packets, when at most
// ack_demote_max_large carry a UDP payload of small_packet_threshold bytes or more, the flow is
// demoted: what it buffered is delivered in order and its packets pass at once from then on
// (until a restart), since holding acknowledgement-like traffic only adds delay.
//
// Late and far packets: a packet behind E whose sequence was given up is delivered at once,
// out of order (dropping it would only add loss: two paths whose delays differ by more than the
// wait deliver the slower one's packets late, not never); a flow remembers which of the last
// kHistory sequences before E it gave up, so that a copy of a delivered packet is still a
// duplicate. A packet a window or more ahead (a loss burst longer than the window) moves the
// window up to it instead of being dropped: what was buffered below drains, and the packet waits
// for the gap before it like any other.
//
// Cost per packet does not grow with the number of flows: the bucket table grows with them, the
// flows are kept in order of last activity (eviction and idle expiry take the front), and the
// flows that hold a gap sit in a heap by deadline (a tick visits only those due).
//
// Memory: packet copies, slot arrays, flow records, the grown bucket table and the heap all
// count in mem_bytes against global_max_bytes, and against the shared budget when one is set
// (see reorder.h).
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <new>

#include "tunnel/deadline_heap.h"
#include "tunnel/lru_list.h"
#include "tunnel/reorder.h"

namespace {

constexpr uint32_t kBuckets = 1024;          // the table's first size
constexpr uint32_t kMaxBuckets = 1u << 20;
constexpr size_t kMaxInner = 65535;
constexpr uint32_t kHistory = 1024;           // sequences before E whose fate a flow remembers
constexpr uint32_t kHistoryWords = kHistory / 64;

struct rx_slot {
    uint64_t seq;
    uint16_t len;
    uint8_t *data;   // NULL: empty
    uint64_t arrival_us;
};

}  // namespace

struct rx_flow {
    flow_key_t key;
    uint64_t expected;
    bool synced;
    rx_slot *slots;
    uint32_t nslots;
    uint32_t window;
    uint32_t wait_ms;
    uint32_t buffered;
    uint64_t buffered_bytes;
    bool holding;
    uint64_t hold_deadline_us;
    uint64_t hold_start_us;
    uint64_t last_arrival_us;
    uint64_t last_activity_us;
    bool bypass;
    uint16_t classified;
    uint16_t large;
    halyx_reorder_stats_t stats;
    uint64_t missed[kHistoryWords];   // bit (seq % kHistory) set: seq < E was not delivered
    rx_flow *next;
    rx_flow **pprev;                  // the link that points at this flow
    lru_node_t lru;                   // by last activity
    deadline_node_t hold;             // queued while holding, at the hold deadline
};

struct reorder_rx_t {
    halyx_reorder_config_t cfg;
    uint64_t seed;
    reorder_deliver_fn deliver;
    void *user;
    rx_flow **buckets;
    uint32_t nbuckets;
    uint32_t count;
    uint64_t buffered_bytes;   // packet copies
    uint64_t mem_bytes;        // everything counted against the bounds
    uint64_t heap_bytes;       // of it, the deadline heap's array
    reorder_budget_t *budget;  // shared with other engines, or NULL
    halyx_reorder_stats_t totals;
    lru_list_t lru;
    deadline_heap_t holds;
    rx_flow *fixed_buckets[kBuckets];
};

namespace {

bool pow2(uint32_t v) { return v != 0 && (v & (v - 1)) == 0; }

uint64_t sub_floor(uint64_t a, uint64_t b) { return a > b ? a - b : 0; }

uint32_t rule_count(const halyx_reorder_config_t &cfg)
{
    return cfg.rule_count < HALYX_REORDER_MAX_RULES ? cfg.rule_count : HALYX_REORDER_MAX_RULES;
}

// resolve_rules: each rule's effective wait and window from its profile (reorder_rx_create).
void resolve_rules(halyx_reorder_config_t *cfg)
{
    for (uint32_t i = 0; i < rule_count(*cfg); ++i) {
        halyx_reorder_rule_t &r = cfg->rules[i];
        const uint32_t cap = pow2(r.cap_packets) ? r.cap_packets : 0;
        switch (r.profile) {
        case HALYX_REORDER_QUIC_BULK:
        case HALYX_REORDER_CELLULAR_BOND:
        case HALYX_REORDER_FIBER_LTE: {
            r.eff_wait_ms = r.max_wait_ms != 0 ? r.max_wait_ms : cfg->max_wait_ms_set ? cfg->max_wait_ms : 50;
            const uint32_t last = r.profile == HALYX_REORDER_FIBER_LTE ? 2048 : 1024;
            r.eff_window = cap != 0 ? cap : cfg->cap_packets_set ? cfg->cap_packets : last;
            break;
        }
        case HALYX_REORDER_DEFAULT_UDP:
            r.eff_wait_ms = 0;
            r.eff_window = cap != 0 ? cap : cfg->cap_packets;
            break;
        default:
            r.eff_wait_ms = r.max_wait_ms != 0 ? r.max_wait_ms : cfg->max_wait_ms;
            r.eff_window = cap != 0 ? cap : cfg->cap_packets;
            break;
        }
    }
}

const halyx_reorder_rule_t *match_rule(const halyx_reorder_config_t &cfg, const flow_key_t &key)
{
    for (uint32_t i = 0; i < rule_count(cfg); ++i) {
        const halyx_reorder_rule_t &r = cfg.rules[i];
        if (r.proto == key.proto && (r.port == key.sport || r.port == key.dport)) return &r;
    }
    return nullptr;
}

uint32_t bucket_of(const reorder_rx_t *rx, const flow_key_t &key)
{
    return static_cast<uint32_t>(flow_key_hash(key, rx->seed)) & (rx->nbuckets - 1);
}

// ---- memory ----------------------------------------------------------------------------------

bool fits(const reorder_rx_t *rx, uint64_t bytes)
{
    if (rx->mem_bytes + bytes > rx->cfg.global_max_bytes) return false;
    return rx->budget == nullptr || rx->budget->used + bytes <= rx->budget->limit;
}

void mem_add(reorder_rx_t *rx, uint64_t bytes)
{
    rx->mem_bytes += bytes;
    if (rx->budget != nullptr) rx->budget->used += bytes;
}

void mem_sub(reorder_rx_t *rx, uint64_t bytes)
{
    bytes = std::min(bytes, rx->mem_bytes);
    rx->mem_bytes -= bytes;
    if (rx->budget != nullptr) rx->budget->used = sub_floor(rx->budget->used, bytes);
}

rx_flow *owner_of(const lru_node_t *n) { return n != nullptr ? static_cast<rx_flow *>(n->owner) : nullptr; }
rx_flow *owner_of(const deadline_node_t *n) { return n != nullptr ? static_cast<rx_flow *>(n->owner) : nullptr; }

void touch(reorder_rx_t *rx, rx_flow *f, uint64_t now_us)
{
    f->last_activity_us = now_us;
    rx->lru.touch(&f->lru);
}

// ---- what became of the sequences before E ---------------------------------------------------

void mark(rx_flow *f, uint64_t seq, bool missed)
{
    const uint64_t bit = uint64_t{1} << (seq % 64);
    uint64_t &w = f->missed[(seq % kHistory) / 64];
    w = missed ? (w | bit) : (w & ~bit);
}

// mark_missed: every sequence of [from, to) was given up.
void mark_missed(rx_flow *f, uint64_t from, uint64_t to)
{
    if (to - from >= kHistory) {
        memset(f->missed, 0xff, sizeof f->missed);
        return;
    }
    for (uint64_t s = from; s < to; ++s) mark(f, s, true);
}

// was_missed: a sequence before E that was not delivered, or one too old to know about.
bool was_missed(const rx_flow *f, uint64_t seq)
{
    if (f->expected - seq > kHistory) return true;
    return (f->missed[(seq % kHistory) / 64] >> (seq % 64) & 1) != 0;
}

// sync_at: E = seq; nothing before it is known to have been delivered.
void sync_at(rx_flow *f, uint64_t seq)
{
    f->synced = true;
    f->expected = seq;
    memset(f->missed, 0xff, sizeof f->missed);
}

// ---- delivery and the slot array --------------------------------------------------------------

void count_latency(rx_flow *f, uint64_t delay_us)
{
    ++f->stats.added_latency_hist[reorder_stats_bucket(delay_us)];
    f->stats.added_latency_max_us = std::max(f->stats.added_latency_max_us, delay_us);
}

// deliver_now: a packet that did not wait (bucket 0).
void deliver_now(reorder_rx_t *rx, rx_flow *f, const uint8_t *pkt, size_t len, uint64_t now_us)
{
    rx->deliver(pkt, len, rx->user);
    touch(rx, f, now_us);
    ++f->stats.delivered_count;
    ++f->stats.added_latency_hist[0];
}

void release_slot(reorder_rx_t *rx, rx_flow *f, rx_slot &s)
{
    free(s.data);
    s.data = nullptr;
    --f->buffered;
    f->buffered_bytes = sub_floor(f->buffered_bytes, s.len);
    rx->buffered_bytes = sub_floor(rx->buffered_bytes, s.len);
    mem_sub(rx, s.len);
}

// deliver_slot: a buffered packet, counted by the time it waited, then freed.
void deliver_slot(reorder_rx_t *rx, rx_flow *f, rx_slot &s, uint64_t now_us)
{
    rx->deliver(s.data, s.len, rx->user);
    touch(rx, f, now_us);
    ++f->stats.delivered_count;
    count_latency(f, sub_floor(now_us, s.arrival_us));
    release_slot(rx, f, s);
}

void free_slots(reorder_rx_t *rx, rx_flow *f)
{
    if (f->slots == nullptr) return;
    for (uint32_t i = 0; i < f->nslots; ++i) {
        if (f->slots[i].data != nullptr) release_slot(rx, f, f->slots[i]);
    }
    free(f->slots);
    mem_sub(rx, static_cast<uint64_t>(f->nslots) * sizeof(rx_slot));
    f->slots = nullptr;
    f->nslots = 0;
}

rx_slot *slot_for(const rx_flow *f, uint64_t seq) { return f->nslots != 0 ? &f->slots[seq & (f->nslots - 1)] : nullptr; }

bool holds(const rx_flow *f, uint64_t seq)
{
    const rx_slot *s = slot_for(f, seq);
    return s != nullptr && s->data != nullptr && s->seq == seq;
}

// drain: delivers the buffered run that starts at the expected sequence.
void drain(reorder_rx_t *rx, rx_flow *f, uint64_t now_us)
{
    while (f->buffered > 0 && holds(f, f->expected)) {
        deliver_slot(rx, f, *slot_for(f, f->expected), now_us);
        mark(f, f->expected, false);
        ++f->expected;
    }
}

// first_buffered: the lowest buffered sequence (every one lies in (E, E + slot count)).
uint64_t first_buffered(const rx_flow *f)
{
    for (uint32_t i = 1; i < f->nslots; ++i) {
        if (holds(f, f->expected + i)) return f->expected + i;
    }
    return UINT64_MAX;
}

// advance_to: E moves up to `target`: buffered packets on the way are delivered in order, the
// sequences without one are given up; then the run at the new E drains.
void advance_to(reorder_rx_t *rx, rx_flow *f, uint64_t target, uint64_t now_us)
{
    while (f->expected < target) {
        if (f->buffered == 0) {
            mark_missed(f, f->expected, target);
            f->expected = target;
            break;
        }
        const bool held = holds(f, f->expected);
        if (held) deliver_slot(rx, f, *slot_for(f, f->expected), now_us);
        mark(f, f->expected, !held);
        ++f->expected;
    }
    drain(rx, f, now_us);
}

// skip_gap: gives up on the gap before the first buffered packet and drains the run there.
void skip_gap(reorder_rx_t *rx, rx_flow *f, uint64_t now_us)
{
    if (f->buffered == 0) return;
    advance_to(rx, f, first_buffered(f), now_us);
}

// slots_needed: the slot count that holds `seq` (grown by doubling from the current count, or 1,
// until larger than its distance from E, at most the window).
uint32_t slots_needed(const rx_flow *f, uint64_t seq)
{
    uint64_t n = f->nslots != 0 ? f->nslots : 1;
    const uint64_t dist = seq - f->expected;
    while (n <= dist && n < f->window) n <<= 1;
    return static_cast<uint32_t>(n);
}

// grow_slots: rehashes the buffered packets into an array of n slots. False when memory runs out.
bool grow_slots(reorder_rx_t *rx, rx_flow *f, uint32_t n)
{
    if (n <= f->nslots) return true;
    auto *fresh = static_cast<rx_slot *>(calloc(n, sizeof(rx_slot)));
    if (fresh == nullptr) return false;
    for (uint32_t i = 0; i < f->nslots; ++i) {
        if (f->slots[i].data != nullptr) fresh[f->slots[i].seq & (n - 1)] = f->slots[i];
    }
    free(f->slots);
    mem_add(rx, static_cast<uint64_t>(n - f->nslots) * sizeof(rx_slot));
    f->slots = fresh;
    f->nslots = n;
    return true;
}

// ---- flows ------------------------------------------------------------------------------------

void unlink_flow(rx_flow *f)
{
    *f->pprev = f->next;
    if (f->next != nullptr) f->next->pprev = f->pprev;
}

void link_flow(reorder_rx_t *rx, rx_flow *f)
{
    rx_flow **head = &rx->buckets[bucket_of(rx, f->key)];
    f->next = *head;
    if (f->next != nullptr) f->next->pprev = &f->next;
    f->pprev = head;
    *head = f;
}

void remove_flow(reorder_rx_t *rx, rx_flow *f)
{
    unlink_flow(f);
    rx->lru.remove(&f->lru);
    rx->holds.remove(&f->hold);
    free_slots(rx, f);
    reorder_stats_add(&rx->totals, &f->stats);
    mem_sub(rx, sizeof(rx_flow));
    --rx->count;
    free(f);
    if (rx->count == 0) {
        rx->holds.shrink();
        mem_sub(rx, rx->heap_bytes);
        rx->heap_bytes = 0;
    }
}

// evict_oldest: removes the flow with the oldest last activity, whatever its age. False when
// there is none.
bool evict_oldest(reorder_rx_t *rx)
{
    rx_flow *victim = owner_of(rx->lru.front());
    if (victim == nullptr) return false;
    remove_flow(rx, victim);
    return true;
}

rx_flow *find_flow(reorder_rx_t *rx, const flow_key_t &key)
{
    for (rx_flow *f = rx->buckets[bucket_of(rx, key)]; f != nullptr; f = f->next) {
        if (flow_key_equal(f->key, key)) return f;
    }
    return nullptr;
}

// grow_table: doubles the bucket table once the flows outnumber its buckets twice over, so
// that a lookup stays short however many flows there are. Without memory (or room under the
// bounds) the table stays as it is and chains grow longer.
void grow_table(reorder_rx_t *rx)
{
    if (rx->count < 2 * rx->nbuckets || rx->nbuckets >= kMaxBuckets) return;
    const uint32_t n = rx->nbuckets * 2;
    const uint64_t bytes = static_cast<uint64_t>(n) * sizeof(rx_flow *);
    const uint64_t old_bytes = rx->buckets == rx->fixed_buckets ? 0 : rx->nbuckets * sizeof(rx_flow *);
    if (!fits(rx, bytes - old_bytes)) return;
    auto *fresh = static_cast<rx_flow **>(calloc(n, sizeof(rx_flow *)));
    if (fresh == nullptr) return;
    rx_flow **old = rx->buckets;
    const uint32_t old_n = rx->nbuckets;
    rx->buckets = fresh;
    rx->nbuckets = n;
    for (uint32_t b = 0; b < old_n; ++b) {
        for (rx_flow *f = old[b], *next = nullptr; f != nullptr; f = next) {
            next = f->next;
            link_flow(rx, f);
        }
    }
    if (old != rx->fixed_buckets) free(old);
    mem_add(rx, bytes - old_bytes);
}

// new_flow: a flow for `key`, making room under max_flows and the memory bounds by evicting the
// least recently active flows. NULL when it cannot fit.
rx_flow *new_flow(reorder_rx_t *rx, const flow_key_t &key, const halyx_reorder_rule_t *rule, uint32_t wait_ms,
                  uint64_t now_us)
{
    if (rx->cfg.max_flows != 0 && rx->count >= rx->cfg.max_flows) evict_oldest(rx);
    for (;;) {
        const uint64_t need = sizeof(rx_flow) + rx->holds.growth_for(rx->count + 1);
        if (fits(rx, need)) break;
        if (!evict_oldest(rx)) return nullptr;
    }
    if (!rx->holds.reserve(rx->count + 1)) return nullptr;
    mem_add(rx, rx->holds.bytes() - rx->heap_bytes);
    rx->heap_bytes = rx->holds.bytes();
    auto *f = static_cast<rx_flow *>(calloc(1, sizeof(rx_flow)));
    if (f == nullptr) return nullptr;
    f->key = key;
    f->window = rule != nullptr ? rule->eff_window : rx->cfg.cap_packets;
    f->wait_ms = wait_ms;
    f->lru.owner = f;
    f->hold.owner = f;
    link_flow(rx, f);
    touch(rx, f, now_us);
    ++rx->count;
    mem_add(rx, sizeof(rx_flow));
    grow_table(rx);
    return f;
}

// start_holding: waits for the gap before the first buffered packet, from the moment that
// packet arrived (`since`).
void start_holding(reorder_rx_t *rx, rx_flow *f, uint64_t since_us)
{
    f->holding = true;
    f->hold_start_us = since_us;
    f->hold_deadline_us = since_us + static_cast<uint64_t>(f->wait_ms) * 1000;
    // Room for every flow was reserved when it was made, so this never allocates.
    (void)rx->holds.set(&f->hold, f->hold_deadline_us);
    ++f->stats.gap_count;
}

void stop_holding(reorder_rx_t *rx, rx_flow *f)
{
    f->holding = false;
    rx->holds.remove(&f->hold);
}

// hold_next: after a gap was filled or given up, the next gap (if packets remain) is held from
// the arrival of the packet after it, not from now: gaps that opened at once expire together,
// so no packet waits much longer than the flow's wait, however many gaps lie before it.
void hold_next(reorder_rx_t *rx, rx_flow *f)
{
    stop_holding(rx, f);
    if (f->buffered == 0) return;
    const rx_slot *first = slot_for(f, first_buffered(f));
    start_holding(rx, f, first->arrival_us);
}

// restart: the sender began the flow anew at `seq`.
void restart(reorder_rx_t *rx, rx_flow *f, uint64_t seq, const uint8_t *pkt, size_t len, uint64_t now_us)
{
    if (f->holding) ++f->stats.gap_reset_count;
    f->stats.reset_discard_count += f->buffered;
    free_slots(rx, f);
    stop_holding(rx, f);
    f->bypass = false;
    sync_at(f, seq);
    deliver_now(rx, f, pkt, len, now_us);
    mark(f, seq, false);
    f->expected = seq + 1;
}

// demote: delivers everything buffered in sequence order and lets the flow's packets pass.
void demote(reorder_rx_t *rx, rx_flow *f, uint64_t now_us)
{
    if (f->holding) ++f->stats.gap_demote_count;
    while (f->buffered > 0) {
        skip_gap(rx, f, now_us);
    }
    free_slots(rx, f);
    stop_holding(rx, f);
    f->bypass = true;
    ++f->stats.ack_demote_count;
}

void classify_size(reorder_rx_t *rx, rx_flow *f, size_t inner_len, size_t l3_len, uint64_t now_us)
{
    if (rx->cfg.ack_demote_disabled != 0 || f->bypass || f->classified >= rx->cfg.classify_window) return;
    ++f->classified;
    const size_t payload = sub_floor(inner_len, l3_len + 8);
    if (payload >= rx->cfg.small_packet_threshold) ++f->large;
    if (f->classified == rx->cfg.classify_window && f->large <= rx->cfg.ack_demote_max_large) demote(rx, f, now_us);
}

enum class Order { Now, Buffer, Late, TooFar, Duplicate };

Order classify_seq(rx_flow *f, uint64_t seq)
{
    if (seq == f->expected) return Order::Now;
    if (seq < f->expected) return was_missed(f, seq) ? Order::Late : Order::Duplicate;
    if (seq - f->expected >= f->window) return Order::TooFar;
    if (holds(f, seq)) return Order::Duplicate;
    return Order::Buffer;
}

// in_order: the expected packet: deliver it and what follows it in the buffer.
void in_order(reorder_rx_t *rx, rx_flow *f, const uint8_t *pkt, size_t len, uint64_t now_us)
{
    deliver_now(rx, f, pkt, len, now_us);
    mark(f, f->expected, false);
    ++f->expected;
    drain(rx, f, now_us);
    if (!f->holding) return;
    ++f->stats.gap_filled_count;
    // Packets behind the next gap get a hold time of their own. Keeping the filled gap's
    // deadline would give up the next gap early and deliver its packets late (out of order)
    // under steady reordering.
    hold_next(rx, f);
}

// late: a packet whose sequence was given up arrives after all: delivered at once, out of order.
void late(reorder_rx_t *rx, rx_flow *f, uint64_t seq, const uint8_t *pkt, size_t len, uint64_t now_us)
{
    ++f->stats.too_late_drop_count;
    deliver_now(rx, f, pkt, len, now_us);
    // Older than the history, its bit already stands for a later sequence.
    if (f->expected - seq <= kHistory) mark(f, seq, false);
}

// slide: a packet a window or more ahead; the window moves up so that it ends at `seq`.
void slide(reorder_rx_t *rx, rx_flow *f, uint64_t seq, uint64_t now_us)
{
    ++f->stats.too_far_ahead_drop_count;
    advance_to(rx, f, seq - f->window + 1, now_us);
    if (f->holding) hold_next(rx, f);
}

// overflow_skip: a full flow gives up its oldest gap to make room; what remains behind the next
// gap is held from its own arrival.
void overflow_skip(reorder_rx_t *rx, rx_flow *f, uint64_t now_us)
{
    skip_gap(rx, f, now_us);
    if (!f->holding) return;
    ++f->stats.gap_overflow_count;
    hold_next(rx, f);
}

// order: step 10 onwards for a synced flow. False when the packet is dropped without reaching
// the classification.
bool order(reorder_rx_t *rx, rx_flow *f, uint64_t seq, const uint8_t *pkt, size_t len, uint64_t now_us)
{
    bool skipped_for_pool = false;
    for (;;) {
        switch (classify_seq(f, seq)) {
        case Order::Now: in_order(rx, f, pkt, len, now_us); return true;
        case Order::Late: late(rx, f, seq, pkt, len, now_us); return true;
        case Order::TooFar: slide(rx, f, seq, now_us); continue;
        case Order::Duplicate: ++f->stats.duplicate_drop_count; return false;
        case Order::Buffer: break;
        }
        if (f->buffered >= f->window || f->buffered_bytes + len > rx->cfg.max_bytes_per_flow) {
            if (f->buffered == 0) {
                ++f->stats.per_flow_limit_drop_count;
                return false;
            }
            overflow_skip(rx, f, now_us);
            continue;
        }
        const uint32_t n = slots_needed(f, seq);
        const uint64_t growth = n > f->nslots ? static_cast<uint64_t>(n - f->nslots) * sizeof(rx_slot) : 0;
        if (!fits(rx, len + growth)) {
            if (f->buffered == 0) {
                // No room to wait for the gap and nothing of the flow's own to give up: the gap
                // is given up and the packet delivered. Dropping it would stall the flow (every
                // later packet lies behind the same gap) for as long as memory stays short.
                ++f->stats.gap_overflow_count;
                mark_missed(f, f->expected, seq);
                f->expected = seq;
                in_order(rx, f, pkt, len, now_us);
                return true;
            }
            if (skipped_for_pool) {
                ++f->stats.pool_drop_count;
                return false;
            }
            skipped_for_pool = true;
            overflow_skip(rx, f, now_us);
            continue;
        }
        auto *copy = static_cast<uint8_t *>(malloc(len));
        if (copy == nullptr || !grow_slots(rx, f, n)) {
            free(copy);
            ++f->stats.pool_drop_count;
            return false;
        }
        memcpy(copy, pkt, len);
        *slot_for(f, seq) = rx_slot{seq, static_cast<uint16_t>(len), copy, now_us};
        const bool first = f->buffered == 0;
        ++f->buffered;
        f->buffered_bytes += len;
        rx->buffered_bytes += len;
        mem_add(rx, len);
        if (first) start_holding(rx, f, now_us);
        return true;
    }
}

}  // namespace

reorder_rx_t *reorder_rx_create(const halyx_reorder_config_t *settings, uint64_t seed, reorder_deliver_fn deliver,
                                void *user)
{
    if (settings == nullptr || deliver == nullptr) return nullptr;
    if (settings->ingress_idle_sec >= settings->egress_idle_sec || !pow2(settings->cap_packets)) return nullptr;
    auto *rx = new (std::nothrow) reorder_rx_t{};
    if (rx == nullptr) return nullptr;
    rx->buckets = rx->fixed_buckets;
    rx->nbuckets = kBuckets;
    rx->cfg = *settings;
    resolve_rules(&rx->cfg);
    rx->seed = seed;
    rx->deliver = deliver;
    rx->user = user;
    return rx;
}

void reorder_rx_free(reorder_rx_t *rx)
{
    if (rx == nullptr) return;
    for (uint32_t b = 0; b < rx->nbuckets; ++b) {
        while (rx->buckets[b] != nullptr) remove_flow(rx, rx->buckets[b]);
    }
    if (rx->buckets != rx->fixed_buckets) free(rx->buckets);
    mem_sub(rx, rx->mem_bytes);
    delete rx;
}

void reorder_rx_set_budget(reorder_rx_t *rx, reorder_budget_t *budget)
{
    if (rx == nullptr || rx->budget == budget) return;
    if (rx->budget != nullptr) rx->budget->used = sub_floor(rx->budget->used, rx->mem_bytes);
    rx->budget = budget;
    if (budget != nullptr) budget->used += rx->mem_bytes;
}

void reorder_rx_input(reorder_rx_t *rx, const uint8_t *data, size_t len, uint64_t now_us)
{
    if (rx == nullptr || data == nullptr || len < kReorderHeaderLen + 1 || len > kMaxInner + kReorderHeaderLen ||
        data[0] != kReorderType) {
        return;
    }
    const uint8_t *pkt = data + kReorderHeaderLen;
    const size_t plen = len - kReorderHeaderLen;
    if (rx->cfg.max_wait_ms == 0 && rule_count(rx->cfg) == 0) {
        rx->deliver(pkt, plen, rx->user);
        return;
    }
    flow_key_t key;
    size_t l3_len = 0;
    if (flow_key_parse(pkt, plen, &key, &l3_len) != 0 || key.proto != 17) return;
    const halyx_reorder_rule_t *rule = match_rule(rx->cfg, key);
    const uint32_t wait_ms = rule != nullptr ? rule->eff_wait_ms : rx->cfg.max_wait_ms;
    if (wait_ms == 0) {
        rx->deliver(pkt, plen, rx->user);
        return;
    }
    rx_flow *f = find_flow(rx, key);
    if (f == nullptr && (f = new_flow(rx, key, rule, wait_ms, now_us)) == nullptr) {
        // No memory for the flow's state (the shared budget is used up by other engines): the
        // packet passes unordered rather than being lost.
        rx->deliver(pkt, plen, rx->user);
        ++rx->totals.delivered_count;
        ++rx->totals.added_latency_hist[0];
        ++rx->totals.gap_overflow_count;
        return;
    }
    f->last_arrival_us = now_us;

    uint64_t seq = 0;
    for (int i = 0; i < 6; ++i) seq = seq << 8 | data[2 + i];
    const bool flow_start = (data[1] & kReorderFlagFlowStart) != 0;
    const uint64_t grace_us = static_cast<uint64_t>(rx->cfg.reset_idle_grace_ms) * 1000;

    if (flow_start && (!f->synced || sub_floor(now_us, f->last_activity_us) > grace_us)) {
        restart(rx, f, seq, pkt, plen, now_us);
        return;
    }
    if (f->bypass) {
        deliver_now(rx, f, pkt, plen, now_us);
        return;
    }
    if (!f->synced) {
        sync_at(f, seq);
        deliver_now(rx, f, pkt, plen, now_us);
        mark(f, seq, false);
        f->expected = seq + 1;
    } else if (!order(rx, f, seq, pkt, plen, now_us)) {
        return;
    }
    classify_size(rx, f, plen, l3_len, now_us);
}

void reorder_rx_tick(reorder_rx_t *rx, uint64_t now_us)
{
    if (rx == nullptr) return;
    for (rx_flow *f; (f = owner_of(rx->holds.top())) != nullptr && now_us >= f->hold_deadline_us;) {
        if (f->buffered == 0) {
            stop_holding(rx, f);
            continue;
        }
        ++f->stats.gap_timeout_count;
        skip_gap(rx, f, now_us);
        touch(rx, f, now_us);
        hold_next(rx, f);
    }
    const uint64_t idle_us = static_cast<uint64_t>(rx->cfg.ingress_idle_sec) * 1000000;
    for (rx_flow *f; (f = owner_of(rx->lru.front())) != nullptr && sub_floor(now_us, f->last_activity_us) > idle_us;) {
        remove_flow(rx, f);
    }
}

uint64_t reorder_rx_next_due(const reorder_rx_t *rx)
{
    if (rx == nullptr) return UINT64_MAX;
    uint64_t due = rx->holds.earliest();
    if (const rx_flow *f = owner_of(rx->lru.front()); f != nullptr) {
        due = std::min(due, f->last_activity_us + static_cast<uint64_t>(rx->cfg.ingress_idle_sec) * 1000000 + 1);
    }
    return due;
}

void reorder_rx_get_stats(const reorder_rx_t *rx, halyx_reorder_stats_t *out)
{
    if (out == nullptr) return;
    *out = halyx_reorder_stats_t{};
    if (rx == nullptr) return;
    reorder_stats_add(out, &rx->totals);
    for (uint32_t b = 0; b < rx->nbuckets; ++b) {
        for (const rx_flow *f = rx->buckets[b]; f != nullptr; f = f->next) reorder_stats_add(out, &f->stats);
    }
}

uint64_t reorder_rx_memory(const reorder_rx_t *rx) { return rx != nullptr ? rx->mem_bytes : 0; }

uint32_t reorder_rx_flow_count(const reorder_rx_t *rx) { return rx != nullptr ? rx->count : 0; }
