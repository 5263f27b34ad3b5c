// rap: the smallest smoothed RTT without classes; a reinjected copy prefers any other path and
// falls back to its own path unless the packet forbids it.
#include "quic/multipath/scheduler.h"

namespace {

// Finds the lowest-RTT path that can send in a single walk over the schedulable paths, keeping no
// state between packets. For a reinjected copy the walk sets the packet's own path aside, and the
// choice between that path and none is made after the walk.
size_t rap_size() { return 0; }

void rap_init(void *state, fnr_log_t *log, const fnr_scheduler_params_t *params)
{
    (void)state;
    (void)log;
    (void)params;
}

fnr_path_t *rap_get_path(void *state, fnr_conn_t *conn, fnr_packet_out_t *po, int32_t check_cwnd, int32_t reinject,
                         uint8_t *cc_blocked)
{
    (void)state;
    fnr_sched_walk_t w;
    // The own path is not excluded from the walk even for a copy; otherwise the fallback below
    // would have nothing to use.
    fnr_sched_walk_begin(&w, conn, po, check_cwnd, false, FNR_SCHED_FILTER_SCHEDULABLE, 0);
    fnr_sched_candidate_t c;
    fnr_path_t *best = nullptr, *own = nullptr;
    while (fnr_sched_walk_next(&w, &c)) {
        fnr_log(FNR_LOG_DEBUG, conn->log, "|path srtt|conn:%p|path_id:%ui|path_srtt:%ui|", (void *)conn,
                c.path->path_id, fnr_path_srtt(c.path));
        if (!c.can_send) {
            continue;
        }
        // Reached only by paths that can send, so a blocked own path is never the fallback. With
        // the own path at 30 ms and others at 50 and 40, a copy takes 40 and a first send takes
        // 30.
        if (reinject != 0 && c.own_path) {
            own = c.path;
            continue;
        }
        // The strict comparison keeps the earlier path on equal RTTs.
        if (best == nullptr || fnr_path_srtt(c.path) < fnr_path_srtt(best)) {
            best = c.path;
        }
    }
    fnr_sched_set_cc_blocked(cc_blocked, fnr_sched_walk_cc_blocked(&w));
    if (best == nullptr && own != nullptr) {
        if ((po->po_flag & FNR_POF_DIFF_PATH_ONLY) != 0) {
            fnr_log(FNR_LOG_DEBUG, conn->log, "|the packet must be reinjected on a different path|conn:%p|",
                    (void *)conn);
            return nullptr;
        }
        fnr_log(FNR_LOG_DEBUG, conn->log, "|the original path is selected|conn:%p|", (void *)conn);
        best = own;
    }
    if (best == nullptr) {
        fnr_log(FNR_LOG_DEBUG, conn->log, "|No available paths to schedule|conn:%p|", (void *)conn);
        return nullptr;
    }
    char types[256];
    fnr_log(FNR_LOG_DEBUG, conn->log, "|best path:%ui|frame_type:%s|", best->path_id,
            fnr_sched_frame_types_str(po, types, sizeof(types)));
    return best;
}

}  // namespace

const fnr_scheduler_ops_t fnr_rap_scheduler_cb = {
    rap_size, rap_init, rap_get_path, nullptr, nullptr,
};
