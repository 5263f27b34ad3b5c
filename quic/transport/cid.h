// Connection IDs and the per-path sets that hold them.
//
// Every connection keeps two sets: scid_set, the IDs this endpoint issued (the peer puts them in
// the packets it sends here), and dcid_set, the IDs the peer issued (used as destination when
// sending). Multipath binds IDs to paths, so a set is a list of inner sets, one per path ID, each
// a list of nodes in issue order.
//
// A node moves through UNUSED -> USED -> RETIRED -> REMOVED, never backwards. UNUSED, USED and
// RETIRED nodes are counted per inner set; a REMOVED node stays in its list but is no longer
// counted. A path accepts one more ID only while UNUSED + USED - exempt is below the limit the
// caller passes (the local active_connection_id_limit for dcid_set, the peer's for scid_set).
// A client's first DCID is exempt from that limit; it loses the exemption when it is retired.
//
// Functions that belong to a connection are written here against the few values they need
// (the set, a timer manager, the peer limit, callbacks for the frame writers), so that the
// connection calls them with its own fields.
#pragma once

#include <cstddef>
#include <cstdint>
#include <sys/types.h>

#include "quic/common/log.h"
#include "quic/include/fnr_engine.h"
#include "quic/include/fnr_types.h"
#include "quic/transport/timer.h"

enum fnr_cid_state_t : uint32_t {
    FNR_CID_UNUSED = 0,     // issued, not yet used
    FNR_CID_USED = 1,       // in use
    FNR_CID_RETIRED = 2,    // retired, kept until its retire time
    FNR_CID_REMOVED = 3,    // retire time passed
};

// Path-state index of an inner set (set by path creation and close).
enum : uint32_t {
    FNR_CID_SET_PATH_UNUSED = 0,    // path ID not in use yet
    FNR_CID_SET_PATH_USED = 1,      // path in use
    FNR_CID_SET_PATH_CLOSING = 2,   // path being closed or abandoned
    FNR_CID_SET_PATH_STATE_N = 4,
};

// Retire time of a node that was not retired.
#define FNR_CID_NO_RETIRE_TIME UINT64_MAX

// Hex text of a CID: 40 digits and the NUL.
#define FNR_CID_STR_LEN 48

struct fnr_cid_node_t {
    fnr_cid_node_t *prev;
    fnr_cid_node_t *next;
    fnr_cid_t cid;
    uint32_t state;             // fnr_cid_state_t
    uint64_t retired_ts;        // FNR_CID_NO_RETIRE_TIME until retired
    uint32_t acked;             // its (MP_)NEW_CONNECTION_ID frame was acknowledged
    uint8_t is_exempt;          // does not count against the limit
};

struct fnr_cid_inner_set_t {
    fnr_cid_inner_set_t *prev;
    fnr_cid_inner_set_t *next;
    fnr_cid_node_t *cid_head;   // nodes in issue order
    fnr_cid_node_t *cid_tail;
    uint64_t unused_cnt;
    uint64_t used_cnt;
    uint64_t retired_cnt;
    uint64_t exempt_cnt;
    uint64_t path_id;
    uint64_t largest_seq_num;
    uint32_t set_state;         // FNR_CID_SET_PATH_*
    uint32_t acked_unused_cnt;  // UNUSED nodes whose announcement the peer acknowledged
};

struct fnr_cid_set_t {
    fnr_cid_inner_set_t *inner_set_head;    // per-path inner sets, new ones appended
    fnr_cid_inner_set_t *inner_set_tail;
    char user_cid_str[FNR_CID_STR_LEN];     // hex text of user_cid
    fnr_cid_t user_cid;                     // the set's current CID
    uint32_t set_cnt[FNR_CID_SET_PATH_STATE_N]; // inner sets per path-state index
};

// CID values -------------------------------------------------------------------------------

// fnr_cid_cmp: 0 when both are non-NULL with equal length and bytes, else -1.
int fnr_cid_cmp(const fnr_cid_t *a, const fnr_cid_t *b);

// fnr_cid_copy: copies length, significant bytes, sequence number, reset token and path ID.
void fnr_cid_copy(fnr_cid_t *dst, const fnr_cid_t *src);

// fnr_cid_init_zero: clears every field.
void fnr_cid_init_zero(fnr_cid_t *cid);

// fnr_cid_assign: sets length and bytes only (len is cut at 20).
void fnr_cid_assign(fnr_cid_t *cid, const uint8_t *data, size_t len);

// fnr_cid_random_pt: fills len bytes with random data; 0 on success, negative on failure.
using fnr_cid_random_pt = int (*)(uint8_t *out, size_t len, void *ctx);

