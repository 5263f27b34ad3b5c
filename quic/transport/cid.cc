/*
 * Makes, compares and prints connection IDs, and keeps a connection's ID sets: a list of inner
 * sets, one per path ID, each holding a list of ID nodes. A node enters through an insert, and its
 * state then only moves forward, from UNUSED through USED and RETIRED to REMOVED. Each inner set
 * caches counts of its nodes by state, and limits, top-up and path choice read these counts, so
 * whatever changes a node's state must go through the functions that adjust them. A retired ID
 * stays findable until its retire time, when the pass run for the RETIRE_CID timer reports it,
 * unlinks it and frees it.
 */
#include "quic/transport/cid.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "quic/common/format.h"
#include "quic/common/random.h"
#include "quic/include/fnr_engine_config.h"
#include "quic/include/fnr_result.h"
#include "quic/transport/conn.h"
#include "quic/transport/engine.h"
#include "quic/transport/engine_tables.h"

namespace {

// Writes whole bytes as hex and always terminates when `size` is above 0. Input that does not fit
// is cut without an error.
char *hex_write(const uint8_t *data, size_t len, char *buf, size_t size)
{
    if (size == 0) {
        return buf;
    }
    // Each byte takes two digits and one place is kept for the terminator: with size 6, (6 - 1) /
    // 2 gives 2 bytes, so 4 digits and the NUL.
    size_t n = std::min(len, (size - 1) / 2);
    *fnr_hex_dump(buf, data, n) = '\0';
    return buf;
}

// Equality is length and bytes only. Sequence number, path and reset token play no part, so two
// zero-length IDs are equal whatever else they hold.
bool same_bytes(const fnr_cid_t *a, const fnr_cid_t *b)
{
    return a->cid_len == b->cid_len && memcmp(a->cid_buf, b->cid_buf, a->cid_len) == 0;
}

// Maps a state to the counter that tracks it. Callers must handle nullptr, which is how REMOVED
// nodes stay out of every count.
uint64_t *state_count(fnr_cid_inner_set_t *inner, uint32_t state)
{
    switch (state) {
    case FNR_CID_UNUSED:
        return &inner->unused_cnt;
    case FNR_CID_USED:
        return &inner->used_cnt;
    case FNR_CID_RETIRED:
        return &inner->retired_cnt;
    default:
        return nullptr;     // REMOVED is not counted
    }
}

// Stops at 0, because an unsigned counter that wrapped would read as a huge count and make the
// active count exceed every limit.
template <typename T> void dec(T &counter)
{
    if (counter > 0) {
        counter--;
    }
}

// The flag and the count change together, so a second call for the same node takes nothing more
// off `exempt_cnt`.
void clear_exempt(fnr_cid_inner_set_t *inner, fnr_cid_node_t *node)
{
    if (node->is_exempt) {
        node->is_exempt = 0;
        dec(inner->exempt_cnt);
    }
}

// Linear search in insertion order; when the same bytes were inserted twice, the older node is
// returned.
fnr_cid_node_t *find_in_inner(fnr_cid_inner_set_t *inner, const fnr_cid_t *cid)
{
    for (fnr_cid_node_t *n = inner->cid_head; n != nullptr; n = n->next) {
        if (same_bytes(&n->cid, cid)) {
            return n;
        }
    }
    return nullptr;
}

// Compares node addresses, not ID bytes, so a node that belongs to another path's list is told
// apart even when its ID is equal.
bool node_in_inner(const fnr_cid_inner_set_t *inner, const fnr_cid_node_t *node)
{
    for (const fnr_cid_node_t *n = inner->cid_head; n != nullptr; n = n->next) {
        if (n == node) {
            return true;
        }
    }
    return false;
}

// Takes the node out of the list only. The caller settles the counts and frees the node; a missing
// neighbour means that the head or tail pointer is the one to move.
void unlink_node(fnr_cid_inner_set_t *inner, fnr_cid_node_t *node)
{
    (node->prev != nullptr ? node->prev->next : inner->cid_head) = node->next;
    (node->next != nullptr ? node->next->prev : inner->cid_tail) = node->prev;
}

// A node leaves its counts (state, acknowledged-unused, exemption).
void uncount_node(fnr_cid_inner_set_t *inner, fnr_cid_node_t *node)
{
    if (uint64_t *cnt = state_count(inner, node->state)) {
        dec(*cnt);
    }
    if (node->state == FNR_CID_UNUSED && node->acked) {
        dec(inner->acked_unused_cnt);
    }
    clear_exempt(inner, node);
}

char *cid_log_str(const fnr_cid_t *cid, char (&buf)[FNR_CID_STR_LEN])
{
    return fnr_cid_str_write(cid, buf, sizeof(buf));
}

} // namespace

