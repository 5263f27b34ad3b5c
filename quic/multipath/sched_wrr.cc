// wrr: packets of hashed flows spread by smooth weighted round robin over the healthy paths
// (the application's path weight, 0 counting as 1); packets without a flow hash take the
// healthy path with the smallest smoothed RTT. A path that leaves the healthy set loses its
// entry and starts again at 0 when it comes back.
#include <cstring>

#include "quic/multipath/scheduler.h"

namespace {

// Bounds the fixed array inside the state, so get_path never allocates; a path that finds the
// table full is passed over for that packet.
constexpr int32_t kMaxEntries = 256;

struct wrr_entry_t {
    uint64_t path_id;
    int64_t current_weight;
    uint8_t seen;
};

struct wrr_state_t {
    wrr_entry_t entries[kMaxEntries];
    int32_t count;
};

size_t wrr_size() { return sizeof(wrr_state_t); }

void wrr_init(void *state, fnr_log_t *log, const fnr_scheduler_params_t *params)
{
    (void)log;
    (void)params;
    memset(state, 0, sizeof(wrr_state_t));
}

// Linear search by path id. A new entry starts with weight 0 and unseen, leaving the caller to
// mark it. The returned pointer names the same path only until wrr_get_path compacts the array.
wrr_entry_t *find_or_add(wrr_state_t *s, uint64_t path_id)
{
    for (int32_t i = 0; i < s->count; i++) {
        if (s->entries[i].path_id == path_id) {
            return &s->entries[i];
        }
    }
    if (s->count >= kMaxEntries) {
        return nullptr;
    }
    wrr_entry_t *e = &s->entries[s->count++];
    *e = wrr_entry_t{path_id, 0, 0};
    return e;
}

fnr_path_t *wrr_get_path(void *state, fnr_conn_t *conn, fnr_packet_out_t *po, int32_t check_cwnd,
                         int32_t reinject, uint8_t *cc_blocked)
{
    // Returns before the state is touched, so packets without a hash do not shift the rotation.
    if (po->po_flow_hash == 0) {
        return fnr_sched_pick_minrtt(conn, po, check_cwnd, reinject != 0, FNR_SCHED_FILTER_HEALTHY, 0, cc_blocked);
    }
    auto *s = static_cast<wrr_state_t *>(state);
    for (int32_t i = 0; i < s->count; i++) {
        s->entries[i].seen = 0;
    }
    fnr_sched_walk_t w;
    fnr_sched_walk_begin(&w, conn, po, check_cwnd, reinject != 0, FNR_SCHED_FILTER_HEALTHY, 0);
    fnr_sched_candidate_t c;
    fnr_path_t *best = nullptr;
    uint64_t best_id = 0;
    int64_t best_weight = 0;
    int64_t total = 0;
    while (fnr_sched_walk_next(&w, &c)) {
        wrr_entry_t *e = find_or_add(s, c.path->path_id);
        if (e == nullptr) {
            continue;
        }
        uint32_t wt = c.path->weight == 0 ? 1 : c.path->weight;
        e->seen = 1;
        // Every candidate with an entry gains its weight, even one that cannot send, and total
        // sums the same gains. With weights 3 (A) and 1 (B) from 0, the picks run A, A, B, A: 3/1
        // leaves -1/1, 2/2 ties to A and leaves -2/2, 1/3 leaves 1/-1, 4/0 leaves 0/0.
        e->current_weight += wt;
        fnr_log(FNR_LOG_DEBUG, conn->log, "|wrr|candidate|path_id:%ui|weight:%ud|current_weight:%i|",
                c.path->path_id, wt, e->current_weight);
        total += wt;
        if (c.can_send && (best == nullptr || e->current_weight > best_weight)) {
            best = c.path;
            best_id = c.path->path_id;
            best_weight = e->current_weight;
        }
    }
    int32_t kept = 0;
    // Compacts in place: kept never passes i, so no unread entry is overwritten. Entries may move,
    // which is why the winner is remembered by id and not by entry pointer.
    for (int32_t i = 0; i < s->count; i++) {
        if (s->entries[i].seen != 0) {
            s->entries[kept++] = s->entries[i];
        }
    }
    s->count = kept;
    fnr_sched_set_cc_blocked(cc_blocked, fnr_sched_walk_cc_blocked(&w));
    if (best != nullptr) {
        for (int32_t i = 0; i < s->count; i++) {
            if (s->entries[i].path_id == best_id) {
                // Taking back the whole total from the winner cancels this call's gains, so the
                // sum of the weights stays level.
                s->entries[i].current_weight -= total;
                break;
            }
        }
    }
    fnr_log(FNR_LOG_DEBUG, conn->log, "|wrr|select|path_id:%i|", best != nullptr ? (int64_t)best_id : (int64_t)-1);
    return best;
}

}  // namespace

const fnr_scheduler_ops_t fnr_wrr_scheduler_cb = {
    wrr_size, wrr_init, wrr_get_path, nullptr, nullptr,
};