// fnr_cid_random_from_generator: a random source over an engine's fnr_random_generator_t (ctx).
int fnr_cid_random_from_generator(uint8_t *out, size_t len, void *ctx);

// fnr_cid_generate: the engine-free core of CID generation (generate is the engine's
// cid_generate callback, fnr_cid_generate_pt of fnr_engine.h). Fills out with cid_len (1 to 20)
// bytes, sequence number seq and path ID 0: first the generate callback when set (a return above
// cid_len counts as cid_len), then random bytes for the rest. Returns 0; -632 when the callback
// fails ("|generate cid failed [ret=%z]|"), the random source fails, cid_len is out of range or
// no random source is given while bytes remain.
[[nodiscard]] int fnr_cid_generate(uint32_t cid_len, fnr_cid_generate_pt generate, void *generate_user_data,
                                   fnr_cid_random_pt random, void *random_ctx, fnr_log_t *log,
                                   const fnr_cid_t *ori_cid, fnr_cid_t *out, uint64_t seq);

// fnr_generate_cid: a new local CID of the engine configuration's length with sequence number
// seq and path ID 0, from the engine's cid_generate callback (given ori_cid, may be NULL) and
// random source. Returns 0 or -632.
[[nodiscard]] int fnr_generate_cid(fnr_engine_t *engine, const fnr_cid_t *ori_cid, fnr_cid_t *out, uint64_t seq);

// fnr_dcid_str, fnr_scid_str: the lowercase hex text of the CID in the engine's DCID or SCID
// scratch buffer (two buffers, so one log line can show both); fnr_sr_token_str: the 32-digit
// text of a 16-byte reset token in a third buffer. Each text stays valid until the next call of
// the same function on the same engine.
const char *fnr_dcid_str(fnr_engine_t *engine, const fnr_cid_t *cid);
const char *fnr_scid_str(fnr_engine_t *engine, const fnr_cid_t *cid);
const char *fnr_sr_token_str(fnr_engine_t *engine, const uint8_t *token);

// fnr_dcid_str_by_scid: the hex text of the current DCID of the connection found by scid, written
// into that connection's dcid_set text field; NULL ("|can not find connection|") when none.
const char *fnr_dcid_str_by_scid(fnr_engine_t *engine, const fnr_cid_t *scid);

// fnr_cid_str_write: writes the lowercase hex text of the CID's significant bytes with a NUL
// into buf (size >= 2 * cid_len + 1, else the text is cut) and returns buf.
char *fnr_cid_str_write(const fnr_cid_t *cid, char *buf, size_t size);

// fnr_sr_token_str_write: the same for a 16-byte reset token (32 digits).
char *fnr_sr_token_str_write(const uint8_t *token, char *buf, size_t size);

// fnr_cid_set_update_user_cid_str: refreshes user_cid_str from user_cid.
void fnr_cid_set_update_user_cid_str(fnr_cid_set_t *set);

// Set operations ---------------------------------------------------------------------------

void fnr_cid_set_init(fnr_cid_set_t *set);
// fnr_cid_set_destroy: frees every inner set and node and leaves an empty set.
void fnr_cid_set_destroy(fnr_cid_set_t *set);

void fnr_cid_inner_set_init(fnr_cid_inner_set_t *inner, uint64_t path_id);
// fnr_cid_inner_set_clear: frees the inner set's nodes and zeroes its counters.
void fnr_cid_inner_set_clear(fnr_cid_inner_set_t *inner);

// fnr_cid_set_add_path: adds an inner set with path-state index 0. Returns 0 (also when it
// exists) or -603.
[[nodiscard]] int fnr_cid_set_add_path(fnr_cid_set_t *set, uint64_t path_id);

// fnr_cid_set_set_path_state: moves the path's inner set to path-state index `index` (below 4),
// keeping the per-index counters; an unknown path or index does nothing.
void fnr_cid_set_set_path_state(fnr_cid_set_t *set, uint64_t path_id, uint32_t index);

fnr_cid_inner_set_t *fnr_cid_set_get_inner_set(fnr_cid_set_t *set, uint64_t path_id);
// fnr_cid_set_find_unused_path: the first inner set with path-state index 0, or NULL.
fnr_cid_inner_set_t *fnr_cid_set_find_unused_path(fnr_cid_set_t *set);

// Counts of the path's UNUSED, USED and RETIRED IDs; -1 for an unknown path.
int64_t fnr_cid_set_get_unused_cnt(fnr_cid_set_t *set, uint64_t path_id);
int64_t fnr_cid_set_get_used_cnt(fnr_cid_set_t *set, uint64_t path_id);
int64_t fnr_cid_set_get_retired_cnt(fnr_cid_set_t *set, uint64_t path_id);
bool fnr_cid_set_has_unused_cid(fnr_cid_set_t *set, uint64_t path_id);