// CID values -------------------------------------------------------------------------------

int fnr_cid_cmp(const fnr_cid_t *a, const fnr_cid_t *b)
{
    // Follows the memcmp convention for equality only: 0 means equal and -1 means different or
    // NULL, so the result gives no ordering.
    return a != nullptr && b != nullptr && same_bytes(a, b) ? 0 : -1;
}

void fnr_cid_copy(fnr_cid_t *dst, const fnr_cid_t *src)
{
    // The length is clamped before it is used as the copy size, so a source with an oversized
    // length cannot write past the destination buffer.
    dst->cid_len = std::min<uint8_t>(src->cid_len, FNR_MAX_CID_LEN);
    memcpy(dst->cid_buf, src->cid_buf, dst->cid_len);
    dst->cid_seq_num = src->cid_seq_num;
    memcpy(dst->sr_token, src->sr_token, FNR_RESET_TOKEN_LEN);
    dst->path_id = src->path_id;
}

void fnr_cid_init_zero(fnr_cid_t *cid)
{
    memset(cid, 0, sizeof(*cid));
}

// Sets length and bytes only; sequence number, path and reset token keep their old values. Data
// longer than FNR_MAX_CID_LEN is cut, and with `len` 0 `data` is not read.
void fnr_cid_assign(fnr_cid_t *cid, const uint8_t *data, size_t len)
{
    cid->cid_len = static_cast<uint8_t>(std::min<size_t>(len, FNR_MAX_CID_LEN));
    if (cid->cid_len > 0) {
        memcpy(cid->cid_buf, data, cid->cid_len);
    }
}

// Adapts the engine's random generator to the `random` parameter of fnr_cid_generate: `ctx` must
// be the generator, and a result other than 0 counts as failure there.
int fnr_cid_random_from_generator(uint8_t *out, size_t len, void *ctx)
{
    return fnr_get_random(static_cast<fnr_random_generator_t *>(ctx), out, len);
}

int fnr_cid_generate(uint32_t cid_len, fnr_cid_generate_pt generate, void *generate_user_data, fnr_cid_random_pt random,
                     void *random_ctx, fnr_log_t *log, const fnr_cid_t *ori_cid, fnr_cid_t *out, uint64_t seq)
{
    // A zero-length ID cannot be generated, so a length of 0 is refused like one that is too long.
    if (cid_len == 0 || cid_len > FNR_MAX_CID_LEN) {
        return FNR_ECID_GEN;
    }
    // `out` is cleared before the callback sees `ori_cid`, so the two must be different objects.
    // The length is set last, so after a later failure `out` still has length 0.
    fnr_cid_init_zero(out);
    size_t written = 0;
    if (generate != nullptr) {
        ssize_t ret = generate(ori_cid, out->cid_buf, cid_len, generate_user_data);
        if (ret < 0) {
            fnr_log(FNR_LOG_ERROR, log, "|generate cid failed [ret=%z]|", ret);
            return FNR_ECID_GEN;
        }
        // The callback owns at most the bytes it was offered.
        written = std::min<size_t>(static_cast<size_t>(ret), cid_len);
    }
    // Random bytes fill what the callback left open: if it wrote 3 of 8 bytes, 5 random ones
    // follow. Without a callback the whole ID is random.
    if (written < cid_len) {
        if (random == nullptr || random(out->cid_buf + written, cid_len - written, random_ctx) != 0) {
            return FNR_ECID_GEN;
        }
    }
    out->cid_len = static_cast<uint8_t>(cid_len);
    out->cid_seq_num = seq;
    out->path_id = 0;
    return 0;
}

int fnr_generate_cid(fnr_engine_t *engine, const fnr_cid_t *ori_cid, fnr_cid_t *out, uint64_t seq)
{
    return fnr_cid_generate(engine->config->cid_len, engine->eng_callbacks.cid_generate, engine->user_data,
                            fnr_cid_random_from_generator, engine->rand_generator, engine->log, ori_cid, out, seq);
}

// The text lives in one buffer per engine and is overwritten by the next call. Source IDs have a
// buffer of their own, so one log line can print one of each.
const char *fnr_dcid_str(fnr_engine_t *engine, const fnr_cid_t *cid)
{
    return fnr_cid_str_write(cid, engine->dcid_buf, sizeof(engine->dcid_buf));
}

const char *fnr_scid_str(fnr_engine_t *engine, const fnr_cid_t *cid)
{
    return fnr_cid_str_write(cid, engine->scid_buf, sizeof(engine->scid_buf));
}

