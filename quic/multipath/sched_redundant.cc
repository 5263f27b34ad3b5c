// redundant: every packet on the minrtt path and a replica on every other schedulable path that
// can send. Replicas are copies of the packet (same family: whichever is acknowledged first
// finishes all of them), bound to their path and queued directly on its send list.
#include "quic/multipath/scheduler.h"

namespace {

size_t redundant_size() { return 0; }

void redundant_init(void *state, fnr_log_t *log, const fnr_scheduler_params_t *params)
{
    (void)state;
    (void)log;
    (void)params;
}

void duplicate_to_path(fnr_conn_t *conn, fnr_packet_out_t *po, fnr_path_t *path)
{
    fnr_send_queue_t *q = conn->conn_send_queue;
    fnr_packet_out_t *copy = q != nullptr ? fnr_packet_out_get(q) : nullptr;
    if (copy == nullptr) {
        fnr_log(FNR_LOG_DEBUG, conn->log, "|REDUNDANT|no free packet_out for replica|path:%ui|", path->path_id);
        return;
    }
    fnr_packet_out_copy(copy, po);
    fnr_packet_out_remove_ack_frame(copy);
    copy->po_path_flags |= FNR_PO_PATH_REINJECTED;
    copy->po_flag &= ~(FNR_POF_RESEND_QUEUED | FNR_POF_SPURIOUS_COUNTED);
    fnr_send_queue_insert_packet(copy, &q->send_list, q);
    fnr_path_schedule_list_insert(path, copy, &path->schedule_lists[FNR_PATH_LIST_SEND]);
    const fnr_packet_out_t *origin = fnr_packet_out_origin(copy);
    fnr_log(FNR_LOG_DEBUG, conn->log,
            "|REDUNDANT|replica queued|path:%ui|stream_id:%ui|stream_offset:%ui|origin_path:%ui|origin_pkt_num:%ui|",
            path->path_id, copy->po_stream_id, copy->po_stream_offset,
            origin != nullptr ? origin->po_path_id : po->po_path_id, origin != nullptr ? origin->pkt_num : po->pkt_num);
}

fnr_path_t *redundant_get_path(void *state, fnr_conn_t *conn, fnr_packet_out_t *po, int32_t check_cwnd,
                               int32_t reinject, uint8_t *cc_blocked)
{
    (void)state;
    fnr_sched_classes_t classes;
    fnr_sched_rank_by_class(conn, po, check_cwnd, reinject, cc_blocked, &classes);
    fnr_path_t *primary = fnr_sched_lowest_class(&classes, nullptr);
    if (primary == nullptr) {
        fnr_log(FNR_LOG_DEBUG, conn->log, "|REDUNDANT|No available paths to schedule|conn:%p|", (void *)conn);
        return nullptr;
    }
    if (reinject != 0) {
        return primary;
    }
    // A packet scheduled again (handed back by the send path) already has its replicas.
    if (po->po_origin_refs == 0) {
        fnr_sched_walk_t w;
        fnr_sched_walk_begin(&w, conn, po, check_cwnd, false, FNR_SCHED_FILTER_SCHEDULABLE, 0);
        fnr_sched_candidate_t c;
        while (fnr_sched_walk_next(&w, &c)) {
            if (c.path != primary && c.can_send) {
                duplicate_to_path(conn, po, c.path);
            }
        }
    }
    char types[256];
    fnr_log(FNR_LOG_DEBUG, conn->log, "|REDUNDANT|primary path:%ui|frame_type:%s|pn:%ui|size:%ud|", primary->path_id,
            fnr_sched_frame_types_str(po, types, sizeof(types)), po->pkt_num, po->po_sz);
    return primary;
}

}  // namespace

const fnr_scheduler_ops_t fnr_redundant_scheduler_cb = {
    redundant_size, redundant_init, redundant_get_path, nullptr, nullptr,
};