// fnr_cid_inner_set_active_cnt: UNUSED + USED - exempt, the figure held against the limit.
uint64_t fnr_cid_inner_set_active_cnt(const fnr_cid_inner_set_t *inner);

// fnr_cid_set_get_largest_seq: the path's largest sequence number, -1 for an unknown path.
int64_t fnr_cid_set_get_largest_seq(fnr_cid_set_t *set, uint64_t path_id);
// fnr_cid_set_set_largest_seq: 0, or -1 for an unknown path.
[[nodiscard]] int fnr_cid_set_set_largest_seq(fnr_cid_set_t *set, uint64_t path_id, uint64_t seq);

// fnr_cid_set_insert_cid: sets cid->path_id, appends a node in `state` with no retire time and
// counts it. Returns 0; -635 for an unknown path; -638 when the path's UNUSED + USED - exempt is
// not below limit; -603 when out of memory; -611 for a state out of range.
[[nodiscard]] int fnr_cid_set_insert_cid(fnr_cid_set_t *set, fnr_cid_t *cid, fnr_cid_state_t state,
                                         uint64_t limit, uint64_t path_id);

// fnr_cid_set_set_exempt: exempts the path's node with cid's bytes from the limit (a client's
// first DCID). Returns 0 (also when already exempt) or -635 when the node or path is unknown.
[[nodiscard]] int fnr_cid_set_set_exempt(fnr_cid_set_t *set, const fnr_cid_t *cid, uint64_t path_id);

// fnr_cid_set_delete_cid: uncounts the path's node with cid's bytes (with its acknowledged and
// exempt marks) and frees it. Returns 0, or -1 for an unknown path or CID.
[[nodiscard]] int fnr_cid_set_delete_cid(fnr_cid_set_t *set, const fnr_cid_t *cid, uint64_t path_id);

// fnr_cid_set_search_cid: the node with cid's length and bytes over all paths, or NULL. On a
// match cid receives the node's sequence number and path ID.
fnr_cid_node_t *fnr_cid_set_search_cid(fnr_cid_set_t *set, fnr_cid_t *cid);
// fnr_cid_set_search_cid_in_path: the same within one path.
fnr_cid_node_t *fnr_cid_set_search_cid_in_path(fnr_cid_set_t *set, fnr_cid_t *cid, uint64_t path_id);
// fnr_cid_set_search_seq_in_path: the path's node with that sequence number, or NULL.
fnr_cid_node_t *fnr_cid_set_search_seq_in_path(fnr_cid_set_t *set, uint64_t seq, uint64_t path_id);

// fnr_cid_switch_to_next_state: moves node (of path path_id) to new_state and fixes the counts.
// Returns 0 (also for the same state, which changes nothing); -635 when the path is unknown or the
// node is not in it; -637 for a backward move (nothing changes); -611 for a state out of range.
[[nodiscard]] int fnr_cid_switch_to_next_state(fnr_cid_set_t *set, fnr_cid_node_t *node,
                                               fnr_cid_state_t new_state, uint64_t path_id);

// fnr_cid_set_get_unused_cid: copies the path's oldest UNUSED ID into out and makes it USED.
// Returns 0; -634 for an unknown path or no UNUSED ID; or the switch result.
[[nodiscard]] int fnr_cid_set_get_unused_cid(fnr_cid_set_t *set, fnr_cid_t *out, uint64_t path_id);

// fnr_cid_set_mark_acked: marks the path's ID with sequence number seq as acknowledged by the
// peer; an UNUSED ID not marked before raises the acknowledged-unused count.
void fnr_cid_set_mark_acked(fnr_cid_set_t *set, uint64_t path_id, uint64_t seq);

// Connection-side work, written against the values it needs ---------------------------------

// fnr_cid_write_new_cid_pt: the frame-writer seam. Generates, registers (inserts into scid_set
// and the engine's table) and announces one new CID for path_id: NEW_CONNECTION_ID when mp is 0,
// MP_NEW_CONNECTION_ID otherwise. Returns 0 or a negative code.
using fnr_cid_write_new_cid_pt = int (*)(void *ctx, uint64_t path_id, uint64_t retire_prior_to, int mp);

struct fnr_cid_issue_params_t {
    uint64_t peer_cid_limit;        // the peer's active_connection_id_limit (2 until known)
    uint32_t multipath_on;          // multipath in use on the connection
    uint32_t multipath_version;     // negotiated multipath version
    uint64_t max_path_id;           // usable max path ID (multipath)
    uint64_t retire_prior_to;
    fnr_cid_write_new_cid_pt write_new_cid;
    void *ctx;
    fnr_log_t *log;
};