const char *fnr_sr_token_str(fnr_engine_t *engine, const uint8_t *token)
{
    return fnr_sr_token_str_write(token, engine->sr_token_buf, sizeof(engine->sr_token_buf));
}

// The returned text belongs to the connection's destination ID set, so it must not be used after
// the connection is gone. It is rewritten from `user_cid` on each call, which makes the result
// current even if nobody refreshed it before.
const char *fnr_dcid_str_by_scid(fnr_engine_t *engine, const fnr_cid_t *scid)
{
    fnr_conn_t *conn = fnr_engine_find_conn_by_scid(engine, scid);
    if (conn == nullptr || conn->dcid_set == nullptr) {
        fnr_log(FNR_LOG_ERROR, engine->log, "|can not find connection|");
        return nullptr;
    }
    fnr_cid_set_update_user_cid_str(conn->dcid_set);
    return conn->dcid_set->user_cid_str;
}

char *fnr_cid_str_write(const fnr_cid_t *cid, char *buf, size_t size)
{
    return hex_write(cid->cid_buf, std::min<size_t>(cid->cid_len, FNR_MAX_CID_LEN), buf, size);
}

char *fnr_sr_token_str_write(const uint8_t *token, char *buf, size_t size)
{
    return hex_write(token, FNR_RESET_TOKEN_LEN, buf, size);
}

// `user_cid_str` is a cached text of `user_cid` and does not follow it by itself; call this after
// changing `user_cid`.
void fnr_cid_set_update_user_cid_str(fnr_cid_set_t *set)
{
    fnr_cid_str_write(&set->user_cid, set->user_cid_str, sizeof(set->user_cid_str));
}

// Set operations ---------------------------------------------------------------------------

void fnr_cid_set_init(fnr_cid_set_t *set)
{
    memset(set, 0, sizeof(*set));
}

// Frees the nodes and inner sets but not `set` itself, which is left empty and can take paths
// again. `user_cid` and its text are kept.
void fnr_cid_set_destroy(fnr_cid_set_t *set)
{
    fnr_cid_inner_set_t *inner = set->inner_set_head;
    while (inner != nullptr) {
        fnr_cid_inner_set_t *next = inner->next;
        fnr_cid_inner_set_clear(inner);
        free(inner);
        inner = next;
    }
    set->inner_set_head = nullptr;
    set->inner_set_tail = nullptr;
    memset(set->set_cnt, 0, sizeof(set->set_cnt));
}

void fnr_cid_inner_set_init(fnr_cid_inner_set_t *inner, uint64_t path_id)
{
    memset(inner, 0, sizeof(*inner));
    inner->path_id = path_id;
    inner->set_state = FNR_CID_SET_PATH_UNUSED;
}

// Empties the list and zeroes the counts that describe it. Path ID, path state, largest sequence
// number and the links to neighbouring inner sets stay as they were.
void fnr_cid_inner_set_clear(fnr_cid_inner_set_t *inner)
{
    fnr_cid_node_t *node = inner->cid_head;
    while (node != nullptr) {
        fnr_cid_node_t *next = node->next;
        free(node);
        node = next;
    }
    inner->cid_head = nullptr;
    inner->cid_tail = nullptr;
    inner->unused_cnt = 0;
    inner->used_cnt = 0;
    inner->retired_cnt = 0;
    inner->exempt_cnt = 0;
    inner->acked_unused_cnt = 0;
}

// Adding a path that exists is a success and changes nothing, so ranges that overlap earlier ones
// can be added again. A new path starts UNUSED and goes to the end of the list, which makes list
// order the order of creation.
int fnr_cid_set_add_path(fnr_cid_set_t *set, uint64_t path_id)
{
    if (fnr_cid_set_get_inner_set(set, path_id) != nullptr) {
        return 0;
    }
    auto *inner = static_cast<fnr_cid_inner_set_t *>(malloc(sizeof(fnr_cid_inner_set_t)));
    if (inner == nullptr) {
        return FNR_ENOMEM;
    }
    fnr_cid_inner_set_init(inner, path_id);
    inner->prev = set->inner_set_tail;
    (set->inner_set_tail != nullptr ? set->inner_set_tail->next : set->inner_set_head) = inner;
    set->inner_set_tail = inner;
    set->set_cnt[FNR_CID_SET_PATH_UNUSED]++;
    return 0;
}

// Moves the path from one per-state total to another, so `set_cnt` always adds up to the paths
// whose state was set this way. An unknown path, a state out of range or the current state leaves
// everything untouched.
void fnr_cid_set_set_path_state(fnr_cid_set_t *set, uint64_t path_id, uint32_t index)
{
    fnr_cid_inner_set_t *inner = fnr_cid_set_get_inner_set(set, path_id);
    if (inner == nullptr || index >= FNR_CID_SET_PATH_STATE_N || inner->set_state == index) {
        return;
    }
    dec(set->set_cnt[inner->set_state]);
    set->set_cnt[index]++;
    inner->set_state = index;
}

