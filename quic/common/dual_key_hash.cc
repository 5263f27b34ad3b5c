/*
 * Stores caller pointers in a fixed array of circular lists. Only the first key chooses the
 * bucket, so add, remove and find each walk a single list and may meet entries with other keys
 * there. The cmp callback decides identity for add and remove, while match grades entries for
 * find. Entries are allocated and freed here; their data is left to the caller.
 */
#include "quic/common/dual_key_hash.h"

#include <cstdlib>

#include "quic/include/fnr_result.h"

namespace {

// A request above this would shift count to 0, and the rounding loop in create would not end.
constexpr uint64_t kMaxBuckets = 1ULL << 63;

fnr_dual_key_hash_entry_t *entry_of(fnr_dual_key_hash_link_t *link)
{
    // link is the first member of the entry
    return reinterpret_cast<fnr_dual_key_hash_entry_t *>(link);
}

fnr_dual_key_hash_link_t *bucket_of(const fnr_dual_key_hash_t *table, uint64_t key)
{
    return &table->buckets[key & table->mask];
}

void unlink(fnr_dual_key_hash_link_t *link)
{
    // The removed link keeps its old pointers, so both callers free its entry right after.
    link->prev->next = link->next;
    link->next->prev = link->prev;
}

} // namespace

fnr_dual_key_hash_t *fnr_dual_key_hash_create(uint64_t bucket_count, fnr_dual_key_hash_cmp_pt cmp,
                                              fnr_dual_key_hash_match_pt match, void *user_data)
{
    if (bucket_count > kMaxBuckets || cmp == nullptr || match == nullptr) {
        return nullptr;
    }
    uint64_t count = 1;
    while (count < bucket_count) {
        count <<= 1;
    }
    if (count > SIZE_MAX / sizeof(fnr_dual_key_hash_link_t)) {
        return nullptr;
    }
    auto *table = static_cast<fnr_dual_key_hash_t *>(std::calloc(1, sizeof(fnr_dual_key_hash_t)));
    if (table == nullptr) {
        return nullptr;
    }
    table->buckets = static_cast<fnr_dual_key_hash_link_t *>(
        std::malloc(static_cast<size_t>(count) * sizeof(fnr_dual_key_hash_link_t)));
    if (table->buckets == nullptr) {
        std::free(table);
        return nullptr;
    }
    for (uint64_t i = 0; i < count; i++) {
        // An empty bucket is a head that points to itself; the walks stop on reaching the head, so
        // they need no null test.
        table->buckets[i].prev = &table->buckets[i];
        table->buckets[i].next = &table->buckets[i];
    }
    table->count = count;
    // With a power of two, masking equals the remainder: 5 requested buckets become 8, the mask is
    // 7, and key 13 lands in bucket 5.
    table->mask = count - 1;
    table->cmp = cmp;
    table->match = match;
    table->user_data = user_data;
    return table;
}

void fnr_dual_key_hash_free(fnr_dual_key_hash_t *table)
{
    if (table == nullptr) {
        return;
    }
    for (uint64_t i = 0; i < table->count; i++) {
        fnr_dual_key_hash_link_t *head = &table->buckets[i];
        while (head->next != head) {
            fnr_dual_key_hash_link_t *link = head->next;
            unlink(link);
            std::free(entry_of(link));
        }
    }
    std::free(table->buckets);
    std::free(table);
}

int fnr_dual_key_hash_add(fnr_dual_key_hash_t *table, uint64_t key, uint64_t key2, void *data)
{
    fnr_dual_key_hash_link_t *head = bucket_of(table, key);
    // Neither key is compared here, so an entry under another key of the same bucket also blocks
    // the insertion if cmp returns 0 for it; the stored entry keeps its own keys and data.
    for (fnr_dual_key_hash_link_t *l = head->next; l != head; l = l->next) {
        if (table->cmp(entry_of(l)->data, data, table->user_data) == 0) {
            return FNR_OK;
        }
    }
    auto *entry = static_cast<fnr_dual_key_hash_entry_t *>(std::malloc(sizeof(fnr_dual_key_hash_entry_t)));
    if (entry == nullptr) {
        return FNR_ENOMEM;
    }
    entry->key = key;
    entry->key2 = key2;
    entry->data = data;
    entry->link.prev = head;
    entry->link.next = head->next;
    head->next->prev = &entry->link;
    head->next = &entry->link;
    return FNR_OK;
}

int fnr_dual_key_hash_remove(fnr_dual_key_hash_t *table, uint64_t key, uint64_t key2, void *data)
{
    fnr_dual_key_hash_link_t *head = bucket_of(table, key);
    for (fnr_dual_key_hash_link_t *l = head->next; l != head; l = l->next) {
        fnr_dual_key_hash_entry_t *e = entry_of(l);
        // The integer keys are tested first, so cmp runs only on entries that share both.
        if (e->key == key && e->key2 == key2 && table->cmp(e->data, data, table->user_data) == 0) {
            unlink(l);
            std::free(e);
            return FNR_OK;
        }
    }
    return FNR_OK;
}

int fnr_dual_key_hash_find(const fnr_dual_key_hash_t *table, uint64_t key, const uint8_t *a, size_t a_len,
                           uint64_t key2, const uint8_t *b, size_t b_len, void **data)
{
    int best = FNR_DKH_NO_MATCH;
    void *result = nullptr;
    fnr_dual_key_hash_link_t *head = bucket_of(table, key);
    for (fnr_dual_key_hash_link_t *l = head->next; l != head; l = l->next) {
        fnr_dual_key_hash_entry_t *e = entry_of(l);
        if (e->key != key) {
            continue;
        }
        if (e->key2 == key2) {
            // Equal key2 values may still belong to different strings, so match has the final say
            // and may return a lower level. A later full match replaces a partial one already
            // held.
            int m = table->match(e->data, a, a_len, b, b_len, FNR_DKH_MODE_FULL, table->user_data);
            if (m > best) {
                best = m;
                result = e->data;
                if (best == FNR_DKH_FULL_MATCH) {
                    break;
                }
            }
        } else if (best == FNR_DKH_NO_MATCH &&
                   table->match(e->data, a, a_len, b, b_len, FNR_DKH_MODE_PARTIAL, table->user_data) ==
                       FNR_DKH_PARTIAL_MATCH) {
            // Reached only while nothing has been found: once a partial match is held, another
            // entry with a different key2 could not improve on it.
            best = FNR_DKH_PARTIAL_MATCH;
            result = e->data;
        }
    }
    *data = result;
    return best;
}
