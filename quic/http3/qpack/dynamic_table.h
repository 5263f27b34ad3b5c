// The QPACK dynamic table, one per encoder and one per decoder. Entries are fixed-size records in
// a ring (oldest at the front) and their name and value bytes sit in a byte ring in insertion
// order, so inserting appends and evicting drops from the front without moving bytes; only a
// capacity change resizes the rings.
//
// Entries are named by absolute index: insert_count counts every insertion, first_index every
// eviction, and the entries held are exactly [first_index, insert_count). An entry's size is name
// length + value length + 32.
//
// The encoder's table carries a two-key index keyed by (MurmurHash2 of the name, last value byte)
// for finding names and values already held; it stores absolute indices, not record pointers, so a
// resize of the entry ring never leaves it pointing at moved records. The encoder also sets
// min_ref, the oldest entry that unacknowledged field sections still name: no eviction, whether
// for an insertion or a capacity change, ever drops it or anything newer.
#pragma once

#include <cstddef>
#include <cstdint>

#include "quic/common/byte_buf.h"
#include "quic/common/dual_key_hash.h"
#include "quic/common/log.h"
#include "quic/common/ring_array.h"
#include "quic/common/ring_mem.h"

#define FNR_DTABLE_ENTRY_OVERHEAD 32
#define FNR_DTABLE_NO_REF UINT64_MAX

struct fnr_dtable_entry_t {
    uint64_t name_off;      // absolute offset of the name bytes in the byte ring
    uint64_t name_len;
    uint64_t value_off;     // absolute offset of the value bytes (unused for an empty value)
    uint64_t value_len;
    uint64_t index;         // absolute index
    uint32_t name_hash;     // MurmurHash2 (seed 0) of the name
    uint8_t last_value_byte; // the value's final byte, 0 for an empty value
    uint64_t sum;           // the table's total just before this entry was inserted
};

struct fnr_dtable_t {
    fnr_dual_key_hash_t *index; // encoder only; NULL on the decoder
    fnr_ring_array_t *entries;  // fnr_dtable_entry_t records
    fnr_ring_mem_t *bytes;
    uint64_t insert_count;      // absolute index of the next entry
    uint64_t first_index;       // absolute index of the oldest entry held
    uint64_t capacity;
    uint64_t size;              // sum of the sizes of the entries held
    uint64_t total;             // sum of the sizes of every entry ever inserted
    uint64_t min_ref;           // oldest entry still referred to, FNR_DTABLE_NO_REF for none
    fnr_log_t *log;
};

// Sides of fnr_qpack_log_state.
enum : int {
    FNR_QPACK_SIDE_ENCODER = 0,
    FNR_QPACK_SIDE_DECODER = 1,
};

// fnr_dtable_create: an empty table of capacity 0 logging to log (may be NULL); with_index gives it
// the two-key index of bucket_count buckets. Returns NULL for a bucket count of 0 or when out of
// memory (logged).
[[nodiscard]] fnr_dtable_t *fnr_dtable_create(uint64_t bucket_count, fnr_log_t *log, bool with_index);

// fnr_dtable_free: frees the table; NULL is accepted.
void fnr_dtable_free(fnr_dtable_t *t);

// fnr_dtable_add: inserts (name, value), evicting old entries as needed, and stores the new
// entry's absolute index in *index. Returns 0; -611 (FNR_EPARAM) for an empty name; -613
// (FNR_ELIMIT) for an entry larger than the capacity; the eviction's -913 / -910 / -911 when the
// space cannot be made (the table is then unchanged); -911 when no record is free; -603 from the
// index.
[[nodiscard]] int fnr_dtable_add(fnr_dtable_t *t, const uint8_t *name, size_t name_len, const uint8_t *value,
                                 size_t value_len, uint64_t *index);

// fnr_dtable_get_entry: the record of absolute index, or NULL when it is not held.
[[nodiscard]] fnr_dtable_entry_t *fnr_dtable_get_entry(const fnr_dtable_t *t, uint64_t index);

// fnr_dtable_get_nv: sets name (and value, when given) to the bytes of the entry at absolute index,
// each followed by a NUL not counted in its length. Returns 0; -911 (FNR_QPACK_ENO_ENTRY) when
// the entry is not held; -611 (FNR_EPARAM) without a name buffer; -603 from a buffer.
[[nodiscard]] int fnr_dtable_get_nv(fnr_dtable_t *t, uint64_t index, fnr_byte_buf_t *name, fnr_byte_buf_t *value);

