/*
 * Keeps a FIFO of name/value fields for QPACK, each known by an absolute index that grows by one
 * per insert. The strings sit in a byte ring, the records in an entry ring, and an optional
 * two-key hash finds indices by content; adding and evicting keep these in step with first_index,
 * insert_count and size. A new table has capacity 0, so fnr_dtable_set_capacity must run before an
 * insert can succeed. Room is made by evicting from the oldest end, and min_ref stops that at the
 * first entry still referenced.
 */
#include "quic/http3/qpack/dynamic_table.h"

#include <cstdlib>
#include <cstring>

#include "quic/http3/qpack/qpack_result.h"
#include "quic/include/fnr_result.h"

namespace {

// Event code of qpack_state_updated in the stack's log type table.
constexpr uint32_t kQpackStateUpdated = 40;

// MurmurHash2, 32-bit, seed 0.
uint32_t murmur_hash2(const uint8_t *data, size_t len)
{
    constexpr uint32_t m = 0x5bd1e995;
    uint32_t h = static_cast<uint32_t>(len);
    while (len >= 4) {
        // Built byte by byte, so the result depends neither on the alignment of the data nor on
        // the byte order of the host.
        uint32_t k = static_cast<uint32_t>(data[0]) | static_cast<uint32_t>(data[1]) << 8 |
                     static_cast<uint32_t>(data[2]) << 16 | static_cast<uint32_t>(data[3]) << 24;
        k *= m;
        k ^= k >> 24;
        k *= m;
        h *= m;
        h ^= k;
        data += 4;
        len -= 4;
    }
    // The last one to three bytes fall through from the highest down: a 7-byte name takes one
    // round of the loop, then case 3 folds in bytes 6, 5 and 4 before the single multiply.
    switch (len) {
    case 3:
        h ^= static_cast<uint32_t>(data[2]) << 16;
        [[fallthrough]];
    case 2:
        h ^= static_cast<uint32_t>(data[1]) << 8;
        [[fallthrough]];
    case 1:
        h ^= data[0];
        h *= m;
        break;
    default:
        break;
    }
    h ^= h >> 13;
    h *= m;
    h ^= h >> 15;
    return h;
}

// What an entry costs against the capacity. The overhead is only counted, not stored, so the byte
// ring holds less than the table's size says.
uint64_t entry_size(const fnr_dtable_entry_t *e)
{
    return e->name_len + e->value_len + FNR_DTABLE_ENTRY_OVERHEAD;
}

// The index holds absolute indices (plus one, so that none is a null pointer): records move when
// the entry ring is resized, indices do not.
void *index_key(uint64_t index)
{
    return reinterpret_cast<void *>(static_cast<uintptr_t>(index + 1));
}

// Undoes index_key: index 0 is stored as 1 and comes back as 0.
uint64_t index_of(void *data)
{
    return static_cast<uint64_t>(reinterpret_cast<uintptr_t>(data)) - 1;
}

// Compare callback of the index: orders entries by absolute index.
int fnr_dtable_entry_cmp(void *entry_data, void *data, void *)
{
    const uint64_t a = index_of(entry_data);
    const uint64_t b = index_of(data);
    // Compared rather than subtracted, because the difference of two 64-bit indices need not fit
    // an int.
    return a == b ? 0 : a > b ? 1 : -1;
}

bool ring_equal(const fnr_ring_mem_t *ring, uint64_t off, uint64_t len, const uint8_t *data, size_t data_len)
{
    if (len != data_len) {
        return false;
    }
    // The ring refuses a comparison of 0 bytes; two empty strings are equal.
    return len == 0 || fnr_ring_mem_cmp(ring, off, data, len) == 0;
}

// Match callback of the index: 0 for another name, 2 for the same name and value in full mode,
// else 1.
int fnr_dtable_entry_match(void *entry_data, const uint8_t *name, size_t name_len, const uint8_t *value,
                           size_t value_len, int mode, void *user_data)
{
    const auto *t = static_cast<const fnr_dtable_t *>(user_data);
    const fnr_dtable_entry_t *e = fnr_dtable_get_entry(t, index_of(entry_data));
    // The full name is compared because different names can share a hash. An index that is no
    // longer held counts as no match.
    if (e == nullptr || !ring_equal(t->bytes, e->name_off, e->name_len, name, name_len)) {
        return FNR_DKH_NO_MATCH;
    }
    // The hash key covers only the last byte of the value, so the whole value has to be compared
    // before a full match is reported.
    if (mode == FNR_DKH_MODE_FULL && ring_equal(t->bytes, e->value_off, e->value_len, value, value_len)) {
        return FNR_DKH_FULL_MATCH;
    }
    return FNR_DKH_PARTIAL_MATCH;
}

// Replaces the contents of buf with len bytes from the ring and adds a zero byte that buf->len
// does not count, hence the reservation of len + 1. An empty string skips the ring and yields just
// the terminator.
int copy_out(const fnr_ring_mem_t *ring, uint64_t off, uint64_t len, fnr_byte_buf_t *buf)
{
    fnr_byte_buf_clear(buf);
    int rc = fnr_byte_buf_reserve(buf, len + 1);
    if (rc != FNR_OK) {
        return rc;
    }
    if (len > 0) {
        rc = fnr_ring_mem_copy(ring, off, len, buf->buf, static_cast<size_t>(buf->capacity));
        if (rc != FNR_OK) {
            return rc;
        }
    }
    buf->buf[len] = 0;
    buf->len = len;
    return FNR_OK;
}

// Index checks shared by the conversions: held and below the bound.
int checked(const fnr_dtable_t *t, uint64_t abs, uint64_t bound, uint64_t *index)
{
    // The bound can be lower than insert_count: with a bound of 7, index 7 is refused even if the
    // table holds it. The output is written only on success.
    if (abs >= bound || abs < t->first_index || abs >= t->insert_count) {
        return FNR_QPACK_EDECOMPRESS;
    }
    *index = abs;
    return FNR_OK;
}

} // namespace