fnr_cid_inner_set_t *fnr_cid_set_get_inner_set(fnr_cid_set_t *set, uint64_t path_id)
{
    for (fnr_cid_inner_set_t *inner = set->inner_set_head; inner != nullptr; inner = inner->next) {
        if (inner->path_id == path_id) {
            return inner;
        }
    }
    return nullptr;
}

// Returns the earliest added path that is still UNUSED; whether it holds any IDs is left to the
// caller to check.
fnr_cid_inner_set_t *fnr_cid_set_find_unused_path(fnr_cid_set_t *set)
{
    for (fnr_cid_inner_set_t *inner = set->inner_set_head; inner != nullptr; inner = inner->next) {
        if (inner->set_state == FNR_CID_SET_PATH_UNUSED) {
            return inner;
        }
    }
    return nullptr;
}

// Returns -1 for an unknown path, which callers can tell from 0, a path with no unused ID.
int64_t fnr_cid_set_get_unused_cnt(fnr_cid_set_t *set, uint64_t path_id)
{
    fnr_cid_inner_set_t *inner = fnr_cid_set_get_inner_set(set, path_id);
    return inner != nullptr ? static_cast<int64_t>(inner->unused_cnt) : -1;
}

int64_t fnr_cid_set_get_used_cnt(fnr_cid_set_t *set, uint64_t path_id)
{
    fnr_cid_inner_set_t *inner = fnr_cid_set_get_inner_set(set, path_id);
    return inner != nullptr ? static_cast<int64_t>(inner->used_cnt) : -1;
}

int64_t fnr_cid_set_get_retired_cnt(fnr_cid_set_t *set, uint64_t path_id)
{
    fnr_cid_inner_set_t *inner = fnr_cid_set_get_inner_set(set, path_id);
    return inner != nullptr ? static_cast<int64_t>(inner->retired_cnt) : -1;
}

bool fnr_cid_set_has_unused_cid(fnr_cid_set_t *set, uint64_t path_id)
{
    return fnr_cid_set_get_unused_cnt(set, path_id) > 0;
}

// Exempt IDs do not count against the limit: 2 unused and 1 used with 1 exempt give 2 active. The
// comparison keeps the subtraction from wrapping below 0.
uint64_t fnr_cid_inner_set_active_cnt(const fnr_cid_inner_set_t *inner)
{
    uint64_t active = inner->unused_cnt + inner->used_cnt;
    return active > inner->exempt_cnt ? active - inner->exempt_cnt : 0;
}

int64_t fnr_cid_set_get_largest_seq(fnr_cid_set_t *set, uint64_t path_id)
{
    fnr_cid_inner_set_t *inner = fnr_cid_set_get_inner_set(set, path_id);
    return inner != nullptr ? static_cast<int64_t>(inner->largest_seq_num) : -1;
}

// Stores `seq` as given, without comparing it with the old value. Inserting an ID does not update
// this number, so the caller that assigns sequence numbers has to.
int fnr_cid_set_set_largest_seq(fnr_cid_set_t *set, uint64_t path_id, uint64_t seq)
{
    fnr_cid_inner_set_t *inner = fnr_cid_set_get_inner_set(set, path_id);
    if (inner == nullptr) {
        return -1;
    }
    inner->largest_seq_num = seq;
    return 0;
}

// Appends a copy of `cid` and also writes `path_id` into the caller's object. The limit is
// compared with the IDs already active, so with limit 2 the second insert passes and a third
// fails. Duplicate bytes or sequence numbers are not detected.
int fnr_cid_set_insert_cid(fnr_cid_set_t *set, fnr_cid_t *cid, fnr_cid_state_t state, uint64_t limit,
                           uint64_t path_id)
{
    if (state > FNR_CID_REMOVED) {
        return FNR_EPARAM;
    }
    fnr_cid_inner_set_t *inner = fnr_cid_set_get_inner_set(set, path_id);
    if (inner == nullptr) {
        return FNR_ENOTFOUND;
    }
    if (fnr_cid_inner_set_active_cnt(inner) >= limit) {
        return FNR_ECID_LIMIT;
    }
    auto *node = static_cast<fnr_cid_node_t *>(calloc(1, sizeof(fnr_cid_node_t)));
    if (node == nullptr) {
        return FNR_ENOMEM;
    }
    cid->path_id = path_id;
    fnr_cid_copy(&node->cid, cid);
    node->state = state;
    node->retired_ts = FNR_CID_NO_RETIRE_TIME;
    node->prev = inner->cid_tail;
    (inner->cid_tail != nullptr ? inner->cid_tail->next : inner->cid_head) = node;
    inner->cid_tail = node;
    if (uint64_t *cnt = state_count(inner, state)) {
        (*cnt)++;
    }
    return 0;
}

