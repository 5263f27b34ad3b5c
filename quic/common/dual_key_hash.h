// A chained hash table whose entries carry two integer keys and a caller pointer. A lookup grades
// its answer: no match, a partial match (same first key, the match callback accepts part of the
// data, e.g. a header name) or a full match (both keys, e.g. name and value). The bucket count is
// fixed at creation (a power of two; the bucket of an entry is key & mask); there is no rehashing
// and no internal logging. The table never owns the entries' data.
#pragma once

#include <cstddef>
#include <cstdint>

// Modes passed to the match callback.
enum fnr_dual_key_hash_mode_t : int {
    FNR_DKH_MODE_PARTIAL = 0, // the entry's key2 differs: may report at most a partial match
    FNR_DKH_MODE_FULL = 1,    // the entry's key2 equals the one looked up
};

// Match levels returned by the match callback and by fnr_dual_key_hash_find.
enum fnr_dual_key_hash_match_t : int {
    FNR_DKH_NO_MATCH = 0,
    FNR_DKH_PARTIAL_MATCH = 1,
    FNR_DKH_FULL_MATCH = 2,
};

// fnr_dual_key_hash_cmp_pt: compares an entry's data with data; 0 when they are the same item.
// Called by add (against every entry of the bucket) and remove.
using fnr_dual_key_hash_cmp_pt = int (*)(void *entry_data, void *data, void *user_data);

// fnr_dual_key_hash_match_pt: grades the entry against the looked-up byte strings a and b in the
// given mode; returns a fnr_dual_key_hash_match_t level. Called by find only.
using fnr_dual_key_hash_match_pt = int (*)(void *entry_data, const uint8_t *a, size_t a_len, const uint8_t *b,
                                           size_t b_len, int mode, void *user_data);

struct fnr_dual_key_hash_link_t {
    fnr_dual_key_hash_link_t *prev;
    fnr_dual_key_hash_link_t *next;
};

struct fnr_dual_key_hash_entry_t {
    fnr_dual_key_hash_link_t link;
    uint64_t key;
    uint64_t key2;
    void *data; // the caller's pointer; not owned
};

struct fnr_dual_key_hash_t {
    fnr_dual_key_hash_link_t *buckets; // circular list heads
    uint64_t count;                    // a power of two
    uint64_t mask;                     // count - 1
    fnr_dual_key_hash_cmp_pt cmp;
    fnr_dual_key_hash_match_pt match;
    void *user_data;
};

// fnr_dual_key_hash_create: a table of the smallest power of two at or above bucket_count buckets
// (1 for 0 or 1), all empty. Returns NULL for a count above 2^63, a missing callback, or when out of
// memory.
[[nodiscard]] fnr_dual_key_hash_t *fnr_dual_key_hash_create(uint64_t bucket_count, fnr_dual_key_hash_cmp_pt cmp,
                                                            fnr_dual_key_hash_match_pt match, void *user_data);

// fnr_dual_key_hash_free: frees the entries, the buckets and the table (not the entries' data);
// NULL is accepted.
void fnr_dual_key_hash_free(fnr_dual_key_hash_t *table);

// fnr_dual_key_hash_add: puts a new entry at the front of key's bucket, unless cmp reports an entry
// of that bucket equal to data (then nothing is added and 0 is returned). Returns -603
// (FNR_ENOMEM) when out of memory.
[[nodiscard]] int fnr_dual_key_hash_add(fnr_dual_key_hash_t *table, uint64_t key, uint64_t key2, void *data);

// fnr_dual_key_hash_remove: removes the first entry of the bucket with the same key and key2 for
// which cmp reports data. Returns 0, also when no entry matches.
int fnr_dual_key_hash_remove(fnr_dual_key_hash_t *table, uint64_t key, uint64_t key2, void *data);

// fnr_dual_key_hash_find: the best match level among the entries with this key and the entry that
// gave it in *data (NULL for no match). A full match ends the search; among partial matches the
// first in the bucket wins.
[[nodiscard]] int fnr_dual_key_hash_find(const fnr_dual_key_hash_t *table, uint64_t key, const uint8_t *a,
                                         size_t a_len, uint64_t key2, const uint8_t *b, size_t b_len,
                                         void **data);
