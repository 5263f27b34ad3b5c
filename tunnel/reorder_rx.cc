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
// Memory: packet copies, slot arrays and flow records all count in mem_bytes against
// global_max_bytes (see reorder.h).
#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "tunnel/reorder.h"

namespace {

constexpr uint32_t kBuckets = 1024;
constexpr size_t kMaxInner = 65535;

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
    rx_flow *next;
};

struct reorder_rx_t {
    halyx_reorder_config_t cfg;
    uint64_t seed;
    reorder_deliver_fn deliver;
    void *user;
    rx_flow *buckets[kBuckets];
    uint32_t count;
    uint64_t buffered_bytes;   // packet copies
    uint64_t mem_bytes;        // packet copies, slot arrays and flow records
    halyx_reorder_stats_t totals;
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
    return static_cast<uint32_t>(flow_key_hash(key, rx->seed)) & (kBuckets - 1);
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
    f->last_activity_us = now_us;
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
    rx->mem_bytes = sub_floor(rx->mem_bytes, s.len);
}

// deliver_slot: a buffered packet, counted by the time it waited, then freed.
void deliver_slot(reorder_rx_t *rx, rx_flow *f, rx_slot &s, uint64_t now_us)
{
    rx->deliver(s.data, s.len, rx->user);
    f->last_activity_us = now_us;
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
    rx->mem_bytes = sub_floor(rx->mem_bytes, static_cast<uint64_t>(f->nslots) * sizeof(rx_slot));
    f->slots = nullptr;
    f->nslots = 0;
}

rx_slot *slot_for(rx_flow *f, uint64_t seq) { return f->nslots != 0 ? &f->slots[seq & (f->nslots - 1)] : nullptr; }

bool holds(rx_flow *f, uint64_t seq)
{
    const rx_slot *s = slot_for(f, seq);
    return s != nullptr && s->data != nullptr && s->seq == seq;
}

// drain: delivers the buffered run that starts at the expected sequence.
void drain(reorder_rx_t *rx, rx_flow *f, uint64_t now_us)
{
    while (f->buffered > 0 && holds(f, f->expected)) {
        deliver_slot(rx, f, *slot_for(f, f->expected), now_us);
        ++f->expected;
    }
}

uint64_t first_buffered(const rx_flow *f)
{
    uint64_t first = UINT64_MAX;
    for (uint32_t i = 0; i < f->nslots; ++i) {
        if (f->slots[i].data != nullptr) first = std::min(first, f->slots[i].seq);
    }
    return first;
}

// skip_gap: gives up on the gap before the first buffered packet and drains the run there.
void skip_gap(reorder_rx_t *rx, rx_flow *f, uint64_t now_us)
{
    if (f->buffered == 0) return;
    f->expected = first_buffered(f);
    drain(rx, f, now_us);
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
    rx->mem_bytes += static_cast<uint64_t>(n - f->nslots) * sizeof(rx_slot);
    f->slots = fresh;
    f->nslots = n;
    return true;
}

// ---- flows ------------------------------------------------------------------------------------

void remove_flow(reorder_rx_t *rx, rx_flow **link)
{
    rx_flow *f = *link;
    *link = f->next;
    free_slots(rx, f);
    reorder_stats_add(&rx->totals, &f->stats);
    rx->mem_bytes = sub_floor(rx->mem_bytes, sizeof(rx_flow));
    --rx->count;
    free(f);
}