// Succeeds for an ID that is already exempt or already retired, without counting it; only an ID
// that is not in the path's list is an error.
int fnr_cid_set_set_exempt(fnr_cid_set_t *set, const fnr_cid_t *cid, uint64_t path_id)
{
    fnr_cid_inner_set_t *inner = fnr_cid_set_get_inner_set(set, path_id);
    fnr_cid_node_t *node = inner != nullptr ? find_in_inner(inner, cid) : nullptr;
    if (node == nullptr) {
        return FNR_ENOTFOUND;
    }
    // Only a counted-as-active ID can be exempt: the exemption is subtracted from UNUSED + USED.
    if (!node->is_exempt && (node->state == FNR_CID_UNUSED || node->state == FNR_CID_USED)) {
        node->is_exempt = 1;
        inner->exempt_cnt++;
    }
    return 0;
}

int fnr_cid_set_delete_cid(fnr_cid_set_t *set, const fnr_cid_t *cid, uint64_t path_id)
{
    fnr_cid_inner_set_t *inner = fnr_cid_set_get_inner_set(set, path_id);
    fnr_cid_node_t *node = inner != nullptr ? find_in_inner(inner, cid) : nullptr;
    if (node == nullptr) {
        return -1;
    }
    // The counts are settled first because they are derived from the node's fields, which are gone
    // after the free.
    uncount_node(inner, node);
    unlink_node(inner, node);
    free(node);
    return 0;
}

// Searches all paths by bytes. On a match the caller's `cid` also receives the sequence number and
// path on record; on a miss it is unchanged. The node returned still belongs to the set.
fnr_cid_node_t *fnr_cid_set_search_cid(fnr_cid_set_t *set, fnr_cid_t *cid)
{
    for (fnr_cid_inner_set_t *inner = set->inner_set_head; inner != nullptr; inner = inner->next) {
        if (fnr_cid_node_t *node = find_in_inner(inner, cid)) {
            cid->cid_seq_num = node->cid.cid_seq_num;
            cid->path_id = node->cid.path_id;
            return node;
        }
    }
    return nullptr;
}

fnr_cid_node_t *fnr_cid_set_search_cid_in_path(fnr_cid_set_t *set, fnr_cid_t *cid, uint64_t path_id)
{
    fnr_cid_inner_set_t *inner = fnr_cid_set_get_inner_set(set, path_id);
    fnr_cid_node_t *node = inner != nullptr ? find_in_inner(inner, cid) : nullptr;
    if (node != nullptr) {
        cid->cid_seq_num = node->cid.cid_seq_num;
        cid->path_id = node->cid.path_id;
    }
    return node;
}

fnr_cid_node_t *fnr_cid_set_search_seq_in_path(fnr_cid_set_t *set, uint64_t seq, uint64_t path_id)
{
    fnr_cid_inner_set_t *inner = fnr_cid_set_get_inner_set(set, path_id);
    if (inner == nullptr) {
        return nullptr;
    }
    for (fnr_cid_node_t *n = inner->cid_head; n != nullptr; n = n->next) {
        if (n->cid.cid_seq_num == seq) {
            return n;
        }
    }
    return nullptr;
}

// The one place where a listed node changes state, keeping the counts in step. The node must be in
// the list of `path_id`. Staying in the same state is a success without effect, and going back is
// refused with FNR_ECID_STATE.
int fnr_cid_switch_to_next_state(fnr_cid_set_t *set, fnr_cid_node_t *node, fnr_cid_state_t new_state,
                                 uint64_t path_id)
{
    if (new_state > FNR_CID_REMOVED) {
        return FNR_EPARAM;
    }
    fnr_cid_inner_set_t *inner = fnr_cid_set_get_inner_set(set, path_id);
    if (inner == nullptr || node == nullptr || !node_in_inner(inner, node)) {
        return FNR_ENOTFOUND;
    }
    if (new_state < node->state) {
        return FNR_ECID_STATE;
    }
    if (new_state == node->state) {
        return 0;
    }
    if (uint64_t *cnt = state_count(inner, node->state)) {
        dec(*cnt);
    }
    // `acked_unused_cnt` covers nodes that are both acknowledged and UNUSED, so it drops as soon
    // as the node leaves UNUSED, even though `acked` stays set.
    if (node->state == FNR_CID_UNUSED && node->acked) {
        dec(inner->acked_unused_cnt);
    }
    // An exempt ID stays exempt while USED. Leaving the active states ends the exemption, since
    // the exemption is subtracted from UNUSED + USED.
    if (new_state >= FNR_CID_RETIRED) {
        clear_exempt(inner, node);
    }
    node->state = new_state;
    if (uint64_t *cnt = state_count(inner, new_state)) {
        (*cnt)++;
    }
    return 0;
}

