// The engine's connection tables and queues over the generic string hash table and heap.
#include "quic/transport/engine_tables.h"

#include "quic/common/format.h"
#include "quic/common/pq.h"
#include "quic/common/str_hash_table.h"
#include "quic/include/fnr_engine_config.h"
#include "quic/include/fnr_result.h"
#include "quic/transport/conn.h"
#include "quic/transport/engine.h"

namespace {

static_assert(sizeof(fnr_pq_conn_elem_t) == 16, "engine queue elements are 16 bytes");

// Strict comparison: true only when a is the larger key, so (5, 3) gives true while (3, 5) and (4,
// 4) give false. fnr_engine_conns_pq_check tests for the order this produces, with no parent key
// above its child's, so the two must change together.
bool conns_pq_cmp(uint64_t a, uint64_t b) { return b < a; }

int conns_pq_update_index(fnr_pq_t *pq, void *element)
{
    auto *e = static_cast<fnr_pq_conn_elem_t *>(element);
    // A connection has a single pq_index for both queues, which works only because it sits in at
    // most one of them. Elements without a connection have nothing to update.
    if (e->conn != nullptr) e->conn->pq_index = static_cast<uint32_t>(fnr_pq_element_index(pq, element));
    return 0;
}

// Returns null both for a missing element and for one that holds no connection, so a caller
// comparing the result with a non-null connection gets a plain mismatch in either case.
fnr_conn_t *elem_conn(const fnr_pq_t *pq, uint64_t index)
{
    auto *e = static_cast<fnr_pq_conn_elem_t *>(fnr_pq_element(pq, index));
    return e != nullptr ? e->conn : nullptr;
}

// Hex text of a CID into the engine's DCID scratch buffer.
const char *dcid_hex(fnr_engine_t *engine, const fnr_cid_t *cid)
{
    // Capping the length bounds the dump to FNR_MAX_CID_LEN bytes even if cid_len holds a larger
    // value. At two hex digits a byte plus the terminator, dcid_buf needs 2 * FNR_MAX_CID_LEN + 1
    // characters.
    size_t n = cid->cid_len <= FNR_MAX_CID_LEN ? cid->cid_len : FNR_MAX_CID_LEN;
    char *end = fnr_hex_dump(engine->dcid_buf, cid->cid_buf, n);
    *end = '\0';
    // The text lives in the engine's one scratch buffer, so the next call overwrites it. Use it
    // before formatting another ID.
    return engine->dcid_buf;
}

} // namespace

// ---- hash tables -----------------------------------------------------------------------------

fnr_str_hash_table_t *fnr_engine_conns_hash_create(const fnr_engine_config_t *config, const uint8_t *key,
                                                   size_t key_len, fnr_log_t *log)
{
    if (config == nullptr || key == nullptr || key_len != FNR_CONNS_HASH_KEY_LEN || log == nullptr ||
        config->conns_hash_buckets == 0) {
        return nullptr;
    }
    const uint32_t thres =
        config->hash_conflict_limit != 0 ? config->hash_conflict_limit : FNR_CONNS_DEFAULT_CONFLICT_LIMIT;
    return fnr_str_hash_table_create(config->conns_hash_buckets, key, key_len, thres, log, &fnr_default_allocator);
}

void fnr_engine_conns_hash_destroy(fnr_str_hash_table_t *table) { fnr_str_hash_table_destroy(table); }

int fnr_insert_conns_hash(fnr_str_hash_table_t *table, fnr_conn_t *conn, const void *key, size_t key_len)
{
    if (table == nullptr || conn == nullptr || key == nullptr || key_len == 0) return FNR_EPARAM;
    // The entry holds the bare connection pointer. It has to be removed under the same key before
    // the connection is freed, or a later lookup returns a dangling pointer.
    return fnr_str_hash_add(table, static_cast<const uint8_t *>(key), key_len, conn);
}

fnr_conn_t *fnr_find_conns_hash(fnr_str_hash_table_t *table, const void *key, size_t key_len)
{
    if (table == nullptr || key == nullptr || key_len == 0) return nullptr;
    return static_cast<fnr_conn_t *>(fnr_str_hash_find(table, static_cast<const uint8_t *>(key), key_len));
}

