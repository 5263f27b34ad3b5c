// The engine's connection tables and queues.
//
// Three hash tables find a connection for a received datagram: by one of its own connection IDs
// (SCID table, including a server's original destination ID), by one of the peer's IDs (DCID
// table) and by a stateless-reset token the peer gave (token table). All three are keyed SipHash
// tables under one random 16-byte key drawn at engine creation, so a peer choosing IDs cannot
// steer chain lengths. Keys may repeat (the peer chooses the DCID table's keys); a lookup finds
// the newest entry, and removal removes the entry of that key AND that connection only.
//
// Two binary min-heaps order connections by time: the active queue (key last_ticked_time) and the
// wake-up queue (key next_tick_time). Each element is {key, connection}; the heap keeps the
// connection's pq_index at its element's position, so a connection is removed in place. The
// membership functions keep the flags FNR_CONN_FLAG_TICKING / FNR_CONN_FLAG_WAIT_WAKEUP in step
// with the queue that holds the connection; a connection is in at most one of the two.
#pragma once

#include <cstddef>
#include <cstdint>

#include "quic/common/log.h"
#include "quic/include/fnr_types.h"

struct fnr_engine_t;
struct fnr_engine_config_t;
struct fnr_conn_t;
struct fnr_str_hash_table_t;
struct fnr_pq_t;

#define FNR_CONNS_HASH_KEY_LEN 16     // SipHash key bytes
#define FNR_CONNS_DEFAULT_CONFLICT_LIMIT 50

// Element of the engine queues.
struct fnr_pq_conn_elem_t {
    uint64_t key;          // microseconds
    fnr_conn_t *conn;
};

enum fnr_conns_pq_which_t : int {
    FNR_CONNS_PQ_ACTIVE = 0,
    FNR_CONNS_PQ_WAKEUP = 1,
};

// ---- hash tables -----------------------------------------------------------------------------

// fnr_engine_conns_hash_create: a connection table with the configuration's bucket count and
// conflict limit (50 when 0), keyed with the 16-byte SipHash key. NULL for a key of another
// length, no log, a zero bucket count, or no memory.
fnr_str_hash_table_t *fnr_engine_conns_hash_create(const fnr_engine_config_t *config, const uint8_t *key,
                                                   size_t key_len, fnr_log_t *log);

// fnr_engine_conns_hash_destroy: frees every remaining entry (not the connections) and the table.
// NULL is accepted.
void fnr_engine_conns_hash_destroy(fnr_str_hash_table_t *table);

// fnr_insert_conns_hash: adds {key -> conn}. A key held already gets a second, newer entry.
// Returns 0, -611 for a NULL argument or empty key, -603 when out of memory.
[[nodiscard]] int fnr_insert_conns_hash(fnr_str_hash_table_t *table, fnr_conn_t *conn, const void *key,
                                        size_t key_len);

// fnr_find_conns_hash: the connection of the newest entry with this key, or NULL.
fnr_conn_t *fnr_find_conns_hash(fnr_str_hash_table_t *table, const void *key, size_t key_len);

// fnr_remove_conns_hash: removes the entry with this key that belongs to conn (entries of the
// same key for other connections stay). Returns 0, or -608 when conn has no entry under the key
// (logged at debug level).
[[nodiscard]] int fnr_remove_conns_hash(fnr_str_hash_table_t *table, fnr_conn_t *conn, const void *key,
                                        size_t key_len);

// fnr_engine_conns_hash_find: looks the ID up in the SCID table (which == 's') or the DCID table
// (any other value). NULL for a NULL or empty ID or when nothing is found; a DCID miss logs
// "|fenra find dcid error|dcid:<hex>|" at error level.
fnr_conn_t *fnr_engine_conns_hash_find(fnr_engine_t *engine, const fnr_cid_t *cid, char which);

// fnr_engine_find_conn_by_scid: the SCID-table lookup alone (silent on a miss).
fnr_conn_t *fnr_engine_find_conn_by_scid(fnr_engine_t *engine, const fnr_cid_t *cid);

// ---- queues ----------------------------------------------------------------------------------

// fnr_engine_conns_pq_create: the active queue (FNR_CONNS_PQ_ACTIVE) or the wake-up queue
// (FNR_CONNS_PQ_WAKEUP) with the configured initial capacity. NULL for a capacity of 0, an
// unknown `which`, or no memory.
fnr_pq_t *fnr_engine_conns_pq_create(const fnr_engine_config_t *config, int which);

// fnr_engine_conns_pq_destroy: frees the queue (not the connections it holds). NULL is accepted.
void fnr_engine_conns_pq_destroy(fnr_pq_t *pq);

// fnr_conns_pq_push: adds {key, conn}; the heap doubles when full. Returns 0, or -603 when it
// cannot grow (logged at error level, queue unchanged).
[[nodiscard]] int fnr_conns_pq_push(fnr_pq_t *pq, fnr_conn_t *conn, uint64_t key);

// fnr_conns_pq_top: the first element (smallest key), or NULL when empty.
fnr_pq_conn_elem_t *fnr_conns_pq_top(fnr_pq_t *pq);

// fnr_conns_pq_pop: removes the first element and returns its connection; NULL when the queue is
// empty or the element had none (the element is removed either way).
fnr_conn_t *fnr_conns_pq_pop(fnr_pq_t *pq);

// fnr_conns_pq_remove: removes the element at conn->pq_index when that index is inside the queue
// and the element there is conn; nothing otherwise.
void fnr_conns_pq_remove(fnr_pq_t *pq, fnr_conn_t *conn);

// fnr_conns_pq_count: elements held.
size_t fnr_conns_pq_count(const fnr_pq_t *pq);

// fnr_engine_conns_pq_check: debug check of one queue: the heap order holds and every element's
// connection has pq_index equal to the element's position and carries `flag` (TICKING for the
// active queue, WAIT_WAKEUP for the wake-up queue) but not the other queue's flag. True when all
// of it holds.
bool fnr_engine_conns_pq_check(fnr_pq_t *pq, uint64_t flag);

// ---- queue membership ------------------------------------------------------------------------

// fnr_engine_add_wakeup_queue: when the connection is in neither queue, pushes it onto the
// wake-up queue with key next_tick_time and sets FNR_CONN_FLAG_WAIT_WAKEUP. Returns 0, or -603
// when the push fails.
[[nodiscard]] int fnr_engine_add_wakeup_queue(fnr_engine_t *engine, fnr_conn_t *conn);

// fnr_engine_remove_wakeup_queue: when FNR_CONN_FLAG_WAIT_WAKEUP is set, removes the connection
// from the wake-up queue and clears the flag. Returns 0.
int fnr_engine_remove_wakeup_queue(fnr_engine_t *engine, fnr_conn_t *conn);

// fnr_engine_add_active_queue: when the connection is in neither queue, pushes it onto the
// active queue with key last_ticked_time and sets FNR_CONN_FLAG_TICKING. Returns 0, or -603.
[[nodiscard]] int fnr_engine_add_active_queue(fnr_engine_t *engine, fnr_conn_t *conn);

// fnr_engine_remove_active_queue: when FNR_CONN_FLAG_TICKING is set, removes the connection from
// the active queue and clears the flag. Returns 0.
int fnr_engine_remove_active_queue(fnr_engine_t *engine, fnr_conn_t *conn);