// Hands out the oldest unused ID and marks it USED in the same step, so two calls never give the
// same node.
int fnr_cid_set_get_unused_cid(fnr_cid_set_t *set, fnr_cid_t *out, uint64_t path_id)
{
    fnr_cid_inner_set_t *inner = fnr_cid_set_get_inner_set(set, path_id);
    if (inner == nullptr) {
        return FNR_ENO_UNUSED_CID;
    }
    for (fnr_cid_node_t *n = inner->cid_head; n != nullptr; n = n->next) {
        if (n->state == FNR_CID_UNUSED) {
            fnr_cid_copy(out, &n->cid);
            return fnr_cid_switch_to_next_state(set, n, FNR_CID_USED, path_id);
        }
    }
    return FNR_ENO_UNUSED_CID;
}

// The `acked` flag makes repeated acknowledgements of one sequence number count once. An ID that
// was used before its acknowledgement arrived gets the flag but is not counted as an unused one.
void fnr_cid_set_mark_acked(fnr_cid_set_t *set, uint64_t path_id, uint64_t seq)
{
    fnr_cid_node_t *node = fnr_cid_set_search_seq_in_path(set, seq, path_id);
    if (node == nullptr || node->acked) {
        return;
    }
    node->acked = 1;
    if (node->state == FNR_CID_UNUSED) {
        fnr_cid_set_get_inner_set(set, path_id)->acked_unused_cnt++;
    }
}

// Connection-side work ---------------------------------------------------------------------

int fnr_cid_set_top_up_path(fnr_cid_set_t *set, uint64_t path_id, const fnr_cid_issue_params_t *p, int mp)
{
    fnr_cid_inner_set_t *inner = fnr_cid_set_get_inner_set(set, path_id);
    if (inner == nullptr) {
        return FNR_ENOTFOUND;
    }
    // The smaller of the peer's limit and FNR_CID_ISSUE_MAX applies, so a very large limit from
    // the peer does not make the set grow with it.
    const uint64_t limit = std::min<uint64_t>(p->peer_cid_limit, FNR_CID_ISSUE_MAX);
    // Issues until two IDs are unused or a limit is met. With 1 used, 0 unused and limit 8, the
    // first write gives 1 unused, the second gives 2, and the loop ends. Retired IDs are not
    // active but still take memory until removed, hence their own bound.
    while (fnr_cid_inner_set_active_cnt(inner) < limit && inner->unused_cnt <= 1 &&
           inner->retired_cnt < FNR_CID_ISSUE_MAX) {
        uint64_t before = inner->unused_cnt + inner->used_cnt;
        int ret = p->write_new_cid(p->ctx, path_id, p->retire_prior_to, mp);
        if (ret != 0) {
            return ret;
        }
        // The writer frees nothing of the set, so the inner set is still there.
        if (inner->unused_cnt + inner->used_cnt <= before) {
            break;      // a writer that registered nothing would loop for ever
        }
    }
    return 0;
}