fnr_dtable_t *fnr_dtable_create(uint64_t bucket_count, fnr_log_t *log, bool with_index)
{
    if (bucket_count == 0) {
        return nullptr;
    }
    // Zeroed memory gives a capacity and counters of 0 and null members, which lets the failure
    // paths below hand a half-built table to fnr_dtable_free.
    auto *t = static_cast<fnr_dtable_t *>(std::calloc(1, sizeof(fnr_dtable_t)));
    if (t == nullptr) {
        fnr_log(FNR_LOG_ERROR, log, "|create dtable error|");
        return nullptr;
    }
    t->log = log;
    // Eviction compares entry indices with min_ref, so this marker has to lie above every index in
    // use for an unreferenced table to evict.
    t->min_ref = FNR_DTABLE_NO_REF;
    if (with_index) {
        // The table itself is passed as user data because the hash stores bare indices; the match
        // callback needs the table to reach the strings.
        t->index = fnr_dual_key_hash_create(bucket_count, fnr_dtable_entry_cmp, fnr_dtable_entry_match, t);
        if (t->index == nullptr) {
            fnr_log(FNR_LOG_ERROR, log, "|create 2d hash table error|");
            fnr_dtable_free(t);
            return nullptr;
        }
    }
    t->bytes = fnr_ring_mem_create(0);
    if (t->bytes == nullptr) {
        fnr_log(FNR_LOG_ERROR, log, "|create rmem error|");
        fnr_dtable_free(t);
        return nullptr;
    }
    t->entries = fnr_ring_array_create(0, sizeof(fnr_dtable_entry_t));
    if (t->entries == nullptr) {
        fnr_log(FNR_LOG_ERROR, log, "|create rarray error|");
        fnr_dtable_free(t);
        return nullptr;
    }
    return t;
}

void fnr_dtable_free(fnr_dtable_t *t)
{
    if (t == nullptr) {
        return;
    }
    fnr_dual_key_hash_free(t->index);
    fnr_ring_mem_free(t->bytes);
    fnr_ring_array_free(t->entries);
    std::free(t);
}

// Live entries are those from first_index up to but not including insert_count, and the ring
// position is the distance from first_index. With first_index 5 and insert_count 8, index 6 is at
// position 1. The pointer refers to a ring slot, so don't keep it across an eviction or a resize.
fnr_dtable_entry_t *fnr_dtable_get_entry(const fnr_dtable_t *t, uint64_t index)
{
    if (index < t->first_index || index >= t->insert_count) {
        return nullptr;
    }
    return static_cast<fnr_dtable_entry_t *>(fnr_ring_array_get(t->entries, index - t->first_index));
}