int fnr_remove_conns_hash(fnr_str_hash_table_t *table, fnr_conn_t *conn, const void *key, size_t key_len)
{
    // Bad arguments give the same code as a missing entry, unlike fnr_insert_conns_hash, which
    // reports FNR_EPARAM, so a caller cannot tell the two cases apart here.
    if (table == nullptr || key == nullptr || key_len == 0) return FNR_ENOCONN;
    return fnr_str_hash_delete(table, static_cast<const uint8_t *>(key), key_len, conn,
                               conn != nullptr ? conn->log : nullptr);
}

fnr_conn_t *fnr_engine_conns_hash_find(fnr_engine_t *engine, const fnr_cid_t *cid, char which)
{
    // An empty ID identifies no connection, so it is turned away before either table is searched
    // and without the error line of a DCID miss.
    if (engine == nullptr || cid == nullptr || cid->cid_len == 0) return nullptr;
    if (which == 's') return fnr_find_conns_hash(engine->conns_hash, cid->cid_buf, cid->cid_len);

    fnr_conn_t *conn = fnr_find_conns_hash(engine->conns_hash_dcid, cid->cid_buf, cid->cid_len);
    if (conn == nullptr) {
        fnr_log(FNR_LOG_ERROR, engine->log, "|fenra find dcid error|dcid:%s|", dcid_hex(engine, cid));
    }
    return conn;
}

fnr_conn_t *fnr_engine_find_conn_by_scid(fnr_engine_t *engine, const fnr_cid_t *cid)
{
    return fnr_engine_conns_hash_find(engine, cid, 's');
}

// ---- queues ----------------------------------------------------------------------------------

fnr_pq_t *fnr_engine_conns_pq_create(const fnr_engine_config_t *config, int which)
{
    if (config == nullptr) return nullptr;
    uint64_t capacity;
    if (which == FNR_CONNS_PQ_ACTIVE) {
        capacity = config->active_queue_capacity;
    } else if (which == FNR_CONNS_PQ_WAKEUP) {
        capacity = config->wakeup_queue_capacity;
    } else {
        return nullptr;
    }
    if (capacity == 0) return nullptr;
    return fnr_pq_create(capacity, sizeof(fnr_pq_conn_elem_t), conns_pq_cmp, conns_pq_update_index,
                         &fnr_default_allocator);
}

void fnr_engine_conns_pq_destroy(fnr_pq_t *pq) { fnr_pq_destroy(pq); }

int fnr_conns_pq_push(fnr_pq_t *pq, fnr_conn_t *conn, uint64_t key)
{
    // Only the queue is checked. A null connection is accepted and becomes an element that has a
    // key but no connection, which is why the other queue functions test for it.
    if (pq == nullptr) return FNR_EPARAM;
    const fnr_pq_conn_elem_t e{key, conn};
    return fnr_pq_push(pq, &e, conn != nullptr ? conn->log : nullptr);
}

fnr_pq_conn_elem_t *fnr_conns_pq_top(fnr_pq_t *pq)
{
    return pq != nullptr ? static_cast<fnr_pq_conn_elem_t *>(fnr_pq_top(pq)) : nullptr;
}

// Popping leaves the connection's queue flag set. The caller has to clear FNR_CONN_FLAG_TICKING or
// FNR_CONN_FLAG_WAIT_WAKEUP itself, otherwise the add functions below see the flag, return 0 and
// never queue the connection again.
fnr_conn_t *fnr_conns_pq_pop(fnr_pq_t *pq)
{
    fnr_pq_conn_elem_t *top = fnr_conns_pq_top(pq);
    if (top == nullptr) return nullptr;
    // The connection is read before the pop because top points into the heap's storage, whose
    // first slot no longer belongs to this element afterwards.
    fnr_conn_t *conn = top->conn;
    fnr_pq_pop(pq);
    return conn;
}

void fnr_conns_pq_remove(fnr_pq_t *pq, fnr_conn_t *conn)
{
    if (pq == nullptr || conn == nullptr) return;
    // The element at the recorded position must be this connection's: a stale index (the
    // connection was never in this queue) must not remove another connection's element.
    if (elem_conn(pq, conn->pq_index) != conn) return;
    (void)fnr_pq_remove(pq, conn->pq_index);
}

size_t fnr_conns_pq_count(const fnr_pq_t *pq) { return pq != nullptr ? fnr_pq_size(pq) : 0; }