int fnr_cid_try_add_new_conn_ids(fnr_cid_set_t *scid_set, const fnr_cid_issue_params_t *p)
{
    // Without multipath, or below FNR_MULTIPATH_10, all IDs belong to path 0 and the writer is
    // told so with `mp` 0.
    if (!p->multipath_on || p->multipath_version < FNR_MULTIPATH_10) {
        int ret = fnr_cid_set_top_up_path(scid_set, 0, p, 0);
        if (ret != 0) {
            fnr_log(FNR_LOG_ERROR, p->log, "|fnr_write_new_conn_id_frame_to_packet error|");
        }
        return ret;
    }

    // With multipath the first unused path is served first, so that a new path can be opened, then
    // the paths in use, then the other unused ones up to `max_path_id`. The first error ends the
    // whole round, and IDs issued before it stay.
    fnr_cid_inner_set_t *first_unused = fnr_cid_set_find_unused_path(scid_set);
    if (first_unused != nullptr) {
        uint64_t path_id = first_unused->path_id;
        int ret = fnr_cid_set_top_up_path(scid_set, path_id, p, 1);
        if (ret != 0) {
            fnr_log(FNR_LOG_ERROR, p->log, "|fnr_write_mp_new_conn_id_frame_to_packet error|path_id:%ui|", path_id);
            return ret;
        }
    }
    for (fnr_cid_inner_set_t *inner = scid_set->inner_set_head; inner != nullptr; inner = inner->next) {
        if (inner->set_state != FNR_CID_SET_PATH_USED) {
            continue;
        }
        int ret = fnr_cid_set_top_up_path(scid_set, inner->path_id, p, 1);
        if (ret != 0) {
            fnr_log(FNR_LOG_ERROR, p->log, "|fnr_write_mp_new_conn_id_frame_to_packet error|path_id:%ui|",
                    inner->path_id);
            return ret;
        }
    }
    for (fnr_cid_inner_set_t *inner = scid_set->inner_set_head; inner != nullptr; inner = inner->next) {
        if (inner == first_unused || inner->set_state != FNR_CID_SET_PATH_UNUSED || inner->path_id > p->max_path_id) {
            continue;
        }
        int ret = fnr_cid_set_top_up_path(scid_set, inner->path_id, p, 1);
        if (ret != 0) {
            fnr_log(FNR_LOG_ERROR, p->log, "|G-P10 write_mp_new_conn_id error|path_id:%ui|", inner->path_id);
            return ret;
        }
    }
    return 0;
}

int fnr_cid_set_retire_node(fnr_cid_set_t *scid_set, fnr_cid_node_t *node, uint64_t now, uint64_t max_pto,
                            fnr_timer_manager_t *conn_timers, fnr_log_t *log)
{
    // A NULL node gets path 0 only to avoid reading it; the state change then rejects it with
    // FNR_ENOTFOUND.
    int ret = fnr_cid_switch_to_next_state(scid_set, node, FNR_CID_RETIRED, node != nullptr ? node->cid.path_id : 0);
    if (ret != 0) {
        fnr_log(FNR_LOG_ERROR, log, "|set cid retired error|");
        return ret;
    }
    char buf[FNR_CID_STR_LEN];
    fnr_log(FNR_LOG_DEBUG, log, "|retired|cid:%s|seq:%ui|len:%d|", cid_log_str(&node->cid, buf),
            node->cid.cid_seq_num, (int)node->cid.cid_len);
    // The ID stays known for three PTOs so that packets still under way to it find the connection:
    // with now 1000 and `max_pto` 200 it may go at 1600.
    node->retired_ts = now + 3 * max_pto;
    // A timer that is already running is left alone, since moving it would delay IDs retired
    // earlier. Its pass arms it again for the earliest ID that remains.
    if (!fnr_timer_is_set(conn_timers, FNR_TIMER_RETIRE_CID)) {
        fnr_timer_set_at(conn_timers, FNR_TIMER_RETIRE_CID, now, node->retired_ts);
    }
    return 0;
}

// Counts nodes in every state, including RETIRED and REMOVED ones that have not been freed yet.
uint64_t fnr_cid_set_count_nodes(const fnr_cid_set_t *set)
{
    uint64_t n = 0;
    for (const fnr_cid_inner_set_t *inner = set->inner_set_head; inner != nullptr; inner = inner->next) {
        for (const fnr_cid_node_t *node = inner->cid_head; node != nullptr; node = node->next) {
            n++;
        }
    }
    return n;
}

