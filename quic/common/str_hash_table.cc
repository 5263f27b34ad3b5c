/*
 * Maps byte-string keys to caller pointers, with chained buckets chosen by a keyed SipHash. Adding
 * copies the key into a new element at the head of its bucket; finding and deleting walk that
 * bucket, comparing the stored hash before the bytes. Duplicate keys are accepted, so deletion
 * asks for the value as well as the key. last_found remembers the latest hit so that a repeated
 * lookup skips the hash, and adding or deleting clears it. The number of buckets is fixed at
 * creation, and a rate-limited warning reports crowded ones.
 */
#include "quic/common/str_hash_table.h"

#include <cstring>
#include <ctime>

#include "quic/common/log.h"
#include "quic/include/fnr_result.h"

namespace {

constexpr uint64_t kLogIntervalSec = 9; // warn again only when more than this many seconds passed

// b must lie between 1 and 63, as in the calls here: a shift by 64 bits would be undefined.
uint64_t rotl(uint64_t x, int b)
{
    return (x << b) | (x >> (64 - b));
}

// Builds the value from single bytes, the last one first, so the result does not depend on the
// machine's byte order or on the alignment of p: bytes 01 02 and six zeros give 0x0201.
uint64_t load_le64(const uint8_t *p)
{
    uint64_t v = 0;
    for (int i = 7; i >= 0; i--) {
        v = (v << 8) | p[i];
    }
    return v;
}

// The working words of one hash. fnr_siphash fills them from the context, which stays unchanged
// and serves the next key.
struct sip_state {
    uint64_t v0, v1, v2, v3;

    void round()
    {
        v0 += v1;
        v1 = rotl(v1, 13);
        v1 ^= v0;
        v0 = rotl(v0, 32);
        v2 += v3;
        v3 = rotl(v3, 16);
        v3 ^= v2;
        v0 += v3;
        v3 = rotl(v3, 21);
        v3 ^= v0;
        v2 += v1;
        v1 = rotl(v1, 17);
        v1 ^= v2;
        v2 = rotl(v2, 32);
    }

    // SipHash mixes the message word into v3 before the rounds and into v0 after them; another
    // order would give different hashes.
    void compress(uint64_t m, uint32_t rounds)
    {
        v3 ^= m;
        for (uint32_t i = 0; i < rounds; i++) {
            round();
        }
        v0 ^= m;
    }
};

uint64_t hash_of(const fnr_str_hash_table_t *table, const uint8_t *key, size_t key_len)
{
    return fnr_siphash(&table->siphash_ctx, key, key_len);
}

bool same_key(const fnr_str_hash_element_t *e, uint64_t hash, const uint8_t *key, size_t key_len)
{
    // Equal lengths are established before memcmp reads key_len bytes from both sides; an empty
    // key skips memcmp, so key is not read then.
    return e->hash == hash && e->key_len == key_len && (key_len == 0 || std::memcmp(e->key, key, key_len) == 0);
}

// The key goes first, because its pointer is read from the element. The value stays the caller's
// and is not freed.
void free_element(fnr_str_hash_table_t *table, fnr_str_hash_element_t *e)
{
    table->allocator.free(table->allocator.opaque, e->key);
    table->allocator.free(table->allocator.opaque, e);
}

} // namespace

void fnr_siphash_init(fnr_siphash_ctx_t *ctx, const uint8_t key[FNR_SIPHASH_KEY_LEN])
{
    const uint64_t k0 = load_le64(key);
    const uint64_t k1 = load_le64(key + 8);
    ctx->v0 = k0 ^ 0x736f6d6570736575ULL;
    ctx->v1 = k1 ^ 0x646f72616e646f6dULL;
    ctx->v2 = k0 ^ 0x6c7967656e657261ULL;
    ctx->v3 = k1 ^ 0x7465646279746573ULL;
    ctx->hash_size = 8;
    // Two rounds per message word and four at the end make this SipHash-2-4.
    ctx->crounds = 2;
    ctx->drounds = 4;
}

