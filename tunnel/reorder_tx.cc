// Send side of the reorder engine: a hash table of send flows, each with its next sequence
// number and its remaining flow-start marks. A flow is created on its first eligible packet and
// leaves the table only by eviction (when the table is full and it has been idle for
// egress_idle_sec) or with the engine. The flows are also kept in order of last use, so that
// the eviction looks at the least recently used one only (a full table costs a new flow O(1)).
#include <cstdlib>
#include <cstring>
#include <new>

#include "tunnel/lru_list.h"
#include "tunnel/reorder.h"

struct reorder_tx_flow_t {
    flow_key_t key;
    uint64_t next_seq;
    uint64_t last_use_us;
    uint32_t marks_left;
    bool stamp;
    reorder_tx_flow_t *next;
    lru_node_t lru;   // by last use
};

struct reorder_tx_t {
    halyx_reorder_config_t cfg;
    uint64_t seed;
    reorder_tx_flow_t **buckets;
    uint32_t nbuckets;
    uint32_t count;
    reorder_tx_counters_t counters;
    lru_list_t lru;
};

namespace {

constexpr uint32_t kMinBuckets = 16;
constexpr uint32_t kMaxBuckets = 1u << 20;

uint32_t bucket_count(uint32_t max_flows)
{
    uint32_t n = kMinBuckets;
    while (n < max_flows && n < kMaxBuckets) n <<= 1;
    return n;
}

reorder_tx_flow_t **slot_of(reorder_tx_t *tx, const flow_key_t &key)
{
    const uint32_t b = static_cast<uint32_t>(flow_key_hash(key, tx->seed)) & (tx->nbuckets - 1);
    return &tx->buckets[b];
}

reorder_tx_flow_t *find(reorder_tx_t *tx, const flow_key_t &key)
{
    for (reorder_tx_flow_t *f = *slot_of(tx, key); f != nullptr; f = f->next) {
        if (flow_key_equal(f->key, key)) return f;
    }
    return nullptr;
}

// evict_idle: removes the least recently used flow when it has been idle for longer than
// egress_idle_sec. False when it has not (then no flow has).
bool evict_idle(reorder_tx_t *tx, uint64_t now_us)
{
    const uint64_t idle_us = static_cast<uint64_t>(tx->cfg.egress_idle_sec) * 1000000;
    lru_node_t *oldest = tx->lru.front();
    if (oldest == nullptr) return false;
    auto *f = static_cast<reorder_tx_flow_t *>(oldest->owner);
    if (now_us <= f->last_use_us || now_us - f->last_use_us <= idle_us) return false;
    reorder_tx_flow_t **pp = slot_of(tx, f->key);
    while (*pp != f) pp = &(*pp)->next;
    *pp = f->next;
    tx->lru.remove(&f->lru);
    free(f);
    --tx->count;
    ++tx->counters.flows_evicted;
    return true;
}

// stamps_flow: with no rules every flow is stamped; with rules only a flow whose first matching
// rule has a profile that benefits from reordering.
bool stamps_flow(const halyx_reorder_config_t &cfg, const flow_key_t &key)
{
    const uint32_t n = cfg.rule_count < HALYX_REORDER_MAX_RULES ? cfg.rule_count : HALYX_REORDER_MAX_RULES;
    if (n == 0) return true;
    for (uint32_t i = 0; i < n; ++i) {
        const halyx_reorder_rule_t &r = cfg.rules[i];
        if (r.proto != key.proto || (r.port != key.sport && r.port != key.dport)) continue;
        return r.profile == HALYX_REORDER_QUIC_BULK || r.profile == HALYX_REORDER_CELLULAR_BOND ||
               r.profile == HALYX_REORDER_FIBER_LTE;
    }
    return false;
}

}  // namespace

reorder_tx_t *reorder_tx_create(const halyx_reorder_config_t *settings, uint64_t seed)
{
    if (settings == nullptr) return nullptr;
    auto *tx = new (std::nothrow) reorder_tx_t{};
    if (tx == nullptr) return nullptr;
    tx->cfg = *settings;
    tx->seed = seed;
    tx->nbuckets = bucket_count(settings->max_flows);
    tx->buckets = static_cast<reorder_tx_flow_t **>(calloc(tx->nbuckets, sizeof(reorder_tx_flow_t *)));
    if (tx->buckets == nullptr) {
        delete tx;
        return nullptr;
    }
    return tx;
}

void reorder_tx_free(reorder_tx_t *tx)
{
    if (tx == nullptr) return;
    for (uint32_t b = 0; b < tx->nbuckets; ++b) {
        for (reorder_tx_flow_t *f = tx->buckets[b]; f != nullptr;) {
            reorder_tx_flow_t *next = f->next;
            free(f);
            f = next;
        }
    }
    free(tx->buckets);
    delete tx;
}

int reorder_tx_stamp(reorder_tx_t *tx, const uint8_t *pkt, size_t len, uint64_t now_us, size_t max_payload,
                     reorder_stamp_t *out)
{
    if (out == nullptr) return REORDER_NOT_STAMPED;
    *out = reorder_stamp_t{};
    out->result = REORDER_NOT_STAMPED;
    if (tx == nullptr || tx->cfg.enabled == 0 || len == 0) return out->result;
    flow_key_t key;
    if (flow_key_parse(pkt, len, &key, nullptr) != 0 || key.proto != 17) return out->result;

    reorder_tx_flow_t *f = find(tx, key);
    if (f == nullptr) {
        if (tx->cfg.max_flows != 0 && tx->count >= tx->cfg.max_flows && !evict_idle(tx, now_us)) {
            ++tx->counters.flows_refused;
            return out->result;
        }
        f = static_cast<reorder_tx_flow_t *>(calloc(1, sizeof(reorder_tx_flow_t)));
        if (f == nullptr) return out->result;
        f->key = key;
        f->last_use_us = now_us;
        f->marks_left = tx->cfg.reset_mark_packets;
        f->stamp = stamps_flow(tx->cfg, key);
        f->lru.owner = f;
        tx->lru.touch(&f->lru);
        reorder_tx_flow_t **head = slot_of(tx, key);
        f->next = *head;
        *head = f;
        ++tx->count;
        ++tx->counters.flows_created;
    }
    if (!f->stamp) return out->result;

    out->flow = f;
    out->header[0] = kReorderType;
    out->header[1] = f->marks_left > 0 ? kReorderFlagFlowStart : 0;
    for (int i = 0; i < 6; ++i) out->header[2 + i] = static_cast<uint8_t>(f->next_seq >> (40 - 8 * i));
    out->result = len + kReorderHeaderLen > max_payload ? REORDER_TOO_BIG : REORDER_STAMPED;
    return out->result;
}

void reorder_tx_commit(reorder_tx_t *tx, const reorder_stamp_t *stamp, uint64_t now_us)
{
    if (tx == nullptr || stamp == nullptr || stamp->result != REORDER_STAMPED || stamp->flow == nullptr) return;
    reorder_tx_flow_t *f = stamp->flow;
    ++f->next_seq;
    if (f->marks_left > 0) --f->marks_left;
    f->last_use_us = now_us;
    tx->lru.touch(&f->lru);
}

reorder_tx_counters_t reorder_tx_counters(const reorder_tx_t *tx)
{
    return tx != nullptr ? tx->counters : reorder_tx_counters_t{};
}

uint32_t reorder_tx_flow_marks_left(const reorder_tx_flow_t *flow) { return flow != nullptr ? flow->marks_left : 0; }