void fnr_cid_set_remove_retired(fnr_cid_set_t *scid_set, uint64_t now, fnr_timer_manager_t *conn_timers,
                                fnr_log_t *log, fnr_cid_removed_pt on_removed, void *ctx)
{
    uint64_t next_time = FNR_CID_NO_RETIRE_TIME;
    bool remaining = false;
    for (fnr_cid_inner_set_t *inner = scid_set->inner_set_head; inner != nullptr; inner = inner->next) {
        fnr_cid_node_t *next = nullptr;
        for (fnr_cid_node_t *n = inner->cid_head; n != nullptr; n = next) {
            // Read before the node can be freed below, since the loop continues from it.
            next = n->next;
            if (n->state == FNR_CID_REMOVED) {
                // Left by an earlier pass without a remover: freed now.
                if (on_removed != nullptr) {
                    on_removed(ctx, &n->cid);
                }
                unlink_node(inner, n);
                free(n);
                continue;
            }
            if (n->state != FNR_CID_RETIRED) {
                continue;
            }
            // An ID whose retire time is exactly now goes now; waiting for "after now" would leave
            // it retired for ever, since this pass disarms the timer at now.
            if (n->retired_ts <= now) {
                char buf[FNR_CID_STR_LEN];
                fnr_log(FNR_LOG_DEBUG, log, "|retired->removed|cid:%s|seq:%ui|len:%d|", cid_log_str(&n->cid, buf),
                        n->cid.cid_seq_num, (int)n->cid.cid_len);
                if (fnr_cid_switch_to_next_state(scid_set, n, FNR_CID_REMOVED, inner->path_id) != 0) {
                    fnr_log(FNR_LOG_ERROR, log, "|fnr_cid_switch_to_next_state error|");
                    continue;
                }
                // Gone for good: a packet to it can no longer find the connection, and the set
                // does not grow with every rotation.
                if (on_removed != nullptr) {
                    // The callback gets a pointer into the node, so it runs before the free and
                    // must not keep the pointer. It must not change this list either, as `next` is
                    // already chosen.
                    on_removed(ctx, &n->cid);
                }
                unlink_node(inner, n);
                free(n);
                continue;
            }
            // Nodes that are not yet due decide the next expiry: at now 1600, with retire times
            // 1600, 1900 and 2200, the first is freed and the timer is set for 1900.
            remaining = true;
            next_time = std::min(next_time, n->retired_ts);
        }
    }
    if (!remaining) {
        return;
    }
    // A node inserted directly as RETIRED never got a retire time. If only such nodes remain,
    // there is no time to arm the timer with.
    if (next_time == FNR_CID_NO_RETIRE_TIME) {
        fnr_log(FNR_LOG_ERROR, log, "|next_time is not assigned a value|");
        return;
    }
    fnr_timer_set_at(conn_timers, FNR_TIMER_RETIRE_CID, now, std::max(now, next_time));
}

int fnr_cid_set_update_user_cid(fnr_cid_set_t *scid_set, fnr_cid_scid_update_pt notify, void *ctx)
{
    for (fnr_cid_inner_set_t *inner = scid_set->inner_set_head; inner != nullptr; inner = inner->next) {
        for (fnr_cid_node_t *n = inner->cid_head; n != nullptr; n = n->next) {
            // Takes the first USED ID that differs from the current one. If the only USED ID is
            // the current one, nothing changes and the caller gets FNR_ENO_UNUSED_CID.
            if (n->state != FNR_CID_USED || fnr_cid_cmp(&n->cid, &scid_set->user_cid) == 0) {
                continue;
            }
            if (notify != nullptr) {
                // Called before the copy below, while `user_cid` still holds the old ID, so the
                // receiver sees both old and new.
                notify(ctx, &scid_set->user_cid, &n->cid);
            }
            fnr_cid_copy(&scid_set->user_cid, &n->cid);
            fnr_cid_set_update_user_cid_str(scid_set);
            return 0;
        }
    }
    return FNR_ENO_UNUSED_CID;
}

int fnr_cid_find_available_path_id(fnr_cid_set_t *scid_set, fnr_cid_set_t *dcid_set, uint32_t multipath_on,
                                   uint32_t multipath_version, uint64_t *path_id)
{
    if (!multipath_on || multipath_version < FNR_MULTIPATH_10) {
        return FNR_ENO_PATH_ID;
    }
    fnr_cid_inner_set_t *inner = fnr_cid_set_find_unused_path(scid_set);
    // The peer must have acknowledged at least one of our unused IDs for the path, otherwise it
    // may not know an ID to send to there. Only the first unused path is considered; a later one
    // is not tried in its place.
    if (inner == nullptr || inner->acked_unused_cnt == 0) {
        return FNR_ENO_PATH_ID;
    }
    fnr_cid_inner_set_t *peer = fnr_cid_set_get_inner_set(dcid_set, inner->path_id);
    // Sending on the path needs an ID from the peer as well. `*path_id` is written only when both
    // sides have one, and nothing is reserved by this check.
    if (peer == nullptr || peer->unused_cnt == 0) {
        return FNR_ENO_PATH_ID;
    }
    *path_id = inner->path_id;
    return 0;
}

// Adds the range `first` to `last`, both included, to each set; nothing is added when `first` is
// above `last`. Paths added before a failure stay, and calling again skips them.
int fnr_cid_sets_add_paths(fnr_cid_set_t *scid_set, fnr_cid_set_t *dcid_set, uint64_t first, uint64_t last)
{
    for (fnr_cid_set_t *set : {scid_set, dcid_set}) {
        for (uint64_t id = first; id <= last; id++) {
            int ret = fnr_cid_set_add_path(set, id);
            if (ret != 0) {
                return ret;
            }
            // With `last` at UINT64_MAX the increment would wrap to 0 and the loop condition would
            // stay true for ever. The break leaves only the inner loop, so the second set still
            // gets its paths.
            if (id == UINT64_MAX) {
                break;
            }
        }
    }
    return 0;
}