uint64_t fnr_siphash(const fnr_siphash_ctx_t *ctx, const uint8_t *data, size_t len)
{
    sip_state s{ctx->v0, ctx->v1, ctx->v2, ctx->v3};
    // For len 11, full is 8: one whole word is compressed, then bytes 8 to 10 fill the low 24 bits
    // of the last word and 11 its top byte. A len of 8 or 0 still gets a last word, holding just
    // the length.
    const size_t full = len - len % 8;
    for (size_t i = 0; i < full; i += 8) {
        s.compress(load_le64(data + i), ctx->crounds);
    }
    // Last block: the remaining bytes, with the length's low byte on top.
    uint64_t last = static_cast<uint64_t>(len & 0xff) << 56;
    for (size_t i = 0; i < len % 8; i++) {
        last |= static_cast<uint64_t>(data[full + i]) << (8 * i);
    }
    s.compress(last, ctx->crounds);
    s.v2 ^= 0xff;
    for (uint32_t i = 0; i < ctx->drounds; i++) {
        s.round();
    }
    return s.v0 ^ s.v1 ^ s.v2 ^ s.v3;
}

fnr_str_hash_table_t *fnr_str_hash_table_create(uint64_t bucket_count, const uint8_t *key, size_t key_len,
                                                uint32_t conflict_thres, fnr_log_t *log,
                                                const fnr_allocator_t *allocator)
{
    if (bucket_count == 0 || key == nullptr || key_len != FNR_SIPHASH_KEY_LEN || log == nullptr ||
        bucket_count > SIZE_MAX / sizeof(fnr_str_hash_element_t *)) {
        return nullptr;
    }
    const fnr_allocator_t &a = allocator != nullptr ? *allocator : fnr_default_allocator;
    auto *table = static_cast<fnr_str_hash_table_t *>(a.malloc(a.opaque, sizeof(fnr_str_hash_table_t)));
    if (table == nullptr) {
        return nullptr;
    }
    std::memset(table, 0, sizeof *table);
    const size_t n = static_cast<size_t>(bucket_count);
    table->list = static_cast<fnr_str_hash_element_t **>(a.malloc(a.opaque, n * sizeof(fnr_str_hash_element_t *)));
    table->conflict_count = static_cast<uint8_t *>(a.malloc(a.opaque, n));
    if (table->list == nullptr || table->conflict_count == nullptr) {
        // Either pointer may be NULL here, so the free function of a custom allocator has to
        // accept NULL.
        a.free(a.opaque, table->list);
        a.free(a.opaque, table->conflict_count);
        a.free(a.opaque, table);
        return nullptr;
    }
    std::memset(table->list, 0, n * sizeof(fnr_str_hash_element_t *));
    std::memset(table->conflict_count, 0, n);
    table->count = bucket_count;
    // The struct is copied, so the caller's need not outlive this call, but whatever opaque refers
    // to must last as long as the table.
    table->allocator = a;
    fnr_siphash_init(&table->siphash_ctx, key);
    table->conflict_thres = conflict_thres != 0 ? conflict_thres : FNR_STR_HASH_DEFAULT_CONFLICT_THRES;
    table->last_log_time = 0;
    table->log = log;
    return table;
}

void fnr_str_hash_table_destroy(fnr_str_hash_table_t *table)
{
    if (table == nullptr) {
        return;
    }
    for (uint64_t i = 0; i < table->count; i++) {
        fnr_str_hash_element_t *e = table->list[i];
        while (e != nullptr) {
            fnr_str_hash_element_t *next = e->next;
            free_element(table, e);
            e = next;
        }
    }
    // Copied out so that the last calls do not depend on the table they release.
    const fnr_allocator_t a = table->allocator;
    a.free(a.opaque, table->list);
    a.free(a.opaque, table->conflict_count);
    a.free(a.opaque, table);
}