// At most this many of a path's own IDs are in use or ready at once, whatever limit the peer
// announced, and no new one is issued while this many retired ones still wait for their removal:
// a peer that uses or retires IDs as fast as it can keeps a bounded set (and bounded lookups).
#define FNR_CID_ISSUE_MAX 16

// fnr_cid_set_top_up_path: while the path's UNUSED + USED - exempt is below the limit (capped at
// FNR_CID_ISSUE_MAX), it has at most one UNUSED ID and fewer than FNR_CID_ISSUE_MAX RETIRED ones,
// asks the writer for one more ID. Stops when the writer adds nothing.
// Returns 0, -635 for an unknown path, or the writer's error.
[[nodiscard]] int fnr_cid_set_top_up_path(fnr_cid_set_t *set, uint64_t path_id, const fnr_cid_issue_params_t *p,
                                          int mp);

// fnr_cid_try_add_new_conn_ids: the issuing rule of a handshake-confirmed connection (the caller
// checks HSK_CONFIRMED). Without multipath or below multipath version 10: path 0 with
// NEW_CONNECTION_ID. With multipath: the first unused path ID, every path in use, then every other
// unused path ID up to max_path_id, with MP_NEW_CONNECTION_ID. Returns 0 or the writer's error.
[[nodiscard]] int fnr_cid_try_add_new_conn_ids(fnr_cid_set_t *scid_set, const fnr_cid_issue_params_t *p);

// fnr_cid_set_retire_node: retires one of this endpoint's IDs: switches it to RETIRED, sets its
// retire time to now + 3 x max_pto and arms RETIRE_CID at that time unless it is armed.
// Returns 0 or the switch error ("|set cid retired error|").
[[nodiscard]] int fnr_cid_set_retire_node(fnr_cid_set_t *scid_set, fnr_cid_node_t *node, uint64_t now,
                                          uint64_t max_pto, fnr_timer_manager_t *conn_timers, fnr_log_t *log);

// fnr_cid_removed_pt: an ID leaves its set for good; the owner drops what refers to it (the
// engine's table entry). Called before the node is freed.
using fnr_cid_removed_pt = void (*)(void *ctx, const fnr_cid_t *cid);

// fnr_cid_set_remove_retired: the RETIRE_CID expiry: every RETIRED ID whose retire time is at or
// before now becomes REMOVED, is handed to on_removed (when set) and is freed. When RETIRED IDs
// with later times remain, re-arms RETIRE_CID for max(now, the earliest); when RETIRED IDs remain
// but none has a retire time, logs "|next_time is not assigned a value|".
void fnr_cid_set_remove_retired(fnr_cid_set_t *scid_set, uint64_t now, fnr_timer_manager_t *conn_timers,
                                fnr_log_t *log, fnr_cid_removed_pt on_removed = nullptr, void *ctx = nullptr);

// fnr_cid_set_count_nodes: the nodes of every path, whatever their state (for bounded-state checks).
[[nodiscard]] uint64_t fnr_cid_set_count_nodes(const fnr_cid_set_t *set);

// fnr_cid_scid_update_pt: the transport callback scid_update_notify in narrow form.
using fnr_cid_scid_update_pt = void (*)(void *ctx, const fnr_cid_t *old_scid, const fnr_cid_t *new_scid);

// fnr_cid_set_update_user_cid: the first USED ID, in path and issue order, that differs from the
// current one becomes the current one (notify, when set, is called first with the old and new ID)
// and its text is refreshed. Returns 0 or -634 when there is none. The caller recomputes the
// datagram size limit.
[[nodiscard]] int fnr_cid_set_update_user_cid(fnr_cid_set_t *scid_set, fnr_cid_scid_update_pt notify, void *ctx);

// fnr_cid_find_available_path_id: with multipath on and a version of at least 10, the first path
// ID of scid_set not in use yet, when dcid_set has an UNUSED ID for it and at least one UNUSED ID
// of scid_set for it was acknowledged. Returns 0 with *path_id set, or -651.
[[nodiscard]] int fnr_cid_find_available_path_id(fnr_cid_set_t *scid_set, fnr_cid_set_t *dcid_set,
                                                 uint32_t multipath_on, uint32_t multipath_version,
                                                 uint64_t *path_id);

// fnr_cid_sets_add_paths: adds inner sets for path IDs first..last to scid_set, then to dcid_set.
// Returns 0 or -603.
[[nodiscard]] int fnr_cid_sets_add_paths(fnr_cid_set_t *scid_set, fnr_cid_set_t *dcid_set, uint64_t first,
                                         uint64_t last);
