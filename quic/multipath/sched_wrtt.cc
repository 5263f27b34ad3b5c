// wrtt: everything on the heaviest healthy path that can send (the application's path weight,
// 0 counting as 1), then the smaller smoothed RTT, then the earlier path.
#include "quic/multipath/scheduler.h"

namespace {

// A path with weight 0 therefore ties with one of weight 1, and the RTT decides between them.
uint32_t effective_weight(const fnr_path_t *p) { return p->weight == 0 ? 1 : p->weight; }

// No state is needed: each choice is worked out afresh from the paths as they are now.
size_t wrtt_size() { return 0; }

void wrtt_init(void *state, fnr_log_t *log, const fnr_scheduler_params_t *params)
{
    (void)state;
    (void)log;
    (void)params;
}

// Keeps one best path while walking and compares weight first, RTT second. With weight/RTT pairs
// 5/80, 5/30 and 1/10 all able to send, the second wins; if both paths of weight 5 are blocked,
// the third takes the packet.
fnr_path_t *wrtt_select(fnr_conn_t *conn, fnr_packet_out_t *po, int32_t check_cwnd, int32_t reinject,
                        uint8_t *cc_blocked)
{
    fnr_sched_walk_t w;
    fnr_sched_walk_begin(&w, conn, po, check_cwnd, reinject != 0, FNR_SCHED_FILTER_HEALTHY, 0);
    fnr_sched_candidate_t c;
    fnr_path_t *best = nullptr;
    while (fnr_sched_walk_next(&w, &c)) {
        // The walk has already counted this path as seen, so skipping it here still lets
        // cc_blocked report that every eligible path was blocked.
        if (!c.can_send) {
            continue;
        }
        uint32_t wt = effective_weight(c.path);
        fnr_log(FNR_LOG_DEBUG, conn->log, "|wrtt|candidate|path_id:%ui|weight:%ud|rtt:%ui|best_weight:%ud|",
                c.path->path_id, wt, fnr_path_srtt(c.path), best != nullptr ? effective_weight(best) : 0u);
        if (best == nullptr || wt > effective_weight(best) ||
            (wt == effective_weight(best) && fnr_path_srtt(c.path) < fnr_path_srtt(best))) {
            best = c.path;
        }
    }
    // Must follow the loop, because the walk's counters are complete only once it has returned
    // false.
    fnr_sched_set_cc_blocked(cc_blocked, fnr_sched_walk_cc_blocked(&w));
    return best;
}

fnr_path_t *wrtt_get_path(void *state, fnr_conn_t *conn, fnr_packet_out_t *po, int32_t check_cwnd,
                          int32_t reinject, uint8_t *cc_blocked)
{
    (void)state;
    fnr_path_t *best = wrtt_select(conn, po, check_cwnd, reinject, cc_blocked);
    // The flow hash only decides whether the result is logged; the choice itself ignores it.
    if (po->po_flow_hash != 0) {
        fnr_log(FNR_LOG_DEBUG, conn->log, "|wrtt|select|path_id:%i|",
                best != nullptr ? (int64_t)best->path_id : (int64_t)-1);
    }
    return best;
}

}  // namespace

const fnr_scheduler_ops_t fnr_wrtt_scheduler_cb = {
    wrtt_size, wrtt_init, wrtt_get_path, nullptr, nullptr,
};