int fnr_dtable_pop_entry(fnr_dtable_t *t)
{
    auto *e = static_cast<fnr_dtable_entry_t *>(fnr_ring_array_front(t->entries));
    if (e == nullptr) {
        return FNR_QPACK_ENO_ENTRY;
    }
    // Entries leave strictly in index order, so a reference to one entry also protects all newer
    // ones.
    if (e->index >= t->min_ref) {
        fnr_log(FNR_LOG_ERROR, t->log, "|entry referred|idx:%ui|min_ref:%ui|", e->index, t->min_ref);
        return FNR_QPACK_EENTRY_REFERRED;
    }
    // Strings are released in the order fnr_dtable_add queued them, name before value. An empty
    // value was not queued, so there is nothing to release for it.
    int rc = fnr_ring_mem_dequeue(t->bytes, e->name_off, e->name_len);
    if (rc == FNR_OK && e->value_len > 0) {
        rc = fnr_ring_mem_dequeue(t->bytes, e->value_off, e->value_len);
    }
    if (rc != FNR_OK) {
        return rc;
    }
    // The hash keys and the size are read from the record, so both steps must come before the
    // record is popped.
    if (t->index != nullptr) {
        fnr_dual_key_hash_remove(t->index, e->name_hash, e->last_value_byte, index_key(e->index));
    }
    const uint64_t size = entry_size(e);
    rc = fnr_ring_array_pop_front(t->entries);
    if (rc != 0) {
        return FNR_QPACK_ENO_ENTRY;
    }
    t->first_index++;
    t->size -= size;
    return FNR_OK;
}

// Evicts oldest entries until at least size bytes are free. Success means only that the room
// exists; nothing is reserved.
int fnr_dtable_make_space(fnr_dtable_t *t, uint64_t size)
{
    if (size > t->capacity) {
        fnr_log(FNR_LOG_ERROR, t->log, "|space exceed capacity|capacity:%uz|space:%uz|", t->capacity, size);
        return FNR_QPACK_ENO_SPACE;
    }
    if (t->capacity - t->size >= size) {
        return FNR_OK;
    }
    // Checks before evicting whether the entries older than min_ref would free enough, so that a
    // hopeless request does not cost the table entries. The difference of the two sums is the size
    // of those older entries: with capacity 200, size 180, and sums of 0 for the oldest and 100
    // for the referenced one, 20 + 100 = 120 bytes can be had, and a request for 130 fails with
    // nothing evicted.
    if (t->min_ref != FNR_DTABLE_NO_REF) {
        const fnr_dtable_entry_t *oldest = fnr_dtable_get_entry(t, t->first_index);
        const fnr_dtable_entry_t *ref = fnr_dtable_get_entry(t, t->min_ref);
        if (oldest == nullptr || ref == nullptr) {
            return FNR_QPACK_ENO_ENTRY;
        }
        const uint64_t available = t->capacity - t->size + (ref->sum - oldest->sum);
        if (available < size) {
            fnr_log(FNR_LOG_ERROR, t->log, "|space exceed available|available:%uz|space:%uz|", available, size);
            return FNR_QPACK_ENO_SPACE;
        }
    }
    while (t->capacity - t->size < size) {
        const int rc = fnr_dtable_pop_entry(t);
        if (rc != FNR_OK) {
            return rc;
        }
    }
    return FNR_OK;
}

int fnr_dtable_prepare_dup(fnr_dtable_t *t, uint64_t size)
{
    const int rc = fnr_dtable_make_space(t, size);
    if (rc != FNR_OK) {
        fnr_log(FNR_LOG_ERROR, t->log, "|unable to make space for duplicate|ret:%d|", rc);
    }
    return rc;
}

