// minrtt: the best performance class first, then the smallest smoothed RTT within it. Also the
// scheduler of a connection whose settings name none.
#include "quic/multipath/scheduler.h"

namespace {

size_t minrtt_size() { return 0; }

void minrtt_init(void *state, fnr_log_t *log, const fnr_scheduler_params_t *params)
{
    (void)state;
    (void)log;
    (void)params;
}

fnr_path_t *minrtt_get_path(void *state, fnr_conn_t *conn, fnr_packet_out_t *po, int32_t check_cwnd,
                            int32_t reinject, uint8_t *cc_blocked)
{
    (void)state;
    fnr_sched_classes_t classes;
    fnr_sched_rank_by_class(conn, po, check_cwnd, reinject, cc_blocked, &classes);
    uint32_t cls = 0;
    fnr_path_t *best = fnr_sched_lowest_class(&classes, &cls);
    if (best == nullptr) {
        fnr_log(FNR_LOG_DEBUG, conn->log, "|No available paths to schedule|conn:%p|", (void *)conn);
        return nullptr;
    }
    char types[256];
    fnr_log(FNR_LOG_DEBUG, conn->log, "|best path:%ui|frame_type:%s|pn:%ui|size:%ud|reinj:%d|path_class:%d|",
            best->path_id, fnr_sched_frame_types_str(po, types, sizeof(types)), po->pkt_num, po->po_sz,
            (int)reinject, (int)cls);
    return best;
}

}  // namespace

const fnr_scheduler_ops_t fnr_minrtt_scheduler_cb = {
    minrtt_size, minrtt_init, minrtt_get_path, nullptr, nullptr,
};