int fnr_str_hash_add(fnr_str_hash_table_t *table, const uint8_t *key, size_t key_len, void *value)
{
    const uint64_t hash = hash_of(table, key, key_len);
    fnr_allocator_t &a = table->allocator;
    auto *e = static_cast<fnr_str_hash_element_t *>(a.malloc(a.opaque, sizeof(fnr_str_hash_element_t)));
    if (e == nullptr) {
        return FNR_ENOMEM;
    }
    // An empty key still asks for 1 byte, since an allocator may return NULL for a size of 0,
    // which would look like running out of memory.
    e->key = static_cast<uint8_t *>(a.malloc(a.opaque, key_len == 0 ? 1 : key_len));
    if (e->key == nullptr) {
        a.free(a.opaque, e);
        return FNR_ENOMEM;
    }
    if (key_len > 0) {
        std::memcpy(e->key, key, key_len);
    }
    e->hash = hash;
    e->key_len = key_len;
    e->conn = value;
    // An element with the same key goes in front of the older one; a kept last_found could go on
    // returning the older value.
    table->last_found = nullptr;

    const uint64_t index = hash % table->count;
    e->next = table->list[index];
    table->list[index] = e;
    table->conflict_count[index]++;

    if (table->conflict_count[index] > table->conflict_thres) {
        const auto now = static_cast<uint64_t>(std::time(nullptr));
        // After a warning at second 100 the next comes at 110 or later. The time is kept per
        // table, so a warning for one bucket also holds back those for the others.
        if (now > table->last_log_time + kLogIntervalSec) {
            fnr_log(FNR_LOG_WARN, table->log, "|fnr conn hash conflict exceed|index:%ui, number of elements:%d|", index,
                    static_cast<int>(table->conflict_count[index]));
            table->last_log_time = now;
        }
    }
    return FNR_OK;
}

// Among duplicates the newest wins, as it sits nearest the head. NULL means a miss, but also a
// stored value of NULL. A hit writes last_found even though the table is const, so lookups from
// several threads need a lock.
void *fnr_str_hash_find(const fnr_str_hash_table_t *table, const uint8_t *key, size_t key_len)
{
    const fnr_str_hash_element_t *last = table->last_found;
    if (last != nullptr && last->key_len == key_len && (key_len == 0 || std::memcmp(last->key, key, key_len) == 0)) {
        return last->conn;
    }
    const uint64_t hash = hash_of(table, key, key_len);
    for (const fnr_str_hash_element_t *e = table->list[hash % table->count]; e != nullptr; e = e->next) {
        if (same_key(e, hash, key, key_len)) {
            table->last_found = e;
            return e->conn;
        }
    }
    return nullptr;
}

bool fnr_str_hash_find_value(const fnr_str_hash_table_t *table, const uint8_t *key, size_t key_len,
                             const void *value)
{
    // Does not consult last_found, which may hold a duplicate of the key with another value.
    const uint64_t hash = hash_of(table, key, key_len);
    for (const fnr_str_hash_element_t *e = table->list[hash % table->count]; e != nullptr; e = e->next) {
        if (e->conn == value && same_key(e, hash, key, key_len)) {
            return true;
        }
    }
    return false;
}

int fnr_str_hash_delete(fnr_str_hash_table_t *table, const uint8_t *key, size_t key_len, const void *value,
                        fnr_log_t *log)
{
    const uint64_t hash = hash_of(table, key, key_len);
    const uint64_t index = hash % table->count;
    // link is the address of the pointer that leads to the element, either the bucket head or the
    // previous next, so both are unlinked in the same way.
    for (fnr_str_hash_element_t **link = &table->list[index]; *link != nullptr; link = &(*link)->next) {
        fnr_str_hash_element_t *e = *link;
        if (e->conn == value && same_key(e, hash, key, key_len)) {
            *link = e->next;
            // It may point to the element about to be freed.
            table->last_found = nullptr;
            // The counter serves the crowding warning; lookups follow the list and do not depend
            // on it.
            if (table->conflict_count[index] != 0) {
                table->conflict_count[index]--;
            }
            free_element(table, e);
            return FNR_OK;
        }
    }
    // A miss leaves the table unchanged and is reported to the log passed in, not to table->log.
    fnr_log(FNR_LOG_DEBUG, log, "|fnr_str_hash_delete error|");
    return FNR_ENOCONN;
}