// Appends an entry, evicting older ones if needed, and returns its absolute index. An empty name
// is refused, an empty value is allowed. If a later step fails, the new entry is rolled back, but
// entries already evicted stay gone.
int fnr_dtable_add(fnr_dtable_t *t, const uint8_t *name, size_t name_len, const uint8_t *value, size_t value_len,
                   uint64_t *index)
{
    if (name == nullptr || name_len == 0 || (value == nullptr && value_len > 0)) {
        fnr_log(FNR_LOG_ERROR, t->log, "|input name invalid|");
        return FNR_EPARAM;
    }
    const uint64_t size = static_cast<uint64_t>(name_len) + value_len + FNR_DTABLE_ENTRY_OVERHEAD;
    // An entry larger than the whole table could not fit even after evicting everything, so it is
    // turned away before any eviction.
    if (size > t->capacity) {
        fnr_log(FNR_LOG_ERROR, t->log, "|entry too large|space:%uz|cap:%uz|", size, t->capacity);
        return FNR_ELIMIT;
    }
    int rc = fnr_dtable_make_space(t, size);
    if (rc != FNR_OK) {
        return rc;
    }
    auto *e = static_cast<fnr_dtable_entry_t *>(fnr_ring_array_push_back(t->entries));
    if (e == nullptr) {
        fnr_log(FNR_LOG_ERROR, t->log, "|get new entry error|");
        return FNR_QPACK_ENO_ENTRY;
    }
    // Clearing the reused slot also leaves value_off at 0 for an empty value, whose offset is not
    // read from the ring.
    std::memset(e, 0, sizeof(*e));
    e->index = t->insert_count;
    e->name_len = name_len;
    e->value_len = value_len;
    rc = fnr_ring_mem_enqueue(t->bytes, name, name_len, &e->name_off);
    if (rc != FNR_OK) {
        fnr_log(FNR_LOG_ERROR, t->log, "|enqueue name error|ret:%d|", rc);
        (void)fnr_ring_array_pop_back(t->entries);
        return rc;
    }
    if (value_len > 0) {
        rc = fnr_ring_mem_enqueue(t->bytes, value, value_len, &e->value_off);
        if (rc != FNR_OK) {
            fnr_log(FNR_LOG_ERROR, t->log, "|enqueue value error|ret:%d|", rc);
            (void)fnr_ring_mem_undo(t->bytes, e->name_off, name_len);
            (void)fnr_ring_array_pop_back(t->entries);
            return rc;
        }
    }
    e->name_hash = murmur_hash2(name, name_len);
    e->last_value_byte = value_len > 0 ? value[value_len - 1] : 0;
    if (t->index != nullptr) {
        rc = fnr_dual_key_hash_add(t->index, e->name_hash, e->last_value_byte, index_key(e->index));
        if (rc != FNR_OK) {
            fnr_log(FNR_LOG_ERROR, t->log, "|add entry to 2dht error|ret:%d|", rc);
            // Undone in the reverse order of queuing, value first and then name, with the record
            // last because it holds the offsets.
            if (value_len > 0) {
                (void)fnr_ring_mem_undo(t->bytes, e->value_off, value_len);
            }
            (void)fnr_ring_mem_undo(t->bytes, e->name_off, name_len);
            (void)fnr_ring_array_pop_back(t->entries);
            return rc;
        }
    }
    // The sum is the total of all bytes inserted before this entry, and eviction does not lower
    // it. Subtracting two sums therefore gives the size of the entries between them. The counters
    // move only here, once no step can fail any more.
    e->sum = t->total;
    *index = t->insert_count;
    t->insert_count++;
    t->size += size;
    t->total += size;
    return FNR_OK;
}

int fnr_dtable_get_nv(fnr_dtable_t *t, uint64_t index, fnr_byte_buf_t *name, fnr_byte_buf_t *value)
{
    const fnr_dtable_entry_t *e = fnr_dtable_get_entry(t, index);
    if (e == nullptr) {
        fnr_log(FNR_LOG_ERROR, t->log, "|get entry error|idx:%ui|first_idx:%ui|insert_count:%ui|", index,
                t->first_index, t->insert_count);
        return FNR_QPACK_ENO_ENTRY;
    }
    if (name == nullptr) {
        fnr_log(FNR_LOG_ERROR, t->log, "|input param error|");
        return FNR_EPARAM;
    }
    int rc = copy_out(t->bytes, e->name_off, e->name_len, name);
    // Passing a null value buffer asks for the name alone.
    if (rc == FNR_OK && value != nullptr) {
        rc = copy_out(t->bytes, e->value_off, e->value_len, value);
    }
    return rc;
}