bool fnr_engine_conns_pq_check(fnr_pq_t *pq, uint64_t flag)
{
    if (pq == nullptr) return false;
    const uint64_t other = flag == FNR_CONN_FLAG_TICKING ? FNR_CONN_FLAG_WAIT_WAKEUP : FNR_CONN_FLAG_TICKING;
    const uint64_t n = fnr_pq_size(pq);
    for (uint64_t i = 0; i < n; i++) {
        auto *e = static_cast<fnr_pq_conn_elem_t *>(fnr_pq_element(pq, i));
        if (i > 0) {
            // In the array layout of a binary heap the parent of element i is at (i - 1) / 2, so
            // elements 5 and 6 both compare with element 2. Element 0 has no parent and is
            // skipped.
            auto *parent = static_cast<fnr_pq_conn_elem_t *>(fnr_pq_element(pq, (i - 1) / 2));
            if (parent->key > e->key) return false;
        }
        // An element without a connection still had its key checked above; only the index and flag
        // checks do not apply to it.
        if (e->conn == nullptr) continue;
        // This also catches a connection queued twice, since its one pq_index cannot equal two
        // positions.
        if (e->conn->pq_index != i) return false;
        if ((e->conn->conn_flag & flag) == 0 || (e->conn->conn_flag & other) != 0) return false;
    }
    return true;
}

// ---- queue membership ------------------------------------------------------------------------

int fnr_engine_add_wakeup_queue(fnr_engine_t *engine, fnr_conn_t *conn)
{
    // Success here does not mean the key was refreshed: a connection already in either queue keeps
    // its place and old key. To reschedule it, remove it first, then set next_tick_time and add it
    // again.
    if (conn->conn_flag & (FNR_CONN_FLAG_TICKING | FNR_CONN_FLAG_WAIT_WAKEUP)) return 0;
    const int ret = fnr_conns_pq_push(engine->conns_wakeup_pq, conn, conn->next_tick_time);
    if (ret != 0) return FNR_ENOMEM;
    // Set only after the push succeeded, so a failed push leaves the connection in neither queue
    // and with neither flag.
    conn->conn_flag |= FNR_CONN_FLAG_WAIT_WAKEUP;
    fnr_log(FNR_LOG_DEBUG, conn->log, "|next_tick_time:%ui|", conn->next_tick_time);
    return 0;
}

int fnr_engine_remove_wakeup_queue(fnr_engine_t *engine, fnr_conn_t *conn)
{
    if ((conn->conn_flag & FNR_CONN_FLAG_WAIT_WAKEUP) == 0) return 0;
    fnr_conns_pq_remove(engine->conns_wakeup_pq, conn);
    // The cast widens the flag before it is inverted. Inverting a 32-bit unsigned value would give
    // a mask with zero upper bits and wipe unrelated flags in the upper half of conn_flag.
    conn->conn_flag &= ~static_cast<uint64_t>(FNR_CONN_FLAG_WAIT_WAKEUP);
    fnr_log(FNR_LOG_DEBUG, conn->log, "|next_tick_time:%ui|pq_index:%ud|", conn->next_tick_time, conn->pq_index);
    return 0;
}

int fnr_engine_add_active_queue(fnr_engine_t *engine, fnr_conn_t *conn)
{
    if (conn->conn_flag & (FNR_CONN_FLAG_TICKING | FNR_CONN_FLAG_WAIT_WAKEUP)) return 0;
    // The key is a copy of last_ticked_time taken now. Changing the field while the connection is
    // queued does not move it, so the field must be set before this call.
    const int ret = fnr_conns_pq_push(engine->conns_active_pq, conn, conn->last_ticked_time);
    if (ret != 0) return ret;
    conn->conn_flag |= FNR_CONN_FLAG_TICKING;
    fnr_log(FNR_LOG_DEBUG, conn->log, "|last_ticked_time:%ui|", conn->last_ticked_time);
    return 0;
}

int fnr_engine_remove_active_queue(fnr_engine_t *engine, fnr_conn_t *conn)
{
    if ((conn->conn_flag & FNR_CONN_FLAG_TICKING) == 0) return 0;
    // The removal relies on pq_index and has to target the queue named by the flag. The flag is
    // cleared whether or not an element was found, so afterwards the connection can be added to
    // either queue.
    fnr_conns_pq_remove(engine->conns_active_pq, conn);
    conn->conn_flag &= ~static_cast<uint64_t>(FNR_CONN_FLAG_TICKING);
    fnr_log(FNR_LOG_DEBUG, conn->log, "|last_ticked_time:%ui|pq_index:%ud|", conn->last_ticked_time,
            conn->pq_index);
    return 0;
}