// fnr_dtable_lookup: the best entry for (name, value): 2 when an entry has both, 1 when one has
// the name, 0 for none, with the entry's absolute index in *index. Among equal matches the newest
// entry wins. Returns -1 when the table has no index.
[[nodiscard]] int fnr_dtable_lookup(fnr_dtable_t *t, const uint8_t *name, size_t name_len, const uint8_t *value,
                                    size_t value_len, uint64_t *index);

// fnr_dtable_set_min_ref: sets the oldest entry still referred to (FNR_DTABLE_NO_REF for none).
// Returns 0; -911 (FNR_QPACK_ENO_ENTRY) on an empty table or for an index not held.
[[nodiscard]] int fnr_dtable_set_min_ref(fnr_dtable_t *t, uint64_t min_ref);

// fnr_dtable_set_capacity: changes the capacity. A smaller capacity first evicts until the entries
// fit, never evicting min_ref or newer. Returns 0; the eviction's -913 (FNR_QPACK_ENO_SPACE) when
// referred entries would not fit (nothing is then changed); ring failures as they come (-603).
[[nodiscard]] int fnr_dtable_set_capacity(fnr_dtable_t *t, uint64_t capacity);

// fnr_dtable_make_space: evicts the oldest entries until size bytes are free. Returns 0; -913
// (FNR_QPACK_ENO_SPACE) when size exceeds the capacity or what may be evicted without touching
// min_ref and newer (nothing is then evicted); -911 when min_ref is not held.
[[nodiscard]] int fnr_dtable_make_space(fnr_dtable_t *t, uint64_t size);

// fnr_dtable_prepare_dup: fnr_dtable_make_space for a duplicate, with its own log line.
[[nodiscard]] int fnr_dtable_prepare_dup(fnr_dtable_t *t, uint64_t size);

// fnr_dtable_pop_entry: evicts the oldest entry. Returns 0; -910 (FNR_QPACK_EENTRY_REFERRED) when
// it is min_ref or newer; -911 (FNR_QPACK_ENO_ENTRY) on an empty table.
[[nodiscard]] int fnr_dtable_pop_entry(fnr_dtable_t *t);

// fnr_dtable_duplicate: inserts a copy of the entry at absolute index and stores the copy's index
// in *new_index. Returns 0; -911 (FNR_QPACK_ENO_ENTRY) when the entry is not held; -613
// (FNR_ELIMIT) when no space can be made; insertion failures as fnr_dtable_add returns them.
[[nodiscard]] int fnr_dtable_duplicate(fnr_dtable_t *t, uint64_t index, uint64_t *new_index);

// fnr_dtable_is_entry_draining: whether the entry at absolute index lies in the oldest part of the
// table that the next insertions will evict: more than capacity - min(capacity / 8, 512) bytes
// were inserted since it. Returns 0; -611 (FNR_EPARAM) when the entry is not held.
[[nodiscard]] int fnr_dtable_is_entry_draining(fnr_dtable_t *t, uint64_t index, bool *draining);

// fnr_dtable_get_insert_cnt: the number of insertions so far.
[[nodiscard]] uint64_t fnr_dtable_get_insert_cnt(const fnr_dtable_t *t);

// Checked index conversions for the decoder. Each stores an absolute index that names an entry
// still held and below the bound, or fails with -902 (FNR_QPACK_EDECOMPRESS) without storing.
//
// fnr_dtable_abs_index_relative: a field line's relative index: Base - 1 - rel, which must be below
// the Required Insert Count ric.
[[nodiscard]] int fnr_dtable_abs_index_relative(const fnr_dtable_t *t, uint64_t base, uint64_t rel, uint64_t ric,
                                                uint64_t *index);
// fnr_dtable_abs_index_post_base: a field line's post-base index: Base + post, below ric.
[[nodiscard]] int fnr_dtable_abs_index_post_base(const fnr_dtable_t *t, uint64_t base, uint64_t post, uint64_t ric,
                                                 uint64_t *index);
// fnr_dtable_abs_index_encoder: an encoder instruction's relative index: insert_count - 1 - rel.
[[nodiscard]] int fnr_dtable_abs_index_encoder(const fnr_dtable_t *t, uint64_t rel, uint64_t *index);

// fnr_qpack_log_state: logs the table's state at debug level as the qlog event
// qpack_state_updated; side is FNR_QPACK_SIDE_*, known_received_count is shown for the encoder.
void fnr_qpack_log_state(fnr_log_t *log, int side, const fnr_dtable_t *t, uint64_t known_received_count);
