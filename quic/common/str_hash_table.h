// A chained hash table keyed by byte strings, for the engine's connection-ID and reset-token
// tables. Keys are hashed with SipHash-2-4 under a 16-byte key the caller draws from its random
// source, so a peer that picks connection IDs cannot steer them into one chain. The bucket count
// is fixed at creation (any nonzero value; bucket = hash mod count) and there is no rehashing.
// A chain longer than the conflict limit only draws a warning, at most once every 10 seconds.
//
// Duplicate keys are allowed (a newer element goes in front, so a lookup finds it first). Removal
// therefore names the value too: it removes the element of that key AND that value, never the
// element another value holds under the same key.
#pragma once

#include <cstddef>
#include <cstdint>

#include "quic/common/pq.h" // fnr_allocator_t

struct fnr_log_t;

#define FNR_SIPHASH_KEY_LEN 16
#define FNR_STR_HASH_DEFAULT_CONFLICT_THRES 50

// SipHash state after keying: v0..v3 from the 16-byte key; 64-bit output, 2 compression and 4
// finalisation rounds.
struct fnr_siphash_ctx_t {
    uint64_t v0;
    uint64_t v1;
    uint64_t v2;
    uint64_t v3;
    uint32_t hash_size;
    uint32_t crounds;
    uint32_t drounds;
};

// fnr_siphash_init: keys ctx with 16 bytes for SipHash-2-4 with 64-bit output.
void fnr_siphash_init(fnr_siphash_ctx_t *ctx, const uint8_t key[FNR_SIPHASH_KEY_LEN]);

// fnr_siphash: the 64-bit SipHash of len bytes at data under ctx (ctx is not changed).
[[nodiscard]] uint64_t fnr_siphash(const fnr_siphash_ctx_t *ctx, const uint8_t *data, size_t len);

struct fnr_str_hash_element_t {
    fnr_str_hash_element_t *next;
    uint64_t hash;
    uint64_t key_len;
    uint8_t *key; // own copy of the key bytes
    void *conn;   // the value, not owned
};

struct fnr_str_hash_table_t {
    fnr_str_hash_element_t **list; // bucket heads
    uint64_t count;                // buckets
    fnr_allocator_t allocator;
    uint8_t *conflict_count;       // elements per bucket (wraps after 255), read only for the warning
    fnr_siphash_ctx_t siphash_ctx;
    uint32_t conflict_thres;
    uint64_t last_log_time;        // wall-clock second of the last conflict warning
    fnr_log_t *log;
    // The element the last successful lookup found: datagrams come in runs for one connection,
    // and a run's lookups then skip the hash and the chain. Any add or delete clears it (an add
    // may put a newer element of the same key in front).
    mutable const fnr_str_hash_element_t *last_found;
};

// fnr_str_hash_table_create: an empty table of bucket_count buckets keyed with key (key_len must be
// 16). conflict_thres 0 means the default 50; allocator NULL means fnr_default_allocator. Returns
// NULL for a bucket count of 0, a key that is not 16 bytes, a NULL log, or when out of memory.
[[nodiscard]] fnr_str_hash_table_t *fnr_str_hash_table_create(uint64_t bucket_count, const uint8_t *key,
                                                              size_t key_len, uint32_t conflict_thres,
                                                              fnr_log_t *log, const fnr_allocator_t *allocator);

// fnr_str_hash_table_destroy: frees every element with its key copy, the bucket and counter arrays
// and the table (not the values); NULL is accepted.
void fnr_str_hash_table_destroy(fnr_str_hash_table_t *table);

// fnr_str_hash_add: puts (key, value) at the front of its bucket, also when the key is already
// held. When the bucket then holds more than conflict_thres elements and the last warning is more
// than 9 seconds old, logs "|fnr conn hash conflict exceed|index:%ui, number of elements:%d|" at
// warn level. Returns -603 (FNR_ENOMEM) when out of memory (the table is then unchanged).
[[nodiscard]] int fnr_str_hash_add(fnr_str_hash_table_t *table, const uint8_t *key, size_t key_len, void *value);

// fnr_str_hash_find: the value of the newest element holding key, or NULL when there is none.
[[nodiscard]] void *fnr_str_hash_find(const fnr_str_hash_table_t *table, const uint8_t *key, size_t key_len);

// fnr_str_hash_find_value: true when the table holds (key, value).
[[nodiscard]] bool fnr_str_hash_find_value(const fnr_str_hash_table_t *table, const uint8_t *key, size_t key_len,
                                           const void *value);

// fnr_str_hash_delete: removes the newest element holding key with this value (elements of other
// values under the same key stay). Returns -608 (FNR_ENOCONN) when there is none, after logging
// "|fnr_str_hash_delete error|" at debug level to log (the value's log; may be NULL).
[[nodiscard]] int fnr_str_hash_delete(fnr_str_hash_table_t *table, const uint8_t *key, size_t key_len,
                                      const void *value, fnr_log_t *log);