// evict_oldest: removes the flow with the oldest last activity, whatever its age (ties: the later
// one in table order). False when there is none.
bool evict_oldest(reorder_rx_t *rx)
{
    rx_flow **victim = nullptr;
    for (uint32_t b = 0; b < kBuckets; ++b) {
        for (rx_flow **pp = &rx->buckets[b]; *pp != nullptr; pp = &(*pp)->next) {
            if (victim == nullptr || (*pp)->last_activity_us <= (*victim)->last_activity_us) victim = pp;
        }
    }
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

// new_flow: a flow for `key`, making room under max_flows and the memory bound by evicting the
// least recently active flows. NULL when it cannot fit (counted as a pool drop).
rx_flow *new_flow(reorder_rx_t *rx, const flow_key_t &key, const halyx_reorder_rule_t *rule, uint32_t wait_ms,
                  uint64_t now_us)
{
    if (rx->cfg.max_flows != 0 && rx->count >= rx->cfg.max_flows) evict_oldest(rx);
    while (rx->mem_bytes + sizeof(rx_flow) > rx->cfg.global_max_bytes) {
        if (!evict_oldest(rx)) {
            ++rx->totals.pool_drop_count;
            return nullptr;
        }
    }
    auto *f = static_cast<rx_flow *>(calloc(1, sizeof(rx_flow)));
    if (f == nullptr) {
        ++rx->totals.pool_drop_count;
        return nullptr;
    }
    f->key = key;
    f->window = rule != nullptr ? rule->eff_window : rx->cfg.cap_packets;
    f->wait_ms = wait_ms;
    f->last_activity_us = now_us;
    const uint32_t b = bucket_of(rx, key);
    f->next = rx->buckets[b];
    rx->buckets[b] = f;
    ++rx->count;
    rx->mem_bytes += sizeof(rx_flow);
    return f;
}

// start_holding: waits for the gap before the first buffered packet, from the moment that
// packet arrived (`since`).
void start_holding(rx_flow *f, uint64_t since_us)
{
    f->holding = true;
    f->hold_start_us = since_us;
    f->hold_deadline_us = since_us + static_cast<uint64_t>(f->wait_ms) * 1000;
    ++f->stats.gap_count;
}

// hold_next: after a gap was filled or given up, the next gap (if packets remain) is held from
// the arrival of the packet after it, not from now: gaps that opened at once expire together,
// so no packet waits much longer than the flow's wait, however many gaps lie before it.
void hold_next(rx_flow *f)
{
    f->holding = false;
    if (f->buffered == 0) return;
    const rx_slot *first = slot_for(f, first_buffered(f));
    start_holding(f, first->arrival_us);
}

// restart: the sender began the flow anew at `seq`.
void restart(reorder_rx_t *rx, rx_flow *f, uint64_t seq, const uint8_t *pkt, size_t len, uint64_t now_us)
{
    if (f->holding) ++f->stats.gap_reset_count;
    f->stats.reset_discard_count += f->buffered;
    free_slots(rx, f);
    f->holding = false;
    f->bypass = false;
    f->synced = true;
    f->expected = seq;
    deliver_now(rx, f, pkt, len, now_us);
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
    f->holding = false;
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
    if (seq < f->expected) return Order::Late;
    if (seq - f->expected >= f->window) return Order::TooFar;
    if (holds(f, seq)) return Order::Duplicate;
    return Order::Buffer;
}

// in_order: the expected packet: deliver it and what follows it in the buffer.
void in_order(reorder_rx_t *rx, rx_flow *f, const uint8_t *pkt, size_t len, uint64_t now_us)
{
    deliver_now(rx, f, pkt, len, now_us);
    ++f->expected;
    drain(rx, f, now_us);
    if (!f->holding) return;
    ++f->stats.gap_filled_count;
    // Packets behind the next gap get a hold time of their own. Keeping the filled gap's
    // deadline would give up the next gap early and drop its packets as late under steady
    // reordering.
    hold_next(f);
}

// overflow_skip: a full flow gives up its oldest gap to make room; what remains behind the next
// gap is held from its own arrival.
void overflow_skip(reorder_rx_t *rx, rx_flow *f, uint64_t now_us)
{
    skip_gap(rx, f, now_us);
    if (!f->holding) return;
    ++f->stats.gap_overflow_count;
    hold_next(f);
}

// order: step 10 onwards for a synced flow. False when the packet is dropped without reaching
// the classification.
bool order(reorder_rx_t *rx, rx_flow *f, uint64_t seq, const uint8_t *pkt, size_t len, uint64_t now_us)
{
    bool skipped_for_pool = false;
    for (;;) {
        switch (classify_seq(f, seq)) {
        case Order::Now: in_order(rx, f, pkt, len, now_us); return true;
        case Order::Late: ++f->stats.too_late_drop_count; return true;
        case Order::TooFar: ++f->stats.too_far_ahead_drop_count; return false;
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
        if (rx->mem_bytes + len + growth > rx->cfg.global_max_bytes) {
            if (f->buffered == 0) {
                // No room to wait for the gap and nothing of the flow's own to give up: the gap
                // is given up and the packet delivered. Dropping it would stall the flow (every
                // later packet lies behind the same gap) for as long as memory stays short.
                ++f->stats.gap_overflow_count;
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
        rx->mem_bytes += len;
        if (first) start_holding(f, now_us);
        return true;
    }
}

}  // namespace

reorder_rx_t *reorder_rx_create(const halyx_reorder_config_t *settings, uint64_t seed, reorder_deliver_fn deliver,
                                void *user)
{
    if (settings == nullptr || deliver == nullptr) return nullptr;
    if (settings->ingress_idle_sec >= settings->egress_idle_sec || !pow2(settings->cap_packets)) return nullptr;
    auto *rx = static_cast<reorder_rx_t *>(calloc(1, sizeof(reorder_rx_t)));
    if (rx == nullptr) return nullptr;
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
    for (uint32_t b = 0; b < kBuckets; ++b) {
        while (rx->buckets[b] != nullptr) remove_flow(rx, &rx->buckets[b]);
    }
    free(rx);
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
    if (f == nullptr && (f = new_flow(rx, key, rule, wait_ms, now_us)) == nullptr) return;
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
        f->synced = true;
        f->expected = seq;
        deliver_now(rx, f, pkt, plen, now_us);
        f->expected = seq + 1;
    } else if (!order(rx, f, seq, pkt, plen, now_us)) {
        return;
    }
    classify_size(rx, f, plen, l3_len, now_us);
}

void reorder_rx_tick(reorder_rx_t *rx, uint64_t now_us)
{
    if (rx == nullptr) return;
    for (uint32_t b = 0; b < kBuckets; ++b) {
        for (rx_flow *f = rx->buckets[b]; f != nullptr; f = f->next) {
            while (f->holding && now_us >= f->hold_deadline_us) {
                if (f->buffered == 0) {
                    f->holding = false;
                    break;
                }
                ++f->stats.gap_timeout_count;
                skip_gap(rx, f, now_us);
                f->last_activity_us = now_us;
                hold_next(f);
            }
        }
    }
    const uint64_t idle_us = static_cast<uint64_t>(rx->cfg.ingress_idle_sec) * 1000000;
    for (uint32_t b = 0; b < kBuckets; ++b) {
        for (rx_flow **pp = &rx->buckets[b]; *pp != nullptr;) {
            if (sub_floor(now_us, (*pp)->last_activity_us) > idle_us) {
                remove_flow(rx, pp);
            } else {
                pp = &(*pp)->next;
            }
        }
    }
}

void reorder_rx_get_stats(const reorder_rx_t *rx, halyx_reorder_stats_t *out)
{
    if (out == nullptr) return;
    *out = halyx_reorder_stats_t{};
    if (rx == nullptr) return;
    reorder_stats_add(out, &rx->totals);
    for (uint32_t b = 0; b < kBuckets; ++b) {
        for (const rx_flow *f = rx->buckets[b]; f != nullptr; f = f->next) reorder_stats_add(out, &f->stats);
    }
}

uint64_t reorder_rx_memory(const reorder_rx_t *rx) { return rx != nullptr ? rx->mem_bytes : 0; }

uint32_t reorder_rx_flow_count(const reorder_rx_t *rx) { return rx != nullptr ? rx->count : 0; }