// Returns -1 if the table was created without an index, otherwise one of the match codes. The
// index is written only for a partial or full match, so callers must check the result before using
// it.
int fnr_dtable_lookup(fnr_dtable_t *t, const uint8_t *name, size_t name_len, const uint8_t *value, size_t value_len,
                      uint64_t *index)
{
    if (t->index == nullptr) {
        return -1;
    }
    if (t->size == 0 || name_len == 0) {
        return FNR_DKH_NO_MATCH;
    }
    const uint32_t hash = murmur_hash2(name, name_len);
    // Must be derived just as in fnr_dtable_add, with 0 for an empty value, or stored entries
    // would not be found under the same keys.
    const uint8_t last = value_len > 0 ? value[value_len - 1] : 0;
    void *data = nullptr;
    const int match = fnr_dual_key_hash_find(t->index, hash, name, name_len, last, value, value_len, &data);
    if (match != FNR_DKH_NO_MATCH) {
        *index = index_of(data);
    }
    return match;
}

// Sets the oldest index that must not be evicted, or lifts the limit with FNR_DTABLE_NO_REF. The
// index has to be live, and since eviction stops at it, it stays live for as long as it is set.
int fnr_dtable_set_min_ref(fnr_dtable_t *t, uint64_t min_ref)
{
    if (min_ref == t->min_ref) {
        return FNR_OK;
    }
    const uint64_t count = fnr_ring_array_size(t->entries);
    if (count == 0) {
        fnr_log(FNR_LOG_ERROR, t->log, "|dtable empty|");
        return FNR_QPACK_ENO_ENTRY;
    }
    if (min_ref != FNR_DTABLE_NO_REF && (min_ref < t->first_index || min_ref >= t->first_index + count)) {
        fnr_log(FNR_LOG_ERROR, t->log, "|referred index error|ref:%ui|sidx:%ui|eidx:%ui|", min_ref, t->first_index,
                t->first_index + count);
        return FNR_QPACK_ENO_ENTRY;
    }
    t->min_ref = min_ref;
    return FNR_OK;
}

int fnr_dtable_set_capacity(fnr_dtable_t *t, uint64_t capacity)
{
    // Free space is measured against the old capacity, so freeing the difference brings the size
    // down to the new one: going from 4096 to 1024 asks for 3072 free bytes, which leaves at most
    // 1024 in use. This has to precede the resizing, since the smaller rings must still hold what
    // remains.
    if (capacity < t->capacity) {
        const int rc = fnr_dtable_make_space(t, t->capacity - capacity);
        if (rc != FNR_OK) {
            fnr_log(FNR_LOG_ERROR, t->log, "|make space error|ret:%d|", rc);
            return rc;
        }
    }
    int rc = fnr_ring_mem_resize(t->bytes, capacity);
    if (rc != FNR_OK) {
        fnr_log(FNR_LOG_ERROR, t->log, "|resize rmem error|ret:%d|", rc);
        return rc;
    }
    // Each entry costs at least the overhead, so this many slots are enough however short the
    // strings are.
    rc = fnr_ring_array_resize(t->entries, capacity / FNR_DTABLE_ENTRY_OVERHEAD);
    if (rc != FNR_OK) {
        fnr_log(FNR_LOG_ERROR, t->log, "|resize rarray error|ret:%d|", rc);
        return rc;
    }
    t->capacity = capacity;
    return FNR_OK;
}

int fnr_dtable_duplicate(fnr_dtable_t *t, uint64_t index, uint64_t *new_index)
{
    const fnr_dtable_entry_t *e = fnr_dtable_get_entry(t, index);
    if (e == nullptr) {
        fnr_log(FNR_LOG_ERROR, t->log, "|can't get entry with idx|idx:%ui|first:%ui|end:%ui|", index, t->first_index,
                t->insert_count);
        return FNR_QPACK_ENO_ENTRY;
    }
    // Read now because e may point to an evicted slot once space has been made.
    const uint64_t size = entry_size(e);
    // The copy is taken first: making space may evict the entry being duplicated.
    fnr_byte_buf_t *name = fnr_byte_buf_create(e->name_len + 1);
    fnr_byte_buf_t *value = fnr_byte_buf_create(e->value_len + 1);
    int rc = FNR_ENOMEM;
    if (name != nullptr && value != nullptr) {
        rc = fnr_dtable_get_nv(t, index, name, value);
    }
    // Whatever stopped the eviction, the caller sees FNR_ELIMIT. On success the room is already
    // there, so the make_space call inside fnr_dtable_add returns at once.
    if (rc == FNR_OK && fnr_dtable_prepare_dup(t, size) != FNR_OK) {
        fnr_log(FNR_LOG_ERROR, t->log, "|prepare for duplicate failed|");
        rc = FNR_ELIMIT;
    } else if (rc == FNR_OK) {
        rc = fnr_dtable_add(t, name->buf, name->len, value->buf, value->len, new_index);
        if (rc != FNR_OK) {
            fnr_log(FNR_LOG_ERROR, t->log, "|duplicate error|ret:%d|", rc);
        }
    }
    fnr_byte_buf_free(name);
    fnr_byte_buf_free(value);
    return rc;
}

// Tells whether an entry is close enough to eviction that new references to it are better avoided.
int fnr_dtable_is_entry_draining(fnr_dtable_t *t, uint64_t index, bool *draining)
{
    const fnr_dtable_entry_t *e = fnr_dtable_get_entry(t, index);
    if (e == nullptr) {
        fnr_log(FNR_LOG_ERROR, t->log, "|empty dtable|");
        return FNR_EPARAM;
    }
    // The margin is an eighth of the capacity, capped at 512; 4103 is the last capacity whose
    // eighth rounds down to 512. total - sum covers the entry and everything newer, so at capacity
    // 4096 an entry is draining once that exceeds 3584 bytes.
    const uint64_t margin = t->capacity <= 4103 ? t->capacity / 8 : 512;
    *draining = t->total - e->sum > t->capacity - margin;
    return FNR_OK;
}

uint64_t fnr_dtable_get_insert_cnt(const fnr_dtable_t *t)
{
    return t->insert_count;
}

int fnr_dtable_abs_index_relative(const fnr_dtable_t *t, uint64_t base, uint64_t rel, uint64_t ric, uint64_t *index)
{
    // Relative indices count down from just below base: with base 10, rel 0 is index 9 and rel 9
    // is index 0. A rel of 10 would wrap below zero, so it is refused first.
    if (rel >= base) {
        return FNR_QPACK_EDECOMPRESS;
    }
    return checked(t, base - 1 - rel, ric, index);
}

int fnr_dtable_abs_index_post_base(const fnr_dtable_t *t, uint64_t base, uint64_t post, uint64_t ric,
                                   uint64_t *index)
{
    // Post-base indices count up from base itself: with base 10, post 0 is index 10. The test
    // keeps the addition from wrapping round to a small index that might pass the range check.
    if (post > UINT64_MAX - base) {
        return FNR_QPACK_EDECOMPRESS;
    }
    return checked(t, base + post, ric, index);
}

int fnr_dtable_abs_index_encoder(const fnr_dtable_t *t, uint64_t rel, uint64_t *index)
{
    // Here the count runs back from the newest entry: with 10 inserts, rel 0 is index 9. The bound
    // is insert_count itself, so only eviction can still rule the index out.
    if (rel >= t->insert_count) {
        return FNR_QPACK_EDECOMPRESS;
    }
    return checked(t, t->insert_count - 1 - rel, t->insert_count, index);
}

void fnr_qpack_log_state(fnr_log_t *log, int side, const fnr_dtable_t *t, uint64_t known_received_count)
{
    // Only the encoder line carries known_received_count; for any other side the argument is
    // ignored.
    if (side == FNR_QPACK_SIDE_ENCODER) {
        fnr_log_write_event(log, kQpackStateUpdated, __func__,
                            "|encoder|dtable_cap:%ui|dtable_size:%ui|know_received_count:%ui|insert_count:%ui|",
                            t->capacity, t->size, known_received_count, t->insert_count);
    } else {
        fnr_log_write_event(log, kQpackStateUpdated, __func__, "|decoder|dtable_cap:%ui|dtable_size:%ui|insert_count:%ui|",
                            t->capacity, t->size, t->insert_count);
    }
}
